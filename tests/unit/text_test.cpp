#include "common/text.h"

#include "platform.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

TEST(NormalizeChecksum, TrimsCWhiteSpaceAndLowersAsciiOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"ABCDEF", "abcdef"},
        {" \t\n\v\f\r3A2B\r\n", "3a2b"},
        {"  a b  ", "a b"},         // inner white space stays
        {"00ff", "00ff"},           // leading zeros stay
        {"\xC3\x84X", "\xC3\x84x"}, // only 'A'..'Z' change case
        {"\x85x\xA0", "\x85x\xA0"}, // no locale white space beyond the six bytes
        {" \t ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeChecksum(c.in), c.out) << '"' << c.in << '"';
}

TEST(Utf, RoundTripsEveryPlane) {
    const std::string text = "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x8E\xAE"; // a é … 🎮
    const std::u16string wide = utf16(text);
    EXPECT_EQ(wide, u"a\u00E9\u2026\U0001F3AE");
    EXPECT_EQ(utf8(wide), text);
    EXPECT_TRUE(utf16("").empty());
    EXPECT_TRUE(utf8(u"").empty());
}

TEST(Utf, IllFormedInputBecomesReplacementCharacters) {
    // One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends. Wine's
    // converter, which the Windows build's tests run on, differs where a lead byte is followed
    // by a continuation byte outside the range that lead allows (overlong three- and four-byte
    // forms, encoded surrogates, past U+10FFFF): it replaces the lead and that byte together.
    const struct {
        std::string in;
        std::u16string out, underWine;
    } cases[] = {
        {"\xFF", u"\uFFFD", u"\uFFFD"},
        {"a\x80z", u"a\uFFFDz", u"a\uFFFDz"},
        {"\xC0\xAF", u"\uFFFD\uFFFD", u"\uFFFD\uFFFD"}, // overlong
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD"},
        {"\xE0\x9F\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD"},
        {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD"}, // encoded surrogate
        {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx", u"\uFFFD\uFFFDx"},
        {"\xE2\x80", u"\uFFFD", u"\uFFFD"}, // truncated sequence
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
        {"\xF5\x80", u"\uFFFD\uFFFD", u"\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16(c.in), test::runningUnderWine() ? c.underWine : c.out)
            << testing::PrintToString(c.in);
        EXPECT_FALSE(isWellFormedUtf8(c.in)) << testing::PrintToString(c.in);
    }
    EXPECT_EQ(utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    const char16_t loneLow[] = {u'x', 0xDC00, u'y'};
    EXPECT_EQ(utf8(std::u16string_view(loneLow, 3)), "x\xEF\xBF\xBDy");
}

TEST(Utf, WellFormedness) {
    EXPECT_TRUE(isWellFormedUtf8("data/\xC3\xA9t\xC3\xA9.txt"));
    EXPECT_TRUE(isWellFormedUtf8("\xEF\xBF\xBD")); // a real U+FFFD is fine
    EXPECT_FALSE(isWellFormedUtf8("bad\xFF.txt"));
}

TEST(Paths, Utf8RoundTrip) {
    const std::string name = "client/d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5.pak";
    EXPECT_EQ(pathToUtf8(pathFromUtf8(name)), name);
    EXPECT_EQ(pathToUtf8(pathFromUtf8(name).filename()), "\xE6\x97\xA5.pak");
}

#ifdef _WIN32
// NTFS names may hold unpaired surrogates; their text keeps them recognisably ill-formed.
TEST(Paths, NamesWithLoneSurrogatesConvertWithoutThrowing) {
    const struct {
        std::wstring name;
        std::string utf8;
        bool wellFormed;
    } cases[] = {
        {L"a\xD800z", "a\xED\xA0\x80z", false},
        {L"x\\\xDC00", "x\\\xED\xB0\x80", false},
        {L"\xD83C", "\xED\xA0\xBC", false},
        {L"\xDFAE\xD83C", "\xED\xBE\xAE\xED\xA0\xBC", false}, // reversed: no pair
        {L"\xD83C\xDFAE.pak", "\xF0\x9F\x8E\xAE.pak", true},
    };
    for (const auto& c : cases) {
        const std::string text = pathToUtf8(std::filesystem::path(c.name));
        EXPECT_EQ(text, c.utf8);
        EXPECT_EQ(isWellFormedUtf8(text), c.wellFormed) << c.utf8;
    }
}
#endif

TEST(SizeText, BytesThenTheLargestUnitBelowTheCount) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 bytes"},
                 {1023, "1023 bytes"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {5u << 20, "5.0 MiB"},
                 {std::uint64_t{3} << 30, "3.0 GiB"},
                 {std::uint64_t{2048} << 40, "2048.0 TiB"}};
    for (const auto& c : cases)
        EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

TEST(WholeNumber, OneToNineteenDigitsAndNothingElse) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> number;
    } cases[] = {{"0", 0},
                 {"17", 17},
                 {"0017", 17},
                 {"9999999999999999999", 9999999999999999999u},
                 {"", std::nullopt},
                 {"10000000000000000000", std::nullopt}, // 20 digits
                 {"-1", std::nullopt},
                 {"+1", std::nullopt},
                 {" 1", std::nullopt},
                 {"1\r", std::nullopt},
                 {"1e3", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(wholeNumber(c.text), c.number) << c.text;
}

// Only ASCII letters fold: other bytes, UTF-8 ones included, compare as they are.
TEST(IgnoringCase, AsciiLettersInEitherCase) {
    const struct {
        const char* text;
        const char* other;
        bool starts;
        bool equals;
    } cases[] = {
        {"HTTPS", "https", true, true},
        {"Content-Length: 5", "content-length:", true, false},
        {"http", "https", false, false},
        {"", "", true, true},
        {"\xC3\x9C", "\xC3\xBC", false, false}, // U+00DC and U+00FC
        {"[x", "{X", false, false},             // '[' and '{' are not letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(startsWithIgnoringCase(c.text, c.other), c.starts);
        EXPECT_EQ(equalsIgnoringCase(c.text, c.other), c.equals);
    }
}

} // namespace
} // namespace kelvard

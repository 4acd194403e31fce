/*
 * Stateless conversions between bytes and text: trimming and ASCII case folding, UTF-8 coding,
 * base64, hexadecimal, decimal numbers and sizes. Character classes are compared as plain ranges,
 * so the process locale does not change what matches. decodeUtf8 and appendUtf8 handle one code
 * point per call and leave the loop to the caller, while isWellFormedUtf8 goes through the utf16
 * and utf8 conversions. Bad input is reported in the return value: an empty optional, -1 or
 * U+FFFD.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace kelvard {

namespace {

// The classic C locale's white space, whatever locale the process runs in.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

// The result is a view into the caller's characters and must not outlive them. For text that is
// all white space the first loop reaches the end, so the second stops at once and the view is
// empty.
std::string_view trimmedSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin]))
        ++begin;
    std::size_t end = text.size();
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string normalizeChecksum(std::string text) {
    // The view points into `text` itself, so it is copied to a new string before the assignment
    // replaces those characters.
    text = std::string(trimmedSpace(text));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `i` must be below s.size(), as the lead byte is read unchecked. Each call moves `i` by at least
// one, so a loop over ill-formed text still ends.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80)
        return lead;
    int more;
    char32_t cp;
    // The range allowed for the next continuation byte; some leads narrow it for the first one
    // only.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2, cp = lead & 0x0F;
        // After E0, a byte in 80..9F would spell a value below 0x800, an overlong form; F0 has the
        // same limit below 0x10000.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3, cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return kReplacementCharacter;
    }
    for (int k = 0; k < more; ++k) {
        // The offending byte is not consumed, since it may start the next character: E2 82 41
        // gives U+FFFD, and the next call reads 41 as 'A'.
        if (i >= s.size() || byte(i) < low || byte(i) > high)
            return kReplacementCharacter;
        cp = (cp << 6) | (byte(i++) & 0x3F);
        low = 0x80, high = 0xBF;
    }
    return cp;
}

bool isWellFormedUtf8(std::string_view text) {
    // Conversion replaces every ill-formed sequence with U+FFFD, so only well-formed text
    // survives the round trip unchanged.
    return utf8(utf16(text)) == text;
}

namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 digits and '=' takes the rest: the single byte 4D makes group
        // 0x4D0000, digits 19 and 16, so "TQ==".
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty string, not to nothing.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const std::size_t digits = text.size() - padding;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            const std::size_t value = k < digits ? kBase64.find(text[k]) : 0;
            if (value == std::string_view::npos)
                return std::nullopt; // '=' inside, or no base64 digit at all
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // Only the last group is cut short: "TQ==" has two padding characters and gives one byte.
        const std::size_t bytes = i + 4 == text.size() ? 3 - padding : 3;
        for (std::size_t k = 0; k < bytes; ++k)
            out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
    }
    return out;
}

std::optional<std::uint64_t> wholeNumber(std::string_view digits) {
    // The largest 19-digit number is below 2^64, so the loop cannot overflow. Leading zeros count
    // towards the 19.
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : digits)
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    return number;
}

std::string sizeText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 1536 is divided once and shown as "1.5 KiB". The last unit stops the loop, so larger counts
    // stay in TiB.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string hexText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be negative from 0x80 up, which would index outside the table.
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // The size test comes first because std::equal reads as many characters of `text` as `prefix`
    // has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

bool equalsIgnoringCase(std::string_view text, std::string_view other) {
    return text.size() == other.size() && startsWithIgnoringCase(text, other);
}

} // namespace kelvard

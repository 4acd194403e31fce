/*
 * Checks how catalog paths are judged, compared and turned into local file paths. One table of
 * paths with their expected faults feeds two tests: the first checks the verdict on each row, the
 * second joins the accepted rows to a client directory and checks that none of them leads out of
 * it. Other tests cover the comparison key that stands for one file under several spellings, the
 * removal of "." elements, and the way back from a full path to the part below a root. The
 * expected values are the same on every platform, apart from a few rows and one test for Windows
 * extended-length paths.
 */
#include "local/paths.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

namespace kelvard {
namespace {

// Just one slash goes, so "//a" keeps its second one and still counts as rooted when it reaches
// checkRelative. Stripping the whole run would turn a rooted path into an acceptable one.
TEST(CatalogRelative, StripsOneLeadingSlash) {
    EXPECT_EQ(catalogRelative("/a/b"), "a/b");
    EXPECT_EQ(catalogRelative("//a"), "/a");
    EXPECT_EQ(catalogRelative("a"), "a");
    EXPECT_EQ(catalogRelative("/"), "");
    EXPECT_EQ(catalogRelative(""), "");
}

// Catalog paths and whether the launcher may write them, the same on every platform: drive
// letters, UNC paths, device names and names Windows would alias are refused on Linux too.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Both ValidRelative and LocalPath tests walk this table, so a row added with PathFault::none is
// also joined to a client directory and has to stay inside it. State files are refused only at the
// top level: "sub/updater-lock" passes, while "./updater-revision.txt" does not, because its "."
// folds away first.
const struct RelativeCase {
    // A std::string rather than a C string, so that a row can hold a zero byte: the 19 given for
    // "data/items.xml\0.bak" counts 14 bytes before it, the zero itself and 4 after it.
    std::string path;
    // A path that breaks several rules has one expected fault, so these rows also fix which rule
    // wins. "c:..\x" is rooted although it also holds a colon and a parent element, and "..." is a
    // trailing dot, not a parent element.
    PathFault fault;
} kRelativeCases[] = {
    {"kelvard.exe", PathFault::none},
    {"data/things/a.bin", PathFault::none},
    {"data\\sounds\\b.ogg", PathFault::none},
    {"a//b", PathFault::none},
    {"a..b/..c", PathFault::none},
    {".hidden/.x", PathFault::none},
    {"d\xC3\xA9j\xC3\xA0/x", PathFault::none},
    {"console.txt", PathFault::none},
    {"COM10", PathFault::none},
    {"LPT", PathFault::none},
    {"nullable/aux-data.txt", PathFault::none},
    {"sub/updater-revision.txt", PathFault::none},
    {"sub/updater-lock", PathFault::none},
    {"", PathFault::empty},
    {"bad\xFF.txt", PathFault::notUtf8},
    {"/etc/passwd", PathFault::rooted},
    {"\\windows\\x", PathFault::rooted},
    {"C:x", PathFault::rooted},
    {"c:..\\x", PathFault::rooted},
    {"C:\\x", PathFault::rooted},
    {"C:/x", PathFault::rooted},
    {"c:", PathFault::rooted},
    {"\\\\server\\share\\x", PathFault::rooted},
    {"\\\\server\\share", PathFault::rooted},
    {"//server/share/x", PathFault::rooted},
    {"\\\\?\\C:\\x", PathFault::rooted},
    {"\\\\.\\C:\\x", PathFault::rooted},
    {"..", PathFault::parentElement},
    {"../x", PathFault::parentElement},
    {"a/../../x", PathFault::parentElement},
    {"a\\..\\x", PathFault::parentElement},
    {"a/..", PathFault::parentElement},
    {"a\\..", PathFault::parentElement},
    {"..\\", PathFault::parentElement},
    {".", PathFault::currentElement},
    {"a\\.", PathFault::currentElement},
    {"./.", PathFault::currentElement},
    {"./a", PathFault::none},
    {"a/./b", PathFault::none},
    {".\\.\\a", PathFault::none},
    {"./updater-revision.txt", PathFault::stateFile},
    {".//x", PathFault::rooted}, // folded, it would be "/x"
    {".\\\\x", PathFault::rooted},
    {"././/aa@b", PathFault::rooted},
    {"./", PathFault::noFileName},
    {std::string("data/items.xml\0.bak", 19), PathFault::controlCharacter},
    {"a\tb", PathFault::controlCharacter},
    {"line\nbreak/x", PathFault::controlCharacter},
    {"a/x:y", PathFault::colon},
    {"file.txt:stream", PathFault::colon},
    {"kelvard.exe.", PathFault::trailingDotOrSpace},
    {"kelvard.exe ", PathFault::trailingDotOrSpace},
    {"dir./x", PathFault::trailingDotOrSpace},
    {"...", PathFault::trailingDotOrSpace},
    {"CON", PathFault::deviceName},
    {"nul", PathFault::deviceName},
    {"Aux.txt", PathFault::deviceName},
    {"prn.tar.gz", PathFault::deviceName},
    {"COM1", PathFault::deviceName},
    {"sub/COM1.txt", PathFault::deviceName},
    {"com0", PathFault::deviceName},
    {"LPT9.dat", PathFault::deviceName},
    {"lpt\xC2\xB9", PathFault::deviceName},
    {"COM\xC2\xB3.log", PathFault::deviceName},
    {"NUL .txt", PathFault::deviceName},
    {"conin$", PathFault::deviceName},
    {"CONOUT$.x", PathFault::deviceName},
    {"data/con/x.txt", PathFault::deviceName},
    {"updater-revision.txt", PathFault::stateFile},
    {"UPDATER-Verified.TXT", PathFault::stateFile},
    {"Updater-Serial.txt", PathFault::stateFile},
    {"updater-verified.txt.new", PathFault::stateFile},
    {"Updater-Lock", PathFault::stateFile},
    {"dir/", PathFault::noFileName},
    // 255 bytes a name; the file's own while it arrives as NAME.part.
    {std::string(250, 'x'), PathFault::none},
    {std::string(251, 'x'), PathFault::tooLong},
    {std::string(255, 'd') + "/x", PathFault::none},
    {std::string(256, 'd') + "/x", PathFault::tooLong},
    {"d/" + repeated("\xE4\xB8\xAD", 83), PathFault::none},    // 249 bytes, 83 UTF-16 units
    {"d/" + repeated("\xE4\xB8\xAD", 84), PathFault::tooLong}, // 252 bytes: Linux refuses
    {"a\\b\\", PathFault::noFileName},
};

TEST(ValidRelative, OnlyPathsInsideTheClientDirectory) {
    for (const auto& c : kRelativeCases) {
        EXPECT_EQ(checkRelative(c.path), c.fault)
            << c.path << ": " << describe(checkRelative(c.path));
        // The yes-or-no answer has to agree with the detailed one on every row, so callers may use
        // either.
        EXPECT_EQ(isValidRelative(c.path), c.fault == PathFault::none) << c.path;
    }
}

TEST(ValidRelative, EveryFaultHasItsOwnReason) {
    // The list is written out by hand: a new PathFault is not checked until it is added here.
    const PathFault faults[] = {PathFault::none,
                                PathFault::empty,
                                PathFault::notUtf8,
                                PathFault::rooted,
                                PathFault::parentElement,
                                PathFault::currentElement,
                                PathFault::controlCharacter,
                                PathFault::colon,
                                PathFault::deviceName,
                                PathFault::trailingDotOrSpace,
                                PathFault::stateFile,
                                PathFault::noFileName,
                                PathFault::tooLong};
    // The set holds views, not copies, so the text that describe returns has to outlive the loop.
    // A second fault with the same text makes insert report false, which fails the test.
    std::set<std::string_view> reasons;
    for (const PathFault fault : faults)
        EXPECT_TRUE(reasons.insert(describe(fault)).second) << describe(fault);
}

// The key is for comparing, not for opening a file: ASCII letters become lowercase and either
// separator becomes "/". A trailing space still makes a different key, and checkRelative refuses
// such a name by itself.
TEST(PathIdentity, NamesThatWindowsTakesForOneFile) {
    EXPECT_EQ(pathIdentity("KELVARD.EXE"), pathIdentity("kelvard.exe"));
    EXPECT_EQ(pathIdentity("Data\\Things\\A.bin"), "data/things/a.bin");
    EXPECT_EQ(pathIdentity("a//b\\/\\c"), "a/b/c"); // a run of separators is one
    EXPECT_NE(pathIdentity("a.txt"), pathIdentity("a.txt "));
    EXPECT_EQ(pathIdentity("./Data/.\\x.png"), "data/x.png"); // as `find .` lists it
}

// Folding goes one character at a time, through the uppercase letter: both small sigmas meet in
// the capital one, while ß does not become two letters. Pairs that must stay apart matter as much
// as those that must meet, since a key that folds too much would take two files for one.
TEST(PathIdentity, LettersBeyondAsciiFoldAsWindowsComparesThem) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"D\xC3\xA9j\xC3\xA0.txt", "d\xC3\x89J\xC3\x80.TXT", true}, // déjà, DÉJÀ
        {"\xC3\xBF", "\xC5\xB8", true},                             // ÿ Ÿ: far apart in the table
        {"\xC4\x81", "\xC4\x80", true},                             // ā Ā: alternating pairs
        {"\xC4\x81", "\xC4\x82", false},                            // ā Ă
        {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3", true},             // σς ΣΣ
        {"\xD0\xB6", "\xD0\x96", true},                             // ж Ж
        {"\xC4\xB1", "I", true},                                    // ı: its uppercase is ASCII
        {"\xC3\x9F", "ss", false},                                  // ß stays itself, as on NTFS
        {"\xE2\x84\xAA", "k", false},                               // the Kelvin sign is not K
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},            // outside the BMP: kept
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD", true},                     // no case at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(pathIdentity(c.a) == pathIdentity(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(pathIdentity("\xC3\xA9"), "\xC3\x89");   // a key, not a name: one case is enough
    // 0xFF never occurs in UTF-8 and the final 0xC3 lacks its second byte. Neither stops the
    // folding of the ASCII letter before them.
    EXPECT_EQ(pathIdentity("A\xFF\xC3"), "a\xFF\xC3"); // ill-formed bytes stay as they are
}

// Whether `path` names something below `directory`, by the platform's own path rules (root
// names, drive-relative and UNC paths on Windows).
bool isInside(const std::filesystem::path& directory, const std::filesystem::path& path) {
    // Both sides are normalised first, so that ".." elements cancel out by name alone, without
    // touching the disk. Without that, client/a/../../x would look as if it lay below client.
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(directory.lexically_normal());
    // An empty result means that no relative path exists, as between different roots. It has to be
    // ruled out first, because the first element of an empty path cannot be read. "." is the
    // directory itself, and a leading ".." leads out of it.
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The standard path join drops its left side when the right side is absolute: "/games/client"
// joined with "/etc/passwd" gives "/etc/passwd". That is why the rooted rows must be refused
// before any joining, and why every accepted row is tried here.
TEST(LocalPath, EveryAcceptedPathStaysInsideTheClientDirectory) {
    const std::filesystem::path client = std::filesystem::temp_directory_path() / "client";
    for (const auto& c : kRelativeCases) {
        if (c.fault == PathFault::none) {
            const std::filesystem::path local = localPath(client, c.path);
            EXPECT_TRUE(isInside(client, local)) << c.path << " -> " << pathToUtf8(local);
        }
    }
}

TEST(LocalPath, BackslashSeparatesOnEveryPlatform) {
    const std::filesystem::path client = "/games/client";
    EXPECT_EQ(localPath(client, "data\\things\\a.bin"),
              std::filesystem::path("/games/client/data/things/a.bin").make_preferred());
    EXPECT_EQ(localPath(client, "data/x.pak"),
              std::filesystem::path("/games/client/data/x.pak").make_preferred());
    // A run that mixes both separators counts as one, so no empty element reaches the local path.
    EXPECT_EQ(localPath(client, "data//x.pak\\/y"),
              std::filesystem::path("/games/client/data/x.pak/y").make_preferred());
}

// The file of "./data/./x.png" is data/x.png, with no "." left for the system to resolve.
TEST(LocalPath, CurrentElementsFoldAway) {
    const std::filesystem::path client = "/games/client";
    for (const char* path : {"./data/./x.png", ".\\data\\.\\x.png", "data/x.png"})
        EXPECT_EQ(localPath(client, path),
                  std::filesystem::path("/games/client/data/x.png").make_preferred())
            << path;
    // A "." is dropped only when something follows it. The one at the end stays, so a path that
    // names a directory this way can still be told apart and refused as currentElement.
    EXPECT_EQ(withoutCurrentElements("./a/./b"), "a/b");
    EXPECT_EQ(withoutCurrentElements("a/."), "a/.");
}

#ifdef _WIN32
// An extended-length path takes every element verbatim: no '/', no empty element.
TEST(LocalPath, BelowAnExtendedLengthDirectory) {
    const std::filesystem::path client = L"\\\\?\\C:\\games\\client";
    // The native strings are compared because path equality works element by element: on Windows
    // it would take "/" for "\" and miss the very difference this test is about.
    EXPECT_EQ(localPath(client, "data//things/a.bin").native(),
              L"\\\\?\\C:\\games\\client\\data\\things\\a.bin");
}
#endif

// What follows the last separator of either kind is the name. A path that ends in a separator has
// none, the case that checkRelative reports as noFileName.
TEST(FileNameOf, LastElementWithEitherSeparator) {
    EXPECT_EQ(fileNameOf("data/things-a1.zip"), "things-a1.zip");
    EXPECT_EQ(fileNameOf("data\\sounds-b.zip"), "sounds-b.zip");
    EXPECT_EQ(fileNameOf("data-base.zip"), "data-base.zip");
    EXPECT_EQ(fileNameOf("dir/"), "");
}

// The comparison goes by whole elements after "." and ".." are resolved. "/c/client" is a string
// prefix of "/c/client-old", yet the second is not below the first. The root itself gives ".",
// which differs from having no answer.
TEST(PathBelow, ThePartBelowTheRootOrNothing) {
    const struct {
        const char* root;
        const char* target;
        std::optional<std::string> below;
    } cases[] = {
        {"/c/client", "/c/client/data/a.txt", "data/a.txt"},
        {"/c/client/", "/c/client/data/./b/../a.txt", "data/a.txt"},
        {"/c/client", "/c/client", "."},
        {"/c/client", "/c/client/..", std::nullopt},
        {"/c/client", "/c/client/../client-old/a.txt", std::nullopt},
        {"/c/client", "/c/other", std::nullopt},
        {"/c/client", "relative/a.txt", std::nullopt},
        {"/c/client", "/c/client//data//a.txt", "data/a.txt"},
        {"/c/client/", "/c/client", "."},
        {"/c/client/data", "/c/client", std::nullopt},
#ifdef _WIN32
        // The launcher's own form; "C:" inside it is an element like any other.
        {"\\\\?\\C:\\games\\client", "\\\\?\\C:\\games\\client\\data\\a.txt", "data/a.txt"},
        {"\\\\?\\C:\\games\\client", "\\\\?\\C:\\games\\client", "."},
        {"\\\\?\\C:\\games\\client", "\\\\?\\C:\\games\\client-old\\a.txt", std::nullopt},
        {"\\\\?\\C:\\games\\client", "\\\\?\\D:\\games\\client\\a.txt", std::nullopt},
        {"\\\\?\\C:\\games\\client", "C:\\games\\client\\a.txt", std::nullopt},
        {"\\\\?\\UNC\\server\\share\\client", "\\\\?\\UNC\\server\\share\\client\\a.txt", "a.txt"},
#endif
    };
    for (const auto& c : cases) {
        const std::optional<std::filesystem::path> below = pathBelow(c.root, c.target);
        // An ASSERT, not an EXPECT, because the check below dereferences c.below, which must not
        // happen when it holds no value.
        ASSERT_EQ(below.has_value(), c.below.has_value()) << c.root << " " << c.target;
        if (below) {
            // The generic form has "/" between elements on every platform, so the expected texts
            // need no Windows variant.
            EXPECT_EQ(below->generic_string(), *c.below) << c.target;
        }
    }
}

} // namespace
} // namespace kelvard

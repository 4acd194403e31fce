// The release command's pure rules: its options, which names a release may hold, the answer
// it writes and its read-back, what check makes of an answer, the store's history and
// pruning; and its walk and hashing on the real file system.
#include "release/answer.h"
#include "release/check.h"
#include "release/hashing.h"
#include "release/launchers.h"
#include "release/names.h"
#include "release/options.h"
#include "release/store.h"
#include "release/system.h"

#include "common/text.h"
#include "integrity/blocks.h"
#include "integrity/checksum.h"
#include "local/paths.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvard {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Feeds hand-written trees, argument lists and answers to the release code and compares whole
// results, so the order and wording of messages count as well as their presence. The helpers
// `tree` and `names` turn short literals into review input and problems into comparable lines;
// `sampleAnswer` gives the answer tests a base they alter one field at a time. The tests at the
// end use a fresh `TempDir` each and touch real files. This URL is the base under which the
// reviewed names would be downloaded, and its own length counts towards the URL length limit.
constexpr const char* kUrl = "https://files.example/releases/r1/files";

// A path of `length` characters in directories of 200, as deep as a long one must be.
std::string deepPath(std::size_t length) {
    // Each round adds a slash and 200 characters, so the length after k rounds is 201k - 1. For
    // 2040 the tenth round gives 2009 and the eleventh 2210, which is then cut back.
    std::string path;
    while (path.size() < length)
        path += (path.empty() ? "" : "/") + std::string(200, 'x');
    // The cut falls inside an element for the lengths used here: 2040 leaves a last element of 30
    // characters and 2020 one of 10. A multiple of 201 would leave a trailing slash instead, and
    // the name would then test another rule.
    path.resize(length);
    return path;
}

// One file's name, and the start of the reason it is refused ("" when it is accepted).
const struct NameCase {
    std::string name;
    std::string refusal;
} kNameCases[] = {
    {"kelvard.exe", ""},
    {"data/things-alpha.zip", ""},
    {"maps/world map.map", ""},
    {"d\xC3\xA9j\xC3\xA0/vu.txt", ""},
    {"a+b=c;d,e!f'g(h)[i]{j", ""},
    {"archives/data-base.zip", ""},
    // The launcher's own rule.
    {"a/../b", "climbs out"},
    {"a/.", "ends in a \".\" element"},
    {"CON.txt", "names a Windows device"},
    {"notes.", "has a name ending in a dot or a space"},
    {"ab:c", "holds a colon"},
    {"tab\there", "holds a control character"},
    {"bad\xFF.bin", "is not UTF-8"},
    {"updater-verified.txt", "names one of the launcher's own record files"},
    // What breaks the answer the launcher scans.
    {"say\"hi\".txt", "holds '\"'"},
    {"dir\\file.txt", "holds '\\'"},
    {"closing}.txt", "holds '}'"},
    // What breaks the download URL.
    {"track#1.ogg", "holds '#'"},
    {"what?.txt", "holds '?'"},
    {"100%.txt", "holds '%'"},
    // Archives unpack into a place named after them.
    {"things-CON.zip", "is unpacked into data/things/CON, which names a Windows device"},
    {"sub/sounds-a. .zip", "is unpacked into data/sounds/a. , which has a name ending"},
    {"things-..x.zip", ""}, // data/things/..x is a name, not a climb
    // WinHTTP's limit on a URL's path.
    {deepPath(2040), "makes a download URL longer than the launcher takes"},
    {deepPath(2020), ""},
    // A name no file system takes while it arrives as NAME.part; the same rule as the launcher's.
    {"maps/" + std::string(250, 'm'), ""},
    {"maps/" + std::string(251, 'm'), "has a name longer than file systems take"},
};

// The length rows sit on either side of their limits. kUrl's path has 18 characters and a slash
// joins it to the name, so 2020 gives a URL path of 2039 and 2040 gives 2059. For a single name,
// 250 letters and the five of ".part" make 255, and 251 make 256. A row added to the table needs
// no other change.
TEST(ReleaseNames, RefusedAndAcceptedNames) {
    for (const NameCase& c : kNameCases) {
        const std::string reason = nameRefusal(c.name, kUrl);
        // An accepted name needs its own branch: every string starts with "", so the prefix test
        // below would pass even for a name that was wrongly refused.
        if (c.refusal.empty()) {
            EXPECT_EQ(reason, "") << c.name;
        } else {
            // Comparing the start of the reason lets a row name the rule without repeating the
            // whole sentence. The reason is printed on failure because a bare false would not show
            // which rule answered.
            EXPECT_TRUE(reason.starts_with(c.refusal)) << c.name << ": " << reason;
        }
    }
}

// The rows fix three limits of the rule: case does not count ("Init.lua" is warned about), a
// subdirectory takes a name out of it ("sub/init.lua"), and the whole name must match
// ("init.lua.bak" is left alone).
TEST(ReleaseNames, WarnsAboutWhatTheLauncherRemovesFromTheTop) {
    const struct {
        std::string name;
        bool warned;
    } cases[] = {
        {"data-base.zip", true}, {"Init.lua", true},     {"modules.otpkg", true},
        {"mods.otpkg", true},    {"cacert.pem", true},   {"sub/init.lua", false},
        {"init.lua.bak", false}, {"kelvard.exe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!nameWarning(c.name).empty(), c.warned) << c.name;
    // The warning has to offer the way out too: the same archive in a subdirectory is unpacked and
    // not removed, which is why "archives/data-base.zip" is an ordinary accepted name in the table
    // above.
    EXPECT_NE(nameWarning("data-base.zip").find("in a subdirectory it is unpacked"),
              std::string::npos);
}

// Entries keep the order in which they are written, and nothing is sorted or completed. A parent
// directory must be listed by hand where a test needs it, and a test may give names out of order
// to show that the review sorts them.
std::vector<TreeEntry> tree(std::initializer_list<std::pair<const char*, EntryKind>> entries) {
    std::vector<TreeEntry> out;
    for (const auto& [name, kind] : entries)
        out.push_back({name, kind});
    return out;
}

// Joins name and reason into one line and keeps the order, so a single comparison with a list
// covers the count, the order and the full text of the problems.
std::vector<std::string> names(const std::vector<NameProblem>& problems) {
    std::vector<std::string> out;
    for (const NameProblem& problem : problems)
        out.push_back(problem.name + ": " + problem.reason);
    return out;
}

// Of two files that differ in case, both are refused and each names the other, since neither is
// the right one. A file against a directory gives one problem, on the file. The pair with \xC3\x89
// and \xC3\xA9 is É and é, so folding case for ASCII letters alone would miss it.
TEST(ReleaseReview, NamesThatAreOneFileOnWindowsAreAllRefused) {
    const NameReview review = reviewRelease(tree({{"kelvard.exe", EntryKind::file},
                                                  {"Maps", EntryKind::directory},
                                                  {"Maps/a.map", EntryKind::file},
                                                  {"maps", EntryKind::file},
                                                  {"models", EntryKind::directory},
                                                  {"models/A.bin", EntryKind::file},
                                                  {"models/a.BIN", EntryKind::file},
                                                  {"models/b.bin", EntryKind::file},
                                                  {"\xC3\x89t\xC3\xA9.txt", EntryKind::file},
                                                  {"\xC3\xA9t\xC3\xA9.txt", EntryKind::file}}),
                                            kUrl);
    EXPECT_EQ(names(review.refused),
              (std::vector<std::string>{
                  "maps: names the same place as the directory Maps on Windows, where letter "
                  "case does not count",
                  "models/A.bin: names the same file as models/a.BIN on Windows, where letter "
                  "case does not count",
                  "models/a.BIN: names the same file as models/A.bin on Windows, where letter "
                  "case does not count",
                  "\xC3\x89t\xC3\xA9.txt: names the same file as \xC3\xA9t\xC3\xA9.txt on Windows, "
                  "where letter case does not count",
                  "\xC3\xA9t\xC3\xA9.txt: names the same file as \xC3\x89t\xC3\xA9.txt on Windows, "
                  "where letter case does not count"}));
    // The tree includes kelvard.exe and has a file in each directory, so a warning here would mean
    // that a refused name had also been counted as something else.
    EXPECT_TRUE(review.warnings.empty());
}

// The directory itself is no problem; the pipe inside it and the link are. The problems come back
// sorted, "dir/pipe" before "link", although the tree lists the link first.
TEST(ReleaseReview, OnlyRegularFilesMayBePublished) {
    const NameReview review = reviewRelease(tree({{"kelvard.exe", EntryKind::file},
                                                  {"link", EntryKind::symlink},
                                                  {"dir", EntryKind::directory},
                                                  {"dir/pipe", EntryKind::special}}),
                                            kUrl);
    EXPECT_EQ(names(review.refused),
              (std::vector<std::string>{
                  "dir/pipe: is a device, FIFO or socket; a release holds regular files",
                  "link: is a symbolic link; a release holds regular files"}));
}

// The tree deliberately lacks kelvard.exe, which produces the third warning. The ".part" warning
// is found across case: "maps/W.map.part" is what "maps/w.map" plus ".part" becomes where case
// does not count.
TEST(ReleaseReview, WarnsButAcceptsWhatWorksAgainstTheOperator) {
    const NameReview review = reviewRelease(tree({{"data-base.zip", EntryKind::file},
                                                  {"maps", EntryKind::directory},
                                                  {"maps/w.map", EntryKind::file},
                                                  {"maps/W.map.part", EntryKind::file}}),
                                            kUrl);
    EXPECT_TRUE(review.refused.empty());
    const std::vector<std::string> warned = names(review.warnings);
    // A fatal check, because the lines below index the list; with fewer warnings they would read
    // past its end.
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_TRUE(warned[0].starts_with("data-base.zip: the launcher removes data-base.zip"));
    EXPECT_TRUE(warned[1].starts_with("maps/W.map.part: is the temporary name through which the "
                                      "launcher downloads maps/w.map"));
    // The missing game is reported after the problems of names that exist, so it comes last here
    // even though "kelvard.exe" sorts before "maps".
    EXPECT_TRUE(warned[2].starts_with("kelvard.exe: the release holds no kelvard.exe"));
}

// Only the topmost directory without files is named: "maps/old" stands for "maps/old/empty" below
// it. "maps" is not named, since "maps/a.map" is in it.
TEST(ReleaseReview, DirectoriesWithoutFilesAreNamedOnce) {
    const NameReview review = reviewRelease(tree({{"kelvard.exe", EntryKind::file},
                                                  {"logs", EntryKind::directory},
                                                  {"maps", EntryKind::directory},
                                                  {"maps/a.map", EntryKind::file},
                                                  {"maps/old", EntryKind::directory},
                                                  {"maps/old/empty", EntryKind::directory}}),
                                            kUrl);
    EXPECT_TRUE(review.refused.empty());
    EXPECT_EQ(names(review.warnings),
              (std::vector<std::string>{
                  "logs: holds no file, so players will not get this directory",
                  "maps/old: holds no file, so players will not get this directory"}));
}

// The order is by byte value, not alphabetical: 'M' is 0x4D, 'a' 0x61 and 'z' 0x7A, so the capital
// comes first. The tree gives the names in another order, so a review that merely kept the input
// order would fail.
TEST(ReleaseReview, ProblemsComeInTheByteOrderOfTheirNames) {
    const NameReview review = reviewRelease(tree({{"z#", EntryKind::file},
                                                  {"a#", EntryKind::file},
                                                  {"M#", EntryKind::file},
                                                  {"kelvard.exe", EntryKind::file}}),
                                            kUrl);
    ASSERT_EQ(review.refused.size(), 3u);
    EXPECT_EQ(review.refused[0].name, "M#");
    EXPECT_EQ(review.refused[1].name, "a#");
    EXPECT_EQ(review.refused[2].name, "z#");
}

// A file where another needs a directory: the launcher could place only one of the two.
TEST(ReleaseReview, FilesWhereAnotherNeedsADirectoryAreRefused) {
    // An archive needs the directory it is unpacked into, not the one it lies in:
    // "pack/data-base.zip" needs "data" at the top, where the tree has a file. "extra/data/things"
    // is no conflict, because the archives' places are counted from the top and not from "extra".
    const NameReview review = reviewRelease(tree({{"kelvard.exe", EntryKind::file},
                                                  {"data", EntryKind::file},
                                                  {"pack", EntryKind::directory},
                                                  {"pack/data-base.zip", EntryKind::file},
                                                  {"Things-Alpha.zip", EntryKind::file},
                                                  {"extra", EntryKind::directory},
                                                  {"extra/data", EntryKind::directory},
                                                  {"extra/data/things", EntryKind::file}}),
                                            kUrl);
    EXPECT_EQ(names(review.refused),
              (std::vector<std::string>{
                  "data: is a file where pack/data-base.zip needs a directory; a launcher cannot "
                  "place both"}));
    // Not in a walked tree, but in an answer that check reads: "a" beside "a/b", in any case.
    EXPECT_EQ(names(placementConflicts({"a", "A/b", "data/things", "x/things-y.zip", "c/d"})),
              (std::vector<std::string>{
                  "a: is a file where A/b needs a directory; a launcher cannot place both",
                  "data/things: is a file where x/things-y.zip needs a directory; a launcher "
                  "cannot place both"}));
}

// Valid UTF-8 passes unchanged, while control characters and bytes that do not decode become \x
// and two capital hex digits. The backslash is doubled so that a name that really contains the
// characters \x0A cannot look like an escaped line break.
TEST(ReleaseNames, PrintableNamesKeepToOneLine) {
    EXPECT_EQ(printableName("plain/name.txt"), "plain/name.txt");
    EXPECT_EQ(printableName("d\xC3\xA9j\xC3\xA0"), "d\xC3\xA9j\xC3\xA0");
    // In a C++ literal a hex escape takes in every hex digit that follows it. These names have
    // something else after it, or nothing; a letter from a to f there would change the byte or
    // fail to compile, and the literal would have to be split.
    EXPECT_EQ(printableName("bad\xFF"), "bad\\xFF");
    EXPECT_EQ(printableName("line\nbreak"), "line\\x0Abreak");
    EXPECT_EQ(printableName("back\\slash"), "back\\\\slash");
    // 0xC3 announces a second byte that never comes. The sequence must be escaped at the end of
    // the string without reading beyond it.
    EXPECT_EQ(printableName("cut\xC3"), "cut\\xC3");
    EXPECT_EQ(printableName("\xED\xA0\x80"), "\\xED\\xA0\\x80"); // a lone surrogate
}

// One tree serves every row, with the game at the top and another program below "bin". A program
// that was asked for and is not there is refused even though kelvard.exe exists: there is no
// falling back to the default. A directory does not count as a file, and the refusal prints the
// name in its escaped form.
TEST(ReleasePlan, TheBinaryIsTheOneAskedForOrTheGameAtTheTop) {
    const std::vector<TreeEntry> entries = tree({{"kelvard.exe", EntryKind::file},
                                                 {"bin", EntryKind::directory},
                                                 {"bin/start.exe", EntryKind::file},
                                                 {"a.txt", EntryKind::file}});
    const struct {
        std::optional<std::string> asked;
        std::optional<std::string> binary;
        std::string refusal;
    } cases[] = {
        {std::nullopt, "kelvard.exe", ""},
        {"bin/start.exe", "bin/start.exe", ""},
        {"bin/missing.exe", std::nullopt, "--binary bin/missing.exe: no such file in the release"},
        {"bin", std::nullopt, "--binary bin: no such file in the release"},
        {"bad\nname", std::nullopt, "--binary bad\\x0Aname: no such file in the release"},
    };
    for (const auto& c : cases) {
        const ReleasePlan plan = planRelease(entries, kUrl, c.asked);
        EXPECT_EQ(plan.binary, c.binary) << c.asked.value_or("(none)");
        EXPECT_EQ(plan.binaryRefusal, c.refusal) << c.asked.value_or("(none)");
        // The list of files is the same in every row, sorted, without directories and with the
        // binary still in it. Neither the choice of binary nor its refusal changes what is listed.
        EXPECT_EQ(plan.files, (std::vector<std::string>{"a.txt", "bin/start.exe", "kelvard.exe"}));
    }
    // Without a request a missing game is no refusal: both results stay empty, and it is left to
    // the review's warning. An operator may publish a release that has no program at all.
    const ReleasePlan noGame = planRelease(tree({{"a.txt", EntryKind::file}}), kUrl, {});
    EXPECT_EQ(noGame.binary, std::nullopt);
    EXPECT_EQ(noGame.binaryRefusal, "");
}

// ---- the options ----------------------------------------------------------------------------

TEST(ReleaseOptions, UsageErrorsAreTheLinesTheCommandPrints) {
    const struct {
        std::string command;
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {"catalog",
         {"rel", "--colour", "x"},
         "unknown option --colour (see kelvard-release catalog --help)"},
        {"catalog", {"rel", "--url"}, "--url needs a value (see kelvard-release catalog --help)"},
        {"catalog",
         {"--url", "https://a.example", "--revision", "r1"},
         "catalog takes one operand, not 0 (see kelvard-release catalog --help)"},
        {"catalog",
         {"a", "b", "--url=https://a.example", "--revision=r1"},
         "catalog takes one operand, not 2 (see kelvard-release catalog --help)"},
        {"catalog",
         {"rel", "--url", "https://a.example"},
         "catalog needs --url and --revision (see kelvard-release catalog --help)"},
        {"catalog",
         {"rel", "--url", "ftp://a.example", "--revision", "r1"},
         "--url ftp://a.example: is not an http:// or https:// URL"},
        {"catalog",
         {"rel", "--url", "https://a.example/x?y", "--revision", "r1"},
         "--url https://a.example/x?y: holds '?' or '#': file paths are appended to it, and "
         "would be cut off"},
        {"catalog",
         {"rel", "--url", "https://a.example", "--revision", "  "},
         "--revision: is empty; launchers install a release without one on every run"},
        {"catalog",
         {"rel", "--url", "https://a.example", "--revision", "r\"1"},
         "--revision: holds a control character, '\"' or '\\', which the answer cannot carry"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example"},
         "publish needs --store, --url and --revision (see kelvard-release publish --help)"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1", "--keep", "0"},
         "--keep takes a count of at least 1"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1", "--keep", "x"},
         "--keep takes a count of at least 1"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example", "--revision", ".r1"},
         "--revision .r1: must be 1 to 64 letters, digits, '.', '-' or '_', starting with a "
         "letter or a digit"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example", "--revision", "r/1"},
         "--revision r/1: must be 1 to 64 letters, digits, '.', '-' or '_', starting with a "
         "letter or a digit"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example/#", "--revision", "r1"},
         "--url https://a.example/#: holds '?' or '#': file paths are appended to it, and would "
         "be cut off"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1", "--link=yes"},
         "unknown option --link (see kelvard-release publish --help)"},
        {"publish",
         {"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1", "--blocks-above",
          "1 MiB"},
         "--blocks-above takes a size (1MiB, 512KiB, 4194304) or none"},
        {"check",
         {"https://a.example/updater", "--connections", "33"},
         "--connections takes a count from 1 to 32"},
        {"check",
         {"https://a.example/updater", "--connections", "0"},
         "--connections takes a count from 1 to 32"},
        {"check", {"not a url"}, "not a url: not a URL the launcher can use"},
        {"check", {}, "check takes one operand, not 0 (see kelvard-release check --help)"},
    };
    for (const auto& c : cases) {
        const std::string error = c.command == "catalog"   ? catalogOptions(c.arguments).usageError
                                  : c.command == "publish" ? publishOptions(c.arguments).usageError
                                                           : checkOptions(c.arguments).usageError;
        EXPECT_EQ(error, c.error) << c.command << " " << testing::PrintToString(c.arguments);
    }
}

TEST(ReleaseOptions, TypedOptionsFromEitherSpellingAndAnyOrder) {
    const Parsed<PublishOptions> publish =
        publishOptions({"--url=https://a.example//", "rel", "--store", "s", "--revision", "R-7",
                        "--keep", "5", "--link", "--binary", "bin/start.exe", "--copy"});
    ASSERT_EQ(publish.usageError, "");
    EXPECT_EQ(publish.options.release, "rel");
    EXPECT_EQ(publish.options.store, "s");
    EXPECT_EQ(publish.options.url, "https://a.example");
    EXPECT_EQ(publish.options.revision, "R-7");
    EXPECT_EQ(publish.options.binary, std::optional<std::string>("bin/start.exe"));
    EXPECT_EQ(publish.options.keep, 5u);
    EXPECT_TRUE(publish.options.link);
    EXPECT_EQ(releaseUrl(publish.options), "https://a.example/releases/R-7/files");

    const Parsed<PublishOptions> defaults =
        publishOptions({"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1"});
    ASSERT_EQ(defaults.usageError, "");
    EXPECT_EQ(defaults.options.keep, 3u);
    EXPECT_FALSE(defaults.options.link);
    EXPECT_EQ(defaults.options.binary, std::nullopt);
    EXPECT_EQ(defaults.options.blocksAbove, std::optional<std::uint64_t>(kIndexedFileMinimum));

    // After "--" an operand may start with '-'.
    const Parsed<CatalogOptions> catalog =
        catalogOptions({"--url", "https://a.example", "--revision", "r1", "-o", "-", "--", "-rel"});
    ASSERT_EQ(catalog.usageError, "");
    EXPECT_EQ(catalog.options.release, "-rel");
    EXPECT_EQ(catalog.options.output, std::optional<std::string>("-"));

    const Parsed<CheckOptions> check = checkOptions({"https://a.example/updater"});
    ASSERT_EQ(check.usageError, "");
    EXPECT_EQ(check.options.connections, 4u);
    EXPECT_EQ(checkOptions({"https://a.example/updater", "--connections=32"}).options.connections,
              32u);
}

TEST(ReleaseOptions, BlocksAboveASizeInBytesOrBinaryUnitsOrNone) {
    using Size = std::optional<std::uint64_t>;
    const struct {
        const char* text;
        std::optional<Size> size; // none: refused
    } cases[] = {
        {"1MiB", Size(1u << 20)},
        {"1M", Size(1u << 20)},
        {"512KiB", Size(512u << 10)},
        {"64K", Size(64u << 10)},
        {"2GiB", Size(std::uint64_t{2} << 30)},
        {"4194304", Size(4194304)},
        {"0", Size(0)},
        {"none", Size()},
        {"", std::nullopt},
        {"MiB", std::nullopt},
        {"1 MiB", std::nullopt},
        {"1mib", std::nullopt},
        {"1.5MiB", std::nullopt},
        {"-1", std::nullopt},
        {"1TiB", std::nullopt},
        {"17179869184GiB", std::nullopt}, // 2^64 bytes
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blocksAboveOption(c.text), c.size) << c.text;
    const auto published = [](const char* size) {
        return publishOptions({"rel", "--store", "s", "--url", "https://a.example", "--revision",
                               "r1", "--blocks-above", size})
            .options.blocksAbove;
    };
    EXPECT_EQ(published("none"), Size());
    EXPECT_EQ(published("4M"), Size(4u << 20));
}

TEST(ReleaseOptions, BasesInTheOrderGivenSplitAtTheFirstEquals) {
    const Parsed<PublishOptions> parsed =
        publishOptions({"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1",
                        "--base", "data/b-3.pak=data/b-2.pak", "--base=a-2.bin=old/a=1.bin"});
    ASSERT_EQ(parsed.usageError, "");
    EXPECT_EQ(parsed.options.bases,
              (std::vector<std::pair<std::string, std::string>>{{"data/b-3.pak", "data/b-2.pak"},
                                                                {"a-2.bin", "old/a=1.bin"}}));
}

TEST(ReleaseOptions, MirrorsInTheOrderGivenEachAStoreOfItsOwn) {
    const Parsed<PublishOptions> publish =
        publishOptions({"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1",
                        "--mirror", "https://cdn.example/kelvard/", "--mirror=http://b.example;x"});
    ASSERT_EQ(publish.usageError, "");
    EXPECT_EQ(publish.options.mirrors,
              (std::vector<std::string>{"https://cdn.example/kelvard", "http://b.example;x"}));
    // For publish a mirror is the root of another store, so it gets the same "/releases/r1/files"
    // as the main URL. A launcher can then append the same file path to any of them.
    EXPECT_EQ(releaseMirrors(publish.options),
              (std::vector<std::string>{"https://cdn.example/kelvard/releases/r1/files",
                                        "http://b.example;x/releases/r1/files"}));
    const Parsed<CatalogOptions> catalog = catalogOptions(
        {"rel", "--url", "https://a.example/f", "--revision", "r1", "--mirror", "http://b/f"});
    ASSERT_EQ(catalog.usageError, "");
    EXPECT_EQ(catalog.options.mirrors, std::vector<std::string>{"http://b/f"});
    EXPECT_TRUE(catalogOptions({"rel", "--url", "https://a.example", "--revision", "r1"})
                    .options.mirrors.empty());

    const struct {
        std::vector<std::string> mirrors;
        std::string error;
    } refused[] = {
        {{"ftp://b.example"}, "--mirror ftp://b.example: is not an http:// or https:// URL"},
        {{"https://b.example/x?y"},
         "--mirror https://b.example/x?y: holds '?' or '#': file paths are appended to it, and "
         "would be cut off"},
        {{"https://b.example/\"x\""},
         "--mirror https://b.example/\"x\": holds a control character, '\"' or '\\', which the "
         "answer cannot carry"},
        {{"https://a.example/"}, "--mirror https://a.example: names a store already given"},
        {{"http://b.example", "http://c.example", "http://b.example/"},
         "--mirror http://b.example: names a store already given"},
    };
    for (const auto& c : refused) {
        // The arguments are complete and valid before the mirrors are added, so an error can come
        // only from the mirrors of the row.
        std::vector<std::string> arguments = {
            "rel", "--store", "s", "--url", "https://a.example", "--revision", "r1"};
        for (const std::string& mirror : c.mirrors)
            arguments.insert(arguments.end(), {"--mirror", mirror});
        EXPECT_EQ(publishOptions(arguments).usageError, c.error) << c.error;
    }
}

// ---- the store ------------------------------------------------------------------------------

TEST(ReleaseStore, HistoryListsRevisionsOldestFirst) {
    // A line is the revision, a tab, the time and a line break. New lines go to the end, and that
    // order is what pruning takes as age.
    const std::string history =
        historyWith(historyWith("", "r1", "2026-01-01T00:00:00Z"), "r2", "2026-01-02T00:00:00Z");
    EXPECT_EQ(history, "r1\t2026-01-01T00:00:00Z\nr2\t2026-01-02T00:00:00Z\n");
    EXPECT_EQ(historyRevisions(history), (std::vector<std::string>{"r1", "r2"}));
    // Reading is lenient: an empty line and a line with nothing before its tab are skipped, while
    // "r3" counts without a time or a final line break. An entry lost here would let its revision
    // be published a second time.
    EXPECT_EQ(historyRevisions("r1\n\n\tstray\nr3"), (std::vector<std::string>{"r1", "r3"}));
    EXPECT_TRUE(historyRevisions("").empty());
}

// The history is consulted before the directories: "r2" is in both, and the message speaks of the
// history. For "R5", found only as a directory, the message gives the directory's own spelling,
// "r5", so that the operator can find it.
TEST(ReleaseStore, ARevisionIsPublishedOnceWhateverItsCase) {
    const std::vector<std::string> history = {"r1", "R2"};
    const std::vector<std::string> held = {"r2", "r5", ".r6.incomplete"};
    const struct {
        std::string revision;
        std::string problem;
    } cases[] = {
        {"r3", ""},
        {"r6", ""}, // what an interrupted publish left is no release
        {"R1", "revision R1 was published to this store before (history.txt); launchers that "
               "installed it would take this release for that one"},
        {"r2", "revision r2 was published to this store before (history.txt); launchers that "
               "installed it would take this release for that one"},
        {"R5", "the store already holds release r5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reuseProblem(history, held, c.revision), c.problem) << c.revision;
}

// What may go is decided by the history, not by the directories: "other" is in the store but was
// never published by this command, so it stays in every case. A leftover ".incomplete" directory
// goes whatever the count.
TEST(ReleaseStore, PruningKeepsTheNewestAndTheCurrentRelease) {
    const std::vector<std::string> history = {"r1", "r2", "r3", "r4"};
    const std::vector<std::string> held = {"r1", "r2", "r3", "r4", ".r5.incomplete", "other"};
    const auto removed = [&](unsigned keep, const std::string& current) {
        std::vector<std::string> names;
        // The suffix marks a removal that is not to be announced, so a single list checks both
        // what goes and whether it is mentioned.
        for (const Removal& removal : planPrune(history, held, keep, current))
            names.push_back(removal.name + (removal.announced ? "" : " (quietly)"));
        return names;
    };
    // Keeping three of r1 to r4 leaves r2, r3 and r4. The current r4 is among them and does not
    // add a fourth.
    EXPECT_EQ(removed(3, "r4"), (std::vector<std::string>{"r1", ".r5.incomplete (quietly)"}));
    EXPECT_EQ(removed(1, "r4"),
              (std::vector<std::string>{"r1", "r2", "r3", ".r5.incomplete (quietly)"}));
    // A rollback: current.json names an older release, which stays.
    EXPECT_EQ(removed(1, "r2"), (std::vector<std::string>{"r1", "r3", ".r5.incomplete (quietly)"}));
    // A count beyond the length of the history removes no release and must not run below its
    // start. The empty string stands for a current release that is not known.
    EXPECT_EQ(removed(9, ""), (std::vector<std::string>{".r5.incomplete (quietly)"}));
}

// The name is what lies between the base plus "/releases/" and a closing "/files"; a slash at the
// end of the base makes no difference. A foreign host, a missing "/files" or an empty URL gives
// "", so no release is taken for the current one by mistake.
TEST(ReleaseStore, TheCurrentReleaseComesFromTheAnswersUrl) {
    const struct {
        std::string url;
        std::string base;
        std::string release;
    } cases[] = {
        {"https://a.example/releases/r7/files", "https://a.example", "r7"},
        {"https://a.example/releases/r7/files", "https://a.example/", "r7"},
        {"https://cdn.example/releases/r7/files", "https://a.example", ""},
        {"https://a.example/releases/r7", "https://a.example", ""},
        {"", "https://a.example", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(releaseOfUrl(c.url, c.base), c.release) << c.url << " below " << c.base;
}

// ---- check ----------------------------------------------------------------------------------

TEST(ReleaseCheck, TheAnswerIsReviewedAsALauncherMeetsIt) {
    // The files are in a deliberate order, with at most one new fault each. The result has to
    // follow that order, because a launcher meets the files one after the other.
    Catalog catalog;
    catalog.url = "https://files.example/r1";
    catalog.files = {{"a.txt", "1"},        {"A.TXT", "2"},      {"sub/../../x", "3"},
                     {"data-base.zip", ""}, {"maps/w.map", "4"}, {"maps", "5"},
                     {"kelvard.exe", "6"}};
    const AnswerReview review = reviewAnswer(catalog);
    std::vector<std::string> lines;
    for (const Remark& remark : review.remarks)
        lines.push_back(remarkLine(remark));
    // Unlike the review of a release, which refuses both names, only the later of "a.txt" and
    // "A.TXT" is refused here. "data-base.zip" gets two warnings, one for the missing checksum and
    // one for its name; the second is taken from nameWarning so that the text is kept in one
    // place.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "refused: A.TXT: names the same file as a.txt on Windows",
                         "refused: sub/../../x: climbs out of its directory with \"..\"",
                         "warning: data-base.zip: no checksum; launchers take whatever arrives, "
                         "unverified",
                         "warning: data-base.zip: " + nameWarning("data-base.zip"),
                         "refused: maps: is a file where maps/w.map needs a directory; a launcher "
                         "cannot place both"}));
    EXPECT_FALSE(review.accepted());
    std::vector<std::string> fetched;
    for (const Fetch& fetch : review.fetches)
        fetched.push_back(fetch.relative + " " + fetch.url + " " + fetch.checksum);
    // Five of the seven files are fetched. The repeated name and the one that climbs out are left
    // out, but "maps" is fetched although refused: its name is fine in itself and only its place
    // clashes. The line of "data-base.zip" ends in a space because its checksum is empty.
    EXPECT_EQ(fetched,
              (std::vector<std::string>{"a.txt https://files.example/r1/a.txt 1",
                                        "data-base.zip https://files.example/r1/data-base.zip ",
                                        "maps/w.map https://files.example/r1/maps/w.map 4",
                                        "maps https://files.example/r1/maps 5",
                                        "kelvard.exe https://files.example/r1/kelvard.exe 6"}));
}

TEST(ReleaseCheck, WarningsAloneLeaveTheAnswerAccepted) {
    Catalog catalog;
    catalog.url = "https://files.example/r1";
    catalog.files = {{"init.lua", "1"}, {"bad\nname.txt", "2"}};
    Catalog onlyWarned = catalog;
    onlyWarned.files = {{"init.lua", "1"}, {"kelvard.exe", ""}};
    const AnswerReview warned = reviewAnswer(onlyWarned);
    EXPECT_TRUE(warned.accepted());
    // One warning is for the name init.lua and one for the empty checksum of kelvard.exe. Neither
    // keeps its file from being fetched.
    EXPECT_EQ(warned.remarks.size(), 2u);
    EXPECT_EQ(warned.fetches.size(), 2u);
    const AnswerReview refused = reviewAnswer(catalog);
    // Fatal, since back() on an empty list of remarks would be undefined.
    ASSERT_FALSE(refused.accepted());
    EXPECT_EQ(remarkLine(refused.remarks.back()),
              "refused: bad\\x0Aname.txt: " + std::string(describe(PathFault::controlCharacter)));
}

// ---- the answer -----------------------------------------------------------------------------

ReleaseAnswer sampleAnswer() {
    return {kUrl,
            "R-7",
            {{"config/settings.ini", "1a2b3c4d"}, {"data/things-alpha.zip", "0"}},
            CatalogFile{"kelvard.exe", "352441c2"},
            {}};
}

TEST(ReleaseAnswerText, TheLauncherReadsBackExactlyWhatWasWritten) {
    const ReleaseAnswer answer = sampleAnswer();
    const std::string text = answerText(answer);
    // An empty string means no difference. This comparison goes through the launcher's parser, and
    // the checks below look at the parsed catalog itself, so a fault in the comparison cannot hide
    // one in the text.
    EXPECT_EQ(readBackDifference(text, answer), "");
    const Catalog catalog = parseCatalog(text);
    EXPECT_EQ(catalog.url, kUrl);
    EXPECT_EQ(catalog.revision, "r-7"); // the launcher's normal form of "R-7"
    EXPECT_EQ(catalog.error, "");
    ASSERT_EQ(catalog.files.size(), 3u);
    EXPECT_EQ(catalog.files[0].path, "config/settings.ini");
    EXPECT_EQ(catalog.files[1].path, "data/things-alpha.zip");
    EXPECT_EQ(catalog.files[2].path, "kelvard.exe");
    EXPECT_EQ(text.back(), '\n');
}

TEST(ReleaseAnswerText, MirrorsAreWrittenOnlyWhenGivenAndReadBack) {
    ReleaseAnswer answer = sampleAnswer();
    const std::string plain = answerText(answer);
    EXPECT_EQ(plain.find("mirrors"), std::string::npos) << plain;
    // The second mirror has square brackets in its host, which the reader must not take for the
    // end of the list.
    answer.mirrors = {"https://cdn.example/releases/r1/files", "http://[::1]:8080/r1/files"};
    const std::string text = answerText(answer);
    EXPECT_EQ(readBackDifference(text, answer), "");
    EXPECT_EQ(parseCatalog(text).mirrors, answer.mirrors);
    // Only the member is added: what a launcher without mirrors reads stays the same.
    EXPECT_EQ(readBackDifference(text, sampleAnswer()), "the mirrors read as 2 of 0");
    // Cuts out the line of the mirrors, from its two spaces of indentation through its line break,
    // and expects the plain text byte for byte. This relies on the member having a line of its
    // own.
    EXPECT_EQ(text.substr(0, text.find("  \"mirrors\"")) +
                  text.substr(text.find("\n", text.find("\"mirrors\"")) + 1),
              plain);
    answer.mirrors.push_back("https://x.example/\"quoted\"");
    // One mirror with quotes in it costs the whole list, the two good ones included. Publishing
    // such an answer would quietly leave launchers without mirrors, so the read-back has to report
    // it.
    EXPECT_EQ(readBackDifference(answerText(answer), answer), "the mirrors read as 0 of 3");
}

TEST(ReleaseAnswerText, FilesNamedLikeTheAnswersKeysStayFiles) {
    // The launcher takes the first quoted occurrence of a key anywhere in the text.
    ReleaseAnswer answer{kUrl, "r1", {}, {}, {}};
    for (const char* name :
         {"binary", "checksum", "error", "file", "files", "mirrors", "revision", "url"})
        answer.files.push_back({name, "abc"});
    // Both forms matter: without a binary the answer has no member of that name, and the file
    // called "binary" must not be read as one.
    for (const bool withBinary : {false, true}) {
        answer.binary =
            withBinary ? std::optional<CatalogFile>({"kelvard.exe", "1"}) : std::nullopt;
        EXPECT_EQ(readBackDifference(answerText(answer), answer), "") << withBinary;
    }
}

TEST(ReleaseAnswerText, BlockIndexesAreNamedWithoutChangingWhatTheFilesReadAs) {
    ReleaseAnswer answer{kUrl, "r1", {}, {}};
    for (const char* name : {"blocks", "entries", "url", "data/big.pak"})
        answer.files.push_back({name, "abc"});
    answer.binary = CatalogFile{"kelvard.exe", "1"};
    // Read before the block indexes are set, to serve as the yardstick for the files below.
    const Catalog without = parseCatalog(answerText(answer));
    answer.blocksUrl = "https://files.example/releases/r1/blocks";
    // The writer takes positions, counting the files from 0 and the binary after them: with four
    // files the binary is 4. The parser returns one flag per file instead, so {0, 3, 4} comes back
    // as true, false, false, true, true.
    answer.indexed = {0, 3, 4}; // "blocks", "data/big.pak" and the binary, read last
    const std::string text = answerText(answer);
    EXPECT_EQ(readBackDifference(text, answer), "");
    const Catalog catalog = parseCatalog(text);
    // Fatal, because the loop uses the same index in both lists.
    ASSERT_EQ(catalog.files.size(), without.files.size()); // what a launcher without them reads
    for (std::size_t i = 0; i < catalog.files.size(); ++i) {
        EXPECT_EQ(catalog.files[i].path, without.files[i].path);
        EXPECT_EQ(catalog.files[i].checksum, without.files[i].checksum);
    }
    EXPECT_EQ(catalog.url, without.url);
    EXPECT_EQ(catalog.blocksUrl, answer.blocksUrl);
    EXPECT_EQ(catalog.indexed, (std::vector<bool>{true, false, false, true, true}));
    // Without a blocks URL the list of flags is empty rather than a row of false, so code that
    // reads it must check its size first.
    EXPECT_TRUE(without.indexed.empty());

    ReleaseAnswer other = answer;
    other.indexed = {0, 3};
    // Leaving out position 4 drops the index of the binary. The comparison has to notice a change
    // in the flags alone, with files and URL the same.
    EXPECT_NE(readBackDifference(text, other), "");
}

// Bases come last in the blocks member, each after its entry's number: bases named like any
// key the launcher looks for change nothing else it reads, with or without indexes.
TEST(ReleaseAnswerText, BasesAreNamedWithoutChangingWhatElseIsRead) {
    ReleaseAnswer answer{kUrl, "r1", {}, {}};
    for (const char* name : {"data/big-3.pak", "data/maps-2.pak", "notes.txt"})
        answer.files.push_back({name, "abc"});
    answer.blocksUrl = "https://files.example/releases/r1/blocks";
    answer.indexed = {0, 1};
    const std::string indexed = answerText(answer);
    const Catalog before = parseCatalog(indexed);
    for (const char* base : {"data/big-2.pak", "blocks", "entries", "url", "mirrors", "binary",
                             "launchers", "files", "bases"}) {
        SCOPED_TRACE(base);
        answer.bases = {{0, base}, {1, "old maps.pak"}};
        const std::string text = answerText(answer);
        EXPECT_EQ(readBackDifference(text, answer), "");
        const Catalog catalog = parseCatalog(text);
        EXPECT_EQ(catalog.bases, (std::vector<std::string>{base, "old maps.pak", ""}));
        EXPECT_EQ(catalog.indexed, before.indexed);
        EXPECT_EQ(catalog.blocksUrl, before.blocksUrl);
        EXPECT_EQ(catalog.url, before.url);
        EXPECT_EQ(catalog.mirrors, before.mirrors);
        ASSERT_EQ(catalog.files.size(), before.files.size());
        for (std::size_t i = 0; i < catalog.files.size(); ++i)
            EXPECT_EQ(catalog.files[i].path, before.files[i].path);
        // Only the bases are added to the member.
        const std::size_t at = text.find(", \"bases\": [");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(0, at) + text.substr(text.find(']', at) + 1), indexed);
    }
    ReleaseAnswer other = answer;
    other.bases = {{0, "data/big-2.pak"}};
    EXPECT_EQ(readBackDifference(answerText(answer), other), "the bases read as 2 of 1");
}

TEST(ReleaseAnswerText, AnEmptyReleaseReadsBackEmpty) {
    const ReleaseAnswer answer{kUrl, "r1", {}, {}, {}};
    const std::string text = answerText(answer);
    EXPECT_EQ(readBackDifference(text, answer), "");
    EXPECT_TRUE(parseCatalog(text).files.empty());
}

TEST(ReleaseAnswerText, TheReadBackCatchesWhatTheLauncherWouldMisread) {
    // Names the review refuses, written anyway: the read-back is the last line of defence.
    ReleaseAnswer answer = sampleAnswer();
    // The brace in the name ends the list of files early for the reader, which goes on with the
    // binary. So the second file, counted from 1, reads as kelvard.exe.
    answer.files.insert(answer.files.begin() + 1, {"closing}.txt", "5"});
    EXPECT_EQ(readBackDifference(answerText(answer), answer),
              "file 2 reads as kelvard.exe (352441c2) instead of closing}.txt (5)");

    answer = sampleAnswer();
    answer.binary.reset();
    // With no binary after it, the broken name leaves nothing to read in its place. The difference
    // then shows in the count, two of three, and names the last file that was still read.
    answer.files.push_back({"z}", "5"});
    EXPECT_EQ(readBackDifference(answerText(answer), answer),
              "the launcher reads 2 of 3 files, up to data/things-alpha.zip (0)");

    answer = sampleAnswer();
    answer.files[1].path = "say\"hi\".txt";
    EXPECT_TRUE(readBackDifference(answerText(answer), answer).starts_with("file 2 reads as say"));

    answer = sampleAnswer();
    // The value ends at the first quote inside it, so only the part up to the last slash is read.
    answer.url = "https://x.example/\"quoted\"";
    EXPECT_EQ(readBackDifference(answerText(answer), answer),
              "the url reads as \"https://x.example/\"");
}

TEST(ReleaseAnswerText, TheReadBackComparesWithTheAnswerItWasGiven) {
    const ReleaseAnswer answer = sampleAnswer();
    const std::string text = answerText(answer);
    ReleaseAnswer other = answer;
    // Without its last file the expected list is settings.ini and then the binary, so the text's
    // second file stands where the binary should be.
    other.files.pop_back();
    EXPECT_EQ(readBackDifference(text, other),
              "file 2 reads as data/things-alpha.zip (0) instead of kelvard.exe (352441c2)");
    other = answer;
    // Here the expected files run out first: two are wanted and the text gives three, and the
    // message names the first one too many.
    other.binary.reset();
    EXPECT_EQ(readBackDifference(text, other),
              "the launcher reads more files than written, from kelvard.exe (352441c2)");
    other = answer;
    // Revisions are compared in the launcher's normal form, so "R-7" in the text is reported as
    // "r-7". A change of case alone would not count as a difference.
    other.revision = "r-8";
    EXPECT_EQ(readBackDifference(text, other), "the revision reads as \"r-7\"");
    // Half the text stands for a download that broke off. The launcher's own error is passed on,
    // ahead of the differences in files that the cut also causes.
    EXPECT_EQ(readBackDifference(text.substr(0, text.size() / 2), answer),
              "the launcher stops with \"The updater answer was incomplete.\"");
}

// ---- launcher builds ------------------------------------------------------------------------

// The few header bytes that tell a build's platform, as a linker writes them.
std::string elfHead(unsigned char elfClass, unsigned char data, std::uint16_t type,
                    std::uint16_t machine, bool interpreter = true) {
    // The header, then two program headers of 56 bytes: a loadable segment and, for a
    // position-independent executable, the one that names its dynamic loader.
    std::string head(64 + 2 * 56, '\0');
    head[32] = 64;                   // the program headers' offset
    head[54] = 56;                   // their size
    head[56] = 2;                    // their count
    head[64] = 1;                    // a loadable segment
    head[120] = interpreter ? 3 : 6; // the dynamic loader's name, or the headers' own
    head.replace(0, 4,
                 "\x7F"
                 "ELF");
    head[4] = static_cast<char>(elfClass);
    head[5] = static_cast<char>(data);
    head[6] = 1; // the ELF version
    head[16] = static_cast<char>(type & 0xFF);
    head[17] = static_cast<char>(type >> 8);
    head[18] = static_cast<char>(machine & 0xFF);
    head[19] = static_cast<char>(machine >> 8);
    return head;
}

std::string peHead(std::uint16_t machine, std::uint16_t magic, std::uint16_t characteristics,
                   std::size_t peAt = 0x80) {
    std::string head(peAt + 26, '\0');
    head.replace(0, 2, "MZ");
    head[0x3C] = static_cast<char>(peAt & 0xFF);
    head[0x3D] = static_cast<char>(peAt >> 8);
    head.replace(peAt, 4, std::string("PE\0\0", 4));
    const auto put = [&](std::size_t at, std::uint16_t value) {
        head[at] = static_cast<char>(value & 0xFF);
        head[at + 1] = static_cast<char>(value >> 8);
    };
    put(peAt + 4, machine);
    put(peAt + 22, characteristics);
    put(peAt + 24, magic);
    return head;
}

constexpr std::uint16_t kExecutable = 0x0022; // an executable image, large-address aware

TEST(ReleaseLaunchers, ThePlatformComesFromTheHeaders) {
    const struct {
        const char* what;
        std::string head;
        std::string platform; // empty: refused
        std::string why = {};
    } cases[] = {
        {"PE32+ for x86-64", peHead(0x8664, 0x20B, kExecutable), "windows-x64"},
        {"PE headers far into the head", peHead(0x8664, 0x20B, kExecutable, 0xF00), "windows-x64"},
        {"ELF64 x86-64 executable", elfHead(2, 1, 2, 62), "linux-x64"},
        {"ELF64 x86-64 position-independent", elfHead(2, 1, 3, 62), "linux-x64"},
        {"32-bit PE", peHead(0x14C, 0x10B, kExecutable), "",
         "a Windows image, but not a PE32+ one for x86-64"},
        {"PE32+ for ARM64", peHead(0xAA64, 0x20B, kExecutable), "",
         "a Windows image, but not a PE32+ one for x86-64"},
        {"a DLL", peHead(0x8664, 0x20B, kExecutable | 0x2000), "",
         "a Windows image, but no executable (a DLL or an object)"},
        {"an object, no image", peHead(0x8664, 0x20B, 0), "",
         "a Windows image, but no executable (a DLL or an object)"},
        {"MZ alone", "MZ" + std::string(100, '\0'), "",
         "an MZ file without PE headers where launchers can read them"},
        {"PE headers past the head", peHead(0x8664, 0x20B, kExecutable).substr(0, 0x82), "",
         "an MZ file without PE headers where launchers can read them"},
        {"ARM ELF", elfHead(2, 1, 2, 183), "", "an ELF file, but not a 64-bit one for x86-64"},
        {"32-bit ELF", elfHead(1, 1, 2, 3), "", "an ELF file, but not a 64-bit one for x86-64"},
        {"big-endian ELF", elfHead(2, 2, 2, 62), "",
         "an ELF file, but not a 64-bit one for x86-64"},
        {"ELF object file", elfHead(2, 1, 1, 62), "",
         "an ELF file, but no executable (an object or a shared library)"},
        {"shared library", elfHead(2, 1, 3, 62, false), "",
         "an ELF file, but no executable (an object or a shared library)"},
        {"ELF64 x86-64 executable without a loader", elfHead(2, 1, 2, 62, false), "linux-x64"},
        {"ELF header cut", elfHead(2, 1, 2, 62).substr(0, 20), "",
         "an ELF file, but not a 64-bit one for x86-64"},
        {"a text file", "#!/bin/sh\necho hi\n", "", "neither a Windows nor a Linux executable"},
        {"empty", "", "", "neither a Windows nor a Linux executable"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(launcherPlatform(c.head, why), c.platform) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

TEST(ReleaseLaunchers, EachFileIsReadAndOnePlatformTakesOneBuild) {
    TempDir dir;
    writeFile(dir / "win.exe", peHead(0x8664, 0x20B, kExecutable) + std::string(9000, 'x'));
    writeFile(dir / "linux", elfHead(2, 1, 3, 62));
    writeFile(dir / "linux-too", elfHead(2, 1, 2, 62));
    writeFile(dir / "notes.txt", "not a launcher");
    const std::string win = pathToUtf8(dir / "win.exe"), linux = pathToUtf8(dir / "linux");
    const LauncherPlan both = planLaunchers({linux, win});
    EXPECT_EQ(both.refusal, "");
    ASSERT_EQ(both.builds.size(), 2u);
    EXPECT_EQ(both.builds[0].platform, "linux-x64");
    EXPECT_EQ(both.builds[0].source, linux);
    EXPECT_EQ(both.builds[1].platform, "windows-x64");
    EXPECT_TRUE(planLaunchers({}).builds.empty());

    const std::string missing = pathToUtf8(dir / "missing");
    const std::string other = pathToUtf8(dir / "linux-too");
    const std::string text = pathToUtf8(dir / "notes.txt");
    const struct {
        std::vector<std::string> files;
        std::string refusal;
    } refused[] = {
        {{win, missing}, missing + ": cannot be read as a regular file"},
        {{pathToUtf8(dir.path())}, pathToUtf8(dir.path()) + ": cannot be read as a regular file"},
        {{text}, text + ": neither a Windows nor a Linux executable"},
        {{linux, win, other}, other + ": a second linux-x64 build, after " + linux},
    };
    for (const auto& c : refused)
        EXPECT_EQ(planLaunchers(c.files).refusal, c.refusal) << c.refusal;
}

TEST(ReleaseLaunchers, TheStoreNamesEachPlatformsBuildOnce) {
    PublishOptions options;
    options.url = "https://files.example/kelvard";
    options.revision = "r7";
    EXPECT_EQ(
        launcherUrl(options, kWindowsLauncher),
        "https://files.example/kelvard/releases/r7/launchers/windows-x64/KelvardLauncher.exe");
    EXPECT_EQ(launcherPath(kLinuxLauncher), "launchers/linux-x64/kelvard-launcher");
    const Parsed<PublishOptions> parsed =
        publishOptions({"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1",
                        "--launcher", "build/win;x.exe", "--launcher=linux\nbuild"});
    ASSERT_EQ(parsed.usageError, "");
    EXPECT_EQ(parsed.options.launchers,
              (std::vector<std::string>{"build/win;x.exe", "linux\nbuild"}));
    EXPECT_TRUE(
        publishOptions({"rel", "--store", "s", "--url", "https://a.example", "--revision", "r1"})
            .options.launchers.empty());
    EXPECT_NE(catalogOptions(
                  {"rel", "--url", "https://a.example/f", "--revision", "r1", "--launcher", "x"})
                  .usageError,
              "");
}

std::vector<LauncherBuild> sampleBuilds() {
    Sha256Digest windows{}, linux{};
    windows.fill(0xA5);
    linux[31] = 1;
    return {
        {"windows-x64", "https://files.example/releases/r1/launchers/windows-x64/K.exe", 4096,
         "1c291ca3", windows},
        {"linux-x64", "https://files.example/releases/r1/launchers/linux-x64/k", 1, "0", linux}};
}

TEST(ReleaseAnswerText, LauncherBuildsAreNamedLastAndReadBack) {
    ReleaseAnswer answer = sampleAnswer();
    answer.blocksUrl = "https://files.example/releases/r1/blocks";
    answer.indexed = {1};
    const std::string plain = answerText(answer);
    EXPECT_EQ(plain.find("launchers"), std::string::npos) << plain;
    answer.launchers = sampleBuilds();
    const std::string text = answerText(answer);
    EXPECT_EQ(readBackDifference(text, answer), "");
    // Only the member is added, after every other: the rest is byte for byte what it was.
    const std::size_t member = text.find(",\n  \"launchers\": {");
    ASSERT_NE(member, std::string::npos);
    EXPECT_EQ(text.substr(0, member) + "\n}\n", plain);
    const std::vector<LauncherBuild> read = parseCatalog(text).launchers;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].url, answer.launchers[0].url);
    EXPECT_EQ(read[0].size, 4096u);
    EXPECT_EQ(read[0].sha256, answer.launchers[0].sha256);
    EXPECT_EQ(read[1].checksum, "0");

    ReleaseAnswer other = answer;
    other.launchers.pop_back();
    EXPECT_EQ(readBackDifference(text, other), "the launcher reads 2 launcher builds instead of 1");
    other = answer;
    other.launchers[1].sha256[0] = 1;
    EXPECT_EQ(readBackDifference(text, other),
              "the launcher reads 2 launcher builds instead of 2, or other values");
    // A URL the answer cannot carry is caught by the read-back, not published.
    other = answer;
    other.launchers[0].url = "https://x.example/\"quoted\"";
    EXPECT_EQ(readBackDifference(answerText(other), other),
              "the launcher reads 2 launcher builds instead of 2, or other values");
}

TEST(ReleaseCheck, LauncherBuildsAreFetchedFromEveryStoreThatHasThem) {
    Catalog catalog;
    catalog.url = "https://files.example/releases/r1/files";
    catalog.mirrors = {"https://b.example/k/releases/r1/files"};
    catalog.launchers = sampleBuilds();
    catalog.launchers[1].url = "https://elsewhere.example/kelvard-launcher";
    const std::vector<Fetch> fetches = launcherFetches(catalog);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].relative, "launcher windows-x64");
    EXPECT_EQ(fetches[0].url, catalog.launchers[0].url);
    EXPECT_EQ(fetches[0].checksum, "1c291ca3");
    EXPECT_EQ(fetches[0].sha256, catalog.launchers[0].sha256);
    EXPECT_EQ(fetches[0].size, 4096u);
    EXPECT_EQ(
        fetches[0].mirrors,
        std::vector<std::string>{"https://b.example/k/releases/r1/launchers/windows-x64/K.exe"});
    EXPECT_TRUE(fetches[1].mirrors.empty()); // outside the release: the mirrors have no copy
    EXPECT_TRUE(reviewAnswer(catalog).fetches.empty()); // builds are no release files
}

// ---- the file system ------------------------------------------------------------------------

TEST(ReleaseTree, ListsEveryEntryWithItsKindAndSlashes) {
    TempDir dir;
    writeFile(dir / "kelvard.exe", "game");
    writeFile(dir / "data" / "things" / "a.bin", "bin");
    // The name goes through pathFromUtf8 because a plain narrow string would be read in the local
    // code page on Windows and give another file name.
    writeFile(dir.path() / pathFromUtf8("d\xC3\xA9j\xC3\xA0.txt"), "u");
    std::filesystem::create_directories(dir / "empty");
    std::vector<TreeEntry> entries;
    std::string error;
    ASSERT_TRUE(listTree(dir.path(), entries, error)) << error;
    std::vector<std::string> listed;
    for (const TreeEntry& entry : entries)
        listed.push_back(entry.relative + (entry.kind == EntryKind::directory ? "/" : ""));
    // Directory iteration has no fixed order, so the result is sorted before it is compared.
    std::sort(listed.begin(), listed.end());
    // Byte order: 'a' (0x61) before the 0xC3 that starts "é".
    EXPECT_EQ(listed,
              (std::vector<std::string>{"data/", "data/things/", "data/things/a.bin",
                                        "d\xC3\xA9j\xC3\xA0.txt", "empty/", "kelvard.exe"}));
    // entryPath is the way back from a listed name to the file. Reading through it shows that the
    // UTF-8 names lead to the files they were made from.
    EXPECT_EQ(readFile(entryPath(dir.path(), "d\xC3\xA9j\xC3\xA0.txt")), "u");
    EXPECT_EQ(readFile(entryPath(dir.path(), "data/things/a.bin")), "bin");
}

TEST(ReleaseTree, AMissingDirectoryIsAnError) {
    TempDir dir;
    std::vector<TreeEntry> entries;
    std::string error;
    EXPECT_FALSE(listTree(dir / "missing", entries, error));
    // The rest of the message comes from the system and differs between platforms, so only its
    // start is compared.
    EXPECT_TRUE(error.starts_with("cannot read ")) << error;
}

#ifndef _WIN32
// Four entries are right: the two links, "real" and "real/a.txt". Following the directory link
// would add a fifth, "linked/a.txt", and publish the same file under two names.
TEST(ReleaseTree, LinksAreSeenAsLinksAndNotFollowed) {
    TempDir dir;
    writeFile(dir / "real" / "a.txt", "a");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    std::filesystem::create_symlink(dir / "real" / "a.txt", dir / "b.txt");
    std::vector<TreeEntry> entries;
    std::string error;
    ASSERT_TRUE(listTree(dir.path(), entries, error)) << error;
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.relative < b.relative; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].relative, "b.txt");
    EXPECT_EQ(entries[0].kind, EntryKind::symlink);
    EXPECT_EQ(entries[1].relative, "linked");
    EXPECT_EQ(entries[1].kind, EntryKind::symlink);
    EXPECT_EQ(entries[3].relative, "real/a.txt");
}
#endif

TEST(ReleaseHashing, ChecksumsAreThoseOfThePlacedBytes) {
    TempDir dir;
    // 300 KiB and 7 bytes, so reading in blocks of a round size ends with a partial one.
    std::string big(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + i / 977);
    writeFile(dir / "src" / "big.bin", big);
    writeFile(dir / "src" / "abc.txt", "abc");
    writeFile(dir / "src" / "empty", "");
    // Linking and copying must give the same checksums and contents. Whether a file was really
    // linked is checked only for copies, where it must be false; for links the test leaves it
    // open, since a file system may not allow them.
    for (const Placement placement : {Placement::link, Placement::copy}) {
        std::vector<FileTask> tasks;
        for (const char* name : {"big.bin", "abc.txt", "empty"})
            tasks.push_back({dir / "src" / name, dir / "store" / "sub" / name});
        const std::vector<FileOutcome> outcomes = runFileTasks(tasks, placement, 3);
        ASSERT_EQ(outcomes.size(), 3u);
        // Outcomes are matched to tasks by position, so they must come back in the order of the
        // tasks, whichever finishes first.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            EXPECT_EQ(outcomes[i].error, "");
            EXPECT_EQ(outcomes[i].crc, crc32OfFile(tasks[i].source, {}));
            EXPECT_EQ(readFile(tasks[i].placed), readFile(tasks[i].source));
            if (placement == Placement::copy) {
                EXPECT_FALSE(outcomes[i].linked);
            }
        }
        EXPECT_EQ(checksumText(outcomes[1].crc), "352441c2");
        EXPECT_EQ(outcomes[0].size, big.size());
        EXPECT_EQ(outcomes[2].size, 0u);
        // The next round places files at the same paths and must find them free. The sources
        // remain: removing one hard link leaves the file's other names alone.
        std::filesystem::remove_all(dir / "store");
    }
}

TEST(ReleaseHashing, FilesAboveTheSizeGivenGetTheIndexOfTheBytesPlaced) {
    TempDir dir;
    std::string big(kIndexedFileMinimum + 1, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + i / 977);
    writeFile(dir / "src" / "big.bin", big);
    writeFile(dir / "src" / "limit.bin", big.substr(1)); // exactly 1 MiB: fetched whole
    for (const Placement placement : {Placement::link, Placement::copy}) {
        std::vector<FileTask> tasks;
        for (const char* name : {"big.bin", "limit.bin"})
            tasks.push_back({dir / "src" / name, dir / "store" / name, false, kIndexedFileMinimum});
        tasks.push_back({dir / "src" / "big.bin", dir / "store" / "plain.bin", false, {}});
        tasks.push_back({dir / "src" / "limit.bin", dir / "store" / "low.bin", false, 1000,
                         dir / "store" / "blocks" / "low.bin"});
        writeFile(dir / "store" / "not-a-folder", "");
        tasks.push_back({dir / "src" / "big.bin", dir / "store" / "stuck.bin", false, 1000,
                         dir / "store" / "not-a-folder" / "stuck.bin"});
        const std::vector<FileOutcome> outcomes = runFileTasks(tasks, placement, 2);
        const std::optional<BlockIndex> index = parseBlockIndex(outcomes[0].blockIndex);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->fileSize, big.size());
        EXPECT_EQ(index->fileCrc, outcomes[0].crc);
        EXPECT_EQ(index->blockSize, kDefaultBlockSize);
        EXPECT_EQ(index->strong.back(),
                  crc32Update(0xFFFFFFFFu,
                              reinterpret_cast<const unsigned char*>(big.data() + big.size() - 1),
                              1) ^
                      0xFFFFFFFFu); // the one byte past 1 MiB
        EXPECT_EQ(outcomes[1].blockIndex, "");
        EXPECT_EQ(outcomes[2].blockIndex, ""); // none asked for
        const std::optional<BlockIndex> low = parseBlockIndex(outcomes[3].blockIndex);
        ASSERT_TRUE(low); // 1 MiB is above 1000 bytes
        EXPECT_EQ(low->fileSize, kIndexedFileMinimum);
        // Written where the task says, on the thread that made it; a failed write fails it.
        EXPECT_EQ(readFile(dir / "store" / "blocks" / "low.bin"), outcomes[3].blockIndex);
        EXPECT_EQ(outcomes[3].error, "");
        EXPECT_TRUE(outcomes[4].error.starts_with("cannot write ")) << outcomes[4].error;
        std::filesystem::remove_all(dir / "store");
    }
}

TEST(ReleaseHashing, AFileThatCannotBeReadIsAnErrorNotAnEmptyFile) {
    TempDir dir;
    // One task has no place to put the file and the other has, so the failure is checked both for
    // hashing alone and for placing. A missing file must not pass with the checksum of zero bytes,
    // as that would be written into the answer.
    const std::vector<FileOutcome> outcomes = runFileTasks(
        {{dir / "missing", {}}, {dir / "missing", dir / "store" / "x"}}, Placement::link, 2);
    for (const FileOutcome& outcome : outcomes)
        EXPECT_TRUE(outcome.error.starts_with("cannot read ")) << outcome.error;
}

#ifndef _WIN32
// The launcher's reader never waits for a FIFO's writer: hashing one fails instead of hanging.
TEST(ReleaseHashing, AFifoIsAnErrorNotAWait) {
    TempDir dir;
    // Fatal, because without the pipe the tasks would fail with the same message for a missing
    // file, and the test would pass without having tried a FIFO.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    // Nobody opens the pipe for writing, so an ordinary blocking open would wait here for ever. If
    // that rule is broken, the test hangs instead of failing.
    const std::vector<FileOutcome> outcomes = runFileTasks(
        {{dir / "pipe", {}}, {dir / "pipe", dir / "store" / "pipe"}}, Placement::link, 2);
    for (const FileOutcome& outcome : outcomes)
        EXPECT_TRUE(outcome.error.starts_with("cannot read ")) << outcome.error;
}
#endif

} // namespace
} // namespace kelvard

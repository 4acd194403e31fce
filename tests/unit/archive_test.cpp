/*
 * Checks three steps of placing downloaded archives: the archive's name gives a destination, a
 * directory is tested for content, and the zip is unpacked into it. The unpacking tests write an
 * archive into a fresh TempDir, call extractArchive, and judge it by its return value and by what
 * is then on disk. Its optional arguments are a callback run during the work and a list that
 * receives the written paths. Symbolic links and the slowed tar.exe need separate handling on
 * Windows.
 */
#include "local/archive.h"

#include "temp_dir.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kelvard {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// An empty destination means that no rule matches the name. Prefixes are case-sensitive and must
// start the name. For "things-a1.zip", 13 bytes less the 7 of "things-" and the last 4 leave "a1";
// "things-.zip" leaves nothing, so it is rejected. The middle is UTF-8 and comes out as UTF-16:
// the bytes C3 A9 become the single unit 00E9.
TEST(ExtractDestination, PlacementRules) {
    const struct {
        std::string name;
        std::u16string destination;
    } cases[] = {
        {"data-base.zip", u"data"},
        {"Data-base.zip", u""},
        {"data-base.zip.bak", u""},
        {"things-a1.zip", u"data/things/a1"},
        {"things-x.zip", u"data/things/x"},   // 12 bytes: one-byte middle
        {"things-.zip", u""},                 // 11 bytes: too short
        {"things-ab.tar", u"data/things/ab"}, // the last four bytes go whatever they are
        {"sounds-ambient.zip", u"data/sounds/ambient"},
        {"sounds-\xC3\xA9t\xC3\xA9.zip", u"data/sounds/\u00E9t\u00E9"},
        {"my-things-a.zip", u""},
        {"Things-a1.zip", u""},
        {"kelvard.exe", u""},
        {"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractDestination(c.name), c.destination) << c.name;
}

// One entry of any kind is enough, so a true result says that something is there, not that an
// unpacking was completed.
TEST(ExtractDirReady, NeedsAnExistingNonEmptyDirectory) {
    TempDir dir;
    writeFile(dir / "file", "x");
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "nested/inner");
    std::filesystem::create_directories(dir / "full");
    writeFile(dir / "full/a", "a");
    EXPECT_FALSE(extractDirReady(dir / "missing"));
    EXPECT_FALSE(extractDirReady(dir / "file"));
    EXPECT_FALSE(extractDirReady(dir / "empty"));
    EXPECT_TRUE(extractDirReady(dir / "nested")); // holds only an empty subdirectory
    EXPECT_TRUE(extractDirReady(dir / "full"));

    // The error_code overload reports a failure instead of throwing. Windows may deny link
    // creation to ordinary users, so there the test is skipped after the checks above have run;
    // elsewhere a failure fails the test.
    std::error_code linkError;
    std::filesystem::create_directory_symlink(dir / "full", dir / "link", linkError);
#ifdef _WIN32
    if (linkError)
        GTEST_SKIP() << "no directory symbolic links here (" << linkError.message() << ")";
#endif
    ASSERT_FALSE(linkError) << linkError.message();
    EXPECT_TRUE(extractDirReady(dir / "link")); // a link to a directory counts
}

// Each pair is an entry name and its content; a name ending in "/" with empty content stands for a
// directory.
void makeZip(const std::filesystem::path& zip,
             const std::vector<std::pair<std::string, std::string>>& entries) {
    writeFile(zip, test::zipBytes(entries));
}

// No level of the destination exists beforehand, so extractArchive has to create the whole chain
// as well as the "models" directory named by the entry.
TEST(ExtractArchive, UnpacksIntoNewNestedDestination) {
    TempDir dir;
    makeZip(dir / "things-a.zip", {{"models/a.bin", "AAA"}, {"readme.txt", "hello"}});
    const auto destination = dir / "client/data/things/a";
    ASSERT_TRUE(extractArchive(dir / "things-a.zip", destination, {}));
    EXPECT_EQ(readFile(destination / "models/a.bin"), "AAA");
    EXPECT_EQ(readFile(destination / "readme.txt"), "hello");
    EXPECT_TRUE(std::filesystem::exists(dir / "things-a.zip")); // the archive stays
}

TEST(ExtractArchive, ReplacesSameNamesAndKeepsOtherFiles) {
    TempDir dir;
    writeFile(dir / "data/old.txt", "keep me");
    // The old text is longer than the new one: overwriting without truncating would leave "new
    // content that is longer".
    writeFile(dir / "data/same.txt", "old content that is longer");
    makeZip(dir / "data-base.zip", {{"same.txt", "new"}});
    ASSERT_TRUE(extractArchive(dir / "data-base.zip", dir / "data", {}));
    EXPECT_EQ(readFile(dir / "data/same.txt"), "new");
    EXPECT_EQ(readFile(dir / "data/old.txt"), "keep me");
}

// The flush before the record takes what the unpacking names: every file it wrote, a replaced
// one included, and none of the player's files beside them.
TEST(ExtractArchive, NamesTheFilesItWroteAndNoOther) {
    TempDir dir;
    const auto destination = dir / "data";
    writeFile(destination / "kept.txt", "the player's");
    writeFile(destination / "sub/same.txt", "old");
    // Both existing files are dated 400 days back, so modification times tell the replaced
    // same.txt, written now, from the untouched kept.txt.
    const auto longAgo =
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const char* name : {"kept.txt", "sub/same.txt"})
        std::filesystem::last_write_time(destination / name, longAgo);
    makeZip(dir / "data-base.zip",
            {{"sub/same.txt", "new"}, {"a/b.txt", "b"}, {"top.txt", "t"}, {"empty/", ""}});
    std::vector<std::filesystem::path> written;
    ASSERT_TRUE(extractArchive(dir / "data-base.zip", destination, {}, nullptr, &written));
    std::vector<std::string> names;
    // Relative generic paths use "/" on every platform, and sorting makes the check independent of
    // unpacking order. Four entries give three names because the directory "empty/" is not listed.
    for (const std::filesystem::path& file : written)
        names.push_back(file.lexically_relative(destination).generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a/b.txt", "sub/same.txt", "top.txt"}));
    EXPECT_EQ(readFile(destination / "kept.txt"), "the player's");
}

TEST(ExtractArchive, RefusesEntriesOutsideTheDestination) {
    // From client/dest, both relative names resolve to client/evil.txt, the second by entering "a"
    // and climbing twice; the third is absolute.
    for (const std::string evil : {"../evil.txt", "a/../../evil.txt", "/tmp/kelvard-evil.txt"}) {
        TempDir dir;
        makeZip(dir / "sounds-x.zip", {{evil, "pwned"}});
        EXPECT_FALSE(extractArchive(dir / "sounds-x.zip", dir / "client/dest", {})) << evil;
        EXPECT_FALSE(std::filesystem::exists(dir / "client/evil.txt")) << evil;
        EXPECT_FALSE(std::filesystem::exists(dir / "evil.txt")) << evil;
        EXPECT_FALSE(std::filesystem::exists("/tmp/kelvard-evil.txt")) << evil;
    }
}

TEST(ExtractArchive, CorruptOrMissingArchiveFails) {
    TempDir dir;
    // The text starts with the signature of a zip entry but has no central directory, so
    // recognising the first four bytes is not enough to succeed.
    writeFile(dir / "bad.zip", "PK\x03\x04 this is not really a zip archive");
    EXPECT_FALSE(extractArchive(dir / "bad.zip", dir / "out", {}));
    EXPECT_FALSE(extractArchive(dir / "missing.zip", dir / "out2", {}));
}

TEST(ExtractArchive, EmptyArchiveSucceeds) {
    TempDir dir;
    makeZip(dir / "things-e.zip", {});
    // Having nothing to unpack is a success and still creates the destination.
    EXPECT_TRUE(extractArchive(dir / "things-e.zip", dir / "out", {}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
}

// The window goes on answering while an archive is unpacked: between entries in-process, and
// while tar.exe runs (slowed down here by its test switch).
TEST(ExtractArchive, UnpackingKeepsTheCallerResponsive) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 20; ++i)
        entries.emplace_back("f" + std::to_string(i) + ".txt", std::string(100, 'a'));
    makeZip(dir / "things-many.zip", entries);
#ifdef _WIN32
    _putenv("KELVARD_TEST_TAR_DELAY_MS=400");
#endif
    int calls = 0;
    const bool unpacked = extractArchive(dir / "things-many.zip", dir / "out", [&] { ++calls; });
#ifdef _WIN32
    // An empty value removes the variable, so later tests in this process run without the delay;
    // this comes before the checks.
    _putenv("KELVARD_TEST_TAR_DELAY_MS=");
#endif
    EXPECT_TRUE(unpacked);
    EXPECT_EQ(readFile(dir / "out/f19.txt"), std::string(100, 'a'));
    // Five calls are well below the 20 entries, and during the 400 ms sleep they need one call
    // about every 80 ms.
    EXPECT_GE(calls, 5);
}

} // namespace
} // namespace kelvard

#include "local/state.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

void expectSame(const UpdaterState& a, const UpdaterState& b) {
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.extracted, b.extracted);
}

TEST(UpdaterState, NothingStoredReadsEmpty) {
    TempDir dir;
    expectSame(readUpdaterState(dir.path()), UpdaterState{});
}

TEST(UpdaterState, WritesExactBytesInByteOrder) {
    TempDir dir;
    UpdaterState state;
    state.revision = "r42";
    state.files = {{"data/x.pak", "1"},
                   {"data-base.zip", "2"},
                   {"Zeta", "3"},
                   {"alpha", "4"},
                   {"d\xC3\xA9j\xC3\xA0", "5"}};
    state.extracted = {{"things-a.zip", "6"}, {"data-base.zip", "7"}};
    ASSERT_TRUE(writeUpdaterState(dir.path(), state));
    EXPECT_EQ(readFile(dir / kRevisionFile), "r42\r\n");
    // Upper case before lower case, '-' before '/', UTF-8 bytes after ASCII.
    EXPECT_EQ(readFile(dir / kVerifiedFile), "Zeta 3\r\n"
                                             "alpha 4\r\n"
                                             "data-base.zip 2\r\n"
                                             "data/x.pak 1\r\n"
                                             "d\xC3\xA9j\xC3\xA0 5\r\n"
                                             "extract data-base.zip 7\r\n"
                                             "extract things-a.zip 6\r\n");
    expectSame(readUpdaterState(dir.path()), state);
}

TEST(UpdaterState, EmptyStateIsJustALineEnd) {
    TempDir dir;
    ASSERT_TRUE(writeUpdaterState(dir.path(), UpdaterState{}));
    EXPECT_EQ(readFile(dir / kRevisionFile), "\r\n");
    EXPECT_EQ(readFile(dir / kVerifiedFile), "");
    expectSame(readUpdaterState(dir.path()), UpdaterState{});
}

TEST(UpdaterState, RevisionFileReading) {
    const struct {
        std::string bytes, revision;
    } cases[] = {
        {"", ""},
        {"\r\n", ""},
        {"  R7-ABC  \r\n", "r7-abc"},
        {"first\r\nsecond\r\n", "first"},
        {"no-line-end", "no-line-end"},
        {"a\n", "a"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir / kRevisionFile, c.bytes);
        EXPECT_EQ(readUpdaterState(dir.path()).revision, c.revision) << c.bytes;
    }
}

TEST(UpdaterState, VerifiedLineRules) {
    TempDir dir;
    writeFile(dir / kVerifiedFile, "extract my archive.zip AB\r\n" // split at the last space
                                   "extract nospace\r\n"           // ignored
                                   "extract  \r\n"                 // ignored
                                   "extract  x\r\n"                // only space first: ignored
                                   "nospace\r\n"                   // ignored
                                   "\r\n"                          // ignored
                                   " leading\r\n"                  // ignored
                                   "up.txt FF\r\r\n"               // CRs dropped
                                   "blank.txt \r\n"                // empty checksum
                                   "dup.txt 1\r\n"
                                   "dup.txt 2\r\n" // the first wins
                                   "a b c.txt 3"); // no final line end
    const UpdaterState state = readUpdaterState(dir.path());
    const std::map<std::string, std::string> files = {
        {"up.txt", "ff"}, {"blank.txt", ""}, {"dup.txt", "1"}, {"a b c.txt", "3"}};
    const std::map<std::string, std::string> extracted = {{"my archive.zip", "ab"}};
    EXPECT_EQ(state.files, files);
    EXPECT_EQ(state.extracted, extracted);
}

TEST(UpdaterState, EmptyKeyIsWrittenButDoesNotReadBack) {
    TempDir dir;
    UpdaterState state;
    state.files = {{"", "1"}, {"k", "2"}};
    ASSERT_TRUE(writeUpdaterState(dir.path(), state));
    EXPECT_EQ(readFile(dir / kVerifiedFile), " 1\r\nk 2\r\n");
    EXPECT_EQ(readUpdaterState(dir.path()).files, (std::map<std::string, std::string>{{"k", "2"}}));
}

// A directory at a state file reads as nothing and is replaced by the next record, as are
// leftover temporary files.
// A folder at a state file's name is the player's: it keeps what it holds, that file is not
// written (so the record is incomplete and the next run checks again), and a half-written
// temporary is replaced.
TEST(UpdaterState, DirectoryAtAStateFileIsLeftAlone) {
    TempDir dir;
    writeFile(dir / kVerifiedFile / "inner.txt", "x");
    writeFile(dir / kVerifiedTemporary, "half a record");
    EXPECT_EQ(readUpdaterState(dir.path()).files.size(), 0u);
    UpdaterState state;
    state.revision = "new";
    state.files["a.txt"] = "1";
    EXPECT_FALSE(writeUpdaterState(dir.path(), state));
    EXPECT_EQ(readFile(dir / kVerifiedFile / "inner.txt"), "x");
    EXPECT_FALSE(std::filesystem::exists(dir / kRevisionFile));
    EXPECT_FALSE(std::filesystem::exists(dir / kVerifiedTemporary));
}

TEST(UpdaterState, NeitherFileWritableChangesNothing) {
    TempDir dir;
    EXPECT_FALSE(writeUpdaterState(dir / "missing-directory", UpdaterState{}));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-directory"));
}

} // namespace
} // namespace kelvard

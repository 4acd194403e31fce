// The guards against hostile releases: links found as links, state files read and replaced
// only as regular files, and the player's folders left alone.
#include "fs/guard.h"
#include "local/state.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <future>

namespace kelvard {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A symbolic link at `link` to `target`; false where the system does not allow one here.
bool makeLink(const fs::path& target, const fs::path& link, bool directory) {
#ifdef _WIN32
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Wine reports success without making a link: only a reparse point that is there counts.
    const DWORD attributes = CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)
                                 ? GetFileAttributesW(link.c_str())
                                 : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::error_code error;
    if (directory)
        fs::create_directory_symlink(target, link, error);
    else
        fs::create_symlink(target, link, error);
    return !error;
#endif
}

class Guard : public testing::Test {
  protected:
    void SetUp() override {
        writeFile(outside / "secret.txt", "outside");
        fs::create_directories(client / "data" / "things");
        if (!makeLink(outside, client / "data" / "escape", true) ||
            !makeLink(outside / "secret.txt", client / "file-link", false))
            GTEST_SKIP() << "no symbolic links on this system";
    }

    TempDir dir;
    const fs::path client = dir / "client";
    const fs::path outside = dir / "outside";
};

TEST_F(Guard, LinksInsideAreFoundAndRemovedAsLinks) {
    std::vector<fs::path> links = linksInside(client);
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<fs::path>{client / "data" / "escape", client / "file-link"}));
    EXPECT_EQ(linksInside(client / "data" / "things"), std::vector<fs::path>{});
    for (const fs::path& link : links)
        EXPECT_TRUE(removeLink(link));
    EXPECT_EQ(linksInside(client), std::vector<fs::path>{});
    EXPECT_EQ(readFile(outside / "secret.txt"), "outside"); // what they pointed to stays
}

TEST_F(Guard, ReadRegularFileTakesOnlyRegularFiles) {
    writeFile(client / "plain.txt", "plain");
    EXPECT_EQ(readRegularFile(client / "plain.txt"), std::optional<std::string>("plain"));
    EXPECT_EQ(readRegularFile(client / "file-link"), std::nullopt);
    EXPECT_EQ(readRegularFile(client / "data"), std::nullopt);
    EXPECT_EQ(readRegularFile(client / "missing.txt"), std::nullopt);
}

TEST_F(Guard, ReplaceFileReplacesLinksNeverWritingThrough) {
    for (const char* name : {"file-link", "data/escape", "new.txt"}) {
        SCOPED_TRACE(name);
        const fs::path target = client / name;
        ASSERT_TRUE(replaceFile(target, client / "temporary", "record"));
        EXPECT_EQ(readRegularFile(target), std::optional<std::string>("record"));
        EXPECT_FALSE(fs::exists(client / "temporary"));
    }
    EXPECT_EQ(readFile(outside / "secret.txt"), "outside");
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "secret.txt");
}

// A folder that stands at a state file's name, or at its temporary name, is the player's:
// the write fails and the folder keeps what it holds.
TEST(GuardFolders, ReplaceFileLeavesADirectoryInTheWay) {
    TempDir dir;
    const fs::path client = dir.path();
    const struct {
        const char* target;
        const char* temporary;
        const char* folder;
    } cases[] = {
        {"record.txt", "record.tmp", "record.txt"},
        {"record.txt", "record.tmp", "record.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        writeFile(client / c.folder / "mine.txt", "mine");
        EXPECT_FALSE(replaceFile(client / c.target, client / c.temporary, "record"));
        EXPECT_EQ(readFile(client / c.folder / "mine.txt"), "mine");
        EXPECT_FALSE(fs::exists(client / c.target / "record.tmp"));
        fs::remove_all(client / c.folder);
        EXPECT_FALSE(fs::exists(client / c.target));
    }
}

TEST_F(Guard, ReplaceFileRemovesALinkAtTheTemporaryName) {
    ASSERT_TRUE(makeLink(outside / "secret.txt", client / "temporary", false));
    ASSERT_TRUE(replaceFile(client / "target.txt", client / "temporary", "record"));
    EXPECT_EQ(readFile(client / "target.txt"), "record");
    EXPECT_EQ(readFile(outside / "secret.txt"), "outside");
}

TEST(GuardFailures, ReplaceFileInAMissingDirectoryFails) {
    TempDir dir;
    EXPECT_FALSE(replaceFile(dir / "missing" / "a.txt", dir / "missing" / "a.tmp", "x"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

#ifndef _WIN32
// A FIFO at a state file (an archive could have made one) neither blocks a read nor a write:
// it reads as missing and the next record replaces it.
TEST(GuardFifo, StateFilesThatAreFifosNeitherBlockNorSurvive) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / kRevisionFile).c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / kVerifiedFile).c_str(), 0644), 0);
    auto reading = std::async(std::launch::async, [&] { return readUpdaterState(dir.path()); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "reading a FIFO blocked";
    EXPECT_EQ(reading.get().revision, "");
    UpdaterState state;
    state.revision = "r1";
    auto writing =
        std::async(std::launch::async, [&] { return writeUpdaterState(dir.path(), state); });
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "writing a FIFO blocked";
    EXPECT_TRUE(writing.get());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / kRevisionFile)));
    EXPECT_EQ(readUpdaterState(dir.path()).revision, "r1");
}
#endif

} // namespace
} // namespace kelvard

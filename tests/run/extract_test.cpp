// Unpacking archives with the platform extractor: the tar contract on real archives.
#include "common/text.h"
#include "local/archive.h"
#include "run/test_server.h"
#include "unit/temp_dir.h"
#include "unit/zip_writer.h"

#include <gtest/gtest.h>

#include <clocale>

#include <archive.h>
#include <archive_entry.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvard::test {
namespace {

namespace fs = std::filesystem;

enum class Kind { file, symlink, hardlink, fifo, device, directory };

struct TarEntry {
    std::string name;
    std::string content = {};    // for files
    std::string linkTarget = {}; // for links
    Kind kind = Kind::file;
};

TarEntry symlinkEntry(std::string name, std::string target) {
    return {std::move(name), "", std::move(target), Kind::symlink};
}

// A gzip-compressed tar, for entries zip cannot express.
std::string tarGzBytes(const std::vector<TarEntry>& entries) {
    std::string bytes(1 << 20, '\0');
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    archive_write_open_memory(writer, bytes.data(), bytes.size(), &used);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        switch (e.kind) {
        case Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget.c_str());
            break;
        case Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.linkTarget.c_str());
            break;
        case Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        case Kind::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3); // /dev/null's numbers
            break;
        case Kind::directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        }
        archive_entry_set_perm(entry, 0644);
        archive_write_header(writer, entry);
        archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    bytes.resize(used);
    return bytes;
}

class ExtractTest : public testing::Test {
  protected:
    fs::path archiveOf(const std::string& bytes) {
        const fs::path path = dir / "archive.zip";
        writeFile(path, bytes);
        return path;
    }

    TempDir dir;
    const fs::path destination = dir / "client" / "data" / "things" / "a1";
};

TEST_F(ExtractTest, UnpacksNestedEntriesIntoANewDestination) {
    const auto archive = archiveOf(zipBytes({{"top.txt", "top"},
                                             {"sub/inner.txt", "inner"},
                                             {"sub/deeper/x.bin", std::string(70000, 'x')}}));
    EXPECT_TRUE(extractArchive(archive, destination, {}));
    EXPECT_EQ(readFile(destination / "top.txt"), "top");
    EXPECT_EQ(readFile(destination / "sub" / "inner.txt"), "inner");
    EXPECT_EQ(readFile(destination / "sub" / "deeper" / "x.bin"), std::string(70000, 'x'));
    EXPECT_TRUE(fs::exists(archive)); // the archive stays where it is
}

TEST_F(ExtractTest, ReplacesItsOwnFilesAndLeavesOthersAlone) {
    writeFile(destination / "same.txt", "old content that is longer");
    writeFile(destination / "other.txt", "keep me");
    EXPECT_TRUE(extractArchive(archiveOf(zipBytes({{"same.txt", "new"}})), destination, {}));
    EXPECT_EQ(readFile(destination / "same.txt"), "new");
    EXPECT_EQ(readFile(destination / "other.txt"), "keep me");
}

TEST_F(ExtractTest, EmptyArchiveSucceeds) {
    EXPECT_TRUE(extractArchive(archiveOf(zipBytes({})), destination, {}));
    EXPECT_TRUE(fs::is_directory(destination));
}

TEST_F(ExtractTest, FormatIsRecognisedFromTheContent) {
    // A gzip-compressed tar under a .zip name still unpacks.
    EXPECT_TRUE(extractArchive(archiveOf(tarGzBytes({{"t.txt", "tar"}})), destination, {}));
    EXPECT_EQ(readFile(destination / "t.txt"), "tar");
}

TEST_F(ExtractTest, DestinationBehindASymbolicLinkIsFine) {
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_TRUE(
        extractArchive(archiveOf(zipBytes({{"a/b.txt", "b"}})), dir / "linked" / "data", {}));
    EXPECT_EQ(readFile(dir / "real" / "data" / "a" / "b.txt"), "b");
}

// Entries that would land outside the destination are refused and the archive fails; what
// could be unpacked stays, and nothing appears outside.
TEST_F(ExtractTest, EscapingEntriesAreRefused) {
    struct Case {
        const char* name;
        std::string archive;
        fs::path outside;
    };
    const fs::path absolute = dir / "absolute-evil.txt";
    const Case cases[] = {
        {"parent element", zipBytes({{"good.txt", "good"}, {"../evil.txt", "evil"}}),
         destination.parent_path() / "evil.txt"},
        {"inner parent element", zipBytes({{"good.txt", "good"}, {"sub/../../evil.txt", "evil"}}),
         destination.parent_path() / "evil.txt"},
        {"absolute name", zipBytes({{"good.txt", "good"}, {absolute.string(), "evil"}}), absolute},
        {"through a planted link",
         tarGzBytes({{"good.txt", "good"},
                     symlinkEntry("link", (dir / "elsewhere").string()),
                     {"link/evil.txt", "evil"}}),
         dir / "elsewhere" / "evil.txt"},
    };
    fs::create_directories(dir / "elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination);
        EXPECT_FALSE(extractArchive(archiveOf(c.archive), destination, {}));
        EXPECT_FALSE(fs::exists(c.outside));
        EXPECT_EQ(readFile(destination / "good.txt"), "good");
    }
}

// Only directories and regular files are unpacked: every other kind of entry fails the
// archive, is not created, and the plain entries around it still are.
TEST_F(ExtractTest, EntriesOtherThanFilesAndDirectoriesFailTheArchive) {
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere" / "victim.txt", "untouched");
    const std::string victim = (dir / "elsewhere" / "victim.txt").string();
    struct Case {
        const char* name;
        TarEntry entry;
        std::string followUp; // a file entry written after it under this name, if any
    };
    const Case cases[] = {
        {"symbolic link inside", symlinkEntry("link", "good.txt"), ""},
        {"symbolic link outside", symlinkEntry("link", dir.path().string()), "link/evil.txt"},
        {"hard link outside", {"link", "", victim, Kind::hardlink}, "link"},
        {"hard link inside", {"link", "", "good.txt", Kind::hardlink}, ""},
        {"FIFO", {"link", "", "", Kind::fifo}, ""},
        {"character device", {"link", "", "", Kind::device}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destination);
        std::vector<TarEntry> entries = {{"good.txt", "good"}, c.entry};
        if (!c.followUp.empty())
            entries.push_back({c.followUp, "evil"});
        entries.push_back({"after.txt", "after"});
        EXPECT_FALSE(extractArchive(archiveOf(tarGzBytes(entries)), destination, {}));
        EXPECT_EQ(readFile(destination / "good.txt"), "good");
        EXPECT_EQ(readFile(destination / "after.txt"), "after");
        EXPECT_EQ(readFile(dir / "elsewhere" / "victim.txt"), "untouched");
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        // Whatever stands at "link" now was made as a plain file or directory.
        const fs::file_status made = fs::symlink_status(destination / "link");
        EXPECT_TRUE(made.type() == fs::file_type::not_found ||
                    made.type() == fs::file_type::regular ||
                    made.type() == fs::file_type::directory);
        EXPECT_EQ(fs::hard_link_count(destination / "good.txt"), 1u);
    }
}

// A link in the destination is the player's (data moved to another disk): the archive is
// unpacked through it, and it stays a link.
TEST_F(ExtractTest, PlayersLinkInTheDestinationIsFollowed) {
    fs::create_directories(destination);
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", destination / "models");
    const std::string archive = zipBytes({{"first.txt", "first"},
                                          {"models/", ""},
                                          {"models/alpha.bin", "alpha"},
                                          {"models/deeper/beta.bin", "beta"}});
    EXPECT_TRUE(extractArchive(archiveOf(archive), destination, {}));
    EXPECT_TRUE(fs::is_symlink(destination / "models"));
    EXPECT_EQ(readFile(dir / "elsewhere" / "alpha.bin"), "alpha");
    EXPECT_EQ(readFile(dir / "elsewhere" / "deeper" / "beta.bin"), "beta");
    EXPECT_EQ(readFile(destination / "first.txt"), "first");
}

// Archives name their entries in UTF-8, whatever the player's locale: under LANG=C (the
// locale a test process runs in) they unpack the same.
TEST_F(ExtractTest, NamesBeyondAsciiUnpackInTheCLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    const std::string deja = "d\xC3\xA9j\xC3\xA0/vu.txt";
    const std::string world = "\xD0\xBC\xD0\xB8\xD1\x80.map";
    EXPECT_TRUE(
        extractArchive(archiveOf(zipBytes({{deja, "seen"}, {world, "map"}})), destination, {}));
    EXPECT_EQ(readFile(destination / pathFromUtf8(deja)), "seen");
    EXPECT_EQ(readFile(destination / pathFromUtf8(world)), "map");
}

// A full disk fails the archive, whatever level libarchive reports the failed write at (it
// reports a failed write() as a warning, and then extends the file to its full size, which
// on a full tmpfs succeeds). The destination is a 64 KiB tmpfs, mounted in a private mount
// namespace of a child process, so nothing of it outlives the test.
TEST_F(ExtractTest, FullDiskFailsTheArchive) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs as root)";
    const auto archive = archiveOf(zipBytes({{"small.txt", "small"},
                                             {"big.bin", std::string(256 * 1024, 'b')},
                                             {"after.txt", "after"}}));
    fs::create_directories(destination);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", destination.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(2);
        const bool unpacked = extractArchive(archive, destination, {});
        const bool small = readFile(destination / "small.txt") == "small";
        _exit(!small ? 3 : unpacked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not mount a tmpfs";
    EXPECT_NE(WEXITSTATUS(status), 3) << "what fitted was not unpacked";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the extraction reported success on a full disk";
}

TEST_F(ExtractTest, UnreadableArchivesFail) {
    std::string noise(5000, '\0'); // does not compress, so the first entry stays large
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string zip = zipBytes({{"a.txt", noise}, {"b.txt", "b"}});
    std::string corrupt = zip;
    for (std::size_t i = 100; i < 300; ++i) // inside the first entry's compressed data
        corrupt[i] = static_cast<char>(~corrupt[i]);
    const std::string cases[] = {"this is not an archive at all", zip.substr(0, 1000), corrupt};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(extractArchive(archiveOf(bytes), destination, {}));
    }
    EXPECT_FALSE(extractArchive(dir / "no-such.zip", destination, {}));
}

} // namespace
} // namespace kelvard::test

// Unpacking archives with the platform extractor: the tar contract on real archives.
#include "local/archive.h"
#include "run/test_server.h"
#include "unit/temp_dir.h"
#include "unit/zip_writer.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

namespace kelvard::test {
namespace {

namespace fs = std::filesystem;

struct TarEntry {
    std::string name;
    std::string content;    // for files
    std::string linkTarget; // non-empty: a symbolic link
};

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
        if (e.linkTarget.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget.c_str());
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
    EXPECT_TRUE(extractArchive(archiveOf(tarGzBytes({{"t.txt", "tar", ""}})), destination, {}));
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
         tarGzBytes({{"good.txt", "good", ""},
                     {"link", "", (dir / "elsewhere").string()},
                     {"link/evil.txt", "evil", ""}}),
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

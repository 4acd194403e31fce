#include "local/paths.h"
#include "run/run.h"

#include "common/text.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

using test::TempDir;
using test::writeFile;

TEST(CatalogRelative, StripsOneLeadingSlash) {
    EXPECT_EQ(catalogRelative("/a/b"), "a/b");
    EXPECT_EQ(catalogRelative("//a"), "/a");
    EXPECT_EQ(catalogRelative("a"), "a");
    EXPECT_EQ(catalogRelative("/"), "");
    EXPECT_EQ(catalogRelative(""), "");
}

// Catalog paths and whether the launcher may write them, the same on every platform: drive
// letters, UNC and device names are refused on Linux too.
const struct RelativeCase {
    std::string path;
    bool valid;
} kRelativeCases[] = {
    {"kelvard.exe", true},
    {"data/things/a.spr", true},
    {"data\\sounds\\b.ogg", true},
    {"a//b", true},
    {"./a", true},
    {"a..b/..c", true},
    {"d\xC3\xA9j\xC3\xA0/x", true},
    {"", false},
    {"/etc/passwd", false},
    {"\\windows\\x", false},
    {"..", false},
    {"../x", false},
    {"a/../../x", false},
    {"a\\..\\x", false},
    {"a/..", false},
    {"C:x", false},
    {"c:..\\x", false},
    {"C:\\x", false},
    {"\\\\server\\share\\x", false},
    {"\\\\?\\C:\\x", false},
    {"bad\xFF.txt", false},
    {"data\\things\\a.spr", true},
    {"\\\\server\\share", false},
    {"//server/share/x", false},
    {"C:/x", false},
    {"c:", false},
    {"\\\\.\\C:\\x", false},
    {"a\\..", false},
    {"..\\", false},
};

TEST(ValidRelative, OnlyPathsInsideTheClientDirectory) {
    for (const auto& c : kRelativeCases)
        EXPECT_EQ(isValidRelative(c.path), c.valid) << c.path;
}

// Whether `path` names something below `directory`, by the platform's own path rules (root
// names, drive-relative and UNC paths on Windows).
bool isInside(const std::filesystem::path& directory, const std::filesystem::path& path) {
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(directory.lexically_normal());
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

TEST(LocalPath, EveryAcceptedPathStaysInsideTheClientDirectory) {
    const std::filesystem::path client = std::filesystem::temp_directory_path() / "client";
    for (const auto& c : kRelativeCases) {
        if (c.valid) {
            const std::filesystem::path local = localPath(client, c.path);
            EXPECT_TRUE(isInside(client, local)) << c.path << " -> " << pathToUtf8(local);
        }
    }
}

TEST(LocalPath, BackslashSeparatesOnEveryPlatform) {
    const std::filesystem::path client = "/games/client";
    EXPECT_EQ(localPath(client, "data\\things\\a.spr"),
              std::filesystem::path("/games/client/data/things/a.spr").make_preferred());
    EXPECT_EQ(localPath(client, "data/x.pak"),
              std::filesystem::path("/games/client/data/x.pak").make_preferred());
}

TEST(FileNameOf, LastElementWithEitherSeparator) {
    EXPECT_EQ(fileNameOf("data/things-a1.zip"), "things-a1.zip");
    EXPECT_EQ(fileNameOf("data\\sounds-b.zip"), "sounds-b.zip");
    EXPECT_EQ(fileNameOf("data-base.zip"), "data-base.zip");
    EXPECT_EQ(fileNameOf("dir/"), "");
}

TEST(ProgressShare, WorkedValues) {
    const struct {
        std::int32_t count, span;
        std::vector<std::int32_t> firstBases;
        std::int32_t lastBase;
    } cases[] = {
        {1, 80, {10}, 10},
        {2, 40, {10, 50}, 50},
        {3, 26, {10, 36, 63}, 63},
        {7, 11, {10, 21, 32, 44}, 78},
        {80, 1, {10, 11, 12, 13}, 89},
        {200, 1, {10, 10, 10, 11}, 89},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.firstBases.size(); ++i) {
            const ProgressShare share = progressShare(static_cast<std::int32_t>(i + 1), c.count);
            EXPECT_EQ(share.base, c.firstBases[i]) << c.count << " #" << i + 1;
            EXPECT_EQ(share.span, c.span) << c.count;
        }
        EXPECT_EQ(progressShare(c.count, c.count).base, c.lastBase) << c.count;
    }
}

class InstallationReady : public testing::Test {
  protected:
    TempDir dir;
    Catalog catalog;
    void SetUp() override {
        writeFile(dir / "kelvard.exe", "game");
        writeFile(dir / "data/x.pak", "x");
        writeFile(dir / "data-base.zip", "zip");
        writeFile(dir / "data/base.txt", "unpacked");
        catalog.files = {{"/data/x.pak", "1"}, {"data-base.zip", "2"}};
    }
};

TEST_F(InstallationReady, EverythingPresentIsReadyWithoutReadingContent) {
    EXPECT_TRUE(installationReady(dir.path(), catalog));
}

TEST_F(InstallationReady, NoFilesNeedsOnlyTheGame) {
    EXPECT_TRUE(installationReady(dir.path(), Catalog{}));
    std::filesystem::remove(dir / "kelvard.exe");
    EXPECT_FALSE(installationReady(dir.path(), Catalog{}));
}

TEST_F(InstallationReady, FailsOnEachMissingPiece) {
    std::filesystem::remove(dir / "data/x.pak");
    EXPECT_FALSE(installationReady(dir.path(), catalog));
}

TEST_F(InstallationReady, EmptyExtractionDirectoryIsNotReady) {
    std::filesystem::remove_all(dir / "data");
    writeFile(dir / "data/x.pak", "x"); // the listed file is back, but data holds only it
    EXPECT_TRUE(installationReady(dir.path(), catalog));
    catalog.files = {{"things-a.zip", "1"}};
    writeFile(dir / "things-a.zip", "zip");
    std::filesystem::create_directories(dir / "data/things/a");
    EXPECT_FALSE(installationReady(dir.path(), catalog));
}

TEST_F(InstallationReady, InvalidPathsAreNeverReady) {
    for (const char* path : {"/", "//x", "a/../../x"}) {
        catalog.files = {{path, "1"}};
        EXPECT_FALSE(installationReady(dir.path(), catalog)) << path;
    }
}

} // namespace
} // namespace kelvard

// The run's rules on a client directory: the bar's share of each entry, and when an
// installation is ready to start without a synchronisation.
#include "run/run.h"
#include "run/sync.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelvard {
namespace {

using test::TempDir;
using test::writeFile;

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

#include "fs/files.h"

#include "temp_dir.h"

#ifdef _WIN32
#include "common/long_path_win32.h"
#endif

#include <gtest/gtest.h>

namespace kelvard {
namespace {

using test::TempDir;
using test::writeFile;

// A directory path of over 300 units below `dir`, in the launcher's own form on Windows (the
// extended-length one), where the C runtime's file calls would fail.
std::filesystem::path deepBelow(const TempDir& dir) {
#ifdef _WIN32
    std::filesystem::path deep = extendedLengthPath(dir.path().native());
#else
    std::filesystem::path deep = dir.path();
#endif
    for (const char letter : std::string("abcde"))
        deep /= std::string(60, letter);
    return deep;
}

TEST(Files, WhatStandsAtAPath) {
    TempDir dir;
    const std::filesystem::path deep = deepBelow(dir);
    ASSERT_TRUE(makeDirectories(deep / "sub"));
    writeFile(deep / "file.txt", "x");
    const struct {
        std::filesystem::path path;
        FileType type;
    } cases[] = {
        {deep / "file.txt", FileType::regular}, {deep / "sub", FileType::directory},
        {deep / "missing", FileType::missing},  {deep / "missing" / "below", FileType::missing},
        {dir.path(), FileType::directory},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileType(c.path), c.type) << c.path.native().size();
    EXPECT_GT(deep.native().size(), 300u);
}

TEST(Files, DirectoriesAreMadeWithTheirParentsUnlessAFileIsInTheWay) {
    TempDir dir;
    const std::filesystem::path deep = deepBelow(dir);
    EXPECT_TRUE(makeDirectories(deep / "x" / "y"));
    EXPECT_EQ(fileType(deep / "x" / "y"), FileType::directory);
    EXPECT_TRUE(makeDirectories(deep / "x")); // already there
    writeFile(deep / "file", "x");
    EXPECT_FALSE(makeDirectories(deep / "file"));
    EXPECT_FALSE(makeDirectories(deep / "file" / "below"));
}

// The room left is the disk's, asked of any directory on it (a long path too); a directory
// that is not there has none to tell.
TEST(Files, FreeSpaceOfTheDiskUnderADirectory) {
    TempDir dir;
    const std::filesystem::path deep = deepBelow(dir);
    ASSERT_TRUE(makeDirectories(deep));
    const std::optional<std::uint64_t> free = freeSpace(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    const std::optional<std::uint64_t> deepFree = freeSpace(deep);
    ASSERT_TRUE(deepFree.has_value());
    // The same disk; other tests write to it meanwhile.
    const std::uint64_t apart = *deepFree > *free ? *deepFree - *free : *free - *deepFree;
    EXPECT_LT(apart, std::uint64_t{1} << 30);
    EXPECT_EQ(freeSpace(deep / "missing"), std::nullopt);
}

TEST(Files, RenameReplacesAndRemoveLeavesNothing) {
    TempDir dir;
    const std::filesystem::path deep = deepBelow(dir);
    ASSERT_TRUE(makeDirectories(deep / "empty"));
    writeFile(deep / "new.part", "new");
    writeFile(deep / "old", "old");
    EXPECT_EQ(holdsEntries(deep), true);
    EXPECT_EQ(holdsEntries(deep / "empty"), false);
    EXPECT_EQ(holdsEntries(deep / "missing"), std::nullopt);

    EXPECT_TRUE(renameFile(deep / "new.part", deep / "old"));
    EXPECT_EQ(test::readFile(deep / "old"), "new");
    EXPECT_EQ(fileType(deep / "new.part"), FileType::missing);
    EXPECT_FALSE(renameFile(deep / "new.part", deep / "old"));

    for (const char* name : {"old", "empty", "missing"}) {
        EXPECT_TRUE(removeFile(deep / name)) << name;
        EXPECT_EQ(fileType(deep / name), FileType::missing) << name;
    }
    EXPECT_EQ(holdsEntries(deep), false);
}

} // namespace
} // namespace kelvard

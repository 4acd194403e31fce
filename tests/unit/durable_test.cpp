// Flushing what a run wrote before a record names it: every file and every unpacked tree,
// links followed; a path that cannot be flushed says so.
#include "fs/durable.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(MakeDurable, FilesAndTreesReachTheDisk) {
    TempDir dir;
    writeFile(dir / "a.txt", "a");
    writeFile(dir / "tree" / "models" / "alpha.bin", "alpha");
    writeFile(dir / "tree" / "maps" / "world.map", "map");
    std::string error;
    EXPECT_TRUE(makeDurable({dir / "a.txt"}, {dir / "tree"}, error)) << error;
    EXPECT_TRUE(makeDurable({}, {}, error)) << error; // nothing written, nothing to do
    EXPECT_EQ(error, "");
}

TEST(MakeDurable, WhatCannotBeFlushedIsNamed) {
    TempDir dir;
    writeFile(dir / "a.txt", "a");
    const struct {
        std::vector<fs::path> files;
        std::vector<fs::path> trees;
    } cases[] = {
        {{dir / "a.txt", dir / "gone.txt"}, {}},
#ifndef _WIN32
        // Only POSIX looks at a tree (its file systems); Windows flushes an unpacking's files,
        // named one by one in `files`.
        {{dir / "a.txt"}, {dir / "no-tree"}},
#endif
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(makeDurable(c.files, c.trees, error));
        EXPECT_NE(error.find(c.trees.empty() ? "gone.txt" : "no-tree"), std::string::npos) << error;
    }
}

} // namespace
} // namespace kelvard

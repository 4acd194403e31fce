#include "local/checksum.h"

#include "reference_crc.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

using test::referenceCrc;
using test::TempDir;
using test::writeFile;

TEST(Crc32, KnownVectors) {
    TempDir dir;
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", "0"},
        {"abc", "352441c2"},
        {"123456789", "cbf43926"},
        {"The quick brown fox jumps over the lazy dog", "414fa339"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "f", c.bytes);
        EXPECT_EQ(crc32Hex(dir / "f", {}), c.text) << c.bytes;
    }
}

TEST(Crc32, BlockBoundariesGiveTheSameValueAsOnePiece) {
    TempDir dir;
    for (std::size_t size : {7u, 8u, 9u, 65535u, 65536u, 65537u, 131072u, 200003u}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        writeFile(dir / "f", bytes);
        EXPECT_EQ(crc32OfFile(dir / "f", {}), referenceCrc(bytes)) << size;
    }
}

TEST(Crc32, UnopenableFileIsZero) {
    TempDir dir;
    EXPECT_EQ(crc32OfFile(dir / "missing", {}), 0u);
    EXPECT_EQ(crc32Hex(dir / "missing", {}), "0");
}

// A large file lets the window's events through while it is hashed, and still hashes whole.
TEST(Crc32, LargeFileKeepsTheCallerResponsive) {
    TempDir dir;
    std::string bytes(4 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    writeFile(dir / "f", bytes);
    int calls = 0;
    EXPECT_EQ(crc32OfFile(dir / "f", [&] { ++calls; }), referenceCrc(bytes));
    EXPECT_GE(calls, 4); // at least once a mebibyte
    calls = 0;
    EXPECT_TRUE(localMatches(dir / "f", checksumText(referenceCrc(bytes)), [&] { ++calls; }));
    EXPECT_GE(calls, 4);
}

TEST(ChecksumText, NoLeadingZerosLowerCase) {
    EXPECT_EQ(checksumText(0), "0");
    EXPECT_EQ(checksumText(0x0ABCDEF1), "abcdef1");
    EXPECT_EQ(checksumText(0xFFFFFFFF), "ffffffff");
    EXPECT_EQ(checksumText(0x10), "10");
}

TEST(ChecksumEquals, Rules) {
    const struct {
        std::string recorded, expected;
        bool equal;
    } cases[] = {
        {"", "", false}, // empty recorded never matches
        {"", "abc", false},     {"ABC", "abc\r\n", true}, {"abc", "abc ", true},
        {"abc", "", false},     {"  ", "", true}, // white space only normalises to empty
        {"0abc", "abc", false},                   // leading zeros count
        {"a bc", "abc", false},                   // inner white space counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(checksumEquals(c.recorded, c.expected), c.equal)
            << '"' << c.recorded << "\" vs \"" << c.expected << '"';
}

TEST(LocalMatches, ReadsOnlyRegularFiles) {
    TempDir dir;
    writeFile(dir / "abc", "abc");
    writeFile(dir / "empty", "");
    std::filesystem::create_directories(dir / "sub");
    EXPECT_TRUE(localMatches(dir / "abc", "352441C2", {}));
    EXPECT_FALSE(localMatches(dir / "abc", "0352441c2", {}));
    EXPECT_FALSE(localMatches(dir / "abc", "", {}));
    EXPECT_TRUE(localMatches(dir / "empty", " 0\r\n", {}));
    EXPECT_FALSE(localMatches(dir / "sub", "0", {}));     // a directory is not read
    EXPECT_FALSE(localMatches(dir / "missing", "0", {})); // would hash as 0 if it were read
}

} // namespace
} // namespace kelvard

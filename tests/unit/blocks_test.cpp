#include "integrity/blocks.h"

#include "reference_crc.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

using test::randomBytes;
using test::TempDir;
using test::writeFile;

BlockIndex indexOf(const std::string& bytes, std::uint32_t blockSize = kMinBlockSize) {
    BlockIndexBuilder builder(blockSize);
    builder.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return builder.finish();
}

// The new file as a launcher makes it: found blocks from the old copy, the rest from the new.
std::string rebuilt(const BlockIndex& index, const std::vector<std::uint64_t>& found,
                    const std::string& old, const std::string& fresh) {
    std::string out;
    // A join gap of 0 asks for no found block to be fetched again. The limit of 1000 cuts long
    // runs, so the loop below also meets ranges that follow directly on one another.
    const std::vector<ByteRange> ranges = missingRanges(index, found, 0, 1000);
    std::size_t next = 0;
    while (out.size() < index.fileSize) {
        if (next < ranges.size() && ranges[next].begin == out.size()) {
            out += fresh.substr(ranges[next].begin, ranges[next].end - ranges[next].begin);
            ++next;
            continue;
        }
        const std::size_t block = out.size() / index.blockSize;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. The test below
        // then leaves before kNotFound is used as an offset into the old copy.
        EXPECT_NE(found[block], kNotFound) << "block " << block;
        if (found[block] == kNotFound)
            return {};
        // substr stops at the end of the old copy, so a short last block found there adds only its
        // own bytes.
        out += old.substr(found[block], index.blockSize);
    }
    return out;
}

std::vector<std::uint64_t> search(const BlockIndex& index, const std::filesystem::path& old,
                                  std::uint64_t budget) {
    BlockSearchHandle running = startBlockSearch(index, openRegularFile(old));
    EXPECT_TRUE(running);
    if (!running)
        return {};
    while (!stepBlockSearch(*running, budget)) {
    }
    EXPECT_FALSE(blockSearchFailed(*running));
    return foundBlocks(*running);
}

TEST(BlockIndex, WrittenAndReadBackWhateverThePiecesItWasFedIn) {
    const std::string bytes = randomBytes(5 * kMinBlockSize + 17, 1);
    BlockIndexBuilder pieces(kMinBlockSize);
    for (std::size_t at = 0; at < bytes.size(); at += 333) {
        const std::string piece = bytes.substr(at, 333);
        // Pieces of 333 bytes need not end where a block does, so the builder has to carry a
        // part-filled block from one call to the next.
        pieces.add(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }
    const BlockIndex made = pieces.finish();
    const BlockIndex whole = indexOf(bytes);
    EXPECT_EQ(made.weak, whole.weak);
    EXPECT_EQ(made.strong, whole.strong);
    ASSERT_EQ(made.weak.size(), 6u); // the last block is 17 bytes
    EXPECT_EQ(made.fileSize, bytes.size());
    EXPECT_EQ(made.fileCrc, test::referenceCrc(bytes));
    // The last block's checksum covers its 17 bytes alone, with no padding up to the block size.
    EXPECT_EQ(made.strong[5], test::referenceCrc(bytes.substr(5 * kMinBlockSize)));

    const std::string written = blockIndexBytes(made);
    EXPECT_EQ(written.size(), kBlockIndexHeaderSize + 6 * kBlockIndexEntrySize);
    EXPECT_EQ(written.substr(0, 4), "KBIX");
    const std::optional<BlockIndex> read = parseBlockIndex(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->blockSize, made.blockSize);
    EXPECT_EQ(read->fileSize, made.fileSize);
    EXPECT_EQ(read->fileCrc, made.fileCrc);
    EXPECT_EQ(read->weak, made.weak);
    EXPECT_EQ(read->strong, made.strong);
}

TEST(BlockIndex, AnythingButOneWholeIndexOfThisVersionIsRefused) {
    const std::string good = blockIndexBytes(indexOf(randomBytes(3 * kMinBlockSize, 2)));
    ASSERT_TRUE(parseBlockIndex(good));
    // An empty file has an index too: no entries is valid as long as the file size is 0.
    ASSERT_TRUE(parseBlockIndex(blockIndexBytes(indexOf(""))));
    // Overwrites bytes in place and keeps the length, so a refusal comes from the changed field
    // and not from a wrong size.
    const auto with = [&](std::size_t at, std::string bytes) {
        std::string changed = good;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    // The offsets are those of the header: magic at 0, version at 4, block size at 8, file size at
    // 12, numbers little-endian. FF 01 00 00 is thus 511 and 00 00 20 00 is 2097152. Strings with
    // zero bytes are given their length, since they would otherwise end at the first one.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header cut", good.substr(0, kBlockIndexHeaderSize - 1)},
        {"other magic", with(0, "KBIY")},
        {"next version", with(4, std::string("\x02\0\0\0", 4))},
        {"block size too small", with(8, std::string("\xFF\x01\0\0", 4))},
        {"block size too large", with(8, std::string("\0\0\x20\0", 4))},
        {"a block fewer than the size needs", good.substr(0, good.size() - kBlockIndexEntrySize)},
        {"a block more", good + std::string(kBlockIndexEntrySize, '\0')},
        {"a stray byte", good + "x"},
        {"a size of 2^63", with(12, std::string("\0\0\0\0\0\0\0\x80", 8))},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parseBlockIndex(c.bytes)) << c.what;
}

TEST(WeakSum, RollingGivesTheSumOfEveryWindow) {
    // The run of 600 is longer than the window of 512, so the last windows hold nothing but FF,
    // the largest byte, and give the sums their largest terms.
    const std::string bytes = randomBytes(3000, 3) + std::string(600, '\xFF');
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    constexpr std::uint32_t kLength = 512;
    WeakSum rolling = weakSum(data, kLength);
    for (std::size_t at = 1; at + kLength <= bytes.size(); ++at) {
        // Moves the window from at - 1 to at. For at = 1, byte 0 leaves and byte 512 enters. Each
        // sum is built on the one before, so the loop stops at the first wrong one.
        rollWeak(rolling, data[at - 1], data[at - 1 + kLength], kLength);
        ASSERT_EQ(rolling.value(), weakSum(data + at, kLength).value()) << "at " << at;
    }
}

// An old copy against the new file: every block the edit left whole is found where the old
// copy holds it, and the file made from them and the missing ranges is the new file.
TEST(BlockSearch, FindsWhatAnOldCopyStillHoldsAfterEdits) {
    const std::string base = randomBytes(40 * kMinBlockSize + 100, 4);
    const std::string zeros(8 * kMinBlockSize, '\0');
    // The limits leave room for the short last block. With one byte inserted in front, the first
    // block is new and block i lies at i * blockSize - 1 in the old copy, so at most the first and
    // the last are missing. An empty old file still starts a search and finds none of the 41
    // blocks.
    const struct {
        const char* what;
        std::string old;
        std::string fresh;
        std::size_t missingAtMost; // blocks of the new file not found
    } cases[] = {
        {"the same file", base, base, 1},
        {"a byte inserted at the front", base, "x" + base, 2},
        {"a run removed in the middle", base, base.substr(0, 9000) + base.substr(9300), 2},
        {"a run replaced", base, base.substr(0, 7000) + randomBytes(3000, 5) + base.substr(10000),
         9},
        {"appended to", base, base + randomBytes(5000, 6), 11},
        {"cut short", base, base.substr(0, 15000), 1},
        {"blocks moved", base, base.substr(10240) + base.substr(0, 10240), 2},
        {"repeated blocks", zeros, zeros + zeros, 0},
        {"no old bytes", "", base, 41},
        {"nothing in common", randomBytes(20000, 7), base, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "old", c.old);
        const BlockIndex index = indexOf(c.fresh);
        // The result must not depend on how the work is cut up: the smallest budget pauses the
        // search as often as it can, the large one hardly at all.
        for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{1} << 30}) {
            const std::vector<std::uint64_t> found = search(index, dir / "old", budget);
            ASSERT_EQ(found.size(), index.weak.size());
            std::size_t missing = 0;
            for (std::size_t i = 0; i < found.size(); ++i) {
                if (found[i] == kNotFound) {
                    ++missing;
                    continue;
                }
                const std::size_t length =
                    std::min<std::size_t>(index.blockSize, c.fresh.size() - i * index.blockSize);
                // Compares bytes and not offsets, because a repeated block may rightly be found at
                // more than one place.
                EXPECT_EQ(c.old.substr(found[i], length),
                          c.fresh.substr(i * index.blockSize, length))
                    << "block " << i;
            }
            EXPECT_LE(missing, c.missingAtMost);
            EXPECT_EQ(rebuilt(index, found, c.old, c.fresh), c.fresh);
        }
    }
}

TEST(BlockSearch, NothingToSearchWithoutARegularFile) {
    TempDir dir;
    const BlockIndex index = indexOf(randomBytes(4 * kMinBlockSize, 8));
    EXPECT_FALSE(startBlockSearch(index, openRegularFile(dir / "missing")));
    EXPECT_FALSE(startBlockSearch(index, openRegularFile(dir.path())));
}

TEST(MissingRanges, JoinsNeighboursAndCloseRangesAndCutsLongOnes) {
    BlockIndex index;
    index.blockSize = 100;
    index.fileSize = 950; // ten blocks, the last 50 bytes
    // Only the number of weak sums matters here; their values are not needed to work out ranges.
    index.weak.assign(10, 0);
    const std::uint64_t x = kNotFound;
    // An offset of 0 means found; only kNotFound is missing. Range ends are exclusive and stop at
    // the file size, 950 and not 1000. With blocks 0 and 2 missing, the gap is block 1, 100 bytes:
    // a joinGap of 99 keeps two ranges and 100 makes them one. A longest of 400 cuts 950 bytes
    // into 400, 400 and 150.
    const struct {
        const char* what;
        std::vector<std::uint64_t> found;
        std::uint64_t joinGap;
        std::uint64_t longest;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"all found but the short last block",
         {0, 100, 200, 300, 400, 500, 600, 700, 800, x},
         0,
         1000,
         {{900, 950}}},
        {"neighbours joined", {0, x, x, 300, 400, 500, 600, 700, 800, 0}, 0, 1000, {{100, 300}}},
        {"gap of one block kept", {x, 0, x, 0, 0, 0, 0, 0, 0, 0}, 99, 1000, {{0, 100}, {200, 300}}},
        {"gap of one block joined", {x, 0, x, 0, 0, 0, 0, 0, 0, 0}, 100, 1000, {{0, 300}}},
        {"cut to the longest",
         {x, x, x, x, x, x, x, x, x, x},
         0,
         400,
         {{0, 400}, {400, 800}, {800, 950}}},
        {"nothing missing", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1000, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(missingRanges(index, c.found, c.joinGap, c.longest), c.ranges) << c.what;
}

} // namespace
} // namespace kelvard

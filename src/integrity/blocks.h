// Block indexes: what a launcher needs to find the unchanged parts of a release file in any
// older copy of it, so that only the missing byte ranges are downloaded.
//
// An index lists, for every block of the file (the last one may be short), a weak checksum
// that rolls byte by byte over an old copy and the block's CRC-32 that confirms a hit. The
// byte layout is in docs/block-index.md. Nothing in an index is trusted: what it makes the
// launcher copy is proved by the whole file's checksum before the file is placed.
#pragma once

#include "fs/file_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

inline constexpr std::string_view kBlockIndexMagic = "KBIX";
inline constexpr std::uint32_t kBlockIndexVersion = 1;
inline constexpr std::size_t kBlockIndexHeaderSize = 24;
inline constexpr std::size_t kBlockIndexEntrySize = 8;
// Small enough that a change costs little more than its own bytes, large enough that the index
// is 0.2 % of the file.
inline constexpr std::uint32_t kDefaultBlockSize = 4096;
inline constexpr std::uint32_t kMinBlockSize = 512;
inline constexpr std::uint32_t kMaxBlockSize = std::uint32_t{1} << 20;
// Files at most this large are fetched whole: their index would save too little.
inline constexpr std::uint64_t kIndexedFileMinimum = std::uint64_t{1} << 20;
// The most blocks a launcher takes from an index: 64 GiB in 4 KiB blocks, a 128 MiB index.
inline constexpr std::uint64_t kMaxIndexBlocks = std::uint64_t{1} << 24;

struct BlockIndex {
    std::uint32_t blockSize = kDefaultBlockSize;
    std::uint64_t fileSize = 0;
    std::uint32_t fileCrc = 0;
    std::vector<std::uint32_t> weak;   // one a block
    std::vector<std::uint32_t> strong; // the CRC-32 of each block
};

// The rolling checksum of a block: two 16-bit sums, `a` of the bytes and `b` of the running
// `a`s, as rsync's. rollWeak moves a window of `length` bytes one byte on.
struct WeakSum {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t value() const { return (a & 0xFFFFu) | (b << 16); }
};
WeakSum weakSum(const unsigned char* data, std::size_t size);
inline void rollWeak(WeakSum& sum, unsigned char out, unsigned char in, std::uint32_t length) {
    sum.a += in - static_cast<std::uint32_t>(out);
    sum.b += sum.a - length * static_cast<std::uint32_t>(out);
}

// Builds an index from the file's bytes as they stream by, in pieces of any size.
class BlockIndexBuilder {
  public:
    explicit BlockIndexBuilder(std::uint32_t blockSize = kDefaultBlockSize);
    void add(const unsigned char* data, std::size_t size);
    BlockIndex finish();

  private:
    void addBlock(const unsigned char* data, std::size_t size);
    BlockIndex index_;
    std::vector<unsigned char> block_;
    std::uint32_t crc_ = 0xFFFFFFFFu;
};

std::string blockIndexBytes(const BlockIndex& index);
// Nothing unless `bytes` is exactly one index of this version: its magic, a block size in
// range, and one entry for each block of the size it names.
std::optional<BlockIndex> parseBlockIndex(std::string_view bytes);

// Where each block of an index was found in an old copy: its offset there, or kNotFound.
inline constexpr std::uint64_t kNotFound = ~std::uint64_t{0};

// A search of an old copy for an index's blocks, in steps, so the window keeps its pace.
// The old file is read once, front to back, through a buffer of a few blocks. The search
// keeps the file open, so the blocks it found are copied from the very file it read, whatever
// stands at its path by then.
struct BlockSearch;
struct BlockSearchDeleter {
    void operator()(BlockSearch* search) const;
};
using BlockSearchHandle = std::unique_ptr<BlockSearch, BlockSearchDeleter>;

// Nothing when `old` is empty (openRegularFile found no regular file to read).
BlockSearchHandle startBlockSearch(const BlockIndex& index, OpenFile old);
// The old copy the search reads, for reading the blocks found at their offsets.
RegularFile& searchedFile(BlockSearch& search);
// Reads at least `budget` bytes further (fewer at the end); true once the whole old file is read.
bool stepBlockSearch(BlockSearch& search, std::uint64_t budget);
// The offsets found, one a block of the index; complete once stepBlockSearch said true.
const std::vector<std::uint64_t>& foundBlocks(const BlockSearch& search);
// Whether reading the old copy failed part-way (what was found before stays true).
bool blockSearchFailed(const BlockSearch& search);

// One byte range of the new file to download: [begin, end).
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// The ranges of the file that no found block covers, adjacent missing blocks joined, and two
// ranges closer than `joinGap` bytes joined too (a request costs more than a few bytes),
// each cut to at most `longest` bytes. In file order.
std::vector<ByteRange> missingRanges(const BlockIndex& index,
                                     const std::vector<std::uint64_t>& found, std::uint64_t joinGap,
                                     std::uint64_t longest);

} // namespace kelvard

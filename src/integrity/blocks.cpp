#include "integrity/blocks.h"

#include "integrity/checksum.h"

#include <algorithm>
#include <cstring>

namespace kelvard {

namespace {

void putU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

void putU64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

// Walks from the highest byte down, so each shift makes room for the next lower one. The caller
// has to make sure that `at + width` lies within `bytes`.
std::uint64_t getLittle(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// Each block starts from a fresh register, so its CRC can be checked wherever the block turns up,
// apart from the running CRC of the whole file.
std::uint32_t blockCrc(const unsigned char* data, std::size_t size) {
    return crc32Update(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

} // namespace

// Bytes 1, 2, 3 give a = 6 and b = 1 + 3 + 6 = 10, so the value is 0x000A0006. The sums may wrap
// at 32 bits, since value() keeps only their low 16.
WeakSum weakSum(const unsigned char* data, std::size_t size) {
    WeakSum sum;
    for (std::size_t i = 0; i < size; ++i) {
        sum.a += data[i];
        sum.b += sum.a;
    }
    return sum;
}

BlockIndexBuilder::BlockIndexBuilder(std::uint32_t blockSize) {
    index_.blockSize = blockSize;
    block_.reserve(blockSize);
}

void BlockIndexBuilder::addBlock(const unsigned char* data, std::size_t size) {
    index_.weak.push_back(weakSum(data, size).value());
    index_.strong.push_back(blockCrc(data, size));
}

// With 4096-byte blocks, pieces of 5000 and 4000 bytes go like this: 4096 are taken in place and
// 904 gathered, then 3192 complete the second block and 808 wait in `block_` for finish.
void BlockIndexBuilder::add(const unsigned char* data, std::size_t size) {
    crc_ = crc32Update(crc_, data, size);
    index_.fileSize += size;
    while (size > 0) {
        // Whole blocks in the piece are taken where they are; only a block that straddles two
        // pieces is gathered first.
        if (block_.empty() && size >= index_.blockSize) {
            addBlock(data, index_.blockSize);
            data += index_.blockSize;
            size -= index_.blockSize;
            continue;
        }
        const std::size_t take = std::min<std::size_t>(size, index_.blockSize - block_.size());
        block_.insert(block_.end(), data, data + take);
        data += take;
        size -= take;
        if (block_.size() == index_.blockSize) {
            addBlock(block_.data(), block_.size());
            block_.clear();
        }
    }
}

// Call it once, after the last piece: the index is moved out, and a short last block gets its
// entry only here. An empty file yields no entries.
BlockIndex BlockIndexBuilder::finish() {
    if (!block_.empty())
        addBlock(block_.data(), block_.size());
    index_.fileCrc = crc_ ^ 0xFFFFFFFFu;
    return std::move(index_);
}

// The number of entries is not written, since the reader derives it from the two sizes. `strong`
// must be as long as `weak`.
std::string blockIndexBytes(const BlockIndex& index) {
    std::string out(kBlockIndexMagic);
    putU32(out, kBlockIndexVersion);
    putU32(out, index.blockSize);
    putU64(out, index.fileSize);
    putU32(out, index.fileCrc);
    out.reserve(kBlockIndexHeaderSize + kBlockIndexEntrySize * index.weak.size());
    for (std::size_t i = 0; i < index.weak.size(); ++i) {
        putU32(out, index.weak[i]);
        putU32(out, index.strong[i]);
    }
    return out;
}

std::optional<BlockIndex> parseBlockIndex(std::string_view bytes) {
    if (bytes.size() < kBlockIndexHeaderSize || !bytes.starts_with(kBlockIndexMagic) ||
        getLittle(bytes, 4, 4) != kBlockIndexVersion)
        return std::nullopt;
    BlockIndex index;
    index.blockSize = static_cast<std::uint32_t>(getLittle(bytes, 8, 4));
    index.fileSize = getLittle(bytes, 12, 8);
    index.fileCrc = static_cast<std::uint32_t>(getLittle(bytes, 20, 4));
    // Checked before the divisions below, which a block size of zero would break.
    if (index.blockSize < kMinBlockSize || index.blockSize > kMaxBlockSize)
        return std::nullopt;
    // Rounds up without adding to fileSize, which could overflow near the 64-bit limit. 10000
    // bytes in 4096-byte blocks make 2 whole ones and a rest, so 3 entries and 48 bytes in all.
    const std::uint64_t blocks =
        index.fileSize / index.blockSize + (index.fileSize % index.blockSize != 0 ? 1 : 0);
    const std::uint64_t entries = (bytes.size() - kBlockIndexHeaderSize) / kBlockIndexEntrySize;
    // The count must agree with the bytes at hand before anything is allocated, so a header alone
    // cannot demand a large index.
    if (blocks > kMaxIndexBlocks || blocks != entries ||
        (bytes.size() - kBlockIndexHeaderSize) % kBlockIndexEntrySize != 0)
        return std::nullopt;
    index.weak.resize(blocks);
    index.strong.resize(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = kBlockIndexHeaderSize + i * kBlockIndexEntrySize;
        index.weak[i] = static_cast<std::uint32_t>(getLittle(bytes, at, 4));
        index.strong[i] = static_cast<std::uint32_t>(getLittle(bytes, at + 4, 4));
    }
    return index;
}

// The search keeps a window of the old file: the block-sized span at `pos` and what was read
// beyond it. A bit a weak checksum's hash tells at once, for nearly every position, that no
// block has it; the sorted pairs tell which blocks do.
struct BlockSearch {
    const BlockIndex* index = nullptr;
    OpenFile file;
    std::vector<unsigned char> buffer;
    std::size_t filled = 0;     // bytes of `buffer` read
    std::size_t pos = 0;        // the window's first byte in `buffer`
    std::uint64_t bufferAt = 0; // the old file's offset of buffer[0]
    bool end = false;           // the old file is read to its end
    bool failed = false;
    bool rolling = false; // `sum` is the window's
    WeakSum sum;
    std::vector<std::uint64_t> found;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> byWeak; // (weak, block), sorted
    std::vector<std::uint64_t> filter;
    unsigned filterBits = 0;
    std::size_t wholeBlocks = 0; // blocks of the full size: the last may be short

    // Keeps the top `filterBits` bits of the wrapped product, so the slot is below the filter's
    // size in bits. `filterBits` must be set first: at 0 the shift would be by 32, which is
    // undefined.
    std::size_t filterSlot(std::uint32_t weak) const {
        return static_cast<std::size_t>((weak * 0x9E3779B1u) >> (32 - filterBits));
    }
};

void BlockSearchDeleter::operator()(BlockSearch* search) const {
    delete search;
}

BlockSearchHandle startBlockSearch(const BlockIndex& index, OpenFile old) {
    if (!old)
        return nullptr;
    BlockSearchHandle search(new BlockSearch);
    search->file = std::move(old);
    search->index = &index;
    search->found.assign(index.weak.size(), kNotFound);
    search->wholeBlocks = static_cast<std::size_t>(index.fileSize / index.blockSize);
    search->byWeak.reserve(search->wholeBlocks);
    for (std::size_t i = 0; i < search->wholeBlocks; ++i)
        search->byWeak.emplace_back(index.weak[i], static_cast<std::uint32_t>(i));
    std::sort(search->byWeak.begin(), search->byWeak.end());
    // About 32 bits a block, so that one position in a few dozen passes the filter.
    search->filterBits = 10;
    while (search->filterBits < 28 &&
           (std::size_t{1} << search->filterBits) < 32 * search->wholeBlocks)
        ++search->filterBits;
    search->filter.assign((std::size_t{1} << search->filterBits) / 64, 0);
    for (const auto& [weak, block] : search->byWeak) {
        const std::size_t slot = search->filterSlot(weak);
        search->filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
    search->buffer.resize(std::max<std::size_t>(std::size_t{1} << 20, 4 * index.blockSize));
    return search;
}

namespace {

// Moves the unread rest of the window to the buffer's front and reads more behind it.
void refill(BlockSearch& s) {
    if (s.pos > 0) {
        std::memmove(s.buffer.data(), s.buffer.data() + s.pos, s.filled - s.pos);
        s.bufferAt += s.pos;
        s.filled -= s.pos;
        s.pos = 0;
    }
    while (!s.end && s.filled < s.buffer.size()) {
        const std::size_t got =
            readFile(*s.file, s.buffer.data() + s.filled, s.buffer.size() - s.filled);
        // A failed read also ends the file, so the search finishes normally and `failed` tells the
        // two apart.
        if (got == 0) {
            s.end = true;
            s.failed = readFailed(*s.file);
        }
        s.filled += got;
    }
}

// Whether the window at `pos` is one of the blocks: every block with its checksums is then
// found there (equal blocks are one content).
bool matchHere(BlockSearch& s) {
    const std::uint32_t weak = s.sum.value();
    const std::size_t slot = s.filterSlot(weak);
    if ((s.filter[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0)
        return false;
    // Pairing with block 0 lands on the first entry of this weak value, so the loop below meets
    // all its blocks.
    auto it = std::lower_bound(s.byWeak.begin(), s.byWeak.end(), std::make_pair(weak, 0u));
    if (it == s.byWeak.end() || it->first != weak)
        return false;
    const std::uint32_t crc = blockCrc(s.buffer.data() + s.pos, s.index->blockSize);
    bool matched = false;
    for (; it != s.byWeak.end() && it->first == weak; ++it) {
        if (s.index->strong[it->second] != crc)
            continue;
        matched = true;
        // The earliest offset stays, but a repeat still counts as a match, so the caller can skip
        // past it.
        if (s.found[it->second] == kNotFound)
            s.found[it->second] = s.bufferAt + s.pos;
    }
    return matched;
}

} // namespace

bool stepBlockSearch(BlockSearch& s, std::uint64_t budget) {
    const std::size_t length = s.index->blockSize;
    // An offset in the old file rather than in the buffer, so refills do not shift it.
    const std::uint64_t stopAt = s.bufferAt + s.pos + budget;
    while (s.bufferAt + s.pos < stopAt) {
        // One byte more than the window, because rolling needs the byte that comes in. At the
        // file's end the window alone is enough.
        if (s.filled - s.pos < length + 1 && !s.end) {
            refill(s);
            continue;
        }
        if (s.filled - s.pos < length || s.wholeBlocks == 0)
            return true;
        if (!s.rolling) {
            s.sum = weakSum(s.buffer.data() + s.pos, length);
            s.rolling = true;
        }
        if (matchHere(s)) {
            // Jumps past the whole block, so the sum is computed afresh there. If a byte was
            // inserted at the front of the old file, the window misses at 0, matches at 1 and goes
            // on at 4097 for 4096-byte blocks.
            s.pos += length;
            s.rolling = false;
            continue;
        }
        if (s.filled - s.pos == length)
            return true; // the last window of the file
        // Must come before `pos` moves, since it takes the byte leaving at `pos`. Rolling 1, 2, 3
        // on to 2, 3, 4 gives a = 9 and b = 10 + 9 - 3 = 16.
        rollWeak(s.sum, s.buffer[s.pos], s.buffer[s.pos + length],
                 static_cast<std::uint32_t>(length));
        ++s.pos;
    }
    return false;
}

RegularFile& searchedFile(BlockSearch& search) {
    return *search.file;
}

// The reference points into the search and is valid only while that lives.
const std::vector<std::uint64_t>& foundBlocks(const BlockSearch& search) {
    return search.found;
}

bool blockSearchFailed(const BlockSearch& search) {
    return search.failed;
}

// With blocks of 4096, a file of 10000 bytes and only block 1 found, a `joinGap` of 4096 gives [0,
// 10000), fetching the found block again to save a request. A `joinGap` of 0 gives [0, 4096) and
// [8192, 10000). `longest` must be above zero for the cutting to advance.
std::vector<ByteRange> missingRanges(const BlockIndex& index,
                                     const std::vector<std::uint64_t>& found, std::uint64_t joinGap,
                                     std::uint64_t longest) {
    std::vector<ByteRange> joined;
    for (std::size_t i = 0; i < index.weak.size(); ++i) {
        // Blocks beyond the end of `found` count as missing, so an empty list asks for the whole
        // file.
        if (i < found.size() && found[i] != kNotFound)
            continue;
        const std::uint64_t begin = std::uint64_t{i} * index.blockSize;
        const std::uint64_t end = std::min(begin + index.blockSize, index.fileSize);
        // Blocks are visited in file order, so `begin` is never below the previous end and the
        // subtraction cannot wrap.
        if (!joined.empty() && begin - joined.back().end <= joinGap)
            joined.back().end = end;
        else
            joined.push_back({begin, end});
    }
    std::vector<ByteRange> cut;
    for (const ByteRange& range : joined) {
        for (std::uint64_t at = range.begin; at < range.end; at += longest)
            cut.push_back({at, std::min(at + longest, range.end)});
    }
    return cut;
}

} // namespace kelvard

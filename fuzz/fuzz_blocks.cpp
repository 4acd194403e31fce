// The block index reader over any bytes: it never fails, what it reads is written back byte
// for byte, and a search with it over an old copy (the input itself) stays inside both.
#include "integrity/blocks.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

const std::filesystem::path& oldCopy() {
    static const std::filesystem::path made = [] {
        char name[] = "/tmp/kelvard-fuzz-blocks-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        return std::filesystem::path(name) / "old";
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<kelvard::BlockIndex> index = kelvard::parseBlockIndex(bytes);
    if (!index)
        return 0;
    if (kelvard::blockIndexBytes(*index) != bytes)
        std::abort();
    std::ofstream(oldCopy(), std::ios::binary | std::ios::trunc) << bytes;
    kelvard::BlockSearchHandle search =
        kelvard::startBlockSearch(*index, kelvard::openRegularFile(oldCopy()));
    if (!search)
        std::abort();
    while (!kelvard::stepBlockSearch(*search, 4096)) {
    }
    const std::vector<std::uint64_t>& found = kelvard::foundBlocks(*search);
    if (found.size() != index->weak.size())
        std::abort();
    for (const std::uint64_t at : found) {
        if (at != kelvard::kNotFound && at + index->blockSize > size)
            std::abort();
    }
    std::uint64_t covered = 0;
    for (const kelvard::ByteRange& range : kelvard::missingRanges(*index, found, 16384, 1 << 20)) {
        if (range.begin < covered || range.end <= range.begin || range.end > index->fileSize)
            std::abort();
        covered = range.end;
    }
    return 0;
}

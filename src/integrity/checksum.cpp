#include "integrity/checksum.h"

#include "common/text.h"
#include "fs/file_reader.h"
#include "integrity/crc32_kernels.h"

#include <array>
#include <initializer_list>
#include <memory>

namespace kelvard {

namespace {

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> table = makeTable();
static_assert(table[1] == 0x77073096u && table[255] == 0x2D02EF8Du);

// Slicing by sixteen: slice[k][b] is the register contribution of byte b followed by k zero
// bytes, so sixteen bytes cost sixteen independent lookups instead of a serial chain.
constexpr std::size_t kSlices = 16;

constexpr std::array<std::array<std::uint32_t, 256>, kSlices> makeSlices() {
    std::array<std::array<std::uint32_t, 256>, kSlices> slice{};
    slice[0] = table;
    for (std::size_t k = 1; k < kSlices; ++k) {
        for (std::size_t b = 0; b < 256; ++b)
            slice[k][b] = (slice[k - 1][b] >> 8) ^ table[slice[k - 1][b] & 0xFF];
    }
    return slice;
}

constexpr auto slice = makeSlices();

constexpr std::uint32_t loadLittleEndian(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Large enough that a read costs little beside its copy, small enough that the block is still
// in the core's own cache when the CRC goes over it.
constexpr std::size_t kBlockSize = 256 * 1024;

using Crc32Function = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

Crc32Function kernelFunction(Crc32Kernel kernel) {
    switch (kernel) {
#if KELVARD_CRC32_X86
    case Crc32Kernel::pclmul:
        return crc32UpdatePclmul;
    case Crc32Kernel::vpclmul:
        return crc32UpdateVpclmul;
#endif
    default:
        return crc32UpdateTable;
    }
}

bool kernelRuns(Crc32Kernel kernel, const Crc32CpuFeatures& features) {
    switch (kernel) {
    case Crc32Kernel::table:
        return true;
    case Crc32Kernel::pclmul:
        return features.pclmulqdq;
    case Crc32Kernel::vpclmul:
        // Its last 128-bit steps use PCLMULQDQ too.
        return features.pclmulqdq && features.vpclmulqdq && features.avx512f && features.avx512vl &&
               features.osAvx512State;
    }
    return false;
}

const Crc32CpuFeatures& cpuFeatures() {
    static const Crc32CpuFeatures features = detectCrc32CpuFeatures();
    return features;
}

} // namespace

Crc32Kernel chooseCrc32Kernel(const Crc32CpuFeatures& features) {
    for (Crc32Kernel kernel : {Crc32Kernel::vpclmul, Crc32Kernel::pclmul}) {
        if (kernelRuns(kernel, features))
            return kernel;
    }
    return Crc32Kernel::table;
}

#if !KELVARD_CRC32_X86
Crc32CpuFeatures detectCrc32CpuFeatures() {
    return {};
}
#endif

bool crc32KernelSupported(Crc32Kernel kernel) {
    return kernelRuns(kernel, cpuFeatures());
}

Crc32Kernel crc32DispatchedKernel() {
    return chooseCrc32Kernel(cpuFeatures());
}

std::uint32_t crc32UpdateWith(Crc32Kernel kernel, std::uint32_t crc, const unsigned char* data,
                              std::size_t size) {
    return kernelFunction(kernel)(crc, data, size);
}

std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    // Chosen on the first call rather than at static initialisation, which another translation
    // unit's initialiser could precede.
    static const Crc32Function kernel = kernelFunction(crc32DispatchedKernel());
    return kernel(crc, data, size);
}

std::uint32_t crc32UpdateTable(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    for (; size >= kSlices; data += kSlices, size -= kSlices) {
        // The register folds into the first four bytes; each byte then looks up its slice by
        // how many bytes follow it in the group.
        const std::uint32_t first = crc ^ loadLittleEndian(data);
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < 4; ++i)
            next ^= slice[kSlices - 1 - i][(first >> (8 * i)) & 0xFF];
        for (std::size_t i = 4; i < kSlices; ++i)
            next ^= slice[kSlices - 1 - i][data[i]];
        crc = next;
    }
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(data[i] ^ crc) & 0xFF] ^ (crc >> 8);
    return crc;
}

namespace {

// The block a file is read into: on the heap, since it is a lot of stack. Checking 20,000
// small files would pay a fresh block (and its page faults) for each, so each thread keeps one
// and lends it out; a read nested in `keepResponsive` while it is lent takes a block of its own.
class ReadBlock {
  public:
    ReadBlock() {
        Kept& kept = keptBlock();
        if (kept.lent) {
            own_ = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
            data_ = own_.get();
            return;
        }
        if (!kept.data)
            kept.data = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
        kept.lent = true;
        borrowed_ = &kept;
        data_ = kept.data.get();
    }
    ~ReadBlock() {
        if (borrowed_)
            borrowed_->lent = false;
    }
    ReadBlock(const ReadBlock&) = delete;
    ReadBlock& operator=(const ReadBlock&) = delete;

    unsigned char* get() const { return data_; }

  private:
    struct Kept {
        std::unique_ptr<unsigned char[]> data;
        bool lent = false;
    };
    static Kept& keptBlock() {
        thread_local Kept kept;
        return kept;
    }

    Kept* borrowed_ = nullptr;
    std::unique_ptr<unsigned char[]> own_;
    unsigned char* data_ = nullptr;
};

// The CRC-32 of the rest of an open file, read block by block.
std::uint32_t crc32OfOpenFile(RegularFile& file, const KeepResponsive& keepResponsive) {
    const ReadBlock block;
    std::uint32_t crc = 0xFFFFFFFFu;
    while (const std::size_t read = readFile(file, block.get(), kBlockSize)) {
        crc = crc32Update(crc, block.get(), read);
        if (keepResponsive)
            keepResponsive();
    }
    return crc ^ 0xFFFFFFFFu;
}

} // namespace

std::uint32_t crc32OfFile(const std::filesystem::path& path, const KeepResponsive& keepResponsive) {
    const OpenFile file = openRegularFile(path);
    return file ? crc32OfOpenFile(*file, keepResponsive) : 0;
}

std::string checksumText(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::string crc32Hex(const std::filesystem::path& path, const KeepResponsive& keepResponsive) {
    return checksumText(crc32OfFile(path, keepResponsive));
}

bool checksumEquals(std::string_view recorded, std::string_view expected) {
    // The normal forms compared without making them: the up-to-date check asks this of every
    // entry of the release.
    return !recorded.empty() && equalsIgnoringCase(trimmedSpace(recorded), trimmedSpace(expected));
}

LocalFile compareLocal(const std::filesystem::path& path, const std::string& expected,
                       const KeepResponsive& keepResponsive) {
    // Opened once: what is checked to be a regular file is what is read.
    const OpenFile file = openRegularFile(path);
    if (!file)
        return LocalFile::unreadable;
    return checksumEquals(checksumText(crc32OfOpenFile(*file, keepResponsive)), expected)
               ? LocalFile::matches
               : LocalFile::differs;
}

LocalFile compareLocal(const std::filesystem::path& path, const Sha256Digest& expected,
                       const KeepResponsive& keepResponsive) {
    const OpenFile file = openRegularFile(path);
    if (!file)
        return LocalFile::unreadable;
    const ReadBlock block;
    const Sha256 digest = sha256Start();
    if (!digest) // nothing to prove the bytes with: they are fetched and proved on arrival
        return LocalFile::differs;
    while (const std::size_t read = readFile(*file, block.get(), kBlockSize)) {
        sha256Update(*digest, block.get(), read);
        if (keepResponsive)
            keepResponsive();
    }
    return sha256Finish(*digest) == expected ? LocalFile::matches : LocalFile::differs;
}

bool localMatches(const std::filesystem::path& path, const std::string& expected,
                  const KeepResponsive& keepResponsive) {
    return compareLocal(path, expected, keepResponsive) == LocalFile::matches;
}

} // namespace kelvard

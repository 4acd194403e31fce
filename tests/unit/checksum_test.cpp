#include "integrity/checksum.h"
#include "integrity/crc32_kernels.h"

#include "reference_crc.h"
#include "temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace kelvard {
namespace {

using test::referenceCrc;
using test::referenceCrcUpdate;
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

// A file hashed while another is being hashed (from the caller's keepResponsive) reads into a
// block of its own: the outer file's bytes are not overwritten between its reads.
TEST(Crc32, AFileHashedInsideAnothersPausesLeavesItWhole) {
    TempDir dir;
    std::string outer(1024 * 1024 + 3, '\0');
    std::string inner(300 * 1024, '\0');
    for (std::size_t i = 0; i < outer.size(); ++i)
        outer[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (std::size_t i = 0; i < inner.size(); ++i)
        inner[i] = static_cast<char>((i * 40503u) >> 7);
    writeFile(dir / "outer", outer);
    writeFile(dir / "inner", inner);
    int nested = 0;
    const auto hashInner = [&] {
        EXPECT_EQ(crc32OfFile(dir / "inner", {}), referenceCrc(inner));
        ++nested;
    };
    EXPECT_EQ(crc32OfFile(dir / "outer", hashInner), referenceCrc(outer));
    EXPECT_TRUE(localMatches(dir / "outer", checksumText(referenceCrc(outer)), hashInner));
    EXPECT_GE(nested, 8);
    EXPECT_EQ(crc32OfFile(dir / "outer", {}), referenceCrc(outer)); // and again after
}

// Bytes without short-period patterns, so that a misplaced block or lane changes the result.
std::vector<unsigned char> sampleBytes(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<unsigned char>(x >> 7);
    }
    return bytes;
}

std::string kernelName(Crc32Kernel kernel) {
    switch (kernel) {
    case Crc32Kernel::table:
        return "table";
    case Crc32Kernel::pclmul:
        return "pclmul";
    case Crc32Kernel::vpclmul:
        return "vpclmul";
    }
    return "unknown";
}

class Crc32Kernels : public testing::TestWithParam<Crc32Kernel> {
  protected:
    void SetUp() override {
        if (!crc32KernelSupported(GetParam()))
            GTEST_SKIP() << "this CPU or OS cannot run the " << kernelName(GetParam())
                         << " kernel (cpuid/xgetbv), so it is not tested here";
    }

    std::uint32_t update(std::uint32_t crc, const unsigned char* data, std::size_t size) const {
        return crc32UpdateWith(GetParam(), crc, data, size);
    }

    // Copies `bytes` `offset` bytes past a 64-byte boundary and hashes it there, so the kernel
    // sees every start alignment with the same content.
    std::uint32_t crcAt(const std::vector<unsigned char>& bytes, std::size_t offset,
                        std::uint32_t crc = 0xFFFFFFFFu) {
        buffer_.assign(bytes.size() + 128, 0);
        auto* base = buffer_.data();
        base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64 + offset;
        std::copy(bytes.begin(), bytes.end(), base);
        return update(crc, base, bytes.size());
    }

  private:
    std::vector<unsigned char> buffer_;
};

TEST_P(Crc32Kernels, CheckValues) {
    const struct {
        std::string bytes;
        std::uint32_t crc;
    } cases[] = {
        {"", 0},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(update(0xFFFFFFFFu, data, c.bytes.size()) ^ 0xFFFFFFFFu, c.crc) << c.bytes;
    }
}

TEST_P(Crc32Kernels, ShortLengthsAtEveryMisalignment) {
    // Up to 600 bytes: every path, with every tail length, through the first rounds of the
    // widest loop (256 bytes a round, entered from 512 bytes on).
    const auto all = sampleBytes(600);
    for (std::size_t size = 0; size <= all.size(); ++size) {
        const std::vector<unsigned char> bytes(all.begin(), all.begin() + size);
        const std::uint32_t expected = referenceCrcUpdate(0xFFFFFFFFu, bytes.data(), size);
        for (std::size_t offset = 0; offset < 64; ++offset)
            ASSERT_EQ(crcAt(bytes, offset), expected) << "size " << size << " offset " << offset;
    }
}

TEST_P(Crc32Kernels, LargeLengthsAtSeveralMisalignments) {
    for (std::size_t size :
         {std::size_t{65536}, std::size_t{65536 * 3 + 17}, std::size_t{(1 << 20) + 5}}) {
        const auto bytes = sampleBytes(size, static_cast<std::uint32_t>(size));
        const std::uint32_t expected = referenceCrcUpdate(0xFFFFFFFFu, bytes.data(), size);
        for (std::size_t offset : {0, 1, 3, 8, 15, 16, 31, 32, 47, 63})
            EXPECT_EQ(crcAt(bytes, offset), expected) << "size " << size << " offset " << offset;
    }
}

TEST_P(Crc32Kernels, AnyInitialRegister) {
    const auto bytes = sampleBytes(1000);
    for (std::uint32_t initial :
         {0x00000000u, 0x00000001u, 0x80000000u, 0x12345678u, 0xCBF43926u}) {
        for (std::size_t size : {3u, 16u, 63u, 64u, 255u, 256u, 1000u}) {
            EXPECT_EQ(crcAt({bytes.begin(), bytes.begin() + size}, 5, initial),
                      referenceCrcUpdate(initial, bytes.data(), size))
                << std::hex << "initial " << initial << std::dec << " size " << size;
        }
    }
}

TEST_P(Crc32Kernels, ContinuesAcrossCallsSplitAtOddPoints) {
    const auto bytes = sampleBytes(70001);
    const std::uint32_t whole = referenceCrcUpdate(0xFFFFFFFFu, bytes.data(), bytes.size());
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 2, 3, 17, 33, 63, 65, 127, 129, 255, 257, 4097},
        {15, 16, 64, 192, 256, 320, 1000, 65536},
        {0, 0, 70001},
        {4, 8000, 7, 30001, 11},
    };
    for (const auto& pieces : splits) {
        std::uint32_t crc = 0xFFFFFFFFu;
        std::size_t at = 0;
        for (std::size_t piece : pieces) {
            const std::size_t size = std::min(piece, bytes.size() - at);
            crc = update(crc, bytes.data() + at, size);
            at += size;
        }
        crc = update(crc, bytes.data() + at, bytes.size() - at); // whatever the pieces left
        EXPECT_EQ(crc, whole) << "split starting with " << pieces.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Crc32, Crc32Kernels,
                         testing::Values(Crc32Kernel::table, Crc32Kernel::pclmul,
                                         Crc32Kernel::vpclmul),
                         [](const auto& param) { return kernelName(param.param); });

TEST(Crc32Dispatch, ChoosesTheFastestKernelTheFeaturesAllow) {
    const auto features = [](bool pclmul, bool vpclmul, bool f, bool vl, bool os) {
        Crc32CpuFeatures result;
        result.pclmulqdq = pclmul;
        result.vpclmulqdq = vpclmul;
        result.avx512f = f;
        result.avx512vl = vl;
        result.osAvx512State = os;
        return result;
    };
    const struct {
        Crc32CpuFeatures features;
        Crc32Kernel kernel;
    } cases[] = {
        {features(false, false, false, false, false), Crc32Kernel::table},
        {features(true, false, false, false, false), Crc32Kernel::pclmul},
        {features(true, true, true, true, true), Crc32Kernel::vpclmul},
        // AVX-512 listed by cpuid but its registers not saved by the OS: unusable.
        {features(true, true, true, true, false), Crc32Kernel::pclmul},
        {features(true, false, true, true, true), Crc32Kernel::pclmul}, // no VPCLMULQDQ
        {features(true, true, false, true, true), Crc32Kernel::pclmul}, // no AVX-512F
        {features(true, true, true, false, true), Crc32Kernel::pclmul}, // no AVX-512VL
        {features(false, true, true, true, true), Crc32Kernel::table},  // no PCLMULQDQ
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseCrc32Kernel(c.features), c.kernel)
            << c.features.pclmulqdq << c.features.vpclmulqdq << c.features.avx512f
            << c.features.avx512vl << c.features.osAvx512State;
    }
}

TEST(Crc32Dispatch, UsesAKernelThatAgreesWithTheTable) {
    const Crc32Kernel chosen = crc32DispatchedKernel();
    std::cout << "crc32Update uses the " << kernelName(chosen) << " kernel\n";
    const auto bytes = sampleBytes(100003);
    EXPECT_EQ(crc32Update(0x5A5A5A5Au, bytes.data(), bytes.size()),
              crc32UpdateWith(Crc32Kernel::table, 0x5A5A5A5Au, bytes.data(), bytes.size()));
}

#ifdef __linux__
// The kernel the launcher picks from cpuid is the one the operating system's own view of the
// processor allows: Linux lists a feature in /proc/cpuinfo only when it can be used (AVX-512
// only when the kernel saves its registers).
TEST(Crc32Dispatch, PicksWhatTheSystemSaysTheProcessorCanDo) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && !line.starts_with("flags"))
        continue;
    if (!line.starts_with("flags"))
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    std::istringstream words(line.substr(line.find(':') + 1));
    const std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
    Crc32CpuFeatures listed;
    listed.pclmulqdq = flags.count("pclmulqdq") > 0;
    listed.vpclmulqdq = flags.count("vpclmulqdq") > 0;
    listed.avx512f = flags.count("avx512f") > 0;
    listed.avx512vl = flags.count("avx512vl") > 0;
    listed.osAvx512State = listed.avx512f;
    EXPECT_EQ(crc32DispatchedKernel(), chooseCrc32Kernel(listed))
        << "dispatched " << kernelName(crc32DispatchedKernel()) << ", the system allows "
        << kernelName(chooseCrc32Kernel(listed));
}
#endif

// Not a test but a measurement, run on request only (the Windows build under Wine has no
// benchmark library): --gtest_also_run_disabled_tests --gtest_filter='*Crc32Throughput*'.
// Alternates the table loop and crc32Update over one 16 MiB buffer and prints the medians.
TEST(Crc32Throughput, DISABLED_TableAgainstDispatch) {
    const auto bytes = sampleBytes(std::size_t{16} << 20);
    using Clock = std::chrono::steady_clock;
    const auto seconds = [&](auto&& run, std::uint32_t& crc) {
        const auto start = Clock::now();
        for (int i = 0; i < 4; ++i)
            crc = run(crc, bytes.data(), bytes.size());
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> table, dispatch;
    for (int round = 0; round < 9; ++round) {
        std::uint32_t tableCrc = 0xFFFFFFFFu, dispatchCrc = 0xFFFFFFFFu;
        table.push_back(seconds(crc32UpdateTable, tableCrc));
        dispatch.push_back(seconds(crc32Update, dispatchCrc));
        ASSERT_EQ(dispatchCrc, tableCrc) << "round " << round;
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double gigabytes = 4.0 * static_cast<double>(bytes.size()) / 1e9;
    const double tableRate = gigabytes / median(table), dispatchRate = gigabytes / median(dispatch);
    std::cout << "table loop " << tableRate << " GB/s, crc32Update ("
              << kernelName(crc32DispatchedKernel()) << ") " << dispatchRate << " GB/s, ratio "
              << dispatchRate / tableRate << "\n";
}

#ifndef _WIN32
// A pipe where a file should be is not a file: it is neither hashed nor waited on (opening it
// for reading would wait for a writer).
TEST(Crc32, PipeIsNoFile) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(crc32OfFile(dir / "pipe", {}), 0u);
    EXPECT_FALSE(localMatches(dir / "pipe", "0", {}));
}
#endif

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

// What the run counts as read: a file that was there, whether it matched or not.
TEST(CompareLocal, TellsAFileNotThereFromOneThatDiffers) {
    TempDir dir;
    writeFile(dir / "abc", "abc");
    std::filesystem::create_directories(dir / "sub");
    const struct {
        const char* name;
        const char* expected;
        LocalFile found;
    } cases[] = {{"abc", "352441c2", LocalFile::matches},
                 {"abc", "1", LocalFile::differs},
                 {"sub", "0", LocalFile::unreadable},
                 {"missing", "0", LocalFile::unreadable}};
    for (const auto& c : cases)
        EXPECT_EQ(compareLocal(dir / c.name, c.expected, {}), c.found) << c.name;
}

} // namespace
} // namespace kelvard

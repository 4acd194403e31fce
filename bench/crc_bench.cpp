// CRC-32 throughput of the launcher's crc32Update, of each of its kernels forced, of zlib's crc32
// and of libdeflate's libdeflate_crc32, all over the same buffer in one run. The first argument
// is the length, the second how many bytes past a 64-byte boundary the data starts. For ratios,
// run with repetitions interleaved, so that every implementation sees the same machine load:
//
//     crc_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//               --benchmark_enable_random_interleaving=true
#include "integrity/checksum.h"
#include "integrity/crc32_kernels.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

namespace {

constexpr std::size_t kBufferSize = std::size_t{16} << 20;

// One buffer, 64-byte aligned plus room for the offsets, shared by every benchmark.
const unsigned char* buffer() {
    static const auto storage = [] {
        auto bytes = std::make_unique<unsigned char[]>(kBufferSize + 128);
        std::uint32_t x = 2463534242u;
        for (std::size_t i = 0; i < kBufferSize + 128; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            bytes[i] = static_cast<unsigned char>(x);
        }
        return bytes;
    }();
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    return storage.get() + (64 - address % 64) % 64;
}

// Runs `crc(data, size)`, which returns the finished CRC-32, over the benchmark's slice.
template <typename Crc> void run(benchmark::State& state, Crc crc) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const unsigned char* data = buffer() + state.range(1);
    for (auto _ : state) {
        std::uint32_t value = crc(data, size);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

std::uint32_t launcher(const unsigned char* data, std::size_t size) {
    return kelvard::crc32Update(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

std::uint32_t zlib(const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

std::uint32_t libdeflate(const unsigned char* data, std::size_t size) {
    return libdeflate_crc32(0, data, size);
}

void launcherCrc(benchmark::State& state) {
    run(state, launcher);
}

void zlibCrc(benchmark::State& state) {
    run(state, zlib);
}

void libdeflateCrc(benchmark::State& state) {
    run(state, libdeflate);
}

void kernelCrc(benchmark::State& state, kelvard::Crc32Kernel kernel) {
    if (!kelvard::crc32KernelSupported(kernel)) {
        state.SkipWithError("this CPU cannot run this kernel");
        return;
    }
    run(state, [kernel](const unsigned char* data, std::size_t size) {
        return kelvard::crc32UpdateWith(kernel, 0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
    });
}

// Every implementation must give the same value before any is timed.
bool sameResults() {
    const unsigned char* data = buffer() + 1;
    const std::size_t size = kBufferSize - 1;
    const std::uint32_t expected = zlib(data, size);
    bool same = launcher(data, size) == expected && libdeflate(data, size) == expected;
    for (auto kernel : {kelvard::Crc32Kernel::table, kelvard::Crc32Kernel::pclmul,
                        kelvard::Crc32Kernel::vpclmul}) {
        if (kelvard::crc32KernelSupported(kernel))
            same = same && (kelvard::crc32UpdateWith(kernel, 0xFFFFFFFFu, data, size) ^
                            0xFFFFFFFFu) == expected;
    }
    return same;
}

// In cache (4 KiB, 64 KiB) and beyond it (16 MiB), each from a 64-byte boundary and one byte
// past it, where every wide load straddles two cache lines.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"size", "offset"});
    for (std::int64_t size : {std::int64_t{4096}, std::int64_t{65536}, std::int64_t{1} << 24}) {
        for (std::int64_t offset : {0, 1})
            benchmark->Args({size, offset});
    }
}

} // namespace

BENCHMARK(launcherCrc)->Apply(sizes);
BENCHMARK_CAPTURE(kernelCrc, table, kelvard::Crc32Kernel::table)->Apply(sizes);
BENCHMARK_CAPTURE(kernelCrc, pclmul, kelvard::Crc32Kernel::pclmul)->Apply(sizes);
BENCHMARK_CAPTURE(kernelCrc, vpclmul, kelvard::Crc32Kernel::vpclmul)->Apply(sizes);
BENCHMARK(zlibCrc)->Apply(sizes);
BENCHMARK(libdeflateCrc)->Apply(sizes);

int main(int argc, char** argv) {
    if (!sameResults()) {
        std::fputs("the CRC-32 implementations disagree\n", stderr);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

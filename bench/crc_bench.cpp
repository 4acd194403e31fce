// CRC-32 throughput of the launcher's checksum code against zlib's crc32 on the same buffer,
// in one run. Both must agree; the launcher's should be in the same league.
#include "local/checksum.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

namespace {

std::vector<unsigned char> sample(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

void launcherCrc(benchmark::State& state) {
    const auto bytes = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::uint32_t crc = kelvard::crc32Update(0xFFFFFFFFu, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(crc ^= 0xFFFFFFFFu);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void zlibCrc(benchmark::State& state) {
    const auto bytes = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        uLong crc = crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

bool sameResult() {
    const auto bytes = sample(1 << 20);
    return (kelvard::crc32Update(0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu) ==
           crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
}

} // namespace

BENCHMARK(launcherCrc)->Arg(65536)->Arg(1 << 24);
BENCHMARK(zlibCrc)->Arg(65536)->Arg(1 << 24);

int main(int argc, char** argv) {
    if (!sameResult())
        return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

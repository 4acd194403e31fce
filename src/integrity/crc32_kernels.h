// The CRC-32 implementations behind crc32Update, for its dispatch, the tests and the benchmark:
// not part of the launcher's interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Only x86-64 with GCC or Clang has the carry-less-multiply kernels (src/integrity/crc32_x86.cpp);
// everywhere else the table loop is all there is.
#if defined(__x86_64__) && defined(__GNUC__)
#define KELVARD_CRC32_X86 1
#else
#define KELVARD_CRC32_X86 0
#endif

namespace kelvard {

enum class Crc32Kernel {
    table,   // slicing by sixteen, any CPU
    pclmul,  // PCLMULQDQ, 128-bit folding
    vpclmul, // VPCLMULQDQ with AVX-512, 512-bit folding
};

// What the kernels need from the CPU and the operating system.
struct Crc32CpuFeatures {
    bool pclmulqdq = false;
    bool vpclmulqdq = false;
    bool avx512f = false;
    bool avx512vl = false;
    // The OS saves the AVX-512 registers across context switches (XCR0 through xgetbv); the
    // instructions fault without it even when cpuid lists them.
    bool osAvx512State = false;
};

// The fastest kernel that `features` allow.
Crc32Kernel chooseCrc32Kernel(const Crc32CpuFeatures& features);

// What this CPU offers; all false off x86-64.
Crc32CpuFeatures detectCrc32CpuFeatures();

// Whether this CPU and OS can run `kernel`.
bool crc32KernelSupported(Crc32Kernel kernel);

// The kernel crc32Update uses on this machine, chosen once.
Crc32Kernel crc32DispatchedKernel();

// crc32Update through one kernel; only for a kernel that crc32KernelSupported allows.
std::uint32_t crc32UpdateWith(Crc32Kernel kernel, std::uint32_t crc, const unsigned char* data,
                              std::size_t size);

// The kernels themselves, same contract as crc32Update.
std::uint32_t crc32UpdateTable(std::uint32_t crc, const unsigned char* data, std::size_t size);
#if KELVARD_CRC32_X86
std::uint32_t crc32UpdatePclmul(std::uint32_t crc, const unsigned char* data, std::size_t size);
std::uint32_t crc32UpdateVpclmul(std::uint32_t crc, const unsigned char* data, std::size_t size);
#endif

} // namespace kelvard

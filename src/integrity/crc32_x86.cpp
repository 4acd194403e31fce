// CRC-32 by carry-less multiplication on x86-64: PCLMULQDQ folds 128 bits at a time,
// VPCLMULQDQ with AVX-512 folds 512. Every function that uses an instruction beyond the x86-64
// baseline carries its own target attribute, so this file needs no -m flags and the program
// still starts on a CPU without them; crc32Update (checksum.cpp) calls these kernels only after
// detectCrc32CpuFeatures found what they need.
#include "integrity/crc32_kernels.h"

#if KELVARD_CRC32_X86

#include <cpuid.h>
#include <immintrin.h>

#include <initializer_list>

namespace kelvard {

namespace {

// ---- Folding constants ----------------------------------------------------------------------
//
// The CRC register is the message M(x), with the register XORed into its first 32 bits, times
// x^32 modulo P(x) = x^32 + x^26 + x^23 + ... + x + 1. Its coefficients are stored reflected:
// the first bit of the message (bit 0 of its first byte) is the highest power. A 128-bit vector
// loaded from 16 message bytes therefore holds bit j as the coefficient of x^(127-j), and a
// 64-bit lane holds bit j as the coefficient of x^(63-j).
//
// Folding keeps a vector A congruent to the message read so far. Reading D more bits turns it
// into A·x^D + B; with A = H·x^64 + L (H the low lane, L the high one) that is
// H·x^(D+64) + L·x^D + B, and each product is a 64-bit lane times a 32-bit constant
// x^(D+64) mod P or x^D mod P, so the sum fits 128 bits again. PCLMULQDQ multiplies two
// reflected 64-bit lanes into a reflected 128-bit product whose bit 127 is always zero: the
// product comes out multiplied by x. Hence the constant that multiplies a lane by x^e is
// x^(e-1) mod P, reflected into the 64-bit lane (its 32 coefficients land in bits 32..63).

// P in normal order: bit d is the coefficient of x^d.
constexpr std::uint64_t kPolynomial = 0x104C11DB7u;

// x^n mod P, normal order, by multiplying 1 by x n times.
constexpr std::uint32_t xPowerModP(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32)
            r ^= kPolynomial;
    }
    return static_cast<std::uint32_t>(r);
}

// floor(x^64 / P), normal order (33 bits), by long division.
constexpr std::uint64_t quotientX64ByP() {
    std::uint64_t top = std::uint64_t{1} << 32; // the dividend's coefficients x^64..x^32
    std::uint64_t quotient = 0;
    for (int i = 32; i >= 0; --i) {
        if (top >> 32) {
            quotient |= std::uint64_t{1} << i;
            top ^= kPolynomial;
        }
        top <<= 1;
    }
    return quotient;
}

constexpr std::uint64_t reflect(std::uint64_t value, unsigned bits) {
    std::uint64_t out = 0;
    for (unsigned i = 0; i < bits; ++i)
        out |= ((value >> i) & 1) << (bits - 1 - i);
    return out;
}

// The lane constant that multiplies by x^e (see above).
constexpr std::uint64_t timesXPower(unsigned e) {
    return reflect(xPowerModP(e - 1), 64);
}

// Moving a vector up by D bits: `first` multiplies its low lane H (the first eight bytes) by
// x^(D+64), `second` its high lane L by x^D.
struct FoldConstants {
    std::uint64_t first, second;
};
constexpr FoldConstants foldBy(unsigned bits) {
    return {timesXPower(bits + 64), timesXPower(bits)};
}

// Barrett reduction of a 64-bit S (reflected) to S mod P: with mu = floor(x^64 / P), the quotient
// floor(S / P) is exactly floor(floor(S / x^32) · mu / x^32) for any S of degree below 64, and
// S mod P is the low 32 coefficients of S + quotient·P. Both multiplications take the 33-bit mu
// and P as lanes shifted by x^31, so that together with the x^32 of the 32-bit operand and the
// product's extra x each product is exactly 64 bits up in the 128-bit result: its low lane.
constexpr std::uint64_t kBarrettMu = reflect(quotientX64ByP() << 31, 64);
constexpr std::uint64_t kBarrettP = reflect(kPolynomial << 31, 64);

// A second derivation to check the first: the reflected register stepped one zero bit at a time
// from x^0 with the reflected polynomial 0xEDB88320, the way a bitwise CRC runs.
constexpr std::uint32_t reflectedXPowerModP(unsigned n) {
    std::uint32_t r = 0x80000000u;
    for (unsigned i = 0; i < n; ++i)
        r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    return r;
}

// mu·P + (x^64 mod P) must be x^64: the carry-less product's bits 64 and up, then below.
constexpr bool barrettQuotientIsExact() {
    const std::uint64_t mu = quotientX64ByP();
    std::uint64_t low = 0, high = 0;
    for (unsigned i = 0; i < 33; ++i) {
        if ((mu >> i) & 1) {
            low ^= kPolynomial << i;
            high ^= i == 0 ? 0 : kPolynomial >> (64 - i);
        }
    }
    return high == 1 && (low ^ xPowerModP(64)) == 0;
}

// Every x^(e-1) that timesXPower is asked for below.
constexpr bool derivationsAgree() {
    for (unsigned d : {128u, 256u, 384u, 512u, 1024u, 2048u}) {
        for (unsigned e : {d, d + 64}) {
            if (reflect(xPowerModP(e - 1), 32) != reflectedXPowerModP(e - 1))
                return false;
        }
    }
    return reflect(xPowerModP(63), 32) == reflectedXPowerModP(63) &&
           reflect(xPowerModP(95), 32) == reflectedXPowerModP(95);
}

static_assert(derivationsAgree());
static_assert(barrettQuotientIsExact());
static_assert(reflect(0xEDB88320u, 32) == (kPolynomial & 0xFFFFFFFFu));
// The published forms of the Barrett constants for this polynomial.
static_assert(kBarrettMu == 0x1F7011641u && kBarrettP == 0x1DB710641u);

// ---- 128-bit folding --------------------------------------------------------------------------

// Helpers are always inlined: they run inside kernels compiled for wider targets, and passing
// vectors through real calls would spill them to the stack.
#define KELVARD_PCLMUL gnu::target("pclmul"), gnu::always_inline

[[KELVARD_PCLMUL]] inline __m128i constants128(FoldConstants k) {
    return _mm_set_epi64x(static_cast<long long>(k.second), static_cast<long long>(k.first));
}

[[KELVARD_PCLMUL]] inline __m128i load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[KELVARD_PCLMUL]] inline __m128i fold128(__m128i a, __m128i k, __m128i next) {
    const __m128i first = _mm_clmulepi64_si128(a, k, 0x00);
    const __m128i second = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(first, second), next);
}

// The register after a message whose folded remainder is `v`: v·x^32 mod P.
[[KELVARD_PCLMUL]] inline std::uint32_t reduce128(__m128i v) {
    // v·x^32 = H·x^96 + L·x^32; H·x^96 mod P is a 64-bit times 32-bit product of degree < 96, and
    // L·x^32 is L moved down 32 bits, so R below has degree < 96 (its bits 0..31 are zero).
    const __m128i k = _mm_set_epi64x(static_cast<long long>(timesXPower(64)),
                                     static_cast<long long>(timesXPower(96)));
    __m128i r = _mm_clmulepi64_si128(v, k, 0x00);
    r = _mm_xor_si128(r, _mm_slli_si128(_mm_srli_si128(v, 8), 4));
    // R = R_hi·x^64 + R_lo with R_hi the 32 coefficients in the low lane: fold it into the high
    // lane, which then holds S, of degree < 64 and congruent to v·x^32.
    const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x10), r);
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(kBarrettP), static_cast<long long>(kBarrettMu));
    const __m128i low32 = _mm_set_epi64x(0, 0xFFFFFFFF);
    const __m128i sLane = _mm_srli_si128(s, 8);
    // floor(S / x^32) · mu, whose top 32 coefficients are the quotient.
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(sLane, low32), barrett, 0x00);
    quotient = _mm_and_si128(quotient, low32);
    const __m128i product = _mm_clmulepi64_si128(quotient, barrett, 0x10);
    const auto remainder =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(product, sLane)));
    return static_cast<std::uint32_t>(remainder >> 32);
}

// From one folded vector over the bytes before `data`: the rest in 16-byte steps, then the
// reduction, then the last few bytes by table.
[[KELVARD_PCLMUL]] inline std::uint32_t finish128(__m128i x, const unsigned char* data,
                                                  std::size_t size) {
    const __m128i k = constants128(foldBy(128));
    for (; size >= 16; data += 16, size -= 16)
        x = fold128(x, k, load128(data));
    return crc32UpdateTable(reduce128(x), data, size);
}

// The register enters the message as the XOR of its first four bytes.
[[KELVARD_PCLMUL]] inline __m128i firstBlock128(std::uint32_t crc, const unsigned char* data) {
    return _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
}

// ---- 512-bit folding --------------------------------------------------------------------------

#define KELVARD_VPCLMUL gnu::target("avx512f,avx512vl,vpclmulqdq,pclmul")

// GCC 12 warns that the "undefined" source operand of _mm512_broadcast_i32x4,
// _mm512_extracti32x4_epi32 and _mm512_castsi512_si128 may be used uninitialised (GCC bug
// 105593), so these helpers avoid them.
[[KELVARD_VPCLMUL, gnu::always_inline]] inline __m512i constants512(FoldConstants k) {
    const auto first = static_cast<long long>(k.first), second = static_cast<long long>(k.second);
    return _mm512_set_epi64(second, first, second, first, second, first, second, first);
}

template <int index> [[KELVARD_VPCLMUL, gnu::always_inline]] inline __m128i lane(__m512i z) {
    return _mm512_maskz_extracti32x4_epi32(0xF, z, index);
}

[[KELVARD_VPCLMUL, gnu::always_inline]] inline __m512i load512(const unsigned char* p) {
    return _mm512_loadu_si512(p);
}

[[KELVARD_VPCLMUL, gnu::always_inline]] inline __m512i fold512(__m512i a, __m512i k, __m512i next) {
    // 0x96: the three-way XOR.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                     _mm512_clmulepi64_epi128(a, k, 0x11), next, 0x96);
}

// The four 128-bit lanes of `z`, consecutive in the message, folded into one: lane i moves up
// by 128·(3-i) bits.
[[KELVARD_VPCLMUL, gnu::always_inline]] inline __m128i lanesTo128(__m512i z) {
    const FoldConstants k384 = foldBy(384), k256 = foldBy(256), k128 = foldBy(128);
    // The last lane's constants are zero: it is added as it is.
    const __m512i k = _mm512_set_epi64(
        0, 0, static_cast<long long>(k128.second), static_cast<long long>(k128.first),
        static_cast<long long>(k256.second), static_cast<long long>(k256.first),
        static_cast<long long>(k384.second), static_cast<long long>(k384.first));
    const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(z, k, 0x00),
                                           _mm512_clmulepi64_epi128(z, k, 0x11));
    const __m128i sum =
        _mm_ternarylogic_epi64(lane<0>(moved), lane<1>(moved), lane<2>(moved), 0x96);
    return _mm_ternarylogic_epi64(sum, lane<3>(moved), lane<3>(z), 0x96);
}

} // namespace

[[gnu::target("pclmul")]] std::uint32_t
crc32UpdatePclmul(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    if (size < 16)
        return crc32UpdateTable(crc, data, size);
    __m128i x0 = firstBlock128(crc, data);
    data += 16;
    size -= 16;
    if (size >= 112) {
        // Eight independent accumulators, 128 bytes apart, so that the multiplier's latency
        // overlaps instead of chaining.
        constexpr int kLanes = 8;
        __m128i x[kLanes];
        x[0] = x0;
#pragma GCC unroll 8
        for (int i = 1; i < kLanes; ++i)
            x[i] = load128(data + 16 * (i - 1));
        data += 16 * (kLanes - 1);
        size -= 16 * (kLanes - 1);
        const __m128i k1024 = constants128(foldBy(1024));
        for (; size >= 16 * kLanes; data += 16 * kLanes, size -= 16 * kLanes) {
#pragma GCC unroll 8
            for (int i = 0; i < kLanes; ++i)
                x[i] = fold128(x[i], k1024, load128(data + 16 * i));
        }
        const __m128i k128 = constants128(foldBy(128));
        x0 = x[0];
#pragma GCC unroll 8
        for (int i = 1; i < kLanes; ++i)
            x0 = fold128(x0, k128, x[i]);
    }
    return finish128(x0, data, size);
}

[[KELVARD_VPCLMUL]] std::uint32_t crc32UpdateVpclmul(std::uint32_t crc, const unsigned char* data,
                                                     std::size_t size) {
    if (size < 64) {
        if (size < 16)
            return crc32UpdateTable(crc, data, size);
        const __m128i x = firstBlock128(crc, data);
        return finish128(x, data + 16, size - 16);
    }
    __m512i z0 = _mm512_xor_si512(load512(data),
                                  _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    data += 64;
    size -= 64;
    const __m512i k512 = constants512(foldBy(512));
    if (size >= 192) {
        // Four accumulators of four lanes: 256 bytes per round, each lane 2048 bits behind
        // the one it folds into.
        __m512i z1 = load512(data), z2 = load512(data + 64), z3 = load512(data + 128);
        data += 192;
        size -= 192;
        const __m512i k2048 = constants512(foldBy(2048));
        for (; size >= 256; data += 256, size -= 256) {
            z0 = fold512(z0, k2048, load512(data));
            z1 = fold512(z1, k2048, load512(data + 64));
            z2 = fold512(z2, k2048, load512(data + 128));
            z3 = fold512(z3, k2048, load512(data + 192));
        }
        z0 = fold512(fold512(fold512(z0, k512, z1), k512, z2), k512, z3);
    }
    for (; size >= 64; data += 64, size -= 64)
        z0 = fold512(z0, k512, load512(data));
    return finish128(lanesTo128(z0), data, size);
}

Crc32CpuFeatures detectCrc32CpuFeatures() {
    Crc32CpuFeatures features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return features;
    features.pclmulqdq = (ecx & bit_PCLMUL) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        features.avx512f = (ebx & bit_AVX512F) != 0;
        features.avx512vl = (ebx & bit_AVX512VL) != 0;
        features.vpclmulqdq = (ecx & bit_VPCLMULQDQ) != 0;
    }
    if (osxsave) {
        // xgetbv faults unless the OS set OSXSAVE. XCR0 bits: 1 SSE, 2 AVX, 5 opmask,
        // 6 upper halves of ZMM0-15, 7 ZMM16-31.
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        features.osAvx512State = (low & 0xE6u) == 0xE6u;
    }
    return features;
}

} // namespace kelvard

#endif

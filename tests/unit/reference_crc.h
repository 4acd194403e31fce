// CRC-32 bit by bit, straight from its definition: the tests' own reference, independent of
// the table-driven code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvard::test {

// The register after `size` more bytes, as crc32Update continues it.
inline std::uint32_t referenceCrcUpdate(std::uint32_t crc, const unsigned char* data,
                                        std::size_t size) {
    for (std::size_t n = 0; n < size; ++n) {
        crc ^= data[n];
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

inline std::uint32_t referenceCrc(const std::string& bytes) {
    return ~referenceCrcUpdate(0xFFFFFFFFu, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
}

} // namespace kelvard::test

// CRC-32 bit by bit, straight from its definition: the tests' own reference, independent of
// the table-driven code under test.
#pragma once

#include <cstdint>
#include <string>

namespace kelvard::test {

inline std::uint32_t referenceCrc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

} // namespace kelvard::test

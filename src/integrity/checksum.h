// CRC-32 (ISO-HDLC: the CRC of zip, gzip and PNG) of files on disk, as checksum text.
#pragma once

#include "common/callbacks.h"
#include "integrity/crypto.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvard {

// Continues a CRC-32 register over `size` bytes. Start with 0xFFFFFFFF and complement the
// final register.
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t size);

// The CRC-32 of the file's bytes; 0 when it names no regular file or cannot be opened (so a
// pipe or a device is never waited on). A read error part-way ends the hash with the bytes
// read until then. `keepResponsive` (when set) runs between blocks, so a large file does not
// freeze the window.
std::uint32_t crc32OfFile(const std::filesystem::path& path, const KeepResponsive& keepResponsive);

// Lower-case hexadecimal without prefix or leading zeros ("0" for zero).
std::string checksumText(std::uint32_t value);
std::string crc32Hex(const std::filesystem::path& path, const KeepResponsive& keepResponsive);

// False when `recorded` is empty; otherwise whether both normal forms are equal.
bool checksumEquals(std::string_view recorded, std::string_view expected);

// What stands at `path` against a checksum: no regular file to read, or one read whole whose
// checksum text equals `expected` or not. Runs `keepResponsive` between blocks.
enum class LocalFile { unreadable, matches, differs };
LocalFile compareLocal(const std::filesystem::path& path, const std::string& expected,
                       const KeepResponsive& keepResponsive);

// The same against a SHA-256: what a release signed by its publisher vouches for, where a
// CRC-32 that matches proves nothing against bytes made to match it.
LocalFile compareLocal(const std::filesystem::path& path, const Sha256Digest& expected,
                       const KeepResponsive& keepResponsive);

// Whether `path` is a regular file whose checksum text equals `expected` (compareLocal).
bool localMatches(const std::filesystem::path& path, const std::string& expected,
                  const KeepResponsive& keepResponsive);

} // namespace kelvard

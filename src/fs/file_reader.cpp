/*
 * Collects a regular file's bytes block by block through the platform's reader.
 */
#include "fs/file_reader.h"

namespace kelvard {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const OpenFile file = openRegularFile(path);
    if (!file)
        return std::nullopt;
    std::string bytes;
    unsigned char block[16384];
    while (const std::size_t got = readFile(*file, block, sizeof block))
        bytes.append(reinterpret_cast<const char*>(block), got);
    // A count of 0 also ends the loop on a read error; the partial bytes are then dropped.
    if (readFailed(*file))
        return std::nullopt;
    return bytes;
}

} // namespace kelvard

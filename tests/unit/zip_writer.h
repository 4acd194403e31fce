// Zip archives for the C++ tests: stored entries, written without any outside tool, so the
// same archives serve the Linux and the Windows builds.
#pragma once

#include "reference_crc.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvard::test {

namespace zip {

inline void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Names beyond ASCII are marked as UTF-8, as every current zip tool marks them: readers then
// convert them, rather than taking the bytes as they stand.
inline std::uint32_t utf8Flag(const std::string& name) {
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? 0 : 0x800;
}

// The fields a local header and a central directory record share, from "version needed" on.
inline void putCommon(std::string& out, const std::string& name, const std::string& data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    put(out, 20, 2);                                      // version needed
    put(out, utf8Flag(name), 2);                          // flags
    put(out, 0, 2);                                       // method: stored
    put(out, 0, 4);                                       // time and date
    put(out, referenceCrc(data), 4);                      //
    put(out, size, 4);                                    // compressed size
    put(out, size, 4);                                    // size
    put(out, static_cast<std::uint32_t>(name.size()), 2); //
    put(out, 0, 2);                                       // extra field length
}

} // namespace zip

// A zip of (name, content) entries in order. Names are stored as given, "../" included, so
// tests can offer archives that try to escape.
inline std::string zipBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body, directory;
    for (const auto& [name, data] : entries) {
        const auto offset = static_cast<std::uint32_t>(body.size());
        zip::put(body, 0x04034B50, 4);
        zip::putCommon(body, name, data);
        body += name + data;
        zip::put(directory, 0x02014B50, 4);
        zip::put(directory, 20, 2); // version made by
        zip::putCommon(directory, name, data);
        zip::put(directory, 0, 2); // comment length
        zip::put(directory, 0, 2); // disk
        zip::put(directory, 0, 2); // internal attributes
        zip::put(directory, 0, 4); // external attributes
        zip::put(directory, offset, 4);
        directory += name;
    }
    const auto count = static_cast<std::uint32_t>(entries.size());
    std::string end;
    zip::put(end, 0x06054B50, 4);
    zip::put(end, 0, 4); // this disk, the directory's disk
    zip::put(end, count, 2);
    zip::put(end, count, 2);
    zip::put(end, static_cast<std::uint32_t>(directory.size()), 4);
    zip::put(end, static_cast<std::uint32_t>(body.size()), 4);
    zip::put(end, 0, 2); // comment length
    return body + directory + end;
}

} // namespace kelvard::test

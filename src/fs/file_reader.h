// Reading regular files in large blocks straight from the system, for checksums (the
// launcher's, and the release command's hashing and copying): no stream buffer in between,
// and nothing that could block on a pipe or a device. One implementation per platform:
// file_reader_posix.cpp, file_reader_win32.cpp.
//
// The state files have their own reader (guard.h readRegularFile): it must refuse a link,
// where this one follows the player's links, and on Windows what counts as a link is the
// guards' rule (symbolic links and junctions by their reparse tag, other reparse points being
// plain files), decided before anything is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kelvard {

// One open file; private to the platform file.
struct RegularFile;

void closeFile(RegularFile* file);

struct FileCloser {
    void operator()(RegularFile* file) const { closeFile(file); }
};
using OpenFile = std::unique_ptr<RegularFile, FileCloser>;

// The file at `path` opened for reading, symbolic links followed; empty when the path names
// no regular file (missing, a directory, a pipe, a device) or it cannot be opened.
OpenFile openRegularFile(const std::filesystem::path& path);

// Reads up to `size` bytes into `buffer`: the count read, 0 at the end of the file or on a
// read error.
std::size_t readFile(RegularFile& file, unsigned char* buffer, std::size_t size);

// Reads up to `size` bytes from `offset` on (pread, or ReadFile at an offset): the count read,
// 0 at the end of the file or on a read error. For a file read here and there once it was
// read through: where readFile would go on afterwards is the platform's.
std::size_t readFileAt(RegularFile& file, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size);

// Whether the last readFile or readFileAt gave 0 for a read error rather than for the end of the
// file.
bool readFailed(const RegularFile& file);

// The whole file at `path` (links followed), read as above; nothing when it names no regular
// file or a read fails. For small files: text the release command keeps in its store.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

} // namespace kelvard

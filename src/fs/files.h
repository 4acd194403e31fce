// The file-system steps of the update that portable code takes, straight from the system. On
// Windows the C runtime under std::filesystem refuses any path holding '?' (its stat takes it
// for a wildcard), so it cannot take the extended-length paths the launcher works with, and
// its directory listing stops at MAX_PATH. One implementation per platform: files_win32.cpp,
// files_posix.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvard {

// What stands at a path, links followed.
enum class FileType { missing, regular, directory, other, unreadable };
FileType fileType(const std::filesystem::path& path);

// Makes the directory and every missing directory above it. True when it is a directory.
bool makeDirectories(const std::filesystem::path& directory);

// Removes a file or an empty directory. True when nothing is left at the path.
bool removeFile(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file at `to`. True when it was renamed.
bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The size of a regular file; 0 when it has none or cannot be asked.
std::uint64_t fileSize(const std::filesystem::path& path);

// The bytes this user may still write on the disk that holds the directory; nothing when the
// system cannot tell.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& directory);

// Whether the directory holds anything; nothing when it cannot be listed.
std::optional<bool> holdsEntries(const std::filesystem::path& directory);

} // namespace kelvard

// The file-system steps over std::filesystem, whose POSIX paths have no length limit of their
// own.
#include "fs/files.h"

namespace kelvard {

namespace fs = std::filesystem;

FileType fileType(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // The type decides before the error does, since status() can set an error for a path that is
    // merely missing. A link whose target is gone counts as missing too.
    switch (status.type()) {
    case fs::file_type::not_found:
        return FileType::missing;
    case fs::file_type::regular:
        return FileType::regular;
    case fs::file_type::directory:
        return FileType::directory;
    case fs::file_type::none:
    case fs::file_type::unknown:
        return FileType::unreadable;
    default:
        return error ? FileType::unreadable : FileType::other;
    }
}

bool makeDirectories(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    // create_directories returns false for a directory that already existed, so the path itself is
    // asked instead.
    return fileType(directory) == FileType::directory;
}

bool removeFile(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    // Removing a path that is already gone sets no error and so counts as success.
    return !error;
}

bool renameFile(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return !error;
}

std::uint64_t fileSize(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // On failure file_size returns the largest uintmax_t, which would pass for a huge file.
    return error ? 0 : size;
}

std::optional<std::uint64_t> freeSpace(const fs::path& directory) {
    std::error_code error;
    const fs::space_info space = fs::space(directory, error);
    if (error)
        return std::nullopt;
    // `available`, unlike `free`, leaves out blocks reserved for privileged processes.
    return space.available;
}

std::optional<bool> holdsEntries(const fs::path& directory) {
    std::error_code error;
    const bool empty = fs::is_empty(directory, error);
    // is_empty returns false on failure, which negated would read as "holds entries".
    if (error)
        return std::nullopt;
    return !empty;
}

} // namespace kelvard

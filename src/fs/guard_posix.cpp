// The guards over POSIX calls: lstat to see links as links, O_NOFOLLOW and O_NONBLOCK so an
// open never passes through a link nor waits for a FIFO's writer.
#include "fs/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvard {

namespace fs = std::filesystem;

struct AppendFile {
    int fd;
};

namespace {

// Closes a descriptor on every path out of a function.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Removes a file, a link (as a link), a FIFO or a device node at `path`; never a directory.
void removeEntry(const fs::path& path) {
    unlink(path.c_str());
}

// Everything of an open file from `offset` to its end; nothing on a read error.
std::optional<std::string> readFrom(int fd, std::uint64_t offset) {
    std::string bytes;
    char block[16384];
    for (;;) {
        const ssize_t got =
            pread(fd, block, sizeof block, static_cast<off_t>(offset + bytes.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace

std::vector<fs::path> linksInside(const fs::path& directory) {
    std::vector<fs::path> links;
    std::error_code error;
    // Links are not followed: a link to a directory is reported, not entered.
    fs::recursive_directory_iterator walk(directory, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (walk->is_symlink(error))
            links.push_back(walk->path());
    }
    return links;
}

bool removeLink(const fs::path& link) {
    return unlink(link.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> readRegularFile(const fs::path& path) {
    // Only a regular file is opened at all: a device is never touched.
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const Descriptor file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    // Checked again on what was opened, in case the name changed in between.
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return readFrom(file.fd, 0);
}

bool replaceFile(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
    removeEntry(temporary);
    {
        // O_EXCL: a link (or anything else) that appeared at the name makes this fail.
        const Descriptor file{
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (file.fd < 0)
            return false;
        if (!writeAll(file.fd, bytes) || fsync(file.fd) != 0) {
            unlink(temporary.c_str());
            return false;
        }
    }
    // rename replaces a link, a FIFO or a device node as a name; a directory in the way is
    // the player's and makes it fail.
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

OpenAppendFile openAppendFile(const fs::path& path) {
    // Only a regular file is opened at all: a device is never touched. O_APPEND: every write
    // lands at the end the file has then, whoever else adds to it.
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return nullptr;
        flags |= O_CREAT | O_EXCL; // anything that appeared at the name makes this fail
    } else if (!S_ISREG(status.st_mode)) {
        return nullptr;
    }
    Descriptor file{open(path.c_str(), flags, 0644)};
    // Checked again on what was opened, in case the name changed in between.
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    OpenAppendFile opened(new AppendFile{file.fd});
    file.fd = -1;
    return opened;
}

void closeAppendFile(AppendFile* file) {
    if (!file)
        return;
    close(file->fd);
    delete file;
}

std::uint64_t appendFileSize(AppendFile& file) {
    struct stat status {};
    return fstat(file.fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::optional<std::string> readAppendFile(AppendFile& file, std::uint64_t offset) {
    return readFrom(file.fd, offset);
}

bool appendTo(AppendFile& file, std::string_view bytes) {
    return writeAll(file.fd, bytes);
}

bool rewriteAppendFile(AppendFile& file, std::string_view bytes) {
    // Written after the cut, at the end O_APPEND finds: the file's start.
    return ftruncate(file.fd, 0) == 0 && writeAll(file.fd, bytes);
}

} // namespace kelvard

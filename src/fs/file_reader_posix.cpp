#include "fs/file_reader.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvard {

struct RegularFile {
    int descriptor;
    bool failed = false;
};

namespace {

constexpr off_t kLargeFile = 4 * 1024 * 1024;

} // namespace

OpenFile openRegularFile(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; it changes nothing for the
    // regular files that are read.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    // The checksum reads front to back once: from disk, a large file is read faster with the
    // kernel reading further ahead. (A small one is not worth the call.)
    if (status.st_size >= kLargeFile)
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    return OpenFile(new RegularFile{descriptor, false});
}

std::size_t readFile(RegularFile& file, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = read(file.descriptor, buffer, size < SSIZE_MAX ? size : SSIZE_MAX);
        file.failed = count < 0 && errno != EINTR;
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (file.failed)
            return 0;
    }
}

std::size_t readFileAt(RegularFile& file, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size) {
    for (;;) {
        const ssize_t count = pread(file.descriptor, buffer, size < SSIZE_MAX ? size : SSIZE_MAX,
                                    static_cast<off_t>(offset));
        file.failed = count < 0 && errno != EINTR;
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (file.failed)
            return 0;
    }
}

bool readFailed(const RegularFile& file) {
    return file.failed;
}

void closeFile(RegularFile* file) {
    if (!file)
        return;
    close(file->descriptor);
    delete file;
}

} // namespace kelvard

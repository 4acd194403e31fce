// One syncfs per file system: it flushes every file and directory entry written there.
#include "fs/durable.h"

#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace kelvard {

namespace fs = std::filesystem;

namespace {

// The file systems to flush, each with one path on it.
using FileSystems = std::map<dev_t, fs::path>;

// Up to this many files and no unpacked tree, each is flushed on its own.
constexpr std::size_t kFewFiles = 16;

bool note(FileSystems& systems, const fs::path& path, std::string& error) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        error = "cannot flush " + pathToUtf8(path) + " to disk: " + std::strerror(errno);
        return false;
    }
    systems.try_emplace(status.st_dev, path);
    return true;
}

// A tree lies on its own file system and on those its links lead to.
bool noteTree(FileSystems& systems, const fs::path& tree, std::string& error) {
    if (!note(systems, tree, error))
        return false;
    bool ok = true;
    std::error_code walkError;
    fs::recursive_directory_iterator walk(tree,
                                          fs::directory_options::follow_directory_symlink |
                                              fs::directory_options::skip_permission_denied,
                                          walkError);
    for (; !walkError && walk != fs::recursive_directory_iterator(); walk.increment(walkError)) {
        std::error_code ignored;
        if (walk->is_symlink(ignored))
            ok = note(systems, walk->path(), error) && ok;
    }
    return ok;
}

// fsync for one file or directory, syncfs for the whole file system it lies on.
bool flush(const fs::path& path, int (*call)(int), std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const bool ok = fd >= 0 && call(fd) == 0;
    if (!ok)
        error = "cannot flush " + pathToUtf8(path) + " to disk: " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

bool syncOne(const fs::path& path, std::string& error) {
    return flush(path, fsync, error);
}

bool syncFileSystem(const fs::path& path, std::string& error) {
    return flush(path, syncfs, error);
}

// Each file and the directory that names it, fsync by fsync: for a few files, less than the
// file system's whole cache (a large download's own bytes, not everyone's).
bool syncFiles(const std::vector<fs::path>& files, std::string& error) {
    std::set<fs::path> directories;
    bool ok = true;
    for (const fs::path& file : files) {
        ok = syncOne(file, error) && ok;
        directories.insert(file.parent_path());
    }
    for (const fs::path& directory : directories)
        ok = syncOne(directory, error) && ok;
    return ok;
}

} // namespace

bool makeDurable(const std::vector<fs::path>& files, const std::vector<fs::path>& trees,
                 std::string& error) {
    if (trees.empty() && files.size() <= kFewFiles)
        return syncFiles(files, error);
    FileSystems systems;
    bool ok = true;
    for (const fs::path& file : files)
        ok = note(systems, file, error) && ok;
    for (const fs::path& tree : trees)
        ok = noteTree(systems, tree, error) && ok;
    for (const auto& [device, path] : systems)
        ok = syncFileSystem(path, error) && ok;
    return ok;
}

void startWriting(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return; // only a hint: the flush before the record still writes everything
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
    close(fd);
}

} // namespace kelvard

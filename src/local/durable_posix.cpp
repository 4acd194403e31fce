// One syncfs per file system: it flushes every file and directory entry written there.
#include "local/durable.h"

#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace kelvard {

namespace fs = std::filesystem;

namespace {

// The file systems to flush, each with one path on it.
using FileSystems = std::map<dev_t, fs::path>;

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

bool syncFileSystem(const fs::path& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const bool ok = fd >= 0 && syncfs(fd) == 0;
    if (!ok)
        error = "cannot flush " + pathToUtf8(path) + " to disk: " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

bool makeDurable(const std::vector<fs::path>& files, const std::vector<fs::path>& trees,
                 std::string& error) {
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

} // namespace kelvard

// The release command's file-system operations on POSIX systems.
#include "release/system.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvard {

namespace {

std::string describeErrno(int code) {
    return std::strerror(code);
}

// A mode that matches none of the three tests, such as a device, FIFO or socket, falls through to
// special.
EntryKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return EntryKind::file;
    if (S_ISDIR(mode))
        return EntryKind::directory;
    if (S_ISLNK(mode))
        return EntryKind::symlink;
    return EntryKind::special;
}

// DT_UNKNOWN also lands in the default and comes out as special, which is no real answer: kindOf
// then asks lstat-style and overwrites it.
EntryKind kindOfType(unsigned char type) {
    switch (type) {
    case DT_REG:
        return EntryKind::file;
    case DT_DIR:
        return EntryKind::directory;
    case DT_LNK:
        return EntryKind::symlink;
    default:
        return EntryKind::special;
    }
}

// The names in an open directory with their types, where the file system gives them: a
// release of thousands of files then needs no status call per file.
bool readNames(DIR* directory, const std::string& shown,
               std::vector<std::pair<std::string, unsigned char>>& names, std::string& error) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Setting it to zero first is what tells the two apart after the loop.
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        // Kept in, these two would send the walk back into the same directory and its parent.
        if (name != "." && name != "..")
            names.emplace_back(name, entry->d_type);
        // Storing the name may allocate and change errno, and a leftover value would look like a
        // read error at the end.
        errno = 0;
    }
    if (errno != 0)
        error = "cannot read " + shown + ": " + describeErrno(errno);
    return errno == 0;
}

// The entry's kind, from the directory's type or, where it gave none, from lstat.
bool kindOf(DIR* directory, const std::string& name, unsigned char type, const std::string& shown,
            EntryKind& kind, std::string& error) {
    kind = kindOfType(type);
    if (type != DT_UNKNOWN)
        return true;
    struct stat info;
    if (fstatat(dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot read " + shown + "/" + name + ": " + describeErrno(errno);
        return false;
    }
    kind = kindOfMode(info.st_mode);
    return true;
}

bool listDirectory(int fd, const std::string& prefix, const std::string& shown,
                   std::vector<TreeEntry>& entries, std::string& error);

// Lists the subdirectory `name` of an open directory; never through a link.
bool listChild(DIR* directory, const std::string& name, const std::string& relative,
               const std::string& shown, std::vector<TreeEntry>& entries, std::string& error) {
    // Opened relative to the parent's descriptor, not by full path. If the entry was swapped for a
    // link or a file since it was listed, O_NOFOLLOW and O_DIRECTORY make this fail instead of
    // leading the walk elsewhere.
    const int child =
        openat(dirfd(directory), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
        error = "cannot read " + shown + "/" + name + ": " + describeErrno(errno);
        return false;
    }
    return listDirectory(child, relative, shown + "/" + name, entries, error);
}

// Lists one directory (its file descriptor `fd`, consumed) below `prefix`. Names are taken as
// bytes; links are seen as links (lstat semantics), never followed.
bool listDirectory(int fd, const std::string& prefix, const std::string& shown,
                   std::vector<TreeEntry>& entries, std::string& error) {
    // On success the stream owns `fd` and closedir closes it; on failure `fd` still belongs to
    // this function, hence the close below.
    DIR* directory = fdopendir(fd);
    if (!directory) {
        error = "cannot read " + shown + ": " + describeErrno(errno);
        close(fd);
        return false;
    }
    // The names are read in full before descending. The directory stays open meanwhile, since its
    // children are opened through it, so the walk holds one descriptor per level of depth.
    std::vector<std::pair<std::string, unsigned char>> names;
    bool ok = readNames(directory, shown, names, error);
    for (std::size_t i = 0; ok && i < names.size(); ++i) {
        const auto& [name, type] = names[i];
        EntryKind kind = EntryKind::file;
        ok = kindOf(directory, name, type, shown, kind, error);
        if (!ok)
            break;
        // At the top `prefix` is empty and "a" stays "a"; one level down, prefix "a" and name "b"
        // give "a/b".
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        // Added before the descent, which puts a directory ahead of its contents. After a failure
        // the entries found so far remain in the list, so callers must go by the result.
        entries.push_back({relative, kind});
        if (kind == EntryKind::directory)
            ok = listChild(directory, name, relative, shown, entries, error);
    }
    closedir(directory);
    return ok;
}

} // namespace

bool listTree(const std::filesystem::path& root, std::vector<TreeEntry>& entries,
              std::string& error) {
    // Without O_NOFOLLOW, the root itself may be a link to a directory; links are refused from
    // there down.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + root.string() + ": " + describeErrno(errno);
        return false;
    }
    return listDirectory(fd, "", root.string(), entries, error);
}

std::filesystem::path entryPath(const std::filesystem::path& root, const std::string& relative) {
    return root / std::filesystem::path(relative); // the bytes as listed, whatever they are
}

bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string& error) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        error =
            "cannot rename " + from.string() + " to " + to.string() + ": " + describeErrno(errno);
        return false;
    }
    return true;
}

bool writeNewFile(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly,
                  std::string& error) {
    // O_EXCL fails on an existing name, even a dangling link. The mode is given at creation, so a
    // private key has no moment in which others could open it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        ownerOnly ? 0600 : 0644);
    if (fd < 0) {
        error = "cannot make " + path.string() + ": " + describeErrno(errno);
        return false;
    }
    bool ok = true;
    // write may take fewer bytes than asked: of 10 bytes, a call that takes 4 leaves 6 for the
    // next round. Empty input skips the loop and makes an empty file.
    for (std::string_view rest = bytes; ok && !rest.empty();) {
        const ssize_t written = write(fd, rest.data(), rest.size());
        ok = written > 0;
        if (ok)
            rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ok = ok && fsync(fd) == 0;
    if (!ok)
        error = "cannot write " + path.string() + ": " + describeErrno(errno);
    close(fd);
    // O_EXCL proved that this call made the file, so removing it cannot take away someone else's.
    if (!ok)
        unlink(path.c_str());
    return ok;
}

bool cloneFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    // O_NONBLOCK keeps the open from waiting for a writer when `from` is a FIFO; the clone request
    // then fails and the result is false.
    const int source = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0)
        return false;
    const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool cloned = false;
    if (target >= 0) {
        cloned = ioctl(target, FICLONE, source) == 0;
        close(target);
        // Reached only when the target was created here; a file that already stood at `to` is left
        // as it was.
        if (!cloned)
            unlink(to.c_str());
    }
    close(source);
    return cloned;
}

bool flushToDisk(const std::filesystem::path& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path.string() + ": " + describeErrno(errno);
        return false;
    }
    // The whole file system: a release is thousands of files, and one call beats one each.
    const bool ok = syncfs(fd) == 0;
    if (!ok)
        error = "cannot flush " + path.string() + " to disk: " + describeErrno(errno);
    close(fd);
    return ok;
}

// The flock belongs to this descriptor's open file, so it lasts as long as the descriptor does.
struct StoreLock {
    int fd;
};

// The lock file stays on disk. Unlinking it would let one process hold the old file while another
// locks a new one of the same name.
void StoreLockRelease::operator()(StoreLock* lock) const {
    close(lock->fd); // releases the lock
    delete lock;
}

StoreLockHandle lockStore(const std::filesystem::path& lockFile, std::string& error) {
    // A lock file left from earlier is no obstacle, as the flock counts and not the file's
    // existence. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
    // holding the lock on.
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + lockFile.string() + ": " + describeErrno(errno);
        return nullptr;
    }
    // Released by the system when the process ends, however it ends: no stale locks.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; other codes
        // are real errors.
        error =
            errno == EWOULDBLOCK
                ? "another publish is running on this store (" + lockFile.string() + " is locked)"
                : "cannot lock " + lockFile.string() + ": " + describeErrno(errno);
        close(fd);
        return nullptr;
    }
    return StoreLockHandle(new StoreLock{fd});
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

} // namespace kelvard

// The installation lock on Linux: flock on the lock file. The lock belongs to the open file,
// which O_CLOEXEC keeps out of the started game, and the kernel drops it when the last
// descriptor closes, also when the process is killed.
#include "fs/lock.h"

#include "common/system.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvard {

struct LockFile {
    int descriptor;
};

namespace {

// The id is a courtesy for the next launcher: a lock file that cannot take it (a full disk)
// is still locked.
void writeProcessId(int descriptor) {
    const std::string id = std::to_string(getpid());
    if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, id.data(), id.size(), 0) < 0)
        return;
}

// The lock file opened without passing through a link or waiting for a FIFO: for writing,
// created when missing, or else, for a player who may not write there, an existing one for
// reading (flock takes either). -1, with the first failure in `why`, when neither opens.
int openLockFile(const std::filesystem::path& file, std::string& why) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // Not truncated on opening: the holder's id stays readable for the launcher it refuses.
    int descriptor = open(file.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    if (descriptor >= 0)
        return descriptor;
    why = "cannot open " + std::string(kLockFile) + ": " + lastSystemError();
    return open(file.c_str(), O_RDONLY | kFlags);
}

LockOutcome unavailable(std::string* why, std::string reason) {
    if (why)
        *why = std::move(reason);
    return LockOutcome::unavailable;
}

} // namespace

LockOutcome lockInstallation(const std::filesystem::path& clientDirectory, InstallationLock& lock,
                             std::string* why) {
    std::string notOpened;
    const int descriptor = openLockFile(clientDirectory / kLockFile, notOpened);
    if (descriptor < 0)
        return unavailable(why, notOpened);
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return unavailable(why, std::string(kLockFile) + " is not a regular file");
    }
    int result;
    do
        result = flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool held = errno == EWOULDBLOCK;
        const std::string error = lastSystemError();
        close(descriptor);
        if (held)
            return LockOutcome::heldElsewhere;
        return unavailable(why, "cannot lock " + std::string(kLockFile) + ": " + error);
    }
    writeProcessId(descriptor);
    lock.reset(new LockFile{descriptor});
    return LockOutcome::taken;
}

void unlockInstallation(LockFile* lock) {
    if (!lock)
        return;
    // Closing the only descriptor of the open file drops the lock; the file stays, so the
    // next launcher neither races a removal nor needs to create it.
    close(lock->descriptor);
    delete lock;
}

} // namespace kelvard

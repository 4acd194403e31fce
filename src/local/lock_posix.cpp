// The installation lock on Linux: flock on the lock file. The lock belongs to the open file,
// which O_CLOEXEC keeps out of the started game, and the kernel drops it when the last
// descriptor closes, also when the process is killed.
#include "local/lock.h"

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

} // namespace

LockOutcome lockInstallation(const std::filesystem::path& clientDirectory, InstallationLock& lock) {
    // Not truncated on opening: the holder's id stays readable for the launcher it refuses.
    // O_NONBLOCK and O_NOFOLLOW: a FIFO or a link at the name neither blocks nor redirects.
    const int descriptor = open((clientDirectory / kLockFile).c_str(),
                                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (descriptor < 0)
        return LockOutcome::failed;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return LockOutcome::failed;
    }
    int result;
    do
        result = flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(descriptor);
        return held ? LockOutcome::heldElsewhere : LockOutcome::failed;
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

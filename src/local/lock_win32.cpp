// The installation lock on Windows: LockFileEx on a byte far beyond the file's content, so
// the holder's id at the start stays readable by the launcher it refuses. The handle is not
// inheritable, so the started game never holds the lock, and the system drops the lock when
// the handle closes, also when the process is killed.
#include "local/lock.h"

#include <windows.h>

#include <string>

namespace kelvard {

struct LockFile {
    HANDLE handle;
};

namespace {

// The locked byte: at 4 GiB, where no id will ever reach.
constexpr DWORD kLockOffsetHigh = 1;

bool lockByte(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

// The id is a courtesy for the next launcher: a lock file that cannot take it (a full disk)
// is still locked.
void writeProcessId(HANDLE file) {
    const std::string id = std::to_string(GetCurrentProcessId());
    DWORD written = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0 || !SetEndOfFile(file))
        return;
    WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
}

} // namespace

LockOutcome lockInstallation(const std::filesystem::path& clientDirectory, InstallationLock& lock) {
    // Shared for reading and writing, so the refused launcher can open it and read the id;
    // the reparse point itself is opened, never followed.
    const HANDLE file =
        CreateFileW((clientDirectory / kLockFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LockOutcome::failed;
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(file);
        return LockOutcome::failed;
    }
    if (!lockByte(file)) {
        const bool held = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(file);
        return held ? LockOutcome::heldElsewhere : LockOutcome::failed;
    }
    writeProcessId(file);
    lock.reset(new LockFile{file});
    return LockOutcome::taken;
}

void unlockInstallation(LockFile* lock) {
    if (!lock)
        return;
    // Closing the handle drops the lock; the file stays for the next launcher.
    CloseHandle(lock->handle);
    delete lock;
}

} // namespace kelvard

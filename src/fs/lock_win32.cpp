// The installation lock on Windows: LockFileEx on a byte far beyond the file's content, so
// the holder's id at the start stays readable by the launcher it refuses. The handle is not
// inheritable, so the started game never holds the lock, and the system drops the lock when
// the handle closes, also when the process is killed.
#include "fs/lock.h"

#include "common/system.h"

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

// The lock file, the reparse point itself opened, never followed: for writing, created when
// missing, or else, for a player who may not write there (an installation under Program
// Files), an existing one for reading, which LockFileEx takes too. Shared for reading and
// writing, so the refused launcher can open it and read the id.
HANDLE openLockFile(const std::filesystem::path& file, std::string& why) {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                                      OPEN_ALWAYS, kFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        return handle;
    why = "cannot open " + std::string(kLockFile) + ": " + lastSystemError();
    return CreateFileW(file.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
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
    const HANDLE file = openLockFile(clientDirectory / kLockFile, notOpened);
    if (file == INVALID_HANDLE_VALUE)
        return unavailable(why, notOpened);
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(file);
        return unavailable(why, std::string(kLockFile) + " is not a regular file");
    }
    if (!lockByte(file)) {
        const bool held = GetLastError() == ERROR_LOCK_VIOLATION;
        const std::string error = lastSystemError();
        CloseHandle(file);
        if (held)
            return LockOutcome::heldElsewhere;
        return unavailable(why, "cannot lock " + std::string(kLockFile) + ": " + error);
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

// One launcher per installation: an exclusive lock on a file in the client directory, held
// for the whole run. The system drops it when the holder's process ends, however it ends, so
// a killed launcher never leaves the installation locked; the game the launcher starts does
// not inherit it. One implementation per platform: lock_posix.cpp, lock_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvard {

// The lock file, inside the client directory. A release may not deliver a file by this name
// (the path rule refuses it like the record files).
inline constexpr const char* kLockFile = "updater-lock";

// The open lock file; private to the platform file.
struct LockFile;

void unlockInstallation(LockFile* lock);

struct LockReleaser {
    void operator()(LockFile* lock) const { unlockInstallation(lock); }
};
using InstallationLock = std::unique_ptr<LockFile, LockReleaser>;

enum class LockOutcome {
    taken,         // this process holds the installation until the lock is released
    heldElsewhere, // another process holds it
    // No lock can be had here: no lock file can be made (a player without write access to
    // the directory), something else than a regular file stands at its name, or the file
    // system takes no locks. Nothing there holds the installation either.
    unavailable,
};

// Takes the lock of `clientDirectory` without waiting, and writes this process's id into the
// lock file so that another launcher can find this one's window. `lock` holds it when taken.
// A lock file the player may only read is locked all the same (the id then stays as it was).
// On `unavailable`, `why` (when given) says why, in the system's words.
LockOutcome lockInstallation(const std::filesystem::path& clientDirectory, InstallationLock& lock,
                             std::string* why = nullptr);

// The process id the holder wrote into the lock file; 0 when there is none to read.
std::uint64_t lockHolder(const std::filesystem::path& clientDirectory);

} // namespace kelvard

// The installation lock: one holder at a time, the holder's id readable by the refused, and
// the lock gone with the holder's process however it ends.
#include "fs/lock.h"

#include "common/system.h"
#include "common/text.h"
#include "environment.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kelvard {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kHolderVariable = "KELVARD_TEST_LOCK_HOLDER";

// This test program started again with kHolderVariable set is a lock holder and nothing
// else: it takes the lock of the directory named there and waits to be killed, before
// GoogleTest starts.
const bool kHolderOnly = [] {
    const std::u16string directory = environmentVariable(kHolderVariable);
    if (directory.empty())
        return false;
    InstallationLock lock;
    if (lockInstallation(pathFromUtf8(utf8(directory)), lock) != LockOutcome::taken)
        std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::minutes(10));
    std::_Exit(4);
}();

std::uint64_t ownId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(getpid());
#endif
}

// Another process holding the lock of a directory until it is killed.
class Holder {
  public:
    explicit Holder(const fs::path& directory) {
        test::setEnvironment(kHolderVariable, pathToUtf8(directory));
#ifdef _WIN32
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring(self) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &process)) {
            CloseHandle(process.hThread);
            process_ = process.hProcess;
            id_ = process.dwProcessId;
        }
#else
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0)
            id_ = static_cast<std::uint64_t>(pid);
#endif
        test::unsetEnvironment(kHolderVariable);
    }
    ~Holder() {
        kill();
    }

    std::uint64_t id() const {
        return id_;
    }

    // As a crash or a kill -9 would end it: no clean-up of its own.
    void kill() {
        if (id_ == 0)
            return;
#ifdef _WIN32
        TerminateProcess(process_, 9);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
#else
        ::kill(static_cast<pid_t>(id_), SIGKILL);
        waitpid(static_cast<pid_t>(id_), nullptr, 0);
#endif
        id_ = 0;
    }

  private:
    std::uint64_t id_ = 0;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#endif
};

// Waits, for as long as a loaded machine may need, until the holder has written its id.
bool heldBy(const fs::path& directory, std::uint64_t id) {
    for (int i = 0; i < 1200 && lockHolder(directory) != id; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return lockHolder(directory) == id;
}

bool lockedAfterAWhile(const fs::path& directory, InstallationLock& lock) {
    for (int i = 0; i < 1200 && lockInstallation(directory, lock) != LockOutcome::taken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return lock != nullptr;
}

TEST(InstallationLock, OneHolderAtATime) {
    TempDir dir;
    InstallationLock first;
    ASSERT_EQ(lockInstallation(dir.path(), first), LockOutcome::taken);
    EXPECT_EQ(lockHolder(dir.path()), ownId());

    // Another open of the file is another holder, in this process as in any other.
    InstallationLock second;
    EXPECT_EQ(lockInstallation(dir.path(), second), LockOutcome::heldElsewhere);
    EXPECT_FALSE(second);
    EXPECT_EQ(lockHolder(dir.path()), ownId()) << "the refused one leaves the id as it was";

    first.reset();
    EXPECT_EQ(lockInstallation(dir.path(), second), LockOutcome::taken);
    EXPECT_TRUE(fs::is_regular_file(dir / kLockFile));
}

TEST(InstallationLock, HolderIdIsReadOnlyWhenWhole) {
    const struct {
        std::string bytes;
        std::uint64_t id;
    } cases[] = {
        {"4242", 4242}, {"4242\n", 4242}, {"", 0}, {"-5", 0}, {"x17", 0},
    };
    TempDir dir;
    EXPECT_EQ(lockHolder(dir.path()), 0u) << "no lock file";
    for (const auto& c : cases) {
        test::writeFile(dir / kLockFile, c.bytes);
        EXPECT_EQ(lockHolder(dir.path()), c.id) << c.bytes;
    }
}

// Nothing but a regular file is a lock: what stands at the name otherwise is neither
// followed, waited on nor taken for a holder; the caller hears why no lock can be had.
TEST(InstallationLock, WhatCannotBeLockedIsUnavailable) {
    TempDir dir;
    fs::create_directories(dir / "directory" / kLockFile);
    EXPECT_EQ(lockHolder(dir / "directory"), 0u);
    InstallationLock lock;
    std::string why;
    EXPECT_EQ(lockInstallation(dir / "directory", lock, &why), LockOutcome::unavailable);
#ifdef _WIN32
    EXPECT_TRUE(why.starts_with("cannot open updater-lock: ")) << why; // a folder opens as none
#else
    EXPECT_EQ(why, "updater-lock is not a regular file");
#endif
    why.clear();
    EXPECT_EQ(lockInstallation(dir / "missing", lock, &why), LockOutcome::unavailable);
    EXPECT_TRUE(why.starts_with("cannot open updater-lock: ")) << why;
    EXPECT_FALSE(lock);
#ifndef _WIN32
    // A FIFO at the name neither blocks the launcher nor serves as its lock.
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(mkfifo((dir / "fifo" / kLockFile).c_str(), 0600), 0);
    EXPECT_EQ(lockInstallation(dir / "fifo", lock, &why), LockOutcome::unavailable);
    EXPECT_EQ(why, "updater-lock is not a regular file");
#endif
}

#ifndef _WIN32
// In a child with a mount namespace of its own, where `directory` is mounted read-only, so
// that not even root may write there: 0 when the lock was taken and held against another
// open, and the id left as it was; 2 when the mount could not be made.
int lockOnAReadOnlyMount(const fs::path& directory) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0)
            _exit(2);
        InstallationLock lock, other;
        if (lockInstallation(directory, lock) != LockOutcome::taken)
            _exit(3);
        if (lockInstallation(directory, other) != LockOutcome::heldElsewhere)
            _exit(4);
        _exit(lockHolder(directory) == 4242 ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A player who may only read the installation (one under Program Files, a read-only share)
// still locks its lock file: a lock needs no write access. The id then stays as it was. (The
// Windows build is checked end to end, under Wine on a read-only mount: Wine's read-only
// attribute does not stop root.)
TEST(InstallationLock, AReadOnlyLockFileIsLockedAllTheSame) {
    TempDir dir;
    test::writeFile(dir / kLockFile, "4242");
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only mount needs root (CI runs as root)";
    const int result = lockOnAReadOnlyMount(dir.path());
    ASSERT_NE(result, 2) << "could not mount the directory read-only";
    EXPECT_EQ(result, 0);
}
#endif

TEST(InstallationLock, GoesWithTheKilledHolder) {
    ASSERT_FALSE(kHolderOnly);
    TempDir dir;
    Holder holder(dir.path());
    ASSERT_NE(holder.id(), 0u) << "the holder process started";
    ASSERT_TRUE(heldBy(dir.path(), holder.id())) << "the holder wrote its id";
    InstallationLock lock;
    EXPECT_EQ(lockInstallation(dir.path(), lock), LockOutcome::heldElsewhere);
    EXPECT_EQ(lockHolder(dir.path()), holder.id());

    holder.kill();
    // Windows drops a dead process's locks soon after it ends, not necessarily at once.
    EXPECT_TRUE(lockedAfterAWhile(dir.path(), lock));
    EXPECT_EQ(lockHolder(dir.path()), ownId());
}

} // namespace
} // namespace kelvard

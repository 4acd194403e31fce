// The process side of the launcher replacing itself: which build is this platform's, starting
// the new build beside this one and watching it, making it runnable, and giving it the
// launcher's name. One implementation per platform: successor_posix.cpp, successor_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// The answer's name for this build's platform: kLinuxLauncher or kWindowsLauncher.
std::string_view launcherPlatform();

// The id the installation lock names this process by (fs/lock.h lockHolder).
std::uint64_t thisProcessId();

// Whether this process was started as a successor (kSuccessorVariable set), asked once; the
// variable is then taken out of the environment, so the game started later never sees it.
bool startedAsSuccessor();

// The environment variable that marks a launcher started by the launcher it replaces.
inline constexpr const char* kSuccessorVariable = "KELVARD_SUCCESSOR";

// A started successor; private to the platform file.
struct SuccessorProcess;
void releaseSuccessor(SuccessorProcess* process);
struct SuccessorReleaser {
    void operator()(SuccessorProcess* process) const { releaseSuccessor(process); }
};
using Successor = std::unique_ptr<SuccessorProcess, SuccessorReleaser>;

// Starts `executable` with `arguments` (the program's name left out), this process's
// environment and kSuccessorVariable=1, in this process's working directory, without waiting.
// Empty when it could not be started (lastSystemError says why).
Successor startSuccessor(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments);

// Its exit code once it has ended; nothing while it runs.
std::optional<int> successorExit(SuccessorProcess& process);

// Ends it, if it still runs, and waits until it has: its file is then free to remove.
void endSuccessor(SuccessorProcess& process);

// Lets the downloaded build be run by whoever may run this one (0755 on Linux; nothing to
// do on Windows). False when it could not.
bool makeRunnable(const std::filesystem::path& file);

// One try at renaming `from` (a running build) over `to`, the launcher's name, put on disk
// (Linux: the directory flushed; Windows: MOVEFILE_WRITE_THROUGH). False while `to` cannot be
// replaced: on Windows a launcher still running from it, or a scanner holding it open.
bool renameOverLauncher(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace kelvard

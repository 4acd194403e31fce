// What the launcher asks of the operating system outside networking, archives and the window.
// One implementation per platform: system_win32.cpp, system_posix.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace kelvard {

// The running launcher executable, as the process was started from it: asked of the system
// once, at the first call (the run's first step), so a later rename of the file does not move
// it. Empty when it cannot be found.
std::filesystem::path launcherExecutable();

// The directory that holds the running launcher executable; empty when it cannot be found.
std::filesystem::path launcherDirectory();

// The value of an environment variable in UTF-16; empty when it is absent or empty.
// The value is returned whole, however long: the caller decides what length it accepts.
std::u16string environmentVariable(const char* name);

// Starts `executable` with the single argument "--from-launcher" in `workingDirectory`,
// inheriting the launcher's environment, and does not wait for it. True when the process
// was created.
bool startGame(const std::filesystem::path& executable,
               const std::filesystem::path& workingDirectory);

// The system's own words for the error of the last system call that failed on this thread
// (errno on POSIX, GetLastError on Windows), with its number: "No space left on device
// (errno 28)". For the log; read it right after the failing call.
std::string lastSystemError();

// The operating system in a few words, for the launcher's log: its name, version and
// processor ("Linux 6.1.0 x86_64", "Windows 10.0.19045 x64", with "under Wine 8.0" where
// Wine runs it).
std::string systemDescription();

} // namespace kelvard

// Process, module path and environment on Linux.
#include "common/system.h"

#include "common/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/types.h>
#include <sys/utsname.h>

extern char** environ;

namespace kelvard {

std::filesystem::path launcherExecutable() {
    // Read once: once a successor renames itself over this file, the link names
    // "... (deleted)".
    static const std::filesystem::path executable = [] {
        std::error_code error;
        const auto link = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path() : link;
    }();
    return executable;
}

std::filesystem::path launcherDirectory() {
    return launcherExecutable().parent_path();
}

std::u16string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? utf16(value) : std::u16string();
}

namespace {

// A game delivered by the updater arrives as a plain file; on Windows that is enough to run
// it, here it also needs the execute bits wherever it may be read.
void makeExecutable(const std::filesystem::path& executable) {
    using std::filesystem::perms;
    std::error_code error;
    const perms current = std::filesystem::status(executable, error).permissions();
    if (error)
        return;
    perms add = perms::none;
    if ((current & perms::owner_read) != perms::none)
        add |= perms::owner_exec;
    if ((current & perms::group_read) != perms::none)
        add |= perms::group_exec;
    if ((current & perms::others_read) != perms::none)
        add |= perms::others_exec;
    std::filesystem::permissions(executable, add, std::filesystem::perm_options::add, error);
}

} // namespace

bool startGame(const std::filesystem::path& executable,
               const std::filesystem::path& workingDirectory) {
    makeExecutable(executable);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    bool started = false;
    if (posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str()) == 0) {
        std::string program = executable.string();
        std::string flag = "--from-launcher";
        char* argv[] = {program.data(), flag.data(), nullptr};
        pid_t pid = 0;
        // Not waited for: the game outlives the launcher, which exits right after.
        const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        started = error == 0;
        errno = error; // posix_spawn answers with the error; lastSystemError reads errno
    }
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

std::string lastSystemError() {
    const int code = errno;
    return std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ")";
}

std::string systemDescription() {
    struct utsname name {};
    if (uname(&name) != 0)
        return "an unknown system";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

} // namespace kelvard

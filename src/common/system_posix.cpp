// Process, module path and environment on Linux.
#include "common/system.h"

#include "common/text.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace kelvard {

std::filesystem::path launcherDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

std::u16string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? utf16(value) : std::u16string();
}

bool startGame(const std::filesystem::path& executable,
               const std::filesystem::path& workingDirectory) {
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
        started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

} // namespace kelvard

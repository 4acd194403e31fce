// The process side of a self-update on Linux: posix_spawn, waitpid, rename and fsync.
#include "run/successor.h"

#include "updater/catalog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvard {

struct SuccessorProcess {
    pid_t pid;
    std::optional<int> exit;
};

std::string_view launcherPlatform() {
    return kLinuxLauncher;
}

std::uint64_t thisProcessId() {
    return static_cast<std::uint64_t>(getpid());
}

bool startedAsSuccessor() {
    static const bool marked = [] {
        const bool set = std::getenv(kSuccessorVariable) != nullptr;
        unsetenv(kSuccessorVariable);
        return set;
    }();
    return marked;
}

void releaseSuccessor(SuccessorProcess* process) {
    // A successor that took over outlives this launcher; nothing is waited for here.
    delete process;
}

Successor startSuccessor(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments) {
    std::string program = executable.string();
    std::vector<char*> argv{program.data()};
    std::vector<std::string> words = arguments;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string marker = std::string(kSuccessorVariable) + "=1";
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(marker.data());
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environment.data());
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    return Successor(new SuccessorProcess{pid, std::nullopt});
}

std::optional<int> successorExit(SuccessorProcess& process) {
    if (process.exit)
        return process.exit;
    int status = 0;
    pid_t result;
    do
        result = waitpid(process.pid, &status, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result == 0)
        return std::nullopt;
    if (result < 0) // not ours to wait for any more: as good as ended
        process.exit = -1;
    else
        process.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return process.exit;
}

void endSuccessor(SuccessorProcess& process) {
    if (successorExit(process))
        return;
    kill(process.pid, SIGKILL);
    int status = 0;
    while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
    process.exit = 128 + SIGKILL;
}

bool makeRunnable(const std::filesystem::path& file) {
    return chmod(file.c_str(), 0755) == 0;
}

bool renameOverLauncher(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (rename(from.c_str(), to.c_str()) != 0)
        return false;
    // The new name reaches the disk with the directory: after a power cut the launcher's name
    // holds one build or the other, never neither.
    const int directory = open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return true;
}

} // namespace kelvard

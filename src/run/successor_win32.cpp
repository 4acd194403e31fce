// The process side of a self-update on Windows: CreateProcessW, the process handle, MoveFileExW.
#include "run/successor.h"

#include "common/long_path_win32.h"
#include "common/text.h"
#include "common/wide_win32.h"
#include "updater/catalog.h"

#include <windows.h>

namespace kelvard {

struct SuccessorProcess {
    HANDLE process;
};

namespace {

// One argument as CommandLineToArgvW splits it back: quoted when it holds a space, a tab or a
// quote (or is empty), backslashes doubled before a quote and before the closing quote.
std::wstring quotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(unit == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += unit;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

// How long the successor is given to end once it is told to: it was asked to stop at once.
constexpr DWORD kEndWaitMs = 5000;

} // namespace

std::string_view launcherPlatform() {
    return kWindowsLauncher;
}

std::uint64_t thisProcessId() {
    return GetCurrentProcessId();
}

bool startedAsSuccessor() {
    static const bool marked = [] {
        const std::wstring name = wide(utf16(kSuccessorVariable));
        const bool set = GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0;
        SetEnvironmentVariableW(name.c_str(), nullptr);
        return set;
    }();
    return marked;
}

void releaseSuccessor(SuccessorProcess* process) {
    if (!process)
        return;
    CloseHandle(process->process);
    delete process;
}

Successor startSuccessor(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments) {
    const std::wstring program = shortEnoughPath(executable.native());
    std::wstring commandLine = quotedArgument(plainPath(executable.native()));
    for (const std::string& argument : arguments)
        commandLine += L" " + quotedArgument(wide(utf16(argument)));
    // Set for the child only: it inherits this environment, and the variable goes again at once.
    const std::wstring marker = wide(utf16(kSuccessorVariable));
    SetEnvironmentVariableW(marker.c_str(), L"1");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    const BOOL created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                        FALSE, 0, nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    SetEnvironmentVariableW(marker.c_str(), nullptr);
    SetLastError(error);
    if (!created)
        return nullptr;
    CloseHandle(process.hThread);
    return Successor(new SuccessorProcess{process.hProcess});
}

std::optional<int> successorExit(SuccessorProcess& process) {
    if (WaitForSingleObject(process.process, 0) == WAIT_TIMEOUT)
        return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.process, &code))
        return -1;
    return static_cast<int>(code);
}

void endSuccessor(SuccessorProcess& process) {
    if (successorExit(process))
        return;
    TerminateProcess(process.process, 1);
    WaitForSingleObject(process.process, kEndWaitMs);
}

bool makeRunnable(const std::filesystem::path&) {
    return true; // a file that arrived is runnable as it is
}

bool renameOverLauncher(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Renaming a running image is allowed; replacing one is not, so this fails until the old
    // launcher has ended. WRITE_THROUGH: the call returns once the rename is on disk.
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

} // namespace kelvard

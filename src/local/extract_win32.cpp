// Unpacking with the system's tar.exe, run hidden and waited for while the window's messages
// go on being handled.
#include "local/archive.h"

#include "common/long_path_win32.h"
#include "common/system.h"
#include "common/text.h"
#include "common/wait_win32.h"
#include "local/files.h"
#include "local/guard.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace kelvard {

namespace {

// The system's own tar.exe by full path. A bare "tar.exe" would be looked for first in the
// launcher's directory and the current directory, where a planted file would run instead.
std::wstring systemTar() {
    wchar_t directory[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::wstring(directory, length) + L"\\tar.exe";
}

// tar.exe reads its paths as any program does: in the plain form, up to MAX_PATH.
std::wstring nativeText(std::filesystem::path path) {
    return shortEnoughPath(path.make_preferred().native());
}

// The job tar.exe runs in: made once, its only handle the launcher's own (not inherited), so
// when the launcher ends, however it ends (a closed window, a kill, a crash), the job closes
// and takes tar.exe with it, and no tar.exe writes on while the next launcher unpacks the same
// archive. Null when it cannot be made.
HANDLE unpackingJob() {
    static const HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made && !SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                             sizeof(limits))) {
            CloseHandle(made);
            made = nullptr;
        }
        return made;
    }();
    return job;
}

// Starts tar.exe inside the job, suspended until it is in: not one byte is written by a tar.exe
// that could outlive the launcher. False, with the reason, when it cannot be started so.
bool startInJob(const std::wstring& program, std::wstring& commandLine,
                PROCESS_INFORMATION& process, std::string& why) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process)) {
        why = "cannot start " + utf8(std::u16string(program.begin(), program.end())) + ": " +
              lastSystemError();
        return false;
    }
    // Jobs nest since Windows 8, and tar.exe came with Windows 10: a launcher started in a job
    // of its own can still put tar.exe in this one.
    const HANDLE job = unpackingJob();
    if (!job)
        why = "cannot make the job that ends tar.exe with the launcher";
    else if (AssignProcessToJobObject(job, process.hProcess) &&
             ResumeThread(process.hThread) != static_cast<DWORD>(-1))
        return true;
    else
        why = "cannot run tar.exe so that it ends with the launcher: " + lastSystemError();
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return false;
}

} // namespace

bool extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const KeepResponsive& keepResponsive, std::string* why) {
    const auto fail = [why](std::string reason) {
        if (why)
            *why = std::move(reason);
        return false;
    };
    // An unusable destination is not reported here: tar.exe then fails on its own.
    makeDirectories(destination);

    // Links already there are the player's, and stay; only one that tar.exe makes is the
    // archive's.
    std::vector<std::filesystem::path> playersLinks = linksInside(destination);
    std::sort(playersLinks.begin(), playersLinks.end());
    const std::wstring program = systemTar();
    if (program.empty())
        return fail("the system directory, where tar.exe is, cannot be found");
    // No escaping: Windows paths cannot hold '"', and neither path ends in a separator.
    std::wstring commandLine =
        L"tar.exe -xf \"" + nativeText(archive) + L"\" -C \"" + nativeText(destination) + L"\"";
    PROCESS_INFORMATION process = {};
    if (std::string reason; !startInJob(program, commandLine, process, reason))
        return fail(std::move(reason));
    // However long tar.exe takes, the window goes on answering meanwhile.
    waitResponsive(process.hProcess, keepResponsive);
    // Preset to failure: when the exit code cannot be read, the unpacking did not succeed.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // A link the archive made (tar.exe makes symbolic links where it may) would take a later
    // archive or download elsewhere: it goes again, and the archive fails.
    std::string madeLink;
    for (const std::filesystem::path& link : linksInside(destination)) {
        if (std::binary_search(playersLinks.begin(), playersLinks.end(), link))
            continue;
        removeLink(link);
        madeLink = pathToUtf8(link);
    }
    if (exitCode != 0)
        return fail("tar.exe ended with exit code " + std::to_string(exitCode));
    if (!madeLink.empty())
        return fail("the archive made a link, removed again: " + madeLink);
    return true;
}

} // namespace kelvard

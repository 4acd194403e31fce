// Unpacking with the system's tar.exe, run hidden and waited for while the window's messages
// go on being handled.
#include "local/archive.h"

#include "common/long_path_win32.h"
#include "common/system.h"
#include "common/text.h"
#include "common/wait_win32.h"
#include "fs/files.h"
#include "fs/guard.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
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

// Files below a directory, each with its last-write time.
using LastWrites = std::map<std::wstring, std::uint64_t>;

std::uint64_t ticks(const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// A link to a file keeps its own time while tar.exe writes through it: it counts as written.
constexpr std::uint64_t kWrittenThrough = UINT64_MAX;

bool isFileLink(const WIN32_FIND_DATAW& found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// Every file below `directory` with its last-write time, links to directories followed (a
// link is the player's: data moved to another disk, where tar.exe writes too). Listed with
// FindFirstFileW: the C runtime's listing stops at MAX_PATH and refuses the extended-length
// paths the launcher works with. False, with the directory and the reason, when some
// directory could not be listed.
bool listFiles(const std::filesystem::path& directory, LastWrites& files, std::string& why) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        why = "cannot list " + pathToUtf8(directory) + ": " + lastSystemError();
        return false;
    }
    bool ok = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = listFiles(directory / name, files, why) && ok;
        else if (isFileLink(found))
            files[(directory / name).native()] = kWrittenThrough;
        else
            files[(directory / name).native()] = ticks(found.ftLastWriteTime);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

// What tar.exe wrote: the files that are new since `before`, or whose last-write time moved or
// is not older than `since` (an NTFS time is exact; FAT's, two seconds coarse; a file server's,
// its own clock's). Also what another program wrote there meanwhile, which is rare and only
// flushed once more.
bool filesWritten(const std::filesystem::path& destination, const LastWrites& before,
                  std::uint64_t since, std::vector<std::filesystem::path>& written,
                  std::string& why) {
    LastWrites after;
    if (!listFiles(destination, after, why)) {
        why = "what tar.exe wrote is not known: " + why;
        return false;
    }
    for (const auto& [file, time] : after) {
        const auto old = before.find(file);
        if (old == before.end() || old->second != time || time >= since)
            written.emplace_back(file);
    }
    return true;
}

// Now, less FAT's two seconds: a file written from here on has a last-write time not older.
std::uint64_t unpackingStart() {
    constexpr std::uint64_t kTwoSeconds = 2 * 10'000'000; // in 100 ns ticks
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ticks(now) - kTwoSeconds;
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
                    const KeepResponsive& keepResponsive, std::string* why,
                    std::vector<std::filesystem::path>* written) {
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
    // No escaping: Windows paths cannot hold '"', and neither path ends in a separator. -m:
    // each file gets the time it is written, by which what tar.exe wrote is told apart.
    std::wstring commandLine =
        L"tar.exe -xmf \"" + nativeText(archive) + L"\" -C \"" + nativeText(destination) + L"\"";
    LastWrites before;
    std::string unlisted; // a file that cannot be listed now counts as new afterwards
    if (written)
        listFiles(destination, before, unlisted);
    const std::uint64_t since = unpackingStart();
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
    if (std::string reason; written && !filesWritten(destination, before, since, *written, reason))
        return fail(std::move(reason));
    return true;
}

} // namespace kelvard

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
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
        return fail("cannot start " + utf8(std::u16string(program.begin(), program.end())) + ": " +
                    lastSystemError());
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

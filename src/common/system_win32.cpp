// Process, module path and environment on Windows.
#include "common/system.h"

#include "common/long_path_win32.h"
#include "common/text.h"
#include "common/wide_win32.h"

#include <windows.h>

namespace kelvard {

namespace {

constexpr DWORD kModulePathUnits = 260;
constexpr DWORD kEnvironmentUnits = 1024;

} // namespace

namespace {

std::filesystem::path askModulePath() {
    std::wstring buffer(kModulePathUnits, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that fills the buffer was cut short; the parent of a cut path would be some other
    // directory, so ask again with more room (long paths exist since Windows 10).
    while (length == buffer.size() && buffer.size() < 32768) {
        buffer.assign(buffer.size() * 2, L'\0');
        length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    if (length == 0 || length == buffer.size())
        return {};
    // Everything the launcher touches lies below this directory: in the extended-length form
    // every path built on it stays usable past MAX_PATH.
    buffer.resize(length);
    return std::filesystem::path(extendedLengthPath(buffer));
}

} // namespace

std::filesystem::path launcherExecutable() {
    static const std::filesystem::path executable = askModulePath();
    return executable;
}

std::filesystem::path launcherDirectory() {
    return launcherExecutable().parent_path();
}

std::u16string environmentVariable(const char* name) {
    const std::wstring variable = wide(utf16(name));
    std::wstring value(kEnvironmentUnits, L'\0');
    DWORD length = GetEnvironmentVariableW(variable.c_str(), value.data(), kEnvironmentUnits);
    // A value that does not fit reports the room it needs, terminator included; the variable
    // may change in between, so ask until it fits.
    while (length >= value.size()) {
        value.assign(length, L'\0');
        length = GetEnvironmentVariableW(variable.c_str(), value.data(),
                                         static_cast<DWORD>(value.size()));
    }
    return std::u16string(value.begin(), value.begin() + length);
}

bool startGame(const std::filesystem::path& executable,
               const std::filesystem::path& workingDirectory) {
    // Neither a program's name nor a current directory may pass MAX_PATH, whatever the form.
    const std::wstring program = shortEnoughPath(executable.native());
    const std::wstring directory = shortEnoughPath(workingDirectory.native());
    // CreateProcessW may write into the command line, so it lives in a buffer of our own.
    std::wstring commandLine = L"\"" + program + L"\" --from-launcher";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.c_str(), &startup, &process))
        return false;
    // The game runs on alone: the launcher neither waits for it nor watches it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

std::string lastSystemError() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string words(text, text + length);
    LocalFree(text);
    while (!words.empty() && (words.back() == u'\r' || words.back() == u'\n' ||
                              words.back() == u' ' || words.back() == u'.'))
        words.pop_back();
    return (words.empty() ? std::string("error") : utf8(words)) + " (error " +
           std::to_string(code) + ")";
}

std::string systemDescription() {
    // RtlGetVersion tells the truth where GetVersionEx answers as the manifest allows.
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    using WineGetVersion = const char*(CDECL*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    std::string description = "Windows";
    if (const auto get = ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(
                                     GetProcAddress(ntdll, "RtlGetVersion")))
                               : nullptr;
        get && get(&version) == 0)
        description += " " + std::to_string(version.dwMajorVersion) + "." +
                       std::to_string(version.dwMinorVersion) + "." +
                       std::to_string(version.dwBuildNumber);
    description += " x64";
    if (const auto wine = ntdll ? reinterpret_cast<WineGetVersion>(reinterpret_cast<void*>(
                                      GetProcAddress(ntdll, "wine_get_version")))
                                : nullptr)
        description += std::string(" under Wine ") + wine();
    return description;
}

} // namespace kelvard

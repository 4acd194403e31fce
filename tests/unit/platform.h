// What a test needs to know about the system it runs on.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvard::test {

inline constexpr bool runningOnWindows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// Whether this Windows program runs under Wine rather than Windows: Wine's ntdll exports its
// own version. Wine's system converters differ from Windows' in a few ill-formed inputs.
inline bool runningUnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace kelvard::test

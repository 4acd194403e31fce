// Setting and removing the launcher's environment variables from a test, on every platform.
#pragma once

#include "common/text.h"

#include <cstdlib>
#include <string>

namespace kelvard::test {

// The process environment that environmentVariable() reads. On Windows that is the system's
// block, which the C runtime's _wputenv_s keeps in step; the value goes in as UTF-16 so
// non-ASCII text does not pass through the ANSI code page.
inline void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    const std::u16string wideName = utf16(name), wideValue = utf16(value);
    _wputenv_s(reinterpret_cast<const wchar_t*>(wideName.c_str()),
               reinterpret_cast<const wchar_t*>(wideValue.c_str()));
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const char* name) {
#ifdef _WIN32
    _wputenv_s(reinterpret_cast<const wchar_t*>(utf16(name).c_str()), L""); // empty removes it
#else
    unsetenv(name);
#endif
}

} // namespace kelvard::test

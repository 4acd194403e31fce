// Path forms for Windows. The extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...")
// is the one every file call takes beyond MAX_PATH (260 units) without the system's long-path
// setting; some places never take it and need the plain form (a process's current directory,
// a command line read by another program).
#pragma once

#include <string>
#include <string_view>

namespace kelvard {

// The extended-length form of an absolute path, made whole first ('/' read as '\', "." and
// ".." resolved, as Windows would for the plain form), since that form is taken verbatim. A
// path already in a device form ("\\?\", "\\.\") and a path that is not absolute come back as
// given.
std::wstring extendedLengthPath(std::wstring_view path);

// The plain form of an extended-length path on a drive or a share; any other path as given.
std::wstring plainPath(std::wstring_view path);

// What to give a place that takes only the plain form up to MAX_PATH (a current directory, the
// name of a program to start, a path on another program's command line): the plain form when
// it fits, else the plain form in short (8.3) names when the path exists and that fits, else
// the path as given (which works only where the system allows long paths).
std::wstring shortEnoughPath(std::wstring_view path);

} // namespace kelvard

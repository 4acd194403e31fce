#include "common/long_path_win32.h"

#include <windows.h>

namespace kelvard {

namespace {

constexpr std::wstring_view kExtended = L"\\\\?\\";
constexpr std::wstring_view kExtendedShare = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevice = L"\\\\.\\";

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool hasDrive(std::wstring_view path) {
    const wchar_t letter = path.empty() ? 0 : path[0];
    return path.size() >= 3 && path[1] == L':' && isSeparator(path[2]) &&
           ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'));
}

bool isShare(std::wstring_view path) {
    return path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

// The whole path as Windows would read its plain form; empty when that fails.
std::wstring fullPath(std::wstring_view path) {
    const std::wstring text(path);
    std::wstring full(MAX_PATH, L'\0');
    // Asked again while the answer (the room needed, terminator included) does not fit.
    for (;;) {
        const DWORD length =
            GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return {};
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.assign(length, L'\0');
    }
}

// Room for the separator that a current directory ends with, and the terminator.
bool fits(std::wstring_view path) {
    return !path.empty() && path.size() <= MAX_PATH - 2;
}

// The path with the short (8.3) name of each element that has one; empty when the path does
// not exist or the volume keeps no short names.
std::wstring shortPath(std::wstring_view path) {
    const std::wstring text(path);
    const DWORD room = GetShortPathNameW(text.c_str(), nullptr, 0);
    if (room == 0)
        return {};
    std::wstring shortened(room, L'\0');
    const DWORD length = GetShortPathNameW(text.c_str(), shortened.data(), room);
    if (length == 0 || length >= room)
        return {};
    shortened.resize(length);
    return shortened;
}

} // namespace

std::wstring extendedLengthPath(std::wstring_view path) {
    if (path.starts_with(kExtended) || path.starts_with(kDevice) ||
        !(hasDrive(path) || isShare(path)))
        return std::wstring(path);
    const std::wstring full = fullPath(path);
    if (hasDrive(full))
        return std::wstring(kExtended) + full;
    if (isShare(full))
        return std::wstring(kExtendedShare) + full.substr(2);
    return std::wstring(path);
}

std::wstring plainPath(std::wstring_view path) {
    if (path.starts_with(kExtendedShare))
        return L"\\\\" + std::wstring(path.substr(kExtendedShare.size()));
    if (path.starts_with(kExtended) && hasDrive(path.substr(kExtended.size())))
        return std::wstring(path.substr(kExtended.size()));
    return std::wstring(path);
}

std::wstring shortEnoughPath(std::wstring_view path) {
    std::wstring plain = plainPath(path);
    if (fits(plain))
        return plain;
    std::wstring shortNames = plainPath(shortPath(path));
    return fits(shortNames) ? shortNames : std::wstring(path);
}

} // namespace kelvard

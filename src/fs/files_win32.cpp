// The file-system steps over Win32 calls, which take extended-length paths as they are.
#include "fs/files.h"

#include <windows.h>

#include <string>
#include <vector>

namespace kelvard {

namespace fs = std::filesystem;

namespace {

bool isMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

FileType typeOf(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? FileType::directory : FileType::regular;
}

// A link is followed by opening what it names; a handle to a directory needs backup semantics.
FileType linkTargetType(const fs::path& path) {
    const HANDLE handle =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return isMissing(GetLastError()) ? FileType::missing : FileType::unreadable;
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(handle, &information);
    const DWORD kind = GetFileType(handle);
    CloseHandle(handle);
    if (!known)
        return FileType::unreadable;
    return kind == FILE_TYPE_DISK ? typeOf(information.dwFileAttributes) : FileType::other;
}

} // namespace

FileType fileType(const fs::path& path) {
    // One attribute query answers for the usual case; only a link needs its target opened.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissing(GetLastError()) ? FileType::missing : FileType::unreadable;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return linkTargetType(path);
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return FileType::other;
    return typeOf(attributes);
}

bool makeDirectories(const fs::path& directory) {
    // The missing directories, from the deepest up to the first that exists (or the root).
    std::vector<fs::path> missing;
    for (fs::path at = directory; fileType(at) == FileType::missing; at = at.parent_path()) {
        missing.push_back(at);
        if (at.parent_path() == at || !at.has_relative_path())
            break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
        if (!CreateDirectoryW(at->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    return fileType(directory) == FileType::directory;
}

bool removeFile(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissing(GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(path.c_str()) != FALSE;
    return DeleteFileW(path.c_str()) != FALSE;
}

bool renameFile(const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::uint64_t fileSize(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::uint64_t> freeSpace(const fs::path& directory) {
    // A share's name only counts with its trailing backslash.
    std::wstring name = directory.native();
    if (!name.empty() && name.back() != L'\\')
        name += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

std::optional<bool> holdsEntries(const fs::path& directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) // a drive's root lists nothing when it is empty
        return GetLastError() == ERROR_FILE_NOT_FOUND ? std::optional(false) : std::nullopt;
    bool any = false;
    do {
        const std::wstring_view name = found.cFileName;
        any = name != L"." && name != L"..";
    } while (!any && FindNextFileW(search, &found));
    FindClose(search);
    return any;
}

} // namespace kelvard

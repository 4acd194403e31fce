// The guards over Win32 calls. Symbolic links and junctions redirect a path elsewhere and
// count as links; other reparse points (cloud placeholders, deduplicated files) are what
// they look like, plain files and directories.
#include "fs/guard.h"

#include <windows.h>

#include <algorithm>

namespace kelvard {

namespace fs = std::filesystem;

struct AppendFile {
    HANDLE handle;
};

namespace {

bool isMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

struct Handle {
    HANDLE handle;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// Whether a directory entry is a symbolic link or a junction; its reparse tag comes with it.
bool isLink(const WIN32_FIND_DATAW& found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// The same for a path; false when nothing is there.
bool isLinkAt(const fs::path& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return isLink(found);
}

// Removes a file or a link (as a link) at `path`; never a directory.
void removeEntry(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (isLinkAt(path)) {
        removeLink(path);
        return;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); // read-only files go too
    DeleteFileW(path.c_str());
}

void collectLinks(const fs::path& directory, std::vector<fs::path>& links) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (isLink(found))
            links.push_back(directory / name);
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            collectLinks(directory / name, links);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

std::vector<fs::path> linksInside(const fs::path& directory) {
    std::vector<fs::path> links;
    collectLinks(directory, links);
    return links;
}

bool removeLink(const fs::path& link) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissing(GetLastError());
    // A directory link (junction, directory symbolic link) goes as a directory; the
    // directory it points to is not touched.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(link.c_str()) != FALSE;
    return DeleteFileW(link.c_str()) != FALSE;
}

std::optional<std::string> readRegularFile(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || isLinkAt(path))
        return std::nullopt;
    // A file, or a reparse point that stands for one (a cloud placeholder is opened as the
    // file it holds).
    const Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    BY_HANDLE_FILE_INFORMATION information;
    if (file.handle == INVALID_HANDLE_VALUE || GetFileType(file.handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    std::string bytes;
    char block[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.handle, block, sizeof block, &got, nullptr))
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(block, got);
    }
}

bool replaceFile(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
    removeEntry(temporary);
    bool written = false;
    {
        // CREATE_NEW: anything that appeared at the name makes this fail.
        const Handle file{CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (file.handle == INVALID_HANDLE_VALUE)
            return false;
        written = writeAll(file.handle, bytes) && FlushFileBuffers(file.handle);
    }
    if (!written) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(temporary.c_str(), target.c_str(), kFlags))
        return true;
    // A directory link in the way goes as a link, and the move is tried again; a real
    // directory is the player's and stays.
    if (isLinkAt(target) && removeLink(target) &&
        MoveFileExW(temporary.c_str(), target.c_str(), kFlags))
        return true;
    DeleteFileW(temporary.c_str());
    return false;
}

namespace {

// Opened as the reparse point itself when it is one, so that a link that appeared after the
// look at the name is seen, not followed.
HANDLE openForAppending(const fs::path& path, DWORD reparse) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | reparse, nullptr);
}

bool isLinkTag(const FILE_ATTRIBUTE_TAG_INFO& tag) {
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
            tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool isPlainFileHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &information) &&
           !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

} // namespace

OpenAppendFile openAppendFile(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || isLinkAt(path)))
        return nullptr;
    Handle file{openForAppending(path, FILE_FLAG_OPEN_REPARSE_POINT)};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (file.handle == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandleEx(file.handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        isLinkTag(tag))
        return nullptr;
    // Another reparse point (a cloud placeholder) is the file it holds, opened as such.
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(file.handle);
        file.handle = openForAppending(path, 0);
        if (file.handle == INVALID_HANDLE_VALUE)
            return nullptr;
    }
    if (!isPlainFileHandle(file.handle))
        return nullptr;
    OpenAppendFile opened(new AppendFile{file.handle});
    file.handle = INVALID_HANDLE_VALUE;
    return opened;
}

void closeAppendFile(AppendFile* file) {
    if (!file)
        return;
    CloseHandle(file->handle);
    delete file;
}

std::uint64_t appendFileSize(AppendFile& file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(file.handle, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::optional<std::string> readAppendFile(AppendFile& file, std::uint64_t offset) {
    std::string bytes;
    char block[16384];
    for (;;) {
        const std::uint64_t at = offset + bytes.size();
        OVERLAPPED from{};
        from.Offset = static_cast<DWORD>(at);
        from.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!ReadFile(file.handle, block, sizeof block, &got, &from))
            return GetLastError() == ERROR_HANDLE_EOF ? std::optional(bytes) : std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(block, got);
    }
}

bool appendTo(AppendFile& file, std::string_view bytes) {
    // This offset is the file's end at the moment of each write, whoever else adds to it.
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        OVERLAPPED atTheEnd{};
        atTheEnd.Offset = 0xFFFFFFFF;
        atTheEnd.OffsetHigh = 0xFFFFFFFF;
        DWORD written = 0;
        if (!WriteFile(file.handle, bytes.data(), chunk, &written, &atTheEnd) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

bool rewriteAppendFile(AppendFile& file, std::string_view bytes) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(file.handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(file.handle) &&
           appendTo(file, bytes);
}

} // namespace kelvard

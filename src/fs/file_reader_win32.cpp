#include "fs/file_reader.h"

#include <windows.h>

#include <algorithm>

namespace kelvard {

struct RegularFile {
    HANDLE handle;
    bool failed = false;
};

OpenFile openRegularFile(const std::filesystem::path& path) {
    // Others may read, write and delete meanwhile, as with the C library's fopen. A directory
    // does not open without backup semantics; pipes and devices are no disk files.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
    return OpenFile(new RegularFile{handle, false});
}

std::size_t readFile(RegularFile& file, unsigned char* buffer, std::size_t size) {
    DWORD count = 0;
    const DWORD room = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    file.failed = !ReadFile(file.handle, buffer, room, &count, nullptr);
    return file.failed ? 0 : count;
}

std::size_t readFileAt(RegularFile& file, std::uint64_t offset, unsigned char* buffer,
                       std::size_t size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const DWORD room = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    // A synchronous handle reports a read past the end as ERROR_HANDLE_EOF: the end, no error.
    file.failed =
        !ReadFile(file.handle, buffer, room, &count, &at) && GetLastError() != ERROR_HANDLE_EOF;
    return file.failed ? 0 : count;
}

bool readFailed(const RegularFile& file) {
    return file.failed;
}

void closeFile(RegularFile* file) {
    if (!file)
        return;
    CloseHandle(file->handle);
    delete file;
}

} // namespace kelvard

// The release command's file-system operations on Windows.
#include "release/system.h"

#include "common/system.h"

#include "common/text.h"
#include "common/wide_win32.h"

#include <windows.h>

#include <io.h>

namespace kelvard {

namespace {

// The system's words for the last error, with its number.
std::string lastError() {
    return lastSystemError();
}

std::wstring widePath(const std::filesystem::path& path) {
    return path.wstring();
}

// UTF-16 to UTF-8 that keeps an unpaired surrogate as its three-byte form (ill-formed UTF-8),
// so that such a name is refused as not UTF-8 instead of passing as U+FFFD.
std::string nameBytes(const wchar_t* name) {
    // A valid pair is joined into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. Looking at p[1] stays within the string, because at the last unit it is the
    // terminating zero, which is no low surrogate.
    std::string out;
    for (const wchar_t* p = name; *p; ++p) {
        char32_t c = static_cast<std::uint16_t>(*p);
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(p[1]) - 0xDC00);
            ++p;
        }
        appendUtf8(out, c);
    }
    return out;
}

// The reparse test must come first: a junction carries the directory attribute too, and taken for
// a directory it would be walked through.
EntryKind kindOf(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::symlink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::special;
    return EntryKind::file;
}

// Lists one directory completely and closes its search before going into subdirectories, so one
// search handle is open at a time however deep the tree. A directory's own entries therefore all
// precede the contents of its subdirectories.
bool listDirectory(const std::wstring& directory, const std::string& prefix,
                   std::vector<TreeEntry>& entries, std::string& error) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = directory + L"\\*";
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here, and the large fetch
    // asks for bigger batches per query.
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        error = "cannot read " + utf8(std::u16string(directory.begin(), directory.end())) + ": " +
                lastError();
        return false;
    }
    std::vector<std::pair<std::wstring, std::string>> subdirectories;
    do {
        const std::wstring name = found.cFileName;
        // In a do-while loop, continue goes to the condition, so the next entry is still fetched.
        if (name == L"." || name == L"..")
            continue;
        const std::string bytes = nameBytes(found.cFileName);
        const std::string relative = prefix.empty() ? bytes : prefix + "/" + bytes;
        const EntryKind kind = kindOf(found.dwFileAttributes);
        entries.push_back({relative, kind});
        // The path to open keeps the wide name as found; only `relative` is converted, so an
        // ill-formed name can still be opened.
        if (kind == EntryKind::directory)
            subdirectories.emplace_back(directory + L"\\" + name, relative);
    } while (FindNextFileW(search, &found));
    // Taken before FindClose, which may overwrite it. ERROR_NO_MORE_FILES is the normal end of the
    // listing; another code means that it was cut short.
    const DWORD ended = GetLastError();
    FindClose(search);
    if (ended != ERROR_NO_MORE_FILES) {
        // Puts the search's own error back for lastError to report.
        SetLastError(ended);
        error = "cannot read " + utf8(std::u16string(directory.begin(), directory.end())) + ": " +
                lastError();
        return false;
    }
    for (const auto& [path, relative] : subdirectories) {
        if (!listDirectory(path, relative, entries, error))
            return false;
    }
    return true;
}

} // namespace

bool listTree(const std::filesystem::path& root, std::vector<TreeEntry>& entries,
              std::string& error) {
    // Trailing separators go because listDirectory adds its own: "C:\rel\" becomes "C:\rel" and is
    // searched as "C:\rel\*". A lone separator is kept.
    std::wstring directory = widePath(root.lexically_normal());
    while (directory.size() > 1 && (directory.back() == L'\\' || directory.back() == L'/'))
        directory.pop_back();
    // Only the directory bit is tested, so the root itself may be a junction, unlike the entries
    // below it.
    const DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // For a path that exists but is no directory the system has set no error, hence the fixed
        // words.
        error = "cannot read " + pathToUtf8(root) + ": " +
                (attributes == INVALID_FILE_ATTRIBUTES ? lastError() : "not a directory");
        return false;
    }
    return listDirectory(directory, "", entries, error);
}

std::filesystem::path entryPath(const std::filesystem::path& root, const std::string& relative) {
    // The listed '/' separators become backslashes here.
    return (root / pathFromUtf8(relative)).make_preferred();
}

bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string& error) {
    // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy
    // and a delete, which would not be one step. Write-through holds the return until the move is
    // on disk.
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot rename " + pathToUtf8(from) + " to " + pathToUtf8(to) + ": " + lastError();
        return false;
    }
    return true;
}

bool writeNewFile(const std::filesystem::path& path, std::string_view bytes, bool,
                  std::string& error) {
    // The private key is only ever made by the Linux build (signing.h): here a file is one
    // the user's profile already keeps to itself.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot make " + pathToUtf8(path) + ": " + lastError();
        return false;
    }
    DWORD written = 0;
    // The cast drops the high part of a size of 4 GiB or more; comparing `written` with the full
    // size turns that into a failure rather than a short file.
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(file);
    if (!ok)
        error = "cannot write " + pathToUtf8(path) + ": " + lastError();
    CloseHandle(file);
    // Deleted after the handle is closed, because the file was opened without sharing and could
    // not be deleted while open. CREATE_NEW ensures that it is the one made here.
    if (!ok)
        DeleteFileW(path.c_str());
    return ok;
}

bool cloneFile(const std::filesystem::path&, const std::filesystem::path&) {
    return false; // block cloning (ReFS) is not worth its setup for a release: a copy it is
}

bool flushToDisk(const std::filesystem::path& path, std::string& error) {
    // Windows flushes files one by one, and a directory's entries are NTFS's journal's.
    if (std::filesystem::is_directory(path))
        return true;
    // FlushFileBuffers needs write access, although nothing is written. Full sharing lets this
    // open succeed beside other handles that allow it.
    HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open " + pathToUtf8(path) + ": " + lastError();
        return false;
    }
    const bool ok = FlushFileBuffers(file) != FALSE;
    if (!ok)
        error = "cannot flush " + pathToUtf8(path) + " to disk: " + lastError();
    CloseHandle(file);
    return ok;
}

// The open handle is the lock; the file's existence means nothing, so it is left in place on
// release.
struct StoreLock {
    HANDLE file;
};

void StoreLockRelease::operator()(StoreLock* lock) const {
    CloseHandle(lock->file);
    delete lock;
}

StoreLockHandle lockStore(const std::filesystem::path& lockFile, std::string& error) {
    // Opened without sharing: a second opener fails until this handle closes, which the
    // system does when the process ends, however it ends.
    HANDLE file = CreateFileW(widePath(lockFile).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A sharing violation means that another handle has the file open; other codes, such as a
        // missing directory, get the system's words.
        error = GetLastError() == ERROR_SHARING_VIOLATION
                    ? "another publish is running on this store (" + pathToUtf8(lockFile) +
                          " is locked)"
                    : "cannot lock " + pathToUtf8(lockFile) + ": " + lastError();
        return nullptr;
    }
    return StoreLockHandle(new StoreLock{file});
}

bool isTerminal(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode succeeds for console handles only, so output sent to a file or pipe gives
    // false.
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != FALSE;
}

} // namespace kelvard

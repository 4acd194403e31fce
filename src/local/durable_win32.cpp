// FlushFileBuffers, file by file: Windows has no call that flushes a volume without
// administrator rights.
#include "local/durable.h"

#include "common/text.h"

#include <windows.h>

namespace kelvard {

namespace fs = std::filesystem;

namespace {

bool flushFile(const fs::path& path, std::string& error) {
    // Write access is what FlushFileBuffers asks for; sharing everything leaves the file
    // usable by whoever else has it open.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool ok = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (!ok)
        error = "cannot flush " + pathToUtf8(path) + " to disk: error " +
                std::to_string(GetLastError());
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return ok;
}

// Every file below `directory`, links followed (a link is the player's: data moved to another
// disk). Listed with FindFirstFileW: the C runtime's listing stops at MAX_PATH and refuses the
// extended-length paths the launcher works with.
bool flushTree(const fs::path& directory, std::string& error) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        error =
            "cannot list " + pathToUtf8(directory) + ": error " + std::to_string(GetLastError());
        return false;
    }
    bool ok = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        ok = ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                  ? flushTree(directory / name, error)
                  : flushFile(directory / name, error)) &&
             ok;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

} // namespace

bool makeDurable(const std::vector<fs::path>& files, const std::vector<fs::path>& trees,
                 std::string& error) {
    bool ok = true;
    for (const fs::path& file : files)
        ok = flushFile(file, error) && ok;
    for (const fs::path& tree : trees)
        ok = flushTree(tree, error) && ok;
    return ok;
}

void startWriting(const std::filesystem::path&, std::uint64_t, std::uint64_t) {
    // Windows has no call that starts writing a range without waiting for it.
}

} // namespace kelvard

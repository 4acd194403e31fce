// FlushFileBuffers, file by file: Windows has no call that flushes a volume without
// administrator rights.
#include "fs/durable.h"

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

} // namespace

// The trees' files come among `files` (what tar.exe wrote, as the unpacking found it), and
// their directory entries are NTFS's journal's: the trees themselves need nothing here. A file
// the run did not write is never opened: one the player made read-only, or one the game holds,
// would fail the flush.
bool makeDurable(const std::vector<fs::path>& files, const std::vector<fs::path>&,
                 std::string& error) {
    bool ok = true;
    for (const fs::path& file : files)
        ok = flushFile(file, error) && ok;
    return ok;
}

void startWriting(const std::filesystem::path&, std::uint64_t, std::uint64_t) {
    // Windows has no call that starts writing a range without waiting for it.
}

} // namespace kelvard

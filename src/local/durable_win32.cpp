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

bool flushTree(const fs::path& tree, std::string& error) {
    bool ok = true;
    std::error_code walkError;
    fs::recursive_directory_iterator walk(tree, fs::directory_options::follow_directory_symlink,
                                          walkError);
    for (; !walkError && walk != fs::recursive_directory_iterator(); walk.increment(walkError)) {
        std::error_code ignored;
        if (walk->is_regular_file(ignored))
            ok = flushFile(walk->path(), error) && ok;
    }
    if (walkError) {
        error = "cannot list " + pathToUtf8(tree) + ": " + walkError.message();
        return false;
    }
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

} // namespace kelvard

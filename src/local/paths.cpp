#include "local/paths.h"

#include "common/text.h"

#include <algorithm>

namespace kelvard {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// A drive ("C:x", "C:..\\x") is a root name on Windows even without a separator after it.
bool hasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

} // namespace

std::string catalogRelative(std::string path) {
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    return path;
}

bool isValidRelative(std::string_view relative) {
    if (relative.empty() || isSeparator(relative.front()) || hasDrive(relative) ||
        !isWellFormedUtf8(relative))
        return false;
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        if (relative.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::filesystem::path localPath(const std::filesystem::path& clientDirectory,
                                std::string_view relative) {
    std::string portable(relative);
    std::replace(portable.begin(), portable.end(), '\\', '/');
    return (clientDirectory / pathFromUtf8(portable)).make_preferred();
}

std::string fileNameOf(std::string_view relative) {
    const std::size_t last = relative.find_last_of("/\\");
    return std::string(last == std::string_view::npos ? relative : relative.substr(last + 1));
}

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error; // an error counts as a missing file
    return std::filesystem::is_regular_file(path, error);
}

} // namespace kelvard

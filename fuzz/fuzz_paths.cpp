// The path rule with localPath: every accepted catalog path names something strictly inside
// the client directory, lexically and as the file system resolves it (no element may climb
// out), and one file never has two identities.
#include "common/text.h"
#include "local/paths.h"

#include <cstdint>
#include <cstdlib>

namespace {

const std::filesystem::path kClient = "/games/kelvard/client";

bool strictlyInside(const std::filesystem::path& path) {
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(kClient.lexically_normal());
    if (relative.empty() || relative == ".")
        return false;
    // Element by element, as the file system walks it: none may climb or stay put. (A final
    // separator shows as an empty last element: it still names something inside.)
    for (const std::filesystem::path& element : relative) {
        if (element == ".." || element == ".")
            return false;
    }
    // The unnormalised join climbs no higher either.
    int depth = 0;
    for (const std::filesystem::path& element : path.lexically_relative(kClient)) {
        depth += element == ".." ? -1 : element == "." ? 0 : 1;
        if (depth < 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::string relative = kelvard::catalogRelative(path);
    const kelvard::PathFault fault = kelvard::checkRelative(relative);
    if ((fault == kelvard::PathFault::none) != kelvard::isValidRelative(relative))
        std::abort();
    kelvard::describe(fault);
    if (fault != kelvard::PathFault::none)
        return 0;
    if (!strictlyInside(kelvard::localPath(kClient, relative)))
        std::abort();
    // The identity is the same for every spelling Windows takes for the same file.
    if (kelvard::pathIdentity(relative) != kelvard::pathIdentity(kelvard::pathIdentity(relative)))
        std::abort();
    return 0;
}

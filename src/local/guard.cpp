// The walk shared by both platforms; what stands at each step is the platform's answer.
#include "local/guard.h"

#include "local/paths.h"

namespace kelvard {

bool noLinkBelow(const std::filesystem::path& root, const std::filesystem::path& target) {
    const std::optional<std::filesystem::path> relative = pathBelow(root, target);
    if (!relative)
        return false;
    std::filesystem::path current = root;
    for (const std::filesystem::path& element : *relative) {
        if (element == ".")
            continue;
        current /= element;
        switch (linkStatus(current)) {
        case LinkStatus::missing:
            return true; // nothing below a missing element exists either
        case LinkStatus::link:
        case LinkStatus::unreadable:
            return false;
        case LinkStatus::other:
            break;
        }
    }
    return true;
}

} // namespace kelvard

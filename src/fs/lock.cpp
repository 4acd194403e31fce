#include "fs/lock.h"

#include "fs/guard.h"

#include <charconv>

namespace kelvard {

std::uint64_t lockHolder(const std::filesystem::path& clientDirectory) {
    const std::optional<std::string> text = readRegularFile(clientDirectory / kLockFile);
    if (!text)
        return 0;
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
    // A holder that has not finished writing its id leaves nothing, or a part of it, to read.
    return error == std::errc() && end != text->data() ? id : 0;
}

} // namespace kelvard

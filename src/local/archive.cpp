#include "local/archive.h"

#include "common/text.h"
#include "fs/files.h"

namespace kelvard {

namespace {

// "<prefix><middle>.zip": the middle is what is left without the prefix and the last four
// bytes, whatever those are; at least one byte.
bool isPrefixedArchive(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && name.size() >= prefix.size() + 5;
}

std::u16string prefixedDestination(std::string_view directory, std::string_view name,
                                   std::size_t prefixLength) {
    std::string destination(directory);
    destination += name.substr(prefixLength, name.size() - prefixLength - 4);
    return utf16(destination);
}

} // namespace

std::u16string extractDestination(std::string_view fileName) {
    if (fileName == "data-base.zip")
        return u"data";
    if (isPrefixedArchive(fileName, "things-"))
        return prefixedDestination("data/things/", fileName, 7);
    if (isPrefixedArchive(fileName, "sounds-"))
        return prefixedDestination("data/sounds/", fileName, 7);
    return {};
}

bool extractDirReady(const std::filesystem::path& directory) {
    // A directory that exists but cannot be listed counts as ready.
    return fileType(directory) == FileType::directory && holdsEntries(directory).value_or(true);
}

} // namespace kelvard

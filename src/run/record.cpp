#include "run/record.h"

#include "common/text.h"
#include "local/archive.h"
#include "local/paths.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace kelvard {

namespace {

// What every entry of one key asks for; empty when two entries disagree.
using Wanted = std::map<std::string, std::string>;

void want(Wanted& wanted, const std::string& key, const std::string& checksum) {
    const auto [at, inserted] = wanted.try_emplace(key, checksum);
    if (!inserted && at->second != checksum)
        at->second.clear();
}

bool stillTrue(const Wanted& wanted, const std::string& key, const std::string& recorded) {
    const auto asked = wanted.find(key);
    return asked != wanted.end() && !asked->second.empty() && asked->second == recorded;
}

bool removedAfterEveryRun(const std::string& identity) {
    for (const char* leftover : kRemovalList) {
        if (identity == pathIdentity(leftover))
            return true;
    }
    return false;
}

} // namespace

bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

std::string recordedChecksum(const Catalog& catalog, std::size_t index) {
    const std::string& crc = catalog.files[index].checksum;
    if (catalog.sha256.empty())
        return crc;
    const Sha256Digest& digest = catalog.sha256[index];
    return crc + ":sha256:" +
           hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

UpdaterState recordWhileChanging(const UpdaterState& old, const Catalog& catalog, bool repair) {
    UpdaterState kept;
    if (repair)
        return kept;
    Wanted files;
    Wanted archives;
    std::map<std::string, std::string> spelling; // identity -> the one text that names it
    std::vector<std::string> destinations;       // identities of every archive's directory
    for (std::size_t index = 0; index < catalog.files.size(); ++index) {
        const std::string relative = catalogRelative(catalog.files[index].path);
        if (!isValidRelative(relative))
            continue;
        const std::string checksum = recordedChecksum(catalog, index);
        want(files, relative, checksum);
        // A file named in two spellings is refused by the walk, and written by neither.
        if (const auto [at, inserted] = spelling.try_emplace(pathIdentity(relative), relative);
            !inserted && at->second != relative)
            want(files, relative, {});
        const std::string name = fileNameOf(relative);
        if (const std::u16string destination = extractDestination(name); !destination.empty()) {
            want(archives, name, checksum);
            destinations.push_back(pathIdentity(utf8(destination)));
        }
    }
    for (const auto& [relative, checksum] : old.files) {
        const std::string identity = pathIdentity(relative);
        bool unchanged = stillTrue(files, relative, checksum) && !removedAfterEveryRun(identity) &&
                         !identity.ends_with(kPartSuffix); // another entry's download
        for (const std::string& destination : destinations)
            unchanged = unchanged && !within(identity, destination);
        if (unchanged)
            kept.files.emplace(relative, checksum);
    }
    // An archive's members may be written over by a file of the release in its directory.
    std::vector<std::string> filesOver;
    for (const auto& [identity, relative] : spelling) {
        for (const std::string& destination : destinations) {
            if (within(identity, destination))
                filesOver.push_back(destination);
        }
    }
    for (const auto& [name, checksum] : old.extracted) {
        const std::string destination = pathIdentity(utf8(extractDestination(name)));
        if (stillTrue(archives, name, checksum) &&
            std::find(filesOver.begin(), filesOver.end(), destination) == filesOver.end())
            kept.extracted.emplace(name, checksum);
    }
    return kept;
}

} // namespace kelvard

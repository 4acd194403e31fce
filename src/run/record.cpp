#include "run/record.h"

#include "common/text.h"
#include "integrity/checksum.h"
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

// Disagreement sticks: after "A" and then "B" the value is empty, and a further "A" differs from
// empty and clears it again.
void want(Wanted& wanted, const std::string& key, const std::string& checksum) {
    const auto [at, inserted] = wanted.try_emplace(key, checksum);
    if (!inserted && at->second != checksum)
        at->second.clear();
}

// An empty wish matches nothing, not even an empty record, so a key with conflicting entries is
// not kept.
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

// The '/' test keeps "database" out of "data" while "data/a" is in. The index is in range because
// a path that starts with the folder and differs from it is longer. Both arguments must be in the
// same form, such as pathIdentity's.
bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

CatalogNames namesOf(const Catalog& catalog) {
    CatalogNames names;
    // The vectors run parallel to catalog.files and get their full size now, so the references
    // taken in the loop stay valid.
    const std::size_t count = catalog.files.size();
    names.relative.resize(count);
    names.identity.resize(count);
    names.archive.resize(count);
    names.archivesBefore.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Counts the destinations of earlier entries: the first archivesBefore[i] elements of
        // `destinations` come from archives listed before entry i.
        names.archivesBefore[i] = names.destinations.size();
        const std::string& relative = names.relative[i] = catalogRelative(catalog.files[i].path);
        // An invalid path keeps its place with an empty identity, which recordWhileChanging takes
        // as the sign to skip it.
        if (!isValidRelative(relative))
            continue;
        const std::string& id = names.identity[i] = pathIdentity(relative);
        // emplace keeps the first index when several entries share an identity.
        names.first.emplace(id, i);
        // "a/b/c" adds "a" and "a/b", the folders that the file needs.
        for (auto slash = id.find('/'); slash != std::string::npos; slash = id.find('/', slash + 1))
            names.folders.insert(id.substr(0, slash));
        // By the name as listed: the walk unpacks by it, letter case and all.
        if (const std::u16string destination = extractDestination(fileNameOf(relative));
            !destination.empty()) {
            names.archive[i] = true;
            names.destinations.push_back(pathIdentity(utf8(destination)));
        }
    }
    return names;
}

std::string recordedChecksum(const Catalog& catalog, std::size_t index) {
    const std::string& crc = catalog.files[index].checksum;
    if (catalog.sha256.empty())
        return crc;
    const Sha256Digest& digest = catalog.sha256[index];
    return crc + ":sha256:" + sha256Hex(digest);
}

bool recordedAs(std::string_view recorded, const Catalog& catalog, std::size_t index) {
    const std::string& crc = catalog.files[index].checksum;
    if (catalog.sha256.empty())
        return checksumEquals(recorded, crc);
    constexpr std::string_view kMark = ":sha256:";
    const Sha256Digest& digest = catalog.sha256[index];
    recorded = trimmedSpace(recorded);
    const std::string_view expectedCrc = trimmedSpace(crc);
    // An 8-character checksum needs 8 + 8 + 64 = 80 characters in all. Testing the length first
    // keeps the substr calls and the hex indexing below in range.
    if (recorded.size() != expectedCrc.size() + kMark.size() + 2 * digest.size() ||
        !checksumEquals(recorded.substr(0, expectedCrc.size()), expectedCrc) ||
        !equalsIgnoringCase(recorded.substr(expectedCrc.size(), kMark.size()), kMark))
        return false;
    const std::string_view hex = recorded.substr(expectedCrc.size() + kMark.size());
    const auto digit = [](char c) { // the record's normal form is lower case
        return hexDigitValue(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        // "a3" gives 10 * 16 + 3 = 163. Bad digits need their own test: a low value of -1 after a
        // high 1 would make 15 and match that byte.
        if (high < 0 || low < 0 || high * 16 + low != digest[i])
            return false;
    }
    return true;
}

UpdaterState recordWhileChanging(const UpdaterState& old, const Catalog& catalog, bool repair) {
    UpdaterState kept;
    // A repair relies on nothing recorded earlier, so it starts from an empty record.
    if (repair)
        return kept;
    const CatalogNames names = namesOf(catalog);
    Wanted files;
    Wanted archives;
    for (std::size_t index = 0; index < catalog.files.size(); ++index) {
        const std::string& id = names.identity[index];
        if (id.empty())
            continue;
        const std::string& relative = names.relative[index];
        const std::string checksum = recordedChecksum(catalog, index);
        want(files, relative, checksum);
        // A file named in two spellings is refused by the walk, and written by neither.
        if (names.relative[names.first.at(id)] != relative)
            want(files, relative, {});
        // Archives are keyed by file name alone, so two of the same name in different folders with
        // different checksums cancel each other.
        if (names.archive[index])
            want(archives, fileNameOf(relative), checksum);
    }
    for (const auto& [relative, checksum] : old.files) {
        const std::string identity = pathIdentity(relative);
        bool unchanged = stillTrue(files, relative, checksum) && !removedAfterEveryRun(identity) &&
                         !identity.ends_with(kPartSuffix); // another entry's download
        // Unpacking an archive may overwrite a file inside its destination, so such a file's
        // record is dropped even if its checksum is unchanged.
        for (const std::string& destination : names.destinations)
            unchanged = unchanged && !within(identity, destination);
        if (unchanged)
            kept.files.emplace(relative, checksum);
    }
    // An archive's members may be written over by a file of the release in its directory.
    std::vector<std::string> filesOver;
    for (const auto& [identity, index] : names.first) {
        for (const std::string& destination : names.destinations) {
            if (within(identity, destination))
                filesOver.push_back(destination);
        }
    }
    // An archive that the catalog no longer lists fails stillTrue and drops out here.
    for (const auto& [name, checksum] : old.extracted) {
        const std::string destination = pathIdentity(utf8(extractDestination(name)));
        if (stillTrue(archives, name, checksum) &&
            std::find(filesOver.begin(), filesOver.end(), destination) == filesOver.end())
            kept.extracted.emplace(name, checksum);
    }
    return kept;
}

} // namespace kelvard

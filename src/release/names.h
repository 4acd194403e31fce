// Which names a release may hold: those a player's launcher installs exactly as listed, on
// Windows and on Linux alike. The launcher's own path rule comes first; the release command
// adds what the launcher would not notice but would get wrong: names that break the updater's
// answer or the download URL, names that collide where letter case does not count, and what
// is no regular file at all.
#pragma once

#include "release/system.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

struct NameProblem {
    std::string name; // the relative path, as listed
    std::string reason;
};

struct NameReview {
    std::vector<NameProblem> refused;  // the release cannot be published with these
    std::vector<NameProblem> warnings; // installed as listed, but not as the operator expects
};

// Why a release file's relative path cannot be listed in an answer whose file URL is `url`;
// empty when the launcher installs it as listed. Looks at this one path only.
std::string nameRefusal(std::string_view relative, const std::string& url);

// Why a path that the launcher installs still works against the operator (the launcher
// removes it after every update); empty when nothing does. Looks at this one path only.
std::string nameWarning(std::string_view relative);

// Every problem of a release as walked: the rules above for each file, symbolic links and
// special files, names that are one file on Windows, and the game executable the launcher
// starts. Problems come in the byte order of their names.
NameReview reviewRelease(const std::vector<TreeEntry>& entries, const std::string& url);

// What catalog and publish make of a release as walked: its review, its files in byte
// order, and the file for the answer's "binary" entry (`binary` when given, else kelvard.exe
// at the top when there is one).
struct ReleasePlan {
    NameReview review;
    std::vector<std::string> files;
    std::optional<std::string> binary;
    std::string binaryRefusal; // the usage error when `binary` names no file of the release
};

ReleasePlan planRelease(const std::vector<TreeEntry>& entries, const std::string& url,
                        const std::optional<std::string>& binary);

// Files of a release that stand where another one needs a directory: "a" beside "a/b", or a
// file at the place an archive is unpacked into ("data" beside "data-base.zip"). A launcher
// cannot place both; the first of the two is named, with the file that needs the directory.
// Names compare as on Windows (pathIdentity).
std::vector<NameProblem> placementConflicts(const std::vector<std::string>& files);

// A name as it can be printed on one line: control characters, '\' and bytes that are not
// UTF-8 become \xNN escapes.
std::string printableName(std::string_view name);

} // namespace kelvard

/*
 * Judges the walked tree of a release before anything is listed, and picks the files and the
 * binary entry that go into the answer. planRelease calls reviewRelease, which sorts the entries,
 * indexes them by pathIdentity and sends each one through reviewEntry; files go on to reviewFile,
 * which combines the checks on a single path with those that need the whole tree.
 * placementConflicts runs last, on the files not refused by then. Findings gather in one
 * NameReview passed by reference, and an empty string from a check means it found nothing. The
 * sorted list and the index must come first, because the tree checks look names up there.
 */
#include "release/names.h"

#include "common/text.h"
#include "local/archive.h"
#include "local/paths.h"
#include "updater/download.h"
#include "updater/url.h"

#include <algorithm>
#include <map>
#include <set>

namespace kelvard {

namespace {

// Characters the launcher's path rule lets through but that the rest of its way mangles.
struct ForbiddenCharacter {
    char c;
    const char* reason;
};

// nameRefusal tries the rows from top to bottom and gives the reason of the first character found
// anywhere in the path. A path such as a%b"c is therefore refused for the quote, although the
// percent sign comes earlier in it.
constexpr ForbiddenCharacter kForbidden[] = {
    // The answer is scanned, not parsed: no escape is ever decoded.
    {'"', "holds '\"', which ends the name early in the updater's answer"},
    {'\\', "holds '\\', which the launcher takes for a directory separator"},
    {'}', "holds '}', which ends the launcher's reading of the file list"},
    // The path goes into the download URL as it stands.
    {'#', "holds '#', which cuts the download URL short"},
    {'?', "holds '?', which cuts the download URL short"},
    {'%', "holds '%', which the file store reads as the start of an escape"},
};

constexpr std::size_t kLongestUrlPath = 2047;

constexpr const char* kCaseNote = "on Windows, where letter case does not count";

// Compares the whole path with the removal list, so it holds only for a path without '/';
// nameWarning makes sure of that before calling. The comparison uses the identity, so another
// letter case of a listed name gets the warning too.
std::string topLevelWarning(std::string_view relative) {
    const std::string identity = pathIdentity(relative);
    for (const char* leftover : kRemovalList) {
        if (identity != leftover)
            continue;
        std::string reason = "the launcher removes " + std::string(leftover) +
                             " from the top after every update, so every run downloads it again";
        if (identity == "data-base.zip")
            reason += "; in a subdirectory it is unpacked into data all the same";
        return reason;
    }
    return {};
}

// Sorts pointers rather than copies, so the caller's entries must outlive the result and must not
// be reallocated meanwhile. The order is what makes "first" mean the same in indexTree and
// placementConflicts, however the directory walk listed the entries.
std::vector<const TreeEntry*> inByteOrder(const std::vector<TreeEntry>& entries) {
    std::vector<const TreeEntry*> sorted;
    for (const TreeEntry& entry : entries)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const TreeEntry* a, const TreeEntry* b) { return a->relative < b->relative; });
    return sorted;
}

// What each name is on a file system that ignores case.
struct TreeIndex {
    // The names under one identity stand in byte order, because indexTree is fed the sorted list.
    // More than one name here is a collision.
    std::map<std::string, std::vector<std::string>> files; // every file under each identity
    std::map<std::string, std::string> directories;        // the first directory under each
    // Unlike the two maps, this set holds paths as spelled, not identities, so lookups must use
    // the spelled path as well.
    std::set<std::string> holdingFiles; // directories with a file somewhere below them
};

TreeIndex indexTree(const std::vector<const TreeEntry*>& sorted) {
    TreeIndex index;
    for (const TreeEntry* entry : sorted) {
        const std::string& name = entry->relative;
        // emplace leaves an existing entry alone, so of two directories that differ in case the
        // first in byte order is kept for the messages.
        if (entry->kind == EntryKind::directory)
            index.directories.emplace(pathIdentity(name), name);
        if (entry->kind != EntryKind::file)
            continue;
        index.files[pathIdentity(name)].push_back(name);
        // Marks each ancestor of the file: for a/b/c the loop inserts a, then a/b. A file at the
        // top has no slash and marks nothing.
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            index.holdingFiles.insert(name.substr(0, slash));
    }
    return index;
}

// The answer lists files only: a directory without one never reaches players. Said once, for
// the outermost such directory.
bool isOutermostEmpty(const std::string& directory, const TreeIndex& index) {
    const std::size_t slash = directory.rfind('/');
    // With the file x/f and the directories x, x/e and x/e/g, only x/e is reported: x holds a
    // file, and the parent of x/e/g is itself without one. A directory at the top has no parent to
    // ask, so its own emptiness decides.
    return !index.holdingFiles.count(directory) &&
           (slash == std::string::npos || index.holdingFiles.count(directory.substr(0, slash)));
}

// Why a file's name is one with another's on Windows; empty when it is not.
std::string caseCollision(const std::string& name, const TreeIndex& index) {
    const std::string identity = pathIdentity(name);
    const std::vector<std::string>& same = index.files.at(identity);
    if (same.size() > 1) {
        // Each side of a collision names a partner, not itself: for Data.txt and data.txt the list
        // starts with Data.txt, so that one reports data.txt and the other reports Data.txt. With
        // three or more, the later ones all name the first.
        const std::string& other = same.front() == name ? same[1] : same.front();
        return "names the same file as " + printableName(other) + " " + kCaseNote;
    }
    if (const auto directory = index.directories.find(identity);
        directory != index.directories.end())
        return "names the same place as the directory " + printableName(directory->second) + " " +
               kCaseNote;
    return {};
}

// A download of X goes through "X.part" beside it, which then becomes X.
std::string partWarning(const std::string& name, const TreeIndex& index) {
    const std::string identity = pathIdentity(name);
    if (!identity.ends_with(".part"))
        return {};
    // Five is the length of ".part": data.bin.part is cut to data.bin, and the warning follows
    // only if the release holds a file with that identity.
    const auto target = index.files.find(identity.substr(0, identity.size() - 5));
    if (target == index.files.end())
        return {};
    return "is the temporary name through which the launcher downloads " +
           printableName(target->second.front()) +
           ", so every new version of that file takes this one away";
}

// A file gets at most one refusal here, and the path's own fault comes before a collision. A
// refused file skips the warnings, while an accepted one may collect both.
void reviewFile(const std::string& name, const TreeIndex& index, const std::string& url,
                NameReview& review) {
    std::string refusal = nameRefusal(name, url);
    if (refusal.empty())
        refusal = caseCollision(name, index);
    if (!refusal.empty()) {
        review.refused.push_back({name, std::move(refusal)});
        return;
    }
    if (std::string reason = nameWarning(name); !reason.empty())
        review.warnings.push_back({name, std::move(reason)});
    if (std::string reason = partWarning(name, index); !reason.empty())
        review.warnings.push_back({name, std::move(reason)});
}

void reviewEntry(const TreeEntry& entry, const TreeIndex& index, const std::string& url,
                 NameReview& review) {
    // Each kind returns from its own case and there is no default, so a new EntryKind needs a case
    // here or its entries pass without a finding.
    switch (entry.kind) {
    case EntryKind::symlink:
        review.refused.push_back(
            {entry.relative, "is a symbolic link; a release holds regular files"});
        return;
    case EntryKind::special:
        review.refused.push_back(
            {entry.relative, "is a device, FIFO or socket; a release holds regular files"});
        return;
    case EntryKind::directory:
        if (isOutermostEmpty(entry.relative, index))
            review.warnings.push_back(
                {entry.relative, "holds no file, so players will not get this directory"});
        return;
    case EntryKind::file:
        return reviewFile(entry.relative, index, url, review);
    }
}

// The files a launcher would place, those refused already left out: a file is said to be
// wrong once.
std::vector<std::string> placedFiles(const std::vector<const TreeEntry*>& sorted,
                                     const std::vector<NameProblem>& refusedSoFar) {
    std::set<std::string> refused;
    for (const NameProblem& problem : refusedSoFar)
        refused.insert(problem.name);
    std::vector<std::string> placed;
    for (const TreeEntry* entry : sorted) {
        if (entry->kind == EntryKind::file && !refused.count(entry->relative))
            placed.push_back(entry->relative);
    }
    return placed;
}

} // namespace

std::string nameRefusal(std::string_view relative, const std::string& url) {
    if (const PathFault fault = checkRelative(relative); fault != PathFault::none)
        return std::string(describe(fault));
    for (const ForbiddenCharacter& forbidden : kForbidden) {
        if (relative.find(forbidden.c) != std::string_view::npos)
            return forbidden.reason;
    }
    // An archive is judged by where its contents go as well as by its own path, so one with an
    // acceptable name is still refused if the directory derived from that name breaks the path
    // rule.
    const std::u16string destination = extractDestination(fileNameOf(relative));
    if (!destination.empty()) {
        const std::string place = utf8(destination);
        if (const PathFault fault = checkRelative(place); fault != PathFault::none)
            return "is unpacked into " + place + ", which " + std::string(describe(fault));
    }
    // The launcher's own splitter judges the URL it will ask for; its limits are WinHTTP's.
    // A path is never longer in UTF-16 units than in UTF-8 bytes, so only long URLs can fail.
    if (!url.empty() && url.size() + 1 + relative.size() > kLongestUrlPath && parseUrl(url) &&
        !parseUrl(joinUrl(url, std::string(relative))))
        return "makes a download URL longer than the launcher takes (2047 characters of path)";
    return {};
}

std::string nameWarning(std::string_view relative) {
    if (relative.find('/') == std::string_view::npos)
        return topLevelWarning(relative);
    return {};
}

NameReview reviewRelease(const std::vector<TreeEntry>& entries, const std::string& url) {
    const std::vector<const TreeEntry*> sorted = inByteOrder(entries);
    const TreeIndex index = indexTree(sorted);
    NameReview review;
    for (const TreeEntry* entry : sorted)
        reviewEntry(*entry, index, url, review);
    // This has to follow the loop above, which fills the refusals that placedFiles leaves out.
    for (NameProblem& conflict : placementConflicts(placedFiles(sorted, review.refused)))
        review.refused.push_back(std::move(conflict));
    // Conflicts were appended after the other refusals, so the list is sorted again to bring both
    // groups into one byte order.
    std::stable_sort(review.refused.begin(), review.refused.end(),
                     [](const NameProblem& a, const NameProblem& b) { return a.name < b.name; });
    const bool hasGame = std::any_of(sorted.begin(), sorted.end(), [](const TreeEntry* entry) {
        // The match is exact, so a copy in a subdirectory or in other letter case does not count
        // as the game.
        return entry->kind == EntryKind::file && entry->relative == kClientExe;
    });
    if (!hasGame)
        review.warnings.push_back(
            {kClientExe, "the release holds no kelvard.exe at its top; the launcher starts "
                         "that file, so players must have it from elsewhere"});
    return review;
}

ReleasePlan planRelease(const std::vector<TreeEntry>& entries, const std::string& url,
                        const std::optional<std::string>& binary) {
    ReleasePlan plan{reviewRelease(entries, url), {}, {}, {}};
    // Refused files are listed here too; the caller has to look at the review before using the
    // list.
    for (const TreeEntry& entry : entries) {
        if (entry.kind == EntryKind::file)
            plan.files.push_back(entry.relative);
    }
    // The binary search below relies on this order.
    std::sort(plan.files.begin(), plan.files.end());
    const auto has = [&](const std::string& name) {
        return std::binary_search(plan.files.begin(), plan.files.end(), name);
    };
    // A given name that is not in the release leaves the binary unset and does not fall back to
    // the default executable, so a mistyped option is reported instead of replaced.
    if (binary && !has(*binary))
        plan.binaryRefusal = "--binary " + printableName(*binary) + ": no such file in the release";
    else if (binary)
        plan.binary = binary;
    else if (has(kClientExe))
        plan.binary = kClientExe;
    return plan;
}

std::vector<NameProblem> placementConflicts(const std::vector<std::string>& files) {
    // Every directory some file needs, with the first file that needs it.
    std::map<std::string, std::string> needed;
    // Records the directory and all its ancestors: for a/b it adds a, then a/b. emplace keeps the
    // first file that needed each, so the order of the input decides which file a message names.
    const auto need = [&](const std::string& directory, const std::string& by) {
        for (std::size_t slash = directory.find('/'); slash != std::string::npos;
             slash = directory.find('/', slash + 1))
            needed.emplace(directory.substr(0, slash), by);
        needed.emplace(directory, by);
    };
    for (const std::string& file : files) {
        const std::string identity = pathIdentity(file);
        if (const std::size_t slash = identity.rfind('/'); slash != std::string::npos)
            need(identity.substr(0, slash), file);
        const std::u16string destination = extractDestination(fileNameOf(file));
        // An archive needs two sets of directories, those it lies in and the one it is unpacked
        // into.
        if (!destination.empty())
            need(pathIdentity(utf8(destination)), file);
    }
    std::vector<NameProblem> conflicts;
    // A second pass is required because a file can stand before or after the one that needs its
    // place as a directory.
    for (const std::string& file : files) {
        if (const auto other = needed.find(pathIdentity(file)); other != needed.end())
            conflicts.push_back({file, "is a file where " + printableName(other->second) +
                                           " needs a directory; a launcher cannot place both"});
    }
    return conflicts;
}

std::string printableName(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // The longest well-formed sequence starting here, if any.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (byte >= 0x80 && (i + length > name.size() || !isWellFormedUtf8(name.substr(i, length))))
            length = 0;
        // Only one byte is escaped at a time, so reading resumes at the very next byte and valid
        // text after a broken one stays legible. A lone byte C3 at the end becomes \xC3, from its
        // high and low four bits.
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
            ++i;
        } else if (byte == '\\') {
            // Doubling the backslash keeps the output unambiguous: a name that really contains the
            // text \x41 cannot be confused with an escaped byte.
            shown += "\\\\";
            ++i;
        } else {
            shown.append(name.substr(i, length));
            i += length;
        }
    }
    return shown;
}

} // namespace kelvard

// The file synchronisation: every catalog entry verified, downloaded or unpacked as needed,
// then the record rewritten and the leftovers removed.
#include "run/run.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "local/archive.h"
#include "local/checksum.h"
#include "local/durable.h"
#include "local/files.h"
#include "local/paths.h"
#include "run/log.h"
#include "run/record.h"
#include "updater/download.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace kelvard {

namespace {

// What the run changes in the record: the old record stays as it was until the end, since
// every entry is judged by it (a path listed twice is judged twice by the same record).
// Only what differs from it is kept here, so a run that changes little holds one record,
// not two.
struct RecordChanges {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> extracted;
};

void note(std::map<std::string, std::string>& changes,
          const std::map<std::string, std::string>& old, const std::string& key,
          const std::string& checksum) {
    const auto recorded = old.find(key);
    if (recorded == old.end() || recorded->second != checksum)
        changes.insert_or_assign(key, checksum);
    else
        changes.erase(key); // as recorded after all (a path listed twice)
}

// Moves the changes into the record: new keys node by node, without a copy.
void apply(std::map<std::string, std::string>& changes, std::map<std::string, std::string>& to) {
    for (auto& [key, checksum] : changes) {
        if (const auto recorded = to.find(key); recorded != to.end())
            recorded->second = std::move(checksum);
    }
    to.merge(changes);
}

// What the run wrote, to be put on disk before the record vouches for it.
struct Written {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> trees; // unpacked archives' directories
};

// An entry looked at before the walk reaches it: whether its file matched, and the download
// started for it when not.
struct Ahead {
    bool known = false;
    LocalFile there = LocalFile::matches;
    std::optional<DownloadId> download;
};

// How far the walk looks ahead for files to fetch, in entries: hashing far ahead would only
// hold back what the window shows.
constexpr std::size_t kLookAhead = 32;

// One synchronisation: the record it is judged by and what it changes. A repair trusts
// nothing it has not read: every file is hashed, every archive unpacked again. Downloads the
// walk will need are started ahead of it, up to kDownloadsAtOnce at once, for the entries
// whose outcome no earlier entry can change (mayGoAhead).
struct Walk {
    const std::filesystem::path& clientDirectory;
    const Catalog& catalog;
    const UpdaterState& old;
    bool repair = false;
    RecordChanges next{};
    NamesSeen seen{};
    Written written{};
    std::vector<bool> mayGoAhead{};       // empty until the walk first looks ahead
    std::map<std::size_t, Ahead> ahead{}; // by index in the catalog
    std::size_t looked = 0;               // entries before this one were looked at (or skipped)
    // The download the walk waits for, and its share of the bar.
    std::optional<DownloadId> shown{};
    ProgressShare shownShare{};
    // The record on disk says only what the run cannot make untrue (beforeChange).
    bool changing = false;
    // Identities of the directories this run unpacked into: what lies there is not what the
    // old record saw.
    std::vector<std::string> unpacked{};
};

bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool underUnpacked(const Walk& walk, const std::string& identity) {
    return std::any_of(walk.unpacked.begin(), walk.unpacked.end(),
                       [&](const std::string& folder) { return within(identity, folder); });
}

// The old record vouches for the file: it names the entry's checksum, the file is still there,
// and no archive this run unpacked lies over it.
bool isKnown(const Walk& walk, std::size_t index, const std::string& relative,
             const std::filesystem::path& local) {
    if (walk.repair || underUnpacked(walk, pathIdentity(relative)))
        return false;
    const auto recorded = walk.old.files.find(relative);
    return recorded != walk.old.files.end() &&
           checksumEquals(recorded->second, recordedChecksum(walk.catalog, index)) &&
           isRegularFile(local);
}

// The archive was unpacked already: not just downloaded, its directory holds something, the
// record names it with the entry's checksum, and no archive this run unpacked lies over or
// under it (its members may be gone). The record is the only proof: a directory that merely
// holds files may be what a full disk, a killed run or a power cut left of an unpacking, so
// without a record the archive is unpacked once more.
bool alreadyExtracted(const Walk& walk, std::size_t index, const std::string& name,
                      const std::string& destination, bool downloaded) {
    const std::string identity = pathIdentity(destination);
    const bool overlaps =
        std::any_of(walk.unpacked.begin(), walk.unpacked.end(), [&](const std::string& folder) {
            return within(identity, folder) || within(folder, identity);
        });
    if (walk.repair || downloaded || overlaps ||
        !extractDirReady(localPath(walk.clientDirectory, destination)))
        return false;
    const auto recorded = walk.old.extracted.find(name);
    return recorded != walk.old.extracted.end() &&
           checksumEquals(recorded->second, recordedChecksum(walk.catalog, index));
}

// Whether the record on disk vouches for nothing beyond `allowed`.
bool vouchesForNoMore(const UpdaterState& onDisk, const UpdaterState& allowed) {
    const auto subset = [](const std::map<std::string, std::string>& part,
                           const std::map<std::string, std::string>& whole) {
        return std::all_of(part.begin(), part.end(), [&](const auto& entry) {
            const auto found = whole.find(entry.first);
            return found != whole.end() && found->second == entry.second;
        });
    };
    return onDisk.revision.empty() && subset(onDisk.files, allowed.files) &&
           subset(onDisk.extracted, allowed.extracted);
}

// Called before the run first changes the client directory (a file placed, unpacked or
// removed): the record on disk is cut down to what no step of the run can make untrue, so a
// run that fails, is killed or is closed from here on leaves a record that vouches only for
// bytes that are there, and the next run checks the rest. A record that cannot be rewritten
// (a full disk) is removed instead. False when neither is possible: then nothing is changed.
bool beforeChange(Walk& walk) {
    if (walk.changing)
        return true;
    const UpdaterState interim = recordWhileChanging(walk.old, walk.catalog, walk.repair);
    if (!vouchesForNoMore(walk.old, interim) && !writeUpdaterState(walk.clientDirectory, interim)) {
        const std::string why = lastSystemError();
        removeFile(walk.clientDirectory / kRevisionFile);
        removeFile(walk.clientDirectory / kVerifiedFile);
        if (!vouchesForNoMore(readUpdaterState(walk.clientDirectory), interim)) {
            logLine("nothing is changed: the record can be neither rewritten nor removed: " + why);
            return false;
        }
        logLine("the record is removed until the run ends: it could not be rewritten: " + why);
    }
    walk.changing = true;
    return true;
}

// The entries a walk may look at early: what one entry does can change another's outcome only
// through the same file (a path listed twice, a file and its ".part" name in either order, a
// file below another entry's name) or through an archive unpacked over it, and such entries
// wait for the walk.
std::vector<bool> entriesThatMayGoAhead(const Catalog& catalog) {
    const std::size_t count = catalog.files.size();
    std::vector<std::string> identity(count);
    std::map<std::string, std::size_t> first;
    std::set<std::string> folders; // every folder some entry lies in
    for (std::size_t i = 0; i < count; ++i) {
        const std::string relative = catalogRelative(catalog.files[i].path);
        if (checkRelative(relative) != PathFault::none)
            continue;
        identity[i] = pathIdentity(relative);
        first.emplace(identity[i], i);
        for (auto slash = identity[i].find('/'); slash != std::string::npos;
             slash = identity[i].find('/', slash + 1))
            folders.insert(identity[i].substr(0, slash));
    }
    std::vector<std::string> destinations; // of the archives listed so far
    std::vector<bool> may(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& id = identity[i];
        if (id.empty())
            continue;
        const bool aPartName = id.ends_with(kPartSuffix); // perhaps another entry's
        bool alone = first.at(id) == i && !folders.contains(id) && !aPartName &&
                     !first.contains(pathIdentity(catalogRelative(catalog.files[i].path) +
                                                  std::string(kPartSuffix)));
        for (auto slash = id.find('/'); alone && slash != std::string::npos;
             slash = id.find('/', slash + 1))
            alone = !first.contains(id.substr(0, slash));
        for (const std::string& destination : destinations)
            alone = alone && !within(id, destination) && !within(destination, id);
        may[i] = alone;
        const std::u16string destination = extractDestination(fileNameOf(id));
        if (!destination.empty())
            destinations.push_back(pathIdentity(utf8(destination)));
    }
    return may;
}

DownloadRequest downloadOf(const Walk& walk, std::size_t index) {
    const CatalogFile& entry = walk.catalog.files[index];
    const std::string relative = catalogRelative(entry.path);
    // A link on the way is the player's (archives never make one): it is followed.
    DownloadRequest request{joinUrl(walk.catalog.url, entry.path),
                            localPath(walk.clientDirectory, relative), entry.checksum,
                            std::nullopt};
    // A signed answer names the file's SHA-256 too: CRC-32 alone is easily forged.
    if (!walk.catalog.sha256.empty())
        request.sha256 = walk.catalog.sha256[index];
    return request;
}

// What runs while the walk waits, hashes or unpacks: the window, the transfers, and the bar
// of the download the window shows.
void keepGoing(Walk& walk) {
    pumpMessages();
    runDownloads(0);
    if (walk.shown) {
        const DownloadProgress now = downloadProgress(*walk.shown);
        progressWithin(walk.shownShare)(now.received, now.total);
    }
}

// Reads the entry's file against what the answer vouches for: the signed SHA-256 when the
// answer carries digests (a CRC-32 is easily matched by other bytes), its CRC-32 otherwise.
LocalFile compareEntry(Walk& walk, std::size_t index, const std::filesystem::path& local) {
    const auto keepUp = [&] { keepGoing(walk); };
    if (!walk.catalog.sha256.empty())
        return compareLocal(local, walk.catalog.sha256[index], keepUp);
    return compareLocal(local, walk.catalog.files[index].checksum, keepUp);
}

std::size_t downloadsInFlight(const Walk& walk) {
    std::size_t running = 0;
    for (const auto& [index, ahead] : walk.ahead)
        running += ahead.download && !downloadDone(*ahead.download) ? 1 : 0;
    return running;
}

// Looks at the entries after `current`, hashing their files and starting the downloads they
// need, while fewer than kDownloadsAtOnce are in flight.
void lookAhead(Walk& walk, std::size_t current) {
    if (walk.mayGoAhead.empty()) // worked out once a run needs it: most runs download nothing
        walk.mayGoAhead = entriesThatMayGoAhead(walk.catalog);
    walk.looked = std::max(walk.looked, current + 1);
    const std::size_t count = walk.catalog.files.size();
    while (walk.looked < count && walk.looked <= current + kLookAhead &&
           downloadsInFlight(walk) < static_cast<std::size_t>(kDownloadsAtOnce)) {
        const std::size_t index = walk.looked++;
        if (!walk.mayGoAhead[index])
            continue;
        const CatalogFile& entry = walk.catalog.files[index];
        const std::string relative = catalogRelative(entry.path);
        const std::filesystem::path local = localPath(walk.clientDirectory, relative);
        Ahead ahead;
        ahead.known = isKnown(walk, index, relative, local);
        ahead.there = ahead.known ? LocalFile::matches : compareEntry(walk, index, local);
        if (ahead.there != LocalFile::matches)
            ahead.download = startDownload(downloadOf(walk, index));
        walk.ahead.emplace(index, ahead);
    }
}

// Waits for the entry's download, showing its progress, fetching ahead meanwhile.
void awaitDownload(Walk& walk, DownloadId id, std::size_t index, ProgressShare share) {
    walk.shown = id;
    walk.shownShare = share;
    lookAhead(walk, index);
    while (!downloadDone(id)) {
        runDownloads(kResponsiveWaitMs);
        keepGoing(walk);
        lookAhead(walk, index);
    }
    keepGoing(walk);
    walk.shown.reset();
}

// The walk stopped: what was fetched ahead for it is not wanted. What arrived stays in the
// ".part" files for the next run to continue.
void abandonAhead(Walk& walk) {
    for (const auto& [index, ahead] : walk.ahead) {
        if (ahead.download)
            abandonDownload(*ahead.download);
    }
    walk.ahead.clear();
}

// An entry's status line: the words for what happens to it, then its path.
std::u16string said(std::u16string_view words, const std::u16string& path) {
    return std::u16string(words) + path;
}

// A failed download in the log's words: the step that failed, then exactly how.
std::string downloadFailure(const DownloadResult& fetched) {
    const std::string step = fetched.fault == DownloadFault::transfer ? fetched.error
                             : fetched.fault == DownloadFault::checksum
                                 ? "the file is not what the answer names"
                                 : "the file arrived whole";
    return fetched.detail.empty() ? step : step + "; " + fetched.detail;
}

// Brings one entry in line with the catalog and notes it in the walk's changes.
bool syncEntry(Walk& walk, std::size_t index) {
    const CatalogFile& entry = walk.catalog.files[index];
    const auto position = static_cast<std::int32_t>(index + 1);
    const auto count = static_cast<std::int32_t>(walk.catalog.files.size());
    const std::filesystem::path& clientDirectory = walk.clientDirectory;
    const UpdaterState& old = walk.old;
    const std::string relative = catalogRelative(entry.path);
    const std::u16string shown = utf16(relative);
    ++runCounts().checked;
    if (const PathFault fault = checkRelative(relative); fault != PathFault::none) {
        logLine("refused: " + relative + ": " + std::string(describe(fault)));
        setStatus(said(texts::kEntryNotDownloaded, shown));
        return false;
    }
    // A path listed twice: the first entry may have changed the file since the record saw it.
    const bool repeated = walk.seen.contains(pathIdentity(relative));
    if (!sameNameAsBefore(walk.seen, relative)) {
        logLine("refused: " + relative + ": names the same file as " +
                walk.seen.at(pathIdentity(relative)) + " on Windows");
        setStatus(said(texts::kEntryNotDownloaded, shown));
        return false;
    }
    const std::filesystem::path local = localPath(clientDirectory, relative);
    const auto early = walk.ahead.find(index);
    const bool known = early != walk.ahead.end()
                           ? early->second.known
                           : !repeated && isKnown(walk, index, relative, local);
    setStatus(said(known ? texts::kEntryKnown : texts::kEntryChecking, shown));
    setDetail(shown);
    const ProgressShare share = progressShare(position, count);
    setProgress(share.base);

    // The file is opened and read once: whether it was there to read, and whether it matched.
    const LocalFile there = early != walk.ahead.end() ? early->second.there
                            : known                   ? LocalFile::matches
                                                      : compareEntry(walk, index, local);
    runCounts().hashed += !known && there != LocalFile::unreadable ? 1 : 0;
    const bool download = there != LocalFile::matches;
    const std::string checksum = recordedChecksum(walk.catalog, index);
    if (download) {
        setStatus(said(texts::kEntryDownloading, shown));
        const DownloadId id = early != walk.ahead.end() && early->second.download
                                  ? *early->second.download
                                  : startDownload(downloadOf(walk, index));
        if (early != walk.ahead.end())
            walk.ahead.erase(early);
        awaitDownload(walk, id, index, share);
        if (downloadVerified(id) && !beforeChange(walk)) {
            abandonDownload(id); // what arrived stays in its ".part" file
            setStatus(said(texts::kEntryNotDownloaded, shown));
            return false;
        }
        const DownloadResult fetched = finishDownload(id);
        // Whatever went wrong, the player sees the file that could not be had.
        if (!fetched.ok()) {
            logLine("cannot download " + relative + " from " +
                    urlForLog(joinUrl(walk.catalog.url, entry.path)) + ": " +
                    downloadFailure(fetched));
            setStatus(said(texts::kEntryNotDownloaded, shown));
            return false;
        }
        walk.written.files.push_back(local);
        ++runCounts().downloaded;
        runCounts().bytes += fileSize(local);
    } else {
        if (early != walk.ahead.end())
            walk.ahead.erase(early);
        setProgress(share.base + share.span);
    }

    const std::string name = fileNameOf(relative);
    const std::string destination = utf8(extractDestination(name));
    if (!destination.empty()) {
        if (!alreadyExtracted(walk, index, name, destination, download)) {
            setStatus(said(texts::kEntryExtracting, shown));
            setDetail(shown);
            const std::filesystem::path directory = localPath(clientDirectory, destination);
            std::string why;
            if (!beforeChange(walk) || !extractArchive(
                                           local, directory, [&] { keepGoing(walk); }, &why)) {
                if (!why.empty())
                    logLine("cannot unpack " + relative + ": " + why);
                setStatus(said(texts::kEntryNotExtracted, shown));
                return false;
            }
            walk.written.trees.push_back(directory);
            walk.unpacked.push_back(pathIdentity(destination));
            ++runCounts().unpacked;
        }
        note(walk.next.extracted, old.extracted, name, checksum);
    }
    note(walk.next.files, old.files, relative, checksum);
    return true;
}

// Takes away what the release leaves out. A missing file is the usual case.
bool removeLeftovers(Walk& walk) {
    for (const char* leftover : kRemovalList) {
        const std::filesystem::path path = walk.clientDirectory / leftover;
        if (fileType(path) == FileType::missing)
            continue;
        if (!beforeChange(walk))
            return false;
        if (removeFile(path))
            ++runCounts().removed;
    }
    return true;
}

} // namespace

ProgressShare progressShare(std::int32_t position, std::int32_t count) {
    return {10 + (80 * (position - 1)) / count, std::max(1, 80 / count)};
}

bool synchronise(const std::filesystem::path& clientDirectory, const Catalog& catalog,
                 UpdaterState old, const RunOptions& options) {
    Walk walk{.clientDirectory = clientDirectory,
              .catalog = catalog,
              .old = old,
              .repair = options.repair};
    for (std::size_t index = 0; index < catalog.files.size(); ++index) {
        if (!syncEntry(walk, index)) {
            abandonAhead(walk);
            return false;
        }
        // Only downloads make looking ahead worth it: it keeps them in flight. Hashing the
        // next files early would gain nothing by itself.
        if (downloadsInFlight(walk) > 0)
            lookAhead(walk, index);
    }
    // The record vouches only for bytes on disk; when they cannot be put there, no record is
    // written and the next run checks again, as after a failed write.
    std::string notFlushed;
    const bool flushed = makeDurable(walk.written.files, walk.written.trees, notFlushed);
    // The leftovers go after the flush (one of them may be an archive this run unpacked) and
    // before the record: a run stopped between the two must not leave a leftover that the
    // record of a finished run would then keep from every later run.
    if (!removeLeftovers(walk))
        return false;
    walk.seen = {};
    UpdaterState& next = old; // the walk is over: its record becomes the new one
    apply(walk.next.files, next.files);
    apply(walk.next.extracted, next.extracted);
    next.revision = catalog.revision;
    if (!flushed)
        logLine("the record is not written: " + notFlushed);
    else if (!writeUpdaterState(clientDirectory, next))
        logLine("the record could not be written: " + lastSystemError());
    return true;
}

} // namespace kelvard

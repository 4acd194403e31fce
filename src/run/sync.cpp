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
#include "updater/download.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace kelvard {

namespace {

// The old record vouches for the file: same checksum as the catalog, and still there.
bool isKnown(const UpdaterState& old, const std::string& relative, const std::string& checksum,
             const std::filesystem::path& local) {
    const auto recorded = old.files.find(relative);
    return recorded != old.files.end() && checksumEquals(recorded->second, checksum) &&
           isRegularFile(local);
}

// The archive was unpacked already: not just downloaded, its directory holds something, and
// the record names it with the catalog's checksum. The record is the only proof: a directory
// that merely holds files may be what a full disk, a killed run or a power cut left of an
// unpacking, so without a record the archive is unpacked once more.
bool alreadyExtracted(const UpdaterState& old, const std::string& name, const std::string& checksum,
                      const std::filesystem::path& directory, bool downloaded) {
    if (downloaded || !extractDirReady(directory))
        return false;
    const auto recorded = old.extracted.find(name);
    return recorded != old.extracted.end() && checksumEquals(recorded->second, checksum);
}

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
    std::vector<std::filesystem::path> files; // downloaded and unpacked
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
    bool repair;
    RecordChanges next;
    NamesSeen seen;
    Written written;
    std::vector<bool> mayGoAhead;       // empty until the walk first looks ahead
    std::map<std::size_t, Ahead> ahead; // by index in the catalog
    std::size_t looked = 0;             // entries before this one were looked at (or skipped)
    // The download the walk waits for, and its share of the bar.
    std::optional<DownloadId> shown;
    ProgressShare shownShare{};
};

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
    const auto within = [](const std::string& path, const std::string& folder) {
        return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
    };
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
        ahead.known = !walk.repair && isKnown(walk.old, relative, entry.checksum, local);
        ahead.there = ahead.known ? LocalFile::matches
                                  : compareLocal(local, entry.checksum, [&] { keepGoing(walk); });
        if (ahead.there != LocalFile::matches)
            ahead.download = startDownload(downloadOf(walk, index));
        walk.ahead.emplace(index, ahead);
    }
}

// Waits for the entry's download, showing its progress, fetching ahead meanwhile.
DownloadResult awaitDownload(Walk& walk, DownloadId id, std::size_t index, ProgressShare share) {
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
    return finishDownload(id);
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
                           : !walk.repair && isKnown(old, relative, entry.checksum, local);
    setStatus(said(known ? texts::kEntryKnown : texts::kEntryChecking, shown));
    setDetail(shown);
    const ProgressShare share = progressShare(position, count);
    setProgress(share.base);

    // The file is opened and read once: whether it was there to read, and whether it matched.
    const LocalFile there = early != walk.ahead.end() ? early->second.there
                            : known                   ? LocalFile::matches
                                    : compareLocal(local, entry.checksum, [&] { keepGoing(walk); });
    runCounts().hashed += !known && there != LocalFile::unreadable ? 1 : 0;
    const bool download = there != LocalFile::matches;
    if (download) {
        setStatus(said(texts::kEntryDownloading, shown));
        const DownloadId id = early != walk.ahead.end() && early->second.download
                                  ? *early->second.download
                                  : startDownload(downloadOf(walk, index));
        if (early != walk.ahead.end())
            walk.ahead.erase(early);
        const DownloadResult fetched = awaitDownload(walk, id, index, share);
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
    const std::u16string destination = extractDestination(name);
    if (!destination.empty()) {
        const std::filesystem::path directory = localPath(clientDirectory, utf8(destination));
        if (walk.repair || !alreadyExtracted(old, name, entry.checksum, directory, download)) {
            setStatus(said(texts::kEntryExtracting, shown));
            setDetail(shown);
            std::string why;
            if (!extractArchive(
                    local, directory, [&] { keepGoing(walk); }, &why, &walk.written.files)) {
                logLine("cannot unpack " + relative + ": " + why);
                setStatus(said(texts::kEntryNotExtracted, shown));
                return false;
            }
            walk.written.trees.push_back(directory);
            ++runCounts().unpacked;
        }
        note(walk.next.extracted, old.extracted, name, entry.checksum);
    }
    note(walk.next.files, old.files, relative, entry.checksum);
    return true;
}

} // namespace

ProgressShare progressShare(std::int32_t position, std::int32_t count) {
    return {10 + (80 * (position - 1)) / count, std::max(1, 80 / count)};
}

bool synchronise(const std::filesystem::path& clientDirectory, const Catalog& catalog,
                 UpdaterState old, const RunOptions& options) {
    Walk walk{clientDirectory, catalog, old, options.repair, {}, {}, {}, {}, {}, 0,
              std::nullopt,    {}};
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
    walk.seen = {};
    UpdaterState& next = old;
    apply(walk.next.files, next.files);
    apply(walk.next.extracted, next.extracted);
    next.revision = catalog.revision;
    // The record vouches only for bytes on disk; when they cannot be put there, no record is
    // written and the next run checks again, as after a failed write.
    std::string notFlushed;
    if (!makeDurable(walk.written.files, walk.written.trees, notFlushed))
        logLine("the record is not written: " + notFlushed);
    else if (!writeUpdaterState(clientDirectory, next))
        logLine("the record could not be written: " + lastSystemError());
    for (const char* leftover : kRemovalList) {
        // A missing file is the usual case.
        const bool there = fileType(clientDirectory / leftover) != FileType::missing;
        if (removeFile(clientDirectory / leftover) && there)
            ++runCounts().removed;
    }
    return true;
}

} // namespace kelvard

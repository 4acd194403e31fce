// The file synchronisation: every catalog entry verified, downloaded or unpacked as needed,
// then the record rewritten and the leftovers removed.
#include "run/sync.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "fs/durable.h"
#include "fs/files.h"
#include "integrity/checksum.h"
#include "local/archive.h"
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
    std::vector<std::filesystem::path> files; // downloaded and unpacked
    std::vector<std::filesystem::path> trees; // unpacked archives' directories
};

// What the walk made of an entry's file: whether the record vouched for it, whether it
// matched, and the download started for it when not. Made once, by the walk or ahead of it.
struct Judgement {
    bool known = false;
    LocalFile there = LocalFile::matches;
    std::optional<DownloadId> download;
    std::uint64_t size = 0; // what the download is taken to bring until its answer says
};

// Room kept free besides the files themselves: the record, and the file system's own blocks.
constexpr std::uint64_t kSpareBytes = std::uint64_t{64} << 10;

// How far the walk looks ahead for files to fetch, in entries for each download it may keep
// in flight (32 over HTTP/1.1): hashing far ahead would only hold back what the window shows.
// It keeps as many in flight as the pool keeps under way to a host (downloadsAtOnce: 8 over
// HTTP/1.1, up to 100 once the store answered over HTTP/2); the pool leaves one of those
// places to the entry the walk waits for, which thus never waits in line behind them (on a
// slow link, minutes).
constexpr std::size_t kLookAheadPerDownload = 4;

// One synchronisation: the record it is judged by and what it changes. A repair trusts
// nothing it has not read: every file is hashed, every archive unpacked again. Downloads the
// walk will need are started ahead of it, up to downloadsAtOnce() at once, for the entries
// whose outcome no earlier entry can change (mayGoAhead).
struct Walk {
    const std::filesystem::path& clientDirectory;
    const Catalog& catalog;
    const UpdaterState& old;
    bool repair = false;
    RecordChanges next{};
    NamesSeen seen{};
    Written written{};
    std::vector<bool> mayGoAhead{};           // empty until the walk first looks ahead
    std::map<std::size_t, Judgement> ahead{}; // judged ahead of the walk, by index
    std::size_t looked = 0;                   // entries before this one were looked at (or skipped)
    // The download the walk waits for, its entry's path and its share of the bar.
    std::optional<DownloadId> shown{};
    std::uint64_t shownSize = 0;
    std::u16string shownPath{};
    ProgressShare shownShare{};
    // The record on disk says only what the run cannot make untrue (beforeChange).
    bool changing = false;
    // The largest file this run downloads, as far as it knows: the room any entry the walk
    // reaches may need beside what is in flight.
    std::uint64_t largest = 0;
    // Identities of the directories this run unpacked into: what lies there is not what the
    // old record saw.
    std::vector<std::string> unpacked{};
    // Worked out when the first archive is judged: the old record's files by identity, and
    // the last index each identity is listed at.
    std::vector<std::string> recordedFiles{};
    std::map<std::string, std::size_t> lastListed{};
};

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
    return recorded != walk.old.files.end() && recordedAs(recorded->second, walk.catalog, index) &&
           isRegularFile(local);
}

// The archive was unpacked already: not just downloaded, its directory holds something, the
// record names it with the entry's checksum, and no archive this run unpacked lies over or
// under it (its members may be gone). The record is the only proof: a directory that merely
// holds files may be what a full disk, a killed run or a power cut left of an unpacking, so
// without a record the archive is unpacked once more.
// Whether a file of the old record lies in the archive's directory without being listed after
// it: the file may have taken a member's place (a file the release listed after the archive
// once), and nothing in this release puts that place right but the archive.
bool recordedFileOverAMember(Walk& walk, std::size_t index, const std::string& identity) {
    if (walk.recordedFiles.empty() && !walk.old.files.empty()) {
        for (const auto& [relative, checksum] : walk.old.files)
            walk.recordedFiles.push_back(pathIdentity(relative));
        for (std::size_t i = 0; i < walk.catalog.files.size(); ++i)
            walk.lastListed[pathIdentity(catalogRelative(walk.catalog.files[i].path))] = i;
    }
    return std::any_of(walk.recordedFiles.begin(), walk.recordedFiles.end(), [&](const auto& file) {
        if (!within(file, identity))
            return false;
        const auto listed = walk.lastListed.find(file);
        return listed == walk.lastListed.end() || listed->second < index;
    });
}

bool alreadyExtracted(Walk& walk, std::size_t index, const std::string& name,
                      const std::string& destination, bool downloaded) {
    const std::string identity = pathIdentity(destination);
    const bool overlaps =
        std::any_of(walk.unpacked.begin(), walk.unpacked.end(), [&](const std::string& folder) {
            return within(identity, folder) || within(folder, identity);
        });
    if (walk.repair || downloaded || overlaps ||
        !extractDirReady(localPath(walk.clientDirectory, destination)) ||
        recordedFileOverAMember(walk, index, identity))
        return false;
    const auto recorded = walk.old.extracted.find(name);
    return recorded != walk.old.extracted.end() &&
           recordedAs(recorded->second, walk.catalog, index);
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
    std::string notFlushed;
    if (vouchesForNoMore(walk.old, interim)) {
        // Nothing to take back: the record on disk says no more already.
    } else if (writeUpdaterState(walk.clientDirectory, interim)) {
        // Its names too, before any change: a power cut must not keep the change and lose them.
        if (!makeDurable(
                {walk.clientDirectory / kVerifiedFile, walk.clientDirectory / kRevisionFile}, {},
                notFlushed))
            logLine("the record rewritten before the first change is not flushed: " + notFlushed);
    } else {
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

// What one entry does can change another's outcome only through the same file, and then the
// later one waits for the walk. One rule a way:
// a path listed twice: the second waits;
bool listedBefore(const CatalogNames& names, std::size_t i) {
    return names.first.at(names.identity[i]) != i;
}
// a file named like a folder of other entries, or lying below another entry's name;
bool aFolderOrBelowAFile(const CatalogNames& names, std::size_t i) {
    const std::string& id = names.identity[i];
    if (names.folders.contains(id))
        return true;
    for (auto slash = id.find('/'); slash != std::string::npos; slash = id.find('/', slash + 1)) {
        if (names.first.contains(id.substr(0, slash)))
            return true;
    }
    return false;
}
// a name ending in ".part" (perhaps another entry's download), or a file whose ".part" name
// another entry has;
bool aPartName(const CatalogNames& names, std::size_t i) {
    const std::string& id = names.identity[i];
    return id.ends_with(kPartSuffix) || names.first.contains(id + std::string(kPartSuffix));
}
// a file inside (or above) where an archive listed before it unpacks.
bool whereAnArchiveUnpacks(const CatalogNames& names, std::size_t i) {
    const std::string& id = names.identity[i];
    const auto end =
        names.destinations.begin() + static_cast<std::ptrdiff_t>(names.archivesBefore[i]);
    return std::any_of(names.destinations.begin(), end, [&](const std::string& folder) {
        return within(id, folder) || within(folder, id);
    });
}

// The entries a walk may look at early: those no rule above holds back.
std::vector<bool> entriesThatMayGoAhead(const Catalog& catalog) {
    const CatalogNames names = namesOf(catalog);
    std::vector<bool> may(catalog.files.size(), false);
    for (std::size_t i = 0; i < may.size(); ++i) {
        may[i] = !names.identity[i].empty() && !listedBefore(names, i) &&
                 !aFolderOrBelowAFile(names, i) && !aPartName(names, i) &&
                 !whereAnArchiveUnpacks(names, i);
    }
    return may;
}

// The local copy of the earlier file the answer names as the entry's base, when its path
// passes the rule every catalog path does; nothing otherwise. It is only ever read, as the
// older copy of a fetch by ranges; nothing in the walk removes a file before the walk ends
// (leftovers go after it), and whatever an earlier entry or an archive put at its path since is
// checked like any older copy: by the whole file's checksum.
std::filesystem::path baseOf(const Walk& walk, std::size_t index) {
    if (index >= walk.catalog.bases.size() || walk.catalog.bases[index].empty())
        return {};
    const std::string base = catalogRelative(walk.catalog.bases[index]);
    if (const PathFault fault = checkRelative(base); fault != PathFault::none) {
        logLine("not a base for " + catalogRelative(walk.catalog.files[index].path) + ": " + base +
                ": " + std::string(describe(fault)));
        return {};
    }
    return localPath(walk.clientDirectory, base);
}

DownloadRequest downloadOf(const Walk& walk, std::size_t index, DownloadPriority priority) {
    const CatalogFile& entry = walk.catalog.files[index];
    const std::string relative = catalogRelative(entry.path);
    // A link on the way is the player's (archives never make one): it is followed.
    DownloadRequest request{.url = joinUrl(walk.catalog.url, entry.path),
                            .target = localPath(walk.clientDirectory, relative),
                            .expected = entry.checksum,
                            .sha256 = std::nullopt,
                            .resume = true,
                            .priority = priority};
    // A signed answer names the file's SHA-256 too: CRC-32 alone is easily forged.
    if (!walk.catalog.sha256.empty())
        request.sha256 = walk.catalog.sha256[index];
    // An entry that names its own URL is at no store: it has no mirrors.
    for (const std::string& mirror : walk.catalog.mirrors) {
        if (std::string url = joinUrl(mirror, entry.path); url != request.url)
            request.mirrors.push_back(std::move(url));
    }
    if (index < walk.catalog.indexed.size() && walk.catalog.indexed[index]) {
        request.indexUrl = joinUrl(walk.catalog.blocksUrl, entry.path);
        request.base = baseOf(walk, index);
    }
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
        // A pause before another try is no silence: the player sees why nothing moves.
        setDetail(now.retrying ? std::u16string(texts::kTryingAgain) : walk.shownPath);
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

// Until its answer tells, a download is taken to bring as much as the copy it replaces, or as
// the largest file so far when there is none.
std::uint64_t sizeToCome(const Walk& walk, const std::filesystem::path& local) {
    const std::uint64_t old = fileSize(local);
    return old > 0 ? old : walk.largest;
}

// What a download in flight may still write.
std::uint64_t stillToCome(Walk& walk, DownloadId id, std::uint64_t size) {
    if (downloadDone(id))
        return 0;
    const DownloadProgress progress = downloadProgress(id);
    const std::uint64_t total = progress.total > 0 ? progress.total : size;
    walk.largest = std::max(walk.largest, total);
    return total > progress.received ? total - progress.received : 0;
}

// Whether the disk has room for the entry's file to be fetched ahead: beside what every
// download in flight may still write, the largest file stays possible, so that an update that
// fits when its files are replaced one at a time never fails for what was fetched ahead.
bool roomAhead(Walk& walk, std::size_t index) {
    const std::optional<std::uint64_t> free = freeSpace(walk.clientDirectory);
    if (!free)
        return true;
    std::uint64_t needed =
        kSpareBytes + (walk.shown ? stillToCome(walk, *walk.shown, walk.shownSize) : 0);
    for (const auto& [at, ahead] : walk.ahead)
        needed += ahead.download ? stillToCome(walk, *ahead.download, ahead.size) : 0;
    const std::string relative = catalogRelative(walk.catalog.files[index].path);
    const std::uint64_t size = sizeToCome(walk, localPath(walk.clientDirectory, relative));
    walk.largest = std::max(walk.largest, size);
    return *free >= needed + size + walk.largest;
}

std::size_t downloadsInFlight(const Walk& walk) {
    std::size_t running = 0;
    for (const auto& [index, ahead] : walk.ahead)
        running += ahead.download && !downloadDone(*ahead.download) ? 1 : 0;
    return running;
}

// Judges the entry's file: on the record's word when it may be taken (never for a path the
// run met before: the first entry may have changed the file), read otherwise, with `shown`
// told which before the read. Starts the download the file needs.
template <typename Shown>
Judgement judge(Walk& walk, std::size_t index, bool repeated, DownloadPriority priority,
                Shown&& shown) {
    const std::string relative = catalogRelative(walk.catalog.files[index].path);
    const std::filesystem::path local = localPath(walk.clientDirectory, relative);
    Judgement judged;
    judged.known = !repeated && isKnown(walk, index, relative, local);
    shown(judged.known);
    judged.there = judged.known ? LocalFile::matches : compareEntry(walk, index, local);
    runCounts().hashed += !judged.known && judged.there != LocalFile::unreadable ? 1 : 0;
    if (judged.there != LocalFile::matches) {
        judged.size = sizeToCome(walk, local);
        judged.download = startDownload(downloadOf(walk, index, priority));
    }
    return judged;
}

// Looks at the entries after `current`, judging them, while fewer than downloadsAtOnce()
// downloads are in flight and the disk has room for another.
void lookAhead(Walk& walk, std::size_t current) {
    if (walk.mayGoAhead.empty()) // worked out once a run needs it: most runs download nothing
        walk.mayGoAhead = entriesThatMayGoAhead(walk.catalog);
    walk.looked = std::max(walk.looked, current + 1);
    const std::size_t count = walk.catalog.files.size();
    const std::size_t atOnce = downloadsAtOnce();
    while (walk.looked < count && walk.looked <= current + kLookAheadPerDownload * atOnce &&
           downloadsInFlight(walk) < atOnce) {
        const std::size_t index = walk.looked;
        if (walk.mayGoAhead[index] && !roomAhead(walk, index))
            return;
        ++walk.looked;
        if (walk.mayGoAhead[index])
            walk.ahead.emplace(index,
                               judge(walk, index, false, DownloadPriority::ahead, [](bool) {}));
    }
}

// Waits for the entry's download, showing its progress, fetching ahead meanwhile.
void awaitDownload(Walk& walk, DownloadId id, std::size_t index, ProgressShare share,
                   std::uint64_t size) {
    walk.shown = id;
    walk.shownSize = size;
    walk.shownPath = utf16(catalogRelative(walk.catalog.files[index].path));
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

// The entry cannot be placed at all: its path names no file inside the client directory, or
// names one an earlier entry named in other words. Said, and true.
bool refused(Walk& walk, const std::string& relative) {
    std::string why;
    if (const PathFault fault = checkRelative(relative); fault != PathFault::none)
        why = std::string(describe(fault));
    else if (!sameNameAsBefore(walk.seen, relative))
        why = "names the same file as " + walk.seen.at(pathIdentity(relative)) + " on Windows";
    if (why.empty())
        return false;
    logLine("refused: " + relative + ": " + why);
    setStatus(said(texts::kEntryNotDownloaded, utf16(relative)));
    return true;
}

// Waits for the entry's download and puts the file in place.
bool fetch(Walk& walk, std::size_t index, DownloadId id, ProgressShare share, std::uint64_t size) {
    const CatalogFile& entry = walk.catalog.files[index];
    const std::string relative = catalogRelative(entry.path);
    setStatus(said(texts::kEntryDownloading, utf16(relative)));
    awaitDownload(walk, id, index, share, size);
    if (downloadVerified(id) && !beforeChange(walk)) {
        abandonDownload(id); // what arrived stays in its ".part" file
        setStatus(said(texts::kEntryNotDownloaded, utf16(relative)));
        return false;
    }
    const DownloadResult fetched = finishDownload(id);
    // Whatever went wrong, the player sees the file that could not be had.
    if (!fetched.ok()) {
        logLine("cannot download " + relative + " from " +
                urlForLog(joinUrl(walk.catalog.url, entry.path)) + ": " + downloadFailure(fetched));
        setStatus(said(texts::kEntryNotDownloaded, utf16(relative)));
        return false;
    }
    const std::filesystem::path local = localPath(walk.clientDirectory, relative);
    walk.written.files.push_back(local);
    ++runCounts().downloaded;
    runCounts().bytes += fileSize(local);
    return true;
}

// Unpacks the entry's archive where the record does not say it is unpacked already.
bool unpack(Walk& walk, std::size_t index, const std::string& destination, bool downloaded) {
    const std::string relative = catalogRelative(walk.catalog.files[index].path);
    if (alreadyExtracted(walk, index, fileNameOf(relative), destination, downloaded))
        return true;
    const std::u16string shown = utf16(relative);
    setStatus(said(texts::kEntryExtracting, shown));
    setDetail(shown);
    const std::filesystem::path directory = localPath(walk.clientDirectory, destination);
    std::string why;
    std::vector<std::filesystem::path> members;
    if (!beforeChange(walk) || !extractArchive(
                                   localPath(walk.clientDirectory, relative), directory,
                                   [&] { keepGoing(walk); }, &why, &members)) {
        if (!why.empty())
            logLine("cannot unpack " + relative + ": " + why);
        setStatus(said(texts::kEntryNotExtracted, shown));
        return false;
    }
    walk.written.trees.push_back(directory);
    walk.unpacked.push_back(pathIdentity(destination));
    walk.written.files.insert(walk.written.files.end(), members.begin(), members.end());
    ++runCounts().unpacked;
    return true;
}

// Brings one entry in line with the catalog and notes it in the walk's changes: refuse,
// judge, fetch, unpack, note.
bool syncEntry(Walk& walk, std::size_t index) {
    const std::string relative = catalogRelative(walk.catalog.files[index].path);
    const std::u16string shown = utf16(relative);
    ++runCounts().checked;
    const bool repeated = walk.seen.contains(pathIdentity(relative));
    if (refused(walk, relative))
        return false;
    const ProgressShare share = progressShare(static_cast<std::int32_t>(index + 1),
                                              static_cast<std::int32_t>(walk.catalog.files.size()));
    const auto show = [&](bool known) {
        setStatus(said(known ? texts::kEntryKnown : texts::kEntryChecking, shown));
        setDetail(shown);
        setProgress(share.base);
    };
    Judgement judged;
    if (auto early = walk.ahead.extract(index)) {
        judged = early.mapped();
        show(judged.known);
        if (judged.download)
            hurryDownload(*judged.download);
    } else {
        judged = judge(walk, index, repeated, DownloadPriority::waitedFor, show);
    }
    const bool download = judged.download.has_value();
    if (download && !fetch(walk, index, *judged.download, share, judged.size))
        return false;
    if (!download)
        setProgress(share.base + share.span);
    const std::string checksum = recordedChecksum(walk.catalog, index);
    const std::string name = fileNameOf(relative);
    if (const std::string destination = utf8(extractDestination(name)); !destination.empty()) {
        if (!unpack(walk, index, destination, download))
            return false;
        note(walk.next.extracted, walk.old.extracted, name, checksum);
    }
    note(walk.next.files, walk.old.files, relative, checksum);
    return true;
}

// The record of a finished run speaks of this release alone: a line on a file or an archive the
// release no longer lists would go stale unseen (another file taking a member's place, a file
// named in other letters), and the next release that lists it again is checked afresh.
void keepOnlyWhatIsListed(UpdaterState& record, const Catalog& catalog) {
    std::set<std::string> files, archives;
    for (const CatalogFile& entry : catalog.files) {
        const std::string relative = catalogRelative(entry.path);
        files.insert(relative);
        archives.insert(fileNameOf(relative));
    }
    std::erase_if(record.files, [&](const auto& line) { return !files.contains(line.first); });
    std::erase_if(record.extracted,
                  [&](const auto& line) { return !archives.contains(line.first); });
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
                 UpdaterState old, bool repair) {
    Walk walk{.clientDirectory = clientDirectory, .catalog = catalog, .old = old, .repair = repair};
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
    keepOnlyWhatIsListed(next, catalog);
    next.revision = catalog.revision;
    if (!flushed)
        logLine("the record is not written: " + notFlushed);
    else if (!writeUpdaterState(clientDirectory, next))
        logLine("the record could not be written: " + lastSystemError());
    return true;
}

} // namespace kelvard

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
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> trees; // unpacked archives' directories
};

// One synchronisation: the record it is judged by and what it changes. A repair trusts
// nothing it has not read: every file is hashed, every archive unpacked again.
struct Walk {
    const std::filesystem::path& clientDirectory;
    const Catalog& catalog;
    const UpdaterState& old;
    bool repair;
    RecordChanges next;
    NamesSeen seen;
    Written written;
};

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
bool syncEntry(Walk& walk, const CatalogFile& entry, std::int32_t position, std::int32_t count) {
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
    const bool known = !walk.repair && isKnown(old, relative, entry.checksum, local);
    setStatus(said(known ? texts::kEntryKnown : texts::kEntryChecking, shown));
    setDetail(shown);
    const ProgressShare share = progressShare(position, count);
    setProgress(share.base);

    // The file is opened and read once: whether it was there to read, and whether it matched.
    const LocalFile there =
        known ? LocalFile::matches : compareLocal(local, entry.checksum, pumpMessages);
    runCounts().hashed += !known && there != LocalFile::unreadable ? 1 : 0;
    const bool download = there != LocalFile::matches;
    if (download) {
        setStatus(said(texts::kEntryDownloading, shown));
        // A link on the way is the player's (archives never make one): it is followed.
        const std::string url = joinUrl(walk.catalog.url, entry.path);
        // A signed answer names the file's SHA-256 too: CRC-32 alone is easily forged.
        const DownloadResult fetched =
            walk.catalog.sha256.empty()
                ? downloadFile(url, local, entry.checksum, progressWithin(share), pumpMessages)
                : downloadFile(url, local, entry.checksum, walk.catalog.sha256[position - 1],
                               progressWithin(share), pumpMessages);
        // Whatever went wrong, the player sees the file that could not be had.
        if (!fetched.ok()) {
            logLine("cannot download " + relative + " from " + urlForLog(url) + ": " +
                    downloadFailure(fetched));
            setStatus(said(texts::kEntryNotDownloaded, shown));
            return false;
        }
        walk.written.files.push_back(local);
        ++runCounts().downloaded;
        runCounts().bytes += fileSize(local);
    } else {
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
            if (!extractArchive(local, directory, pumpMessages, &why)) {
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
    Walk walk{clientDirectory, catalog, old, options.repair, {}, {}, {}};
    const auto count = static_cast<std::int32_t>(catalog.files.size());
    std::int32_t position = 0;
    for (const CatalogFile& entry : catalog.files) {
        if (!syncEntry(walk, entry, ++position, count))
            return false;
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

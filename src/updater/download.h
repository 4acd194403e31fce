// Fetching one release file through a ".part" file beside its target.
#pragma once

#include "common/callbacks.h"
#include "integrity/crypto.h"
#include "updater/transport.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// The file's URL: `path` unchanged when it is itself an http:// or https:// URL, otherwise
// `base` without its trailing '/' characters, one '/', and `path` without a doubled slash.
std::string joinUrl(const std::string& base, const std::string& path);

// The temporary file a download of `target` is written to: its path with ".part" appended.
std::filesystem::path partFile(const std::filesystem::path& target);

// Which step of a download failed.
enum class DownloadFault {
    none,
    transfer, // the exchange failed or the store answered outside 2xx; see `error`
    checksum, // the file arrived but its CRC-32 (or its SHA-256) is not the expected one
    placement // the verified file could not be moved over the target, or a link is in the way
};

struct DownloadResult {
    DownloadFault fault = DownloadFault::none;
    std::string error;     // the exchange's message, for a failed transfer
    std::uint32_t crc = 0; // the CRC-32 of the bytes received, unless the transfer failed
    std::string detail;    // for the log: what exactly failed, in the system's own words

    bool ok() const { return fault == DownloadFault::none; }
};

// One file to fetch.
// Which downloads start first when their host has fewer connections than downloads.
enum class DownloadPriority {
    normal,
    ahead,    // fetched before anyone waits for it: leaves one connection to the waited-for;
              // when its file cannot be written it waits, without a result, until the
              // caller waits for it (hurryDownload), and is then tried once more
    waitedFor // the caller waits for it: starts before every other queued download
};

struct DownloadRequest {
    std::string url;
    std::filesystem::path target;
    std::string expected;               // its CRC-32 text; empty: not verified
    std::optional<Sha256Digest> sha256; // named by a signed answer: must match too
    // Whether a ".part" file already at the target (a cut transfer's) is continued; false
    // where it may hold another file's bytes. Retries continue their own transfer's bytes.
    bool resume = true;
    DownloadPriority priority = DownloadPriority::normal;
    // The same file at further stores (an answer's mirrors), in the order they are tried.
    std::vector<std::string> mirrors = {};
    // The file's block index in the store; empty: none. With one, an older copy at the target
    // is the base of a fetch by ranges (delta.h), the whole transfer its fallback.
    std::string indexUrl = {};
    // With an index, an earlier file the answer names as this one's base: when nothing is at
    // the target, its copy is searched instead. Only ever read.
    std::filesystem::path base = {};
};

// With mirrors, a download moves to the next store it has not tried, at once, when a store
// fails it from the network, answers 4xx or sends bytes other than the file named; only when
// every store has had its turn does it pause and try again (kDownloadRetries). Stores are told
// apart by scheme, name and port: one that fails this many downloads in a row is left for the
// rest of the run, and later downloads start at the first store not left.
inline constexpr int kStoreFailuresToLeave = 3;

// The store a download tries after one of `count` stores failed it at `current`: the next in
// order, round to the first, that it has not `tried` and the run has not `left`; nothing when
// every one has been tried or left.
std::optional<std::size_t> nextStore(std::size_t current, const std::vector<bool>& tried,
                                     const std::vector<bool>& left);
// The store a download starts at, or tries again at after a pause: the first not `left`, the
// first of all when every one is.
std::size_t firstStore(const std::vector<bool>& left);

// Forgets which stores the run left: a new run gives every store its turn again.
void forgetLeftStores();

// A transfer that fails from the network (no response, a cut, a time-out, a stall, a 5xx
// answer) is tried this many times more, after these pauses, each resuming where the last one
// stopped; but once no server has brought kStallBytes for kStallSeconds, every download under
// way, in line or waiting to try again fails at once.
inline constexpr int kDownloadRetries = 3;
inline constexpr int kRetryPauseMs[kDownloadRetries] = {500, 1000, 2000};

// Hears of each time a download tries again, and why, in a line for the log; null for none.
// The run that owns the log sets it (the log lives in a layer above the downloads).
using DownloadNotes = void (*)(std::string_view line);
void setDownloadNotes(DownloadNotes notes);

// Downloads worth keeping in flight at once to a host that speaks HTTP/1.1: one a connection.
inline constexpr int kDownloadsAtOnce = kConnectionsPerHost;

// The downloads run as one pool: each waits in line until its host (scheme, name and port)
// has fewer than `count` of the pool's downloads under way (kDownloadsAtOnce unless set; 1 at
// least), or, once the host has answered over HTTP/2 and its downloads share one connection,
// fewer than `multiplexed` (kStreamsPerConnection unless set). A download waiting for a retry
// keeps its place.
void setDownloadsPerHost(unsigned count, unsigned multiplexed = kStreamsPerConnection);

// The most downloads the pool now keeps under way to one host: what is worth starting ahead.
// It grows once a host has answered over HTTP/2.
unsigned downloadsAtOnce();

using DownloadId = std::uint64_t;

// Starts fetching a file into target + ".part", beside the other downloads in flight, or
// queues it until its host has a connection for it (setDownloadsPerHost). A ".part"
// already there (left by a cut transfer) is continued with a range request; a continued file
// that fails its checksum is fetched once more whole. Nothing is moved over the target before
// finishDownload.
DownloadId startDownload(DownloadRequest request);
// Moves every download along, for at most `waitMs` milliseconds (less when one finishes or the
// window has messages): transfers, and retries whose pause is over.
void runDownloads(int waitMs);
bool downloadDone(DownloadId id);
// The caller now waits for this download: a queued one starts before any other.
void hurryDownload(DownloadId id);
// Done, and the file arrived as the request names it: finishDownload would now move it over
// its target (and fail only at that move).
bool downloadVerified(DownloadId id);
// Bytes of the file so far and its size (0 when unknown).
struct DownloadProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    bool retrying = false; // a try failed from the network; the next one is due after a pause
};
DownloadProgress downloadProgress(DownloadId id);
// The outcome of a finished download, which is then forgotten: a verified file is moved over
// its target now. A failure leaves the old target intact, except when the old copy was removed
// and the move then failed: the verified new content is then still in the ".part" file.
DownloadResult finishDownload(DownloadId id);
// Stops a download whose file is no longer wanted; what arrived stays in its ".part" file for a
// later run to continue.
void abandonDownload(DownloadId id);

// One download from start to finish, `keepResponsive` (when set) run at least once a frame
// and `progress` told of every chunk.
DownloadResult downloadFile(const DownloadRequest& request, const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive);
DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            const std::string& expected, const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive);

} // namespace kelvard

#include "updater/download.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "fs/files.h"
#include "integrity/checksum.h"
#include "local/paths.h"
#include "updater/delta.h"
#include "updater/http.h"
#include "updater/url.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace kelvard {

std::string joinUrl(const std::string& base, const std::string& path) {
    // Case-sensitive on purpose: "HTTP://..." counts as a relative path.
    if (path.starts_with("http://") || path.starts_with("https://"))
        return path;
    std::string joined = base;
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    if (!path.empty() && path.front() == '/')
        return joined + path;
    return joined + "/" + path;
}

std::filesystem::path partFile(const std::filesystem::path& target) {
    std::filesystem::path part = target;
    part += pathFromUtf8(kPartSuffix);
    return part;
}

namespace {

using Clock = std::chrono::steady_clock;

DownloadNotes g_notes = nullptr;

struct Job {
    DownloadId id = 0;
    DownloadRequest request;
    std::size_t store = 0;   // 0: the request's url; otherwise its mirror store - 1
    std::vector<bool> tried; // by store: taken its turn with this download
    std::string host;        // what the pool counts connections (and stores' failures) by
    std::filesystem::path part;
    bool started = false; // no longer in line
    ExchangeId exchange = 0;
    std::uint64_t kept = 0;   // bytes of the ".part" file the transfer under way continues
    int retries = 0;          // network retries taken
    bool wholeAgain = false;  // fetched once more from its first byte
    bool triedBlocks = false; // a fetch by ranges was started or ruled out
    bool fromBase = false;    // it searches the base the answer names, not the target
    DeltaHandle delta;        // the fetch by ranges under way
    std::optional<Clock::time_point> retryAt;
    // Fetched ahead, its file could not be written (a full disk): it waits, out of line,
    // until the caller waits for it.
    bool parked = false;
    bool done = false;
    DownloadResult result;
    DownloadProgress progress;
};

// The pool: every download not yet finished, all on the one thread that runs them, and those
// still in line, in the order asked.
struct Jobs {
    std::map<DownloadId, std::unique_ptr<Job>> running;
    std::deque<DownloadId> queued;
    unsigned perHost = kDownloadsAtOnce;
    unsigned perMultiplexedHost = kStreamsPerConnection;
    std::set<std::string> multiplexed; // hosts that answered over HTTP/2
    DownloadId last = 0;
    // By host, of downloads that have mirrors: failures in a row, and whether it is left.
    std::map<std::string, int> storeFailures;
    std::map<std::string, bool> storeLeft;
    // Whether the pool's transfers bring bytes, across their retries: what bounds the wait
    // for a store that keeps failing in any way. Counted while a download is under way, in
    // line or waiting to try again.
    StallWatch watch;
    std::uint64_t heard = 0; // bytesReceived() as last counted
};

Jobs& jobs() {
    static Jobs instance;
    return instance;
}

// How many of the pool's downloads a host takes at once.
unsigned perHost(const std::string& host) {
    const Jobs& pool = jobs();
    return pool.multiplexed.contains(host) ? pool.perMultiplexedHost : pool.perHost;
}

Job* find(DownloadId id) {
    const auto found = jobs().running.find(id);
    return found == jobs().running.end() ? nullptr : found->second.get();
}

const std::string& urlAt(const Job& job, std::size_t store) {
    return store == 0 ? job.request.url : job.request.mirrors[store - 1];
}

const std::string& urlOf(const Job& job) {
    return urlAt(job, job.store);
}

std::string hostOf(const std::string& url);

// Which of the job's stores the run has left.
std::vector<bool> leftStores(const Job& job) {
    std::vector<bool> left(job.request.mirrors.size() + 1, false);
    for (std::size_t store = 0; store < left.size(); ++store)
        left[store] = jobs().storeLeft[hostOf(urlAt(job, store))];
    return left;
}

// Sets the store the job fetches from next.
void takeStore(Job& job, std::size_t store) {
    job.store = store;
    job.tried[store] = true;
    job.host = hostOf(urlOf(job));
}

// Whether the bytes a ".part" file holds from before may be continued: only when the file
// that results is checked, since they may belong to another release of the file.
bool verified(const DownloadRequest& request) {
    return !request.expected.empty() || request.sha256;
}

// An older copy at the target and a block index in the store: the file is fetched by the
// ranges the copy lacks, once, unless a cut transfer's ".part" file is there to continue.
bool byRanges(Job& job, bool resume) {
    if (job.triedBlocks || job.request.indexUrl.empty() || !verified(job.request))
        return false;
    job.triedBlocks = true;
    const std::filesystem::path& old =
        fileType(job.request.target) == FileType::regular ? job.request.target : job.request.base;
    if (old.empty() || fileType(old) != FileType::regular ||
        (resume && fileType(job.part) == FileType::regular))
        return false;
    job.fromBase = &old == &job.request.base;
    job.delta = startDelta({job.request.url, job.request.indexUrl, old, job.part,
                            job.request.expected, job.request.sha256.has_value()});
    return true;
}

// Starts a transfer of the file: from where its ".part" file ends, or from its first byte.
void attempt(Job& job, bool resume) {
    // A failure here shows up as a transfer that cannot open its file.
    makeDirectories(job.request.target.parent_path());
    if (byRanges(job, resume))
        return;
    const bool there = fileType(job.part) == FileType::regular;
    if (there && !verified(job.request))
        removeFile(job.part);
    const std::uint64_t kept = resume && there && verified(job.request) ? fileSize(job.part) : 0;
    job.kept = kept;
    HttpRequest request;
    request.url = urlOf(job);
    request.target = job.part;
    request.resumeFrom = kept;
    request.digest = job.request.sha256 ? BodyDigest::sha256Too : BodyDigest::crcOnly;
    request.progress = [&job](std::uint64_t received, std::uint64_t total) {
        job.progress = {received, total};
    };
    job.exchange = startExchange(std::move(request));
}

void note(const Job& job, const std::string& line) {
    if (g_notes)
        g_notes(urlForLog(urlOf(job)) + ": " + line);
}

// A store that served or failed a download with mirrors: one that fails kStoreFailuresToLeave
// in a row is left; one that serves is trusted again.
void tellStore(const Job& job, bool served) {
    if (job.request.mirrors.empty())
        return;
    Jobs& pool = jobs();
    int& failures = pool.storeFailures[job.host];
    failures = served ? 0 : failures + 1;
    bool& left = pool.storeLeft[job.host];
    if (failures >= kStoreFailuresToLeave && !left) {
        left = true;
        if (g_notes)
            g_notes(job.host + ": failed " + std::to_string(failures) +
                    " downloads in a row; left for the rest of this run");
    }
}

// Sends the job to the next store it has not tried, with why it leaves this one; false when
// every store has had its turn.
bool moveOn(Job& job, const std::string& why) {
    const std::optional<std::size_t> next = nextStore(job.store, job.tried, leftStores(job));
    if (!next)
        return false;
    const std::string from = urlForLog(urlOf(job));
    takeStore(job, *next);
    note(job, "trying this store after " + from + ": " + why);
    // What the .part file holds now is this download's own, or nothing.
    job.request.resume = true;
    job.started = false;
    jobs().queued.push_front(job.id);
    return true;
}

// What an exchange said of its failure, in one line.
std::string failureOf(const HttpResult& fetched) {
    return fetched.detail.empty() ? fetched.error : fetched.error + "; " + fetched.detail;
}

void conclude(Job& job, DownloadResult result) {
    job.result = std::move(result);
    job.done = true;
}

// Faults of the way, not of the file: worth another try.
bool fromTheNetwork(const HttpResult& result) {
    return result.fault == HttpFault::network ||
           (result.fault == HttpFault::status && result.status >= 500 && result.status <= 599);
}

// How the file written differs from what the request names; empty when it does not.
std::string mismatch(const DownloadRequest& request, std::uint32_t crc,
                     const Sha256Digest& sha256) {
    // Exact comparison: the catalog's checksum is already normalised.
    if (!request.expected.empty() && checksumText(crc) != request.expected)
        return "CRC-32 " + checksumText(crc) + " instead of " + request.expected;
    if (request.sha256 && sha256 != *request.sha256)
        return "SHA-256 " + sha256Hex(sha256) + " instead of the signed " +
               sha256Hex(*request.sha256);
    return {};
}

void verify(Job& job, const HttpResult& fetched) {
    // The CRC of the bytes written, taken as they arrived: the file is not read again.
    std::string wrong = mismatch(job.request, fetched.bodyCrc, fetched.bodySha256);
    if (wrong.empty()) {
        tellStore(job, true);
        if (job.store != 0)
            note(job, "served by this store (" + std::to_string(job.store + 1) + " of " +
                          std::to_string(job.request.mirrors.size() + 1) + ")");
        return conclude(job, {DownloadFault::none, {}, fetched.bodyCrc, {}});
    }
    removeFile(job.part);
    // What an earlier transfer left may belong to another release of the file.
    if (fetched.resumedFrom > 0 && !job.wholeAgain) {
        job.wholeAgain = true;
        note(job, "the continued file is not what the answer names (" + wrong +
                      "): fetching it again from its first byte");
        return attempt(job, false);
    }
    tellStore(job, false);
    if (moveOn(job, "refused what it sent: " + wrong))
        return;
    conclude(job, {DownloadFault::checksum, {}, fetched.bodyCrc, std::move(wrong)});
}

void exchanged(Job& job, HttpResult fetched) {
    job.exchange = 0;
    if (fetched.multiplexed)
        jobs().multiplexed.insert(job.host);
    if (fetched.ok)
        return verify(job, fetched);
    // Nothing left to send: the ".part" file may be whole already (a run that stopped before
    // it reached the entry). Without a signed digest to check as well, its CRC-32 tells.
    if (fetched.status == 416 && !job.request.sha256 && !job.request.expected.empty()) {
        const std::uint32_t crc = crc32OfFile(job.part, {});
        if (checksumText(crc) == job.request.expected)
            return conclude(job, {DownloadFault::none, {}, crc, {}});
    }
    if (fetched.resumeRefused && !job.wholeAgain) {
        job.wholeAgain = true;
        removeFile(job.part);
        note(job, "the part from before cannot be continued (" + failureOf(fetched) +
                      "): fetching the file again from its first byte");
        return attempt(job, false);
    }
    // Room on the disk comes back as the walk puts files in place: another try then.
    if (fetched.fault == HttpFault::local && job.request.priority == DownloadPriority::ahead) {
        removeFile(job.part);
        note(job, failureOf(fetched) + "; tried again when the file is waited for");
        job.parked = true;
        return;
    }
    const bool network = fromTheNetwork(fetched);
    // An error page written over a fresh ".part" file is no part of the file to continue.
    const bool errorPage = fetched.status >= 300 && job.kept == 0;
    if (errorPage)
        removeFile(job.part);
    if (network)
        tellStore(job, false);
    // Another store may have what this one failed to send, or does not have.
    if ((network || (fetched.status >= 400 && fetched.status <= 499)) &&
        moveOn(job, failureOf(fetched)))
        return;
    if (network && job.retries < kDownloadRetries) {
        const int pause = kRetryPauseMs[job.retries++];
        note(job, failureOf(fetched) + "; try " + std::to_string(job.retries + 1) + " of " +
                      std::to_string(kDownloadRetries + 1) + " in " + std::to_string(pause) +
                      " ms");
        // Every store has had its turn: the try after the pause goes to the first not left.
        if (!job.request.mirrors.empty())
            takeStore(job, firstStore(leftStores(job)));
        job.retryAt = Clock::now() + std::chrono::milliseconds(pause);
        return;
    }
    // What a cut transfer brought stays for the next run to continue; anything else the
    // ".part" file holds (an error page, a file not fully written) does not.
    if (!network)
        removeFile(job.part);
    conclude(job,
             {DownloadFault::transfer, std::move(fetched.error), 0, std::move(fetched.detail)});
}

// Moves a fetch by ranges along; on any failure, and on a result that is not the file, the
// file is fetched whole.
void advanceRanges(Job& job) {
    const DeltaOutcome& outcome = advanceDelta(*job.delta);
    job.progress = {outcome.written, outcome.size};
    if (outcome.state == DeltaState::running)
        return;
    std::string wrong = outcome.state == DeltaState::failed
                            ? outcome.why
                            : mismatch(job.request, outcome.crc, outcome.sha256);
    if (wrong.empty()) {
        const std::string from =
            job.fromBase ? "the copy on disk of its base " + pathToUtf8(job.request.base)
                         : std::string("the copy on disk");
        note(job, "took " + std::to_string(outcome.copied) + " of " + std::to_string(outcome.size) +
                      " bytes from " + from + "; fetched " + std::to_string(outcome.fetched) +
                      " in " + std::to_string(outcome.ranges) + " ranges and the block index");
        const DownloadResult result{DownloadFault::none, {}, outcome.crc, {}};
        job.delta.reset();
        return conclude(job, result);
    }
    if (outcome.state == DeltaState::done)
        wrong = "the file made by ranges is not what the answer names (" + wrong + ")";
    note(job, wrong + ": fetching the whole file");
    job.delta.reset();
    attempt(job, false);
}

// Whether a fetch by ranges has work of its own to do now: then the pool does not wait.
bool rangesWorking() {
    return std::any_of(jobs().running.begin(), jobs().running.end(), [](const auto& running) {
        const Job& job = *running.second;
        return job.delta && !deltaWaiting(*job.delta);
    });
}

// Scheme, name and port: requests to one of them share its connections.
std::string hostOf(const std::string& url) {
    const std::optional<UrlParts> parts = parseUrl(url);
    if (!parts)
        return {}; // refused when it starts
    return (parts->secure ? "https://" : "http://") + utf8(parts->host) + ":" +
           std::to_string(parts->port);
}

// Starts downloads in line while their host has a connection for them: the waited-for ones
// first, then in the order asked. While no waited-for download of a host is under way, one
// fetched ahead leaves that host's last connection free for it, so it never waits behind them.
void startQueued() {
    Jobs& pool = jobs();
    if (pool.queued.empty())
        return;
    std::map<std::string, unsigned> busy, waitedFor;
    for (const auto& [id, job] : pool.running) {
        const bool active = job->started && !job->done;
        busy[job->host] += active ? 1 : 0;
        waitedFor[job->host] +=
            active && job->request.priority == DownloadPriority::waitedFor ? 1 : 0;
    }
    std::stable_partition(pool.queued.begin(), pool.queued.end(), [](DownloadId id) {
        const Job* job = find(id);
        return job && job->request.priority == DownloadPriority::waitedFor;
    });
    for (auto it = pool.queued.begin(); it != pool.queued.end();) {
        Job* job = find(*it);
        if (!job) {
            it = pool.queued.erase(it);
            continue;
        }
        // The connection left free is for a waited-for download that is not under way yet.
        const unsigned limit = perHost(job->host);
        const bool leavesOne = job->request.priority == DownloadPriority::ahead && limit > 1 &&
                               waitedFor[job->host] == 0;
        if (busy[job->host] >= limit - (leavesOne ? 1 : 0)) {
            ++it;
            continue;
        }
        ++busy[job->host];
        job->started = true;
        it = pool.queued.erase(it);
        attempt(*job, job->request.resume);
    }
}

// Whether a transfer is under way: then waiting means waiting for it.
bool transferring() {
    return std::any_of(jobs().running.begin(), jobs().running.end(), [](const auto& running) {
        const Job& job = *running.second;
        return job.exchange != 0 || (job.delta && deltaTransferring(*job.delta));
    });
}

// With no transfer under way, waiting means sleeping: until the next retry is due, within the
// caller's bound (the window's next frame), rather than asking the clock again at once.
void sleepUntilARetryIsDue(int waitMs) {
    std::optional<Clock::time_point> due;
    for (const auto& [id, job] : jobs().running) {
        if (!job->done && job->retryAt && (!due || *job->retryAt < *due))
            due = job->retryAt;
    }
    if (due)
        std::this_thread::sleep_until(
            std::min(*due, Clock::now() + std::chrono::milliseconds(waitMs)));
}

bool underWay(const Job& job) {
    return !job.done && !job.parked;
}

bool poolUnderWay() {
    return std::any_of(jobs().running.begin(), jobs().running.end(),
                       [](const auto& running) { return underWay(*running.second); });
}

// A pool that had nothing under way starts counting afresh: the time it was idle (the walk
// hashing, the updater asked) is no silence of the store.
void watchFromNow() {
    if (poolUnderWay())
        return;
    jobs().watch = StallWatch{};
    jobs().heard = bytesReceived();
}

// Nothing came from any server for kStallSeconds: whatever is under way fails now, without
// more tries, and what arrived stays in the ".part" files for the next run.
void giveUpIfStalled() {
    Jobs& pool = jobs();
    pool.watch.heard(bytesReceived() - pool.heard);
    pool.heard = bytesReceived();
    if (!pool.watch.stalled() || !poolUnderWay())
        return;
    for (auto& [id, job] : pool.running) {
        if (!underWay(*job))
            continue;
        if (job->exchange != 0)
            abandonExchange(job->exchange);
        job->exchange = 0;
        job->retryAt.reset();
        const std::string_view error =
            job->progress.received > job->kept ? texts::kInterrupted : texts::kNoResponse;
        note(*job, "no more tries: " + stallDetail() + " from any server");
        conclude(*job, {DownloadFault::transfer, std::string(error), 0,
                        stallDetail() + " from any server"});
    }
    pool.queued.clear();
}

// Moves the verified file over its target.
DownloadResult place(const Job& job) {
    const std::filesystem::path& target = job.request.target;
    // On Windows a file held open by the running game cannot be removed: that is the error
    // to tell, not the rename's that follows from it.
    const std::string notRemoved = removeFile(target) ? std::string() : lastSystemError();
    if (!renameFile(job.part, target)) {
        const std::string why = notRemoved.empty() ? lastSystemError() : notRemoved;
        return {
            DownloadFault::placement, {}, job.result.crc, "cannot put the file in place: " + why};
    }
    return job.result;
}

} // namespace

std::optional<std::size_t> nextStore(std::size_t current, const std::vector<bool>& tried,
                                     const std::vector<bool>& left) {
    const std::size_t count = tried.size();
    for (std::size_t step = 1; step < count; ++step) {
        const std::size_t store = (current + step) % count;
        if (!tried[store] && !left[store])
            return store;
    }
    return std::nullopt;
}

std::size_t firstStore(const std::vector<bool>& left) {
    const auto found = std::find(left.begin(), left.end(), false);
    return found == left.end() ? 0 : static_cast<std::size_t>(found - left.begin());
}

void forgetLeftStores() {
    jobs().storeFailures.clear();
    jobs().storeLeft.clear();
}

void setDownloadsPerHost(unsigned count, unsigned multiplexed) {
    jobs().perHost = std::max(count, 1u);
    jobs().perMultiplexedHost = std::max(multiplexed, 1u);
}

unsigned downloadsAtOnce() {
    const Jobs& pool = jobs();
    unsigned most = pool.perHost;
    for (const std::string& host : pool.multiplexed)
        most = std::max(most, perHost(host));
    return most;
}

void setDownloadNotes(DownloadNotes notes) {
    g_notes = notes;
}

DownloadId startDownload(DownloadRequest request) {
    watchFromNow();
    auto job = std::make_unique<Job>();
    job->part = partFile(request.target);
    job->request = std::move(request);
    job->tried.assign(job->request.mirrors.size() + 1, false);
    takeStore(*job, firstStore(leftStores(*job)));
    const DownloadId id = ++jobs().last;
    job->id = id;
    jobs().running.emplace(id, std::move(job));
    jobs().queued.push_back(id);
    startQueued();
    return id;
}

void hurryDownload(DownloadId id) {
    if (Job* job = find(id)) {
        if (job->parked) {
            watchFromNow();
            job->parked = false;
            job->started = false;
            jobs().queued.push_front(id);
        }
        job->request.priority = DownloadPriority::waitedFor; // under way, it holds that place
        startQueued();
    }
}

void runDownloads(int waitMs) {
    startQueued();
    const bool working = rangesWorking();
    if (transferring())
        runExchanges(working ? 0 : waitMs);
    else if (!working)
        sleepUntilARetryIsDue(waitMs);
    const auto now = Clock::now();
    for (auto& [id, job] : jobs().running) {
        if (job->done)
            continue;
        if (job->delta)
            advanceRanges(*job);
        else if (job->exchange != 0 && exchangeDone(job->exchange))
            exchanged(*job, takeExchange(job->exchange));
        else if (job->retryAt && *job->retryAt <= now) {
            job->retryAt.reset();
            attempt(*job, true);
        }
    }
    giveUpIfStalled();
    startQueued(); // in the places of those that ended
}

bool downloadDone(DownloadId id) {
    const Job* job = find(id);
    return !job || job->done;
}

bool downloadVerified(DownloadId id) {
    const Job* job = find(id);
    return job && job->done && job->result.ok();
}

DownloadProgress downloadProgress(DownloadId id) {
    const Job* job = find(id);
    if (!job)
        return {};
    DownloadProgress progress = job->progress;
    progress.retrying = job->retryAt.has_value();
    return progress;
}

DownloadResult finishDownload(DownloadId id) {
    Job* job = find(id);
    if (!job || !job->done)
        return {DownloadFault::transfer, std::string(texts::kInterrupted), 0, {}};
    DownloadResult result = job->result.ok() ? place(*job) : std::move(job->result);
    jobs().running.erase(id);
    return result;
}

void abandonDownload(DownloadId id) {
    if (Job* job = find(id); job && job->exchange != 0)
        abandonExchange(job->exchange);
    jobs().running.erase(id); // one still in line leaves it at the next start
}

DownloadResult downloadFile(const DownloadRequest& request, const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive) {
    const DownloadId id = startDownload(request);
    DownloadProgress shown;
    while (!downloadDone(id)) {
        runDownloads(kResponsiveWaitMs);
        const DownloadProgress now = downloadProgress(id);
        if (progress && (now.received != shown.received || now.total != shown.total))
            progress(now.received, now.total);
        shown = now;
        if (keepResponsive)
            keepResponsive();
    }
    return finishDownload(id);
}

DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            const std::string& expected, const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive) {
    return downloadFile(
        DownloadRequest{url, target, expected, std::nullopt, true, DownloadPriority::waitedFor},
        progress, keepResponsive);
}

} // namespace kelvard

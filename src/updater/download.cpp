#include "updater/download.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "local/checksum.h"
#include "local/files.h"
#include "local/paths.h"
#include "updater/http.h"
#include "updater/url.h"

#include <chrono>
#include <map>
#include <memory>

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

std::string digestText(const Sha256Digest& digest) {
    return hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

using Clock = std::chrono::steady_clock;

DownloadNotes g_notes = nullptr;

struct Job {
    DownloadRequest request;
    std::filesystem::path part;
    ExchangeId exchange = 0;
    std::uint64_t kept = 0;  // bytes of the ".part" file the transfer under way continues
    int retries = 0;         // network retries taken
    bool wholeAgain = false; // fetched once more from its first byte
    std::optional<Clock::time_point> retryAt;
    bool done = false;
    DownloadResult result;
    DownloadProgress progress;
};

// The downloads in flight, all on the one thread that runs them.
struct Jobs {
    std::map<DownloadId, std::unique_ptr<Job>> running;
    DownloadId last = 0;
};

Jobs& jobs() {
    static Jobs instance;
    return instance;
}

Job* find(DownloadId id) {
    const auto found = jobs().running.find(id);
    return found == jobs().running.end() ? nullptr : found->second.get();
}

// Whether the bytes a ".part" file holds from before may be continued: only when the file
// that results is checked, since they may belong to another release of the file.
bool verified(const DownloadRequest& request) {
    return !request.expected.empty() || request.sha256;
}

// Starts a transfer of the file: from where its ".part" file ends, or from its first byte.
void attempt(Job& job, bool resume) {
    // A failure here shows up as a transfer that cannot open its file.
    makeDirectories(job.request.target.parent_path());
    const bool there = fileType(job.part) == FileType::regular;
    if (there && !verified(job.request))
        removeFile(job.part);
    const std::uint64_t kept = resume && there && verified(job.request) ? fileSize(job.part) : 0;
    job.kept = kept;
    HttpRequest request;
    request.url = job.request.url;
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
        g_notes(urlForLog(job.request.url) + ": " + line);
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

void verify(Job& job, const HttpResult& fetched) {
    // The CRC of the bytes written, taken as they arrived: the file is not read again. Exact
    // comparison: the catalog's checksum is already normalised.
    const std::string& expected = job.request.expected;
    std::string wrong;
    if (!expected.empty() && checksumText(fetched.bodyCrc) != expected)
        wrong = "CRC-32 " + checksumText(fetched.bodyCrc) + " instead of " + expected;
    else if (job.request.sha256 && fetched.bodySha256 != *job.request.sha256)
        wrong = "SHA-256 " + digestText(fetched.bodySha256) + " instead of the signed " +
                digestText(*job.request.sha256);
    if (wrong.empty())
        return conclude(job, {DownloadFault::none, {}, fetched.bodyCrc, {}});
    removeFile(job.part);
    // What an earlier transfer left may belong to another release of the file.
    if (fetched.resumedFrom > 0 && !job.wholeAgain) {
        job.wholeAgain = true;
        note(job, "the continued file is not what the answer names (" + wrong +
                      "): fetching it again from its first byte");
        return attempt(job, false);
    }
    conclude(job, {DownloadFault::checksum, {}, fetched.bodyCrc, std::move(wrong)});
}

void exchanged(Job& job, HttpResult fetched) {
    job.exchange = 0;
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
    const bool network = fromTheNetwork(fetched);
    // An error page written over a fresh ".part" file is no part of the file to continue.
    const bool errorPage = fetched.status >= 300 && job.kept == 0;
    if (errorPage)
        removeFile(job.part);
    if (network && job.retries < kDownloadRetries) {
        const int pause = kRetryPauseMs[job.retries++];
        note(job, failureOf(fetched) + "; try " + std::to_string(job.retries + 1) + " of " +
                      std::to_string(kDownloadRetries + 1) + " in " + std::to_string(pause) +
                      " ms");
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

void setDownloadNotes(DownloadNotes notes) {
    g_notes = notes;
}

DownloadId startDownload(DownloadRequest request) {
    auto job = std::make_unique<Job>();
    job->part = partFile(request.target);
    job->request = std::move(request);
    attempt(*job, true);
    const DownloadId id = ++jobs().last;
    jobs().running.emplace(id, std::move(job));
    return id;
}

void runDownloads(int waitMs) {
    runExchanges(waitMs);
    const auto now = Clock::now();
    for (auto& [id, job] : jobs().running) {
        if (job->done)
            continue;
        if (job->exchange != 0 && exchangeDone(job->exchange))
            exchanged(*job, takeExchange(job->exchange));
        else if (job->retryAt && *job->retryAt <= now) {
            job->retryAt.reset();
            attempt(*job, true);
        }
    }
}

bool downloadDone(DownloadId id) {
    const Job* job = find(id);
    return !job || job->done;
}

DownloadProgress downloadProgress(DownloadId id) {
    const Job* job = find(id);
    return job ? job->progress : DownloadProgress{};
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
    jobs().running.erase(id);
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
    return downloadFile(DownloadRequest{url, target, expected, std::nullopt}, progress,
                        keepResponsive);
}

} // namespace kelvard

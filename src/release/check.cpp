// check: a live release as players' launchers meet it.
#include "release/check.h"

#include "release/answer.h"
#include "release/commands.h"
#include "release/names.h"
#include "release/system.h"

#include "common/text.h"
#include "common/texts.h"
#include "integrity/checksum.h"
#include "local/paths.h"
#include "updater/catalog.h"
#include "updater/download.h"
#include "updater/http.h"
#include "updater/signed_answer.h"
#include "updater/url.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

namespace kelvard {

namespace {

// The report as it grows, one line at a time, with a bar on a terminal.
class Report {
  public:
    Report(std::size_t files, bool terminal) : files_(files), terminal_(terminal) {}

    void line(const std::string& text) {
        clearBar();
        printLine(stdout, text);
    }

    void fileDone(std::uint64_t bytes) {
        ++done_;
        bytes_ += bytes;
        if (terminal_)
            return;
        // Plain progress: a line at every tenth of the files.
        const std::size_t step = done_ * 10 / files_;
        if (step > lastStep_) {
            lastStep_ = step;
            printLine(stdout, "checked " + std::to_string(done_) + " of " + std::to_string(files_) +
                                  " files");
        }
    }

    void drawBar(std::uint64_t inFlight) {
        if (!terminal_)
            return;
        constexpr std::size_t kWidth = 30;
        const std::size_t filled = files_ == 0 ? kWidth : done_ * kWidth / files_;
        std::string bar = "\r[" + std::string(filled, '#') + std::string(kWidth - filled, '-') +
                          "] " + std::to_string(done_) + "/" + std::to_string(files_) + " files, " +
                          sizeText(bytes_ + inFlight);
        const std::size_t width = bar.size() - 1;
        if (width < barWidth_)
            bar += std::string(barWidth_ - width, ' ');
        barWidth_ = width;
        std::fwrite(bar.data(), 1, bar.size(), stdout);
        std::fflush(stdout);
    }

    void finish() { clearBar(); }

    std::uint64_t bytes() const { return bytes_; }

  private:
    // Spaces over the bar rather than a terminal escape: Windows consoles need no setup.
    void clearBar() {
        if (barWidth_ == 0)
            return;
        const std::string blank = "\r" + std::string(barWidth_, ' ') + "\r";
        std::fwrite(blank.data(), 1, blank.size(), stdout);
        barWidth_ = 0;
    }

    const std::size_t files_;
    const bool terminal_;
    std::size_t done_ = 0;
    std::size_t lastStep_ = 0;
    std::uint64_t bytes_ = 0;
    std::size_t barWidth_ = 0;
};

struct Tally {
    std::size_t missing = 0;
    std::size_t wrong = 0;
    std::size_t buildsMissing = 0;
    std::size_t buildsWrong = 0;
    std::vector<std::string> badBuilds; // the launcher builds missing or wrong, as named
};

// Tells how one launcher build fared: its size, CRC-32 and SHA-256 all as the answer names
// them, or what a launcher would refuse it for.
void tellBuild(const Fetch& fetch, const DownloadResult& fetched, std::uint64_t size,
               Report& report, Tally& tally) {
    const bool missing = fetched.fault != DownloadFault::none &&
                         fetched.fault != DownloadFault::checksum; // its CRC-32 or SHA-256
    std::string problem;
    if (missing)
        problem =
            fetched.error.empty() ? "the build could not be kept for checking" : fetched.error;
    else if (!fetched.ok())
        problem = fetched.detail;
    else if (size != *fetch.size)
        problem = std::to_string(size) + " bytes instead of " + std::to_string(*fetch.size);
    if (problem.empty()) {
        report.line(fetch.relative + ": " + sizeText(size) +
                    ", its size, CRC-32 and SHA-256 as the answer names them");
    } else {
        ++(missing ? tally.buildsMissing : tally.buildsWrong);
        tally.badBuilds.push_back(fetch.relative);
        report.line((missing ? "missing: " : "wrong: ") + fetch.relative + ": " + problem);
    }
    report.fileDone(size);
}

// Tells how one file fared: fetched as the launcher does (its URL, its transfer, its CRC-32
// taken as the bytes arrive), its checksum text compared with the answer's exactly, as the
// launcher does.
void tellFile(const Fetch& fetch, const DownloadResult& fetched, std::uint64_t bytes,
              Report& report, Tally& tally) {
    if (fetched.fault == DownloadFault::checksum) { // its CRC-32, or its signed SHA-256
        ++tally.wrong;
        report.line("wrong: " + printableName(fetch.relative) + ": " + fetched.detail);
        report.fileDone(bytes);
        return;
    }
    if (!fetched.ok()) {
        ++tally.missing;
        report.line(
            "missing: " + printableName(fetch.relative) + ": " +
            (fetched.error.empty() ? "the file could not be kept for checking" : fetched.error));
        report.fileDone(0);
        return;
    }
    if (!fetch.checksum.empty() && checksumText(fetched.crc) != fetch.checksum) {
        ++tally.wrong;
        report.line("wrong: " + printableName(fetch.relative) + ": CRC-32 " +
                    checksumText(fetched.crc) + " instead of " + fetch.checksum);
    }
    report.fileDone(bytes);
}

std::filesystem::path scratchDirectory() {
    std::random_device random;
    return std::filesystem::temp_directory_path() /
           ("kelvard-check-" + std::to_string(random()) + std::to_string(random()));
}

std::string launchersStop(std::u16string_view text) {
    return "launchers with these keys stop with \"" + utf8(text) + "\"";
}

// With keys, what a launcher built with them does with the answer: it reads only what the
// signature covers, and only a serial at least its own. Each refusal says plainly which.
Verdict checkSignature(const CheckOptions& options, std::string& body, Catalog& catalog) {
    switch (readSignedCatalog(body, options.publicKeys, catalog)) {
    case AnswerSignature::valid:
        break;
    case AnswerSignature::missing:
        return failed("signature: the answer carries none; " + launchersStop(texts::kNotSigned));
    case AnswerSignature::malformed:
        return failed("signature: the signature, serial or digests cannot be read; " +
                      launchersStop(texts::kNotSigned));
    case AnswerSignature::notByTheKeys:
        return failed("signature: made by none of the given keys, or the answer was changed "
                      "after it was signed; " +
                      launchersStop(texts::kNotSigned));
    case AnswerSignature::digestsNotTheFiles:
        return failed("signature: the answer names " + std::to_string(catalog.sha256.size()) +
                      " digests for " + std::to_string(catalog.files.size()) + " files");
    case AnswerSignature::digestsDisagree:
        return failed("signature: the answer lists " + printableName(fileWithTwoDigests(catalog)) +
                      " twice with different SHA-256 digests; " + launchersStop(texts::kNotSigned));
    }
    printLine(stdout, "signature: valid, serial " + std::to_string(catalog.serial));
    if (catalog.serial < options.minimumSerial)
        return failed("serial: " + std::to_string(catalog.serial) + " is older than " +
                      std::to_string(options.minimumSerial) +
                      "; launchers that installed that one stop with \"" +
                      utf8(texts::kRolledBack) + "\"");
    return {};
}

// Asks the updater as a launcher does; not ok with what would stop a launcher.
Verdict askUpdater(const std::string& updater, std::string& body, Catalog& catalog) {
    // The launcher's request, sent by the launcher's transfer.
    HttpResult answer;
    httpRequest(updater, "POST", std::string(kUpdaterRequest), nullptr, answer, {}, {});
    if (!answer.ok)
        return failed("a launcher would stop with \"" + answer.error + "\"");
    printLine(stdout, "updater: " + updater + " answered with " + sizeText(answer.body.size()));
    body = std::move(answer.body);
    catalog = parseCatalog(body);
    if (const std::string stop = answerRefusal(body, catalog); !stop.empty())
        return failed("a launcher would stop with \"" + stop + "\"");
    return {};
}

void printRelease(const Catalog& catalog) {
    printLine(stdout,
              "release: " + (catalog.revision.empty() ? "(no revision)" : catalog.revision) + ", " +
                  std::to_string(catalog.files.size()) + " files at " + catalog.url);
    for (const std::string& mirror : catalog.mirrors)
        printLine(stdout, "mirror: " + mirror);
    if (catalog.revision.empty())
        printLine(stdout, "warning: revision: the answer has none, so launchers install the "
                          "release again on every run");
}

std::filesystem::path scratchFile(const std::filesystem::path& scratch, std::size_t index) {
    return scratch / ("file-" + std::to_string(index));
}

// Fetches and checks every file, `connections` at a time, into a scratch directory that
// goes afterwards. The report counts the bytes; the tally, what is missing or wrong.
Verdict fetchAll(const std::vector<Fetch>& fetches, unsigned connections, Report& report,
                 Tally& tally) {
    const std::filesystem::path scratch = scratchDirectory();
    std::error_code error;
    std::filesystem::create_directories(scratch, error);
    if (error)
        return failed("cannot make " + pathToUtf8(scratch) + ": " + error.message());
    // The launcher's own downloads, `connections` at a time to one host, all on this thread,
    // each checked against its CRC-32 (and signed SHA-256) as the launcher checks it, so a cut
    // transfer is continued from its own bytes. A scratch name per file, and nothing there from
    // before is continued.
    setDownloadsPerHost(connections, connections); // over HTTP/2 too: the operator's count
    struct Pending {
        std::size_t index = 0;
        DownloadId download = 0;
    };
    std::vector<Pending> pending;
    for (std::size_t index = 0; index < fetches.size(); ++index) {
        const Fetch& fetch = fetches[index];
        pending.push_back({index, startDownload({.url = fetch.url,
                                                 .target = scratchFile(scratch, index),
                                                 .expected = fetch.checksum,
                                                 .sha256 = fetch.sha256,
                                                 .resume = false,
                                                 .priority = DownloadPriority::normal})});
    }
    auto drawn = std::chrono::steady_clock::now();
    while (!pending.empty()) {
        runDownloads(100);
        std::uint64_t inFlight = 0; // bytes still arriving count towards the bar
        std::erase_if(pending, [&](const Pending& p) {
            if (!downloadDone(p.download)) {
                inFlight += downloadProgress(p.download).received;
                return false;
            }
            const std::uint64_t bytes = downloadProgress(p.download).received;
            const DownloadResult fetched = finishDownload(p.download);
            // What a failed transfer kept is of no further use: the scratch space holds only
            // the files in flight.
            const std::filesystem::path file = scratchFile(scratch, p.index);
            std::error_code ignored;
            const std::uintmax_t kept = std::filesystem::file_size(file, ignored);
            std::filesystem::remove(file, ignored);
            std::filesystem::remove(partFile(file), ignored);
            if (fetches[p.index].size)
                tellBuild(fetches[p.index], fetched, ignored ? 0 : kept, report, tally);
            else
                tellFile(fetches[p.index], fetched, bytes, report, tally);
            return true;
        });
        if (std::chrono::steady_clock::now() - drawn >= std::chrono::milliseconds(100)) {
            report.drawBar(inFlight);
            drawn = std::chrono::steady_clock::now();
        }
    }
    report.finish();
    std::filesystem::remove_all(scratch, error);
    return {};
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The summary: what a launcher would not install, then which builds launchers would not
// replace themselves with; ok when neither.
Verdict checkVerdict(const AnswerReview& review, const std::vector<std::string>& stores,
                     const std::vector<std::string>& incomplete,
                     const std::vector<std::string>& badBuilds) {
    std::string summary;
    if (!review.accepted() || (stores.size() == 1 && !incomplete.empty()))
        summary = "a launcher would not install this release completely";
    else if (!incomplete.empty())
        summary = "a launcher would not install this release completely from " + listed(incomplete);
    if (!badBuilds.empty())
        summary += (summary.empty() ? "" : "; ") + std::string("launchers would not take ") +
                   listed(badBuilds) + ", missing or wrong";
    if (!summary.empty())
        return failed(std::move(summary));
    printLine(stdout, "a launcher would install this release completely");
    return {};
}

} // namespace

bool AnswerReview::accepted() const {
    return std::none_of(remarks.begin(), remarks.end(),
                        [](const Remark& remark) { return remark.refused; });
}

AnswerReview reviewAnswer(const Catalog& catalog) {
    AnswerReview review;
    NamesSeen seen;
    for (const CatalogFile& entry : catalog.files) {
        const std::string relative = catalogRelative(entry.path);
        if (const PathFault fault = checkRelative(relative); fault != PathFault::none) {
            review.remarks.push_back({true, relative, std::string(describe(fault))});
            continue;
        }
        if (!sameNameAsBefore(seen, relative)) {
            review.remarks.push_back({true, relative,
                                      "names the same file as " +
                                          printableName(seen.at(pathIdentity(relative))) +
                                          " on Windows"});
            continue;
        }
        if (entry.checksum.empty())
            review.remarks.push_back(
                {false, relative, "no checksum; launchers take whatever arrives, unverified"});
        if (std::string reason = nameWarning(relative); !reason.empty())
            review.remarks.push_back({false, relative, std::move(reason)});
        const std::size_t index = static_cast<std::size_t>(&entry - catalog.files.data());
        review.fetches.push_back(
            {relative,
             joinUrl(catalog.url, entry.path),
             entry.checksum,
             catalog.sha256.empty() ? std::nullopt : std::optional(catalog.sha256[index]),
             {}});
        for (const std::string& mirror : catalog.mirrors)
            review.fetches.back().mirrors.push_back(joinUrl(mirror, entry.path));
    }
    std::vector<std::string> placed;
    for (const Fetch& fetch : review.fetches)
        placed.push_back(fetch.relative);
    for (NameProblem& conflict : placementConflicts(placed))
        review.remarks.push_back({true, std::move(conflict.name), std::move(conflict.reason)});
    return review;
}

std::vector<Fetch> launcherFetches(const Catalog& catalog) {
    // The release's own directory at each store: the answer's url less its last element.
    const auto releaseOf = [](const std::string& url) { return url.substr(0, url.rfind('/') + 1); };
    const std::string release = releaseOf(catalog.url);
    std::vector<Fetch> fetches;
    for (const LauncherBuild& build : catalog.launchers) {
        Fetch fetch{
            "launcher " + build.platform, build.url, build.checksum, build.sha256, {}, build.size};
        if (!release.empty() && build.url.starts_with(release)) {
            for (const std::string& mirror : catalog.mirrors)
                fetch.mirrors.push_back(releaseOf(mirror) + build.url.substr(release.size()));
        }
        fetches.push_back(std::move(fetch));
    }
    return fetches;
}

std::string remarkLine(const Remark& remark) {
    return (remark.refused ? "refused: " : "warning: ") + printableName(remark.name) + ": " +
           remark.reason;
}

int runCheck(const CheckOptions& options) {
    std::string body;
    Catalog catalog;
    if (const Verdict asked = askUpdater(options.updater, body, catalog); !asked.ok())
        return finish(asked);
    if (!options.publicKeys.empty()) {
        if (const Verdict signature = checkSignature(options, body, catalog); !signature.ok())
            return finish(signature);
    }
    printRelease(catalog);
    const AnswerReview review = reviewAnswer(catalog);
    for (const Remark& remark : review.remarks)
        printLine(stdout, remarkLine(remark));

    // Every store on its own: a launcher falls back to any of them for any file.
    const std::vector<std::string> stores = storesOf(catalog);
    const std::vector<Fetch> builds = launcherFetches(catalog);
    std::vector<std::string> incomplete, badBuilds;
    for (std::size_t store = 0; store < stores.size(); ++store) {
        if (stores.size() > 1)
            printLine(stdout, "store " + std::to_string(store + 1) + " of " +
                                  std::to_string(stores.size()) + ": " + stores[store]);
        std::vector<Fetch> fetches = review.fetches;
        for (Fetch& fetch : fetches)
            fetch.url = store == 0 ? fetch.url : fetch.mirrors[store - 1];
        // The builds go through the same pool; one the store has no URL for is not its own.
        std::size_t storeBuilds = 0;
        for (const Fetch& build : builds) {
            if (store > 0 && build.mirrors.empty())
                continue;
            fetches.push_back(build);
            fetches.back().url = store == 0 ? build.url : build.mirrors[store - 1];
            ++storeBuilds;
        }
        Report report(fetches.size(), isTerminal(stdout));
        Tally tally;
        if (const Verdict fetched = fetchAll(fetches, options.connections, report, tally);
            !fetched.ok())
            return finish(fetched);
        printLine(stdout, "files: " + std::to_string(fetches.size() - storeBuilds) +
                              ", bytes: " + std::to_string(report.bytes()) +
                              ", missing: " + std::to_string(tally.missing) +
                              ", wrong: " + std::to_string(tally.wrong));
        if (storeBuilds > 0)
            printLine(stdout, "launcher builds: " + std::to_string(storeBuilds) +
                                  ", missing: " + std::to_string(tally.buildsMissing) +
                                  ", wrong: " + std::to_string(tally.buildsWrong));
        if (tally.missing > 0 || tally.wrong > 0)
            incomplete.push_back(stores[store]);
        for (const Fetch& build : builds) { // in the answer's order, not the order they ended
            if (std::find(tally.badBuilds.begin(), tally.badBuilds.end(), build.relative) !=
                tally.badBuilds.end())
                badBuilds.push_back(build.relative +
                                    (stores.size() > 1 ? " from " + stores[store] : ""));
        }
    }
    return finish(checkVerdict(review, stores, incomplete, badBuilds));
}

} // namespace kelvard

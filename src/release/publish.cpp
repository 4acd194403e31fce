// catalog and publish: from a release directory to the updater's answer, and into a store.
#include "release/answer.h"
#include "release/commands.h"
#include "release/hashing.h"
#include "release/launchers.h"
#include "release/names.h"
#include "release/store.h"
#include "release/system.h"

#include "common/text.h"
#include "fs/durable.h"
#include "fs/file_reader.h"
#include "fs/guard.h"
#include "integrity/checksum.h"
#include "local/paths.h"
#include "release/signing.h"
#include "updater/signed_answer.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>

namespace kelvard {

namespace {

constexpr const char* kCurrentAnswer = "current.json";
constexpr const char* kReleaseAnswer = "answer.json";
constexpr const char* kHistory = "history.txt";
constexpr const char* kLock = "publish.lock";
constexpr const char* kSerial = "serial.txt"; // the serial of the last signed release

// Whether `path` lies inside `directory` (or is it), symbolic links resolved where they exist.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    std::error_code error;
    const std::filesystem::path inner = std::filesystem::weakly_canonical(path, error);
    const std::filesystem::path outer = std::filesystem::weakly_canonical(directory, error);
    return !error && pathBelow(outer, inner).has_value();
}

void printReview(const NameReview& review) {
    for (const NameProblem& warning : review.warnings)
        printLine(stderr, "warning: " + printableName(warning.name) + ": " + warning.reason);
    for (const NameProblem& refused : review.refused)
        printLine(stderr, "refused: " + printableName(refused.name) + ": " + refused.reason);
}

// Walks the release directory and plans what to list, printing the review. Not ok when the
// release may not be published.
Verdict walkRelease(const std::filesystem::path& root, const std::string& url,
                    const std::optional<std::string>& binary, ReleasePlan& plan) {
    std::vector<TreeEntry> entries;
    std::string error;
    if (!listTree(root, entries, error))
        return failed(error);
    plan = planRelease(entries, url, binary);
    printReview(plan.review);
    if (!plan.review.refused.empty())
        return {kExitRefused, {}}; // the names were the lines
    if (!plan.binaryRefusal.empty())
        return refused(plan.binaryRefusal);
    return {};
}

// Numbers each base by its file's entry, in entry order: refused when a file named has no
// block index (it is no file of the release, or not larger than --blocks-above).
Verdict nameBases(ReleaseAnswer& answer,
                  const std::vector<std::pair<std::string, std::string>>& bases) {
    for (const auto& [file, base] : bases) {
        const auto entry =
            std::find_if(answer.indexed.begin(), answer.indexed.end(), [&](std::size_t i) {
                return (i < answer.files.size() ? answer.files[i] : *answer.binary).path == file;
            });
        if (entry == answer.indexed.end())
            return refused("--base " + file + "=" + base + ": " + file +
                           " is no file of the release with a block index");
        answer.bases.emplace_back(*entry, base);
    }
    std::sort(answer.bases.begin(), answer.bases.end());
    return {};
}

// The answer for the files as hashed, read back with the launcher's reader: not ok when a
// file could not be hashed or the answer does not read as written.
// With `blocksUrl`, the answer names the block index of every file that has one.
Verdict answerFor(const ReleasePlan& plan, const std::vector<FileOutcome>& outcomes,
                  const std::string& url, const std::vector<std::string>& mirrors,
                  const std::string& revision, std::string& text, const std::string& blocksUrl = {},
                  const std::vector<std::pair<std::string, std::string>>& bases = {},
                  const std::vector<LauncherBuild>& launchers = {}) {
    ReleaseAnswer answer{url, revision, {}, {}, mirrors};
    answer.launchers = launchers;
    bool binaryIndexed = false;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (!outcomes[i].error.empty())
            return failed(outcomes[i].error);
        CatalogFile file{plan.files[i], checksumText(outcomes[i].crc)};
        const bool indexed = !blocksUrl.empty() && !outcomes[i].blockIndex.empty();
        if (plan.binary && file.path == *plan.binary) {
            answer.binary = std::move(file);
            binaryIndexed = indexed;
        } else {
            if (indexed)
                answer.indexed.push_back(answer.files.size());
            answer.files.push_back(std::move(file));
        }
    }
    // The launcher reads the binary's entry last.
    if (binaryIndexed)
        answer.indexed.push_back(answer.files.size());
    if (!answer.indexed.empty())
        answer.blocksUrl = blocksUrl;
    if (Verdict named = nameBases(answer, bases); !named.ok())
        return named;
    text = answerText(answer);
    if (const std::string difference = readBackDifference(text, answer); !difference.empty())
        return failed("the answer does not read back as written: " + difference);
    return {};
}

// Writes `text` at a temporary name beside `path`, flushes it and renames it over `path`:
// the launcher's own write-then-rename, so `path` holds the old text or the new one.
Verdict replaceText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(std::random_device()());
    if (!replaceFile(path, temporary, text))
        return failed("cannot write " + pathToUtf8(path));
    return {};
}

// Signs the plain answer `text` in place: the files' SHA-256 in the order a launcher reads the
// entries ("files", then "binary"), the serial, and the key's signature. The result is read
// back with the key's public half, as a launcher built with it reads it.
Verdict signAnswer(const ReleasePlan& plan, const std::vector<FileOutcome>& outcomes,
                   const std::string& keyFile, std::uint64_t serial, std::string& text) {
    const std::optional<std::string> pem = readWholeFile(pathFromUtf8(keyFile));
    if (!pem)
        return failed("cannot read the key " + keyFile);
    std::vector<Sha256Digest> digests;
    std::optional<Sha256Digest> binary;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        if (plan.binary && plan.files[i] == *plan.binary)
            binary = outcomes[i].sha256;
        else
            digests.push_back(outcomes[i].sha256);
    }
    if (binary)
        digests.push_back(*binary);
    const std::string toSign = answerToSign(text, serial, digests);
    std::string signature, point, problem;
    if (!signMessage(*pem, toSign, signature, point, problem))
        return failed(keyFile + ": " + problem);
    std::string signedText = signedAnswerText(toSign, signature);
    SignedAnswer readBack;
    if (verifyAnswer(signedText, {point}, readBack) != AnswerSignature::valid ||
        readBack.serial != serial || readBack.sha256 != digests)
        return failed("the signed answer does not read back as written");
    printLine(stderr, "signed: serial " + std::to_string(serial) + ", key " + publicKeyLine(point));
    text = std::move(signedText);
    return {};
}

Verdict printToStandardOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? Verdict{} : failed("cannot write the answer");
}

std::vector<FileOutcome> hashRelease(const std::filesystem::path& root,
                                     const std::vector<std::string>& files, bool sha256) {
    std::vector<FileTask> tasks;
    for (const std::string& file : files)
        tasks.push_back({entryPath(root, file), {}, sha256});
    return runFileTasks(tasks, Placement::copy, hashingThreads());
}

} // namespace

int runCatalog(const CatalogOptions& options) {
    const std::filesystem::path root = pathFromUtf8(options.release);
    const bool toStandardOutput = !options.output || *options.output == "-";
    // Written into the release, the answer would list itself the next time.
    if (!toStandardOutput && isInside(pathFromUtf8(*options.output), root))
        return finish(refused("-o " + *options.output + " lies inside the release directory"));
    ReleasePlan plan;
    if (const Verdict walked = walkRelease(root, options.url, options.binary, plan); !walked.ok())
        return finish(walked);
    std::string text;
    const std::vector<FileOutcome> outcomes =
        hashRelease(root, plan.files, options.key.has_value());
    Verdict answered =
        answerFor(plan, outcomes, options.url, options.mirrors, options.revision, text);
    if (answered.ok() && options.key)
        answered = signAnswer(plan, outcomes, *options.key, options.serial, text);
    if (!answered.ok())
        return finish(answered);
    return finish(toStandardOutput ? printToStandardOutput(text)
                                   : replaceText(pathFromUtf8(*options.output), text));
}

namespace {

struct Store {
    std::filesystem::path root;
    std::filesystem::path releases() const { return root / "releases"; }
};

// The revisions published to the store, oldest first.
std::vector<std::string> readHistory(const Store& store) {
    return historyRevisions(readWholeFile(store.root / kHistory).value_or(""));
}

// The names in releases/.
std::vector<std::string> heldReleases(const Store& store) {
    std::vector<std::string> held;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store.releases(), error))
        held.push_back(pathToUtf8(entry.path().filename()));
    return held;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

Verdict recordInHistory(const Store& store, const std::string& revision) {
    const std::filesystem::path history = store.root / kHistory;
    std::optional<std::string> text = readWholeFile(history);
    std::error_code error;
    // A history that exists but cannot be read is not replaced by one that forgets it.
    if (!text && std::filesystem::exists(history, error))
        return failed("cannot read " + pathToUtf8(history));
    return replaceText(history, historyWith(text.value_or(""), revision, utcNow()));
}

// The release that current.json names; empty when there is none.
std::string currentRelease(const Store& store, const std::string& baseUrl) {
    const std::string text = readWholeFile(store.root / kCurrentAnswer).value_or("");
    return releaseOfUrl(parseCatalog(text).url, baseUrl);
}

// Removes what planPrune says goes, and prints each published release removed.
void prune(const Store& store, unsigned keep, const std::string& current) {
    for (const Removal& removal :
         planPrune(readHistory(store), heldReleases(store), keep, current)) {
        std::error_code error;
        std::filesystem::remove_all(store.releases() / pathFromUtf8(removal.name), error);
        if (removal.announced)
            printLine(stdout, "removed: " + removal.name +
                                  (error ? " (" + error.message() + ")" : std::string()));
    }
}

// Makes the store's releases directory and locks the store against another publish.
Verdict lockStoreFor(const Store& store, StoreLockHandle& lock) {
    std::error_code error;
    std::filesystem::create_directories(store.releases(), error);
    if (error)
        return failed("cannot make " + pathToUtf8(store.releases()) + ": " + error.message());
    std::string problem;
    lock = lockStore(store.root / kLock, problem);
    return lock ? Verdict{} : failed(problem);
}

std::vector<FileTask> placingTasks(const std::filesystem::path& staging,
                                   const std::filesystem::path& root,
                                   const std::vector<std::string>& names, bool sha256,
                                   std::optional<std::uint64_t> blocksAbove) {
    std::vector<FileTask> tasks;
    // The indexes go under blocks/, at their files' paths: a tree of its own, so no index name
    // can meet a release file's.
    for (const std::string& name : names)
        tasks.push_back({entryPath(root, name), entryPath(staging / "files", name), sha256,
                         blocksAbove, entryPath(staging / "blocks", name)});
    return tasks;
}

// The block indexes the placing wrote.
std::vector<std::filesystem::path> blockIndexesOf(const std::vector<FileTask>& tasks,
                                                  const std::vector<FileOutcome>& outcomes) {
    std::vector<std::filesystem::path> written;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!outcomes[i].blockIndex.empty())
            written.push_back(tasks[i].blockIndexAt);
    }
    return written;
}

// The serial the store's next signed release gets: one more than its last.
std::uint64_t nextSerial(const Store& store) {
    return serialAfter(readWholeFile(store.root / kSerial).value_or(""));
}

// The release's files and its answer are on disk before any answer names them: one flush of
// the file system where the system has one, every file where it has not (Windows).
Verdict writeDurably(const std::filesystem::path& staging, const std::vector<FileTask>& tasks,
                     const std::string& text, std::vector<std::filesystem::path> written) {
    for (const FileTask& task : tasks)
        written.push_back(task.placed);
    written.push_back(staging / kReleaseAnswer);
    if (const Verdict answer = replaceText(staging / kReleaseAnswer, text); !answer.ok())
        return answer;
    std::string problem;
    return makeDurable(written, {}, problem) ? Verdict{} : failed(problem);
}

// The placed release: its answer, and what became of each file and launcher build.
struct Placed {
    std::vector<FileOutcome> outcomes;
    std::vector<LauncherBuild> launchers;
    std::string text;
};

// Copies (or links) each launcher build to launchers/PLATFORM/NAME in the staging directory,
// hashed from the bytes placed like every release file, and names it as the answer will.
Verdict stageLaunchers(const std::filesystem::path& staging, const PublishOptions& options,
                       const LauncherPlan& plan, std::vector<FileTask>& tasks,
                       std::vector<LauncherBuild>& builds) {
    std::vector<FileTask> placing;
    for (const LauncherFile& build : plan.builds)
        placing.push_back(
            {pathFromUtf8(build.source), entryPath(staging, launcherPath(build.platform)), true});
    const std::vector<FileOutcome> outcomes =
        runFileTasks(placing, options.link ? Placement::link : Placement::copy, hashingThreads());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].error.empty())
            return failed(outcomes[i].error);
        const std::string& platform = plan.builds[i].platform;
        builds.push_back({platform, launcherUrl(options, platform), outcomes[i].size,
                          checksumText(outcomes[i].crc), outcomes[i].sha256});
    }
    tasks.insert(tasks.end(), placing.begin(), placing.end());
    return {};
}

// Fills the staging directory with the release's files, hashed as placed, and its answer
// (signed with `serial` when a key is given).
Verdict stageRelease(const std::filesystem::path& staging, const std::filesystem::path& root,
                     const ReleasePlan& plan, const LauncherPlan& launchers,
                     const PublishOptions& options, std::uint64_t serial, Placed& placed) {
    std::error_code error;
    std::filesystem::create_directories(staging / "files", error);
    if (error)
        return failed("cannot make " + pathToUtf8(staging / "files") + ": " + error.message());
    std::vector<FileTask> tasks =
        placingTasks(staging, root, plan.files, options.key.has_value(), options.blocksAbove);
    placed.outcomes =
        runFileTasks(tasks, options.link ? Placement::link : Placement::copy, hashingThreads());
    // Before the builds join the tasks: the outcomes are the release files'.
    const std::vector<std::filesystem::path> indexes = blockIndexesOf(tasks, placed.outcomes);
    Verdict answered = stageLaunchers(staging, options, launchers, tasks, placed.launchers);
    if (answered.ok())
        answered = answerFor(plan, placed.outcomes, releaseUrl(options), releaseMirrors(options),
                             options.revision, placed.text, blocksUrl(options), options.bases,
                             placed.launchers);
    if (answered.ok() && options.key)
        answered = signAnswer(plan, placed.outcomes, *options.key, serial, placed.text);
    if (!answered.ok())
        return answered;
    return writeDurably(staging, tasks, placed.text, indexes);
}

// Places the release in the store as releases/REV. Built aside under a name no revision can
// have, so a failure leaves nothing behind.
Verdict placeRelease(const Store& store, const std::filesystem::path& root, const ReleasePlan& plan,
                     const LauncherPlan& launchers, const PublishOptions& options,
                     std::uint64_t serial, Placed& placed) {
    const std::filesystem::path staging =
        store.releases() / ("." + options.revision + ".incomplete");
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    Verdict verdict = stageRelease(staging, root, plan, launchers, options, serial, placed);
    std::string problem;
    if (verdict.ok() && !renameOver(staging, store.releases() / options.revision, problem))
        verdict = failed("cannot move the release into " +
                         pathToUtf8(store.releases() / options.revision) + ": " + problem);
    if (!verdict.ok())
        std::filesystem::remove_all(staging, ignored);
    return verdict;
}

// Makes the placed release the one launchers get, and records it as published (and, when it
// is signed, its serial as the store's last).
Verdict switchTo(const Store& store, const std::string& revision, const std::string& text,
                 std::optional<std::uint64_t> serial) {
    if (const Verdict replaced = replaceText(store.root / kCurrentAnswer, text); !replaced.ok()) {
        // Nothing names the placed release yet: it goes, so the revision can be published again.
        std::error_code ignored;
        std::filesystem::remove_all(store.releases() / revision, ignored);
        return failed(replaced.message + "; current.json still names the previous release");
    }
    // From here on launchers get the new release: it is published, whatever follows.
    Verdict recorded = recordInHistory(store, revision);
    if (recorded.ok() && serial)
        recorded = replaceText(store.root / kSerial, std::to_string(*serial) + "\n");
    std::string problem;
    if (!flushToDisk(store.root, problem))
        return failed(problem + " (current.json names " + revision + " already)");
    if (!recorded.ok())
        return failed(recorded.message + " (current.json names " + revision + " already)");
    return {};
}

void printPublished(const PublishOptions& options, const ReleasePlan& plan, const Placed& placed) {
    const auto linked = static_cast<std::size_t>(
        std::count_if(placed.outcomes.begin(), placed.outcomes.end(),
                      [](const FileOutcome& outcome) { return outcome.linked; }));
    std::uint64_t total = 0;
    for (const FileOutcome& outcome : placed.outcomes)
        total += outcome.size;
    printLine(stdout, "published " + options.revision + ": " + std::to_string(plan.files.size()) +
                          " files, " + sizeText(total) + " (" + std::to_string(linked) +
                          " hard links, " + std::to_string(placed.outcomes.size() - linked) +
                          " copies)");
    printLine(stdout, "current: " + options.revision + ", files at " + releaseUrl(options));
    for (const std::string& mirror : releaseMirrors(options))
        printLine(stdout, "mirror: " + mirror);
    for (const LauncherBuild& build : placed.launchers)
        printLine(stdout,
                  "launcher: " + build.platform + ", " + sizeText(build.size) + " at " + build.url);
}

// Everything publish decides before it writes a release file: where, whether the store takes
// the revision, and the plan of the release. Holds the store's lock from then on.
Verdict preparePublish(const PublishOptions& options, const Store& store,
                       const std::filesystem::path& root, StoreLockHandle& lock,
                       ReleasePlan& plan) {
    // A store inside the release would be published into itself.
    if (isInside(store.root, root))
        return refused("--store " + options.store + " lies inside the release directory");
    if (Verdict locked = lockStoreFor(store, lock); !locked.ok())
        return locked;
    if (std::string problem =
            reuseProblem(readHistory(store), heldReleases(store), options.revision);
        !problem.empty())
        return refused(std::move(problem));
    return walkRelease(root, releaseUrl(options), options.binary, plan);
}

} // namespace

int runPublish(const PublishOptions& options) {
    const Store store{pathFromUtf8(options.store)};
    const std::filesystem::path root = pathFromUtf8(options.release);
    // Before the store is touched: a build that cannot go stops the publish.
    const LauncherPlan launchers = planLaunchers(options.launchers);
    if (!launchers.refusal.empty()) {
        printLine(stderr, "refused: " + launchers.refusal);
        return kExitRefused;
    }
    StoreLockHandle lock;
    ReleasePlan plan;
    Placed placed;
    Verdict verdict = preparePublish(options, store, root, lock, plan);
    const std::uint64_t serial = nextSerial(store);
    if (verdict.ok())
        verdict = placeRelease(store, root, plan, launchers, options, serial, placed);
    if (verdict.ok())
        verdict = switchTo(store, options.revision, placed.text,
                           options.key ? std::optional(serial) : std::nullopt);
    if (!verdict.ok())
        return finish(verdict);
    printPublished(options, plan, placed);
    prune(store, options.keep, currentRelease(store, options.url));
    return kExitOk;
}

} // namespace kelvard

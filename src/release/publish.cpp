// catalog and publish: from a release directory to the updater's answer, and into a store.
#include "release/answer.h"
#include "release/commands.h"
#include "release/hashing.h"
#include "release/names.h"
#include "release/system.h"

#include "common/text.h"
#include "local/checksum.h"
#include "local/durable.h"
#include "local/paths.h"
#include "updater/transport.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>

namespace kelvard {

namespace {

constexpr const char* kCurrentAnswer = "current.json";
constexpr const char* kReleaseAnswer = "answer.json";
constexpr const char* kHistory = "history.txt";
constexpr const char* kLock = "publish.lock";
constexpr const char* kDefaultBinary = "kelvard.exe";
constexpr unsigned kDefaultKeep = 3;

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Why the launcher could not fetch files below this URL; empty when it can.
std::string urlProblem(const std::string& url) {
    if (url.empty())
        return "is empty";
    if (hasControlCharacter(url) || url.find_first_of("\"\\") != std::string::npos)
        return "holds a control character, '\"' or '\\', which the answer cannot carry";
    if (url.find_first_of("?#") != std::string::npos)
        return "holds '?' or '#': file paths are appended to it, and would be cut off";
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return "is not an http:// or https:// URL";
    if (!parseUrl(url))
        return "is not a URL the launcher can use";
    return {};
}

std::string revisionProblem(const std::string& revision) {
    if (normalizeChecksum(revision).empty())
        return "is empty; launchers install a release without one on every run";
    if (hasControlCharacter(revision) || revision.find_first_of("\"\\") != std::string::npos)
        return "holds a control character, '\"' or '\\', which the answer cannot carry";
    return {};
}

// A store's revisions name directories and go into URLs as they stand.
std::string storeRevisionProblem(const std::string& revision) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    };
    if (revision.empty() || revision.size() > 64 ||
        !std::all_of(revision.begin(), revision.end(), allowed) || revision[0] == '.' ||
        revision[0] == '-' || revision[0] == '_')
        return "must be 1 to 64 letters, digits, '.', '-' or '_', starting with a letter or a "
               "digit";
    return {};
}

// Whether `path` lies inside `directory` (or is it), symbolic links resolved where they exist.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    std::error_code error;
    const std::filesystem::path inner = std::filesystem::weakly_canonical(path, error);
    const std::filesystem::path outer = std::filesystem::weakly_canonical(directory, error);
    return !error && pathBelow(outer, inner).has_value();
}

struct Release {
    std::vector<std::string> files; // relative paths in byte order
    std::optional<std::string> binary;
};

// Walks the release directory and reviews its names, printing every problem. kExitOk when
// the release may be published.
int prepareRelease(const std::filesystem::path& root, const std::string& url,
                   const CommandLine& line, Release& release) {
    std::vector<TreeEntry> entries;
    std::string error;
    if (!listTree(root, entries, error))
        return failWith(error);
    const NameReview review = reviewRelease(entries, url);
    for (const NameProblem& warning : review.warnings)
        printLine(stderr, "warning: " + printableName(warning.name) + ": " + warning.reason);
    for (const NameProblem& refused : review.refused)
        printLine(stderr, "refused: " + printableName(refused.name) + ": " + refused.reason);
    if (!review.refused.empty())
        return kExitRefused;
    for (const TreeEntry& entry : entries) {
        if (entry.kind == EntryKind::file)
            release.files.push_back(entry.relative);
    }
    std::sort(release.files.begin(), release.files.end());
    const auto has = [&](const std::string& name) {
        return std::binary_search(release.files.begin(), release.files.end(), name);
    };
    if (const auto binary = line.options.find("--binary"); binary != line.options.end()) {
        if (!has(binary->second))
            return refuseWith("--binary " + printableName(binary->second) +
                              ": no such file in the release");
        release.binary = binary->second;
    } else if (has(kDefaultBinary)) {
        release.binary = kDefaultBinary;
    }
    return kExitOk;
}

// The answer for the files as hashed, read back with the launcher's reader; kExitOk when it
// reads as written.
int makeAnswer(const Release& release, const std::vector<FileOutcome>& outcomes,
               const std::string& url, const std::string& revision, std::string& text) {
    ReleaseAnswer answer{url, revision, {}, {}};
    for (std::size_t i = 0; i < release.files.size(); ++i) {
        if (!outcomes[i].error.empty())
            return failWith(outcomes[i].error);
        CatalogFile file{release.files[i], checksumText(outcomes[i].crc)};
        if (release.binary && file.path == *release.binary)
            answer.binary = std::move(file);
        else
            answer.files.push_back(std::move(file));
    }
    text = answerText(answer);
    if (const std::string difference = readBackDifference(text, answer); !difference.empty())
        return failWith("the answer does not read back as written: " + difference);
    return kExitOk;
}

bool writeFile(const std::filesystem::path& path, const std::string& text, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        error = "cannot write " + pathToUtf8(path);
        return false;
    }
    return true;
}

// Writes beside `path` and renames over it, so `path` holds the old text or the new one.
bool replaceWithText(const std::filesystem::path& path, const std::string& text, bool durable,
                     std::string& error) {
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(std::random_device()());
    if (!writeFile(temporary, text, error) || (durable && !flushToDisk(temporary, error)) ||
        !replaceFile(temporary, path, error)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

unsigned long long totalSize(const std::vector<FileOutcome>& outcomes) {
    unsigned long long total = 0;
    for (const FileOutcome& outcome : outcomes)
        total += outcome.size;
    return total;
}

} // namespace

int runCatalog(const CommandLine& line) {
    const auto url = line.options.find("--url");
    const auto revision = line.options.find("--revision");
    if (url == line.options.end() || revision == line.options.end())
        return refuseWith(
            "catalog needs --url and --revision (see kelvard-release catalog --help)");
    if (const std::string problem = urlProblem(url->second); !problem.empty())
        return refuseWith("--url " + url->second + ": " + problem);
    if (const std::string problem = revisionProblem(revision->second); !problem.empty())
        return refuseWith("--revision: " + problem);

    const std::filesystem::path root = pathFromUtf8(line.operands[0]);
    const auto output = line.options.find("-o");
    // Written into the release, the answer would list itself the next time.
    if (output != line.options.end() && output->second != "-" &&
        isInside(pathFromUtf8(output->second), root))
        return refuseWith("-o " + output->second + " lies inside the release directory");
    Release release;
    if (const int status = prepareRelease(root, url->second, line, release); status != kExitOk)
        return status;
    std::vector<FileTask> tasks;
    for (const std::string& file : release.files)
        tasks.push_back({entryPath(root, file), {}});
    const std::vector<FileOutcome> outcomes =
        runFileTasks(tasks, Placement::copy, hashingThreads());
    std::string text;
    if (const int status = makeAnswer(release, outcomes, url->second, revision->second, text);
        status != kExitOk)
        return status;

    if (output == line.options.end() || output->second == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? kExitOk : failWith("cannot write the answer");
    }
    std::string error;
    if (!replaceWithText(pathFromUtf8(output->second), text, false, error))
        return failWith(error);
    return kExitOk;
}

namespace {

struct Store {
    std::filesystem::path root;
    std::filesystem::path releases() const { return root / "releases"; }
};

// The revisions published to the store, oldest first.
std::vector<std::string> readHistory(const Store& store) {
    std::vector<std::string> revisions;
    std::ifstream in(store.root / kHistory, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const std::string revision = line.substr(0, line.find('\t'));
        if (!revision.empty())
            revisions.push_back(revision);
    }
    return revisions;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

bool recordInHistory(const Store& store, const std::string& revision, std::string& error) {
    std::ofstream out(store.root / kHistory, std::ios::binary | std::ios::app);
    out << revision << '\t' << utcNow() << '\n';
    out.close();
    if (!out) {
        error = "cannot write " + pathToUtf8(store.root / kHistory);
        return false;
    }
    return true;
}

// Why REV cannot be published to this store; empty when it can.
std::string reuseProblem(const Store& store, const std::string& revision) {
    // Launchers compare revisions without case, so "R7" is "r7" to them.
    const std::string normal = normalizeChecksum(revision);
    for (const std::string& earlier : readHistory(store)) {
        if (normalizeChecksum(earlier) == normal)
            return "revision " + revision + " was published to this store before (" + kHistory +
                   "); launchers that installed it would take this release for that one";
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store.releases(), error)) {
        if (normalizeChecksum(pathToUtf8(entry.path().filename())) == normal)
            return "the store already holds release " + pathToUtf8(entry.path().filename());
    }
    return {};
}

// The release that current.json names, from its url; empty when there is none.
std::string currentRelease(const Store& store, const std::string& baseUrl) {
    std::ifstream in(store.root / kCurrentAnswer, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::string url = parseCatalog(text).url;
    std::string prefix = baseUrl;
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    prefix += "/releases/";
    if (!url.starts_with(prefix) || !url.ends_with("/files"))
        return {};
    return url.substr(prefix.size(), url.size() - prefix.size() - 6);
}

// Removes releases beyond the newest `keep` of the history, never `current`, and whatever an
// interrupted publish left. Prints what it removed.
void prune(const Store& store, unsigned keep, const std::string& current) {
    std::vector<std::string> history = readHistory(store);
    std::vector<std::string> kept;
    for (auto it = history.rbegin(); it != history.rend() && kept.size() < keep; ++it) {
        if (std::find(kept.begin(), kept.end(), *it) == kept.end())
            kept.push_back(*it);
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store.releases(), error)) {
        const std::string name = pathToUtf8(entry.path().filename());
        const bool known = std::find(history.begin(), history.end(), name) != history.end();
        const bool leftover = name.starts_with(".") && name.ends_with(".incomplete");
        if ((known && name != current && std::find(kept.begin(), kept.end(), name) == kept.end()) ||
            leftover) {
            std::error_code removal;
            std::filesystem::remove_all(entry.path(), removal);
            if (known)
                printLine(stdout, "removed: " + name +
                                      (removal ? " (" + removal.message() + ")" : std::string()));
        }
    }
}

// Places the release's files and answer in the store as releases/REV, hashing the files as
// placed. Built aside under a name no revision can have, so a failure leaves nothing behind.
int placeRelease(const Store& store, const std::filesystem::path& root, const Release& release,
                 const std::string& revision, const std::string& url, Placement placement,
                 std::vector<FileOutcome>& outcomes, std::string& text) {
    const std::filesystem::path staging = store.releases() / ("." + revision + ".incomplete");
    std::error_code error;
    std::filesystem::remove_all(staging, error);
    const auto abandon = [&](int status) {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        return status;
    };
    std::filesystem::create_directories(staging / "files", error);
    if (error)
        return abandon(
            failWith("cannot make " + pathToUtf8(staging / "files") + ": " + error.message()));
    std::vector<FileTask> tasks;
    for (const std::string& file : release.files)
        tasks.push_back({entryPath(root, file), entryPath(staging / "files", file)});
    outcomes = runFileTasks(tasks, placement, hashingThreads());
    if (const int status = makeAnswer(release, outcomes, url, revision, text); status != kExitOk)
        return abandon(status);
    // The release's files are on disk before any answer names them: one flush of the file
    // system where the system has one, every file where it has not (Windows).
    std::string problem;
    std::vector<std::filesystem::path> written;
    for (const FileTask& task : tasks)
        written.push_back(task.placed);
    written.push_back(staging / kReleaseAnswer);
    if (!writeFile(staging / kReleaseAnswer, text, problem) || !makeDurable(written, {}, problem))
        return abandon(failWith(problem));
    const std::filesystem::path placed = store.releases() / revision;
    std::filesystem::rename(staging, placed, error);
    if (error)
        return abandon(failWith("cannot move the release into " + pathToUtf8(placed) + ": " +
                                error.message()));
    return kExitOk;
}

// Makes the placed release the one launchers get, and records it as published.
int switchTo(const Store& store, const std::string& revision, const std::string& text) {
    std::string problem;
    if (!replaceWithText(store.root / kCurrentAnswer, text, true, problem)) {
        // Nothing names the placed release yet: it goes, so the revision can be published again.
        std::error_code ignored;
        std::filesystem::remove_all(store.releases() / revision, ignored);
        return failWith(problem + "; current.json still names the previous release");
    }
    // From here on launchers get the new release: it is published, whatever follows.
    const bool recorded = recordInHistory(store, revision, problem);
    if (!flushToDisk(store.root, problem) || !recorded)
        return failWith(problem + " (current.json names " + revision + " already)");
    return kExitOk;
}

} // namespace

int runPublish(const CommandLine& line) {
    for (const char* required : {"--store", "--url", "--revision"}) {
        if (!line.options.count(required))
            return refuseWith(
                "publish needs --store, --url and --revision (see kelvard-release publish --help)");
    }
    const std::string& revision = line.options.at("--revision");
    std::string baseUrl = line.options.at("--url");
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    unsigned keep = 0;
    if (!countOption(line, "--keep", kDefaultKeep, keep))
        return refuseWith("--keep takes a count of at least 1");
    if (const std::string problem = storeRevisionProblem(revision); !problem.empty())
        return refuseWith("--revision " + revision + ": " + problem);
    if (const std::string problem = urlProblem(baseUrl); !problem.empty())
        return refuseWith("--url " + baseUrl + ": " + problem);
    const std::string url = baseUrl + "/releases/" + revision + "/files";
    if (const std::string problem = urlProblem(url); !problem.empty())
        return refuseWith("--url " + baseUrl + ": the release's URL " + problem);

    const Store store{pathFromUtf8(line.options.at("--store"))};
    const std::filesystem::path root = pathFromUtf8(line.operands[0]);
    // A store inside the release would be published into itself.
    if (isInside(store.root, root))
        return refuseWith("--store " + line.options.at("--store") +
                          " lies inside the release directory");
    std::error_code error;
    std::filesystem::create_directories(store.releases(), error);
    if (error)
        return failWith("cannot make " + pathToUtf8(store.releases()) + ": " + error.message());
    std::string problem;
    const StoreLockHandle lock = lockStore(store.root / kLock, problem);
    if (!lock)
        return failWith(problem);
    if (problem = reuseProblem(store, revision); !problem.empty())
        return refuseWith(problem);

    Release release;
    if (const int status = prepareRelease(root, url, line, release); status != kExitOk)
        return status;

    std::vector<FileOutcome> outcomes;
    std::string text;
    const Placement placement = line.options.count("--link") ? Placement::link : Placement::copy;
    if (const int status =
            placeRelease(store, root, release, revision, url, placement, outcomes, text);
        status != kExitOk)
        return status;
    if (const int status = switchTo(store, revision, text); status != kExitOk)
        return status;

    const auto linked = std::count_if(outcomes.begin(), outcomes.end(),
                                      [](const FileOutcome& outcome) { return outcome.linked; });
    printLine(stdout,
              "published " + revision + ": " + std::to_string(release.files.size()) + " files, " +
                  sizeText(totalSize(outcomes)) + " (" + std::to_string(linked) + " hard links, " +
                  std::to_string(outcomes.size() - static_cast<std::size_t>(linked)) + " copies)");
    printLine(stdout, "current: " + revision + ", files at " + url);
    prune(store, keep, currentRelease(store, baseUrl));
    return kExitOk;
}

} // namespace kelvard

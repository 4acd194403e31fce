#include "run/self_update.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "fs/durable.h"
#include "fs/files.h"
#include "fs/guard.h"
#include "integrity/checksum.h"
#include "integrity/code_signature.h"
#include "run/log.h"
#include "run/status.h"
#include "run/successor.h"
#include "updater/download.h"

#include <algorithm>
#include <thread>

namespace kelvard {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks again: well inside a frame, so the window stays served.
constexpr std::chrono::milliseconds kLookAgain{10};
// The bar while the build downloads: after the answer (4 %), the rest of it.
constexpr ProgressShare kDownloadShare{5, 95};

const LauncherBuild* buildForThisPlatform(const Catalog& catalog) {
    for (const LauncherBuild& build : catalog.launchers)
        if (build.platform == launcherPlatform())
            return &build;
    return nullptr;
}

bool isThere(const std::filesystem::path& path) {
    return fileType(path) != FileType::missing;
}

// The build as the answer names it: its size and SHA-256 (a CRC-32 made to match proves
// nothing; in a build with keys the digest is the signed one).
bool isTheBuild(const std::filesystem::path& file, const LauncherBuild& build) {
    return fileSize(file) == build.size &&
           compareLocal(file, build.sha256, pumpMessages) == LocalFile::matches;
}

void removeLeftover(const std::filesystem::path& file, std::string_view what) {
    if (!isThere(file))
        return;
    if (removeFile(file))
        logLine("launcher build: removed " + std::string(what) + " " + pathToUtf8(file));
    else
        logLine("launcher build: cannot remove " + std::string(what) + " " + pathToUtf8(file) +
                ": " + lastSystemError());
}

// Whether this launcher should become `build`: it is another build, and not one that failed.
bool wanted(const LauncherBuild& build, const LauncherPlace& place) {
    switch (compareLocal(place.file, build.sha256, pumpMessages)) {
    case LocalFile::matches:
        logLine("launcher build: this launcher is the answer's " + std::string(build.platform) +
                " build");
        return false;
    case LocalFile::unreadable:
        logLine("launcher build: this launcher's own file " + pathToUtf8(place.file) +
                " cannot be read: no self-update");
        return false;
    case LocalFile::differs:
        break;
    }
    const std::vector<Sha256Digest> rejected = rejectedBuilds(place.name.parent_path());
    if (std::find(rejected.begin(), rejected.end(), build.sha256) != rejected.end()) {
        logLine("launcher build: " + sha256Hex(build.sha256) + " was refused before (" +
                std::string(kRejectedFile) + "): not tried again");
        return false;
    }
    logLine("launcher build: the answer names another " + std::string(build.platform) + " build, " +
            std::to_string(build.size) + " bytes, SHA-256 " + sha256Hex(build.sha256));
    return true;
}

// A folder the player may not write to (Program Files without elevation) takes no new build:
// the download's own .part, made or continued, is the test.
bool folderWritable(const std::filesystem::path& next) {
    if (openAppendFile(partFile(next)))
        return true;
    logLine("launcher build: the launcher's folder " + pathToUtf8(next.parent_path()) +
            " cannot be written (" + lastSystemError() + "): no self-update, the update goes on");
    return false;
}

// Downloads `build` to `next` through the one pool (resumed, retried, the stall rule), checked
// as it arrives and whole once it is there.
bool downloadBuild(const LauncherBuild& build, const std::filesystem::path& next) {
    setStatus(std::u16string(texts::kUpdatingLauncher));
    setDetail(std::u16string(texts::kDownloadingLauncher));
    const DownloadResult result =
        downloadFile(DownloadRequest{.url = build.url,
                                     .target = next,
                                     .expected = build.checksum,
                                     .sha256 = build.sha256,
                                     .priority = DownloadPriority::waitedFor},
                     progressWithin(kDownloadShare), pumpMessages);
    if (!result.ok()) {
        logLine("launcher build: not downloaded from " + urlForLog(build.url) + ": " +
                (result.error.empty() ? result.detail : result.error));
        return false;
    }
    if (!isTheBuild(next, build)) {
        logLine("launcher build: " + pathToUtf8(next) + " is not " + std::to_string(build.size) +
                " bytes with the answer's SHA-256: removed");
        removeFile(next);
        return false;
    }
    logLine("launcher build: downloaded and verified " + pathToUtf8(next));
    return true;
}

// The build verified at `next`, downloaded unless an earlier run left it there, and runnable.
bool fetchBuild(const LauncherBuild& build, const std::filesystem::path& next, bool verified) {
    if (verified)
        logLine("launcher build: " + pathToUtf8(next) + " is already the verified build");
    else if (!folderWritable(next) || !downloadBuild(build, next))
        return false;
    if (!makeRunnable(next)) {
        logLine("launcher build: cannot make " + pathToUtf8(next) +
                " runnable: " + lastSystemError());
        return false;
    }
    // On disk before it is started: the successor renames it over the launcher's name (on
    // Windows replacing the old launcher's file), and after a power cut that name must hold a
    // whole build, not one whose bytes only ever reached the system's cache.
    std::string notFlushed;
    if (!makeDurable({next}, {}, notFlushed)) {
        logLine("launcher build: not started this run: " + notFlushed);
        return false;
    }
    return true;
}

// Removes the build and remembers its digest, so that no later run fetches it again; the log's
// words for what was done.
std::string dropForGood(const LauncherBuild& build, const std::filesystem::path& next) {
    removeFile(next);
    const bool remembered = rejectBuild(next.parent_path(), build.sha256);
    return pathToUtf8(next) + " removed, " +
           (remembered ? "its SHA-256 added to " : "its SHA-256 could not be added to ") +
           std::string(kRejectedFile);
}

// A signed launcher hands over only to a build validly signed by its own signer
// (integrity/code_signature.h). A build refused here is removed like one whose digest is wrong,
// and remembered, so that no later run downloads it again: its bytes and this launcher's
// signature are what they are. A build whose file cannot be read now (a scanner holding it)
// is refused for this run only: that says nothing of its bytes.
bool signedAsThisLauncher(const LauncherBuild& build, const std::filesystem::path& next,
                          const CodeSignature& running) {
    if (running.state == SignatureState::none)
        return true;
    const CodeSignature candidate = codeSignatureOf(next);
    const SignerVerdict verdict = judgeSigner(running, candidate);
    const std::string why = describeVerdict(verdict, running, candidate);
    if (verdict == SignerVerdict::taken) {
        logLine("launcher build: " + why);
        return true;
    }
    if (candidate.problem == SignatureProblem::unreadable) {
        logLine("launcher build: not started this run: " + why + "; " + pathToUtf8(next) +
                " kept for the next run");
        return false;
    }
    logLine("launcher build: refused, never started: " + why + "; " + dropForGood(build, next) +
            "; going on with this launcher");
    return false;
}

// The build did not come up: it goes, is never tried again, and this launcher takes the
// installation back. No rename has happened: nothing else is undone.
SelfUpdate undo(const LauncherBuild& build, const std::filesystem::path& next,
                const std::string& why, const std::filesystem::path& clientDirectory,
                InstallationLock& lock) {
    logLine("launcher build: the new launcher " + why + "; undone: " + dropForGood(build, next) +
            "; going on with this launcher");
    std::string noLock;
    switch (lockInstallation(clientDirectory, lock, &noLock)) {
    case LockOutcome::taken:
        return SelfUpdate::goOn;
    case LockOutcome::heldElsewhere:
        logLine("another launcher (process " + std::to_string(lockHolder(clientDirectory)) +
                ") took the installation meanwhile");
        return SelfUpdate::otherLauncher;
    case LockOutcome::unavailable:
        logLine("the installation cannot be locked again (" + noLock +
                "): going on without the lock");
        return SelfUpdate::goOn;
    }
    return SelfUpdate::goOn;
}

// Lets the installation go to the build started from `next`, and waits until a launcher holds
// it (this one's work is then done) or the build has shown it will not.
SelfUpdate handOver(const LauncherBuild& build, const std::filesystem::path& next,
                    const std::vector<std::string>& arguments,
                    const std::filesystem::path& clientDirectory, InstallationLock& lock) {
    setStatus(std::u16string(texts::kUpdatingLauncher));
    setDetail(std::u16string(texts::kStartingLauncher));
    showStatusNow();
    lock.reset();
    const Successor successor = startSuccessor(next, arguments);
    if (!successor)
        return undo(build, next, "cannot be started: " + lastSystemError(), clientDirectory, lock);
    logLine("launcher build: started " + pathToUtf8(next));
    const Clock::time_point deadline = Clock::now() + kSuccessorTimeout;
    for (;;) {
        // Another id in the lock file: the successor, or a third launcher, holds the
        // installation, and either way a launcher is at work.
        if (const std::uint64_t holder = lockHolder(clientDirectory);
            holder != 0 && holder != thisProcessId()) {
            logLine("handed over to the new launcher (process " + std::to_string(holder) + ")");
            return SelfUpdate::handedOver;
        }
        if (const std::optional<int> code = successorExit(*successor))
            return undo(build, next,
                        "exited with code " + std::to_string(*code) +
                            " before it took the installation",
                        clientDirectory, lock);
        if (Clock::now() >= deadline) {
            endSuccessor(*successor);
            return undo(build, next,
                        "did not take the installation within " +
                            std::to_string(kSuccessorTimeout.count()) + " s and was ended",
                        clientDirectory, lock);
        }
        pumpMessages();
        std::this_thread::sleep_for(kLookAgain);
    }
}

} // namespace

std::filesystem::path successorFile(const std::filesystem::path& name) {
    std::filesystem::path file = name.parent_path() / name.stem();
    file += ".new";
    file += name.extension();
    return file;
}

LauncherPlace thisLauncher() {
    const std::filesystem::path file = launcherExecutable();
    if (startedAsSuccessor()) {
        // "kelvard-launcher.new" or "KelvardLauncher.new.exe": the name is what gives it.
        const std::filesystem::path folder = file.parent_path();
        std::filesystem::path withExtension = folder / file.stem().stem();
        withExtension += file.extension();
        for (const std::filesystem::path& name : {folder / file.stem(), withExtension})
            if (successorFile(name) == file)
                return {file, name, true};
    }
    return {file, file, false};
}

std::vector<Sha256Digest> rejectedBuilds(const std::filesystem::path& folder) {
    std::vector<Sha256Digest> digests;
    const std::string text = readRegularFile(folder / kRejectedFile).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (const std::optional<Sha256Digest> digest = sha256FromHex(line))
            digests.push_back(*digest);
        start = end + 1;
    }
    return digests;
}

bool rejectBuild(const std::filesystem::path& folder, const Sha256Digest& digest) {
    std::string text;
    for (const Sha256Digest& known : rejectedBuilds(folder)) {
        if (known == digest)
            return true;
        text += sha256Hex(known) + "\n";
    }
    text += sha256Hex(digest) + "\n";
    return replaceFile(folder / kRejectedFile, folder / kRejectedTemporary, text);
}

void takeLauncherName(LauncherPlace& place) {
    if (!place.successor)
        return;
    const Clock::time_point deadline = Clock::now() + kRenameTimeout;
    while (!renameOverLauncher(place.file, place.name)) {
        const std::string error = lastSystemError();
        if (Clock::now() >= deadline) {
            logLine("launcher build: cannot rename " + pathToUtf8(place.file) + " over " +
                    pathToUtf8(place.name) + " (" + error + "): left for the next run");
            return;
        }
        pumpMessages();
        std::this_thread::sleep_for(kLookAgain);
    }
    logLine("launcher build: the new launcher renamed itself over " + pathToUtf8(place.name));
    place.file = place.name;
    place.successor = false;
}

SelfUpdate updateLauncher(const Catalog& catalog, const LauncherPlace& place,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& clientDirectory, InstallationLock& lock) {
    // A successor still at its own name is itself the wanted build, and the file that would
    // otherwise count as a leftover.
    if (place.successor || place.file.empty())
        return SelfUpdate::goOn;
    const std::filesystem::path next = successorFile(place.name);
    const LauncherBuild* build = buildForThisPlatform(catalog);
    if (!build && !catalog.launchers.empty())
        logLine("launcher build: the answer names none for " + std::string(launcherPlatform()));
    const bool wantedNow = build && wanted(*build, place);
    const bool verified = wantedNow && isTheBuild(next, *build);
    if (!verified)
        removeLeftover(next, "a new launcher build no longer wanted,");
    if (!wantedNow) {
        removeLeftover(partFile(next), "a part of a launcher build no longer wanted,");
        return SelfUpdate::goOn;
    }
    // The hand-over is seen by the successor's id in the lock file. A lock file that could not
    // take this launcher's id (one the player may only read, a full disk) would show an old id
    // or none: this launcher would end at once, a build that never comes up left unseen, or
    // wait until the successor's whole run is over and take it for a build that failed.
    if (lockHolder(clientDirectory) != thisProcessId()) {
        logLine("launcher build: the lock file does not name this launcher (it could not be "
                "written): a hand-over could not be seen, no self-update this run");
        return SelfUpdate::goOn;
    }
    // Read before the download: a scanner may hold this launcher's file by the time the build
    // is here, and a signature that cannot be read is no verdict on any build.
    const CodeSignature running = codeSignatureOf(place.file);
    if (running.problem == SignatureProblem::unreadable) {
        logLine("launcher build: this launcher's own signature cannot be read (" +
                describeSignature(running) + "): no self-update this run");
        return SelfUpdate::goOn;
    }
    if (!fetchBuild(*build, next, verified) || !signedAsThisLauncher(*build, next, running))
        return SelfUpdate::goOn;
    return handOver(*build, next, arguments, clientDirectory, lock);
}

} // namespace kelvard

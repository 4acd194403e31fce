#include "run/run.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "integrity/checksum.h"
#include "local/archive.h"
#include "local/paths.h"
#include "run/log.h"
#include "run/record.h"
#include "run/sync.h"
#include "updater/download.h"
#include "updater/http.h"
#include "updater/signed_answer.h"

namespace kelvard {

namespace {

// With release keys, only what the publisher signed is read, and only a release at least as
// new as the one installed: a stolen updater or store can neither change a file nor bring
// back an older release with known faults.
bool takeSignedAnswer(const std::filesystem::path& clientDirectory, const RunOptions& options,
                      std::string& answer, Catalog& catalog) {
    switch (readSignedCatalog(answer, options.releaseKeys, catalog)) {
    case AnswerSignature::valid:
        break;
    case AnswerSignature::missing:
        logLine("the answer carries no signature");
        setStatus(std::u16string(texts::kNotSigned));
        return false;
    case AnswerSignature::malformed:
        logLine("the answer's signature, serial or digests cannot be read");
        setStatus(std::u16string(texts::kNotSigned));
        return false;
    case AnswerSignature::notByTheKeys:
        logLine("the answer's signature was made by none of the launcher's " +
                std::to_string(options.releaseKeys.size()) + " keys, or over other bytes");
        setStatus(std::u16string(texts::kNotSigned));
        return false;
    case AnswerSignature::digestsNotTheFiles:
        logLine("the signed answer names " + std::to_string(catalog.sha256.size()) +
                " digests for " + std::to_string(catalog.files.size()) + " files");
        setStatus(std::u16string(texts::kNotSigned));
        return false;
    case AnswerSignature::digestsDisagree:
        logLine("the signed answer lists " + fileWithTwoDigests(catalog) +
                " twice with different SHA-256 digests");
        setStatus(std::u16string(texts::kNotSigned));
        return false;
    }
    const std::uint64_t installed = readInstalledSerial(clientDirectory);
    logLine("signed by the publisher, serial " + std::to_string(catalog.serial) +
            " (installed: " + std::to_string(installed) + ")");
    if (catalog.serial < installed) {
        setStatus(std::u16string(texts::kRolledBack));
        return false;
    }
    return true;
}

// The catalog phase: the updater's answer as a usable catalog, or false with the reason shown.
bool fetchCatalog(const std::filesystem::path& clientDirectory, const RunOptions& options,
                  Catalog& catalog) {
    setStatus(std::u16string(texts::kCheckingForUpdates));
    setDetail(std::u16string(texts::kTalkingToUpdater));
    setProgress(4);

    HttpResult result;
    if (!httpRequest(updaterUrl(), "POST", std::string(kUpdaterRequest), nullptr, result, {},
                     pumpMessages)) {
        logLine("the updater: " + result.error +
                (result.status != 0 ? ", HTTP " + std::to_string(result.status) : "") +
                (result.detail.empty() ? "" : "; " + result.detail));
        setStatus(utf16(result.error));
        return false;
    }
    logLine("answer: HTTP " + std::to_string(result.status) + ", " +
            std::to_string(result.body.size()) + " bytes");
    if (options.releaseKeys.empty())
        catalog = parseCatalog(result.body);
    else if (!takeSignedAnswer(clientDirectory, options, result.body, catalog))
        return false;
    logLine("release: revision " + (catalog.revision.empty() ? "(none)" : catalog.revision) + ", " +
            std::to_string(catalog.files.size()) + " files at " + urlForLog(catalog.url));
    for (const std::string& mirror : catalog.mirrors)
        logLine("mirror: " + urlForLog(mirror) +
                ", tried when a file fails at the stores before it");
    if (const std::string refusal = answerRefusal(result.body, catalog); !refusal.empty()) {
        setStatus(utf16(refusal));
        return false;
    }
    return true;
}

// With digests in the answer, the record vouches only for what a run with keys verified:
// every entry recorded with its signed digest, not a CRC-32 an earlier launcher trusted.
bool recordedAsSigned(const Catalog& catalog, const UpdaterState& stored) {
    if (catalog.sha256.empty())
        return true;
    for (std::size_t index = 0; index < catalog.files.size(); ++index) {
        const auto recorded = stored.files.find(catalogRelative(catalog.files[index].path));
        if (recorded == stored.files.end() || !recordedAs(recorded->second, catalog, index))
            return false;
    }
    return true;
}

// A client directory that is none, and cannot be made, leaves nothing to lock or update.
RunOutcome endWithoutLock() {
    setStatus(std::u16string(texts::kCouldNotLock));
    endLog("failed: " + utf8(statusModel().status));
    showStatusNow();
    return RunOutcome::failed;
}

bool upToDate(const std::filesystem::path& clientDirectory, const Catalog& catalog,
              const UpdaterState& stored) {
    return !catalog.revision.empty() && stored.revision == catalog.revision &&
           recordedAsSigned(catalog, stored) && installationReady(clientDirectory, catalog);
}

bool installAndLaunch(const std::filesystem::path& clientDirectory, const RunOptions& options,
                      const Catalog& catalog) {
    UpdaterState stored = readUpdaterState(clientDirectory);
    if (options.repair || !upToDate(clientDirectory, catalog, stored)) {
        if (!synchronise(clientDirectory, catalog, std::move(stored), options.repair))
            return false;
    } else {
        logLine("up to date");
        setStatus(std::u16string(texts::kUpToDate));
        setDetail(std::u16string(texts::kLaunching));
        setProgress(100);
    }
    // The installation is now this signed release: an older one is refused from here on. A
    // serial that cannot be written costs only that protection, not the run.
    if (!options.releaseKeys.empty() && catalog.serial > readInstalledSerial(clientDirectory))
        writeInstalledSerial(clientDirectory, catalog.serial);
    return launchGame(clientDirectory);
}

RunOutcome updateAndLaunch(const std::filesystem::path& clientDirectory, const RunOptions& options,
                           const LauncherPlace& place, InstallationLock& lock) {
    Catalog catalog;
    if (!fetchCatalog(clientDirectory, options, catalog))
        return RunOutcome::failed;
    // Before anything in the client directory is looked at: a new launcher goes on from here.
    // Only the holder of the lock replaces the launcher, so two never swap it at once.
    if (lock) {
        switch (updateLauncher(catalog, place, options.arguments, clientDirectory, lock)) {
        case SelfUpdate::goOn:
            break;
        case SelfUpdate::handedOver:
            return RunOutcome::handedOver;
        case SelfUpdate::otherLauncher:
            return RunOutcome::otherLauncher;
        }
    }
    return installAndLaunch(clientDirectory, options, catalog) ? RunOutcome::started
                                                               : RunOutcome::failed;
}

} // namespace

bool installationReady(const std::filesystem::path& clientDirectory, const Catalog& catalog) {
    if (!isRegularFile(clientDirectory / kClientExe))
        return false;
    NamesSeen seen;
    for (const CatalogFile& entry : catalog.files) {
        const std::string relative = catalogRelative(entry.path);
        if (!isValidRelative(relative) || !sameNameAsBefore(seen, relative) ||
            !isRegularFile(localPath(clientDirectory, relative)))
            return false;
        const std::u16string destination = extractDestination(fileNameOf(relative));
        if (!destination.empty() && !extractDirReady(localPath(clientDirectory, utf8(destination))))
            return false;
    }
    return true;
}

bool launchGame(const std::filesystem::path& clientDirectory) {
    const std::filesystem::path executable = clientDirectory / kClientExe;
    if (!isRegularFile(executable)) {
        setStatus(std::u16string(texts::kGameMissing));
        return false;
    }
    setStatus(std::u16string(texts::kStartingGame));
    setDetail(std::u16string(texts::kLaunching));
    setProgress(100);
    // On screen, and the window's events drained, before the game exists: a close up to this
    // moment ends the launcher without starting it.
    showStatusNow();
    if (!startGame(executable, clientDirectory)) {
        logLine("cannot start " + pathToUtf8(executable) + ": " + lastSystemError());
        setStatus(std::u16string(texts::kCouldNotStart));
        return false;
    }
    return true;
}

const std::vector<std::string>& builtInReleaseKeys() {
    // Checked when the launcher is configured; should the list still not read, no answer is
    // taken rather than every answer (a key that verifies nothing).
    static const std::vector<std::string> keys =
        publicKeysFromList(KELVARD_RELEASE_KEYS).value_or(std::vector<std::string>{""});
    return keys;
}

RunOptions runOptionsFrom(const std::vector<std::string>& arguments) {
    return {.repair = arguments.size() == 1 && arguments[0] == "--repair", .arguments = arguments};
}

RunOutcome runUpdate(const RunOptions& options) {
    return runUpdate(launcherDirectory() / kClientDirectory, options);
}

RunOutcome runUpdate(const std::filesystem::path& clientDirectory, const RunOptions& options) {
    // Beside the launcher, where a player finds it.
    const std::filesystem::path log = clientDirectory.parent_path() / kLogFile;
    if (!makeDirectories(clientDirectory)) {
        startLog(log, updaterUrl(), LogTrim::never);
        logLine("the client directory " + pathToUtf8(clientDirectory) +
                " is no directory and cannot be made");
        return endWithoutLock();
    }
    // Two launchers in one directory would write the same .part files and each remove what
    // the other recorded: the second leaves the directory to the first.
    InstallationLock lock;
    std::string noLock;
    const LockOutcome locked = lockInstallation(clientDirectory, lock, &noLock);
    if (locked == LockOutcome::heldElsewhere) {
        // Only added to: the launcher that holds the installation may be writing the log.
        startLog(log, updaterUrl(), LogTrim::never);
        logLine("another launcher (process " + std::to_string(lockHolder(clientDirectory)) +
                ") holds the installation");
        endLog("left the installation to the other launcher");
        return RunOutcome::otherLauncher;
    }
    // Taken after the lock, so two launchers never rewrite it at once. Where no lock can be
    // had (a player who may not write here, a folder at its name), no other launcher can hold
    // one either: refusing would stop every run of a read-only installation for good.
    startLog(log, updaterUrl());
    if (locked == LockOutcome::unavailable)
        logLine("the installation is not locked (" + noLock + "): going on without the lock");
    if (options.repair)
        logLine("a repair: every file is read, every archive unpacked again");
    // A new build started by the launcher it replaces takes the launcher's name as soon as it
    // holds the installation (its window is up): from then on it is the launcher.
    LauncherPlace place = options.launcher.value_or(thisLauncher());
    if (lock)
        takeLauncherName(place);
    setDownloadNotes(logLine);
    forgetLeftStores();
    const RunOutcome outcome = updateAndLaunch(clientDirectory, options, place, lock);
    setDownloadNotes(nullptr);
    endLog(outcome == RunOutcome::started         ? "started the game"
           : outcome == RunOutcome::handedOver    ? "left the run to the new launcher"
           : outcome == RunOutcome::otherLauncher ? "left the installation to the other launcher"
                                                  : "failed: " + utf8(statusModel().status));
    // What follows (the failure box, or the end of the process) keeps the thread from the
    // window: the last state must be on screen first.
    showStatusNow();
    return outcome;
}

std::uint64_t otherLauncher() {
    return lockHolder(launcherDirectory() / kClientDirectory);
}

} // namespace kelvard

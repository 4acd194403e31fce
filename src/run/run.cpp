#include "run/run.h"

#include "common/system.h"
#include "common/text.h"
#include "local/archive.h"
#include "local/paths.h"
#include "updater/http.h"

namespace kelvard {

namespace {

// The catalog phase: the updater's answer as a usable catalog, or false with the reason shown.
bool fetchCatalog(Catalog& catalog) {
    setStatus(u"Checking for updates\u2026");
    setDetail(u"Talking to the Kelvard updater");
    setProgress(4);

    HttpResult result;
    if (!httpRequest(updaterUrl(), "POST", std::string(kUpdaterRequest), nullptr, result, {},
                     pumpMessages)) {
        setStatus(utf16(result.error));
        return false;
    }
    catalog = parseCatalog(result.body);
    if (const std::string refusal = answerRefusal(result.body, catalog); !refusal.empty()) {
        setStatus(utf16(refusal));
        return false;
    }
    return true;
}

bool upToDate(const std::filesystem::path& clientDirectory, const Catalog& catalog,
              const UpdaterState& stored) {
    return !catalog.revision.empty() && stored.revision == catalog.revision &&
           installationReady(clientDirectory, catalog);
}

bool updateAndLaunch(const std::filesystem::path& clientDirectory) {
    std::error_code ignored; // a directory that cannot be made shows up later
    std::filesystem::create_directories(clientDirectory, ignored);

    Catalog catalog;
    if (!fetchCatalog(catalog))
        return false;
    UpdaterState stored = readUpdaterState(clientDirectory);
    if (!upToDate(clientDirectory, catalog, stored)) {
        if (!synchronise(clientDirectory, catalog, std::move(stored)))
            return false;
    } else {
        setStatus(u"Up to date");
        setDetail(u"Launching the game client");
        setProgress(100);
    }
    return launchGame(clientDirectory);
}

} // namespace

bool sameNameAsBefore(NamesSeen& seen, const std::string& relative) {
    const auto [at, inserted] = seen.try_emplace(pathIdentity(relative), relative);
    return inserted || at->second == relative;
}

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
        setStatus(u"The game executable is missing after the update.");
        return false;
    }
    setStatus(u"Starting Kelvard\u2026");
    setDetail(u"Launching the game client");
    setProgress(100);
    // On screen, and the window's events drained, before the game exists: a close up to this
    // moment ends the launcher without starting it.
    showStatusNow();
    if (!startGame(executable, clientDirectory)) {
        setStatus(u"Could not start the game.");
        return false;
    }
    return true;
}

bool runUpdate() {
    return runUpdate(launcherDirectory() / kClientDirectory);
}

bool runUpdate(const std::filesystem::path& clientDirectory) {
    const bool started = updateAndLaunch(clientDirectory);
    // What follows (the failure box, or the end of the process) keeps the thread from the
    // window: the last state must be on screen first.
    showStatusNow();
    return started;
}

} // namespace kelvard

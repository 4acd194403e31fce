#include "run/run.h"

#include "common/system.h"
#include "common/text.h"
#include "local/archive.h"
#include "run/status.h"
#include "updater/http.h"

#include <algorithm>

namespace kelvard {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// A drive ("C:x", "C:..\\x") is a root name on Windows even without a separator after it.
bool hasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The catalog phase: the updater's answer as a usable catalog, or false with the reason shown.
bool fetchCatalog(Catalog& catalog) {
    setStatus(u"Checking for updates\u2026");
    setDetail(u"Talking to the Kelvard updater");
    setProgress(4);

    HttpResult result;
    if (!httpRequest(updaterUrl(), "POST", std::string(kUpdaterRequest), nullptr, result,
                     nullptr)) {
        setStatus(utf16(result.error));
        return false;
    }
    catalog = parseCatalog(result.body);
    // The updater's own refusal comes first, even when it also sent a file URL.
    if (!catalog.error.empty()) {
        setStatus(utf16(catalog.error));
        return false;
    }
    if (catalog.url.empty()) {
        setStatus(u"The updater did not return a file URL.");
        return false;
    }
    return true;
}

bool upToDate(const std::filesystem::path& clientDirectory, const Catalog& catalog,
              const UpdaterState& stored) {
    return !catalog.revision.empty() && stored.revision == catalog.revision &&
           installationReady(clientDirectory, catalog);
}

} // namespace

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error; // an error counts as a missing file
    return std::filesystem::is_regular_file(path, error);
}

std::string catalogRelative(std::string path) {
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    return path;
}

bool isValidRelative(std::string_view relative) {
    if (relative.empty() || isSeparator(relative.front()) || hasDrive(relative) ||
        !isWellFormedUtf8(relative))
        return false;
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        if (relative.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::filesystem::path localPath(const std::filesystem::path& clientDirectory,
                                std::string_view relative) {
    std::string portable(relative);
    std::replace(portable.begin(), portable.end(), '\\', '/');
    return (clientDirectory / pathFromUtf8(portable)).make_preferred();
}

std::string fileNameOf(std::string_view relative) {
    const std::size_t last = relative.find_last_of("/\\");
    return std::string(last == std::string_view::npos ? relative : relative.substr(last + 1));
}

bool installationReady(const std::filesystem::path& clientDirectory, const Catalog& catalog) {
    if (!isRegularFile(clientDirectory / kClientExe))
        return false;
    for (const CatalogFile& entry : catalog.files) {
        const std::string relative = catalogRelative(entry.path);
        if (!isValidRelative(relative) || !isRegularFile(localPath(clientDirectory, relative)))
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
    std::error_code ignored; // a directory that cannot be made shows up later
    std::filesystem::create_directories(clientDirectory, ignored);

    Catalog catalog;
    if (!fetchCatalog(catalog))
        return false;
    const UpdaterState stored = readUpdaterState(clientDirectory);
    if (!upToDate(clientDirectory, catalog, stored))
        return synchronise(clientDirectory, catalog, stored);
    setStatus(u"Up to date");
    setDetail(u"Launching the game client");
    setProgress(100);
    return launchGame(clientDirectory);
}

} // namespace kelvard

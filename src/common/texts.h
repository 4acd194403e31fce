// Every text the launcher shows in its status and detail lines, in one place. They are the
// launcher's fixed words, which players quote and support searches for: a change here is a
// change players see. Texts made in the run are UTF-16, as the status model holds them; those
// the updater exchange makes travel as UTF-8 messages until the run shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvard::texts {

// ---- the run ----------------------------------------------------------------------------
inline constexpr std::u16string_view kStarting = u"Starting\u2026"; // before anything
inline constexpr std::u16string_view kCheckingForUpdates = u"Checking for updates\u2026";
inline constexpr std::u16string_view kTalkingToUpdater = u"Talking to the Kelvard updater";
inline constexpr std::u16string_view kUpToDate = u"Up to date";
inline constexpr std::u16string_view kLaunching = u"Launching the game client";
inline constexpr std::u16string_view kStartingGame = u"Starting Kelvard\u2026";
inline constexpr std::u16string_view kGameMissing =
    u"The game executable is missing after the update.";
inline constexpr std::u16string_view kCouldNotStart = u"Could not start the game.";
inline constexpr std::u16string_view kCouldNotLock =
    u"The installation could not be locked for the update.";
// While the launcher fetches and starts a new build of itself.
inline constexpr std::u16string_view kUpdatingLauncher = u"Updating the launcher\u2026";
inline constexpr std::u16string_view kDownloadingLauncher = u"Downloading the new launcher";
inline constexpr std::u16string_view kStartingLauncher = u"Starting the new launcher";
// A launcher built with release keys only.
inline constexpr std::u16string_view kNotSigned =
    u"The updater answer is not signed by the game's publisher.";
inline constexpr std::u16string_view kRolledBack =
    u"The updater answer is older than the installed release.";

// Each entry of the synchronisation: these words, then its relative path.
inline constexpr std::u16string_view kEntryKnown = u"Up to date: ";
inline constexpr std::u16string_view kEntryChecking = u"Checking ";
inline constexpr std::u16string_view kEntryDownloading = u"Downloading ";
inline constexpr std::u16string_view kEntryNotDownloaded = u"Could not download ";
inline constexpr std::u16string_view kEntryExtracting = u"Extracting ";
inline constexpr std::u16string_view kEntryNotExtracted = u"Could not extract ";
// The detail line while the entry's download waits to be tried again.
inline constexpr std::u16string_view kTryingAgain =
    u"Could not reach the file store, trying again\u2026";

// ---- the updater exchange (UTF-8) ---------------------------------------------------------
// Each URL in these texts is shown as urlForLog shows it (updater/url.h).
inline constexpr std::string_view kInvalidUrl = "Invalid URL: "; // then the URL
inline constexpr std::string_view kNoSession = "Could not open an HTTP session.";
inline constexpr std::string_view kCouldNotConnect = "Could not connect to "; // then the host
inline constexpr std::string_view kNoRequest = "Could not open the HTTP request.";
inline constexpr std::string_view kNoResponse = "The server did not respond.";
inline constexpr std::string_view kCouldNotWrite = "Could not write "; // then the file
inline constexpr std::string_view kInterrupted = "Download interrupted.";
// "HTTP 404 from https://...": a status outside 2xx.
inline std::string httpStatusFrom(std::uint32_t status, std::string_view url) {
    return "HTTP " + std::to_string(status) + " from " + std::string(url);
}
// "The answer was larger than 16 MiB.": an answer taken into memory that would not end.
inline std::string answerTooLarge(std::size_t mebibytes) {
    return "The answer was larger than " + std::to_string(mebibytes) + " MiB.";
}
inline constexpr std::string_view kNoFileUrl = "The updater did not return a file URL.";
inline constexpr std::string_view kIncompleteAnswer = "The updater answer was incomplete.";

} // namespace kelvard::texts

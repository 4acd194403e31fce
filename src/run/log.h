// The launcher's log, for support: a block of lines a run, appended to a text file beside
// the launcher, that says what the run did and, when it failed, precisely why. The window
// keeps its few fixed words; the log has the URL, the HTTP status, the transport's and the
// system's own error texts, the checksums expected and found.
//
// Each line reaches the file as it is logged, so a run that is killed or closed leaves what
// it had done. Writing the log never fails a run: a file that cannot be written is left, and
// anything but a regular file at its name (a link, a FIFO, a folder) is neither followed nor
// waited on: the run goes on without a log. The file is bounded: past kLogLimit, the oldest
// runs are dropped when the next run starts. Every URL in it is shown by urlForLog.
#pragma once

#include "updater/url.h" // urlForLog: how every URL reaches the log

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvard {

inline constexpr const char* kLogFile = "launcher-log.txt";
inline constexpr std::uintmax_t kLogLimit = 256 * 1024;

// What a synchronisation did, for the run's last line.
struct RunCounts {
    std::uint64_t checked = 0;    // catalog entries looked at
    std::uint64_t hashed = 0;     // files there but not vouched for, read to compare them
    std::uint64_t downloaded = 0; // files fetched and placed
    std::uint64_t bytes = 0;      // their size
    std::uint64_t unpacked = 0;   // archives unpacked
    std::uint64_t removed = 0;    // leftovers removed
};

// Whether starting a block may trim the file: only a run that holds the installation does,
// so that two launchers never rewrite it at once (a refused one only adds its lines).
enum class LogTrim { whenLarge, never };

// Starts this run's block in `file` (trimmed first when it passed the limit and `trimming`
// allows): the time, the launcher's version, the system and the updater's URL as urlForLog
// shows it.
void startLog(const std::filesystem::path& file, std::string_view updaterUrl,
              LogTrim trimming = LogTrim::whenLarge);
// One line of this run's block; nothing before startLog.
void logLine(std::string_view line);
RunCounts& runCounts();
// The run's last lines: how it ended; how long it took and what it did.
void endLog(std::string_view outcome);

} // namespace kelvard

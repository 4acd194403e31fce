#include "run/log.h"

#include "common/system.h"
#include "common/text.h"
#include "fs/guard.h"

#include <chrono>
#include <ctime>

namespace kelvard {

namespace {

constexpr std::string_view kRunStart = "==== ";

struct Log {
    // Held for the run and written a line at a time, each in one call: a run that is killed
    // has written every line it logged, and the game the run starts inherits no handle on
    // it. Empty before startLog, and when nothing but a regular file stands at its name.
    OpenAppendFile file;
    std::chrono::steady_clock::time_point started;
    RunCounts counts;
};

Log g_log;

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "an unknown time";
    if (const std::tm* utc = std::gmtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc);
    return text;
}

// Keeps the newest runs that fit half the limit, so a file is trimmed once in many runs. Only
// the file already opened is read and rewritten, and of it only the part that may be kept.
void trim(AppendFile& file) {
    const std::uint64_t size = appendFileSize(file);
    if (size <= kLogLimit)
        return;
    const std::optional<std::string> tail = readAppendFile(file, size - kLogLimit / 2);
    if (!tail)
        return;
    std::size_t keep = tail->find(std::string("\n") + std::string(kRunStart));
    keep = keep == std::string::npos ? tail->size() : keep + 1;
    rewriteAppendFile(file, std::string_view(*tail).substr(keep));
}

std::string files(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

} // namespace

void startLog(const std::filesystem::path& file, std::string_view updaterUrl, LogTrim trimming) {
    g_log.file = openAppendFile(file);
    if (g_log.file && trimming == LogTrim::whenLarge)
        trim(*g_log.file);
    g_log.started = std::chrono::steady_clock::now();
    g_log.counts = {};
    logLine(std::string(kRunStart) + utcNow() + ", Kelvard launcher " KELVARD_VERSION ", " +
            systemDescription());
    logLine("updater: " + urlForLog(updaterUrl));
}

void logLine(std::string_view line) {
    if (!g_log.file)
        return;
    // CR LF: the file is read in Notepad as often as anywhere.
    appendTo(*g_log.file, std::string(line) + "\r\n");
}

RunCounts& runCounts() {
    return g_log.counts;
}

void endLog(std::string_view outcome) {
    const auto elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_log.started).count();
    const RunCounts& c = g_log.counts;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", elapsed);
    logLine(outcome);
    logLine(std::string("after ") + seconds + ": " + files(c.checked) + " checked (" +
            std::to_string(c.hashed) + " read), " + std::to_string(c.downloaded) + " downloaded (" +
            sizeText(c.bytes) + "), " + std::to_string(c.unpacked) + " unpacked, " +
            std::to_string(c.removed) + " removed");
    g_log.file.reset();
}

} // namespace kelvard

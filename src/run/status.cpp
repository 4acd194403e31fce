#include "run/status.h"

#include <algorithm>

namespace kelvard {

std::u16string g_statusText = u"Starting\u2026";
std::u16string g_detailText;
std::int32_t g_percent = 0;
const StatusWindow* g_window = nullptr;

void setStatusWindow(const StatusWindow* window) {
    g_window = window;
}

void setStatus(const std::u16string& text) {
    g_statusText = text;
    redraw();
}

void setDetail(const std::u16string& text) {
    g_detailText = text;
    redraw();
}

void setProgress(std::int32_t percent) {
    g_percent = std::max(0, std::min(100, percent));
    redraw();
}

void redraw() {
    if (!g_window)
        return;
    g_window->invalidate();
    pumpMessages();
}

void pumpMessages() {
    if (g_window)
        g_window->pump();
}

void onHttpProgress(const ProgressShare& share, std::uint64_t received, std::uint64_t total) {
    if (total == 0)
        return; // no announced length: the bar stays at the file's base
    // Unsigned 64-bit arithmetic, product modulo 2^64, then the low 32 bits added to the base.
    const std::uint64_t part = static_cast<std::uint64_t>(share.span) * received / total;
    setProgress(static_cast<std::int32_t>(static_cast<std::uint32_t>(part) +
                                          static_cast<std::uint32_t>(share.base)));
}

ProgressCallback progressWithin(ProgressShare share) {
    return [share](std::uint64_t received, std::uint64_t total) {
        onHttpProgress(share, received, total);
    };
}

} // namespace kelvard

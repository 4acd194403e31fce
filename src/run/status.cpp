#include "run/status.h"

#include "common/texts.h"

#include <algorithm>

namespace kelvard {

namespace {

using Clock = std::chrono::steady_clock;

// When the window is next due, and whether the model changed since it was last painted.
struct Pacing {
    StatusClock clock = nullptr;
    Clock::time_point nextFrame = Clock::time_point::min();
    bool changed = false;
};

StatusModel startingModel() {
    return {std::u16string(texts::kStarting), {}, 0, nullptr};
}

StatusModel g_model = startingModel();
Pacing g_pacing;

Clock::time_point now() {
    return g_pacing.clock ? g_pacing.clock() : Clock::now();
}

void serve() {
    g_model.window->drain(); // first: a close ends the process before anything is painted
    if (g_pacing.changed) {
        g_pacing.changed = false;
        g_model.window->paint();
    }
    // Counted from the end: however slow a paint, the run gets a frame's work between two.
    g_pacing.nextFrame = now() + kStatusFrame;
}

template <typename T> void store(T& field, const T& value) {
    if (field != value) {
        field = value;
        g_pacing.changed = true;
    }
    pumpMessages();
}

} // namespace

const StatusModel& statusModel() {
    return g_model;
}

void resetStatusModel() {
    g_model = startingModel();
    g_pacing = {};
}

void setStatusWindow(const StatusWindow* window) {
    g_model.window = window;
    g_pacing.nextFrame = Clock::time_point::min();
    g_pacing.changed = false;
}

void setStatusClock(StatusClock clock) {
    g_pacing.clock = clock;
    g_pacing.nextFrame = Clock::time_point::min();
}

void setStatus(const std::u16string& text) {
    store(g_model.status, text);
}

void setDetail(const std::u16string& text) {
    store(g_model.detail, text);
}

void setProgress(std::int32_t percent) {
    store(g_model.percent, std::max(0, std::min(100, percent)));
}

void pumpMessages() {
    if (!g_model.window)
        return;
    if (now() >= g_pacing.nextFrame)
        serve();
}

void showStatusNow() {
    if (!g_model.window)
        return;
    serve();
    // Once more after the paint: a close made while the last picture went up is met before
    // the thread moves on (to the game, or away from the window).
    g_model.window->drain();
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

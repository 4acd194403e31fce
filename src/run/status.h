// The status model: what the launcher window shows, and the run's way of staying responsive.
//
// There is one thread. Every setter stores its value, asks the window to repaint and drains
// the window's pending events, so the window shows the new state before the setter returns.
#pragma once

#include "common/callbacks.h"

#include <cstdint>
#include <string>

namespace kelvard {

// The window as the status model sees it: a repaint request and a drain of pending events.
// A platform window (or a test's recording window) installs one with setStatusWindow.
struct StatusWindow {
    // Marks the whole client area for repainting, without erasing it first.
    void (*invalidate)();
    // Delivers every pending event of the thread, repaints included. Ends the process with
    // exit code 0 when it meets the request to quit (the user closed the window).
    void (*pump)();
};

extern std::u16string g_statusText;  // the status line; "Starting…" at start
extern std::u16string g_detailText;  // the detail line; empty means none
extern std::int32_t g_percent;       // the bar and the percentage, always 0..100
extern const StatusWindow* g_window; // null until a window exists

// Installs the window that redraw and pumpMessages drive (null for none). The pointee must
// outlive its use.
void setStatusWindow(const StatusWindow* window);

void setStatus(const std::u16string& text);
void setDetail(const std::u16string& text);
void setProgress(std::int32_t percent);

// Asks for a repaint and drains the events; does nothing at all while there is no window.
void redraw();
// Drains pending events; may end the process. The run's KeepResponsive.
void pumpMessages();

// One file's share of the bar: where it begins and how wide it is, in percent.
struct ProgressShare {
    std::int32_t base;
    std::int32_t span;
};

// Moves the bar within `share` as bytes arrive; total 0 means unknown and leaves it alone.
void onHttpProgress(const ProgressShare& share, std::uint64_t received, std::uint64_t total);

// The progress callback of one download that owns `share` of the bar.
ProgressCallback progressWithin(ProgressShare share);

} // namespace kelvard

// The status model: what the launcher window shows, and the run's way of staying responsive.
//
// There is one thread, and the window is kept at the display's pace rather than the run's. A
// setter stores its value; then, as at every KeepResponsive point of the run's long loops,
// the model looks at the clock: once a frame has passed since the window was last served, the
// window's pending events are drained (a close ends the process there) and a changed model is
// painted. Otherwise the point costs one clock reading. So the window answers within a frame,
// shows the latest model within a frame, and is painted at most once a frame however fast
// the run changes it. Before the thread can block for longer than a frame, showStatusNow
// brings the picture up to date at once.
#pragma once

#include "common/callbacks.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvard {

// The window as the status model sees it. A platform window, the null window of headless runs
// or a test's recording window installs one with setStatusWindow.
struct StatusWindow {
    // Delivers every pending event of the thread. Ends the process with exit code 0 when it
    // meets the request to quit (the user closed the window).
    void (*drain)();
    // Paints the whole client area from the model now.
    void (*paint)();
};

using StatusClock = std::chrono::steady_clock::time_point (*)();

// How long the window may go unserved: about one frame of a 60 Hz display.
inline constexpr std::chrono::milliseconds kStatusFrame{kResponsiveWaitMs};

// What the window shows, and the window that shows it. There is one, statusModel(); the run
// changes it through the setters below and the window reads it when it paints.
struct StatusModel {
    std::u16string status;                // the status line; "Starting…" at start
    std::u16string detail;                // the detail line; empty means none
    std::int32_t percent = 0;             // the bar and the percentage, always 0..100
    const StatusWindow* window = nullptr; // null until a window exists
};

const StatusModel& statusModel();
// Puts the model back as the process starts it: "Starting…", no detail, 0%, no window, the
// steady clock. For tests, which share one process.
void resetStatusModel();

// Installs the window that the model drives (null for none), which has painted the model
// itself. The pointee must outlive its use. The next setter or pump serves it at once.
void setStatusWindow(const StatusWindow* window);
// Installs the clock that paces the window; null for the steady clock. For tests.
void setStatusClock(StatusClock clock);

// Each stores its value and is a pump point. A value equal to the one shown changes nothing.
void setStatus(const std::u16string& text);
void setDetail(const std::u16string& text);
void setProgress(std::int32_t percent);

// Once a frame has passed since the window was last served: drains its events and paints a
// changed model. The run's KeepResponsive; may end the process. Does nothing without a window.
void pumpMessages();
// Drains the events, paints a changed model and drains again now, whether or not a frame has
// passed: for the moment before the thread blocks for longer than a frame or does what a
// close must prevent (starting the game). May end the process.
void showStatusNow();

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

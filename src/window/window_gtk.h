// The launcher window on GTK 3: a fixed 520x240 drawing area painted from the status model.
#pragma once

#include <cstdint>

namespace kelvard {

// Connects to the display, creates the window, installs it as the status model's window,
// shows it and returns once it has been painted. False when there is no display to use.
bool createUi();

// The failure message box: modal over the launcher window, which keeps repainting behind it.
// Returns when the user dismisses it.
void showFailureMessage();

// Brings the window of the launcher running as process `processId` to the front; nothing
// when there is no such window (0, the process gone, the window not made yet).
void bringToFront(std::uint64_t processId);

} // namespace kelvard

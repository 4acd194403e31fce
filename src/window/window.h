// The launcher window, one interface for each backend that CMake picks: GTK 3
// (window_gtk.cpp) on Linux, GDI (window_win32.cpp) on Windows, and the null window
// (window_null.cpp) of kelvard-headless. Each keeps its state in one private record, made by
// createUi and kept until the process ends, and paints the status model (run/status.h).
#pragma once

#include <cstdint>

namespace kelvard {

// Makes the window, installs it as the status model's window, shows it and returns once it has
// been painted. False when there is none to make (no display, no window): the launcher then
// ends without a message box and without a request.
bool createUi();

// The failure message box: modal over the launcher window, which keeps repainting behind it.
// Returns when the user dismisses it.
void showFailureMessage();

// Brings the window of the launcher running as process `processId` to the front; nothing
// when there is no such window (0, the process gone, the window not made yet).
void bringToFront(std::uint64_t processId);

} // namespace kelvard

// The launcher window on Windows: one fixed-size progress window painted with GDI.
#pragma once

#include <cstdint>

namespace kelvard {

// Creates the window, installs it as the status model's window, shows it and paints it once.
// False when the window cannot be created.
bool createUi();

// The failure message box: modal over the launcher window, which keeps repainting behind it.
// Returns when the user dismisses it.
void showFailureMessage();

// Brings the window of the launcher running as process `processId` to the front; nothing
// when there is no such window (0, the process gone, the window not made yet).
void bringToFront(std::uint64_t processId);

} // namespace kelvard

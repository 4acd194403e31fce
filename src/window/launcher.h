// The launcher's program, whichever window CMake picked: the per-platform entries (main,
// WinMain) only turn their command line into arguments and hand over here.
#pragma once

#include <string>
#include <vector>

namespace kelvard {

// The window, the update run for the options of `arguments` (the program's name left out),
// and the run's outcome as the exit code: 0 when the game was started or another launcher is
// at work (its window brought to the front), 1 when there was no window or the run failed
// (after the failure box).
int launch(const std::vector<std::string>& arguments);

} // namespace kelvard

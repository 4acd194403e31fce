// What long operations call while they work. The launcher runs on the one thread that also
// owns the window, so the lower layers take these as parameters and the run wires the status
// model in; nothing below the run knows there is a window.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvard {

// Bytes done so far and the total, 0 when the total is unknown.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Lets pending window events through and brings the picture up to date. May end the process:
// the player closed the window. Cheap enough to call in any loop.
using KeepResponsive = std::function<void()>;

// The longest, in milliseconds, that a wait may last before it calls KeepResponsive again:
// about one frame of a 60 Hz display.
inline constexpr int kResponsiveWaitMs = 16;

} // namespace kelvard

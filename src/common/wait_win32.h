// Waiting on the window's thread without freezing the window: for a child process to end, or
// for an asynchronous transfer step to complete.
#pragma once

#include "common/callbacks.h"

#include <windows.h>

namespace kelvard {

// Waits until `handle` is signalled. With `keepResponsive` the wait wakes for the thread's
// window messages and at least once a frame, and runs it each time. False when the handle
// cannot be waited for.
bool waitResponsive(HANDLE handle, const KeepResponsive& keepResponsive);

} // namespace kelvard

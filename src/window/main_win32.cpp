// The program entry on Windows: the window first, then the run on the same thread; the run's
// outcome becomes the exit code.
#include "run/run.h"
#include "window/window_win32.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (!kelvard::createUi())
        return 1;
    switch (kelvard::runUpdate()) {
    case kelvard::RunOutcome::started:
        return 0;
    case kelvard::RunOutcome::otherLauncher:
        // The player asked for the launcher, and one is running: show that one instead.
        kelvard::bringToFront(kelvard::otherLauncher());
        return 0;
    case kelvard::RunOutcome::failed:
        break;
    }
    // The specific reason stays in the status line behind the box.
    kelvard::showFailureMessage();
    return 1;
}

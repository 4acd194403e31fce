// The program entry on Windows: the window first, then the run on the same thread; the run's
// outcome becomes the exit code.
#include "run/run.h"
#include "window/window_win32.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (!kelvard::createUi())
        return 1;
    if (kelvard::runUpdate())
        return 0;
    // The specific reason stays in the status line behind the box.
    kelvard::showFailureMessage();
    return 1;
}

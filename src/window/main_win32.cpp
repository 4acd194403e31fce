// The program entry on Windows: the window first, then the run on the same thread; the run's
// outcome becomes the exit code.
#include "common/wide_win32.h"
#include "run/run.h"
#include "window/layout.h"
#include "window/window_win32.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    if (!kelvard::createUi(instance))
        return 1;
    if (kelvard::runUpdate())
        return 0;
    // The specific reason stays in the status line behind the box.
    MessageBoxW(kelvard::g_windowHandle, kelvard::wide(kelvard::kFailureMessage).c_str(),
                kelvard::wide(kelvard::kWindowTitle).c_str(), MB_ICONERROR);
    return 1;
}

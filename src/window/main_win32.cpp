// The program entry on Windows: the window first, then the run on the same thread; the run's
// outcome becomes the exit code.
#include "run/run.h"
#include "window/layout.h"
#include "window/window_win32.h"

#include <string>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    if (!kelvard::createUi(instance))
        return 1;
    if (kelvard::runUpdate())
        return 0;
    // The specific reason stays in the status line behind the box.
    const std::u16string text = kelvard::kFailureMessage;
    const std::u16string caption = kelvard::kWindowTitle;
    MessageBoxW(kelvard::g_windowHandle, std::wstring(text.begin(), text.end()).c_str(),
                std::wstring(caption.begin(), caption.end()).c_str(), MB_ICONERROR);
    return 1;
}

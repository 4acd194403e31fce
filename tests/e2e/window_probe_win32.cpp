// Shows the launcher window with a status model taken from the command line, for the
// end-to-end tests to photograph states that a real run passes too quickly or never holds
// (0%, 1%). The window and its painting are the launcher's own; only the model is set by
// hand. Runs until the window is closed, then exits with code 0.
//
// With NEW_DPI, the window is then told what Windows tells it when it is dragged to a monitor
// of that DPI: WM_DPICHANGED, with a rectangle for a 520 x 240 client area scaled to that DPI,
// at the top left of the work area (where a window of any of the tests' sizes fits).
//
// Usage: kelvard-window-probe.exe PERCENT STATUS [DETAIL [NEW_DPI]]
#include "common/text.h"
#include "common/wide_win32.h"
#include "run/status.h"
#include "window/layout.h"
#include "window/window.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::u16string argument(const wchar_t* text) {
    return std::u16string(text, text + std::wcslen(text));
}

void changeDpi(int dpi) {
    HWND window = FindWindowW(kelvard::wide(kelvard::kWindowClass).c_str(), nullptr);
    RECT work = {0, 0, 0, 0};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT suggested = {0, 0, kelvard::scaled(kelvard::kClientWidth, dpi),
                      kelvard::scaled(kelvard::kClientHeight, dpi)};
    // The caption and borders of the DPI the window stays at: nothing really moves it to
    // another monitor, so its frame keeps the size it has (on Windows it would be the new
    // monitor's, as the rectangle Windows suggests).
    AdjustWindowRectExForDpi(&suggested, static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)),
                             FALSE, static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)),
                             GetDpiForWindow(window));
    OffsetRect(&suggested, work.left - suggested.left, work.top - suggested.top);
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count < 3)
        return 2;
    // No window yet: the setters only store.
    kelvard::setProgress(static_cast<std::int32_t>(std::wcstol(arguments[1], nullptr, 10)));
    kelvard::setStatus(argument(arguments[2]));
    kelvard::setDetail(count > 3 ? argument(arguments[3]) : std::u16string());
    const int newDpi = count > 4 ? static_cast<int>(std::wcstol(arguments[4], nullptr, 10)) : 0;
    LocalFree(arguments);
    if (!kelvard::createUi())
        return 1;
    if (newDpi > 0)
        changeDpi(newDpi);
    for (;;) {
        kelvard::pumpMessages(); // ends the process when the window is closed
        Sleep(20);
    }
}

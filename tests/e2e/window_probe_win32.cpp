// Shows the launcher window with a status model taken from the command line, for the
// end-to-end tests to photograph states that a real run passes too quickly or never holds
// (0%, 1%). The window and its painting are the launcher's own; only the model is set by
// hand. Runs until the window is closed, then exits with code 0.
//
// Usage: kelvard-window-probe.exe PERCENT STATUS [DETAIL]
#include "common/text.h"
#include "run/status.h"
#include "window/window.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::u16string argument(const wchar_t* text) {
    return std::u16string(text, text + std::wcslen(text));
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
    LocalFree(arguments);
    if (!kelvard::createUi())
        return 1;
    for (;;) {
        kelvard::pumpMessages(); // ends the process when the window is closed
        Sleep(20);
    }
}

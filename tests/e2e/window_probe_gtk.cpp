// Shows the launcher window with a status model taken from the command line, for the
// end-to-end tests to photograph states that a real run passes too quickly or never holds
// (0%, 1%, very long texts). The window and its painting are the launcher's own; only the
// model is set by hand. Runs until the window is closed, then exits with code 0.
//
// Usage: kelvard-window-probe PERCENT STATUS [DETAIL]
#include "common/text.h"
#include "run/status.h"
#include "window/window.h"

#include <glib.h>

#include <string>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    // No window yet: the setters only store.
    kelvard::setProgress(std::stoi(argv[1]));
    kelvard::setStatus(kelvard::utf16(argv[2]));
    kelvard::setDetail(argc > 3 ? kelvard::utf16(argv[3]) : std::u16string());
    if (!kelvard::createUi())
        return 1;
    for (;;) {
        kelvard::pumpMessages(); // ends the process when the window is closed
        g_usleep(20000);
    }
}

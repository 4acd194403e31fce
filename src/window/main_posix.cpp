// The launcher's process entry on Linux: the window, the update run, the exit code.
#include "run/run.h"
#include "window/window_gtk.h"

int main() {
    // No options: the command line is not read, and GTK is not given it either.
    if (!kelvard::createUi())
        return 1; // no display: no window, no message box, no request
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
    // The reason stays in the status line behind the box.
    kelvard::showFailureMessage();
    return 1;
}

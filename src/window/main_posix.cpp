// The launcher's process entry on Linux: the window, the update run, the exit code.
#include "run/run.h"
#include "window/window.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Only "--repair" means something; GTK is not given the command line.
    const kelvard::RunOptions options =
        kelvard::runOptionsFrom(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!kelvard::createUi())
        return 1; // no display: no window, no message box, no request
    switch (kelvard::runUpdate(options)) {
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

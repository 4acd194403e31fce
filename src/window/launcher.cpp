#include "window/launcher.h"

#include "run/run.h"
#include "window/window.h"

namespace kelvard {

int launch(const std::vector<std::string>& arguments) {
    // Only "--repair" means something; the window's toolkit is not given the command line.
    const RunOptions options = runOptionsFrom(arguments);
    if (!createUi())
        return 1; // no display: no window, no message box, no request
    switch (runUpdate(options)) {
    case RunOutcome::started:
    case RunOutcome::handedOver: // the new launcher's window and run take over
        return 0;
    case RunOutcome::otherLauncher:
        // The player asked for the launcher, and one is running: show that one instead.
        bringToFront(otherLauncher());
        return 0;
    case RunOutcome::failed:
        break;
    }
    // The specific reason stays in the status line behind the box.
    showFailureMessage();
    return 1;
}

} // namespace kelvard

// The launcher's run with the null window, for the benchmarks: the same work as the launcher
// with a window that does nothing. Not something players get. Prints what the status model
// asked of the window, then exits as the launcher would, without the failure box.
#include "run/run.h"
#include "window/window.h"
#include "window/window_null.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    kelvard::createUi();
    // Another launcher at work counts as success, as it does for the launcher.
    const bool started = kelvard::runUpdate(kelvard::runOptionsFrom(
                             std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) !=
                         kelvard::RunOutcome::failed;
    const kelvard::NullWindowRecord& record = kelvard::nullWindowRecord();
    std::printf("drains %llu paints %llu\n", static_cast<unsigned long long>(record.drains),
                static_cast<unsigned long long>(record.paints));
    return started ? 0 : 1;
}

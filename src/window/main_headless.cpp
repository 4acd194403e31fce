// The launcher's run with the null window, for the benchmarks: the same work as the launcher
// with a window that does nothing. Not something players get. Exits as the launcher would
// (the null window shows no failure box), after printing what the status model asked of the
// window.
#include "window/launcher.h"
#include "window/window_null.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int code =
        kelvard::launch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    const kelvard::NullWindowRecord& record = kelvard::nullWindowRecord();
    std::printf("drains %llu paints %llu\n", static_cast<unsigned long long>(record.drains),
                static_cast<unsigned long long>(record.paints));
    return code;
}

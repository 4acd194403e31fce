// The null window, for headless runs: the benchmarks measure the launcher's own work with it,
// and its memory without a windowing system. Every drain finds no event and every paint draws
// nothing; it only counts.
#include "window/window_null.h"
#include "window/window.h"

#include "run/status.h"

namespace kelvard {

namespace {

NullWindowRecord g_ui;

void drain() {
    ++g_ui.drains;
}

void paint() {
    ++g_ui.paints;
}

constexpr StatusWindow kNullStatusWindow{drain, paint};

} // namespace

bool createUi() {
    setStatusWindow(&kNullStatusWindow);
    return true;
}

void showFailureMessage() {}

void bringToFront(std::uint64_t) {}

const NullWindowRecord& nullWindowRecord() {
    return g_ui;
}

} // namespace kelvard

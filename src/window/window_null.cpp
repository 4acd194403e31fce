// The null window: every drain finds no event and every paint draws nothing; it only counts.
#include "window/window_null.h"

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

void createNullUi() {
    setStatusWindow(&kNullStatusWindow);
}

const NullWindowRecord& nullWindowRecord() {
    return g_ui;
}

} // namespace kelvard

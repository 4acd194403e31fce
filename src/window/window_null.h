// A window that is not there, for headless runs: the benchmarks measure the launcher's own
// work with it, and its memory without a windowing system.
#pragma once

#include <cstdint>

namespace kelvard {

// What the status model asked of the window during the run.
struct NullWindowRecord {
    std::uint64_t drains = 0;
    std::uint64_t paints = 0;
};

// Installs the null window as the status model's window. Never fails.
void createNullUi();

const NullWindowRecord& nullWindowRecord();

} // namespace kelvard

// What the null window adds to window.h: it draws nothing and shows no box, but counts what
// the status model asked of it, for kelvard-headless to report.
#pragma once

#include <cstdint>

namespace kelvard {

struct NullWindowRecord {
    std::uint64_t drains = 0;
    std::uint64_t paints = 0;
};

const NullWindowRecord& nullWindowRecord();

} // namespace kelvard

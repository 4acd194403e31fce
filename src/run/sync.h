// The file synchronisation: every catalog entry verified, downloaded or unpacked as needed,
// then the leftovers removed and the record rewritten.
#pragma once

#include "local/state.h"
#include "run/status.h"
#include "updater/catalog.h"

#include <cstdint>
#include <filesystem>

namespace kelvard {

// The share of the bar for the entry at `position` (from 1) of `count`: 80% split evenly
// from 10%, in truncating 32-bit arithmetic, at least 1% wide.
ProgressShare progressShare(std::int32_t position, std::int32_t count);

// Entered when the installation is not current: every entry brought in line, the leftovers
// removed and the record written. False, with the reason in the status line, when an entry
// could not be. Every entry is judged by the record as it was before the run, `old`, which
// becomes the new record. A repair (`repair`) takes nothing on the record's word.
bool synchronise(const std::filesystem::path& clientDirectory, const Catalog& catalog,
                 UpdaterState old, bool repair);

} // namespace kelvard

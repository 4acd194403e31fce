// Hashing a release's files, and placing them in a store, on several threads at once.
#pragma once

#include "integrity/crypto.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvard {

struct FileTask {
    std::filesystem::path source;
    std::filesystem::path placed; // where the file goes in the store; empty: only hash it
    bool sha256 = false;          // take its SHA-256 too (a signed release)
    // Make its block index when it is larger than this many bytes; none: make none.
    std::optional<std::uint64_t> blocksAbove = {};
    // Where its block index is written, when it gets one; empty: only kept in the outcome.
    std::filesystem::path blockIndexAt = {};
};

enum class Placement {
    copy, // a copy-on-write clone where the file system has one, a copy of its own otherwise
    link  // a hard link where the file system allows one, a copy otherwise
};

struct FileOutcome {
    std::uint32_t crc = 0;
    Sha256Digest sha256{}; // when asked for (a signed release)
    std::uint64_t size = 0;
    bool linked = false;
    std::string blockIndex; // its bytes, when asked for and the file is large enough
    std::string error;      // what failed, in a few words; empty on success
};

// Runs every task, on up to `threads` threads, and gives one outcome per task in task order.
// A placed file's checksum is that of the bytes placed: for a copy, the bytes as written; for
// a link, the linked file read back.
std::vector<FileOutcome> runFileTasks(const std::vector<FileTask>& tasks, Placement placement,
                                      unsigned threads);

// How many threads hashing should use on this machine.
unsigned hashingThreads();

} // namespace kelvard

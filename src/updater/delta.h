// Fetching a file by the parts an older copy of it lacks: its block index from the store, a
// search of the old copy for the blocks it still holds, and Range requests for the rest,
// written in order into the ".part" file with the whole file's checksums taken on the way.
// The download pool runs one of these instead of a whole transfer where it can, and falls
// back to the whole transfer on any failure.
#pragma once

#include "integrity/crypto.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvard {

struct DeltaRequest {
    std::string url;            // the file in the store
    std::string indexUrl;       // its block index
    std::filesystem::path old;  // the older copy
    std::filesystem::path part; // written from its first byte
    std::string expected;       // the file's CRC-32 text: an index for other bytes is not used
    bool sha256 = false;        // take the file's SHA-256 too
};

enum class DeltaState { running, done, failed };

struct DeltaOutcome {
    DeltaState state = DeltaState::running;
    std::string why;           // for the log, when it failed
    std::uint32_t crc = 0;     // of the whole file written, when done
    Sha256Digest sha256{};     // likewise, when asked for
    std::uint64_t size = 0;    // the file's size, from its index
    std::uint64_t written = 0; // bytes of the ".part" file so far
    std::uint64_t copied = 0;  // of those, the ones taken from the older copy
    std::uint64_t fetched = 0; // bytes the store sent, the index's included
    std::uint64_t ranges = 0;  // Range requests answered
};

struct DeltaFetch;
struct DeltaDeleter {
    void operator()(DeltaFetch* fetch) const; // abandons the exchanges under way
};
using DeltaHandle = std::unique_ptr<DeltaFetch, DeltaDeleter>;

// Several ranges in flight, each at most this long, kept in memory until the writing reaches
// them: at most kDeltaRangesAtOnce * kDeltaRangeBytes of the file are held at once.
inline constexpr int kDeltaRangesAtOnce = 8;
inline constexpr std::uint64_t kDeltaRangeBytes = std::uint64_t{1} << 20;
// Missing ranges closer than this are fetched as one: a request costs more than the bytes.
inline constexpr std::uint64_t kDeltaJoinGap = 16 * 1024;

DeltaHandle startDelta(DeltaRequest request);
// Moves the fetch along without waiting: its exchanges' results, a step of the search or of
// the writing. The exchanges themselves move in runExchanges.
const DeltaOutcome& advanceDelta(DeltaFetch& fetch);
// Whether it has exchanges under way.
bool deltaTransferring(const DeltaFetch& fetch);
// Whether it can do nothing before an answer arrives (rather than work of its own).
bool deltaWaiting(const DeltaFetch& fetch);

} // namespace kelvard

// One complete HTTP(S) exchange: split the URL, open a fresh session, send one request,
// read the status, take the body into memory or a file, report progress after every chunk.
#pragma once

#include "common/callbacks.h"
#include "local/crypto.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvard {

struct HttpResult {
    bool ok = false;           // the body was read to its end and the status is 2xx
    std::uint32_t status = 0;  // known as soon as the response headers arrived; 0 if none
    std::string body;          // the response body when no target file is given
    std::string error;         // the failure message; never written on success
    std::string detail;        // for the log: the transport's or the system's own words
    std::uint32_t bodyCrc = 0; // CRC-32 of the body bytes received, wherever they went
    Sha256Digest bodySha256{}; // their SHA-256, when the exchange was asked to take it
};

// What an exchange takes of the body besides its CRC-32.
enum class BodyDigest { crcOnly, sha256Too };

inline constexpr const char* kUserAgent = "KelvardLauncher/1.0";

// The most a body taken into memory may hold: far above any updater answer (a catalog of
// 20,000 files is about 0.7 MB), far below what would hurt. Reading stops at the chunk that
// would pass it, so an endless answer costs at most this much memory.
inline constexpr std::size_t kMaxBodyInMemory = std::size_t{16} << 20;

// The clock that times a transfer's pace; null for the steady clock. For tests.
using HttpClock = std::chrono::steady_clock::time_point (*)();
void setHttpClock(HttpClock clock);

// Runs one exchange. `target`, when not null, receives the body instead of result.body; it is
// opened only once the response headers have arrived. The body's CRC-32 is taken as it
// arrives (and its SHA-256 with sha256Too), so a downloaded file need not be read again to be
// verified. A body taken into memory
// that would pass kMaxBodyInMemory ends the exchange as a failure. After every received chunk
// `progress` (when set) hears of it and then `keepResponsive` (when set) runs. Returns result.ok;
// every failure leaves its message in result.error.
bool httpRequest(const std::string& url, const std::string& verb, const std::string& body,
                 const std::filesystem::path* target, HttpResult& result,
                 const ProgressCallback& progress, const KeepResponsive& keepResponsive,
                 BodyDigest digest = BodyDigest::crcOnly);

// The Content-Length header's text read as the C library's wcstoull reads it: leading white
// space skipped, an optional sign, digits up to the first non-digit, 0 without digits, the
// largest value on overflow.
std::uint64_t contentLengthValue(std::u16string_view text);

} // namespace kelvard

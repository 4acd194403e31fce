// HTTP(S) exchanges: one request with the redirects it leads to, its body taken into memory or
// a file with its CRC-32 (and SHA-256) as it arrives. Several run at once over the platform's
// transfers (transport.h), whose connections stay open for the whole process.
#pragma once

#include "common/callbacks.h"
#include "integrity/crypto.h"
#include "updater/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvard {

// Which way an exchange failed, for a caller that must tell (a download tries again after a
// fault of the way, not after one of the file).
enum class HttpFault {
    none,
    notSent, // the URL was refused, or no session or request could be made: nothing went out
    network, // no response (redirects past the limit too, as WinHTTP reports them), or the
             // connection broke, stalled or trickled before the body's end
    local,   // the body could not be kept: not written, not hashed, larger than the limit
    status,  // the answer arrived whole, with a status outside 2xx
};

struct HttpResult {
    bool ok = false;          // the body was read to its end and the status is 2xx
    std::uint32_t status = 0; // known as soon as the response headers arrived; 0 if none
    std::string body;         // the response body when no target file is given
    std::string error;        // the failure message; never written on success
    HttpFault fault = HttpFault::none;
    std::string detail;        // for the log: the transport's or the system's own words
    std::uint32_t bodyCrc = 0; // CRC-32 of the body bytes received, wherever they went
    Sha256Digest bodySha256{}; // their SHA-256, when the exchange was asked to take it
    // A resumed exchange: the bytes of the target kept from before (the checksums cover them
    // too), and whether the server refused to continue there (416, or a range from elsewhere).
    std::uint64_t resumedFrom = 0;
    bool resumeRefused = false;
    // A request for a range that the server answered with anything but that range (the whole
    // file with a 200, another range): the store cannot serve ranges for it.
    bool rangeRefused = false;
    std::uint64_t received = 0; // body bytes this exchange received
    // The answer came, without a redirect, over a connection that carries several exchanges
    // at once (HTTP/2): the URL's host takes up to kStreamsPerConnection of them.
    bool multiplexed = false;
};

// What an exchange takes of the body besides its CRC-32.
enum class BodyDigest { crcOnly, sha256Too };

inline constexpr const char* kUserAgent = "KelvardLauncher/1.0";

// The most a body taken into memory may hold: far above any updater answer (a catalog of
// 20,000 files is about 0.7 MB), far below what would hurt. Reading stops at the chunk that
// would pass it, so an endless answer costs at most this much memory.
inline constexpr std::size_t kMaxBodyInMemory = std::size_t{16} << 20;

// Redirects followed before an exchange gives up, as WinHTTP's default.
inline constexpr int kMaxRedirects = 10;

// The clock that times stalls; null for the steady clock. For tests.
using HttpClock = std::chrono::steady_clock::time_point (*)();
void setHttpClock(HttpClock clock);
std::chrono::steady_clock::time_point httpNow();

// Whether bytes keep coming: a window that gathers kStallBytes starts the next at once, and one
// that runs kStallSeconds with fewer has stalled. An exchange keeps one for its transfer, the
// download pool one for all of them, across retries.
struct StallWatch {
    std::chrono::steady_clock::time_point since = httpNow();
    std::uint64_t bytes = 0;

    void heard(std::uint64_t arrived) {
        bytes += arrived;
        if (bytes >= kStallBytes) {
            since = httpNow();
            bytes = 0;
        }
    }
    bool stalled() const { return httpNow() - since >= std::chrono::seconds(kStallSeconds); }
};

// Body bytes every exchange of the process has received so far, from any server.
std::uint64_t bytesReceived();

// Why a stalled transfer ended, for the log.
std::string stallDetail();

struct HttpRequest {
    std::string url;
    std::string verb = "GET";
    std::string body;
    // Receives the body instead of HttpResult::body when not empty; opened only once the
    // response headers have arrived, whatever the status.
    std::filesystem::path target;
    // Asks for the body from this byte of the target on ("Range: bytes=N-"), when the target
    // holds at least that many bytes; a 206 from there is appended, any other answer replaces.
    std::uint64_t resumeFrom = 0;
    // When rangeEnd > rangeBegin: asks for those bytes only ("Range: bytes=B-E", E inclusive
    // being rangeEnd - 1), and takes nothing but a 206 for exactly them; any other 2xx ends the
    // exchange at its head with rangeRefused.
    std::uint64_t rangeBegin = 0;
    std::uint64_t rangeEnd = 0;
    BodyDigest digest = BodyDigest::crcOnly;
    // Hears of every received chunk: bytes of the whole body so far, and its total (0 when
    // unknown), the bytes kept from before included.
    ProgressCallback progress;
};

using ExchangeId = std::uint64_t;

// Starts an exchange. A failure before anything is sent (a refused URL) is its result at once.
ExchangeId startExchange(HttpRequest request);
// Whether the exchange has its result.
bool exchangeDone(ExchangeId id);
// The result of a finished exchange, which is then forgotten.
HttpResult takeExchange(ExchangeId id);
// Stops an exchange whose result is no longer wanted; what it wrote stays.
void abandonExchange(ExchangeId id);
// Moves every exchange along, calling the progress callbacks, for at most `waitMs`
// milliseconds; returns sooner when one finishes or the window has messages.
void runExchanges(int waitMs);

// Runs one exchange to its end: `keepResponsive` (when set) runs at least once a frame while
// it waits. Returns result.ok; every failure leaves its message in result.error.
bool httpRequest(const std::string& url, const std::string& verb, const std::string& body,
                 const std::filesystem::path* target, HttpResult& result,
                 const ProgressCallback& progress, const KeepResponsive& keepResponsive,
                 BodyDigest digest = BodyDigest::crcOnly);

// The Content-Length header's text read as the C library's wcstoull reads it: leading white
// space skipped, an optional sign, digits up to the first non-digit, 0 without digits, the
// largest value on overflow.
std::uint64_t contentLengthValue(std::u16string_view text);

} // namespace kelvard

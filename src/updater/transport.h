// The platform's HTTP service: transfers, several at once, run on the calling thread. One
// implementation per platform: transport_winhttp.cpp (WinHTTP), transport_curl.cpp (libcurl).
//
// Each platform does one small job: send a request exactly as given, hand the final response's
// head and then its body to the transfer's sink as they arrive, and say how the transfer ended.
// It follows no redirect and keeps no rule of its own about lengths or limits: what the launcher
// promises on every platform (the request's headers, redirects, lengths, limits, checksums) is
// decided above the seam, in http.cpp. Connections are kept alive and reused for as long as the
// transfers live, at most kConnectionsPerHost to one host (several requests share one
// connection where the server speaks HTTP/2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvard {

// The time-outs of a transfer. WinHTTP's own defaults, set on its session: 60 s to connect,
// 30 s without a received byte (libcurl takes the connect time-out alone). Neither bounds a
// run: WinHTTP's receive time-out is per receive (a trickle resets it) and under Wine it does
// not end a request the server never answers.
inline constexpr int kConnectTimeoutSeconds = 60;
inline constexpr int kReceiveTimeoutSeconds = 30;

// What bounds every wait on the network, on every platform, above this seam (http.cpp, and the
// download pool across its retries): a transfer that brings fewer than kStallBytes in
// kStallSeconds has stalled. A player then sees the failure at most kStallSeconds after the
// last bytes came, whether the server is silent, trickles or keeps refusing.
inline constexpr std::uint64_t kStallBytes = 1024;
inline constexpr int kStallSeconds = 60;

// Connections to one host at once; also how many transfers the launcher keeps in flight to
// a host that speaks HTTP/1.1.
inline constexpr int kConnectionsPerHost = 8;

// Transfers one HTTP/2 connection carries at once, at most (the server may allow fewer; then
// the others wait for a stream or go over another connection). Small files over a distant
// link are bound by round trips, not bytes: 100 in flight bring 400 of them in a few round
// trips, where 8 need 50. 100 is what servers commonly allow (nginx 128, others 100), and
// each transfer in flight holds its own state and open file, so more would cost memory and
// gain nothing from those servers.
inline constexpr int kStreamsPerConnection = 100;

// One request, exactly as it is to be sent.
struct TransferRequest {
    std::string verb;
    std::string host; // UTF-8; an IPv6 literal keeps its brackets
    std::uint16_t port = 0;
    std::string target;  // the request target: printable ASCII, percent-encoded already
    bool secure = false; // https: the server's certificate and name are verified
    std::string headers; // "Name: value\r\n" lines, sent as given
    std::string body;    // sent with its length; a GET or HEAD without one sends none
};

// The final response's head (interim 1xx answers are not reported).
struct ResponseHead {
    std::uint32_t status = 0;                 // 0 when the status line held no number
    std::optional<std::string> contentLength; // the first Content-Length header's value
    std::optional<std::string> location;      // the Location header's value
    std::optional<std::string> contentRange;  // the Content-Range header's value
    // It came over a connection that carries several transfers at once (HTTP/2): the host
    // takes up to kStreamsPerConnection of them.
    bool multiplexed = false;
};

// Where a transfer's response goes, on the calling thread. `head` hears of the final response
// once, before any of its body; `body` then takes the body chunk by chunk, in order. Either
// returning false stops the transfer (its end is still reported).
struct TransferSink {
    std::function<bool(const ResponseHead& head)> head;
    std::function<bool(const char* data, std::size_t size)> body;
};

struct TransferEnd {
    std::uint64_t id = 0;
    // The response arrived and its body ran to the end the connection gave it (whether that is
    // the length the head announced is for the caller to judge). False when the peer could not
    // be reached, the connection broke or timed out, or a sink stopped the transfer.
    bool clean = false;
    // What the platform said of a failure, for the log: libcurl's code and words, WinHTTP's
    // error number and name (for a certificate, which checks failed). Empty otherwise.
    std::string detail;
};

// The transfers of one run; private to the platform file.
struct Transfers;

// Null when the platform's HTTP service cannot be started.
Transfers* openTransfers(const char* userAgent);
// Abandons whatever still runs, without calling its sinks again, and closes the connections.
void closeTransfers(Transfers* transfers);

// Starts a transfer and returns its id (never 0), or 0 when the request cannot even be formed.
// `sink` must stay valid until the transfer's end is reported or it is abandoned.
std::uint64_t startTransfer(Transfers& transfers, const TransferRequest& request,
                            const TransferSink& sink);
// Ends a transfer early: its sinks are not called again and no end is reported for it.
void abandonTransfer(Transfers& transfers, std::uint64_t id);

// Moves every transfer along, calling their sinks, until at least one has ended or `waitMs`
// milliseconds have passed (0: only what is ready now). Returns the transfers that ended. May
// return early with none, for instance when the window has messages waiting.
std::vector<TransferEnd> runTransfers(Transfers& transfers, int waitMs);

} // namespace kelvard

// The platform's HTTP service, in the steps that httpRequest drives. One implementation per
// platform: transport_winhttp.cpp (WinHTTP), transport_curl.cpp (libcurl).
//
// The steps keep WinHTTP's shape so that one algorithm serves every platform: a session, a
// connection, a request; send; wait for the response headers; query status and length; then
// receive the body, handed over chunk by chunk as it arrives.
#pragma once

#include "common/callbacks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelvard {

// The time-outs of an exchange, the same on every platform. WinHTTP's own defaults: 60 s to
// connect, 30 s without a received byte. And a transfer that makes less than kSlowestRate
// bytes a second, averaged over kSlowWindow, is as good as silent: a server that sends one
// byte every 20 s would otherwise hold the run for ever (WinHTTP's time-outs are per receive).
inline constexpr int kConnectTimeoutSeconds = 60;
inline constexpr int kReceiveTimeoutSeconds = 30;
inline constexpr int kSlowestRate = 1;
inline constexpr int kSlowWindowSeconds = 30;

// A URL split for the request.
struct UrlParts {
    std::u16string host;
    std::uint16_t port = 0; // the scheme's default when the URL names none
    std::u16string path;    // query included
    bool secure = false;    // https
};

// Nothing when the URL is refused: not http or https, a malformed authority, a host of more
// than 255 UTF-16 units or a path of more than 2047.
std::optional<UrlParts> parseUrl(const std::string& url);

// One exchange's handles; private to the platform file.
struct HttpExchange;

// Each step returns false when it fails; the exchange must still be closed afterwards. The
// steps that wait for the peer (send, receive, available) run `keepResponsive` (when set) at
// least once a frame while they wait; the transport's own time-outs still apply.
HttpExchange* httpOpenSession(const char* userAgent, const KeepResponsive& keepResponsive);
bool httpConnect(HttpExchange& exchange, const std::u16string& host, std::uint16_t port);
bool httpOpenRequest(HttpExchange& exchange, const std::string& verb, const std::u16string& path,
                     bool secure);
// `headers` is CR LF separated "Name: value" lines; `body` may be empty (then no body bytes
// and no length are sent).
bool httpSend(HttpExchange& exchange, const std::string& headers, const std::string& body);
// Waits until the response headers have arrived.
bool httpReceiveResponse(HttpExchange& exchange);
// The status code; 0 when the status line held no number.
std::uint32_t httpStatus(HttpExchange& exchange);
// The Content-Length header's text, when the response has one of fewer than 32 characters.
bool httpContentLength(HttpExchange& exchange, std::u16string& text);
// Takes one chunk of the body, in order; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;
// Hands the body to `sink` chunk by chunk as it arrives (from the transport's own buffer where
// it can: no copy in between), until its end. False when the connection failed before the end
// or the sink stopped the transfer.
bool httpReceiveBody(HttpExchange& exchange, const BodySink& sink);
// What the transport itself said of the last step that failed, for the log: libcurl's code and
// words, WinHTTP's error number and name (for a certificate, which checks failed). Empty when
// nothing failed inside the transport.
std::string httpFailureDetail(HttpExchange& exchange);
// Closes the request, the connection and the session, whichever are open, in that order.
void httpClose(HttpExchange* exchange);

} // namespace kelvard

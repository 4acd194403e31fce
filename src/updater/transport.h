// The platform's HTTP service, in the steps that httpRequest drives. One implementation per
// platform: transport_winhttp.cpp (WinHTTP), transport_curl.cpp (libcurl).
//
// The steps keep WinHTTP's shape so that one algorithm serves every platform: a session, a
// connection, a request; send; wait for the response headers; query status and length; then
// ask how much body is ready and read it, chunk by chunk.
#pragma once

#include "common/callbacks.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvard {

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
// How many body bytes can be read now without waiting for more; 0 at the end of the body.
// False when the connection failed.
bool httpAvailable(HttpExchange& exchange, std::size_t& count);
// Reads up to `size` bytes of the body. False when the connection failed.
bool httpRead(HttpExchange& exchange, char* buffer, std::size_t size, std::size_t& read);
// Closes the request, the connection and the session, whichever are open, in that order.
void httpClose(HttpExchange* exchange);

} // namespace kelvard

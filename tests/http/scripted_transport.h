// A transport that plays a script instead of talking to a server, with WinHTTP's habits: when
// the connection closes early it reports the end of the body as a clean one (0 bytes
// available), and leaves noticing the short body to the exchange. Linked into http_tests in place
// of the platform transport, so the exchange's own rules are tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvard::test {

struct TransportScript {
    std::uint32_t status = 200;
    std::optional<std::string> contentLength; // the header's text; none: no header
    std::vector<std::string> chunks;          // the body's chunks, in order
    std::size_t repeatLast = 0;               // the last chunk is offered this many times more
    std::optional<std::size_t> failAt;        // the connection fails before this chunk

    // What the exchange did.
    std::size_t queries = 0; // chunks asked for
    std::size_t closes = 0;
};

// The script the next exchanges play; reset it before each.
extern TransportScript g_script;

} // namespace kelvard::test

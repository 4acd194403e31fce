// A transport that plays a script instead of talking to a server, with WinHTTP's habits: when
// the connection closes early it reports the end of the body as a clean one, and leaves
// noticing the short body to the exchange. Linked into http_tests in place of the platform
// transport, so the exchange's own rules are tested on every platform. One chunk of a body is
// handed over each time the transfers run.
#pragma once

#include "updater/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvard::test {

struct TransportAnswer {
    std::uint32_t status = 200;
    std::optional<std::string> contentLength; // the header's text; none: no header
    std::optional<std::string> location;
    std::optional<std::string> contentRange;
    std::vector<std::string> chunks;   // the body's chunks, in order
    std::size_t repeatLast = 0;        // the last chunk is offered this many times more
    std::optional<std::size_t> failAt; // the connection fails before this chunk (from 0)
    bool multiplexed = false;          // over a connection that carries several (HTTP/2)
    std::size_t quietSteps = 0;        // steps without a sound before the head
};

// A server that accepts and never answers.
inline constexpr std::size_t kSilent = static_cast<std::size_t>(-1);

// The answer to every transfer, except the first ones when `first` names theirs.
struct TransportScript : TransportAnswer {
    std::vector<TransportAnswer> first;

    // What the exchanges did.
    std::vector<TransferRequest> requests;
    std::size_t queries = 0;    // chunks asked for
    std::size_t closes = 0;     // transfers ended or abandoned
    std::size_t mostAtOnce = 0; // transfers under way at one moment, at most

    // The scripted clock (scriptedNow), moved this far each time the transfers run.
    std::chrono::seconds aStep{0};
    std::chrono::steady_clock::time_point now{};
};

// The exchanges' clock while a test sets it (setHttpClock): the script's own.
std::chrono::steady_clock::time_point scriptedNow();

// The script the next exchanges play; reset it before each.
extern TransportScript g_script;

} // namespace kelvard::test

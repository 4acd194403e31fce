/*
 * Plays each transfer from memory as a small state machine: quiet steps, then the head, then the
 * body chunk by chunk. startTransfer picks the answer and registers the transfer, and each
 * runTransfers call gives every running transfer one step, then returns and forgets those that
 * ended. The script, its clock and its counters are global, so separate Transfers objects share
 * them.
 */
#include "scripted_transport.h"

#include <algorithm>
#include <map>

namespace kelvard {

namespace test {
TransportScript g_script;

std::chrono::steady_clock::time_point scriptedNow() {
    return g_script.now;
}
} // namespace test

using test::g_script;
using test::TransportAnswer;

namespace {

struct Scripted {
    TransportAnswer answer;
    // Borrowed from the caller of startTransfer: the sink must outlive the transfer.
    const TransferSink* sink = nullptr;
    bool headSent = false;
    std::size_t chunk = 0;    // the chunk being offered
    std::size_t repeated = 0; // times the last chunk was offered again
    std::size_t queries = 0;  // chunks this transfer asked for
    std::size_t quiet = 0;    // steps it kept quiet
};

// Chunks "a", "b" with repeatLast 2 come out as a, b, b, b, then null.
const std::string* current(const Scripted& s) {
    if (s.chunk < s.answer.chunks.size())
        return &s.answer.chunks[s.chunk];
    if (!s.answer.chunks.empty() && s.repeated < s.answer.repeatLast)
        return &s.answer.chunks.back();
    return nullptr;
}

void advance(Scripted& s) {
    if (s.chunk < s.answer.chunks.size())
        ++s.chunk;
    else
        ++s.repeated;
}

} // namespace

struct Transfers {
    std::map<std::uint64_t, Scripted> running;
    std::uint64_t last = 0;
};

Transfers* openTransfers(const char*) {
    return new Transfers;
}

void closeTransfers(Transfers* transfers) {
    delete transfers;
}

std::uint64_t startTransfer(Transfers& transfers, const TransferRequest& request,
                            const TransferSink& sink) {
    // Read before the push, so the first request since a reset gets first[0].
    const std::size_t index = g_script.requests.size();
    g_script.requests.push_back(request);
    Scripted s;
    // The answer is copied, so changing the script later leaves running transfers as they were.
    s.answer = index < g_script.first.size() ? g_script.first[index]
                                             : static_cast<const TransportAnswer&>(g_script);
    s.sink = &sink;
    transfers.running.emplace(++transfers.last, std::move(s));
    g_script.mostAtOnce = std::max(g_script.mostAtOnce, transfers.running.size());
    return transfers.last;
}

// An id that already ended is ignored, so no transfer counts twice in closes.
void abandonTransfer(Transfers& transfers, std::uint64_t id) {
    if (transfers.running.erase(id) > 0)
        ++g_script.closes;
}

namespace {

// One step of a transfer: its head, or one chunk of its body. True when it ended, cleanly or not.
bool step(Scripted& s, bool& clean) {
    if (!s.headSent && s.quiet < s.answer.quietSteps) {
        ++s.quiet;
        clean = false;
        return false;
    }
    if (!s.headSent) {
        s.headSent = true;
        const ResponseHead head{s.answer.status, s.answer.contentLength, s.answer.location,
                                s.answer.contentRange, s.answer.multiplexed};
        clean = false;
        return !s.sink->head(head);
    }
    ++g_script.queries;
    // The count moves only when failAt is set. With two chunks, failAt 0 fails right after the
    // head, and 2 fails where the clean end would have come.
    if (s.answer.failAt && *s.answer.failAt == s.queries++) {
        clean = false;
        return true;
    }
    const std::string* chunk = current(s);
    clean = chunk == nullptr; // as WinHTTP: the body ends cleanly when the chunks run out
    if (clean)
        return true;
    const std::string piece = *chunk;
    advance(s);
    // A sink that returns false ends the transfer, with clean still false.
    return !s.sink->body(piece.data(), piece.size());
}

} // namespace

std::vector<TransferEnd> runTransfers(Transfers& transfers, int) {
    // The clock moves first, so sinks called in this run already see the new time.
    g_script.now += g_script.aStep;
    std::vector<TransferEnd> ends;
    for (auto it = transfers.running.begin(); it != transfers.running.end();) {
        bool clean = false;
        if (step(it->second, clean)) {
            ends.push_back({it->first, clean, {}});
            ++g_script.closes;
            it = transfers.running.erase(it);
        } else {
            ++it;
        }
    }
    return ends;
}

} // namespace kelvard

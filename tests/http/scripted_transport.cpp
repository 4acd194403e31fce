#include "scripted_transport.h"

#include "updater/transport.h"

namespace kelvard {

struct HttpExchange {
    std::size_t chunk = 0;    // the chunk being offered
    std::size_t offset = 0;   // bytes of it already read
    std::size_t repeated = 0; // times the last chunk was offered again
};

namespace test {
TransportScript g_script;
} // namespace test

using test::g_script;

namespace {

const std::string* current(HttpExchange& x) {
    if (x.chunk < g_script.chunks.size())
        return &g_script.chunks[x.chunk];
    if (!g_script.chunks.empty() && x.repeated < g_script.repeatLast)
        return &g_script.chunks.back();
    return nullptr;
}

void advance(HttpExchange& x) {
    if (x.chunk < g_script.chunks.size())
        ++x.chunk;
    else
        ++x.repeated;
}

} // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
    if (!url.starts_with("http://"))
        return std::nullopt;
    return UrlParts{u"scripted.example", 80, u"/", false};
}

HttpExchange* httpOpenSession(const char*, const KeepResponsive&) {
    return new HttpExchange;
}

bool httpConnect(HttpExchange&, const std::u16string&, std::uint16_t) {
    return true;
}

bool httpOpenRequest(HttpExchange&, const std::string&, const std::u16string&, bool) {
    return true;
}

bool httpSend(HttpExchange&, const std::string&, const std::string&) {
    return true;
}

bool httpReceiveResponse(HttpExchange&) {
    return true;
}

std::uint32_t httpStatus(HttpExchange&) {
    return g_script.status;
}

bool httpContentLength(HttpExchange&, std::u16string& text) {
    if (!g_script.contentLength)
        return false;
    text.assign(g_script.contentLength->begin(), g_script.contentLength->end());
    return true;
}

// As WinHTTP: the chunks in order, and when they run out the body ends cleanly, whether or
// not the announced length was reached; a failing query fails the transfer.
bool httpReceiveBody(HttpExchange& exchange, const BodySink& sink) {
    for (;;) {
        if (g_script.failAt && *g_script.failAt == g_script.queries++)
            return false;
        const std::string* chunk = current(exchange);
        if (!chunk)
            return true;
        const std::string piece = *chunk;
        advance(exchange);
        if (!sink(piece.data(), piece.size()))
            return false;
    }
}

std::string httpFailureDetail(HttpExchange&) {
    return {};
}

void httpClose(HttpExchange* exchange) {
    ++g_script.closes;
    delete exchange;
}

} // namespace kelvard

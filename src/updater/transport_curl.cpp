// The transfers over libcurl's multi interface, driven on the calling thread: no threads, curl
// only runs inside runTransfers. The multi handle keeps the connections (and through the share
// handle the TLS sessions and name lookups) for the next transfers to the same host; over TLS,
// HTTP/2 is offered and several transfers then share one connection.
#include "updater/transport.h"

#include "common/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace kelvard {

namespace {

struct Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string server;                           // scheme, host and port
    std::set<std::string>* multiplexed = nullptr; // the servers that answered over HTTP/2
    std::string body;                             // curl reads it in place while the transfer runs
    const TransferSink* sink = nullptr;
    ResponseHead head;
    bool headDone = false;
    bool stopped = false; // a sink refused
    char errors[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

// curl's receive buffer. Large pieces mean few system calls per gigabyte (a quarter less
// processor time for a large download than 256 KiB); a mebibyte still sits in a core's cache
// while the caller hashes and writes it.
constexpr long kReceiveBuffer = 1024 * 1024;
// Over HTTP/2 up to kStreamsPerConnection transfers to a host are under way at once, each with
// its own receive buffer: a mebibyte each would take a hundred, where the body arrives in
// frames of at most 16 KiB anyway.
constexpr long kMultiplexedReceiveBuffer = 64 * 1024;

bool globalInit() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

std::string_view trimSpace(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::uint32_t responseCode(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<std::uint32_t>(code);
}

// The head is complete: the caller hears of it before any of the body.
bool deliverHead(Transfer& t) {
    t.headDone = true;
    t.head.status = responseCode(t.easy);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    t.head.multiplexed = version == CURL_HTTP_VERSION_2_0;
    if (t.head.multiplexed)
        t.multiplexed->insert(t.server);
    if (t.sink->head(t.head))
        return true;
    t.stopped = true;
    return false;
}

// Header lines of every response, interim answers included. A block ends at its empty line;
// the final response is the first block that is not a 1xx.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (t.headDone)
        return bytes; // trailers of a chunked body
    const std::string_view line(data, bytes);
    if (startsWithIgnoringCase(line, "HTTP/")) {
        t.head = {};
        return bytes;
    }
    if (trimSpace(line).empty()) {
        const std::uint32_t code = responseCode(t.easy);
        if (code >= 100 && code <= 199)
            return bytes;
        return deliverHead(t) ? bytes : 0; // anything but `bytes` ends the transfer
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    const std::string_view name = line.substr(0, colon);
    const std::string value(trimSpace(line.substr(colon + 1)));
    const auto is = [&](std::string_view header) { return equalsIgnoringCase(name, header); };
    // The first of each, as WinHTTP reports them.
    if (is("Content-Length") && !t.head.contentLength)
        t.head.contentLength = value;
    else if (is("Location") && !t.head.location)
        t.head.location = value;
    else if (is("Content-Range") && !t.head.contentRange)
        t.head.contentRange = value;
    return bytes;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!t.headDone && !deliverHead(t))
        return 0;
    if (t.sink->body(data, bytes))
        return bytes;
    t.stopped = true;
    return 0;
}

template <typename T> bool set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configure(Transfer& t, const std::string& userAgent, long receiveBuffer) {
    CURL* e = t.easy;
    return set(e, CURLOPT_URL, t.url.c_str()) && set(e, CURLOPT_PATH_AS_IS, 1L) &&
           set(e, CURLOPT_USERAGENT, userAgent.c_str()) &&
           // HTTP/2 where TLS lets the server say it speaks it; HTTP/1.1 otherwise.
           set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
           set(e, CURLOPT_PROTOCOLS_STR, "http,https") && set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
           set(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutSeconds)) &&
           set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
           // The system's certificates are read for each new connection, not kept for a day:
           // a bundle that changes while the launcher runs is the one that counts.
           set(e, CURLOPT_CA_CACHE_TIMEOUT, 0L) && set(e, CURLOPT_NOSIGNAL, 1L) &&
           set(e, CURLOPT_BUFFERSIZE, receiveBuffer) &&
           // A proxy's answer to CONNECT is not the server's response.
           set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
           set(e, CURLOPT_HEADERFUNCTION, &onHeader) && set(e, CURLOPT_HEADERDATA, &t) &&
           set(e, CURLOPT_WRITEFUNCTION, &onBody) && set(e, CURLOPT_WRITEDATA, &t) &&
           set(e, CURLOPT_ERRORBUFFER, t.errors);
}

bool setVerbAndBody(Transfer& t, const std::string& verb) {
    CURL* e = t.easy;
    if (verb == "GET" && t.body.empty())
        return set(e, CURLOPT_HTTPGET, 1L);
    if (verb == "HEAD" && t.body.empty())
        return set(e, CURLOPT_NOBODY, 1L);
    // Any other verb, or a body: the bytes as given, with their length (0 for none).
    return set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size())) &&
           set(e, CURLOPT_POSTFIELDS, t.body.data()) &&
           (verb == "POST" || set(e, CURLOPT_CUSTOMREQUEST, verb.c_str()));
}

bool setHeaders(Transfer& t, const std::string& text) {
    bool contentType = false;
    const auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(t.headers, line.c_str());
        if (next)
            t.headers = next;
        return next != nullptr;
    };
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            continue;
        contentType = contentType || startsWithIgnoringCase(line, "Content-Type:");
        if (!add(line))
            return false;
    }
    // Only the headers given travel: no "Expect: 100-continue", and no form content type
    // that curl would otherwise announce for a POST. (Accept is always among those given,
    // replacing curl's "*/*".)
    if (!add("Expect:") || (!contentType && !add("Content-Type:")))
        return false;
    return set(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

std::string failureDetail(CURLcode code, const char* errors) {
    std::string detail = "libcurl error " + std::to_string(static_cast<int>(code)) + " (" +
                         curl_easy_strerror(code) + ")";
    if (errors[0] != '\0')
        detail += ": " + std::string(errors);
    return detail;
}

} // namespace

struct Transfers {
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::string userAgent;
    std::map<std::uint64_t, std::unique_ptr<Transfer>> running;
    std::set<std::string> multiplexed; // the servers that answered over HTTP/2
    std::uint64_t last = 0;
};

namespace {

// How a finished transfer ended. Some failures still mean that the server answered, and
// WinHTTP hands such an answer to the caller as a response whose status is 0: a status line
// curl cannot read (CURLE_WEIRD_SERVER_REPLY, or CURLE_UNSUPPORTED_PROTOCOL for what would be
// an HTTP/0.9 reply).
TransferEnd endOf(Transfer& t, CURLcode code) {
    if (!t.headDone && !t.stopped &&
        (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL)) {
        t.head = {};
        t.headDone = true;
        return {t.id, t.sink->head(t.head), {}};
    }
    if (code == CURLE_OK && !t.headDone && !t.stopped && !deliverHead(t))
        return {t.id, false, {}};
    if (code == CURLE_OK && !t.stopped)
        return {t.id, true, {}};
    return {t.id, false, t.stopped ? std::string() : failureDetail(code, t.errors)};
}

void remove(Transfers& transfers, std::uint64_t id) {
    const auto found = transfers.running.find(id);
    if (found == transfers.running.end())
        return;
    curl_multi_remove_handle(transfers.multi, found->second->easy);
    transfers.running.erase(found);
}

} // namespace

Transfers* openTransfers(const char* userAgent) {
    if (!globalInit())
        return nullptr;
    auto transfers = std::make_unique<Transfers>();
    transfers->userAgent = userAgent ? userAgent : "";
    transfers->multi = curl_multi_init();
    transfers->share = curl_share_init();
    if (!transfers->multi || !transfers->share) {
        closeTransfers(transfers.release());
        return nullptr;
    }
    curl_share_setopt(transfers->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(transfers->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_multi_setopt(transfers->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(kConnectionsPerHost));
    curl_multi_setopt(transfers->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(transfers->multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                      static_cast<long>(kStreamsPerConnection));
    return transfers.release();
}

void closeTransfers(Transfers* transfers) {
    if (!transfers)
        return;
    while (!transfers->running.empty())
        remove(*transfers, transfers->running.begin()->first);
    if (transfers->multi)
        curl_multi_cleanup(transfers->multi);
    if (transfers->share)
        curl_share_cleanup(transfers->share);
    delete transfers;
}

std::uint64_t startTransfer(Transfers& transfers, const TransferRequest& request,
                            const TransferSink& sink) {
    auto t = std::make_unique<Transfer>();
    t->id = ++transfers.last;
    t->sink = &sink;
    t->body = request.body;
    t->server = std::string(request.secure ? "https://" : "http://") + request.host + ":" +
                std::to_string(request.port);
    t->url = t->server + request.target;
    t->multiplexed = &transfers.multiplexed;
    const long receiveBuffer =
        transfers.multiplexed.contains(t->server) ? kMultiplexedReceiveBuffer : kReceiveBuffer;
    t->easy = curl_easy_init();
    if (!t->easy || !configure(*t, transfers.userAgent, receiveBuffer) ||
        !set(t->easy, CURLOPT_SHARE, transfers.share) ||
        // Over TLS, wait for a connection that may turn out to multiplex rather than open
        // another; plain http is HTTP/1.1, where waiting would only queue the transfers.
        !set(t->easy, CURLOPT_PIPEWAIT, request.secure ? 1L : 0L) ||
        !setVerbAndBody(*t, request.verb) || !setHeaders(*t, request.headers) ||
        curl_multi_add_handle(transfers.multi, t->easy) != CURLM_OK)
        return 0;
    const std::uint64_t id = t->id;
    transfers.running.emplace(id, std::move(t));
    return id;
}

void abandonTransfer(Transfers& transfers, std::uint64_t id) {
    remove(transfers, id);
}

std::vector<TransferEnd> runTransfers(Transfers& transfers, int waitMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<TransferEnd> ends;
    while (!transfers.running.empty()) {
        int running = 0;
        curl_multi_perform(transfers.multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(transfers.multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const CURLcode code = message->data.result;
            for (auto& [id, t] : transfers.running) {
                if (t->easy == message->easy_handle) {
                    ends.push_back(endOf(*t, code));
                    break;
                }
            }
        }
        for (const TransferEnd& end : ends)
            remove(transfers, end.id);
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!ends.empty() || remaining.count() <= 0)
            break;
        // Wakes up when a socket is ready; curl's own time-outs bound the whole wait.
        curl_multi_poll(transfers.multi, nullptr, 0, static_cast<int>(remaining.count()), nullptr);
    }
    return ends;
}

} // namespace kelvard

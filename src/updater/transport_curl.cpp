// The HTTP steps over libcurl's multi interface, driven on the calling thread.
//
// The exchange keeps WinHTTP's rhythm: httpSend starts the transfer, httpReceiveResponse
// performs it until the final response's headers are complete (redirects followed), and
// httpReceiveBody performs it to its end, handing each piece of the body to the caller
// straight from curl's own buffer. Body bytes that arrive with the headers wait in the
// exchange's buffer until then. No threads; curl only runs inside these calls.
#include "updater/transport.h"

#include "common/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace kelvard {

struct HttpExchange {
    std::string userAgent;
    KeepResponsive keepResponsive; // called while a step waits for the peer
    std::string host;              // brackets kept for IPv6 literals
    std::uint16_t port = 0;
    std::string verb;
    std::string url;
    std::string requestBody; // curl reads it in place while the transfer runs
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool added = false; // the easy handle is in the multi handle

    // The response as the callbacks see it.
    bool headersComplete = false;
    bool redirecting = false; // this header block names a Location that curl will follow
    std::optional<std::string> blockLength; // Content-Length of the current header block
    std::uint32_t status = 0;
    std::optional<std::string> contentLength;
    std::string buffer;             // body bytes that arrived before the caller took the body
    const BodySink* sink = nullptr; // the caller taking the body, while it does
    bool stopped = false;           // the sink refused a piece
    bool paused = false;
    bool answerWithoutBody = false; // see answeredAnyway
    bool done = false;
    CURLcode outcome = CURLE_OK;
    char errors[CURL_ERROR_SIZE] = {}; // curl's own words for the failure, when it has any
};

namespace {

// Body bytes held back before the transfer pauses until the caller takes the body.
constexpr std::size_t kBufferLimit = 1 << 20;
// curl's receive buffer. Large pieces mean few system calls per gigabyte (a quarter less
// processor time for a large download than 256 KiB); a mebibyte still sits in a core's cache
// while the caller hashes and writes it.
constexpr long kReceiveBuffer = 1024 * 1024;
// WinHTTP queries the length into 32 UTF-16 units, its terminator included.
constexpr std::size_t kLengthTextLimit = 32;

bool globalInit() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimSpace(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The request target carries only printable ASCII; anything else is sent percent-encoded so
// the server decodes it back to the path as listed. '%' itself stays: the path may be
// encoded already.
std::string encodeTarget(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kUnsafe.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Splits "host[:port]" (user information already removed). The host keeps the brackets of
// an IPv6 literal, which the URL handed to curl needs.
bool splitAuthority(std::string_view authority, bool secure, std::string& host,
                    std::uint16_t& port) {
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close < 2)
            return false;
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        if (!rest.empty())
            portText = rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '<' || c == '>' || c == '"')
            return false;
    }
    port = secure ? 443 : 80;
    if (portText.empty()) // "host:" names no port: the scheme's default
        return true;
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long value = std::stoul(std::string(portText));
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// --- curl callbacks ---------------------------------------------------------------------

// The current header block is the final response.
void finishHeaders(HttpExchange& x) {
    long code = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    x.headersComplete = true;
    x.status = static_cast<std::uint32_t>(code);
    x.contentLength = x.blockLength;
}

// Header lines of every response, redirects and interim answers included. A block ends at
// its empty line; the final response is the first complete block that curl will not follow.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<HttpExchange*>(user);
    const std::size_t bytes = size * count;
    if (x.headersComplete)
        return bytes; // trailers of a chunked body
    const std::string_view line(data, bytes);
    if (startsWithIgnoringCase(line, "HTTP/")) {
        x.redirecting = false;
        x.blockLength.reset();
        return bytes;
    }
    if (trimSpace(line).empty()) {
        long code = 0;
        curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code >= 100 && code <= 199;
        if (!interim && !x.redirecting)
            finishHeaders(x);
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimSpace(line.substr(colon + 1));
    long code = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    // curl follows a 3xx that names a non-empty Location, and only then.
    if (equalsIgnoringCase(name, "Location") && code >= 300 && code <= 399 && !value.empty())
        x.redirecting = true;
    // WinHTTP reports the first Content-Length of the response.
    if (equalsIgnoringCase(name, "Content-Length") && !x.blockLength)
        x.blockLength = std::string(value);
    return bytes;
}

// Body bytes of the final response only (curl discards the bodies of redirects it follows).
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<HttpExchange*>(user);
    const std::size_t bytes = size * count;
    if (!x.headersComplete)
        finishHeaders(x);
    if (x.sink) {
        if ((*x.sink)(data, bytes))
            return bytes;
        x.stopped = true;
        return 0; // anything but `bytes` ends the transfer
    }
    if (x.buffer.size() >= kBufferLimit) {
        x.paused = true;
        return CURL_WRITEFUNC_PAUSE; // curl keeps these bytes and offers them again
    }
    x.buffer.append(data, bytes);
    return bytes;
}

// --- driving the transfer ---------------------------------------------------------------

void collectOutcome(HttpExchange& x) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(x.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == x.easy) {
            x.done = true;
            x.outcome = message->data.result;
        }
    }
    // A complete transfer whose last header block looked like a redirect that curl did not
    // take still answered with that block.
    if (x.done && x.outcome == CURLE_OK && !x.headersComplete)
        finishHeaders(x);
}

// Performs the transfer until `ready` holds or the transfer has ended.
template <typename Ready> void perform(HttpExchange& x, Ready ready) {
    while (!x.done && !ready()) {
        int running = 0;
        if (curl_multi_perform(x.multi, &running) != CURLM_OK) {
            x.done = true;
            x.outcome = CURLE_RECV_ERROR;
            return;
        }
        collectOutcome(x);
        if (x.done || ready())
            return;
        // Wakes up when the socket is ready, and at least once a frame for the window;
        // curl's own time-outs bound the whole wait.
        curl_multi_poll(x.multi, nullptr, 0, kResponsiveWaitMs, nullptr);
        if (x.keepResponsive)
            x.keepResponsive();
    }
}

// Some failures still mean that the server answered, and WinHTTP hands such an answer to
// the caller as a response:
// - a status line curl cannot read (CURLE_WEIRD_SERVER_REPLY, or CURLE_UNSUPPORTED_PROTOCOL
//   for what would be an HTTP/0.9 reply): a response whose status is 0, so the exchange
//   ends as "HTTP 0 from <url>" rather than as a server that did not respond;
// - a redirect that is not followed (from https to http, or to another scheme,
//   CURLE_UNSUPPORTED_PROTOCOL): the 3xx response itself, without its body.
bool answeredAnyway(const HttpExchange& x) {
    return x.done &&
           (x.outcome == CURLE_WEIRD_SERVER_REPLY || x.outcome == CURLE_UNSUPPORTED_PROTOCOL);
}

bool responseArrived(HttpExchange& x) {
    if (!x.headersComplete && answeredAnyway(x)) {
        finishHeaders(x);
        x.contentLength.reset(); // its body is not handed out
        x.answerWithoutBody = true;
    }
    return x.headersComplete;
}

template <typename T> bool set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configure(HttpExchange& x, bool secure) {
    CURL* e = x.easy;
    return set(e, CURLOPT_URL, x.url.c_str()) && set(e, CURLOPT_PATH_AS_IS, 1L) &&
           set(e, CURLOPT_USERAGENT, x.userAgent.c_str()) &&
           set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
           set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
           // WinHTTP follows redirects, but never from https down to http.
           set(e, CURLOPT_FOLLOWLOCATION, 1L) && set(e, CURLOPT_MAXREDIRS, 10L) &&
           set(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") &&
           // WinHTTP's defaults: 60 s to connect, 30 s without a received byte.
           set(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutSeconds)) &&
           set(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kSlowestRate)) &&
           set(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kSlowWindowSeconds)) &&
           set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
           set(e, CURLOPT_NOSIGNAL, 1L) &&
           // Every exchange stands alone, as a fresh WinHTTP session does.
           set(e, CURLOPT_FRESH_CONNECT, 1L) && set(e, CURLOPT_FORBID_REUSE, 1L) &&
           set(e, CURLOPT_BUFFERSIZE, kReceiveBuffer) &&
           // A proxy's answer to CONNECT is not the server's response.
           set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
           set(e, CURLOPT_HEADERFUNCTION, &onHeader) && set(e, CURLOPT_HEADERDATA, &x) &&
           set(e, CURLOPT_WRITEFUNCTION, &onBody) && set(e, CURLOPT_WRITEDATA, &x) &&
           set(e, CURLOPT_ERRORBUFFER, x.errors);
}

bool setVerbAndBody(HttpExchange& x) {
    CURL* e = x.easy;
    if (x.verb == "GET" && x.requestBody.empty())
        return set(e, CURLOPT_HTTPGET, 1L);
    if (x.verb == "HEAD" && x.requestBody.empty())
        return set(e, CURLOPT_NOBODY, 1L);
    // Any other verb, or a body: the bytes as given, with their length (0 for none).
    return set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.requestBody.size())) &&
           set(e, CURLOPT_POSTFIELDS, x.requestBody.data()) &&
           (x.verb == "POST" || set(e, CURLOPT_CUSTOMREQUEST, x.verb.c_str()));
}

bool setHeaders(HttpExchange& x, const std::string& text) {
    bool contentType = false;
    const auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(x.headers, line.c_str());
        if (next)
            x.headers = next;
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
    return set(x.easy, CURLOPT_HTTPHEADER, x.headers);
}

} // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    const std::string_view scheme(url.data(), schemeEnd);
    bool isSecure = false;
    if (equalsIgnoringCase(scheme, "https"))
        isSecure = true;
    else if (!equalsIgnoringCase(scheme, "http"))
        return std::nullopt;

    std::string_view rest(url);
    rest.remove_prefix(schemeEnd + 3);
    rest = rest.substr(0, rest.find('#')); // the fragment never leaves the client
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string pathText(authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd));
    if (pathText.empty() || pathText.front() != '/')
        pathText = '/' + pathText; // not insert(): GCC 12 warns falsely about it at -O3
    // User information is accepted and dropped: no credentials are ever sent.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string hostText;
    std::uint16_t portValue = 0;
    if (!splitAuthority(authority, isSecure, hostText, portValue))
        return std::nullopt;
    // WinHTTP's buffers hold 256 and 2048 UTF-16 units, terminator included.
    UrlParts parts{utf16(hostText), portValue, utf16(pathText), isSecure};
    if (parts.host.size() > 255 || parts.path.size() > 2047)
        return std::nullopt;
    return parts;
}

HttpExchange* httpOpenSession(const char* userAgent, const KeepResponsive& keepResponsive) {
    if (!globalInit())
        return nullptr;
    auto* exchange = new HttpExchange;
    exchange->userAgent = userAgent ? userAgent : "";
    exchange->keepResponsive = keepResponsive;
    return exchange;
}

bool httpConnect(HttpExchange& exchange, const std::u16string& host, std::uint16_t port) {
    // Like WinHttpConnect this only names the peer; the connection is made when sending.
    exchange.host = utf8(host);
    exchange.port = port;
    return !exchange.host.empty();
}

bool httpOpenRequest(HttpExchange& exchange, const std::string& verb, const std::u16string& path,
                     bool secure) {
    if (exchange.host.empty() || verb.empty())
        return false;
    exchange.verb = verb;
    exchange.url = std::string(secure ? "https://" : "http://") + exchange.host + ":" +
                   std::to_string(exchange.port) + encodeTarget(utf8(path));
    // curl must accept the URL as built; otherwise the request cannot be formed.
    CURLU* parsed = curl_url();
    const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, exchange.url.c_str(),
                                              CURLU_PATH_AS_IS) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid)
        return false;
    exchange.multi = curl_multi_init();
    exchange.easy = curl_easy_init();
    return exchange.multi && exchange.easy && configure(exchange, secure);
}

bool httpSend(HttpExchange& exchange, const std::string& headers, const std::string& body) {
    if (!exchange.easy || exchange.added)
        return false;
    exchange.requestBody = body;
    if (!setVerbAndBody(exchange) || !setHeaders(exchange, headers))
        return false;
    if (curl_multi_add_handle(exchange.multi, exchange.easy) != CURLM_OK)
        return false;
    exchange.added = true;
    // Sending and waiting for the answer are one transfer here; a peer that cannot be reached
    // shows up as a transfer that ended before any response.
    perform(exchange, [&] { return responseArrived(exchange); });
    return responseArrived(exchange) || !exchange.done;
}

bool httpReceiveResponse(HttpExchange& exchange) {
    if (!exchange.added)
        return false;
    perform(exchange, [&] { return responseArrived(exchange); });
    return responseArrived(exchange);
}

std::uint32_t httpStatus(HttpExchange& exchange) {
    return exchange.status;
}

bool httpContentLength(HttpExchange& exchange, std::u16string& text) {
    if (!exchange.contentLength || exchange.contentLength->size() >= kLengthTextLimit)
        return false;
    text.clear();
    for (const char c : *exchange.contentLength) // header bytes, read as Latin-1
        text += static_cast<char16_t>(static_cast<unsigned char>(c));
    return true;
}

bool httpReceiveBody(HttpExchange& exchange, const BodySink& sink) {
    if (!exchange.added)
        return false;
    if (!exchange.buffer.empty()) {
        const std::string early = std::move(exchange.buffer);
        exchange.buffer.clear();
        if (!sink(early.data(), early.size()))
            return false;
    }
    exchange.sink = &sink;
    if (exchange.paused) {
        exchange.paused = false;
        curl_easy_pause(exchange.easy, CURLPAUSE_CONT); // delivers what curl held back
    }
    perform(exchange, [] { return false; });
    exchange.sink = nullptr;
    // A clean end, or a transfer that broke (reset, short body) or was stopped.
    return !exchange.stopped && (exchange.outcome == CURLE_OK || exchange.answerWithoutBody);
}

std::string httpFailureDetail(HttpExchange& exchange) {
    if (exchange.outcome == CURLE_OK)
        return {};
    std::string detail = "libcurl error " + std::to_string(static_cast<int>(exchange.outcome)) +
                         " (" + curl_easy_strerror(exchange.outcome) + ")";
    if (exchange.errors[0] != '\0')
        detail += ": " + std::string(exchange.errors);
    return detail;
}

void httpClose(HttpExchange* exchange) {
    if (!exchange)
        return;
    if (exchange->added)
        curl_multi_remove_handle(exchange->multi, exchange->easy);
    if (exchange->easy)
        curl_easy_cleanup(exchange->easy);
    if (exchange->multi)
        curl_multi_cleanup(exchange->multi);
    curl_slist_free_all(exchange->headers);
    delete exchange;
}

} // namespace kelvard

// The HTTP seam over WinHTTP: the default proxy configuration, no options; time-outs,
// redirects and certificate checks are WinHTTP's own defaults.
//
// WinHTTP runs in its asynchronous mode, so that no step holds the window's thread: each step
// that talks to the peer (send, receive, available, read) is started, and the thread then waits
// for its completion while the window's messages go on being handled. The completion arrives
// on one of WinHTTP's own threads, in onStatus, which only notes the outcome in the exchange
// and signals an event; everything else runs on the caller's thread, one step at a time.
#include "updater/transport.h"

#include "common/text.h"
#include "common/wait_win32.h"
#include "common/wide_win32.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace kelvard {

struct HttpExchange {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    KeepResponsive keepResponsive;
    // Signalled by onStatus when the step under way completes (auto-reset), and once the
    // request handle is closed for good (manual reset): no notification follows that one.
    HANDLE completed = nullptr;
    HANDLE closed = nullptr;
    // Kept while a send may still read them.
    std::wstring headers;
    std::string body;
    // The step's outcome, written by onStatus before it signals `completed`.
    std::atomic<bool> failed = false;
    std::atomic<DWORD> count = 0; // bytes available, or bytes read
    // For the log: the error of the step that failed, and the certificate checks that did.
    std::atomic<DWORD> error = 0;
    std::atomic<DWORD> secureFailure = 0;
};

namespace {

// Each buffer also holds the terminator: hosts of up to 255 units, paths of up to 2047.
constexpr DWORD kHostUnits = 256;
constexpr DWORD kPathUnits = 2048;
// Content-Length as text: 32 units, terminator included.
constexpr DWORD kLengthUnits = 32;

// WinHTTP's notifications for the request handle, on a thread of WinHTTP's.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD length) {
    auto* x = reinterpret_cast<HttpExchange*>(context);
    if (!x)
        return;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x->count = *static_cast<const DWORD*>(information);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x->count = length;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x->error = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
        x->failed = true;
        break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        x->secureFailure = *static_cast<const DWORD*>(information);
        return; // the request error that follows completes the step
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        SetEvent(x->closed);
        return;
    default:
        return; // progress notes that complete no step
    }
    SetEvent(x->completed);
}

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                 WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

// WinHTTP's names for the errors a launcher meets, as support will search for them.
const char* errorName(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
        return "ERROR_WINHTTP_TIMEOUT";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "ERROR_WINHTTP_NAME_NOT_RESOLVED";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "ERROR_WINHTTP_CANNOT_CONNECT";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "ERROR_WINHTTP_CONNECTION_ERROR";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "ERROR_WINHTTP_INVALID_SERVER_RESPONSE";
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return "ERROR_WINHTTP_REDIRECT_FAILED";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "ERROR_WINHTTP_SECURE_FAILURE";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "ERROR_WINHTTP_SECURE_CERT_CN_INVALID";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return "ERROR_WINHTTP_SECURE_INVALID_CA";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return "ERROR_WINHTTP_SECURE_INVALID_CERT";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "ERROR_WINHTTP_SECURE_CERT_REVOKED";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "ERROR_WINHTTP_OPERATION_CANCELLED";
    default:
        return "";
    }
}

// Which certificate checks failed, from the flags of a secure failure.
std::string certificateChecks(DWORD flags) {
    const struct {
        DWORD flag;
        const char* words;
    } kChecks[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         "the certificate has expired or is not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate is for another host"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "the certificate's issuer is not trusted"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate was revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "the certificate is not for servers"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed"},
    };
    std::string words;
    for (const auto& check : kChecks) {
        if (flags & check.flag)
            words += (words.empty() ? "" : ", ") + std::string(check.words);
    }
    return words;
}

// Waits for the step that `started` began; true when it completed without an error.
bool completes(HttpExchange& x, BOOL started) {
    if (!started) {
        x.error = GetLastError();
        return false;
    }
    if (!waitResponsive(x.completed, x.keepResponsive))
        return false;
    return !x.failed;
}

// Starts a step: its outcome is not yet known.
HttpExchange& fresh(HttpExchange& x) {
    x.failed = false;
    x.count = 0;
    return x;
}

// Closes the request and waits until WinHTTP has let go of the exchange. A close that never
// completes (it should not happen) leaves the exchange allocated rather than freed under a
// notification still to come.
bool closeRequest(HttpExchange& x) {
    if (!x.request)
        return true;
    WinHttpCloseHandle(x.request);
    x.request = nullptr;
    return WaitForSingleObject(x.closed, 10000) == WAIT_OBJECT_0;
}

} // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
    const std::wstring text = wide(utf16(url));
    wchar_t hostBuffer[kHostUnits] = {};
    wchar_t pathBuffer[kPathUnits] = {};
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostBuffer;
    parts.dwHostNameLength = kHostUnits;
    parts.lpszUrlPath = pathBuffer;
    parts.dwUrlPathLength = kPathUnits;
    if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts))
        return std::nullopt;
    return UrlParts{std::u16string(hostBuffer, hostBuffer + parts.dwHostNameLength), parts.nPort,
                    std::u16string(pathBuffer, pathBuffer + parts.dwUrlPathLength),
                    parts.nScheme == INTERNET_SCHEME_HTTPS};
}

HttpExchange* httpOpenSession(const char* userAgent, const KeepResponsive& keepResponsive) {
    const std::wstring agent = wide(utf16(userAgent));
    HINTERNET session =
        WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session)
        return nullptr;
    // The defaults, said once for both builds (transport.h); name resolution keeps its own.
    WinHttpSetTimeouts(session, 0, kConnectTimeoutSeconds * 1000, kReceiveTimeoutSeconds * 1000,
                       kReceiveTimeoutSeconds * 1000);
    auto* exchange = new HttpExchange;
    exchange->session = session;
    exchange->keepResponsive = keepResponsive;
    exchange->completed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    exchange->closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!exchange->completed || !exchange->closed) {
        httpClose(exchange);
        return nullptr;
    }
    return exchange;
}

bool httpConnect(HttpExchange& exchange, const std::u16string& host, std::uint16_t port) {
    const std::wstring name = wide(host);
    exchange.connection = WinHttpConnect(exchange.session, name.c_str(), port, 0);
    return exchange.connection != nullptr;
}

bool httpOpenRequest(HttpExchange& exchange, const std::string& verb, const std::u16string& path,
                     bool secure) {
    const std::wstring method = wide(utf16(verb));
    const std::wstring object = wide(path);
    exchange.request = WinHttpOpenRequest(exchange.connection, method.c_str(), object.c_str(),
                                          nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          secure ? WINHTTP_FLAG_SECURE : 0);
    if (!exchange.request)
        return false;
    // Every notification of the request, its closing included, carries the exchange.
    HttpExchange* context = &exchange;
    return WinHttpSetOption(exchange.request, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                            sizeof(context)) &&
           WinHttpSetStatusCallback(exchange.request, onStatus, kNotifications, 0) !=
               WINHTTP_INVALID_STATUS_CALLBACK;
}

bool httpSend(HttpExchange& exchange, const std::string& headers, const std::string& body) {
    HttpExchange& x = fresh(exchange);
    x.headers = wide(utf16(headers));
    x.body = body;
    const DWORD length = static_cast<DWORD>(x.body.size());
    // An empty body is sent as no data at all, not as a pointer to nothing.
    void* data = x.body.empty() ? WINHTTP_NO_REQUEST_DATA : x.body.data();
    // A header length of -1 tells WinHTTP that the text ends at its terminator.
    return completes(x, WinHttpSendRequest(x.request, x.headers.c_str(), static_cast<DWORD>(-1),
                                           data, length, length, reinterpret_cast<DWORD_PTR>(&x)));
}

bool httpReceiveResponse(HttpExchange& exchange) {
    HttpExchange& x = fresh(exchange);
    return completes(x, WinHttpReceiveResponse(x.request, nullptr));
}

std::uint32_t httpStatus(HttpExchange& exchange) {
    // Preset to 0, so an unreadable status line reads as 0 whatever the query reports.
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(exchange.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
}

bool httpContentLength(HttpExchange& exchange, std::u16string& text) {
    wchar_t buffer[kLengthUnits] = {};
    DWORD size = sizeof(buffer);
    if (!WinHttpQueryHeaders(exchange.request, WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    // On success the size is the text's in bytes, terminator not counted.
    const std::size_t units = std::min<std::size_t>(size / sizeof(wchar_t), kLengthUnits - 1);
    text.assign(buffer, buffer + units);
    return true;
}

namespace {

// In the asynchronous mode the counts come with the completion, never through the call.
bool available(HttpExchange& exchange, std::size_t& count) {
    HttpExchange& x = fresh(exchange);
    if (!completes(x, WinHttpQueryDataAvailable(x.request, nullptr)))
        return false;
    count = x.count;
    return true;
}

bool read(HttpExchange& exchange, char* buffer, std::size_t size, std::size_t& count) {
    HttpExchange& x = fresh(exchange);
    const DWORD room = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (!completes(x, WinHttpReadData(x.request, buffer, room, nullptr)))
        return false;
    count = x.count;
    return true;
}

} // namespace

// WinHTTP reads into the caller's memory: each chunk is asked for in the size that is ready.
bool httpReceiveBody(HttpExchange& exchange, const BodySink& sink) {
    std::vector<char> chunk;
    for (;;) {
        std::size_t ready = 0;
        if (!available(exchange, ready))
            return false;
        if (ready == 0)
            return true;
        if (chunk.size() < ready)
            chunk.resize(ready);
        std::size_t count = 0;
        if (!read(exchange, chunk.data(), ready, count))
            return false;
        if (count > 0 && !sink(chunk.data(), count))
            return false;
    }
}

std::string httpFailureDetail(HttpExchange& exchange) {
    const DWORD error = exchange.error;
    if (error == 0)
        return {};
    std::string detail = "WinHTTP error " + std::to_string(error);
    if (const std::string name = errorName(error); !name.empty())
        detail += " " + name;
    if (const std::string checks = certificateChecks(exchange.secureFailure); !checks.empty())
        detail += ": " + checks;
    return detail;
}

void httpClose(HttpExchange* exchange) {
    if (!exchange)
        return;
    const bool released = closeRequest(*exchange);
    if (exchange->connection)
        WinHttpCloseHandle(exchange->connection);
    if (exchange->session)
        WinHttpCloseHandle(exchange->session);
    if (!released)
        return; // a notification may still come: the exchange must stay valid for it
    for (HANDLE event : {exchange->completed, exchange->closed})
        if (event)
            CloseHandle(event);
    delete exchange;
}

} // namespace kelvard

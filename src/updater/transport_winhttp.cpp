// The HTTP seam over WinHTTP: synchronous use, the default proxy configuration, no options.
// Time-outs, redirects and certificate checks are WinHTTP's own defaults.
#include "updater/transport.h"

#include "common/text.h"
#include "common/wide_win32.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>

namespace kelvard {

struct HttpExchange {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
};

namespace {

// Each buffer also holds the terminator: hosts of up to 255 units, paths of up to 2047.
constexpr DWORD kHostUnits = 256;
constexpr DWORD kPathUnits = 2048;
// Content-Length as text: 32 units, terminator included.
constexpr DWORD kLengthUnits = 32;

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

HttpExchange* httpOpenSession(const char* userAgent, const KeepResponsive&) {
    const std::wstring agent = wide(utf16(userAgent));
    HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        return nullptr;
    return new HttpExchange{session};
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
    return exchange.request != nullptr;
}

bool httpSend(HttpExchange& exchange, const std::string& headers, const std::string& body) {
    const std::wstring text = wide(utf16(headers));
    const DWORD length = static_cast<DWORD>(body.size());
    // An empty body is sent as no data at all, not as a pointer to nothing.
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    // A header length of -1 tells WinHTTP that the text ends at its terminator.
    return WinHttpSendRequest(exchange.request, text.c_str(), static_cast<DWORD>(-1), data, length,
                              length, 0) != FALSE;
}

bool httpReceiveResponse(HttpExchange& exchange) {
    return WinHttpReceiveResponse(exchange.request, nullptr) != FALSE;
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

bool httpAvailable(HttpExchange& exchange, std::size_t& count) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(exchange.request, &available))
        return false;
    count = available;
    return true;
}

bool httpRead(HttpExchange& exchange, char* buffer, std::size_t size, std::size_t& read) {
    DWORD received = 0;
    const DWORD room = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (!WinHttpReadData(exchange.request, buffer, room, &received))
        return false;
    read = received;
    return true;
}

void httpClose(HttpExchange* exchange) {
    if (!exchange)
        return;
    if (exchange->request)
        WinHttpCloseHandle(exchange->request);
    if (exchange->connection)
        WinHttpCloseHandle(exchange->connection);
    if (exchange->session)
        WinHttpCloseHandle(exchange->session);
    delete exchange;
}

} // namespace kelvard

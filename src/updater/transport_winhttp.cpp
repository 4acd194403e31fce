// The transfer engine over WinHTTP in its asynchronous mode.
//
// WinHTTP does the talking on its own threads and reports each completed step to onStatus,
// which only queues the notification and signals an event: no sink, no WinHTTP call and no
// record of ours is touched there but the queue. runTransfers takes the queue on the caller's
// thread and moves each transfer to its next step: send, receive the head, then read the body
// chunk by chunk until a read brings nothing. Requests go out through one connection handle per
// host and port, kept for the session's life, so that WinHTTP's pool keeps the connections
// alive between transfers.
//
// A transfer's record is what WinHTTP holds as the request's context and what a pending read
// writes into, so it lives until WinHTTP says it has let go of the request handle
// (WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING), however early the transfer ended.
//
// The proxy follows the system's and the user's settings as updater/proxy.h decides: the
// session is opened for it, and where origins are looked up each request is given its route.
#include "updater/transport.h"

#include "updater/proxy_winhttp.h"

#include "common/text.h"
#include "common/wide_win32.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvard {

namespace {

using Clock = std::chrono::steady_clock;

// The most one read takes. Each read asks for what WinHTTP has ready, which is rarely more.
constexpr DWORD kReadRoom = 256 * 1024;
// How long closeTransfers waits for WinHTTP to let go of the requests it closes.
constexpr int kClosingWaitMs = 10000;

struct Transfer;

// A notification as WinHTTP's thread queued it for the caller's thread.
struct Note {
    Transfer* transfer;
    DWORD status;
    DWORD value; // bytes available or read, the request's error, or the certificate flags
};

struct Connection;

// Waiting for a place on its connection, sent and under way, or over (ended or abandoned) and
// waiting only for WinHTTP to let go of it.
enum class Stage { Waiting, Running, Over };

struct Transfer {
    Transfers* owner = nullptr;
    std::uint64_t id = 0;
    HINTERNET request = nullptr;
    Connection* connection = nullptr;
    const TransferSink* sink = nullptr;
    Stage stage = Stage::Waiting;
    // Kept while the send may still read them.
    std::wstring headers;
    std::string body;
    // Where a read writes, valid until the request handle is closed for good.
    std::unique_ptr<char[]> buffer;
    DWORD secureFailure = 0; // the certificate checks that failed, for the log
};

// One host and port. WinHTTP's own limit on connections to a server is not kept everywhere
// (Wine opens one for every request sent), so no more than kConnectionsPerHost requests are
// sent at once: the others wait here, in the order they were started.
struct Connection {
    HINTERNET handle = nullptr;
    int running = 0;
    std::deque<Transfer*> waiting;
};

} // namespace

struct Transfers {
    HINTERNET session = nullptr;
    std::wstring agent;
    ProxyRoutes proxyRoutes;
    HINTERNET lookupSession = nullptr;              // opened at the first lookup, kept for the run
    std::map<std::wstring, Connection> connections; // by "host:port"
    // Every record WinHTTP may still call back for, ended or not, by id.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> records;
    std::uint64_t lastId = 0;
    std::vector<TransferEnd> ended; // ends found outside runTransfers, reported by its next call
    bool wokeForMessages = false;   // the last wait ended for the window's messages

    // Shared with WinHTTP's threads.
    std::mutex mutex;
    std::deque<Note> queue;
    HANDLE queued = nullptr; // auto-reset: set after each note is queued
};

namespace {

// On a WinHTTP thread: queue and signal, nothing else.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD length) {
    auto* transfer = reinterpret_cast<Transfer*>(context);
    if (!transfer)
        return;
    DWORD value = 0;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        value = *static_cast<const DWORD*>(information);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        value = length;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        value = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        break;
    default:
        return; // progress notes that complete no step
    }
    // Signalled under the lock: once the caller's thread has taken a closing note it may free
    // everything, so nothing of the owner may be touched after the lock is let go.
    Transfers& owner = *transfer->owner;
    std::lock_guard lock(owner.mutex);
    owner.queue.push_back({transfer, status, value});
    SetEvent(owner.queued);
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
    case ERROR_WINHTTP_INVALID_URL:
        return "ERROR_WINHTTP_INVALID_URL";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        return "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW";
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

// "WinHTTP error N NAME: checks", for the log.
std::string failureDetail(DWORD error, DWORD secureFailure) {
    std::string detail = "WinHTTP error " + std::to_string(error);
    if (const std::string name = errorName(error); !name.empty())
        detail += " " + name;
    if (const std::string checks = certificateChecks(secureFailure); !checks.empty())
        detail += ": " + checks;
    return detail;
}

// ---- the session ----------------------------------------------------------------------------

void setNumber(HINTERNET handle, DWORD option, DWORD value) {
    WinHttpSetOption(handle, option, &value, sizeof(value));
}

void configureSession(HINTERNET session) {
    // The time-outs said once for both builds (transport.h); name resolution keeps its own.
    WinHttpSetTimeouts(session, 0, kConnectTimeoutSeconds * 1000, kReceiveTimeoutSeconds * 1000,
                       kReceiveTimeoutSeconds * 1000);
    setNumber(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, kConnectionsPerHost);
    setNumber(session, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, kConnectionsPerHost);
    // HTTP/2 where the system has it (Windows 10 1607 on); older systems and Wine refuse the
    // option and speak HTTP/1.1, which is as correct.
    setNumber(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);
}

// ---- the proxy ------------------------------------------------------------------------------

// Gives a request the route its origin's lookup found (proxy_winhttp.h).
bool setRoute(Transfers& transfers, HINTERNET handle, const TransferRequest& request) {
    if (!looksUpOrigins(transfers.proxyRoutes.plan))
        return true;
    const std::string origin = std::string(request.secure ? "https://" : "http://") + request.host +
                               ":" + std::to_string(request.port);
    const ProxyRoute route =
        routeFor(transfers.proxyRoutes, origin, origin + request.target,
                 [&transfers](const std::string& url, const ProxySource& source) {
                     if (!transfers.lookupSession)
                         transfers.lookupSession = openLookupSession(transfers.agent);
                     if (!transfers.lookupSession)
                         return ProxyFound{};
                     return lookUpProxy(transfers.lookupSession, url, source);
                 });
    return setProxyRoute(handle, route);
}

// The connection handle for a host and port: one for the session's life, so that requests to
// the same server share WinHTTP's pool of kept connections.
Connection* connectionFor(Transfers& transfers, const std::string& host, std::uint16_t port) {
    const std::wstring name = wide(utf16(host));
    const std::wstring key = name + L":" + std::to_wstring(port);
    if (auto found = transfers.connections.find(key); found != transfers.connections.end())
        return &found->second;
    HINTERNET handle = WinHttpConnect(transfers.session, name.c_str(), port, 0);
    if (!handle)
        return nullptr;
    return &transfers.connections.emplace(key, Connection{handle, 0, {}}).first->second;
}

// ---- one transfer's steps, on the caller's thread -------------------------------------------

void send(Transfers& transfers, Transfer& transfer);

// Sends what waits for a place on the connection.
void sendWaiting(Transfers& transfers, Connection& connection) {
    while (connection.running < kConnectionsPerHost && !connection.waiting.empty()) {
        Transfer& next = *connection.waiting.front();
        connection.waiting.pop_front();
        send(transfers, next);
    }
}

// Its sinks are not called again, and its handle is closed (after a clean end, WinHTTP keeps
// the connection for the next request); its place goes to a transfer waiting for one.
void stop(Transfers& transfers, Transfer& transfer) {
    Connection& connection = *transfer.connection;
    const Stage was = std::exchange(transfer.stage, Stage::Over);
    if (was == Stage::Over)
        return;
    WinHttpCloseHandle(transfer.request);
    if (was == Stage::Waiting) {
        std::erase(connection.waiting, &transfer);
        return;
    }
    --connection.running;
    sendWaiting(transfers, connection);
}

void end(Transfers& transfers, Transfer& transfer, bool clean, std::string detail) {
    transfers.ended.push_back({transfer.id, clean, std::move(detail)});
    stop(transfers, transfer);
}

// A step that could not even start ends the transfer with the system's error.
void started(Transfers& transfers, Transfer& transfer, BOOL ok) {
    if (!ok)
        end(transfers, transfer, false, failureDetail(GetLastError(), transfer.secureFailure));
}

// The body is read in two steps, asking what is ready and then reading that much. A read
// straight into a large buffer is four to eight times faster under Wine, but it completes only
// once the buffer is full: a slow body would reach the sink in rare large lumps and look silent
// to the pace the launcher asks of a transfer meanwhile.
void askForMore(Transfers& transfers, Transfer& transfer) {
    started(transfers, transfer, WinHttpQueryDataAvailable(transfer.request, nullptr));
}

void read(Transfers& transfers, Transfer& transfer, DWORD ready) {
    if (ready == 0) {
        end(transfers, transfer, true, {});
        return;
    }
    if (!transfer.buffer)
        transfer.buffer.reset(new char[kReadRoom]);
    started(transfers, transfer,
            WinHttpReadData(transfer.request, transfer.buffer.get(), std::min(ready, kReadRoom),
                            nullptr));
}

// A header's value as text; nullopt when the response has no such header. The first one of
// its name when there are several.
std::optional<std::string> headerText(HINTERNET request, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    // On success the size is the text's in bytes, terminator not counted.
    text.resize(size / sizeof(wchar_t));
    return utf8(std::u16string(text.begin(), text.end()));
}

ResponseHead responseHead(HINTERNET request) {
    ResponseHead head;
    // Preset to 0, so a status line without a number reads as 0 whatever the query reports.
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    head.status = status;
    head.contentLength = headerText(request, WINHTTP_QUERY_CONTENT_LENGTH);
    head.location = headerText(request, WINHTTP_QUERY_LOCATION);
    head.contentRange = headerText(request, WINHTTP_QUERY_CONTENT_RANGE);
    return head;
}

void headArrived(Transfers& transfers, Transfer& transfer) {
    if (!transfer.sink->head(responseHead(transfer.request))) {
        if (transfer.stage == Stage::Running) // the sink may have abandoned it already
            end(transfers, transfer, false, {});
        return;
    }
    if (transfer.stage == Stage::Running)
        askForMore(transfers, transfer);
}

void bodyArrived(Transfers& transfers, Transfer& transfer, DWORD count) {
    if (count == 0) {
        end(transfers, transfer, true, {});
        return;
    }
    if (!transfer.sink->body(transfer.buffer.get(), count)) {
        if (transfer.stage == Stage::Running)
            end(transfers, transfer, false, {});
        return;
    }
    if (transfer.stage == Stage::Running)
        askForMore(transfers, transfer);
}

// Moves a transfer on by one notification.
void handle(Transfers& transfers, const Note& note) {
    Transfer& transfer = *note.transfer;
    if (note.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        transfers.records.erase(transfer.id); // WinHTTP will not mention it again
        return;
    }
    if (transfer.stage != Stage::Running)
        return; // ended or abandoned: what was under way no longer matters
    switch (note.status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        started(transfers, transfer, WinHttpReceiveResponse(transfer.request, nullptr));
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        headArrived(transfers, transfer);
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        read(transfers, transfer, note.value);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        bodyArrived(transfers, transfer, note.value);
        break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        transfer.secureFailure = note.value; // the request error that follows ends it
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        end(transfers, transfer, false, failureDetail(note.value, transfer.secureFailure));
        break;
    default:
        break;
    }
}

// Handles every queued notification, in order. A sink may start or abandon transfers; their
// notifications wait for the next pass.
void handleQueued(Transfers& transfers) {
    std::deque<Note> notes;
    {
        std::lock_guard lock(transfers.mutex);
        notes.swap(transfers.queue);
    }
    for (const Note& note : notes)
        handle(transfers, note);
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits for a notification or the window's messages; true when the messages woke it. After a
// wake for messages the next wait lets them be: the caller drains them at most once a frame, and
// messages it left would otherwise end every wait at once.
bool waitForNotes(Transfers& transfers, int waitMs) {
    const DWORD wake = transfers.wokeForMessages ? 0 : QS_ALLINPUT;
    const DWORD woken =
        MsgWaitForMultipleObjects(1, &transfers.queued, FALSE, static_cast<DWORD>(waitMs), wake);
    transfers.wokeForMessages = woken == WAIT_OBJECT_0 + 1;
    return transfers.wokeForMessages;
}

// Opens the request on its host's connection and hands WinHTTP what it needs to call back.
bool openRequest(Transfers& transfers, Transfer& transfer, const TransferRequest& request) {
    transfer.connection = connectionFor(transfers, request.host, request.port);
    if (!transfer.connection)
        return false;
    const std::wstring verb = wide(utf16(request.verb));
    const std::wstring target = wide(utf16(request.target));
    // The target is percent-encoded already: WinHTTP must send it as it is.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (request.secure)
        flags |= WINHTTP_FLAG_SECURE;
    transfer.request =
        WinHttpOpenRequest(transfer.connection->handle, verb.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!transfer.request)
        return false;
    // Its proxy as looked up; every notification of the request, its closing included, carries
    // the record.
    Transfer* context = &transfer;
    if (!setRoute(transfers, transfer.request, request) ||
        !WinHttpSetOption(transfer.request, WINHTTP_OPTION_CONTEXT_VALUE, &context,
                          sizeof(context)) ||
        WinHttpSetStatusCallback(transfer.request, onStatus, kNotifications, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
        WinHttpCloseHandle(transfer.request); // no callback yet: nothing will come for it
        transfer.request = nullptr;
        return false;
    }
    // Redirects are followed above the seam, by the launcher's own rules; no cookie is kept.
    setNumber(transfer.request, WINHTTP_OPTION_DISABLE_FEATURE,
              WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES);
    return true;
}

void send(Transfers& transfers, Transfer& transfer) {
    transfer.stage = Stage::Running;
    ++transfer.connection->running;
    const DWORD length = static_cast<DWORD>(transfer.body.size());
    // An empty body is sent as no data at all, not as a pointer to nothing.
    void* data = transfer.body.empty() ? WINHTTP_NO_REQUEST_DATA : transfer.body.data();
    const wchar_t* headers =
        transfer.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : transfer.headers.c_str();
    started(transfers, transfer,
            WinHttpSendRequest(transfer.request, headers,
                               static_cast<DWORD>(transfer.headers.size()), data, length, length,
                               reinterpret_cast<DWORD_PTR>(&transfer)));
}

} // namespace

Transfers* openTransfers(const char* userAgent) {
    const std::wstring agent = wide(utf16(userAgent));
    const ProxyPlan plan = planProxy(readProxySettings());
    HINTERNET session = openProxiedSession(agent, plan);
    if (!session)
        return nullptr;
    HANDLE queued = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!queued) {
        WinHttpCloseHandle(session);
        return nullptr;
    }
    configureSession(session);
    auto* transfers = new Transfers;
    transfers->session = session;
    transfers->agent = agent;
    transfers->proxyRoutes.plan = plan;
    transfers->queued = queued;
    return transfers;
}

void closeTransfers(Transfers* transfers) {
    if (!transfers)
        return;
    for (auto& [key, connection] : transfers->connections)
        connection.waiting.clear(); // closed below with the rest, nothing to send them now
    for (auto& [id, record] : transfers->records) {
        if (record->stage != Stage::Over) {
            record->stage = Stage::Over;
            WinHttpCloseHandle(record->request);
        }
    }
    for (auto& [key, connection] : transfers->connections)
        WinHttpCloseHandle(connection.handle);
    WinHttpCloseHandle(transfers->session);
    if (transfers->lookupSession)
        WinHttpCloseHandle(transfers->lookupSession);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kClosingWaitMs);
    for (;;) {
        handleQueued(*transfers);
        if (transfers->records.empty())
            break;
        const int left = millisecondsUntil(deadline);
        if (left == 0)
            return; // a closing still to come would find the records gone: keep them
        WaitForSingleObject(transfers->queued, static_cast<DWORD>(left));
    }
    CloseHandle(transfers->queued);
    delete transfers;
}

std::uint64_t startTransfer(Transfers& transfers, const TransferRequest& request,
                            const TransferSink& sink) {
    auto record = std::make_unique<Transfer>();
    Transfer& transfer = *record;
    transfer.owner = &transfers;
    transfer.sink = &sink;
    if (!openRequest(transfers, transfer, request))
        return 0;
    transfer.id = ++transfers.lastId;
    transfer.headers = wide(utf16(request.headers));
    transfer.body = request.body;
    transfers.records.emplace(transfer.id, std::move(record));
    transfer.connection->waiting.push_back(&transfer);
    sendWaiting(transfers, *transfer.connection);
    return transfer.id;
}

void abandonTransfer(Transfers& transfers, std::uint64_t id) {
    // An end found but not yet reported is not reported either.
    std::erase_if(transfers.ended, [id](const TransferEnd& end) { return end.id == id; });
    if (auto found = transfers.records.find(id); found != transfers.records.end())
        stop(transfers, *found->second);
}

std::vector<TransferEnd> runTransfers(Transfers& transfers, int waitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        handleQueued(transfers);
        if (!transfers.ended.empty())
            break;
        const int left = millisecondsUntil(deadline);
        if (left == 0 || waitForNotes(transfers, left)) {
            handleQueued(transfers);
            break;
        }
    }
    return std::exchange(transfers.ended, {});
}

} // namespace kelvard

// The WinHTTP engine against a scripted server on 127.0.0.1 in this process: what goes on the
// wire, what the sinks hear, how transfers end, and the connections they share.
#include "platform.h"
#include "updater/proxy_winhttp.h"
#include "updater/transport.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvard {
namespace {

// One request as the server read it, and on which of its accepted connections.
struct Received {
    std::string head; // request line and header lines, as sent
    std::string body;
    // serve() fills this in, counting from 1 in order of acceptance.
    int connection = 0;
};

// Responses by request target.
using Script = std::map<std::string, std::string>;
// serve() cuts the marker out and never sends it, so a Content-Length beside it counts only the
// real bytes: "first" + kPause + "later" declares 10.
const std::string kPause = "<pause>";

// Answers each request with the response scripted for its target (a 404 otherwise); a target
// scripted as "hang" gets no answer, and a response holds back what follows kPause until
// resume() (or half a minute). Each accepted connection is served on its own thread for
// as many requests as it carries.
class ScriptedServer {
  public:
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back. The socket listens before the constructor returns, so a test can connect at once. The
    // thread starts in the body, when the members declared after acceptor_ that it uses are
    // initialised too.
    explicit ScriptedServer(Script responses) : responses_(std::move(responses)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int size = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        listen(listener_, 64);
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    // The order matters. Closing the listener makes accept fail and ends acceptAll(), and after
    // that join no new worker or socket can appear. Closing the open sockets then makes the
    // workers' recv fail, so that they leave serve(). The event goes last, since a worker may
    // still be waiting on it; one held at a pause delays the join until resume() or its time
    // limit.
    ~ScriptedServer() {
        closesocket(listener_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (SOCKET s : open_)
                closesocket(s);
        }
        // Joined after mutex_ is released: a worker takes that mutex on its way out of serve(),
        // and would wait for ever if it were held here.
        for (auto& worker : workers_)
            worker.join();
        CloseHandle(resume_);
        WSACleanup();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int connections() const { return accepted_; }
    // The event is a manual-reset one and nothing resets it, so one call releases the present
    // pause and later ones too.
    void resume() const { SetEvent(resume_); }
    // Tells whether the latest pause ended by resume(); false if it ran out of time or no response
    // has paused yet.
    bool resumed() const { return resumed_; }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

  private:
    void acceptAll() {
        for (;;) {
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET)
                return;
            // Held until the worker is stored. The counts go up before the worker starts, so its
            // decrement of atOnce_ cannot come before the increment.
            std::lock_guard lock(mutex_);
            open_.push_back(s);
            const int number = ++accepted_;
            mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
            workers_.emplace_back([this, s, number] { serve(s, number); });
        }
    }

    // Handles one connection until reading fails. pending outlives each turn of the loop because
    // recv may deliver the start of the next request along with the end of this one.
    void serve(SOCKET s, int number) {
        std::string pending;
        Received request;
        while (readRequest(s, pending, request)) {
            request.connection = number;
            // Cuts the target out in two steps: "GET /x HTTP/1.1" becomes "/x HTTP/1.1..." here,
            // and "/x" at the next space. A request made to a proxy carries a whole URL there, so
            // its key in the script is the whole URL.
            const std::string target = request.head.substr(request.head.find(' ') + 1);
            const auto found = responses_.find(target.substr(0, target.find(' ')));
            {
                // Recorded before the answer goes out, so a client that has its response can rely
                // on received() holding the request.
                std::lock_guard lock(mutex_);
                received_.push_back(request);
            }
            const std::string response = found == responses_.end()
                                             ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                             : found->second;
            if (response == "hang")
                continue; // the client waits for ever, or until it gives up
            // Without a marker find() gives npos, and the minimum turns that into the full size:
            // the first send carries everything and the branch below is skipped. For "ab<pause>cd"
            // pause is 2, and the rest starts at 2 + 7 = 9.
            const std::size_t pause = std::min(response.find(kPause), response.size());
            send(s, response.data(), static_cast<int>(pause), 0);
            if (pause < response.size()) {
                resumed_ = WaitForSingleObject(resume_, 30000) == WAIT_OBJECT_0;
                const std::string rest = response.substr(pause + kPause.size());
                send(s, rest.data(), static_cast<int>(rest.size()), 0);
            }
            // Only the sending half is closed. The client sees the body end, while the loop goes
            // on reading until the client closes its side.
            if (response.find("Connection: close\r\n") != std::string::npos)
                shutdown(s, SD_SEND); // the end of a body without a length
        }
        // Reached when the client closed the connection or the destructor closed the socket. The
        // handle stays in open_, and the destructor closes it, so its number cannot be reused for
        // another socket in the meantime.
        std::lock_guard lock(mutex_);
        --atOnce_;
    }

    // Reads one request (its head, and a body of its Content-Length); false at the end.
    static bool readRequest(SOCKET s, std::string& pending, Received& request) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!receiveMore(s, pending))
                return false;
        }
        // end + 2 keeps the line break of the last header line, so a test can search for
        // "\r\nName: value\r\n" wherever the header stands. The erase takes end + 4, which drops
        // the blank line as well.
        request.head = pending.substr(0, end + 2);
        pending.erase(0, end + 4);
        std::size_t length = 0;
        // The name is matched in exactly this spelling, and its 16 characters are skipped to reach
        // the digits; stoul stops at the line break. Without the header the length stays 0 and the
        // request has no body.
        if (const auto at = request.head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(request.head.substr(at + 16));
        while (pending.size() < length) {
            if (!receiveMore(s, pending))
                return false;
        }
        request.body = pending.substr(0, length);
        pending.erase(0, length);
        return true;
    }

    static bool receiveMore(SOCKET s, std::string& pending) {
        char buffer[4096];
        const int count = recv(s, buffer, sizeof(buffer), 0);
        // 0 is the peer's orderly close and a negative count an error, such as a socket closed by
        // the destructor. Either ends the connection's loop.
        if (count <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    // Constant after construction, so the workers read it without the mutex.
    const Script responses_;
    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // Guards what the acceptor, the workers and the test's thread share: open_, received_, atOnce_
    // and mostAtOnce_. accepted_ and resumed_ are atomic instead, as their getters take no lock.
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<SOCKET> open_;
    HANDLE resume_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> resumed_ = false;
    std::vector<Received> received_;
    std::atomic<int> accepted_ = 0;
    int atOnce_ = 0;
    int mostAtOnce_ = 0;
};

// Each line in extra must bring its own "\r\n", because the blank line that ends the head follows
// it directly. ok("done") declares a length of 4.
std::string ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
}

// What one transfer's sinks heard, and how it ended.
struct Outcome {
    std::vector<ResponseHead> heads;
    std::string body;
    std::optional<TransferEnd> end;
    bool stopAtHead = false;
    bool stopAtBody = false;
    // Both functions hold the address of this Outcome, so it must stay in place until its transfer
    // is over; the sink of a copy would still write into the original. They record what they are
    // given before they refuse, so a refused head or chunk is kept too.
    TransferSink sink{[this](const ResponseHead& head) {
                          heads.push_back(head);
                          return !stopAtHead;
                      },
                      [this](const char* data, std::size_t size) {
                          body.append(data, size);
                          return !stopAtBody;
                      }};
};

class WinHttpTransfers : public testing::Test {
  protected:
    // Runs once the test body's locals are gone, including its server and the Outcomes the sinks
    // point to, so closing an unfinished transfer must not call its sink.
    void TearDown() override { closeTransfers(transfers); }

    TransferRequest get(std::uint16_t port, const std::string& target) const {
        return {"GET", "127.0.0.1", port, target, false, "X-Probe: one\r\n", ""};
    }

    // Runs until every outcome has its end.
    void runUntilEnded(std::vector<Outcome*> outcomes, std::map<std::uint64_t, Outcome*> byId) {
        auto open = [&] {
            return std::any_of(outcomes.begin(), outcomes.end(),
                               [](const Outcome* o) { return !o->end; });
        };
        while (open()) {
            // Waits at most a second per turn, then looks again for outcomes without an end. An
            // end whose id is not in byId fails the test, which is how the abandon test would
            // notice one for a transfer it gave up.
            for (const TransferEnd& end : runTransfers(*transfers, 1000)) {
                ASSERT_TRUE(byId.count(end.id)) << "an end for an unknown transfer";
                ASSERT_FALSE(byId[end.id]->end) << "a second end for one transfer";
                byId[end.id]->end = end;
            }
        }
    }

    Outcome& run(const TransferRequest& request, Outcome& outcome) {
        const std::uint64_t id = startTransfer(*transfers, request, outcome.sink);
        EXPECT_NE(id, 0u);
        runUntilEnded({&outcome}, {{id, &outcome}});
        return outcome;
    }

    // GoogleTest builds a new fixture for each test, so each has its own Transfers. The name is
    // what the first test looks for as the User-Agent.
    Transfers* transfers = openTransfers("kelvard-test/1");
};

TEST_F(WinHttpTransfers, RequestGoesOutExactlyAsGiven) {
    // The key holds the escapes as they stand. An engine that decoded %2F or escaped the percent
    // signs again would ask for another target.
    ScriptedServer server(Script{{"/a%20b/%C3%A9t%C3%A9?x=%2F&y", ok("done")}});
    Outcome outcome;
    TransferRequest request = get(server.port(), "/a%20b/%C3%A9t%C3%A9?x=%2F&y");
    request.verb = "POST";
    request.headers = "Content-Type: application/json\r\n";
    // The length is given because the body has a zero byte after its first five characters, where
    // a string built from the pointer alone would end.
    request.body = std::string("{\"a\":\0\"b\"}", 10);
    run(request, outcome);
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const std::string& head = received[0].head;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /a%20b/%C3%A9t%C3%A9?x=%2F&y HTTP/1.1");
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: kelvard-test/1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
    EXPECT_EQ(received[0].body, request.body);
    EXPECT_TRUE(outcome.end->clean);
}

TEST_F(WinHttpTransfers, HeadThenBodyThenACleanEnd) {
    const struct {
        const char* response;
        std::uint32_t status;
        std::optional<std::string> length, location, range;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "5", {}, {}, "hello"},
        // A redirect is the caller's to follow: its head comes back as it is.
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere?q=%20\r\nContent-Length: 3\r\n\r\nmov",
         302,
         "3",
         "/elsewhere?q=%20",
         {},
         "mov"},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-4/9\r\nContent-Length: 3\r\n"
         "\r\nabc",
         206,
         "3",
         {},
         "bytes 2-4/9",
         "abc"},
        // No length: the body runs until the server closes the connection.
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, {}, {}, {}, "to the end"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         200,
         {},
         {},
         {},
         "abcde"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "0", {}, {}, ""},
    };
    for (const auto& c : cases) {
        // A new server for each case lets the same target carry another response, and received()
        // then holds this case's requests only.
        ScriptedServer server(Script{{"/x", c.response}});
        Outcome outcome;
        run(get(server.port(), "/x"), outcome);
        ASSERT_EQ(outcome.heads.size(), 1u) << c.response;
        EXPECT_EQ(outcome.heads[0].status, c.status) << c.response;
        // A missing header must come back as no value rather than as zero: the chunked case
        // expects none, the 404 case "0".
        EXPECT_EQ(outcome.heads[0].contentLength, c.length) << c.response;
        EXPECT_EQ(outcome.heads[0].location, c.location) << c.response;
        EXPECT_EQ(outcome.heads[0].contentRange, c.range) << c.response;
        EXPECT_EQ(outcome.body, c.body) << c.response;
        EXPECT_TRUE(outcome.end->clean) << c.response;
        EXPECT_EQ(outcome.end->detail, "") << c.response;
        EXPECT_EQ(server.received().size(), 1u) << "no redirect followed: " << c.response;
    }
}

TEST_F(WinHttpTransfers, LargeBodyArrivesWholeAndInOrder) {
    // 5242891 bytes need many reads, and the extra 11 leave a short one at the end for any round
    // buffer size.
    std::string large(5 * 1024 * 1024 + 11, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7919) >> 3);
    ScriptedServer server(Script{{"/large.bin", ok(large)}});
    Outcome outcome;
    run(get(server.port(), "/large.bin"), outcome);
    EXPECT_TRUE(outcome.end->clean);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of five megabytes.
    EXPECT_TRUE(outcome.body == large);
}

TEST_F(WinHttpTransfers, BodyReachesTheSinkAsItArrives) {
    // The rest is sent only once the sink has the first part: a read that waited to fill its
    // buffer would hold the first part back for the whole pause.
    ScriptedServer server(
        Script{{"/x", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst" + kPause + "later"}});
    std::vector<std::string> chunks;
    TransferSink sink{[](const ResponseHead&) { return true; },
                      [&](const char* data, std::size_t size) {
                          chunks.emplace_back(data, size);
                          // Called again for later chunks, which changes nothing as the event is
                          // already set.
                          server.resume();
                          return true;
                      }};
    const std::uint64_t id = startTransfer(*transfers, get(server.port(), "/x"), sink);
    std::vector<TransferEnd> ends;
    while (ends.empty())
        ends = runTransfers(*transfers, 1000);
    EXPECT_EQ(ends[0].id, id);
    EXPECT_TRUE(ends[0].clean);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0], "first");
    // Tells a real resume() from a pause that ran out: after half a minute the rest would arrive
    // as well, and the checks above could still pass. The server sets the flag before it sends the
    // rest, so it is settled by the time the transfer ends.
    EXPECT_TRUE(server.resumed());
}

TEST_F(WinHttpTransfers, ASinkThatRefusesStopsTheTransfer) {
    ScriptedServer server(Script{{"/x", ok("some body")}});
    for (const bool atHead : {true, false}) {
        Outcome outcome;
        outcome.stopAtHead = atHead;
        outcome.stopAtBody = !atHead;
        run(get(server.port(), "/x"), outcome);
        EXPECT_FALSE(outcome.end->clean);
        // The empty detail separates a stop the sink asked for from a failure, whose detail begins
        // with "WinHTTP error".
        EXPECT_EQ(outcome.end->detail, "");
        EXPECT_EQ(outcome.body, atHead ? "" : "some body");
    }
}

TEST_F(WinHttpTransfers, FailuresEndNotCleanWithWinHttpsWords) {
    // A port where nothing listens: one the server had until it closed.
    std::uint16_t port = 0;
    {
        ScriptedServer gone(Script{});
        port = gone.port();
    }
    Outcome refused;
    run(get(port, "/x"), refused);
    EXPECT_FALSE(refused.end->clean);
    EXPECT_EQ(refused.end->detail, "WinHTTP error 12029 ERROR_WINHTTP_CANNOT_CONNECT");
    EXPECT_TRUE(refused.heads.empty());

    ScriptedServer server(Script{{"/bad", "not http at all\r\n\r\n"}});
    Outcome garbled;
    run(get(server.port(), "/bad"), garbled);
    EXPECT_FALSE(garbled.end->clean);
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves open
    // which error WinHTTP reports.
    EXPECT_EQ(garbled.end->detail.rfind("WinHTTP error ", 0), 0u) << garbled.end->detail;
}

TEST_F(WinHttpTransfers, ManyAtOnceShareAFewKeptConnections) {
    Script responses;
    for (int i = 0; i < 40; ++i)
        responses["/f" + std::to_string(i)] = ok("file " + std::to_string(i));
    ScriptedServer server(responses);
    // Made at its full size, since the sinks keep the addresses of their elements and a vector
    // that grew would move them.
    std::vector<Outcome> outcomes(40);
    std::vector<Outcome*> all;
    std::map<std::uint64_t, Outcome*> byId;
    std::uint64_t last = 0;
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t id = startTransfer(
            *transfers, get(server.port(), "/f" + std::to_string(i)), outcomes[i].sink);
        // last starts at 0, so the first comparison also rules out 0 as an id.
        EXPECT_GT(id, last) << "ids are never reused";
        last = id;
        all.push_back(&outcomes[i]);
        byId[id] = &outcomes[i];
    }
    runUntilEnded(all, byId);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(outcomes[i].end->clean);
        EXPECT_EQ(outcomes[i].body, "file " + std::to_string(i));
    }
    EXPECT_LE(server.mostAtOnce(), kConnectionsPerHost);
    // Forty requests over fewer than forty connections mean that at least one connection carried
    // several.
    EXPECT_LT(server.connections(), 40) << "connections are kept and reused";
}

TEST_F(WinHttpTransfers, AnAbandonedTransferIsNeverHeardOfAgain) {
    ScriptedServer server(Script{{"/hang", "hang"}, {"/x", ok("fine")}});
    Outcome hanging, other;
    const std::uint64_t first =
        startTransfer(*transfers, get(server.port(), "/hang"), hanging.sink);
    const std::uint64_t second = startTransfer(*transfers, get(server.port(), "/x"), other.sink);
    // Given up before runTransfers has been called at all, so the hanging transfer must leave no
    // trace in its sink. Its id is left out of the map below, where an end for it would fail the
    // test.
    abandonTransfer(*transfers, first);
    runUntilEnded({&other}, {{second, &other}});
    EXPECT_TRUE(other.end->clean);
    EXPECT_TRUE(hanging.heads.empty());
    // Abandoned by its own head sink: the body is never handed over, no end is reported.
    std::uint64_t third = 0;
    // third is captured by reference because the sink has to exist before startTransfer can give
    // it an id. The head function returns true, so it is the abandon alone, and not a refusal,
    // that stops the transfer.
    TransferSink abandoning{[&](const ResponseHead&) {
                                abandonTransfer(*transfers, third);
                                return true;
                            },
                            [&](const char*, std::size_t) {
                                ADD_FAILURE() << "a body after the abandon";
                                return true;
                            }};
    third = startTransfer(*transfers, get(server.port(), "/x"), abandoning);
    Outcome later;
    // Gives the loop something to wait for while the abandoned transfer would have had time to
    // report.
    const std::uint64_t fourth = startTransfer(*transfers, get(server.port(), "/x"), later.sink);
    runUntilEnded({&later}, {{fourth, &later}});
    // A wait of 0 only collects what is already there, so an end left over for third would show up
    // here.
    EXPECT_TRUE(runTransfers(*transfers, 0).empty());
}

TEST_F(WinHttpTransfers, WindowMessagesEndTheWaitEarly) {
    ScriptedServer server(Script{{"/hang", "hang"}});
    Outcome hanging;
    startTransfer(*transfers, get(server.port(), "/hang"), hanging.sink);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // gives the thread its message queue
    // Were the wait blind to messages, this would hold the thread for the whole minute.
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    // Empty because no transfer ended: the message alone brought the call back, with the request
    // still unanswered.
    EXPECT_TRUE(runTransfers(*transfers, 60000).empty());
    // The message must still be in the queue. The wait may notice it but not take it, as it
    // belongs to the thread's own message loop.
    EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_REMOVE));
    EXPECT_FALSE(hanging.end);
}

// ---- the proxy's lookups and routes, through WinHTTP --------------------------------------

TEST(WinHttpProxy, AScriptIsFetchedAndRunForTheUrl) {
    const std::string byHost =
        "function FindProxyForURL(url, host) {"
        " return host == 'store.test' ? 'PROXY 127.0.0.1:3128' : 'DIRECT'; }";
    // /missing.pac is left out on purpose and gets the server's 404, while /broken.pac arrives
    // whole but is cut off inside its function and cannot run.
    ScriptedServer server(Script{{"/by-host.pac", ok(byHost)},
                                 {"/broken.pac", ok("function FindProxyForURL(url, host) {")}});
    const std::string scripts = "http://127.0.0.1:" + std::to_string(server.port());
    HINTERNET session = openLookupSession(L"kelvard-test");
    ASSERT_NE(session, nullptr);
    const struct {
        const char* script;
        const char* url;
        ProxyFound::Kind kind;
        const char* proxy;
    } cases[] = {
        {"/by-host.pac", "http://store.test:80/files/a.bin", ProxyFound::Kind::Proxy,
         "127.0.0.1:3128"},
        {"/by-host.pac", "http://other.test:80/files/a.bin", ProxyFound::Kind::Direct, ""},
        {"/missing.pac", "http://store.test:80/files/a.bin", ProxyFound::Kind::Failed, ""},
        {"/broken.pac", "http://store.test:80/files/a.bin", ProxyFound::Kind::Failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " for " + c.url);
        const ProxyFound found = lookUpProxy(session, c.url, {false, scripts + c.script});
        // Failed is kept apart from Direct: a script that could not be fetched or run must not
        // pass for one that answered DIRECT. The hosts need no address, as the script only
        // compares their names.
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.proxy, c.proxy);
    }
    WinHttpCloseHandle(session);
}

// One synchronous GET of http://HOST:PORT/x through a session of `access`, with the route set
// on the request; the status it got (0 when it failed).
DWORD getThrough(DWORD access, const wchar_t* sessionProxy, const std::wstring& host,
                 std::uint16_t port, const ProxyRoute& route) {
    HINTERNET session =
        WinHttpOpen(L"kelvard-test", access, sessionProxy, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connection = WinHttpConnect(session, host.c_str(), port, 0);
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/x", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    DWORD status = 0;
    DWORD size = sizeof(status);
    // The route is set on the request before it is sent. Each step runs only if the one before
    // succeeded, so status keeps its 0 when any of them fails.
    if (setProxyRoute(request, route) &&
        WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                           0) &&
        WinHttpReceiveResponse(request, nullptr))
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return status;
}

// Not run under Wine: Wine 8 accepts a request's WINHTTP_OPTION_PROXY and ignores it, so only
// a whole session's proxy is tested there (tests/e2e/test_windows.py, ProxyTest).
TEST(WinHttpProxy, ARequestGoesTheWayItsRouteSays) {
    if (test::runningUnderWine())
        GTEST_SKIP() << "Wine 8 ignores a request's WINHTTP_OPTION_PROXY";
    // The server answers as the store, or as a proxy forwarding for store.test, a host no
    // resolver knows.
    ScriptedServer server(Script{{"/x", ok("here")}, {"http://store.test/x", ok("here")}});
    const ProxyRoute throughServer{ProxyRoute::Kind::Named,
                                   "127.0.0.1:" + std::to_string(server.port()), ""};
    // The session itself has no proxy and store.test has no address, so a 200 can only come by way
    // of the route set on the request.
    EXPECT_EQ(getThrough(WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, L"store.test", 80,
                         throughServer),
              200u);
    ASSERT_EQ(server.received().size(), 1u);
    // A client sends a proxy the whole URL in the request line, where a server asked directly
    // would see only "/x".
    EXPECT_EQ(server.received()[0].head.rfind("GET http://store.test/x ", 0), 0u);
    // From a session whose proxy nobody answers: direct, or that proxy's silence.
    EXPECT_EQ(getThrough(WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"127.0.0.1:9", L"127.0.0.1",
                         server.port(), {ProxyRoute::Kind::Direct, "", ""}),
              200u);
    // The Session route leaves the session's proxy in force. Nothing answers there, so the request
    // fails with 0 although the server itself could be reached.
    EXPECT_EQ(getThrough(WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"127.0.0.1:9", L"127.0.0.1",
                         server.port(), {ProxyRoute::Kind::Session, "", ""}),
              0u);
    // One request came through the named route and one directly. A third would mean that the last
    // call went around the session's proxy.
    EXPECT_EQ(server.received().size(), 2u);
}

} // namespace
} // namespace kelvard

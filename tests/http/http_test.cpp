// The exchange's own rules over a scripted transport: how a body ends, what counts as whole,
// and how much of it may be taken into memory.
#include "scripted_transport.h"

#include "common/text.h"
#include "integrity/checksum.h"
#include "unit/temp_dir.h"
#include "updater/download.h"
#include "updater/http.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvard::test {
namespace {

HttpResult exchange(const std::filesystem::path* target = nullptr) {
    HttpResult result;
    httpRequest("http://scripted.example/file", "GET", "", target, result, {}, {});
    return result;
}

// A body that ends before its announced length is an interrupted download, even when the
// transport reports the early end as a clean one (WinHTTP does: 0 bytes available).
TEST(HttpExchange, BodyShorterThanItsLengthIsInterrupted) {
    struct Case {
        const char* name;
        std::optional<std::string> length;
        std::vector<std::string> chunks;
        bool ok;
    };
    const Case cases[] = {
        {"whole", "10", {"01234", "56789"}, true},
        {"cut after the first chunk", "10", {"01234"}, false},
        {"nothing after the headers", "10", {}, false},
        {"longer than announced", "5", {"01234", "56789"}, true},
        {"no length", std::nullopt, {"01234"}, true},
        {"unreadable length", "abc", {"01234"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = {};
        g_script.contentLength = c.length;
        g_script.chunks = c.chunks;
        const HttpResult result = exchange();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.error, c.ok ? "" : "Download interrupted.");
        EXPECT_EQ(g_script.closes, 1u);
    }
}

TEST(HttpExchange, ShortBodyIntoAFileIsInterruptedToo) {
    TempDir dir;
    g_script = {};
    g_script.contentLength = "100";
    g_script.chunks = {std::string(40, 'x')};
    const auto target = dir / "file.part";
    const HttpResult result = exchange(&target);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Download interrupted.");
    EXPECT_EQ(readFile(target), std::string(40, 'x')); // what arrived stays for the caller
}

// A folder name that is no valid text: a lone surrogate on Windows (NTFS allows one), bytes
// that are not UTF-8 elsewhere; as UTF-8 the surrogate keeps its three-byte form.
#ifdef _WIN32
const std::filesystem::path kOddName = std::wstring(L"odd \xD800 name");
#else
const std::filesystem::path kOddName = "odd \xED\xA0\x80 name";
#endif
constexpr const char* kOddText = "odd \xED\xA0\x80 name";

// The target travels as a path: a name that is no valid text is written to like any other,
// and only a failure's message spells it, never by throwing.
TEST(HttpExchange, TargetsWhoseNamesAreNoValidText) {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path target;
        bool ok;
    };
    std::vector<Case> cases = {
        {"in a missing folder", dir.path() / kOddName / kOddName / "file.part", false},
    };
    // Wine keeps no such name (it maps names through UTF-8); NTFS and Linux do.
    std::error_code error;
    if (std::filesystem::create_directory(dir.path() / kOddName, error))
        cases.push_back({"written", dir.path() / kOddName / "file.part", true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = {};
        g_script.contentLength = "3";
        g_script.chunks = {"abc"};
        const HttpResult result = exchange(&c.target);
        EXPECT_EQ(result.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(readFile(c.target), "abc");
        } else {
            const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
            EXPECT_EQ(result.error, "Could not write " + pathToUtf8(dir.path()) + separator +
                                        kOddText + separator + kOddText + separator + "file.part");
        }
    }
}

TEST(HttpExchange, ConnectionFailingMidBodyIsInterrupted) {
    g_script = {};
    g_script.chunks = {"01234", "56789"};
    g_script.failAt = 1;
    const HttpResult result = exchange();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Download interrupted.");
    EXPECT_EQ(result.body, "01234");
}

// An endless answer stops being read once it would pass the limit: memory stays bounded and
// the exchange fails instead of reading on to discard.
TEST(HttpExchange, BodyInMemoryStopsAtTheLimit) {
    g_script = {};
    const std::size_t chunk = std::size_t{1} << 20;
    g_script.chunks = {std::string(chunk, ' ')};
    g_script.repeatLast = 1000; // about a gigabyte, if it were all read
    const HttpResult result = exchange();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "The answer was larger than 16 MiB.");
    EXPECT_LE(result.body.size(), kMaxBodyInMemory);
    EXPECT_LE(g_script.queries, kMaxBodyInMemory / chunk + 1);
}

TEST(HttpExchange, BodyOfExactlyTheLimitIsTaken) {
    g_script = {};
    g_script.chunks = {std::string(kMaxBodyInMemory, '}')};
    const HttpResult result = exchange();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.body.size(), kMaxBodyInMemory);
}

// The scripted clock for one test: each time the transfers run, `aStep` passes.
struct ScriptedClock {
    explicit ScriptedClock(std::chrono::seconds aStep) {
        g_script = {};
        g_script.aStep = aStep;
        setHttpClock(&scriptedNow);
    }
    ~ScriptedClock() { setHttpClock(nullptr); }
};

// A server that never answers, and one whose body keeps coming but at under 1 KiB a minute,
// end the exchange after a minute, whatever the platform's time-outs; a slow but steady body
// does not. A step of the script takes 20 s here.
TEST(HttpExchange, AStalledTransferEndsAfterAMinute) {
    const struct {
        const char* name;
        std::size_t quietSteps;
        std::vector<std::string> chunks;
        const char* error; // empty: the exchange succeeds
    } cases[] = {
        {"silent", kSilent, {"never"}, "The server did not respond."},
        {"a byte every 20 s", 0, std::vector<std::string>(10, "a"), "Download interrupted."},
        {"600 bytes every 20 s", 0, std::vector<std::string>(10, std::string(600, 'a')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedClock clock(std::chrono::seconds(20));
        g_script.quietSteps = c.quietSteps;
        g_script.chunks = c.chunks;
        g_script.contentLength = std::to_string(c.chunks.size() * c.chunks.front().size());
        const HttpResult result = exchange();
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.detail, *c.error ? "less than 1024 bytes in 60 s" : "");
        EXPECT_EQ(result.fault, *c.error ? HttpFault::network : HttpFault::none);
        EXPECT_EQ(g_script.closes, 1u);
        const auto ended = g_script.now - std::chrono::steady_clock::time_point{};
        if (*c.error) {
            EXPECT_LE(ended, std::chrono::seconds(kStallSeconds + 20));
        }
    }
}

// A transfer that waited for its answer, then brings a small body slowly: its body's pace
// counts from the answer, not from when it was sent (it may have waited in line for a
// connection behind slow transfers). 5 s a step: the answer after 15 s, the last byte 50 s
// later, 70 s after the request.
TEST(HttpExchange, TimeInLineForAConnectionIsNoSlowBody) {
    const ScriptedClock clock(std::chrono::seconds(5));
    g_script.quietSteps = 2;
    g_script.contentLength = "10";
    g_script.chunks = std::vector<std::string>(10, "x");
    const HttpResult result = exchange();
    EXPECT_TRUE(result.ok) << result.detail;
    EXPECT_EQ(result.body, "xxxxxxxxxx");
    EXPECT_GT(g_script.now - std::chrono::steady_clock::time_point{},
              std::chrono::seconds(kStallSeconds));
}

// Across retries the download pool gives up once no server has brought 1 KiB for a minute:
// a silent or trickling store fails after one try, not four, while a store whose connections
// break but bring bytes is tried again until the file is whole.
TEST(DownloadPool, AStoreThatStallsFailsWithoutMoreTries) {
    TempDir dir;
    const std::string kib(1024, 'k');
    const struct {
        const char* name;
        TransportAnswer first;
        std::vector<std::string> chunks;
        std::size_t quietSteps;
        std::size_t requests;
        bool ok;
    } cases[] = {
        {"silent", {}, {kib}, kSilent, 1, false},
        {"trickling", {}, std::vector<std::string>(100, "t"), 0, 1, false},
        {"cut, but bringing bytes",
         {.status = 200,
          .contentLength = "3072",
          .location = {},
          .contentRange = {},
          .chunks = {kib, kib, kib},
          .repeatLast = 0,
          .failAt = 2},
         {kib, kib, kib},
         0,
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedClock clock(std::chrono::seconds(20));
        if (!c.first.chunks.empty())
            g_script.first = {c.first};
        g_script.quietSteps = c.quietSteps;
        g_script.chunks = c.chunks;
        g_script.contentLength = std::to_string(c.chunks.size() * c.chunks.front().size());
        const DownloadResult result =
            downloadFile(DownloadRequest{"http://scripted.example/file", dir / "file", "",
                                         std::nullopt, true, DownloadPriority::waitedFor},
                         {}, {});
        EXPECT_EQ(result.ok(), c.ok) << result.error;
        EXPECT_EQ(g_script.requests.size(), c.requests);
        if (!c.ok) {
            EXPECT_EQ(result.detail, "less than 1024 bytes in 60 s from any server");
        }
    }
}

// A download fetched ahead whose file cannot be written (a full disk) waits for the walk, and
// is tried once more when it is waited for; one waited for fails at once.
TEST(DownloadPool, ALocalFailureAheadIsTriedAgainWhenWaitedFor) {
    TempDir dir;
    for (const DownloadPriority priority : {DownloadPriority::ahead, DownloadPriority::waitedFor}) {
        const bool ahead = priority == DownloadPriority::ahead;
        SCOPED_TRACE(ahead ? "ahead" : "waited for");
        g_script = {};
        g_script.contentLength = "3";
        g_script.chunks = {"abc"};
        const auto blocked = dir / (ahead ? "blocked-ahead" : "blocked-waited");
        writeFile(blocked, "a file where a folder should be");
        const DownloadId id = startDownload(DownloadRequest{
            "http://scripted.example/file", blocked / "file", "", std::nullopt, true, priority});
        for (int i = 0; i < 10; ++i)
            runDownloads(0);
        EXPECT_EQ(downloadDone(id), !ahead);
        EXPECT_EQ(g_script.requests.size(), 1u);
        std::filesystem::remove(blocked);
        hurryDownload(id);
        while (!downloadDone(id))
            runDownloads(0);
        const DownloadResult result = finishDownload(id);
        EXPECT_EQ(result.ok(), ahead) << result.error;
        EXPECT_EQ(g_script.requests.size(), ahead ? 2u : 1u);
        if (ahead) {
            EXPECT_EQ(readFile(blocked / "file"), "abc");
        }
    }
}

// The headers a transfer was sent, one per line.
bool hasHeader(const TransferRequest& request, const std::string& line) {
    return request.headers.find(line + "\r\n") != std::string::npos;
}

TransportAnswer redirect(std::uint32_t status, const std::string& location) {
    TransportAnswer answer;
    answer.status = status;
    answer.location = location;
    answer.chunks = {"moved"};
    return answer;
}

// Redirects are followed here, by the same rules on every platform: where to, how the request
// is asked again, and how many times.
TEST(HttpExchange, RedirectsFollowOneRuleEverywhere) {
    const struct {
        const char* name;
        const char* url;
        const char* verb;
        std::vector<TransportAnswer> first;
        std::uint32_t status; // of the answer the exchange ends with
        std::string error;
        std::size_t requests;
        const char* lastTarget; // of the last request
        const char* lastVerb;
    } cases[] = {
        {"relative path", "http://h/a/b", "GET", {redirect(302, "c")}, 200, "", 2, "/a/c", "GET"},
        {"absolute path",
         "http://h/a/b",
         "GET",
         {redirect(301, "/x?y=1")},
         200,
         "",
         2,
         "/x?y=1",
         "GET"},
        {"303 asks with GET", "http://h/u", "POST", {redirect(303, "/v")}, 200, "", 2, "/v", "GET"},
        {"307 asks the same",
         "http://h/u",
         "POST",
         {redirect(307, "/v")},
         200,
         "",
         2,
         "/v",
         "POST"},
        {"https down to http",
         "https://h/u",
         "GET",
         {redirect(302, "http://h/v")},
         302,
         "HTTP 302 from https://h/u",
         1,
         "/u",
         "GET"},
        {"another scheme",
         "http://h/u",
         "GET",
         {redirect(301, "ftp://h/v")},
         301,
         "HTTP 301 from http://h/u",
         1,
         "/u",
         "GET"},
        {"no location",
         "http://h/u",
         "GET",
         {redirect(302, "")},
         302,
         "HTTP 302 from http://h/u",
         1,
         "/u",
         "GET"},
        {"eleven in a row", "http://h/u", "GET",
         std::vector<TransportAnswer>(11, redirect(302, "/again")), 302,
         "The server did not respond.", 11, "/again", "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = {};
        g_script.chunks = {"done"};
        g_script.first = c.first;
        HttpResult result;
        httpRequest(c.url, c.verb, std::string(c.verb) == "POST" ? "{}" : "", nullptr, result, {},
                    {});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.body, c.error.empty()                       ? "done"
                               : c.status == 302 && c.requests == 11 ? ""
                                                                     : "moved");
        ASSERT_EQ(g_script.requests.size(), c.requests);
        const TransferRequest& last = g_script.requests.back();
        EXPECT_EQ(last.target, c.lastTarget);
        EXPECT_EQ(last.verb, c.lastVerb);
        // A body, and the type that goes with it, only where the request still carries one.
        EXPECT_EQ(hasHeader(last, "Content-Type: application/json"), !last.body.empty());
    }
}

std::string crcOf(const std::string& bytes) {
    return checksumText(crc32Update(0xFFFFFFFFu,
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size()) ^
                        0xFFFFFFFFu);
}

// Runs one exchange to its end.
HttpResult exchangeWhole(HttpRequest request) {
    const ExchangeId id = startExchange(std::move(request));
    while (!exchangeDone(id))
        runExchanges(0);
    return takeExchange(id);
}

// A download continued from its .part file asks for the rest; only a 206 from exactly there is
// appended, and the checksums cover the whole file. Any other answer leaves what was there or
// starts the file again.
TEST(HttpExchange, ResumedBodiesContinueOnlyWhereTheyStopped) {
    TempDir dir;
    const auto target = dir / "file.part";
    const std::string whole = "0123456789";
    const struct {
        const char* name;
        std::uint32_t status;
        std::optional<std::string> range;
        std::vector<std::string> chunks;
        bool ok;
        bool refused;
        std::string file; // afterwards
    } cases[] = {
        {"continued", 206, "bytes 5-9/10", {"567", "89"}, true, false, whole},
        {"whole file instead", 200, std::nullopt, {whole}, true, false, whole},
        {"nothing left to send", 416, std::nullopt, {"no"}, false, true, "01234"},
        {"from another byte", 206, "bytes 0-9/10", {whole}, false, true, "01234"},
        {"a server error", 503, std::nullopt, {"busy"}, false, false, "01234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target, "01234");
        g_script = {};
        g_script.status = c.status;
        g_script.contentRange = c.range;
        g_script.chunks = c.chunks;
        HttpRequest request;
        request.url = "http://scripted.example/file";
        request.target = target;
        request.resumeFrom = 5;
        const HttpResult result = exchangeWhole(std::move(request));
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.resumeRefused, c.refused);
        EXPECT_EQ(readFile(target), c.file);
        if (c.ok) {
            EXPECT_EQ(checksumText(result.bodyCrc), crcOf(whole));
        }
        ASSERT_EQ(g_script.requests.size(), 1u);
        EXPECT_TRUE(hasHeader(g_script.requests[0], "Range: bytes=5-"));
    }
}

// Each scripted request's Range header, "" for none.
std::vector<std::string> ranges() {
    std::vector<std::string> found;
    for (const TransferRequest& request : g_script.requests) {
        const auto at = request.headers.find("Range: ");
        found.push_back(
            at == std::string::npos
                ? ""
                : request.headers.substr(at + 7, request.headers.find("\r\n", at) - at - 7));
    }
    return found;
}

TransportAnswer answer(std::uint32_t status, std::vector<std::string> chunks,
                       std::optional<std::size_t> failAt = std::nullopt,
                       std::optional<std::string> range = std::nullopt) {
    TransportAnswer a;
    a.status = status;
    a.chunks = std::move(chunks);
    a.failAt = failAt;
    a.contentRange = std::move(range);
    return a;
}

// What the downloads told the log, in order.
std::vector<std::string> g_notes;

void takeNote(std::string_view line) {
    g_notes.emplace_back(line);
}

// A download survives the network's faults by trying again, continuing what arrived; the
// file's own faults (a 4xx, a wrong checksum after a whole fetch) end it at once. Each try
// again is told, with what failed, which try comes and after what pause.
TEST(Download, RetriesNetworkFaultsAndContinuesWhatArrived) {
    TempDir dir;
    const std::string whole = "0123456789";
    const auto target = dir / "file.bin";
    const auto part = dir / "file.bin.part";
    const std::vector<std::string> rest = {"56789"};
    const std::string url = "http://scripted.example/file.bin";
    const struct {
        const char* name;
        std::optional<std::string> partBefore; // left by an earlier run
        std::vector<TransportAnswer> first;
        TransportAnswer then;
        DownloadFault fault;
        std::vector<std::string> ranges; // each request's Range header, "" for none
        std::vector<std::string> notes;
    } cases[] = {
        {"a 503 once",
         {},
         {answer(503, {"busy"})},
         answer(200, {whole}),
         DownloadFault::none,
         {"", ""},
         {url + ": HTTP 503 from " + url + "; try 2 of 4 in 500 ms"}},
        {"a cut once, continued",
         {},
         {answer(200, {"01234", "56789"}, 1)},
         answer(206, rest, {}, "bytes 5-9/10"),
         DownloadFault::none,
         {"", "bytes=5-"},
         {url + ": Download interrupted.; try 2 of 4 in 500 ms"}},
        {"an earlier run's part",
         "01234",
         {},
         answer(206, rest, {}, "bytes 5-9/10"),
         DownloadFault::none,
         {"bytes=5-"},
         {}},
        {"a stale part, fetched again whole",
         "abcde",
         {answer(206, rest, {}, "bytes 5-9/10")},
         answer(200, {whole}),
         DownloadFault::none,
         {"bytes=5-", ""},
         {url + ": the continued file is not what the answer names (CRC-32 " + crcOf("abcde56789") +
          " instead of " + crcOf(whole) + "): fetching it again from its first byte"}},
        {"a part the server will not continue",
         "01234",
         {answer(416, {"no"})},
         answer(200, {whole}),
         DownloadFault::none,
         {"bytes=5-", ""},
         {url + ": the part from before cannot be continued (HTTP 416 from " + url +
          "): fetching the file again from its first byte"}},
        {"a whole part from before",
         whole,
         {},
         answer(416, {"no"}),
         DownloadFault::none,
         {"bytes=10-"},
         {}},
        {"a 404 is not tried again",
         {},
         {},
         answer(404, {"gone"}),
         DownloadFault::transfer,
         {""},
         {}},
        {"cut every time",
         {},
         {},
         answer(200, {"01", "23"}, 0),
         DownloadFault::transfer,
         {"", "", "", ""},
         {url + ": Download interrupted.; try 2 of 4 in 500 ms",
          url + ": Download interrupted.; try 3 of 4 in 1000 ms",
          url + ": Download interrupted.; try 4 of 4 in 2000 ms"}},
    };
    setDownloadNotes(takeNote);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(part);
        std::filesystem::remove(target);
        if (c.partBefore)
            writeFile(part, *c.partBefore);
        g_script = {};
        g_notes = {};
        static_cast<TransportAnswer&>(g_script) = c.then;
        g_script.first = c.first;
        const DownloadResult result = downloadFile(
            DownloadRequest{url, target, crcOf(whole), {}, true, DownloadPriority::waitedFor}, {},
            {});
        EXPECT_EQ(result.fault, c.fault);
        EXPECT_EQ(std::filesystem::exists(target), c.fault == DownloadFault::none);
        if (c.fault == DownloadFault::none) {
            EXPECT_EQ(readFile(target), whole);
        }
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(g_notes, c.notes);
    }
    setDownloadNotes(nullptr);
}

// Bytes kept from before may belong to another release of the file: they are continued only
// when a checksum will tell whether the whole is the file. Without one, the ".part" file is
// dropped and the file fetched from its first byte.
TEST(Download, APartIsContinuedOnlyWhenAChecksumWillCheckTheWhole) {
    TempDir dir;
    const std::string whole = "0123456789";
    const auto target = dir / "file.bin";
    const auto part = dir / "file.bin.part";
    const struct {
        const char* name;
        std::string expected;
        std::optional<Sha256Digest> sha256;
        TransportAnswer then;
        std::vector<std::string> ranges;
    } cases[] = {
        {"a CRC-32",
         crcOf(whole),
         std::nullopt,
         answer(206, {"56789"}, {}, "bytes 5-9/10"),
         {"bytes=5-"}},
        {"a SHA-256 alone",
         "",
         sha256Of(whole),
         answer(206, {"56789"}, {}, "bytes 5-9/10"),
         {"bytes=5-"}},
        {"no checksum", "", std::nullopt, answer(200, {whole}), {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        writeFile(part, "01234");
        g_script = {};
        static_cast<TransportAnswer&>(g_script) = c.then;
        const DownloadResult result = downloadFile(
            DownloadRequest{"http://scripted.example/file.bin", target, c.expected, c.sha256}, {},
            {});
        EXPECT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(readFile(target), whole);
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_FALSE(std::filesystem::exists(part));
    }
}

// A host keeps 8 downloads under way while it answers over HTTP/1.1; once one of its answers
// came over HTTP/2, where they share one connection, up to kStreamsPerConnection. A count set
// for both (the release tool's --connections) holds over HTTP/2 too.
TEST(Download, AHostThatMultiplexesTakesManyMoreAtOnce) {
    TempDir dir;
    const struct {
        const char* host;
        bool multiplexed;
        unsigned perHost;
        unsigned perMultiplexedHost;
        std::size_t mostAtOnce;
    } cases[] = {
        {"https://one.example", false, kDownloadsAtOnce, kStreamsPerConnection, kDownloadsAtOnce},
        {"https://two.example", true, kDownloadsAtOnce, kStreamsPerConnection,
         kStreamsPerConnection},
        {"https://three.example", true, 4, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        setDownloadsPerHost(c.perHost, c.perMultiplexedHost);
        g_script = {};
        g_script.chunks = {"x"};
        g_script.multiplexed = c.multiplexed;
        std::vector<DownloadId> downloads;
        for (int n = 0; n < kStreamsPerConnection + 50; ++n) {
            const std::string name = "f" + std::to_string(n);
            downloads.push_back(startDownload(
                {std::string(c.host) + "/" + name, dir / std::string(c.host).substr(8) / name,
                 crcOf("x"), std::nullopt, true, DownloadPriority::normal}));
        }
        for (const DownloadId id : downloads) {
            while (!downloadDone(id))
                runDownloads(0);
            EXPECT_TRUE(finishDownload(id).ok());
        }
        EXPECT_EQ(g_script.requests.size(), downloads.size());
        EXPECT_EQ(g_script.mostAtOnce, c.mostAtOnce);
    }
    setDownloadsPerHost(kDownloadsAtOnce);
    EXPECT_EQ(downloadsAtOnce(), static_cast<unsigned>(kStreamsPerConnection));
}

// A range request takes exactly the range asked for; a store that answers otherwise (the whole
// file, another range) ends the exchange at its head, so the whole file is never read into
// memory.
TEST(HttpExchange, ARangeIsTakenOnlyAsAsked) {
    const struct {
        const char* what;
        std::uint32_t status;
        std::optional<std::string> contentRange;
        bool ok;
        bool refused;
    } cases[] = {
        {"the range", 206, "bytes 100-104/1000", true, false},
        {"the whole file", 200, std::nullopt, false, true},
        {"another range", 206, "bytes 0-4/1000", false, true},
        {"a range without its header", 206, std::nullopt, false, true},
        {"not found", 404, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        g_script = {};
        g_script.status = c.status;
        g_script.contentRange = c.contentRange;
        g_script.contentLength = "5";
        g_script.chunks = {"abcde"};
        HttpRequest request;
        request.url = "http://scripted.example/file";
        request.rangeBegin = 100;
        request.rangeEnd = 105;
        const ExchangeId id = startExchange(std::move(request));
        while (!exchangeDone(id))
            runExchanges(10);
        const HttpResult result = takeExchange(id);
        EXPECT_EQ(result.ok, c.ok) << c.what;
        EXPECT_EQ(result.rangeRefused, c.refused) << c.what;
        // Stopped at its head, a refused answer leaves no body; an error page is read as ever.
        EXPECT_EQ(result.body, c.refused ? "" : "abcde") << c.what;
        ASSERT_EQ(g_script.requests.size(), 1u) << c.what;
        EXPECT_NE(g_script.requests[0].headers.find("Range: bytes=100-104\r\n"), std::string::npos)
            << c.what;
    }
}

} // namespace
} // namespace kelvard::test

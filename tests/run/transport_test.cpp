// One HTTP exchange (httpRequest over the platform transport) against the scripted server.
#include "common/text.h"
#include "integrity/checksum.h"
#include "run/test_server.h"
#include "unit/temp_dir.h"
#include "updater/download.h"
#include "updater/http.h"
#include "updater/transport.h"
#include "updater/url.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvard::test {
namespace {

std::vector<std::pair<std::uint64_t, std::uint64_t>> g_progress;
int g_pumps = 0;

void recordProgress(std::uint64_t received, std::uint64_t total) {
    g_progress.emplace_back(received, total);
}

// The caller is kept responsive after every chunk and while the exchange waits.
void countPump() {
    ++g_pumps;
}

class TransportTest : public testing::Test {
  protected:
    void SetUp() override {
        g_progress.clear();
        g_pumps = 0;
        writeFile(dir / "store" / "small.bin", "0123456789");
    }

    // Serves the store, plus `routes` (a JSON object of per-path faults).
    void serve(const std::string& routes = "{}") {
        server.configure("{\"store\":" + jsonQuote((dir / "store").string()) +
                         ",\"updater\":{\"body\":\"{}\"},\"routes\":" + routes + "}");
    }

    bool get(const std::string& path, HttpResult& result,
             const std::filesystem::path* target = nullptr) {
        return httpRequest(server.url(path), "GET", "", target, result, recordProgress, countPump);
    }

    TempDir dir;
    TestServer server{dir / "server"};
};

TEST_F(TransportTest, BodyIntoMemoryWithProgressUpToTheAnnouncedLength) {
    serve();
    HttpResult result;
    EXPECT_TRUE(get("/small.bin", result));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, "0123456789");
    EXPECT_EQ(checksumText(result.bodyCrc), crcText("0123456789"));
    EXPECT_EQ(result.error, "");
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), std::make_pair(std::uint64_t{10}, std::uint64_t{10}));
}

TEST_F(TransportTest, LargeBodyIntoFileArrivesWhole) {
    std::string large(6 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7919) >> 3);
    writeFile(dir / "store" / "large.bin", large);
    serve();
    HttpResult result;
    const auto target = dir / "large.part";
    EXPECT_TRUE(get("/large.bin", result, &target));
    EXPECT_EQ(result.body, "");
    EXPECT_TRUE(readFile(target) == large);
    EXPECT_EQ(checksumText(result.bodyCrc), crcText(large)); // taken as the bytes arrived
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back().first, large.size());
    for (const auto& [received, total] : g_progress)
        EXPECT_EQ(total, large.size());
}

TEST_F(TransportTest, ErrorStatusKeepsTheBodyAndNamesTheStatus) {
    serve(R"({"/missing.html": {"status": 404, "body": "<html>gone</html>"}})");
    HttpResult inMemory;
    EXPECT_FALSE(get("/missing.html", inMemory));
    EXPECT_EQ(inMemory.status, 404u);
    EXPECT_EQ(inMemory.body, "<html>gone</html>");
    EXPECT_EQ(inMemory.error, "HTTP 404 from " + server.url("/missing.html"));

    HttpResult toFile;
    const auto target = dir / "missing.part";
    EXPECT_FALSE(get("/missing.html", toFile, &target));
    EXPECT_EQ(readFile(target), "<html>gone</html>");
}

TEST_F(TransportTest, EmptyBodyCallsNoProgressAndLeavesAnEmptyFile) {
    serve(R"({"/empty": {"status": 204, "body": ""}})");
    HttpResult result;
    const auto target = dir / "empty.part";
    EXPECT_TRUE(get("/empty", result, &target));
    EXPECT_EQ(result.status, 204u);
    EXPECT_TRUE(g_progress.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

// Responses whose announced length cannot be used: the body still arrives, every progress
// report has total 0.
TEST_F(TransportTest, UnusableContentLengthGivesTotalZero) {
    struct Case {
        const char* name;
        const char* fault;
    };
    const Case cases[] = {
        {"none, close-delimited", R"({"body": "abcdefgh", "length": null})"},
        {"32 characters", R"({"body": "abcdefgh", "length": "00000000000000000000000000000008"})"},
        {"40 characters",
         R"({"body": "abcdefgh", "length": "0000000000000000000000000000000000000008"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(std::string(R"({"/file": )") + c.fault + "}");
        g_progress.clear();
        HttpResult result;
        EXPECT_TRUE(get("/file", result));
        EXPECT_EQ(result.body, "abcdefgh");
        ASSERT_FALSE(g_progress.empty());
        for (const auto& [received, total] : g_progress)
            EXPECT_EQ(total, 0u);
        EXPECT_EQ(g_progress.back().first, 8u);
    }
}

TEST_F(TransportTest, ContentLengthOf31CharactersIsRead) {
    serve(R"({"/file": {"body": "abcdefgh", "length": "0000000000000000000000000000008"}})");
    HttpResult result;
    EXPECT_TRUE(get("/file", result));
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), std::make_pair(std::uint64_t{8}, std::uint64_t{8}));
}

// Transfers that break after the status arrived: the status is kept, the bytes before the
// break are kept, the exchange fails as interrupted.
TEST_F(TransportTest, BrokenBodyIsAnInterruptedDownload) {
    struct Case {
        const char* name;
        const char* fault;
        const char* before;
    };
    const Case cases[] = {
        {"cut short", R"({"body": "0123456789", "cut": 4})", "0123"},
        {"reset after the headers", R"({"body": "0123456789", "reset": 0})", ""},
        {"reset mid-body", R"({"body": "0123456789", "reset": 6})", "012345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(std::string(R"({"/file": )") + c.fault + "}");
        HttpResult result;
        EXPECT_FALSE(get("/file", result));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 200u);
        EXPECT_EQ(result.error, "Download interrupted.");
        // A reset may discard bytes still in flight, never invent any.
        EXPECT_EQ(std::string(c.before).substr(0, result.body.size()), result.body);
        if (std::string(c.name) == "cut short") {
            EXPECT_EQ(result.body, "0123");
        }
    }
}

TEST_F(TransportTest, SlowBodyCompletesInSeveralChunks) {
    serve(R"({"/file": {"body": "abcdefghijkl", "slow": [3, 0.2]}})");
    HttpResult result;
    EXPECT_TRUE(get("/file", result));
    EXPECT_EQ(result.body, "abcdefghijkl");
    EXPECT_GE(g_progress.size(), 4u);
    EXPECT_GE(g_pumps, static_cast<int>(g_progress.size())); // after every chunk, and between
    EXPECT_EQ(g_progress.back(), std::make_pair(std::uint64_t{12}, std::uint64_t{12}));
}

// A server that holds its answer does not freeze the caller: it is kept responsive while the
// exchange waits for the status line, not only once bytes flow.
TEST_F(TransportTest, HeldAnswerKeepsTheCallerResponsive) {
    serve(R"({"/file": {"body": "late", "delay": 0.5}})");
    HttpResult result;
    EXPECT_TRUE(get("/file", result));
    EXPECT_EQ(result.body, "late");
    EXPECT_GE(g_pumps, 5);
}

// WinHTTP reports such an answer with status 0 rather than as no answer at all.
TEST_F(TransportTest, GarbledStatusLineGivesStatusZero) {
    for (const char* line : {"HTTP/1.1 abc OK", "NONSENSE"}) {
        SCOPED_TRACE(line);
        serve(std::string(R"({"/file": {"body": "x", "status_line": ")") + line + "\"}}");
        HttpResult result;
        EXPECT_FALSE(get("/file", result));
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(result.error, "HTTP 0 from " + server.url("/file"));
    }
}

TEST_F(TransportTest, NobodyListeningMeansNoResponse) {
    const std::string url = unreachableUrl("/x");
    HttpResult result;
    EXPECT_FALSE(httpRequest(url, "POST", "{}", nullptr, result, {}, {}));
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.error, "The server did not respond.");
}

// Certificates are verified: a self-signed one ends the exchange before any request is sent.
TEST_F(TransportTest, UntrustedCertificateIsRefused) {
    TestServer secure(dir / "secure", true);
    secure.configure("{\"updater\": {\"body\": \"{}\"}}");
    const std::string url = secure.url("/updater");
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    HttpResult result;
    EXPECT_FALSE(httpRequest(url, "POST", "{}", nullptr, result, {}, {}));
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.error, "The server did not respond.");
    EXPECT_EQ(secure.requests().size(), 0u);
}

TEST_F(TransportTest, TargetInAMissingDirectoryCannotBeWritten) {
    serve();
    HttpResult result;
    const auto target = dir / "no" / "such" / "small.part";
    EXPECT_FALSE(get("/small.bin", result, &target));
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.error, "Could not write " + target.string());
}

TEST_F(TransportTest, RedirectIsFollowedToTheFinalResponse) {
    serve(R"({"/old": {"status": 302, "body": "moved", "headers": [["Location", "/small.bin"]]}})");
    HttpResult result;
    EXPECT_TRUE(get("/old", result));
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, "0123456789");
    EXPECT_EQ(server.fetched(), (std::vector<std::string>{"/old", "/small.bin"}));
}

// A redirect to a scheme other than http or https is not taken: the 3xx is the answer.
TEST_F(TransportTest, RedirectToAnotherSchemeIsTheAnswer) {
    serve(R"({"/old": {"status": 301, "body": "moved", "headers": [["Location", "ftp://h/x"]]}})");
    HttpResult result;
    EXPECT_FALSE(get("/old", result));
    EXPECT_EQ(result.status, 301u);
    EXPECT_EQ(result.error, "HTTP 301 from " + server.url("/old"));
    EXPECT_EQ(server.fetched(), std::vector<std::string>{"/old"});
}

// Runs `exchange` in a child process that trusts only the certificate `cert`: in a private
// mount namespace the certificate is bound over the system's bundle, which is where the
// transport looks. Returns the child's exit code (`exchange`'s result), or -1.
int withTrustedCertificate(const std::filesystem::path& cert, int (*exchange)(const std::string&),
                           const std::string& argument) {
    const pid_t child = fork();
    if (child == 0) {
        const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(cert.c_str(), bundle, nullptr, MS_BIND, nullptr) != 0)
            _exit(99);
        _exit(exchange(argument));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// From https the transport follows redirects to https only: a redirect down to http would
// hand the file (and the request) to whoever sits on the path. The 3xx is then the answer.
TEST(TransportSecurity, RedirectFromHttpsToHttpIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP()
            << "trusting the test certificate needs a private mount (root; CI runs as root)";
    TempDir dir;
    writeFile(dir / "store" / "small.bin", "0123456789");
    TestServer plain{dir / "plain"};
    TestServer secure{dir / "secure", true};
    const std::string store = jsonQuote((dir / "store").string());
    plain.configure("{\"store\":" + store + "}");
    secure.configure(
        "{\"store\":" + store + R"(,"routes":{"/down":{"status":302,"body":"moved",)" +
        R"("headers":[["Location",")" + plain.url("/small.bin") + R"("]]},)" +
        R"("/across":{"status":302,"body":"moved","headers":[["Location","/small.bin"]]}}})");
    const auto get = [](const std::string& url) {
        HttpResult result;
        httpRequest(url, "GET", "", nullptr, result, {}, {});
        return result.status == 200 && result.body == "0123456789" ? 0
               : result.status == 302 && !result.ok                ? 1
                                                                   : 2;
    };
    const std::filesystem::path cert = dir / "secure" / "tls" / "cert.pem";
    // The certificate is trusted, and a redirect from https to https is followed.
    ASSERT_EQ(withTrustedCertificate(cert, get, secure.url("/across")), 0);
    EXPECT_EQ(withTrustedCertificate(cert, get, secure.url("/down")), 1);
    EXPECT_EQ(plain.fetched(), std::vector<std::string>{});
}

TEST_F(TransportTest, PathReachesTheServerAsListed) {
    struct Case {
        const char* path;   // as the catalog lists it
        const char* target; // on the request line
        const char* stored; // the file the server looks up
    };
    const Case cases[] = {
        {"/dir/a b.txt", "/dir/a%20b.txt", "dir/a b.txt"},
        {"/dir/\xC3\xBC{x}.txt", "/dir/%C3%BC%7Bx%7D.txt", "dir/\xC3\xBC{x}.txt"},
        {"/dir/100%41.txt", "/dir/100%41.txt", "dir/100A.txt"},
        {"/dir/q.txt?v=1 2", "/dir/q.txt?v=1%202", "dir/q.txt"},
        {"/dir/../dir/x.txt", "/dir/../dir/x.txt", "dir/x.txt"},
    };
    serve();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        writeFile(dir / "store" / c.stored, c.stored);
        server.clearLog();
        HttpResult result;
        EXPECT_TRUE(get(std::string(c.path) + "#fragment", result));
        EXPECT_EQ(result.body, c.stored);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
    }
}

TEST_F(TransportTest, RequestHeadersFollowTheBody) {
    serve();
    HttpResult post;
    EXPECT_TRUE(httpRequest(server.url("/updater"), "POST", R"({"a":1})", nullptr, post, {}, {}));
    HttpResult emptyPost;
    EXPECT_TRUE(httpRequest(server.url("/updater"), "POST", "", nullptr, emptyPost, {}, {}));
    HttpResult download;
    EXPECT_TRUE(get("/small.bin", download));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.method + " " + request.path);
        EXPECT_EQ(request.header("User-Agent"), std::vector<std::string>{"KelvardLauncher/1.0"});
        EXPECT_EQ(request.header("Accept"), std::vector<std::string>{"application/json"});
        EXPECT_TRUE(request.header("Expect").empty());
        EXPECT_TRUE(request.header("Accept-Encoding").empty());
    }
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[0].header("Content-Length"), std::vector<std::string>{"7"});
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_TRUE(requests[1].header("Content-Type").empty());
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_TRUE(requests[2].header("Content-Type").empty());
    EXPECT_TRUE(requests[2].header("Content-Length").empty());
}

// A download says which step failed: the player sees one text, a test or a tool more.
TEST_F(TransportTest, DownloadSaysWhichStepFailed) {
    serve(R"({"/cut": {"body": "0123456789", "cut": 4}})");
    const std::string good = crcText("0123456789");
    struct Case {
        const char* name;
        const char* path;
        std::string expected;
        DownloadFault fault;
        std::string error;
    };
    const Case cases[] = {
        {"verified", "/small.bin", good, DownloadFault::none, ""},
        {"unverified", "/small.bin", "", DownloadFault::none, ""},
        {"other content", "/small.bin", "1234abcd", DownloadFault::checksum, ""},
        {"cut connection", "/cut", good, DownloadFault::transfer, "Download interrupted."},
        {"not in the store", "/gone.bin", good, DownloadFault::transfer,
         "HTTP 404 from " + server.url("/gone.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir / "client" / "file.bin";
        writeFile(target, "old");
        const DownloadResult result =
            downloadFile(server.url(c.path), target, c.expected, recordProgress, countPump);
        EXPECT_EQ(result.fault, c.fault);
        EXPECT_EQ(result.error, c.error);
        // The CRC of what arrived, also when it is not the expected one.
        EXPECT_EQ(checksumText(result.crc), c.fault == DownloadFault::transfer ? "0" : good);
        EXPECT_EQ(readFile(target), result.ok() ? "0123456789" : "old");
        // Only what a cut brought stays, for a later run to continue.
        const auto part = dir / "client" / "file.bin.part";
        EXPECT_EQ(std::filesystem::exists(part), c.path == std::string("/cut"));
        if (std::filesystem::exists(part)) {
            EXPECT_EQ(readFile(part), "0123");
        }
        std::filesystem::remove(part);
    }

    // A target that cannot be replaced (a directory with something in it): the verified file
    // stays in its ".part" file.
    const auto blocked = dir / "client" / "blocked";
    writeFile(blocked / "inside.txt", "x");
    const DownloadResult result = downloadFile(server.url("/small.bin"), blocked, good, {}, {});
    EXPECT_EQ(result.fault, DownloadFault::placement);
    EXPECT_EQ(checksumText(result.crc), good);
    EXPECT_EQ(readFile(dir / "client" / "blocked.part"), "0123456789");
}

TEST(ParseUrl, SplitsAcceptedUrls) {
    struct Case {
        const char* url;
        const char16_t* host;
        std::uint16_t port;
        const char16_t* path;
        bool secure;
    };
    const Case cases[] = {
        {"http://example.test/updater", u"example.test", 80, u"/updater", false},
        {"HTTPS://Example.test", u"Example.test", 443, u"/", true},
        {"https://h:8443/a/b?x=1#frag", u"h", 8443, u"/a/b?x=1", true},
        {"http://h?x", u"h", 80, u"/?x", false},
        {"http://h:/x", u"h", 80, u"/x", false},
        {"http://[::1]:8080/x", u"[::1]", 8080, u"/x", false},
        {"http://user:secret@h:81/x", u"h", 81, u"/x", false},
        {"http://h:65535/", u"h", 65535, u"/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<UrlParts> parts = parseUrl(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->secure, c.secure);
    }
}

// One pool for every download: at most so many to a host at once, the rest in line; those
// fetched ahead leave one connection to the download the caller waits for, which starts at
// once, however many wait before it.
TEST_F(TransportTest, ThePoolKeepsAConnectionForTheDownloadWaitedFor) {
    std::string routes = "{";
    for (int n = 0; n < 5; ++n) {
        writeFile(dir / "store" / ("slow" + std::to_string(n) + ".bin"), std::string(1000, 's'));
        routes += (n ? "," : "") + std::string("\"/slow") + std::to_string(n) +
                  ".bin\": {\"slow\": [100, 0.2]}";
    }
    serve(routes + "}");
    setDownloadsPerHost(3);
    std::vector<DownloadId> ahead;
    for (int n = 0; n < 5; ++n) {
        const std::string name = "slow" + std::to_string(n) + ".bin";
        ahead.push_back(startDownload({.url = server.url("/" + name),
                                       .target = dir / "client" / name,
                                       .expected = {},
                                       .sha256 = std::nullopt,
                                       .resume = true,
                                       .priority = DownloadPriority::ahead}));
    }
    const DownloadId waited = startDownload({.url = server.url("/small.bin"),
                                             .target = dir / "client" / "small.bin",
                                             .expected = crcText("0123456789"),
                                             .sha256 = std::nullopt,
                                             .resume = true,
                                             .priority = DownloadPriority::waitedFor});
    while (!downloadDone(waited))
        runDownloads(kResponsiveWaitMs);
    EXPECT_TRUE(finishDownload(waited).ok());
    const std::vector<std::string> asked = server.fetched();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/small.bin"), 1);
    EXPECT_LE(asked.size(), 3u) << "at most two fetched ahead, and the one waited for";
    EXPECT_TRUE(std::none_of(ahead.begin(), ahead.end(), downloadDone));
    // The rest follow in the order asked, three at a time.
    for (const DownloadId id : ahead) {
        while (!downloadDone(id))
            runDownloads(kResponsiveWaitMs);
        EXPECT_TRUE(finishDownload(id).ok());
    }
    EXPECT_EQ(server.fetched().size(), 6u);
    setDownloadsPerHost(kDownloadsAtOnce);
}

// The pauses between retries are slept, not spun: the caller is kept responsive about once a
// frame, not thousands of times (3.5 s of pauses here; a frame is 16 ms).
TEST_F(TransportTest, PausesBetweenRetriesSleep) {
    serve(R"({"/small.bin": {"first": 3, "status": 503}})");
    const auto target = dir / "client" / "file.bin";
    const DownloadResult result =
        downloadFile(server.url("/small.bin"), target, crcText("0123456789"), {}, countPump);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(readFile(target), "0123456789");
    EXPECT_GE(g_pumps, 3500 / kResponsiveWaitMs / 4) << "responsive while it waits";
    EXPECT_LE(g_pumps, 3 * 3500 / kResponsiveWaitMs) << "no busy wait";
}

// Every example of RFC 3986 section 5.4, against its base.
TEST(ResolveReference, TheExamplesOfTheStandard) {
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        // 5.4.1, normal examples
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // 5.4.2, abnormal examples
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"}, // strict: a scheme makes it absolute
    };
    for (const auto& [reference, resolved] : cases)
        EXPECT_EQ(resolveReference(base, reference), resolved) << reference;
}

// A redirect's Location read as the standard reads it; the request then leaves out the
// fragment.
TEST(ResolveReference, RedirectsKeepTheQueryAndTheFileOfTheirBase) {
    const std::pair<const char*, const char*> cases[] = {
        {"?q=1", "http://h/a/b/c?q=1"},
        {"#f", "http://h/a/b/c#f"},
        {"../x", "http://h/a/x"},
        {"x/./y/../z", "http://h/a/b/x/z"},
    };
    for (const auto& [location, target] : cases)
        EXPECT_EQ(redirectTarget("http://h/a/b/c", location), target) << location;
    EXPECT_EQ(redirectTarget("http://h/a", ""), std::nullopt);
    EXPECT_EQ(parseUrl(*redirectTarget("http://h/a/b/c", "#f"))->path, u"/a/b/c");
}

TEST(ParseUrl, LimitsCountUtf16Units) {
    EXPECT_TRUE(parseUrl("http://" + std::string(255, 'h') + "/" + std::string(2046, 'p')));
    // 2046 units of the path are two-byte characters: 4092 bytes, still within the limit.
    std::string wide;
    for (int i = 0; i < 2046; ++i)
        wide += "\xC3\xBC";
    EXPECT_TRUE(parseUrl("http://h/" + wide));
    EXPECT_FALSE(parseUrl("http://h/" + wide + "\xC3\xBC"));
}

// Closing the transfers abandons what still runs: its sinks are not called again.
TEST(Transport, CloseAbandonsTransfersStillRunning) {
    closeTransfers(nullptr);
    TempDir dir;
    TestServer server{dir / "server"};
    server.configure(R"({"routes": {"/held": {"body": "late", "delay": 2}}})");
    const auto parts = parseUrl(server.url("/held"));
    ASSERT_TRUE(parts);
    Transfers* transfers = openTransfers(kUserAgent);
    ASSERT_NE(transfers, nullptr);
    int calls = 0;
    const TransferSink sink{[&](const ResponseHead&) { return ++calls > 0; },
                            [&](const char*, std::size_t) { return ++calls > 0; }};
    const TransferRequest request{
        "GET", utf8(parts->host), parts->port, "/held", false, "Accept: application/json\r\n", ""};
    const std::uint64_t first = startTransfer(*transfers, request, sink);
    const std::uint64_t second = startTransfer(*transfers, request, sink);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, first);
    EXPECT_TRUE(runTransfers(*transfers, 50).empty()); // still held
    abandonTransfer(*transfers, first);
    closeTransfers(transfers);
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace kelvard::test

// The exchange's own rules over a scripted transport: how a body ends, what counts as whole,
// and how much of it may be taken into memory.
#include "scripted_transport.h"

#include "unit/temp_dir.h"
#include "updater/http.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kelvard::test

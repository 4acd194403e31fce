// The exchange's own rules over a scripted transport: how a body ends, what counts as whole,
// and how much of it may be taken into memory.
#include "scripted_transport.h"

#include "common/text.h"
#include "unit/temp_dir.h"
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

// A body that keeps coming, but under a byte a second, ends like a silent one; a slow but
// steady one does not. The clock moves 20 s at every reading here.
std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point twentySecondsAReading() {
    return g_now += std::chrono::seconds(20);
}

TEST(HttpExchange, ATrickleEndsLikeASilentServer) {
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        bool ok;
    } cases[] = {
        {"a byte every 20 s", {"a", "b", "c", "d"}, false},
        {"40 bytes every 20 s",
         {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')},
         true},
    };
    setHttpClock(&twentySecondsAReading);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = {};
        g_script.contentLength = std::to_string(c.chunks.size() * c.chunks.front().size());
        g_script.chunks = c.chunks;
        const HttpResult result = exchange();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.error, c.ok ? "" : "Download interrupted.");
        EXPECT_EQ(result.detail, c.ok ? "" : "less than 1 byte a second over 30 s");
    }
    setHttpClock(nullptr);
}

} // namespace
} // namespace kelvard::test

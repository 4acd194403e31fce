#include "updater/download.h"
#include "updater/http.h"
#include "updater/url.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace kelvard {
namespace {

TEST(JoinUrl, Rules) {
    const struct {
        std::string base, path, url;
    } cases[] = {
        {"http://s/r/", "a.txt", "http://s/r/a.txt"},
        {"http://s/r", "/a.txt", "http://s/r/a.txt"},
        {"http://s/r", "a.txt", "http://s/r/a.txt"},
        {"http://s/r///", "/a.txt", "http://s/r/a.txt"},
        {"http://s/r", "//a.txt", "http://s/r//a.txt"}, // only the first slash is looked at
        {"http://s/r", "https://cdn/x", "https://cdn/x"},
        {"http://s/r", "http://cdn/x", "http://cdn/x"},
        {"http://s/r", "HTTPS://cdn/x", "http://s/r/HTTPS://cdn/x"},
        {"http://s/r/", "", "http://s/r/"},
        {"", "a", "/a"},
        {"", "/a", "/a"},
        {"http://s", "d i r/%41.txt", "http://s/d i r/%41.txt"}, // nothing escaped
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinUrl(c.base, c.path), c.url) << c.base << " + " << c.path;
}

// What the log and the window show of a URL: never user information, a query or a fragment,
// whatever characters the password holds.
TEST(StoreChoice, TheNextStoreNotTriedNorLeftThenTheFirstNotLeft) {
    const struct {
        const char* name;
        std::size_t current;
        std::vector<bool> tried, left;
        std::optional<std::size_t> next;
        std::size_t first;
    } cases[] = {
        {"one store: nowhere else to go", 0, {true}, {false}, std::nullopt, 0},
        {"the primary failed: the first mirror",
         0,
         {true, false, false},
         {false, false, false},
         1,
         0},
        {"a mirror failed: the one after it", 1, {true, true, false}, {false, false, false}, 2, 0},
        {"round to a store not tried yet",
         2,
         {false, true, true},
         {true, false, false},
         std::nullopt,
         1},
        {"round past the last", 2, {false, false, true}, {false, false, false}, 0, 0},
        {"a left store is passed over", 0, {true, false, false}, {false, true, false}, 2, 0},
        {"every other store tried", 1, {true, true, true}, {false, false, false}, std::nullopt, 0},
        {"every store left: the first all the same",
         0,
         {true, false},
         {true, true},
         std::nullopt,
         0},
        {"the primary left: start at the first mirror",
         1,
         {false, true, false},
         {true, false, false},
         2,
         1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextStore(c.current, c.tried, c.left), c.next) << c.name;
        EXPECT_EQ(firstStore(c.left), c.first) << c.name;
    }
}

TEST(UrlForLog, DropsCredentialsAndQueries) {
    const struct {
        std::string url, shown;
    } cases[] = {
        {"https://host/updater", "https://host/updater"},
        {"https://user:secret@host:8443/updater?token=T#part", "https://host:8443/updater"},
        {"http://user@host", "http://host"},
        {"http://u:p?w#x@host/files/a@2x.png", "http://host/files/a@2x.png"},
        {"http://host/files/a@2x.png?sig=S", "http://host/files/a@2x.png"},
        {"http://host?token=T", "http://host"},
        {"not a url?x", "not a url"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urlForLog(c.url), c.shown) << c.url;
}

TEST(ContentLength, ReadLikeWcstoull) {
    const struct {
        std::u16string text;
        std::uint64_t value;
    } cases[] = {
        {u"1234", 1234},
        {u"  \t42", 42},
        {u"+7", 7},
        {u"12abc", 12},
        {u"abc", 0},
        {u"", 0},
        {u"18446744073709551615", 18446744073709551615ull},
        {u"18446744073709551616", 18446744073709551615ull}, // overflow saturates
        {u"-1", 18446744073709551615ull},                   // negation modulo 2^64
    };
    for (const auto& c : cases)
        EXPECT_EQ(contentLengthValue(c.text), c.value);
}

// URLs the launcher refuses: parseUrl says no, and an exchange fails with the URL's words
// before anything opens.
TEST(HttpRequest, RefusedUrlsOpenNothing) {
    const std::string longHost(256, 'h');
    const std::string longPath(2047, 'p'); // with its leading '/', one unit past WinHTTP's
    const std::string urls[] = {
        "",
        "ftp://127.0.0.1/x",
        "not a url",
        "http:/h/x",
        "h/x",
        "http://",
        "http:///x",
        "http://h:0/x",
        "http://h:65536/x",
        "http://h:8a/x",
        "http://[::1/x",
        "http://" + longHost + "/x",
        "http://127.0.0.1/" + longPath,
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(parseUrl(url));
        HttpResult result;
        EXPECT_FALSE(httpRequest(url, "GET", {}, nullptr, result, {}, {}));
        EXPECT_EQ(result.error, "Invalid URL: " + url);
        EXPECT_EQ(result.status, 0u);
        EXPECT_FALSE(result.ok);
    }
}

TEST(DownloadFile, UnreachableStoreLeavesTargetAndNoPart) {
    test::TempDir dir;
    test::writeFile(dir / "sub/a.txt", "old");
    // Port 9 (discard) on loopback: nothing listens there on a test machine.
    const DownloadResult result =
        downloadFile("http://127.0.0.1:9/a.txt", dir / "sub/a.txt", "1", {}, {});
    EXPECT_EQ(result.fault, DownloadFault::transfer);
    EXPECT_EQ(result.error, "The server did not respond.");
    EXPECT_EQ(test::readFile(dir / "sub/a.txt"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub/a.txt.part"));
}

} // namespace
} // namespace kelvard

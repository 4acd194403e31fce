#include "updater/catalog.h"

#include "environment.h"

#include <gtest/gtest.h>

namespace kelvard {

// Stands in the namespace of CatalogFile, not in the unnamed one, so that argument-dependent
// lookup finds it when vectors of files are compared. A member added to CatalogFile has to be
// compared here too, or the tests will not notice a difference in it.
bool operator==(const CatalogFile& a, const CatalogFile& b) {
    return a.path == b.path && a.checksum == b.checksum;
}
// GoogleTest finds this by argument-dependent lookup and uses it to show both members when a
// comparison fails.
void PrintTo(const CatalogFile& f, std::ostream* os) {
    *os << '{' << f.path << ", " << f.checksum << '}';
}

namespace {

TEST(UpdaterRequest, IsTheFixedSixtySixBytes) {
    // Size and text are both fixed, so a changed order of members or an added space fails here,
    // even though it would be the same JSON.
    EXPECT_EQ(kUpdaterRequest.size(), 66u);
    EXPECT_EQ(kUpdaterRequest,
              R"({"version":0,"build":"launcher","os":"windows","platform":"win32"})");
}

// The value is what stands between the next two quotes after the first colon that follows the
// quoted key. A number is therefore stepped over: after "revision":57 the next quoted text is
// "next". A backslash does not protect a quote, so b\"c ends after the backslash. A missing key,
// an open string and an empty value all give the same empty result.
TEST(JsonStringField, ScanningRules) {
    // Start position 2 lies just behind the first opening quote, so the first "url" no longer
    // matches as a quoted key and the second one gives b.
    const struct {
        const char* json;
        const char* key;
        std::size_t start;
        const char* value;
    } cases[] = {
        {R"({"url":"http://a"})", "url", 0, "http://a"},
        {R"({"url" :  "x"})", "url", 0, "x"},                     // white space tolerated
        {R"({"url", "other": "x"})", "url", 0, "x"},              // other members passed over
        {R"({"revision":57,"next":"v"})", "revision", 0, "next"}, // not a string
        {R"({"a":"b\"c"})", "a", 0, "b\\"},                       // escapes not decoded
        {R"({"u":"\u00e9"})", "u", 0, "\\u00e9"},
        {R"({"URL":"x"})", "url", 0, ""},              // case-sensitive
        {R"({"files":{"file":"y"}})", "file", 0, "y"}, // "file" is not "files"
        {R"({"url":""})", "url", 0, ""},
        {R"({"url":"unterminated)", "url", 0, ""},
        {R"({"url")", "url", 0, ""},
        {R"({"url":"a","url":"b"})", "url", 2, "b"}, // from the start position
        {"", "url", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonStringField(c.json, c.key, c.start), c.value) << c.json;
}

// Revision and checksums are trimmed and lower-cased, while the URL keeps its closing slash. The
// binary becomes one more entry behind those of "files".
TEST(ParseCatalog, ReadsEveryKeyInOrder) {
    const Catalog catalog = parseCatalog(R"({
        "url": "https://files.example/release/",
        "revision": "  R17ABC   ",
        "files": {"init.lua": "1A2B", "data/sounds-ambient.zip": " ff "},
        "binary": {"file": "kelvard.exe", "checksum": "DEADBEEF"}
    })");
    EXPECT_EQ(catalog.url, "https://files.example/release/");
    EXPECT_EQ(catalog.error, "");
    EXPECT_EQ(catalog.revision, "r17abc");
    const std::vector<CatalogFile> expected = {
        {"init.lua", "1a2b"}, {"data/sounds-ambient.zip", "ff"}, {"kelvard.exe", "deadbeef"}};
    EXPECT_EQ(catalog.files, expected);
}

TEST(ParseCatalog, ScanningOddities) {
    using Files = std::vector<CatalogFile>;
    // The binary's checksum is looked for from the "binary" key onwards and past its closing
    // brace, but not before the key. Without one there is no entry; one of white space alone
    // counts as present and is trimmed to empty afterwards. Backslashes in paths are not decoded,
    // so both of them stay.
    const struct {
        const char* name;
        const char* json;
        Files files;
    } cases[] = {
        {"empty files, binary only",
         R"({"files":{},"binary":{"file":"k.exe","checksum":"AB"}})",
         {{"k.exe", "ab"}}},
        {"duplicates stay", R"({"files":{"a":"1","a":"2"}})", {{"a", "1"}, {"a", "2"}}},
        {"escaped quote ends the name",
         R"({"files":{"a\"b":"1","c":"2"}})",
         {{"a\\", ":"}, {",", ":"}}},
        {"number value shifts the pairing",
         R"({"files":{"a.txt":12,"b.txt":"abc"}})",
         {{"a.txt", "b.txt"}}},
        {"files end at the first brace", R"({"files":{"a":"1","x}":"2","c":"3"}})", {{"a", "1"}}},
        {"nested object ends the files",
         R"({"files":{"a":"1","n":{"x":"y"},"c":"3"}})",
         {{"a", "1"}, {"n", "x"}}},
        {"binary without checksum", R"({"binary":{"file":"k.exe"}})", {}},
        {"binary checksum taken from later text",
         R"({"binary":{"file":"k.exe"},"checksum":"9"})",
         {{"k.exe", "9"}}},
        {"binary checksum before the key is not used",
         R"({"checksum":"9","binary":{"file":"k.exe"}})",
         {}},
        {"white-space checksum in binary makes an empty one",
         R"({"binary":{"file":"k.exe","checksum":"  "}})",
         {{"k.exe", ""}}},
        {"empty checksum in files", R"({"files":{"a":""}})", {{"a", ""}}},
        {"paths are kept exactly",
         R"({"files":{"/Data\\X y.pak":"1"}})",
         {{"/Data\\\\X y.pak", "1"}}},
        {"not JSON", "<html>nope</html>", {}},
        {"files without an object", R"({"files":"x"})", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCatalog(c.json).files, c.files) << c.name;
}

TEST(ParseCatalog, FirstQuotedKeyWinsWhereverItStands) {
    // A member named "url" inside "files" comes first, so it is taken as the URL, unnormalised.
    const Catalog catalog = parseCatalog(R"({"files":{"url":"AB "},"url":"https://real"})");
    EXPECT_EQ(catalog.url, "AB ");
    // An error does not stop the reading: both members are filled in, and answerRefusal decides
    // which one counts.
    const Catalog both = parseCatalog(R"({"error":"Maintenance","url":"https://x"})");
    EXPECT_EQ(both.error, "Maintenance");
    EXPECT_EQ(both.url, "https://x");
    EXPECT_EQ(parseCatalog("").revision, "");
}

TEST(ParseCatalog, MirrorsAreTheStringsOfTheirArray) {
    using Mirrors = std::vector<std::string>;
    // A string that is no http or https address is skipped and the rest are kept, but a damaged
    // array gives no mirrors at all: with a number in it, a string left open or no closing
    // bracket, even the good first address is dropped. Brackets inside a string do not end the
    // array. The key counts only when an array follows, so a file of that name adds nothing.
    const struct {
        const char* name;
        const char* json;
        Mirrors mirrors;
    } cases[] = {
        {"in order",
         R"({"url":"http://a/r","mirrors": [ "https://b/r/" ,"http://c:8080/r"],"files":{}})",
         {"https://b/r/", "http://c:8080/r"}},
        {"a bracket inside a string",
         R"({"mirrors":["http://[::1]:81/r"]})",
         {"http://[::1]:81/r"}},
        {"what no launcher fetches from is skipped",
         R"({"mirrors":["ftp://b/r","","files","http://c/r"]})",
         {"http://c/r"}},
        {"none", R"({"url":"http://a/r","files":{}})", {}},
        {"an empty array", R"({"mirrors":[]})", {}},
        {"a string, not an array", R"({"mirrors":"http://b/r"})", {}},
        {"a file named mirrors", R"({"url":"http://a/r","files":{"mirrors":"1a2b"}})", {}},
        {"an array cut short", R"({"mirrors":["http://b/r")", {}},
        {"an array of something else", R"({"mirrors":["http://b/r",7]})", {}},
        {"a string left open", R"({"mirrors":["http://b/r)", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCatalog(c.json).mirrors, c.mirrors) << c.name;
}

TEST(ParseCatalog, MirrorsChangeNothingElseThatIsRead) {
    // What a launcher without mirrors reads of the same answer: the member is skipped.
    const std::string without = R"({"error":"","url":"https://a.example/r1/files",)"
                                R"("revision":"r1","binary":{"file":"kelvard.exe","checksum":"9"},)"
                                R"("files":{"mirrors":"1","url":"2"}})";
    std::string with = without;
    // Goes in between "url" and "revision", so the scan for either key would show it if the
    // array's strings were taken for a value. The files named "mirrors" and "url" stay behind the
    // real members.
    with.insert(with.find(R"("revision")"),
                R"("mirrors": ["https://cdn.example/r1/files", "http://b.example/r1/files"], )");
    const Catalog plain = parseCatalog(without), mirrored = parseCatalog(with);
    EXPECT_EQ(mirrored.url, plain.url);
    EXPECT_EQ(mirrored.revision, plain.revision);
    EXPECT_EQ(mirrored.error, plain.error);
    EXPECT_EQ(mirrored.files, plain.files);
    EXPECT_EQ(answerRefusal(with, mirrored), "");
    EXPECT_TRUE(plain.mirrors.empty());
    // The main URL comes first and the mirrors follow in the order of the answer.
    EXPECT_EQ(storesOf(mirrored), (std::vector<std::string>{"https://a.example/r1/files",
                                                            "https://cdn.example/r1/files",
                                                            "http://b.example/r1/files"}));
    EXPECT_EQ(storesOf(plain), std::vector<std::string>{"https://a.example/r1/files"});
}

// A build as the release command writes it: "at", "size", "crc", "digest".
std::string buildObject(std::string_view at, std::string_view size, std::string_view crc,
                        std::string_view digest) {
    return R"({"at": ")" + std::string(at) + R"(", "size": ")" + std::string(size) +
           R"(", "crc": ")" + std::string(crc) + R"(", "digest": ")" + std::string(digest) +
           R"("})";
}

const std::string kDigestText(64, 'a');
const std::string kWindowsBuild = buildObject(
    "https://s.example/r1/launchers/windows-x64/KelvardLauncher.exe", "1024", "0BAD", kDigestText);
const std::string kLinuxBuild =
    buildObject("http://s.example/r1/launchers/linux-x64/kelvard-launcher", "77", "1f",
                std::string(62, '0') + "Ff");

TEST(ParseCatalog, LauncherBuildsAreReadWhole) {
    const Catalog catalog =
        parseCatalog(R"({"url":"u","files":{"a":"1"},"launchers": {"windows-x64": )" +
                     kWindowsBuild + R"(, "linux-x64": )" + kLinuxBuild + "}}");
    ASSERT_EQ(catalog.launchers.size(), 2u);
    const LauncherBuild& windows = catalog.launchers[0];
    EXPECT_EQ(windows.platform, kWindowsLauncher);
    EXPECT_EQ(windows.url, "https://s.example/r1/launchers/windows-x64/KelvardLauncher.exe");
    EXPECT_EQ(windows.size, 1024u);
    EXPECT_EQ(windows.checksum, "0bad");
    Sha256Digest aa;
    aa.fill(0xaa);
    EXPECT_EQ(windows.sha256, aa);
    const LauncherBuild& linux = catalog.launchers[1];
    EXPECT_EQ(linux.platform, kLinuxLauncher);
    EXPECT_EQ(linux.size, 77u);
    EXPECT_EQ(linux.checksum, "1f");
    Sha256Digest ff{};
    ff.back() = 0xff;
    EXPECT_EQ(linux.sha256, ff);
}

TEST(ParseCatalog, MalformedLauncherBuildsAreSkipped) {
    const std::string url = "http://s/l";
    const std::string windows = R"("windows-x64": )" + kWindowsBuild;
    const struct {
        const char* what;
        std::string member;
        std::vector<std::string> platforms; // the builds read, in order
    } cases[] = {
        {"both", windows + R"(, "linux-x64": )" + kLinuxBuild, {"windows-x64", "linux-x64"}},
        {"an ftp URL", R"("linux-x64": )" + buildObject("ftp://s/l", "1", "1", kDigestText), {}},
        {"no URL", R"("linux-x64": )" + buildObject("", "1", "1", kDigestText), {}},
        {"size 0", R"("linux-x64": )" + buildObject(url, "0", "1", kDigestText), {}},
        {"size not decimal", R"("linux-x64": )" + buildObject(url, "0x10", "1", kDigestText), {}},
        {"size negative", R"("linux-x64": )" + buildObject(url, "-1", "1", kDigestText), {}},
        {"size past 64 bits",
         R"("linux-x64": )" + buildObject(url, "18446744073709551616", "1", kDigestText),
         {}},
        {"CRC not hex", R"("linux-x64": )" + buildObject(url, "1", "12g4", kDigestText), {}},
        {"CRC empty", R"("linux-x64": )" + buildObject(url, "1", "", kDigestText), {}},
        {"CRC of nine digits",
         R"("linux-x64": )" + buildObject(url, "1", "123456789", kDigestText),
         {}},
        {"digest of 63 digits",
         R"("linux-x64": )" + buildObject(url, "1", "1", std::string(63, 'a')),
         {}},
        {"digest not hex",
         R"("linux-x64": )" + buildObject(url, "1", "1", std::string(63, 'a') + "g"),
         {}},
        {"unknown platform", R"("linux-arm64": )" + kLinuxBuild + ", " + windows, {"windows-x64"}},
        {"a skipped build leaves the next",
         R"("linux-x64": )" + buildObject(url, "0", "1", kDigestText) + ", " + windows,
         {"windows-x64"}},
        {"a platform named twice is taken from neither",
         windows + R"(, "linux-x64": )" + kLinuxBuild + R"(, "linux-x64": )" + kLinuxBuild,
         {"windows-x64"}},
        {"a value that is no object ends the scan", R"("linux-x64": "x", )" + windows, {}},
        {"a build with a URL only",
         windows + R"(, "linux-x64": {"at": "http://s/l")",
         {"windows-x64"}},
        {"none", "", {}},
    };
    for (const auto& c : cases) {
        const std::string answer =
            R"({"url":"u","files":{"a":"1"},"launchers": {)" + c.member + "}}";
        std::vector<std::string> platforms;
        for (const LauncherBuild& build : parseCatalog(answer).launchers)
            platforms.push_back(build.platform);
        EXPECT_EQ(platforms, c.platforms) << c.what;
    }
    // Only an object is the member: a file named "launchers" has a string.
    EXPECT_TRUE(
        parseCatalog(R"({"files":{"launchers":"1a"},"x":{"linux-x64":)" + kLinuxBuild + "}}")
            .launchers.empty());
}

TEST(ParseCatalog, LauncherBuildsChangeNothingElseThatIsRead) {
    // What a launcher without self-update reads of the same answer: no key of the member is
    // one it looks for, before or after it.
    const std::string without =
        R"({"error":"","url":"https://a.example/r1/files",)"
        R"("revision":"r1","binary":{"file":"","checksum":""},)"
        R"("files":{"at":"1","digest":"2"},)"
        R"("blocks": {"url": "https://a.example/r1/blocks", "entries": "1"})";
    const std::string with = without + R"(, "launchers": {"windows-x64": )" + kWindowsBuild +
                             R"(, "linux-x64": )" + kLinuxBuild + "}}";
    const Catalog plain = parseCatalog(without + "}"), launched = parseCatalog(with);
    EXPECT_EQ(launched.url, plain.url);
    EXPECT_EQ(launched.revision, plain.revision);
    EXPECT_EQ(launched.error, plain.error);
    EXPECT_EQ(launched.files, plain.files);
    EXPECT_EQ(launched.indexed, plain.indexed);
    EXPECT_EQ(launched.blocksUrl, plain.blocksUrl);
    EXPECT_EQ(answerRefusal(with, launched), "");
    EXPECT_TRUE(plain.launchers.empty());
    EXPECT_EQ(launched.launchers.size(), 2u);
}

// The environment belongs to the whole process. TearDown also runs after a failed assertion, so a
// value set here does not reach the tests that follow.
class UpdaterUrl : public testing::Test {
  protected:
    void TearDown() override { test::unsetEnvironment(kUpdaterUrlVariable); }
};

TEST_F(UpdaterUrl, DefaultIsAnHttpsUpdaterEndpoint) {
    // The variable may already be set where the tests are run, and the default shows only without
    // it.
    test::unsetEnvironment(kUpdaterUrlVariable);
    const std::string url = updaterUrl();
    EXPECT_EQ(url, kDefaultUpdaterUrl);
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(url.ends_with("/updater"));
}

TEST_F(UpdaterUrl, EnvironmentOverridesWithinLimits) {
    // The prefix is 17 characters long, which makes 1023 in all, the longest value accepted.
    const std::string longest = "http://127.0.0.1/" + std::string(1023 - 17, 'a');
    // An empty or overlong value is dropped whole in favour of the default, not shortened.
    const struct {
        std::string value;
        bool used;
    } cases[] = {
        {"http://127.0.0.1:8080/updater", true},
        {longest, true},        // 1023 units
        {longest + "a", false}, // 1024 units
        {"", false},
        {"not a url", true}, // taken unchanged; the transport refuses it later
    };
    for (const auto& c : cases) {
        test::setEnvironment(kUpdaterUrlVariable, c.value);
        EXPECT_EQ(updaterUrl(), c.used ? c.value : std::string(kDefaultUpdaterUrl))
            << c.value.size();
    }
}

TEST_F(UpdaterUrl, LengthCountsUtf16UnitsNotBytes) {
    // 1000 two-byte characters are 2000 bytes but only 1000 units: accepted.
    std::string value = "http://127.0.0.1/";
    for (int i = 0; i < 1000; ++i)
        value += "\xC3\xA9";
    // With the prefix the value has 2017 bytes but 1017 units, which is within the 1023 allowed. A
    // count of bytes would fall back to the default.
    test::setEnvironment(kUpdaterUrlVariable, value);
    EXPECT_EQ(updaterUrl(), value);
}

// What the launcher stops with, in the order it tests: the updater's error, a missing file
// URL, then a cut answer.
TEST(AnswerRefusal, TheLaunchersMessagesInItsOrder) {
    const std::string incomplete = "The updater answer was incomplete.";
    const std::string noUrl = "The updater did not return a file URL.";
    // Two faults in one body show the order: a cut answer with an error gives the error, and a cut
    // one without a URL gives the missing URL. An answer without "files" is not refused, nor is
    // white space after the last brace.
    const struct {
        std::string body;
        std::string refusal;
    } cases[] = {
        {R"({"url":"http://x/f","files":{"a":"1"}})", ""},
        {R"({"url":"http://x/f"})", ""},
        {"{\"url\":\"http://x/f\",\"files\":{}}\n\t ", ""},
        {R"({"url":"http://x/f","files":{"a":"1",)", incomplete},
        {R"({"url":"http://x/f","files":{"a":"1"},"binary":{"file":"k)", incomplete},
        {R"({"error":"The realm is closed.","url":"http://x/f"})", "The realm is closed."},
        {R"({"error":"The realm is closed.","files":{)", "The realm is closed."},
        {R"({"files":{}})", noUrl},
        {R"({"files":{)", noUrl},
        {"", noUrl},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerRefusal(c.body, parseCatalog(c.body)), c.refusal) << c.body;
}

// Whole answers of every shape an updater writes, and the same answers cut: a cut leaves a
// bracket or a string open wherever it falls.
TEST(AnswerComplete, WholeAnswersPassAndEveryCutFails) {
    // The name b}\" holds a brace and an escaped quote. Here, unlike in jsonStringField, the
    // escape has to be honoured and brackets inside strings left uncounted, or this whole answer
    // would seem unbalanced.
    const std::string whole[] = {
        R"({"binary":{"file":"kelvard.exe","checksum":"7"},"files":[],"revision":"R3","url":"http://x/f"})",
        R"({"url":"http://x/f","revision":"R3","files":null})",
        R"({"url":"http://x/f","revision":"R3","files":{"a":"1","b":"2"}})",
        R"({"url":"http://x/f","files":[]})",
        "[{\"url\":\"http://x/f\"}]",
        " \r\n{\"url\":\"http://x/f\",\"files\":{\"b}\\\"\":\"1\"}}\r\n",
        "\xEF\xBB\xBF{\"url\":\"http://x/f\",\"files\":{\"a\":\"1\"}}", // a byte order mark
    };
    for (const std::string& answer : whole) {
        EXPECT_TRUE(answerComplete(answer)) << answer;
        // Closing white space is taken off first, because an answer cut within it is still whole
        // and would pass.
        const std::string_view trimmed =
            std::string_view(answer).substr(0, answer.find_last_not_of(" \r\n") + 1);
        for (std::size_t cut = 0; cut < trimmed.size(); ++cut)
            EXPECT_FALSE(answerComplete(trimmed.substr(0, cut))) << trimmed.substr(0, cut);
    }
}

// Exactly one object or array is accepted, with white space around it and at most one byte order
// mark in front. In {"files":[}] each kind of bracket opens and closes once, so counting them is
// not enough: the order of closing must match too.
TEST(AnswerComplete, RefusesWhatIsNoSingleClosedValue) {
    for (const char* answer :
         {R"({"url":"x"}})", R"({"url":"x"}{)", R"({"url":"x"] )", R"({"files":[}])", R"("url")",
          R"({"url":"x"} trailing)", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF{\"url\":\"x\"}"}) {
        EXPECT_FALSE(answerComplete(answer)) << answer;
    }
}

// Only an object is read as the list of files: an empty list or null followed by another
// object must not lend that object's members.
TEST(ParseCatalog, FilesThatAreNoObjectGiveNoEntries) {
    // If the first brace after "files" were taken, the empty list would lend file and kelvard.exe
    // as a path and its checksum. The binary must still give its own entry.
    const struct {
        std::string answer;
        std::vector<std::string> paths;
    } cases[] = {
        {R"({"files":[],"binary":{"file":"kelvard.exe","checksum":"7"}})", {"kelvard.exe"}},
        {R"({"files":null,"other":{"x":"1","y":"2"}})", {}},
        {"{\"files\" :\r\n {\"a\":\"1\"}}", {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        // The loop binds to a member of the temporary Catalog, which keeps the whole object alive
        // until the loop ends.
        for (const CatalogFile& file : parseCatalog(c.answer).files)
            paths.push_back(file.path);
        EXPECT_EQ(paths, c.paths) << c.answer;
    }
}

TEST(ParseCatalog, BlockIndexesOnlyFromAWholeBlocksMember) {
    // One file is itself named "blocks", and the answer has a URL of its own, so neither may be
    // taken for the member or its address. The text is left open for each case to close.
    const std::string files = R"({"url":"u","files":{"a":"1","blocks":"2","c":"3"},)";
    const struct {
        // Entries are file positions counted from 0, in strictly rising order, digits only, with
        // one space between them. For three files, "0 2" marks the first and the third, while "0
        // 3" points past the end. One bad entry voids the member as a whole, so indexed stays
        // empty instead of holding the good part.
        const char* what;
        std::string blocks;
        std::vector<bool> indexed;
    } cases[] = {
        {"two entries", R"("blocks": {"url": "b", "entries": "0 2"}})", {true, false, true}},
        {"one entry", R"("blocks":{"url":"b","entries":"1"}})", {false, true, false}},
        {"no member", R"("other": "x"})", {}},
        {"no url", R"("blocks": {"entries": "0"}})", {}},
        {"no entries", R"("blocks": {"url": "b", "entries": ""}})", {}},
        {"an entry past the files", R"("blocks": {"url": "b", "entries": "0 3"}})", {}},
        {"entries out of order", R"("blocks": {"url": "b", "entries": "2 0"}})", {}},
        {"an entry twice", R"("blocks": {"url": "b", "entries": "1 1"}})", {}},
        {"not a number", R"("blocks": {"url": "b", "entries": "0 x"}})", {}},
        {"a sign", R"("blocks": {"url": "b", "entries": "+1"}})", {}},
        {"two spaces", R"("blocks": {"url": "b", "entries": "0  2"}})", {}},
        {"a huge number", R"("blocks": {"url": "b", "entries": "99999999999999999999"}})", {}},
        {"no object", R"("blocks": "0 1"})", {}},
    };
    for (const auto& c : cases) {
        const Catalog catalog = parseCatalog(files + c.blocks);
        EXPECT_EQ(catalog.indexed, c.indexed) << c.what;
        // The address is empty whenever indexed is, and the three files are read either way, so a
        // bad member costs only the block indexes.
        EXPECT_EQ(catalog.blocksUrl, c.indexed.empty() ? "" : "b") << c.what;
        EXPECT_EQ(catalog.files.size(), 3u) << c.what;
    }
}

TEST(ParseCatalog, BasesOfIndexedEntriesFromTheBlocksMember) {
    const std::string head =
        R"({"url":"u","files":{"a":"1","bases":"2","c":"3"},"blocks": {"url": "b", )"
        R"("entries": "0 2")";
    using Bases = std::vector<std::string>;
    const struct {
        const char* what;
        std::string rest;
        Bases bases;
    } cases[] = {
        {"two bases",
         R"(, "bases": ["0 old/a-1.pak", "2 c 2.bin"]}})",
         {"old/a-1.pak", "", "c 2.bin"}},
        {"one base", R"(,"bases":["2 sounds-2.pak"]}})", {"", "", "sounds-2.pak"}},
        {"none named", R"(, "bases": []}})", {"", "", ""}},
        {"no bases", R"(}})", {}},
        {"an entry without an index", R"(, "bases": ["1 x"]}})", {}},
        {"an entry past the files", R"(, "bases": ["3 x"]}})", {}},
        {"out of order", R"(, "bases": ["2 x", "0 y"]}})", {}},
        {"an entry twice", R"(, "bases": ["0 x", "0 y"]}})", {}},
        {"no path", R"(, "bases": ["0 "]}})", {}},
        {"no number", R"(, "bases": [" x"]}})", {}},
        {"no space", R"(, "bases": ["0x"]}})", {}},
        {"a sign", R"(, "bases": ["+0 x"]}})", {}},
        {"a huge number", R"(, "bases": ["9999999999 x"]}})", {}},
        {"not an array", R"(, "bases": "0 x"}})", {}},
        {"not closed", R"(, "bases": ["0 x"}})", {}},
        {"a path with a brace ends the member", R"(, "bases": ["0 x}y"]}})", {}},
    };
    for (const auto& c : cases) {
        const Catalog catalog = parseCatalog(head + c.rest);
        EXPECT_EQ(catalog.bases, c.bases) << c.what;
        // A base that cannot be read costs only the base: the indexes still count.
        EXPECT_EQ(catalog.indexed, (std::vector<bool>{true, false, true})) << c.what;
        EXPECT_EQ(catalog.files.size(), 3u) << c.what;
    }
}

} // namespace
} // namespace kelvard

// Whole update runs in-process: runUpdate against the scripted server, with the screens a
// window would have painted, the files and state left on disk, and the requests the server saw.
#include "common/text.h"
#include "fs/lock.h"
#include "integrity/blocks.h"
#include "integrity/checksum.h"
#include "integrity/crypto.h"
#include "local/state.h"
#include "release/signing.h"
#include "run/record.h"
#include "run/recording_window.h"
#include "run/run.h"
#include "run/test_server.h"
#include "unit/temp_dir.h"
#include "unit/zip_writer.h"
#include "updater/catalog.h"
#include "updater/signed_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvard::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kChecking = u"Checking for updates\u2026";
const std::u16string kTalking = u"Talking to the Kelvard updater";
const std::u16string kLaunching = u"Launching the game client";
const std::u16string kStarting = u"Starting Kelvard\u2026";

// The screens a run should produce, written as the setter calls that produce them. With the
// recording window every state lasts a frame, so each one that differs from the last is seen.
struct Expected {
    std::vector<Screen> screens;
    Screen now{u"Starting\u2026", u"", 0};

    Expected& status(const std::u16string& text) {
        now.status = text;
        return push();
    }
    Expected& detail(const std::u16string& text) {
        now.detail = text;
        return push();
    }
    Expected& percent(std::int32_t value) {
        now.percent = value;
        return push();
    }
    // A setter that leaves the picture as it is paints nothing new.
    Expected& push() {
        static const Screen atStart{u"Starting\u2026", u"", 0};
        if (now != (screens.empty() ? atStart : screens.back()))
            screens.push_back(now);
        return *this;
    }
    // The catalog phase up to the updater's answer.
    Expected& catalogPhase() { return status(kChecking).detail(kTalking).percent(4); }
    // An entry that begins, for `count` entries, at `position`.
    Expected& entry(const std::u16string& first, const std::u16string& path, int position,
                    int count) {
        return status(first + path).detail(path).percent(10 + 80 * (position - 1) / count);
    }
    // A download that arrives in one chunk with a known length.
    Expected& download(const std::u16string& path, int position, int count) {
        return entry(u"Checking ", path, position, count)
            .status(u"Downloading " + path)
            .percent(10 + 80 * (position - 1) / count + std::max(1, 80 / count));
    }
    Expected& known(const std::u16string& path, int position, int count) {
        return entry(u"Up to date: ", path, position, count)
            .percent(10 + 80 * (position - 1) / count + std::max(1, 80 / count));
    }
    Expected& extract(const std::u16string& path) {
        return status(u"Extracting " + path).detail(path);
    }
    Expected& launch() { return status(kStarting).detail(kLaunching).percent(100); }
};

struct ReleaseFile {
    std::string path; // catalog path, without the leading '/'
    std::string bytes;
    std::string checksum; // the listed checksum; the content's own when empty
};

class UpdateTest : public testing::Test {
  protected:
    void SetUp() override {
        installRecordingWindow();
        setenv(kUpdaterUrlVariable, server.url("/updater").c_str(), 1);
    }
    void TearDown() override { removeRecordingWindow(); }

    // Puts the files in the store and lists them in the updater's answer, in order.
    void publish(const std::vector<ReleaseFile>& files, const std::string& revision = "r1",
                 const std::string& routes = "{}") {
        std::vector<std::pair<std::string, std::string>> listed;
        for (const ReleaseFile& file : files) {
            writeFile(dir / "store" / file.path, file.bytes);
            listed.emplace_back("/" + file.path,
                                file.checksum.empty() ? crcText(file.bytes) : file.checksum);
        }
        answer(catalogJson(server.url("/"), revision, listed), 200, routes);
    }

    void answer(const std::string& body, int status = 200, const std::string& routes = "{}") {
        server.configure("{\"store\":" + jsonQuote((dir / "store").string()) +
                         ",\"updater\":{\"status\":" + std::to_string(status) +
                         ",\"body\":" + jsonQuote(body) + "},\"routes\":" + routes + "}");
    }

    // A stand-in game that records its arguments and working directory.
    void installGame() {
        const fs::path executable = client / kClientExe;
        writeFile(executable, "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg:$a\"; done; "
                              "echo \"cwd:$(pwd -P)\"; } > \"" +
                                  (dir / "game.tmp").string() + "\"\nmv \"" +
                                  (dir / "game.tmp").string() + "\" \"" +
                                  (dir / "game.txt").string() + "\"\n");
        fs::permissions(executable, fs::perms::owner_all);
    }

    // What the game recorded; empty when it did not start within a few seconds.
    std::string gameRecord() {
        for (int i = 0; i < 400 && !fs::exists(dir / "game.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return readFile(dir / "game.txt");
    }

    std::string expectedGameRecord() {
        return "arg:--from-launcher\ncwd:" + fs::canonical(client).string() + "\n";
    }

    // One run; when it reports the game started, waits for the game's record in `game`.
    bool run() {
        g_screens.clear();
        server.clearLog();
        fs::remove(dir / "game.txt");
        game.clear();
        const bool started = runUpdate(client) == RunOutcome::started;
        if (started)
            game = gameRecord();
        return started;
    }

    static std::vector<std::string> sorted(std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // The log's block of the last run; empty when there is none.
    std::string lastRunLog() const {
        const std::string text = readFile(dir / "launcher-log.txt");
        const std::size_t start = text.rfind("==== ");
        return start == std::string::npos ? std::string() : text.substr(start);
    }

    std::vector<std::string> parts() {
        std::vector<std::string> found;
        if (fs::exists(client))
            for (const auto& entry : fs::recursive_directory_iterator(client))
                if (entry.path().extension() == ".part")
                    found.push_back(entry.path().string());
        return found;
    }

    TempDir dir;
    TestServer server{dir / "server"};
    const fs::path client = dir / "client";
    std::string game; // what the game recorded in the last run
};

TEST_F(UpdateTest, UnreachableUpdaterKeepsTheDetailAndTheBar) {
    setenv(kUpdaterUrlVariable, unreachableUrl("/updater").c_str(), 1);
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens, Expected().catalogPhase().status(u"The server did not respond.").screens);
    EXPECT_FALSE(fs::exists(client / kRevisionFile));
}

// The updater answers, but not with a usable catalog: its reason is shown and nothing more
// is asked of anyone.
TEST_F(UpdateTest, UnusableUpdaterAnswersEndTheRun) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::u16string shown;
        std::string routes = "{}";
    };
    const std::string store = server.url("/");
    const std::string whole = catalogJson(store, "r1", {{"/a.txt", "1"}, {"/b.txt", "2"}});
    const std::string cutAt = std::to_string(whole.find("/b.txt"));
    const std::string withBinary =
        whole.substr(0, whole.size() - 1) + R"(,"binary":{"file":"kelvard.exe","checksum":"7"}})";
    const Case cases[] = {
        {"error text", catalogJson(store, "r1", {{"/a.txt", "1"}}, "Closed for maintenance"), 200,
         u"Closed for maintenance"},
        // Answers cut short: the scanner alone would take them for a release with fewer files.
        {"closed inside \"files\" without a length", whole, 200,
         u"The updater answer was incomplete.",
         R"({"/updater": {"length": null, "cut": )" + cutAt + "}}"},
        {"Content-Length shorter than the answer", whole, 200,
         u"The updater answer was incomplete.", R"({"/updater": {"length": ")" + cutAt + "\"}}"},
        {"cut inside \"binary\"", withBinary.substr(0, withBinary.size() - 10), 200,
         u"The updater answer was incomplete."},
        {"cut without a file url", R"({"revision":"r1","files":{"/a.txt":"1")", 200,
         u"The updater did not return a file URL."},
        {"endless answer", whole, 200, u"The answer was larger than 16 MiB.",
         R"({"/updater": {"endless": true}})"},
        {"no file url", R"({"revision":"r1","files":{"/a.txt":"1"}})", 200,
         u"The updater did not return a file URL."},
        {"server error", catalogJson(store, "r1", {{"/a.txt", "1"}}), 500,
         utf16("HTTP 500 from " + server.url("/updater"))},
        {"garbled status line", catalogJson(store, "r1", {{"/a.txt", "1"}}), 200,
         utf16("HTTP 0 from " + server.url("/updater")),
         R"({"/updater": {"status_line": "NONSENSE"}})"},
    };
    installGame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        answer(c.body, c.status, c.routes);
        EXPECT_FALSE(run());
        EXPECT_EQ(g_screens, Expected().catalogPhase().status(c.shown).screens);
        EXPECT_EQ(server.fetched(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(client / kRevisionFile));
        EXPECT_EQ(game, "");
    }
}

// Credentials and tokens travel in URLs (user information, a query): neither the window nor
// the log, which repeats the window's words, shows them, whichever way a URL reaches them.
TEST_F(UpdateTest, NoPasswordOrTokenReachesTheWindowOrTheLog) {
    const auto withSecrets = [](const std::string& url) {
        return "http://user:PASSWORD@" + url.substr(std::string("http://").size());
    };
    const struct {
        const char* name;
        std::string updater;
        int status;
        std::string store;
        std::u16string shown;
        std::string logged;
    } cases[] = {
        {"the updater answers 503", withSecrets(server.url("/updater?token=SECRET")), 503,
         server.url("/"), utf16("HTTP 503 from " + server.url("/updater")),
         "the updater: HTTP 503 from " + server.url("/updater") + ", HTTP 503"},
        {"an invalid port", "http://user:PASSWORD@127.0.0.1:99999/updater?token=SECRET", 200,
         server.url("/"), u"Invalid URL: http://127.0.0.1:99999/updater",
         "updater: http://127.0.0.1:99999/updater\r\n"},
        {"a store that answers 404", server.url("/updater"), 200, withSecrets(server.url("/")),
         u"Could not download missing.txt",
         "cannot download missing.txt from " + server.url("/missing.txt") + ": HTTP 404 from " +
             server.url("/missing.txt")},
    };
    installGame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        setenv(kUpdaterUrlVariable, c.updater.c_str(), 1);
        answer(catalogJson(c.store, "r1", {{"/missing.txt", "1"}}), c.status);
        EXPECT_FALSE(run());
        EXPECT_EQ(g_screens.back().status, c.shown);
        const std::string log = lastRunLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("failed: " + utf8(c.shown) + "\r\n"), std::string::npos) << log;
        for (const char* secret : {"user:", "PASSWORD", "token", "SECRET"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

// Each try again of a download is in the log: what failed, which try comes, after what pause.
TEST_F(UpdateTest, TheLogTellsEachRetry) {
    installGame();
    publish({{"a.txt", "alpha", ""}}, "r1", R"({"/a.txt": {"status": 503, "first": 2}})");
    ASSERT_TRUE(run());
    EXPECT_EQ(readFile(client / "a.txt"), "alpha");
    const std::string url = server.url("/a.txt");
    const std::string log = lastRunLog();
    EXPECT_NE(log.find(url + ": HTTP 503 from " + url + "; try 2 of 4 in 500 ms\r\n" + url +
                       ": HTTP 503 from " + url + "; try 3 of 4 in 1000 ms\r\n"),
              std::string::npos)
        << log;
}

// A release with a mirror: the run takes each file from the first store that serves it, and
// the log names the moves, the files the mirror served and a store left for the run.
TEST_F(UpdateTest, EachFileComesFromTheFirstStoreThatServesIt) {
    installGame();
    TestServer mirror{dir / "mirror"};
    const std::vector<std::pair<std::string, std::string>> files = {{"/a.txt", crcText("alpha")},
                                                                    {"/b.txt", crcText("beta")},
                                                                    {"/c.txt", crcText("gamma")},
                                                                    {"/d.txt", crcText("delta")},
                                                                    {"/e.txt", crcText("epsilon")}};
    for (const auto& [path, bytes] : std::map<std::string, std::string>{{"a.txt", "alpha"},
                                                                        {"b.txt", "beta"},
                                                                        {"c.txt", "gamma"},
                                                                        {"d.txt", "delta"},
                                                                        {"e.txt", "epsilon"}}) {
        writeFile(dir / "store" / path, path == "c.txt" ? "other" : bytes);
        writeFile(dir / "mirror-store" / path, bytes);
    }
    mirror.configure("{\"store\":" + jsonQuote((dir / "mirror-store").string()) + "}");
    const struct {
        const char* name;
        std::string primary;
        std::string routes;
        std::vector<std::string> fromTheMirror; // besides the log's lines
        std::string logged;
    } cases[] = {
        {"the primary refuses connections",
         unreachableUrl("/"),
         "{}",
         {"/a.txt", "/b.txt", "/c.txt", "/d.txt", "/e.txt"},
         "left for the rest of this run"},
        {"a 503, a 404 and other bytes on the primary",
         server.url("/"),
         R"({"/a.txt": {"status": 503}, "/d.txt": {"status": 404}})",
         {"/a.txt", "/c.txt", "/d.txt"},
         "refused what it sent: CRC-32 "},
    };
    for (const auto& c : cases) {
        fs::remove_all(client);
        installGame();
        mirror.clearLog();
        std::string text = catalogJson(c.primary, "r1", files);
        text.insert(1, "\"mirrors\":[" + jsonQuote(mirror.url("/")) + "],");
        answer(text, 200, c.routes);
        ASSERT_TRUE(run()) << c.name << "\n" << lastRunLog();
        for (const auto& [path, bytes] : {std::pair{"a.txt", "alpha"},
                                          {"c.txt", "gamma"},
                                          {"d.txt", "delta"},
                                          {"e.txt", "epsilon"}})
            EXPECT_EQ(readFile(client / path), bytes) << c.name << " " << path;
        EXPECT_EQ(sorted(mirror.fetched()), c.fromTheMirror) << c.name;
        const std::string log = lastRunLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
        for (const std::string& path : c.fromTheMirror)
            EXPECT_NE(log.find(mirror.url(path) + ": served by this store (2 of 2)"),
                      std::string::npos)
                << c.name << " " << path;
    }
}

TEST_F(UpdateTest, RequestsCarryTheFixedBodyAndHeaders) {
    installGame();
    publish({{"a.txt", "alpha", ""}});
    ASSERT_TRUE(run());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const LoggedRequest& updater = requests[0];
    EXPECT_EQ(updater.method, "POST");
    EXPECT_EQ(updater.path, "/updater");
    EXPECT_EQ(updater.body,
              R"({"version":0,"build":"launcher","os":"windows","platform":"win32"})");
    EXPECT_EQ(updater.body.size(), 66u);
    EXPECT_EQ(updater.header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(updater.header("Content-Length"), std::vector<std::string>{"66"});
    const LoggedRequest& download = requests[1];
    EXPECT_EQ(download.method, "GET");
    EXPECT_EQ(download.path, "/a.txt");
    EXPECT_EQ(download.body, "");
    EXPECT_TRUE(download.header("Content-Type").empty());
    for (const LoggedRequest& request : requests) {
        SCOPED_TRACE(request.method);
        EXPECT_EQ(request.header("User-Agent"), std::vector<std::string>{"KelvardLauncher/1.0"});
        EXPECT_EQ(request.header("Accept"), std::vector<std::string>{"application/json"});
    }
}

// Several files in subdirectories and the three kinds of archive, on an empty client.
TEST_F(UpdateTest, FreshInstallDownloadsUnpacksRecordsAndStartsTheGame) {
    installGame();
    const std::vector<ReleaseFile> files = {
        {"readme.txt", "read me", ""},
        {"bin/lib/core.dat", std::string(3000, 'c'), ""},
        {"data-base.zip", zipBytes({{"init/a.txt", "base a"}, {"maps/m1.map", "map one"}}), ""},
        {"data/things-a1.zip", zipBytes({{"t/thing.dat", "thing"}}), ""},
        {"sounds-ambient.zip", zipBytes({{"wind.ogg", "whoosh"}}), ""},
    };
    publish(files, "Rev-7 ");
    EXPECT_TRUE(run());

    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .download(u"readme.txt", 1, 5)
                             .download(u"bin/lib/core.dat", 2, 5)
                             .download(u"data-base.zip", 3, 5)
                             .extract(u"data-base.zip")
                             .download(u"data/things-a1.zip", 4, 5)
                             .extract(u"data/things-a1.zip")
                             .download(u"sounds-ambient.zip", 5, 5)
                             .extract(u"sounds-ambient.zip")
                             .launch()
                             .screens);
    // Fetched several at a time, so in any order; each once.
    EXPECT_EQ(
        sorted(server.fetched()),
        (std::vector<std::string>{"/bin/lib/core.dat", "/data-base.zip", "/data/things-a1.zip",
                                  "/readme.txt", "/sounds-ambient.zip"}));
    EXPECT_EQ(readFile(client / "readme.txt"), "read me");
    EXPECT_EQ(readFile(client / "bin" / "lib" / "core.dat"), std::string(3000, 'c'));
    EXPECT_EQ(readFile(client / "data" / "init" / "a.txt"), "base a");
    EXPECT_EQ(readFile(client / "data" / "maps" / "m1.map"), "map one");
    EXPECT_EQ(readFile(client / "data" / "things" / "a1" / "t" / "thing.dat"), "thing");
    EXPECT_EQ(readFile(client / "data" / "sounds" / "ambient" / "wind.ogg"), "whoosh");
    EXPECT_TRUE(fs::exists(client / "data" / "things-a1.zip"));
    EXPECT_FALSE(fs::exists(client / "data-base.zip")); // on the removal list
    EXPECT_EQ(parts(), std::vector<std::string>{});

    EXPECT_EQ(readFile(client / kRevisionFile), "rev-7\r\n");
    std::map<std::string, std::string> sorted;
    for (const ReleaseFile& file : files)
        sorted[file.path] = crcText(file.bytes);
    std::string verified;
    for (const auto& [path, checksum] : sorted)
        verified += path + " " + checksum + "\r\n";
    verified += "extract data-base.zip " + crcText(files[2].bytes) + "\r\n";
    verified += "extract sounds-ambient.zip " + crcText(files[4].bytes) + "\r\n";
    verified += "extract things-a1.zip " + crcText(files[3].bytes) + "\r\n";
    EXPECT_EQ(readFile(client / kVerifiedFile), verified);
    EXPECT_EQ(game, expectedGameRecord());
}

// A repair trusts nothing it has not read: files damaged after they were recorded are found
// and fetched again, every archive is unpacked again, and the rest is not downloaded.
TEST_F(UpdateTest, RepairHashesEveryFileAndUnpacksEveryArchive) {
    installGame();
    const std::string archive = zipBytes({{"models/alpha.bin", "alpha"}});
    publish(
        {{"a.txt", "alpha", ""}, {"b.txt", "bravo", ""}, {"data/things-alpha.zip", archive, ""}});
    ASSERT_TRUE(run());
    const std::string verified = readFile(client / kVerifiedFile);
    writeFile(client / "b.txt", "BRAVO"); // same size, other bytes: a disk error or an edit
    writeFile(client / "data" / "things" / "alpha" / "models" / "alpha.bin", "broken");

    ASSERT_TRUE(run()); // a plain run takes the record's word
    EXPECT_EQ(g_screens.back().status, kStarting);
    EXPECT_EQ(readFile(client / "b.txt"), "BRAVO");

    installRecordingWindow();
    server.clearLog();
    ASSERT_EQ(runUpdate(client, {.repair = true}), RunOutcome::started);
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .entry(u"Checking ", u"a.txt", 1, 3)
                             .percent(10 + 26)
                             .download(u"b.txt", 2, 3)
                             .entry(u"Checking ", u"data/things-alpha.zip", 3, 3)
                             .percent(63 + 26)
                             .extract(u"data/things-alpha.zip")
                             .launch()
                             .screens);
    EXPECT_EQ(server.fetched(), std::vector<std::string>{"/b.txt"});
    EXPECT_EQ(readFile(client / "b.txt"), "bravo");
    EXPECT_EQ(readFile(client / "data" / "things" / "alpha" / "models" / "alpha.bin"), "alpha");
    EXPECT_EQ(readFile(client / kVerifiedFile), verified);
    EXPECT_EQ(readFile(client / kRevisionFile), "r1\r\n");
}

// What the record may still say once a run starts changing the client directory: only what no
// step of the run can make untrue.
TEST(RecordWhileChanging, KeepsOnlyWhatNoStepOfTheRunCanChange) {
    Catalog catalog;
    catalog.files = {{"/same.txt", "1"},
                     {"/changed.txt", "2"},
                     {"/twice.txt", "3"},
                     {"/twice.txt", "4"},
                     {"/data/inside.txt", "5"},
                     {"/packs/data-base.zip", "6"},
                     {"/packs/things-kit.zip", "7"},
                     {"/Case.txt", "8"},
                     {"/init.lua", "9"},
                     {"/x.bin.part", "10"},
                     {"/packs/sounds-calm.zip", "12"}};
    UpdaterState old;
    old.revision = "r1";
    old.files = {{"same.txt", "1"},        {"changed.txt", "0"},         {"twice.txt", "3"},
                 {"data/inside.txt", "5"}, {"packs/data-base.zip", "6"}, {"case.txt", "8"},
                 {"init.lua", "9"},        {"x.bin.part", "10"},         {"gone.txt", "11"}};
    old.extracted = {{"data-base.zip", "6"},
                     {"things-kit.zip", "0"},
                     {"things-old.zip", "12"},
                     {"sounds-calm.zip", "12"}};

    const UpdaterState kept = recordWhileChanging(old, catalog, false);
    EXPECT_EQ(kept.revision, "");
    EXPECT_EQ(kept.files, (std::map<std::string, std::string>{{"packs/data-base.zip", "6"},
                                                              {"same.txt", "1"}}));
    // data-base.zip unpacks where data/inside.txt lies: a download of it may write over a member.
    EXPECT_EQ(kept.extracted, (std::map<std::string, std::string>{{"sounds-calm.zip", "12"}}));
    const UpdaterState repair = recordWhileChanging(old, catalog, true);
    EXPECT_TRUE(repair.files.empty() && repair.extracted.empty() && repair.revision.empty());

    // With digests in the answer, only a record of them counts.
    catalog.files = {{"/same.txt", "1"}};
    catalog.sha256 = {sha256Of("same")};
    old.files = {{"same.txt", "1"}};
    EXPECT_TRUE(recordWhileChanging(old, catalog, false).files.empty());
    old.files = {{"same.txt", recordedChecksum(catalog, 0)}};
    EXPECT_EQ(recordWhileChanging(old, catalog, false).files, old.files);
}

TEST(RecordedAs, TheRecordsWordIsReadInItsNormalForm) {
    Catalog plain;
    plain.files = {{"/a.txt", "ABC1"}};
    Catalog signedOne = plain;
    signedOne.sha256 = {sha256Of("a")};
    const std::string written = recordedChecksum(signedOne, 0);
    std::string upper = written;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string otherDigest = written;
    otherDigest.back() = otherDigest.back() == '0' ? '1' : '0';
    const struct {
        const Catalog& catalog;
        std::string recorded;
        bool vouches;
    } cases[] = {
        {plain, "abc1", true},
        {plain, " ABC1\n", true},
        {plain, "abc", false},
        {plain, "", false},
        {signedOne, written, true},
        {signedOne, upper, true},
        {signedOne, " " + written + "\r\n", true},
        {signedOne, "abc1", false},      // a CRC-32 a launcher without keys wrote
        {signedOne, otherDigest, false}, // another file's digest
        {signedOne, written.substr(0, written.size() - 2), false}, // cut short
        {signedOne, written + "00", false},                        // too long
        {signedOne, "abc2" + written.substr(4), false},            // another CRC-32
        {signedOne, "abc1:sha512:" + written.substr(12), false},
        {signedOne, written.substr(0, written.size() - 1) + "g", false}, // not a hex digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(recordedAs(c.recorded, c.catalog, 0), c.vouches) << c.recorded;
}

TEST(RunOptions, OnlyRepairAloneAsksForARepair) {
    const struct {
        std::vector<std::string> arguments;
        bool repair;
    } cases[] = {
        {{}, false},           {{"--repair"}, true},
        {{"--REPAIR"}, false}, {{"--repair", "--repair"}, false},
        {{"repair"}, false},   {{"--other"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runOptionsFrom(c.arguments).repair, c.repair) << c.arguments.size();
}

TEST_F(UpdateTest, SameRevisionOnAReadyInstallationTakesTheUpToDateBranch) {
    installGame();
    publish({{"a.txt", "alpha", ""}, {"data/things-x1.zip", zipBytes({{"x", "x"}}), ""}});
    ASSERT_TRUE(run());
    const std::string verified = readFile(client / kVerifiedFile);
    writeFile(client / "a.txt", "changed on disk"); // presence is all the branch looks at
    installRecordingWindow();
    EXPECT_TRUE(run());
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .status(u"Up to date")
                             .detail(kLaunching)
                             .percent(100)
                             .launch()
                             .screens);
    EXPECT_EQ(server.fetched(), std::vector<std::string>{});
    EXPECT_EQ(readFile(client / kVerifiedFile), verified);
    EXPECT_EQ(readFile(client / "a.txt"), "changed on disk");
    EXPECT_EQ(game, expectedGameRecord());
}

// Every file below `directory` with its bytes.
std::map<std::string, std::string> contents(const fs::path& directory) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        found[fs::relative(entry.path(), directory).string()] =
            entry.is_regular_file() ? readFile(entry.path()) : "<directory>";
    return found;
}

// A second launcher, while the first holds the lock midway through a download: it asks
// nothing, writes nothing and removes nothing, and once the lock is free the next run works.
TEST_F(UpdateTest, RunLeavesALockedInstallationAlone) {
    installGame();
    publish({{"a.txt", "alpha", ""}, {"sub/b.txt", "beta", ""}}, "r2");
    writeFile(client / "a.txt.part", "half of a");
    writeFile(client / "data-base.zip", "a leftover the run would remove");
    writeFile(client / kRevisionFile, "r1\r\n");
    InstallationLock first;
    ASSERT_EQ(lockInstallation(client, first), LockOutcome::taken);
    const auto before = contents(client);

    EXPECT_EQ(runUpdate(client), RunOutcome::otherLauncher);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(contents(client), before);
    EXPECT_TRUE(g_screens.empty()) << "nothing to show: the other launcher's window is shown";
    EXPECT_FALSE(fs::exists(dir / "game.txt"));
    EXPECT_NE(lastRunLog().find("another launcher (process " + std::to_string(getpid()) +
                                ") holds the installation\r\n"
                                "left the installation to the other launcher\r\n"),
              std::string::npos)
        << lastRunLog();

    first.reset();
    EXPECT_TRUE(run());
    EXPECT_EQ(readFile(client / "a.txt"), "alpha");
    EXPECT_EQ(readFile(client / kRevisionFile), "r2\r\n");
    EXPECT_EQ(game, expectedGameRecord());
}

// Where no lock can be had, no other launcher can hold one either: the run goes on without
// it and says why in the log.
TEST_F(UpdateTest, ARunGoesOnWhereNoLockCanBeHad) {
    const struct {
        const char* name;
        void (*make)(const fs::path& lockFile, const fs::path& outside);
        std::string why;
    } cases[] = {
        {"a folder",
         [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "in-the-way"); },
         "updater-lock is not a regular file"},
        {"a FIFO", [](const fs::path& lock, const fs::path&) { mkfifo(lock.c_str(), 0600); },
         "updater-lock is not a regular file"},
        {"a link",
         [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
         "cannot open updater-lock: Too many levels of symbolic links (errno 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        fs::remove_all(client);
        installGame();
        publish({{"a.txt", "alpha", ""}});
        writeFile(dir / "outside.txt", "the player's");
        c.make(client / kLockFile, dir / "outside.txt");
        EXPECT_TRUE(run());
        EXPECT_EQ(readFile(client / "a.txt"), "alpha");
        EXPECT_EQ(readFile(dir / "outside.txt"), "the player's");
        EXPECT_NE(lastRunLog().find("the installation is not locked (" + c.why +
                                    "): going on without the lock\r\n"),
                  std::string::npos)
            << lastRunLog();
    }
}

// A client directory that is none and cannot be made leaves nothing to lock: the run asks
// nothing, and the log says why.
TEST_F(UpdateTest, AClientDirectoryThatCannotBeMadeIsNotUpdated) {
    publish({{"a.txt", "alpha", ""}});
    writeFile(client, "a file where the client directory belongs");
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens,
              Expected().status(u"The installation could not be locked for the update.").screens);
    EXPECT_TRUE(server.requests().empty());
    const std::string log = lastRunLog();
    EXPECT_NE(log.find("the client directory " + client.string() +
                       " is no directory and cannot be made\r\n"
                       "failed: The installation could not be locked for the update.\r\n"),
              std::string::npos)
        << log;
}

// A new revision with the same files: every entry is vouched for by the record, so nothing is
// hashed (a changed file is not noticed) and nothing is fetched or unpacked.
TEST_F(UpdateTest, SecondSynchronisationTrustsTheRecord) {
    installGame();
    const std::vector<ReleaseFile> files = {
        {"a.txt", "alpha", ""},
        {"sub/b.txt", "beta", ""},
        {"data/things-x1.zip", zipBytes({{"x.dat", "x"}}), ""},
    };
    publish(files, "r1");
    ASSERT_TRUE(run());
    writeFile(client / "sub" / "b.txt", "changed on disk");
    writeFile(client / "data" / "things" / "x1" / "x.dat", "changed too");
    publish(files, "r2");
    installRecordingWindow();
    EXPECT_TRUE(run());
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .known(u"a.txt", 1, 3)
                             .known(u"sub/b.txt", 2, 3)
                             .known(u"data/things-x1.zip", 3, 3)
                             .launch()
                             .screens);
    EXPECT_EQ(server.fetched(), std::vector<std::string>{});
    EXPECT_EQ(readFile(client / "sub" / "b.txt"), "changed on disk");
    EXPECT_EQ(readFile(client / "data" / "things" / "x1" / "x.dat"), "changed too");
    EXPECT_EQ(readFile(client / kRevisionFile), "r2\r\n");
}

TEST_F(UpdateTest, FailedThirdOfFiveDownloadsRecordsNothingItChangedAndRemovesNothing) {
    installGame();
    UpdaterState previous;
    previous.revision = "r0";
    previous.files["old.txt"] = "1234";
    ASSERT_TRUE(writeUpdaterState(client, previous));
    writeFile(client / "init.lua", "leftover");

    publish({{"f1.txt", "one", ""},
             {"f2.txt", "two", ""},
             {"f3.txt", "three", ""},
             {"f4.txt", "four", ""},
             {"f5.txt", "five", ""}},
            "r1", R"({"/f3.txt": {"status": 404, "body": "not here"}})");
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .download(u"f1.txt", 1, 5)
                             .download(u"f2.txt", 2, 5)
                             .download(u"f3.txt", 3, 5)
                             .status(u"Could not download f3.txt")
                             .screens);
    // The files after it may have been fetched ahead, but none of them is put in place.
    const auto fetched = sorted(server.fetched());
    ASSERT_GE(fetched.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(fetched.begin(), fetched.begin() + 3),
              (std::vector<std::string>{"/f1.txt", "/f2.txt", "/f3.txt"}));
    EXPECT_EQ(readFile(client / "f1.txt"), "one");
    EXPECT_EQ(readFile(client / "f2.txt"), "two");
    for (const char* name : {"f3.txt", "f4.txt", "f5.txt"})
        EXPECT_FALSE(fs::exists(client / name)) << name;
    for (const std::string& part : parts()) // what was fetched ahead waits for the next run
        EXPECT_TRUE(part.ends_with("f4.txt.part") || part.ends_with("f5.txt.part")) << part;
    // f1 and f2 changed: from then on the record names no revision, and of the old record
    // only what the release still asks for (nothing here).
    EXPECT_EQ(readFile(client / kRevisionFile), "\r\n");
    EXPECT_EQ(readFile(client / kVerifiedFile), "");
    EXPECT_EQ(readFile(client / "init.lua"), "leftover");
    EXPECT_EQ(game, "");
}

// The operator's way back from a release that failed half-way: serving the last good one
// again (or a new revision with its bytes). What the failed run changed must not be taken on
// the record's word.
TEST_F(UpdateTest, AfterAFailedUpdateWhateverIsServedNextIsChecked) {
    const std::string kitOne = zipBytes({{"k.txt", "kit one"}});
    const std::string kitTwo = zipBytes({{"k.txt", "kit two"}});
    const std::vector<ReleaseFile> first = {
        {"a.txt", "alpha one", ""}, {"b.txt", "the same", ""}, {"data/things-kit.zip", kitOne, ""}};
    const std::vector<ReleaseFile> second = {{"a.txt", "alpha two", ""},
                                             {"b.txt", "the same", ""},
                                             {"data/things-kit.zip", kitTwo, ""},
                                             {"c.txt", "never served", ""}};
    const fs::path member = client / "data" / "things" / "kit" / "k.txt";
    for (const char* next : {"r1", "r3"}) {
        SCOPED_TRACE(next);
        fs::remove_all(client);
        installGame();
        publish(first, "r1");
        ASSERT_TRUE(run());
        publish(second, "r2", R"({"/c.txt": {"status": 404}})");
        EXPECT_FALSE(run());
        EXPECT_EQ(readFile(client / "a.txt"), "alpha two");
        EXPECT_EQ(readFile(member), "kit two");
        const UpdaterState mixed = readUpdaterState(client);
        EXPECT_EQ(mixed.revision, "");
        EXPECT_EQ(mixed.files,
                  (std::map<std::string, std::string>{{"b.txt", crcText("the same")}}));
        EXPECT_EQ(mixed.extracted, (std::map<std::string, std::string>{}));

        publish(first, next);
        installRecordingWindow();
        ASSERT_TRUE(run());
        EXPECT_EQ(sorted(server.fetched()),
                  (std::vector<std::string>{"/a.txt", "/data/things-kit.zip"}));
        EXPECT_EQ(readFile(client / "a.txt"), "alpha one");
        EXPECT_EQ(readFile(member), "kit one");
        EXPECT_EQ(readUpdaterState(client).revision, next);
    }
}

// A run that changes nothing leaves the record alone, and so does a failure before the first
// change: the files keep their place, and the next run still trusts the record.
TEST_F(UpdateTest, ARunThatChangesNothingWritesNoRecord) {
    installGame();
    publish({{"a.txt", "alpha", ""}, {"b.txt", "bravo", ""}}, "r1");
    ASSERT_TRUE(run());
    const auto written = fs::last_write_time(client / kVerifiedFile);
    const std::string verified = readFile(client / kVerifiedFile);
    publish({{"a.txt", "alpha", ""}, {"b.txt", "bravo", ""}, {"c.txt", "charlie", ""}}, "r2",
            R"({"/c.txt": {"status": 404}})");
    EXPECT_FALSE(run());
    EXPECT_EQ(readFile(client / kVerifiedFile), verified);
    EXPECT_EQ(readFile(client / kRevisionFile), "r1\r\n");
    publish({{"a.txt", "alpha", ""}, {"b.txt", "bravo", ""}}, "r1");
    ASSERT_TRUE(run());
    EXPECT_EQ(g_screens.back().status, kStarting);
    EXPECT_EQ(fs::last_write_time(client / kVerifiedFile), written);
}

// What one entry of a run does can make the record's word on a later entry untrue: the
// later entry is then read, not trusted.
TEST_F(UpdateTest, WhatTheRunItselfChangedIsReadAgain) {
    struct Case {
        const char* name;
        std::vector<ReleaseFile> first, second;
        std::string path, bytes; // what the file must hold after the second run
    };
    const std::string kitA = zipBytes({{"k.txt", "from the kit"}});
    const std::string kitB = zipBytes({{"k.txt", "from the kit, changed"}});
    const std::string baseA = zipBytes({{"things/kit/k.txt", "from the base"}});
    const std::string baseB =
        zipBytes({{"things/kit/k.txt", "from the base"}, {"other.txt", "new in the base"}});
    const Case cases[] = {
        {"a file listed after an archive unpacked over it",
         {{"data/things-kit.zip", kitA, ""}, {"data/things/kit/k.txt", "as listed", ""}},
         {{"data/things-kit.zip", kitB, ""}, {"data/things/kit/k.txt", "as listed", ""}},
         "data/things/kit/k.txt",
         "as listed"},
        {"an archive listed after another one unpacked over it",
         {{"base/data-base.zip", baseA, ""}, {"data/things-kit.zip", kitA, ""}},
         {{"base/data-base.zip", baseB, ""}, {"data/things-kit.zip", kitA, ""}},
         "data/things/kit/k.txt",
         "from the kit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        installGame();
        publish(c.first, "r1");
        ASSERT_TRUE(run());
        EXPECT_EQ(readFile(client / c.path), c.bytes);
        publish(c.second, "r2");
        ASSERT_TRUE(run());
        EXPECT_EQ(readFile(client / c.path), c.bytes);
    }
}

// A file that moves into or out of an archive's directory from one release to the next: the
// record's word on either is not taken where the other wrote last.
TEST_F(UpdateTest, FilesMovingIntoAndOutOfAnArchivesDirectory) {
    const std::string kit = zipBytes({{"k.txt", "from the kit"}});
    const std::vector<ReleaseFile> withFile = {{"data/things-kit.zip", kit, ""},
                                               {"data/things/kit/k.txt", "as listed", ""}};
    const std::vector<ReleaseFile> kitAlone = {{"data/things-kit.zip", kit, ""}};
    const std::vector<ReleaseFile> fileAlone = {{"data/things/kit/k.txt", "as listed", ""}};
    struct Case {
        const char* name;
        std::vector<std::vector<ReleaseFile>> releases; // installed one after another
        std::string bytes;                              // k.txt after the last
    };
    const Case cases[] = {
        {"out of the directory: the archive's member again", {withFile, kitAlone}, "from the kit"},
        {"into the directory: the archive's member", {fileAlone, kitAlone}, "from the kit"},
        {"and back: the file again", {fileAlone, kitAlone, fileAlone}, "as listed"},
        {"out and back in", {withFile, kitAlone, withFile}, "as listed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        installGame();
        int revision = 0;
        for (const auto& files : c.releases) {
            publish(files, "r" + std::to_string(++revision));
            ASSERT_TRUE(run());
        }
        EXPECT_EQ(readFile(client / "data" / "things" / "kit" / "k.txt"), c.bytes);
        // The record names k.txt only with the bytes it holds.
        const UpdaterState record = readUpdaterState(client);
        const auto recorded = record.files.find("data/things/kit/k.txt");
        if (recorded != record.files.end()) {
            EXPECT_EQ(recorded->second, crcText(c.bytes));
        }
    }
}

// One path listed twice with two checksums: only one of them can be placed. The second entry
// is read after the first one's download, never taken on the old record's word.
TEST_F(UpdateTest, APathListedTwiceIsJudgedByWhatTheFirstEntryLeft) {
    installGame();
    publish({{"a.txt", "alpha one", ""}}, "r1");
    ASSERT_TRUE(run());
    writeFile(dir / "store" / "a.txt", "alpha two");
    answer(catalogJson(server.url("/"), "r2",
                       {{"/a.txt", crcText("alpha two")}, {"/a.txt", crcText("alpha one")}}));
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens.back().status, u"Could not download a.txt");
    const UpdaterState after = readUpdaterState(client);
    EXPECT_EQ(after.revision, "");
    EXPECT_FALSE(after.files.contains("a.txt"));
}

// A run that goes faster than the display: however many states pass within a frame, the
// picture is brought up to date before the run hands over to the failure box (or the game).
TEST_F(UpdateTest, LastStateIsOnScreenWhenTheRunEndsWithinAFrame) {
    installGame();
    publish({{"f1.txt", "one", ""}, {"f2.txt", "two", ""}}, "r1",
            R"({"/f2.txt": {"status": 404, "body": "not here"}})");
    setStatusClock([] { return std::chrono::steady_clock::time_point{}; }); // time stands still
    EXPECT_FALSE(run());
    // The first change is painted at once; the last before the run returns.
    EXPECT_EQ(g_screens, (std::vector<Screen>{{kChecking, u"", 0},
                                              {u"Could not download f2.txt", u"f2.txt", 90}}));
}

// The player closes the window the moment "Starting Kelvard\u2026" is on screen. The close
// is met by the next drain, and nothing after that drain may start the game. Instead of ending
// the test process there, this window's drain takes the game away, so a start that comes after
// it fails, and one that came before it (the picture late) shows as a started game.
fs::path g_gameOnClose;

void closeWhenStartingShows() {
    if (!g_screens.empty() && g_screens.back().status == kStarting)
        fs::remove(g_gameOnClose);
}

constexpr StatusWindow kClosingWindow{&closeWhenStartingShows, &recordPaint};

TEST_F(UpdateTest, CloseWhileStartingIsShownPreventsTheGame) {
    installGame();
    publish({{"f1.txt", "one", ""}});
    g_gameOnClose = client / kClientExe;
    setStatusWindow(&kClosingWindow);
    setStatusClock([] { return std::chrono::steady_clock::time_point{}; }); // no frame passes
    EXPECT_FALSE(run()); // the start came after the drain, and found no game
    // Painted before the start was tried, though no frame had passed since the last paint.
    ASSERT_GE(g_screens.size(), 2u);
    EXPECT_EQ(g_screens[g_screens.size() - 2], (Screen{kStarting, kLaunching, 100}));
    EXPECT_EQ(g_screens.back().status, u"Could not start the game.");
}

TEST_F(UpdateTest, ChecksumMismatchKeepsTheOldFile) {
    installGame();
    writeFile(client / "a.txt", "old content");
    publish({{"a.txt", "new content", "deadbeef"}});
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .download(u"a.txt", 1, 1)
                             .status(u"Could not download a.txt")
                             .screens);
    EXPECT_EQ(server.fetched(), std::vector<std::string>{"/a.txt"});
    EXPECT_EQ(readFile(client / "a.txt"), "old content");
    EXPECT_EQ(parts(), std::vector<std::string>{});
}

// Archives that cannot be unpacked whole: the run stops at them with its reason.
TEST_F(UpdateTest, ArchivesThatCannotBeUnpackedEndTheRun) {
    struct Case {
        const char* name;
        std::string path;
        std::string bytes;
        fs::path outside; // must not appear
    };
    const Case cases[] = {
        {"corrupt", "data/things-bad.zip", "PK\x03\x04 but nothing of a zip after that", {}},
        {"escaping entry", "data-base.zip", zipBytes({{"ok.txt", "ok"}, {"../evil.txt", "evil"}}),
         client / "evil.txt"},
    };
    installGame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        publish({{c.path, c.bytes, ""}});
        EXPECT_FALSE(run());
        const std::u16string shown = utf16(c.path);
        EXPECT_EQ(g_screens, Expected()
                                 .catalogPhase()
                                 .download(shown, 1, 1)
                                 .extract(shown)
                                 .status(u"Could not extract " + shown)
                                 .screens);
        EXPECT_EQ(readFile(client / c.path), c.bytes); // downloaded and kept
        if (!c.outside.empty()) {
            EXPECT_FALSE(fs::exists(c.outside));
        }
        EXPECT_FALSE(fs::exists(client / kRevisionFile));
    }
}

// Everything below `directory`, as relative paths; for checking that nothing appeared there.
std::vector<std::string> treeOf(const fs::path& directory) {
    std::vector<std::string> found;
    if (fs::exists(directory))
        for (const auto& entry : fs::recursive_directory_iterator(directory))
            found.push_back(entry.path().lexically_relative(directory).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

// An archive that holds a symbolic link fails at once: the link is never made, so neither a
// later archive nor a later download can pass through it.
TEST_F(UpdateTest, LinkInAnArchiveIsNeverMade) {
    installGame();
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::string base;
    {
        // A zip cannot hold a link; the platform extractor takes a tar under any name.
        const fs::path scratch = dir / "scratch";
        fs::create_directories(scratch / "things");
        fs::create_directory_symlink(outside, scratch / "things" / "x");
        const std::string command =
            "tar -C " + scratch.string() + " -cf " + (dir / "base.tar").string() + " things";
        ASSERT_EQ(std::system(command.c_str()), 0);
        base = readFile(dir / "base.tar");
    }
    publish({{"data-base.zip", base, ""},
             {"things-x.zip", zipBytes({{"evil.txt", "evil"}}), ""},
             {"data/things/x/evil.txt", "evil", ""}});
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens.back().status, u"Could not extract data-base.zip");
    EXPECT_FALSE(fs::is_symlink(client / "data" / "things" / "x"));
    EXPECT_EQ(treeOf(outside), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(client / kRevisionFile));
}

// The player's own links (data moved to another disk, one folder of it linked back) are
// followed like the directories they stand for: the files land where they lead, the links
// stay, and the run is recorded as any other.
TEST_F(UpdateTest, PlayersLinksAreFollowed) {
    struct Case {
        const char* name;
        const char* link;     // relative to the client directory; a directory elsewhere
        ReleaseFile file;     // what the release holds
        const char* lands;    // where its content arrives, relative to the link's target
        std::string expected; // the content there
    };
    const Case cases[] = {
        {"download below a linked directory", "data", {"data/x.txt", "ex", ""}, "x.txt", "ex"},
        {"unpacking into a linked directory",
         "data",
         {"data-base.zip", zipBytes({{"maps/world.map", "map"}}), ""},
         "maps/world.map",
         "map"},
        {"unpacking below a linked directory",
         "data/things",
         {"things-alpha.zip", zipBytes({{"models/alpha.bin", "alpha"}}), ""},
         "alpha/models/alpha.bin",
         "alpha"},
        {"unpacking through a link inside the destination",
         "data/things/alpha/models",
         {"things-alpha.zip", zipBytes({{"models/alpha.bin", "alpha"}}), ""},
         "alpha.bin",
         "alpha"},
    };
    const fs::path elsewhere = dir / "elsewhere";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        fs::remove_all(client);
        fs::remove_all(elsewhere);
        installGame();
        fs::create_directories(elsewhere);
        const fs::path link = client / c.link;
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(elsewhere, link);
        publish({c.file});
        EXPECT_TRUE(run()) << g_screens.back();
        EXPECT_EQ(readFile(elsewhere / c.lands), c.expected);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(readUpdaterState(client).revision, "r1");
    }
}

// One file under two names that Windows takes for the same: refused at the second, before
// anything is fetched for it.
TEST_F(UpdateTest, OneFileUnderTwoNamesIsRefused) {
    struct Case {
        const char* first;
        const char* second;
    };
    const Case cases[] = {{"kelvard.dat", "KELVARD.DAT"},
                          {"data/a.txt", "Data/a.txt"},
                          {"data/a.txt", "data//a.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        installRecordingWindow();
        fs::remove_all(client);
        installGame();
        writeFile(dir / "store" / c.first, "one");
        answer(catalogJson(server.url("/"), "r1",
                           {{c.first, crcText("one")}, {c.second, crcText("one")}}));
        EXPECT_FALSE(run());
        EXPECT_EQ(g_screens.back().status, u"Could not download " + utf16(c.second));
        EXPECT_EQ(server.fetched(), std::vector<std::string>{"/" + std::string(c.first)});
        EXPECT_FALSE(fs::exists(client / kRevisionFile));
    }
}

// An entry named like another one's ".part" file, listed after it, is judged when the walk
// reaches it, as one at a time: judged early, it would be found in place, then taken away by
// the other's download, and the record would name a file that is gone.
TEST_F(UpdateTest, AnEntryNamedLikeAnEarlierOnesPartFileWaitsForTheWalk) {
    installGame();
    writeFile(client / "x.bin.part", "part"); // in place already: matches the catalog
    publish({{"x.bin", "the file", ""}, {"x.bin.part", "part", ""}});
    EXPECT_TRUE(run());
    EXPECT_EQ(readFile(client / "x.bin"), "the file");
    EXPECT_EQ(readFile(client / "x.bin.part"), "part");
}

TEST_F(UpdateTest, DuplicateEntryIsFetchedOnceAndDecidedTwice) {
    installGame();
    writeFile(dir / "store" / "a.txt", "alpha");
    const std::string checksum = crcText("alpha");
    answer(catalogJson(server.url("/"), "r1",
                       {{"/a.txt", checksum}, {"/b.txt", crcText("beta")}, {"/a.txt", checksum}}));
    writeFile(dir / "store" / "b.txt", "beta");
    EXPECT_TRUE(run());
    // The second a.txt is judged against the old (empty) record: hashed, found matching.
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .download(u"a.txt", 1, 3)
                             .download(u"b.txt", 2, 3)
                             .entry(u"Checking ", u"a.txt", 3, 3)
                             .percent(63 + 26)
                             .launch()
                             .screens);
    EXPECT_EQ(sorted(server.fetched()), (std::vector<std::string>{"/a.txt", "/b.txt"}));
    EXPECT_EQ(readFile(client / kVerifiedFile),
              "a.txt " + checksum + "\r\nb.txt " + crcText("beta") + "\r\n");
}

TEST_F(UpdateTest, LeftoversAreRemovedAfterASynchronisation) {
    installGame();
    for (const char* name : kRemovalList)
        writeFile(client / name, "leftover");
    writeFile(client / "keep.txt", "mine");
    publish({}, "r1");
    EXPECT_TRUE(run());
    EXPECT_EQ(g_screens, Expected().catalogPhase().launch().screens);
    for (const char* name : kRemovalList)
        EXPECT_FALSE(fs::exists(client / name)) << name;
    EXPECT_EQ(readFile(client / "keep.txt"), "mine");
    EXPECT_EQ(readFile(client / kRevisionFile), "r1\r\n");
    EXPECT_EQ(game, expectedGameRecord());
}

TEST_F(UpdateTest, MissingGameIsReported) {
    publish({{"a.txt", "alpha", ""}});
    EXPECT_FALSE(run());
    EXPECT_EQ(g_screens, Expected()
                             .catalogPhase()
                             .download(u"a.txt", 1, 1)
                             .status(u"The game executable is missing after the update.")
                             .screens);
    EXPECT_EQ(readFile(client / kRevisionFile), "r1\r\n"); // written before the launch
}

// Faults of the file store while one file (of two) downloads.
TEST_F(UpdateTest, TransportFaultsDuringADownload) {
    struct Case {
        const char* name;
        const char* fault;
        bool completes;
        bool barMoves; // the bar follows the bytes when their number is known
    };
    const Case cases[] = {
        {"cut body", R"({"cut": 100})", false, false},
        {"reset after the headers", R"({"reset": 0})", false, false},
        {"reset mid-body", R"({"reset": 700})", false, false},
        {"no Content-Length", R"({"length": null})", true, false},
        {"32-character Content-Length", R"({"length": "00000000000000000000000000001000"})", true,
         false},
        {"slow body", R"({"slow": [250, 0.1]})", true, true},
    };
    const std::string content(1000, 'z');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        fs::remove_all(client);
        installGame();
        publish({{"first.txt", "first", ""}, {"big.bin", content, ""}}, "r1",
                std::string(R"({"/big.bin": )") + c.fault + "}");
        EXPECT_EQ(run(), c.completes);

        Expected expected;
        expected.catalogPhase()
            .download(u"first.txt", 1, 2)
            .entry(u"Checking ", u"big.bin", 2, 2)
            .status(u"Downloading big.bin");
        const std::size_t before = expected.screens.size();
        ASSERT_GE(g_screens.size(), before);
        EXPECT_EQ(std::vector<Screen>(g_screens.begin(), g_screens.begin() + before),
                  expected.screens);
        // What happened to the bar while the bytes came in.
        std::vector<std::int32_t> bar;
        for (std::size_t i = before; i < g_screens.size(); ++i)
            if (g_screens[i].status == u"Downloading big.bin")
                bar.push_back(g_screens[i].percent);
        if (c.barMoves) {
            EXPECT_GE(bar.size(), 3u);
            EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
            EXPECT_EQ(bar.back(), 90);
        } else if (c.completes) {
            EXPECT_EQ(bar, std::vector<std::int32_t>{}); // stays at the base, 50
        }
        if (c.completes) {
            EXPECT_EQ(g_screens.back(), (Screen{kStarting, kLaunching, 100}));
            EXPECT_EQ(game, expectedGameRecord());
            EXPECT_EQ(readFile(client / "big.bin"), content);
        } else {
            EXPECT_EQ(g_screens.back().status, u"Could not download big.bin");
            EXPECT_FALSE(fs::exists(client / "big.bin"));
            EXPECT_FALSE(fs::exists(client / kRevisionFile));
            // While it waits to try again, the window says so, and then shows the file again.
            const auto waiting = std::find_if(g_screens.begin(), g_screens.end(), [](auto& s) {
                return s.detail == u"Could not reach the file store, trying again\u2026";
            });
            ASSERT_NE(waiting, g_screens.end());
            EXPECT_EQ(waiting->status, u"Downloading big.bin");
            EXPECT_TRUE(std::any_of(waiting, g_screens.end(),
                                    [](auto& s) { return s.detail == u"big.bin"; }));
        }
        // What a cut transfer brought stays for the next run to continue, and is no more
        // than the file's first bytes.
        const auto left = parts();
        EXPECT_LE(left.size(), c.completes ? 0u : 1u);
        for (const std::string& part : left)
            EXPECT_TRUE(content.starts_with(readFile(part))) << part;
    }
}

// Catalog paths that do not name a file inside the client directory end the run before
// anything is read or fetched for them.
TEST_F(UpdateTest, InvalidCatalogPathsAreRefused) {
    struct Case {
        std::string listed;
        std::u16string shown;
    };
    const Case cases[] = {
        {"//x.txt", u"/x.txt"},
        {"/a/../../x.txt", u"a/../../x.txt"},
        {"/", u""},
        // Each of these would write somewhere a release must not: the record, a device, the
        // directory itself, a name Windows cuts short.
        {"/updater-revision.txt", u"updater-revision.txt"},
        {"/UPDATER-VERIFIED.TXT", u"UPDATER-VERIFIED.TXT"},
        {"/COM1", u"COM1"},
        {"/sub/COM1.txt", u"sub/COM1.txt"},
        {"/data/.", u"data/."},
        {"/kelvard.exe.", u"kelvard.exe."},
    };
    installGame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        installRecordingWindow();
        answer(catalogJson(server.url("/"), "r1", {{c.listed, "1"}}));
        EXPECT_FALSE(run());
        EXPECT_EQ(g_screens,
                  Expected().catalogPhase().status(u"Could not download " + c.shown).screens);
        EXPECT_EQ(server.fetched(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(client / kRevisionFile));
    }
}

// Lists as `find .` writes them: "." elements name the directory they stand in. The files
// land at their place, the record keeps the catalog's text, and the next run is up to date.
TEST_F(UpdateTest, CurrentElementsAreFolded) {
    installGame();
    publish({{"./data/x.png", "x", ""}, {"data/./y.png", "y", ""}});
    ASSERT_TRUE(run()) << g_screens.back();
    EXPECT_EQ(readFile(client / "data" / "x.png"), "x");
    EXPECT_EQ(readFile(client / "data" / "y.png"), "y");
    const UpdaterState state = readUpdaterState(client);
    EXPECT_EQ(state.files.count("./data/x.png"), 1u);
    EXPECT_EQ(state.files.count("data/./y.png"), 1u);
    ASSERT_TRUE(run());
    EXPECT_EQ(g_screens.back().status, kStarting);
    EXPECT_EQ(server.fetched(), std::vector<std::string>{});
}

// An archive that needs no download is left alone only when the record names it with the
// catalog's checksum and its directory holds something; a directory without a record may be
// what a killed or failed unpacking left, so it is unpacked again. Recorded either way.
TEST_F(UpdateTest, ArchiveNotDownloadedIsUnpackedOnlyWhenNeeded) {
    struct Case {
        const char* name;
        const char* recorded; // the old record's checksum for the archive; null for none
        int directory;        // 0 missing, 1 empty, 2 holding a file
        bool unpacked;
    };
    const Case cases[] = {
        {"no record, directory holds files", nullptr, 2, true},
        {"same checksum recorded", "same", 2, false},
        {"other checksum recorded", "0bad", 2, true},
        {"directory empty", nullptr, 1, true},
        {"directory missing", "same", 0, true},
    };
    const std::string archive = zipBytes({{"thing.dat", "new thing"}});
    const std::string checksum = crcText(archive);
    const fs::path extracted = client / "data" / "things" / "a1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installRecordingWindow();
        fs::remove_all(client);
        installGame();
        writeFile(client / "data" / "things-a1.zip", archive);
        UpdaterState old;
        old.revision = "r0";
        old.files["data/things-a1.zip"] = checksum; // known: not even hashed
        if (c.recorded)
            old.extracted["things-a1.zip"] =
                c.recorded == std::string("same") ? checksum : c.recorded;
        ASSERT_TRUE(writeUpdaterState(client, old));
        if (c.directory >= 1)
            fs::create_directories(extracted);
        if (c.directory == 2)
            writeFile(extracted / "old.dat", "old thing");
        publish({{"data/things-a1.zip", archive, ""}});

        EXPECT_TRUE(run());
        Expected expected;
        expected.catalogPhase().known(u"data/things-a1.zip", 1, 1);
        if (c.unpacked)
            expected.extract(u"data/things-a1.zip");
        EXPECT_EQ(g_screens, expected.launch().screens);
        EXPECT_EQ(server.fetched(), std::vector<std::string>{});
        EXPECT_EQ(fs::exists(extracted / "thing.dat"), c.unpacked);
        EXPECT_EQ(readUpdaterState(client).extracted.at("things-a1.zip"), checksum);
    }
}

// An entry without a checksum is fetched whole every time: a ".part" file left from before,
// perhaps of another release of the file, is never continued, since nothing would check the
// bytes that result.
TEST_F(UpdateTest, EntryWithoutChecksumIsFetchedEveryTimeUnverified) {
    installGame();
    writeFile(dir / "store" / "motd.txt", "hello, new message");
    writeFile(client / "motd.txt.part", "OLD, ");
    for (const char* revision : {"r1", "r2"}) {
        SCOPED_TRACE(revision);
        installRecordingWindow();
        answer(catalogJson(server.url("/"), revision, {{"/motd.txt", ""}}));
        EXPECT_TRUE(run());
        EXPECT_EQ(g_screens,
                  Expected().catalogPhase().download(u"motd.txt", 1, 1).launch().screens);
        EXPECT_EQ(server.fetched(), std::vector<std::string>{"/motd.txt"});
        EXPECT_TRUE(server.requests().back().header("Range").empty());
        EXPECT_EQ(readFile(client / "motd.txt"), "hello, new message");
        EXPECT_EQ(parts(), std::vector<std::string>{});
    }
}

// A byte order mark before the whole answer is no part of it: the answer is read as without
// one, by a launcher with release keys too (the publisher signed the bytes after it).
TEST_F(UpdateTest, AnAnswerAfterAByteOrderMarkIsRead) {
    installGame();
    writeFile(dir / "store" / "a.txt", "alpha");
    answer("\xEF\xBB\xBF" + catalogJson(server.url("/"), "r1", {{"/a.txt", crcText("alpha")}}));
    ASSERT_TRUE(run()) << g_screens.back();
    EXPECT_EQ(readFile(client / "a.txt"), "alpha");
    EXPECT_EQ(readFile(client / kRevisionFile), "r1\r\n");
}

// The up-to-date branch needs the same non-empty revision and every listed file present.
TEST_F(UpdateTest, InstallationThatIsNotReadyIsSynchronised) {
    struct Case {
        const char* name;
        const char* revision;
        bool removeB;
    };
    const Case cases[] = {{"listed file missing", "r1", true}, {"no revision", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        installGame();
        publish({{"a.txt", "alpha", ""}, {"b.txt", "beta", ""}}, c.revision);
        ASSERT_TRUE(run());
        if (c.removeB)
            fs::remove(client / "b.txt");
        installRecordingWindow();
        EXPECT_TRUE(run());
        Expected expected;
        expected.catalogPhase().known(u"a.txt", 1, 2);
        if (c.removeB)
            expected.download(u"b.txt", 2, 2);
        else
            expected.known(u"b.txt", 2, 2);
        EXPECT_EQ(g_screens, expected.launch().screens);
        EXPECT_EQ(server.fetched(),
                  c.removeB ? std::vector<std::string>{"/b.txt"} : std::vector<std::string>{});
        EXPECT_EQ(readFile(client / "b.txt"), "beta");
    }
}

// The game itself comes from the store as a plain file; the launcher still starts it.
TEST_F(UpdateTest, GameDeliveredByTheUpdaterIsStarted) {
    installGame();
    const std::string script = readFile(client / kClientExe);
    fs::remove(client / kClientExe);
    publish({{"kelvard.exe", script, ""}});
    ASSERT_EQ(fs::status(dir / "store" / "kelvard.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_TRUE(run());
    EXPECT_EQ(game, expectedGameRecord());
}

// ---- signed releases ---------------------------------------------------------------------

// Bytes of the same size and CRC-32 as `bytes` but not the same: the first byte changed, and
// bytes 8 to 11 set to cancel the change. CRC-32 is linear, so a forger solves 32 equations;
// a signed SHA-256 is what stops such a file.
std::string sameCrcOtherBytes(std::string bytes) {
    const std::size_t n = bytes.size();
    const auto linear = [n](const std::string& delta) { // the CRC's linear part at length n
        return crc32Update(0, reinterpret_cast<const unsigned char*>(delta.data()), n);
    };
    std::string change(n, '\0');
    change[0] = '\x01';
    std::uint32_t target = linear(change);
    std::uint32_t columns[32];
    for (int bit = 0; bit < 32; ++bit) {
        std::string unit(n, '\0');
        unit[8 + bit / 8] = static_cast<char>(1 << (bit % 8));
        columns[bit] = linear(unit);
    }
    // Gauss-Jordan over GF(2): which of the 32 bits make up `target`.
    std::uint32_t chosen[32];
    for (int bit = 0; bit < 32; ++bit)
        chosen[bit] = 1u << bit;
    for (int row = 0, col = 0; col < 32 && row < 32; ++row) {
        int pivot = col;
        while (pivot < 32 && !((columns[pivot] >> row) & 1))
            ++pivot;
        if (pivot == 32)
            continue;
        std::swap(columns[pivot], columns[col]);
        std::swap(chosen[pivot], chosen[col]);
        for (int other = 0; other < 32; ++other) {
            if (other != col && ((columns[other] >> row) & 1)) {
                columns[other] ^= columns[col];
                chosen[other] ^= chosen[col];
            }
        }
        if ((target >> row) & 1) {
            target ^= columns[col];
            for (int bit = 0; bit < 32; ++bit)
                if ((chosen[col] >> bit) & 1)
                    change[8 + bit / 8] = static_cast<char>(change[8 + bit / 8] ^ (1 << (bit % 8)));
        }
        ++col;
    }
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ change[i]);
    return bytes;
}

TEST(SameCrcOtherBytes, ForgesTheCrcOfAnyFile) {
    for (const std::string& bytes : {std::string(16, 'a'), std::string(5000, '\x7f')}) {
        const std::string forged = sameCrcOtherBytes(bytes);
        EXPECT_NE(forged, bytes);
        EXPECT_EQ(forged.size(), bytes.size());
        EXPECT_EQ(crcText(forged), crcText(bytes));
    }
}

class SignedUpdateTest : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        std::string error;
        ASSERT_TRUE(generateKeyPair(key, error)) << error;
        ASSERT_TRUE(generateKeyPair(otherKey, error)) << error;
    }

    // The release signed with `signer`: the store holds `stored` where given (a file swapped
    // after signing), the answer names `files` as they were signed.
    void publishSigned(const std::vector<ReleaseFile>& files, std::uint64_t serial,
                       const KeyPair& signer,
                       const std::map<std::string, std::string>& stored = {}) {
        std::vector<std::pair<std::string, std::string>> listed;
        std::vector<Sha256Digest> digests;
        for (const ReleaseFile& file : files) {
            const auto swapped = stored.find(file.path);
            writeFile(dir / "store" / file.path,
                      swapped != stored.end() ? swapped->second : file.bytes);
            listed.emplace_back("/" + file.path, crcText(file.bytes));
            digests.push_back(sha256Of(file.bytes));
        }
        answer(signedText(catalogJson(server.url("/"), "r" + std::to_string(serial), listed),
                          serial, digests, signer));
    }

    std::string signedText(const std::string& plain, std::uint64_t serial,
                           const std::vector<Sha256Digest>& digests, const KeyPair& signer) {
        const std::string toSign = answerToSign(plain, serial, digests);
        std::string rs, point, error;
        EXPECT_TRUE(signMessage(signer.privatePem, toSign, rs, point, error)) << error;
        return signedAnswerText(toSign, rs);
    }

    RunOutcome runWithKeys() {
        installRecordingWindow();
        server.clearLog();
        fs::remove(dir / "game.txt");
        const RunOutcome outcome =
            runUpdate(client, {.repair = false, .releaseKeys = {key.publicPoint}});
        if (outcome == RunOutcome::started)
            game = gameRecord(); // the game has run before the test changes its files
        return outcome;
    }

    KeyPair key, otherKey;
};

TEST_F(SignedUpdateTest, ASignedReleaseInstallsAndItsSerialIsKept) {
    installGame();
    publishSigned(
        {{"a.txt", "alpha", ""}, {"data/things-alpha.zip", zipBytes({{"m/a.bin", "a"}}), ""}}, 5,
        key);
    ASSERT_EQ(runWithKeys(), RunOutcome::started) << g_screens.back();
    EXPECT_EQ(readFile(client / "a.txt"), "alpha");
    EXPECT_EQ(readFile(client / "data" / "things" / "alpha" / "m" / "a.bin"), "a");
    EXPECT_EQ(readInstalledSerial(client), 5u);
    // A launcher built without keys reads the same signed answer as any other.
    fs::remove_all(client);
    installGame();
    ASSERT_TRUE(run());
    EXPECT_EQ(readFile(client / "a.txt"), "alpha");
    EXPECT_EQ(readInstalledSerial(client), 0u);
}

// The ranges path takes the SHA-256 of what it writes: a launcher with keys places the file
// made from its old copy and the ranges only when it is the one the publisher signed.
TEST_F(SignedUpdateTest, ASignedFileComesByRangesAndItsDigestIsChecked) {
    installGame();
    std::string first(3 << 20, '\0');
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string second = first;
    second.replace(1'000'000, 3000, std::string(3000, 'n'));
    const auto publishIndexed = [&](const std::string& bytes, std::uint64_t serial) {
        writeFile(dir / "store" / "big.bin", bytes);
        BlockIndexBuilder builder;
        builder.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        writeFile(dir / "store" / "blocks" / "big.bin", blockIndexBytes(builder.finish()));
        std::string plain = catalogJson(server.url("/"), "r" + std::to_string(serial),
                                        {{"/big.bin", crcText(bytes)}});
        plain.pop_back();
        plain +=
            ",\"blocks\":{\"url\":" + jsonQuote(server.url("/blocks")) + ",\"entries\":\"0\"}}";
        answer(signedText(plain, serial, {sha256Of(bytes)}, key));
    };
    publishIndexed(first, 5);
    ASSERT_EQ(runWithKeys(), RunOutcome::started) << g_screens.back();
    publishIndexed(second, 6);
    ASSERT_EQ(runWithKeys(), RunOutcome::started) << g_screens.back();
    EXPECT_EQ(readFile(client / "big.bin"), second);
    EXPECT_EQ(readInstalledSerial(client), 6u);
    const std::string log = lastRunLog();
    EXPECT_NE(log.find("bytes from the copy on disk"), std::string::npos) << log;
    EXPECT_EQ(log.find("fetching the whole file"), std::string::npos) << log;
}

TEST_F(SignedUpdateTest, ASignedAnswerAfterAByteOrderMarkIsRead) {
    installGame();
    writeFile(dir / "store" / "a.txt", "alpha");
    const std::string plain = catalogJson(server.url("/"), "r5", {{"/a.txt", crcText("alpha")}});
    answer("\xEF\xBB\xBF" + signedText(plain, 5, {sha256Of("alpha")}, key));
    ASSERT_EQ(runWithKeys(), RunOutcome::started) << g_screens.back();
    EXPECT_EQ(readFile(client / "a.txt"), "alpha");
    EXPECT_EQ(readInstalledSerial(client), 5u);
}

// A file swapped in the store for one of the same size and CRC-32: its SHA-256 gives it away
// before it is moved into place.
TEST_F(SignedUpdateTest, AFileWithTheSameCrcIsRefusedAndNotPlaced) {
    installGame();
    writeFile(client / "a.txt", "the old alpha");
    const std::string alpha(4096, 'a');
    publishSigned({{"a.txt", alpha, ""}}, 5, key, {{"a.txt", sameCrcOtherBytes(alpha)}});
    EXPECT_EQ(runWithKeys(), RunOutcome::failed);
    EXPECT_EQ(g_screens.back().status, u"Could not download a.txt");
    EXPECT_EQ(readFile(client / "a.txt"), "the old alpha");
    EXPECT_EQ(parts(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(client / kRevisionFile));
}

// Answers a stolen updater could send: each is refused before anything is fetched or written.
TEST_F(SignedUpdateTest, AnswersNotMadeByThePublisherAreRefusedBeforeAnyFile) {
    installGame();
    const std::vector<std::pair<std::string, std::string>> listed = {{"/a.txt", crcText("alpha")}};
    writeFile(dir / "store" / "a.txt", "alpha");
    const std::string plain = catalogJson(server.url("/"), "r5", listed);
    const std::string good = signedText(plain, 5, {sha256Of("alpha")}, key);
    std::string changed = good;
    changed.replace(changed.find(crcText("alpha")), crcText("alpha").size(), crcText("evil"));
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"a changed checksum", changed},
        {"no signature", plain},
        {"another key's signature", signedText(plain, 5, {sha256Of("alpha")}, otherKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        EXPECT_EQ(runWithKeys(), RunOutcome::failed);
        EXPECT_EQ(g_screens.back().status,
                  u"The updater answer is not signed by the game's publisher.");
        EXPECT_EQ(server.fetched(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(client / "a.txt"));
        EXPECT_FALSE(fs::exists(client / kRevisionFile));
    }
}

// Bytes that carry the signed file's CRC-32 but not its SHA-256, already on disk: left by a
// launcher without keys (which checks CRC-32 alone), by a forger, or by a damaged disk. A
// launcher with keys never takes them for the release, whatever the record says.
TEST_F(SignedUpdateTest, OnlyTheSignedDigestVouchesForAFileOnDisk) {
    const std::string alpha(4096, 'a');
    const std::string forged = sameCrcOtherBytes(alpha);
    struct Case {
        const char* name;
        bool recordedWithoutKeys; // a launcher without keys installed the release first
        bool repair;
    };
    const Case cases[] = {
        {"no record", false, false},
        {"a record written without keys", true, false},
        {"a repair", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        installGame();
        publishSigned({{"a.txt", alpha, ""}, {"b.txt", "bravo", ""}}, 5, key);
        if (c.recordedWithoutKeys) {
            ASSERT_TRUE(run());
        }
        writeFile(client / "a.txt", forged);
        installRecordingWindow();
        server.clearLog();
        ASSERT_EQ(runUpdate(client, {.repair = c.repair, .releaseKeys = {key.publicPoint}}),
                  RunOutcome::started);
        EXPECT_EQ(readFile(client / "a.txt"), alpha);
        const std::vector<std::string> fetched = server.fetched();
        EXPECT_NE(std::find(fetched.begin(), fetched.end(), "/a.txt"), fetched.end());
    }
    // What a run with keys verified it then takes on the record's word.
    ASSERT_EQ(runWithKeys(), RunOutcome::started);
    EXPECT_EQ(server.fetched(), std::vector<std::string>{});
    EXPECT_EQ(g_screens.back().status, kStarting);
    EXPECT_NE(readFile(client / kVerifiedFile).find("a.txt " + crcText(alpha) + ":sha256:"),
              std::string::npos);
}

// One path listed twice, signed with two digests: the second can only be had by placing
// other bytes than the first, so neither is.
TEST_F(SignedUpdateTest, APathSignedWithTwoDigestsIsRefusedBeforeAnyFile) {
    installGame();
    const std::string alpha(64, 'a');
    const std::string forged = sameCrcOtherBytes(alpha);
    writeFile(dir / "store" / "a.txt", forged);
    const std::vector<std::pair<std::string, std::string>> listed = {{"/a.txt", crcText(alpha)},
                                                                     {"/a.txt", crcText(forged)}};
    answer(signedText(catalogJson(server.url("/"), "r5", listed), 5,
                      {sha256Of(alpha), sha256Of(forged)}, key));
    EXPECT_EQ(runWithKeys(), RunOutcome::failed);
    EXPECT_EQ(g_screens.back().status,
              u"The updater answer is not signed by the game's publisher.");
    EXPECT_EQ(server.fetched(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(client / "a.txt"));
}

TEST_F(SignedUpdateTest, AnOlderSerialThanTheInstalledOneIsRefused) {
    installGame();
    publishSigned({{"a.txt", "new", ""}}, 8, key);
    ASSERT_EQ(runWithKeys(), RunOutcome::started);
    const std::string record = readFile(client / kVerifiedFile);
    publishSigned({{"a.txt", "old, with a known fault", ""}}, 7, key);
    EXPECT_EQ(runWithKeys(), RunOutcome::failed);
    EXPECT_EQ(g_screens.back().status, u"The updater answer is older than the installed release.");
    EXPECT_EQ(server.fetched(), std::vector<std::string>{});
    EXPECT_EQ(readFile(client / "a.txt"), "new");
    EXPECT_EQ(readFile(client / kVerifiedFile), record);
    EXPECT_EQ(readInstalledSerial(client), 8u);
    publishSigned({{"a.txt", "newer", ""}}, 9, key); // the next release goes on as ever
    ASSERT_EQ(runWithKeys(), RunOutcome::started);
    EXPECT_EQ(readFile(client / "a.txt"), "newer");
    EXPECT_EQ(readInstalledSerial(client), 9u);
}

} // namespace

} // namespace kelvard::test

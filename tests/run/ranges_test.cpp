// A changed file fetched by the ranges its old copy lacks, in whole runs against the test
// server: the result, what the store sent, and each way back to the whole download.
#include "integrity/blocks.h"
#include "integrity/checksum.h"
#include "local/state.h"
#include "run/recording_window.h"
#include "run/run.h"
#include "run/test_server.h"
#include "unit/temp_dir.h"
#include "updater/catalog.h"
#include "updater/delta.h"
#include "updater/http.h"

#include <gtest/gtest.h>

namespace kelvard::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBig = "data/blob-large.bin";

// The release after one: a run inserted, one replaced and one removed, shifting what follows.
std::string edited(std::string bytes) {
    bytes.insert(300'000, randomBytes(100, 11));
    bytes.replace(1'000'000, 5000, randomBytes(5000, 12));
    bytes.erase(1'500'000, 2000);
    return bytes;
}

std::string indexBytes(const std::string& bytes) {
    BlockIndexBuilder builder;
    builder.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return blockIndexBytes(builder.finish());
}

std::vector<std::string> partsIn(const fs::path& client) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(client))
        if (entry.path().extension() == ".part")
            found.push_back(entry.path().string());
    return found;
}

class RangesTest : public testing::Test {
  protected:
    void SetUp() override {
        installRecordingWindow();
        setenv(kUpdaterUrlVariable, server.url("/updater").c_str(), 1);
        const fs::path game = client / kClientExe;
        writeFile(game, "#!/bin/sh\nexit 0\n");
        fs::permissions(game, fs::perms::owner_all);
    }
    void TearDown() override { removeRecordingWindow(); }

    // Publishes the big file with its index (`index` when given, its own otherwise) and a
    // small one without, with the server's `routes`.
    void publish(const std::string& big, const std::string& revision,
                 const std::string& routes = "{}", const std::string& index = {}) {
        writeFile(dir / "store" / "files" / kBig, big);
        writeFile(dir / "store" / "files" / "small.txt", "small");
        writeFile(dir / "store" / "blocks" / kBig, index.empty() ? indexBytes(big) : index);
        std::string json = catalogJson(server.url("/files"), revision,
                                       {{"small.txt", crcText("small")}, {kBig, crcText(big)}});
        json.pop_back();
        json += ",\"blocks\":{\"url\":" + jsonQuote(server.url("/blocks")) + ",\"entries\":\"1\"}}";
        server.configure("{\"store\":" + jsonQuote((dir / "store").string()) +
                         ",\"updater\":{\"status\":200,\"body\":" + jsonQuote(json) +
                         "},\"routes\":" + routes + "}");
    }

    bool run(const RunOptions& options = {}) {
        server.clearLog();
        return runUpdate(client, options) == RunOutcome::started;
    }

    std::size_t gets(const std::string& path) const {
        std::size_t count = 0;
        for (const std::string& fetched : server.fetched())
            count += fetched == path ? 1 : 0;
        return count;
    }

    std::uint64_t sentOfBig() const {
        const std::string path = std::string("/files/") + kBig;
        return server.sent(path, gets(path));
    }

    std::string lastRunLog() const {
        const std::string text = readFile(dir / "launcher-log.txt");
        return text.substr(std::min(text.rfind("==== "), text.size()));
    }

    TempDir dir;
    TestServer server{dir / "server"};
    const fs::path client = dir / "client";
    const std::string first = randomBytes(2'000'000, 10);
    const std::string second = edited(first);
};

TEST_F(RangesTest, AChangedFileArrivesByRangesAsTheWholeDownloadWouldBringIt) {
    publish(first, "r1");
    ASSERT_TRUE(run());
    ASSERT_EQ(readFile(client / kBig), first);
    EXPECT_EQ(sentOfBig(), first.size()); // nothing on disk yet: fetched whole
    const std::string recordBefore = readFile(client / kVerifiedFile);

    publish(second, "r2");
    ASSERT_TRUE(run()) << lastRunLog();
    EXPECT_EQ(readFile(client / kBig), second);
    const std::uint64_t sent = sentOfBig();
    const std::uint64_t index = fs::file_size(dir / "store" / "blocks" / kBig);
    // Three edits, each costing at most a few blocks and the joined gap around it, and the
    // short last block, which no old copy offers.
    EXPECT_LE(sent, 3 * (3 * kDefaultBlockSize + 16 * 1024) + kDefaultBlockSize) << sent;
    EXPECT_GT(sent, 7000u); // the inserted and replaced bytes at least
    EXPECT_EQ(gets(std::string("/blocks/") + kBig), 1u);
    EXPECT_LT(index, second.size() / 200);
    EXPECT_NE(lastRunLog().find("bytes from the copy on disk"), std::string::npos) << lastRunLog();
    EXPECT_TRUE(partsIn(client).empty());
    EXPECT_EQ(readFile(client / kRevisionFile), "r2\r\n");
    // The record names the new file as a whole download would.
    EXPECT_NE(readFile(client / kVerifiedFile), recordBefore);
    EXPECT_NE(readFile(client / kVerifiedFile).find(crcText(second)), std::string::npos);
}

TEST_F(RangesTest, EveryFailureOfTheRangesEndsInTheWholeDownload) {
    // Claims the new file's size and CRC-32 but lists the old file's blocks: the launcher
    // finds them all on disk and makes the old file again.
    const std::string right = indexBytes(second);
    std::string lying = indexBytes(first).substr(0, right.size());
    lying.replace(12, 12, right.substr(12, 12));
    const std::string firstBlocksOnly = indexBytes(first);
    const std::string big = std::string("\"/files/") + kBig + "\"";
    const std::string index = std::string("\"/blocks/") + kBig + "\"";
    const struct {
        const char* what;
        std::string routes;
        std::string index;
        const char* logged;
    } cases[] = {
        {"no index", "{" + index + ":{\"status\":404}}", {}, "no block index"},
        {"an index that cannot be read", "{}", "not an index", "cannot be read"},
        {"an index of another file", "{}", firstBlocksOnly, "describes other bytes"},
        {"an index that lies", "{}", lying, "not what the answer names"},
        {"a store that answers ranges with the whole file",
         "{" + big + ":{\"ranges\":\"ignore\"}}",
         {},
         "does not serve ranges"},
        {"a store that fails a range", "{" + big + ":{\"status\":403}}", {}, "a range failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client / "data");
        fs::remove(client / kRevisionFile);
        fs::remove(client / kVerifiedFile);
        publish(first, "r1");
        ASSERT_TRUE(run());
        // A failing range is the route's first answer only: the whole download is its second.
        std::string routes = c.routes;
        if (routes.find("403") != std::string::npos)
            routes.insert(routes.size() - 2, ",\"first\":1");
        publish(second, "r2", routes, c.index);
        ASSERT_TRUE(run()) << lastRunLog();
        EXPECT_EQ(readFile(client / kBig), second);
        const std::string log = lastRunLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("fetching the whole file"), std::string::npos) << log;
        EXPECT_GE(sentOfBig(), second.size());
        EXPECT_TRUE(partsIn(client).empty());
    }
}

TEST_F(RangesTest, RepairFetchesOnlyTheDamagedParts) {
    publish(first, "r1");
    ASSERT_TRUE(run());
    std::string damaged = first;
    for (const std::size_t at : {10'000u, 900'000u, 1'900'000u})
        damaged.replace(at, 4096, std::string(4096, 'x'));
    writeFile(client / kBig, damaged);

    ASSERT_TRUE(run({.repair = true})) << lastRunLog();
    EXPECT_EQ(readFile(client / kBig), first);
    const std::uint64_t sent = sentOfBig();
    // Each spot spans two blocks at most; the short last block comes too.
    EXPECT_LE(sent, 3 * 2 * kDefaultBlockSize + kDefaultBlockSize) << sent;
    EXPECT_GT(sent, 3 * 4096u - 1);
}

// An entry with no copy of its own on disk, whose answer names an earlier file it derives
// from (music-2 becoming music-3), is made from that file's copy and the ranges it lacks; the
// earlier file is only read. A base outside the client directory or at a state file is
// refused by the path rule, and the file comes whole.
TEST_F(RangesTest, TheBaseTheAnswerNamesServesAsTheOlderCopy) {
    const std::string renamed = "data/music-3.bin";
    writeFile(dir / "outside.bin", first);
    const struct {
        const char* what;
        std::string base;
        bool byRanges;
    } cases[] = {
        {"an earlier file of the release", "data/music-2.bin", true},
        {"the same with a leading slash", "/data/music-2.bin", true},
        {"a file outside the client directory", "../outside.bin", false},
        {"a state file", std::string(kVerifiedFile), false},
        {"a base that is not there", "data/music-1.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client / "data");
        writeFile(client / "data" / "music-2.bin", first);
        writeFile(client / kVerifiedFile, "");
        writeFile(dir / "store" / "files" / renamed, second);
        writeFile(dir / "store" / "files" / "small.txt", "small");
        writeFile(dir / "store" / "blocks" / renamed, indexBytes(second));
        std::string json =
            catalogJson(server.url("/files"), "r2",
                        {{"small.txt", crcText("small")}, {renamed, crcText(second)}});
        json.pop_back();
        json += ",\"blocks\":{\"url\":" + jsonQuote(server.url("/blocks")) +
                ",\"entries\":\"1\",\"bases\":[" + jsonQuote("1 " + c.base) + "]}}";
        server.configure("{\"store\":" + jsonQuote((dir / "store").string()) +
                         ",\"updater\":{\"status\":200,\"body\":" + jsonQuote(json) + "}}");
        ASSERT_TRUE(run()) << lastRunLog();
        EXPECT_EQ(readFile(client / renamed), second);
        EXPECT_EQ(readFile(client / "data" / "music-2.bin"), first); // read, never written
        EXPECT_EQ(readFile(dir / "outside.bin"), first);
        const std::uint64_t sent = server.sent("/files/" + renamed, gets("/files/" + renamed));
        const std::string log = lastRunLog();
        if (c.byRanges) {
            EXPECT_LT(sent, second.size() / 20) << sent;
            EXPECT_NE(log.find("bytes from the copy on disk of its base"), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(sent, second.size());
            EXPECT_EQ(log.find("bytes from the copy on disk"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("not a base for") != std::string::npos,
                  c.base.starts_with("..") || c.base == kVerifiedFile)
            << log;
    }
}

// A file whose primary store fails, with a mirror that has no block index (the index's one
// URL is the primary's), comes whole from the mirror, with the reason in the log.
TEST_F(RangesTest, AMirrorWithoutTheIndexServesTheWholeFile) {
    TestServer mirror{dir / "mirror"};
    writeFile(dir / "mirror-store" / "files" / kBig, second);
    writeFile(dir / "mirror-store" / "files" / "small.txt", "small");
    mirror.configure("{\"store\":" + jsonQuote((dir / "mirror-store").string()) + "}");
    const std::string big = std::string("\"/files/") + kBig + "\"";
    const std::string index = std::string("\"/blocks/") + kBig + "\"";
    const struct {
        const char* what;
        std::string primary; // the store's URL, its blocks beside it
        std::string routes;
        const char* logged;
    } cases[] = {
        {"the primary refuses connections", unreachableUrl(""), "{}", "no block index"},
        {"the primary's index and file fail", server.url(""),
         "{" + index + ":{\"status\":404}," + big + ":{\"status\":503}}", "no block index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client / "data");
        fs::remove(client / kRevisionFile);
        fs::remove(client / kVerifiedFile);
        publish(first, "r1");
        ASSERT_TRUE(run());
        publish(second, "r2", c.routes);
        std::string json = catalogJson(c.primary + "/files", "r2",
                                       {{"small.txt", crcText("small")}, {kBig, crcText(second)}});
        json.insert(1, "\"mirrors\":[" + jsonQuote(mirror.url("/files")) + "],");
        json.pop_back();
        json += ",\"blocks\":{\"url\":" + jsonQuote(c.primary + "/blocks") + ",\"entries\":\"1\"}}";
        server.configure("{\"store\":" + jsonQuote((dir / "store").string()) +
                         ",\"updater\":{\"status\":200,\"body\":" + jsonQuote(json) +
                         "},\"routes\":" + c.routes + "}");
        mirror.clearLog();
        ASSERT_TRUE(run()) << lastRunLog();
        EXPECT_EQ(readFile(client / kBig), second);
        EXPECT_EQ(mirror.sent(std::string("/files/") + kBig, 1), second.size()); // whole
        const std::string log = lastRunLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("fetching the whole file"), std::string::npos) << log;
        EXPECT_NE(log.find(mirror.url("/files/") + kBig + ": served by this store (2 of 2)"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(partsIn(client).empty());
        EXPECT_EQ(readFile(client / kRevisionFile), "r2\r\n");
    }
}

// The older copy is opened once, when the fetch starts: an old copy swapped for a link to a
// file elsewhere, before the search reads it or once the found blocks are being copied, is
// never read through the link. The blocks copied are the ones searched, and the result is the
// new file.
TEST_F(RangesTest, AnOldCopySwappedForALinkIsNeverReadThroughIt) {
    publish(second, "r2");
    std::string elsewhere = first; // the old copy's size, none of its bytes
    for (char& c : elsewhere)
        c = static_cast<char>(~c);
    writeFile(dir / "outside" / "secret.bin", elsewhere);
    const fs::path part = client / (std::string(kBig) + ".part");
    const auto swap = [&] {
        fs::remove(client / kBig);
        fs::create_symlink(dir / "outside" / "secret.bin", client / kBig);
    };
    for (const bool beforeTheSearch : {true, false}) {
        SCOPED_TRACE(beforeTheSearch ? "swapped before the search" : "swapped during the copy");
        fs::remove(client / kBig);
        writeFile(client / kBig, first);
        DeltaHandle fetch = startDelta({server.url("/files/") + kBig, server.url("/blocks/") + kBig,
                                        client / kBig, part, crcText(second), false});
        if (beforeTheSearch)
            swap();
        // The writing copies the old copy up to the first edit, then waits for that range.
        std::uint64_t copiedBeforeSwap = 0;
        const DeltaOutcome* step = &advanceDelta(*fetch);
        for (; step->state == DeltaState::running; step = &advanceDelta(*fetch)) {
            if (!beforeTheSearch && copiedBeforeSwap == 0 && step->copied > 0) {
                copiedBeforeSwap = step->copied;
                swap();
            }
            runExchanges(10);
        }
        ASSERT_EQ(step->state, DeltaState::done) << step->why;
        EXPECT_EQ(fs::is_symlink(client / kBig), true);
        EXPECT_LT(copiedBeforeSwap, second.size() / 2);
        EXPECT_GT(step->copied, second.size() * 9 / 10); // the searched copy's blocks
        EXPECT_EQ(checksumText(step->crc), crcText(second));
        EXPECT_EQ(readFile(part), second);
        EXPECT_EQ(readFile(dir / "outside" / "secret.bin"), elsewhere);
    }
}

} // namespace
} // namespace kelvard::test

// The launcher replacing itself, in-process: runUpdate against the scripted server with a
// stand-in launcher file in a folder of its own, and new builds that are small shell scripts
// (one that takes the installation lock like a launcher, one that exits at once).
#include "common/text.h"
#include "fs/lock.h"
#include "integrity/crypto.h"
#include "release/signing.h"
#include "run/recording_window.h"
#include "run/run.h"
#include "run/self_update.h"
#include "run/successor.h"
#include "run/test_server.h"
#include "unit/temp_dir.h"
#include "updater/catalog.h"
#include "updater/signed_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvard::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kUpdating = u"Updating the launcher\u2026";
const std::u16string kDownloading = u"Downloading the new launcher";
const std::u16string kStartingNew = u"Starting the new launcher";

std::string hexOf(const Sha256Digest& digest) {
    return hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A new build that exits at once, as a broken one would.
const std::string kBrokenBuild = "#!/bin/sh\nexit 3\n";

// The pages of `file` in the system's cache that have not reached the disk (dirty or being
// written), asked with cachestat (Linux 6.5); nothing where the system cannot tell (an older
// kernel, or tmpfs, whose pages never go to a disk).
std::optional<std::uint64_t> unwrittenPages(const fs::path& file) {
    struct statfs system = {};
    if (statfs(file.c_str(), &system) != 0 || system.f_type == TMPFS_MAGIC)
        return std::nullopt;
    struct Range {
        std::uint64_t offset, length; // length 0: to the end of the file
    } range = {0, 0};
    struct Counts {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts = {};
    constexpr long kCachestat = 451; // the same number on every architecture
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const long result = fd < 0 ? -1 : syscall(kCachestat, fd, &range, &counts, 0);
    if (fd >= 0)
        close(fd);
    if (result != 0)
        return std::nullopt;
    return counts.dirty + counts.writeback;
}

class SelfUpdateTest : public testing::Test {
  protected:
    void SetUp() override {
        installRecordingWindow();
        setenv(kUpdaterUrlVariable, server.url("/updater").c_str(), 1);
        writeFile(launcher, "the launcher that runs now");
        const fs::path game = client / kClientExe;
        writeFile(game, "#!/bin/sh\necho started >> \"" + (dir / "game.txt").string() + "\"\n");
        fs::permissions(game, fs::perms::owner_all);
        writeFile(dir / "store" / "a.txt", "a");
    }
    void TearDown() override { removeRecordingWindow(); }

    // The release (one file) with `builds` as the answer's "launchers" member, each
    // (platform, bytes the answer names, bytes the store serves).
    struct Build {
        std::string platform;
        std::string named;
        std::string served = {}; // the named bytes when empty
        std::uint64_t size = 0;  // the named bytes' size when 0
    };
    std::string answerWith(const std::vector<Build>& builds) {
        std::string member;
        for (const Build& build : builds) {
            const std::string path = "builds/" + build.platform;
            writeFile(dir / "store" / path, build.served.empty() ? build.named : build.served);
            member += std::string(member.empty() ? "" : ",") + jsonQuote(build.platform) +
                      ":{\"at\":" + jsonQuote(server.url("/" + path)) + ",\"size\":\"" +
                      std::to_string(build.size ? build.size : build.named.size()) +
                      "\",\"crc\":" + jsonQuote(crcText(build.named)) +
                      ",\"digest\":" + jsonQuote(hexOf(sha256Of(build.named))) + "}";
        }
        const std::string plain = catalogJson(server.url("/"), "r1", {{"/a.txt", crcText("a")}});
        return plain.substr(0, plain.size() - 1) + ",\"launchers\":{" + member + "}}";
    }
    void answer(const std::string& body) {
        server.configure("{\"store\":" + jsonQuote((dir / "store").string()) +
                         ",\"updater\":{\"status\":200,\"body\":" + jsonQuote(body) + "}}");
    }
    void publish(const std::vector<Build>& builds) { answer(answerWith(builds)); }
    void publishLinux(const std::string& bytes) { publish({{"linux-x64", bytes}}); }

    RunOutcome run(RunOptions options = {}) {
        installRecordingWindow();
        server.clearLog();
        fs::remove(dir / "game.txt");
        options.arguments = {"--one", "two words"};
        if (!options.launcher)
            options.launcher = LauncherPlace{launcher, launcher, false};
        const RunOutcome outcome = runUpdate(client, options);
        if (outcome == RunOutcome::started) // the game writes its line a moment later
            for (int i = 0; i < 200 && !fs::exists(dir / "game.txt"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return outcome;
    }
    bool gameStarted() const { return readFile(dir / "game.txt") == "started\n"; }
    bool fetchedBuild() const {
        const std::vector<std::string> paths = server.fetched();
        return std::any_of(paths.begin(), paths.end(),
                           [](const std::string& path) { return path.starts_with("/builds/"); });
    }
    bool onScreen(const std::u16string& status, const std::u16string& detail) const {
        return std::any_of(g_screens.begin(), g_screens.end(), [&](const Screen& screen) {
            return screen.status == status && screen.detail == detail;
        });
    }
    std::string lastRunLog() const {
        const std::string text = readFile(dir / "launcher-log.txt");
        const std::size_t start = text.rfind("==== ");
        return start == std::string::npos ? std::string() : text.substr(start);
    }
    // What the launcher's folder holds besides the launcher.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != launcher)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    TestServer server{dir / "server"};
    const fs::path client = dir / "client";
    const fs::path folder = dir / "launcher";
    const fs::path launcher = folder / "kelvard-launcher";
    const fs::path next = folder / "kelvard-launcher.new";
};

TEST(SelfUpdateNames, TheNewBuildIsBesideTheLauncherWithNewBeforeItsExtension) {
    EXPECT_EQ(successorFile("/games/kelvard/kelvard-launcher"),
              fs::path("/games/kelvard/kelvard-launcher.new"));
    EXPECT_EQ(successorFile("/games/kelvard/KelvardLauncher.exe"),
              fs::path("/games/kelvard/KelvardLauncher.new.exe"));
    EXPECT_EQ(launcherPlatform(), kLinuxLauncher);
}

TEST(SelfUpdateRejected, TheListKeepsEachDigestOnceAndSkipsWhatIsNoDigest) {
    TempDir dir;
    const Sha256Digest first = sha256Of("first"), second = sha256Of("second");
    EXPECT_EQ(rejectedBuilds(dir.path()), std::vector<Sha256Digest>{});
    writeFile(dir / kRejectedFile,
              "not a digest\r\n" + hexOf(first) + "\r\n" + hexOf(second).substr(1) + "\n\n");
    EXPECT_EQ(rejectedBuilds(dir.path()), std::vector<Sha256Digest>{first});
    EXPECT_TRUE(rejectBuild(dir.path(), second));
    EXPECT_TRUE(rejectBuild(dir.path(), first));
    EXPECT_EQ(rejectedBuilds(dir.path()), (std::vector<Sha256Digest>{first, second}));
    EXPECT_EQ(readFile(dir / kRejectedFile), hexOf(first) + "\n" + hexOf(second) + "\n");
    EXPECT_FALSE(fs::exists(dir / kRejectedTemporary));
}

// Every answer that asks nothing of this launcher leaves the run as it was: the same screens
// as an answer without builds, no build fetched, and no leftover of an earlier build beside it.
TEST_F(SelfUpdateTest, NoBuildToTakeLeavesTheRunAsItWasAndTheFolderClean) {
    answer(catalogJson(server.url("/"), "r1", {{"/a.txt", crcText("a")}}));
    ASSERT_EQ(run(), RunOutcome::started);
    ASSERT_EQ(run(), RunOutcome::started); // up to date, as the runs below find it
    const std::vector<Screen> plain = g_screens;
    const std::string other = "a build for other launchers";
    writeFile(folder / kRejectedFile, hexOf(sha256Of(other)) + "\n");
    const struct {
        const char* name;
        std::vector<Build> builds;
    } cases[] = {
        {"only the other platform's", {{"windows-x64", other}}},
        {"this very build", {{"linux-x64", "the launcher that runs now"}}},
        {"a build that failed before", {{"linux-x64", other}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(next, "an older build left by a cut run");
        writeFile(fs::path(next) += ".part", "part of an older build");
        publish(c.builds);
        ASSERT_EQ(run(), RunOutcome::started);
        EXPECT_TRUE(gameStarted());
        EXPECT_EQ(g_screens, plain);
        EXPECT_FALSE(fetchedBuild());
        EXPECT_EQ(leftovers(), std::vector<std::string>{kRejectedFile});
        EXPECT_EQ(readFile(launcher), "the launcher that runs now");
    }
}

// A build whose bytes are not the ones the answer names is never started: the bytes a
// forged store serves, a size the answer gives wrongly. The run goes on with this launcher.
TEST_F(SelfUpdateTest, ABuildThatIsNotTheAnswersIsNeverStarted) {
    const std::string marker = (dir / "forged-ran").string();
    const std::string forged = "#!/bin/sh\ntouch \"" + marker + "\"\n";
    const struct {
        const char* name;
        Build build;
        std::string logged;
    } cases[] = {
        {"other bytes in the store", {"linux-x64", kBrokenBuild, forged}, "not downloaded from"},
        {"other bytes of the same size",
         {"linux-x64", kBrokenBuild, forged.substr(0, kBrokenBuild.size())},
         "not downloaded from"},
        {"the right bytes, another size",
         {"linux-x64", kBrokenBuild, "", 5},
         "is not 5 bytes with the answer's SHA-256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish({c.build});
        ASSERT_EQ(run(), RunOutcome::started);
        EXPECT_TRUE(fetchedBuild());
        EXPECT_TRUE(gameStarted());
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_FALSE(fs::exists(next));
        EXPECT_FALSE(fs::exists(folder / kRejectedFile)); // never started: nothing to reject
        EXPECT_NE(lastRunLog().find(c.logged), std::string::npos) << lastRunLog();
        EXPECT_EQ(lastRunLog().find("launcher build: started"), std::string::npos);
    }
}

// A build that exits before it takes the installation is undone: removed, remembered, and
// this launcher updates and starts the game itself; the next run does not fetch it again.
TEST_F(SelfUpdateTest, ABuildThatExitsAtOnceIsUndoneAndNotTriedAgain) {
    publishLinux(kBrokenBuild);
    ASSERT_EQ(run(), RunOutcome::started);
    EXPECT_TRUE(gameStarted());
    EXPECT_TRUE(onScreen(kUpdating, kDownloading));
    EXPECT_TRUE(onScreen(kUpdating, kStartingNew));
    EXPECT_EQ(leftovers(), std::vector<std::string>{kRejectedFile});
    EXPECT_EQ(rejectedBuilds(folder), std::vector<Sha256Digest>{sha256Of(kBrokenBuild)});
    EXPECT_NE(lastRunLog().find("exited with code 3 before it took the installation"),
              std::string::npos)
        << lastRunLog();
    EXPECT_EQ(readFile(client / "a.txt"), "a");

    ASSERT_EQ(run(), RunOutcome::started);
    EXPECT_FALSE(fetchedBuild());
    EXPECT_TRUE(gameStarted());
}

// A verified build an earlier run left is started without a download.
TEST_F(SelfUpdateTest, AVerifiedNewBuildLeftBesideIsStartedWithoutADownload) {
    writeFile(next, kBrokenBuild);
    publishLinux(kBrokenBuild);
    ASSERT_EQ(run(), RunOutcome::started);
    EXPECT_FALSE(fetchedBuild());
    EXPECT_NE(lastRunLog().find("is already the verified build"), std::string::npos);
    EXPECT_NE(lastRunLog().find("exited with code 3"), std::string::npos) << lastRunLog();
}

// The hand-over: the build is started with the same arguments and the successor's mark, and
// once it holds the installation lock this launcher ends its run without touching the client
// directory.
TEST_F(SelfUpdateTest, TheNewBuildTakesTheLockAndTheRunIsHandedOver) {
    const std::string lockFile = (client / kLockFile).string();
    const std::string successor =
        "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg:$a\"; done; echo \"mark:$" +
        std::string(kSuccessorVariable) + "\"; } > \"" + (dir / "successor.txt").string() +
        "\"\nexec 9>>\"" + lockFile + "\"\nflock -n 9 || exit 4\nprintf %s $$ > \"" + lockFile +
        "\"\nsleep 1\n";
    publishLinux(successor);
    ASSERT_EQ(run(), RunOutcome::handedOver);
    EXPECT_EQ(readFile(dir / "successor.txt"), "arg:--one\narg:two words\nmark:1\n");
    EXPECT_FALSE(gameStarted());
    EXPECT_FALSE(fs::exists(client / "a.txt"));
    EXPECT_EQ(readFile(next), successor);
    EXPECT_EQ(fs::status(next).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_NE(lastRunLog().find("handed over to the new launcher (process " +
                                std::to_string(lockHolder(client)) + ")"),
              std::string::npos)
        << lastRunLog();
    EXPECT_EQ(readFile(launcher), "the launcher that runs now");
    EXPECT_FALSE(fs::exists(folder / kRejectedFile));
}

// The successor renames the build over the launcher's name (on Windows replacing the old
// launcher), so the build's bytes must be on disk before it is started: after a power cut that
// name must hold a whole build, not a file whose bytes only ever reached the cache.
TEST_F(SelfUpdateTest, TheBuildIsOnDiskBeforeItIsStarted) {
    const std::string lockFile = (client / kLockFile).string();
    const std::string successor = "#!/bin/sh\nexec 9>>\"" + lockFile +
                                  "\"\nflock -n 9 || exit 4\nprintf %s $$ > \"" + lockFile +
                                  "\"\nsleep 1\n# " + std::string(4096 * 4, 'x') + "\n";
    // Half of it left by an earlier run: continued, the file is only added to, so no file
    // system's flush on closing a truncated file hides a missing flush here.
    writeFile(folder / "kelvard-launcher.new.part", successor.substr(0, successor.size() / 2));
    publishLinux(successor);
    ASSERT_EQ(run(), RunOutcome::handedOver);
    EXPECT_NE(lastRunLog().find("downloaded and verified"), std::string::npos) << lastRunLog();
    const std::optional<std::uint64_t> unwritten = unwrittenPages(next);
    if (!unwritten)
        GTEST_SKIP() << "this system cannot tell which pages of a file reached the disk";
    EXPECT_EQ(*unwritten, 0u);
}

// The successor's side: holding the lock, it renames its own file over the launcher's name,
// takes no build again and goes on with the update.
TEST_F(SelfUpdateTest, TheSuccessorTakesTheLaunchersNameAndGoesOn) {
    writeFile(next, kBrokenBuild);
    publishLinux(kBrokenBuild);
    ASSERT_EQ(run({.launcher = LauncherPlace{next, launcher, true}}), RunOutcome::started);
    EXPECT_TRUE(gameStarted());
    EXPECT_EQ(readFile(launcher), kBrokenBuild);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fetchedBuild());
    EXPECT_NE(lastRunLog().find("the new launcher renamed itself over " + launcher.string()),
              std::string::npos)
        << lastRunLog();
}

// A successor whose rename cannot be done (here a folder stands at the launcher's name, as a
// held file would on Windows) leaves it for the next run and still updates.
TEST_F(SelfUpdateTest, ASuccessorThatCannotRenameLeavesItAndGoesOn) {
    fs::remove(launcher);
    fs::create_directories(launcher / "in the way");
    writeFile(next, kBrokenBuild);
    publishLinux(kBrokenBuild);
    ASSERT_EQ(run({.launcher = LauncherPlace{next, launcher, true}}), RunOutcome::started);
    EXPECT_TRUE(gameStarted());
    EXPECT_EQ(readFile(next), kBrokenBuild); // not a leftover: it is the running launcher
    EXPECT_NE(lastRunLog().find("left for the next run"), std::string::npos) << lastRunLog();
}

// A launcher built with keys refuses an unsigned answer as ever: no build is fetched.
TEST_F(SelfUpdateTest, ALauncherWithKeysTakesNoBuildFromAnUnsignedAnswer) {
    KeyPair key;
    std::string error;
    ASSERT_TRUE(generateKeyPair(key, error)) << error;
    publishLinux(kBrokenBuild);
    EXPECT_EQ(run({.releaseKeys = {key.publicPoint}}), RunOutcome::failed);
    EXPECT_FALSE(fetchedBuild());
    EXPECT_FALSE(fs::exists(next));
}

// `run()` in a child process with `bound` (a folder or a file) bound read-only in the child's
// own mount namespace: what a player who may not write there meets, also as root. The child's
// exit code, 0 when the game was started; 2 when the mount could not be made.
int runWithReadOnly(const fs::path& bound, const std::function<RunOutcome()>& run) {
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(bound.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, bound.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(2);
        _exit(run() == RunOutcome::started ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 3;
    return WEXITSTATUS(status);
}

// A launcher folder the player may not write to: one line in the log, no build, the update
// goes on.
TEST_F(SelfUpdateTest, AReadOnlyLauncherFolderTakesNoBuildAndTheUpdateGoesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root (CI runs as root)";
    publishLinux(kBrokenBuild);
    const int code = runWithReadOnly(folder, [&] { return run(); });
    ASSERT_NE(code, 2) << "could not bind the folder read-only";
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(gameStarted());
    EXPECT_FALSE(fetchedBuild());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    const std::string log = lastRunLog();
    EXPECT_NE(log.find("the launcher's folder " + folder.string() + " cannot be written"),
              std::string::npos)
        << log;
}

// A lock file the player may only read is locked all the same, but keeps whatever id it held:
// a hand-over watched by the id in it cannot be seen. With an earlier launcher's id there, it
// would be taken as done at once, and a build that exits at once would leave no launcher at
// work and no game, run after run; with none there, a successor that took the lock (and could
// not write its id either) would be taken, once its run is over, for a build that failed, and
// be refused for good. No build is taken then; the update goes on.
TEST_F(SelfUpdateTest, ALockFileThatCannotTakeThisLaunchersIdTakesNoBuild) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root (CI runs as root)";
    const std::string takesTheLock = "#!/bin/sh\nexec 9<\"" + (client / kLockFile).string() +
                                     "\"\nflock -n 9 || exit 4\nsleep 0.3\n";
    const struct {
        const char* name;
        std::string id;
        std::string build;
    } cases[] = {
        {"an earlier launcher's id, a build that exits at once", std::to_string(getpid() + 100000),
         kBrokenBuild},
        {"no id, a build that takes the lock", "", takesTheLock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(client / kLockFile, c.id);
        publishLinux(c.build);
        const int code = runWithReadOnly(client / kLockFile, [&] { return run(); });
        ASSERT_NE(code, 2) << "could not bind the lock file read-only";
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(gameStarted());
        EXPECT_FALSE(fetchedBuild());
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_NE(lastRunLog().find("a hand-over could not be seen"), std::string::npos)
            << lastRunLog();
    }
}

} // namespace
} // namespace kelvard::test

"""The launcher replacing itself, on the built programs: each scenario once here, a driver per
platform (tests/e2e/test_linux.py, tests/e2e/test_windows.py).

A driver mixes SelfUpdateChecks into its test case and provides:
  store, client, folder    the scripted server's store, the client directory, the launcher's
                           folder; `launcher` the launcher's file there
  platform                 the answer's name for the driver's builds ("linux-x64", ...)
  game                     the game's bytes, as the store serves them
  built()                  the bytes of the launcher under test
  broken()                 a small program of the platform that exits at once with code 3
  start(updater_url)       a launcher started from `launcher` (a double-click)
  finish(process, timeout) its exit code, once it has ended (a failure after `timeout` s)
  kill(process)            kill -9
  game_starts()            how many times the game has been started so far
  launchers_running()      how many launchers of this folder still run
  launcher_log()           the whole log beside the launcher
and, where programs carry code signatures (Windows), for assertASignedLauncherTakesOnlyItsSigner:
  signed(program, signer)  `program` (bytes) signed by the throwaway signer "a", "a-renewed"
                           (a renewed certificate of a's: a new key, the same names) or "b",
                           whose authority the system trusts
"""
import hashlib
import os
import time
from pathlib import Path

import release
from scripted import ScriptedServer

FILE = "maps/field.dat"
DATA = bytes(range(256)) * 64
BUILD_ROUTE = "/builds/launcher"
# A broken build must leave the player on the old launcher within this (from the double-click
# to the game started); the launcher gives a started build 30 s to take the installation.
BROKEN_LIMIT = 35


def answer(server: ScriptedServer, store: Path, game: bytes, builds: dict) -> str:
    """The release (FILE and the game) with `builds` (platform -> bytes the answer names) as
    the answer's launcher builds, each at BUILD_ROUTE + "-" + platform."""
    listed = release.write_store(store, {FILE: DATA})
    (store / "kelvard.exe").write_bytes(game)
    plain = release.catalog_json(server.url, "r1", listed,
                                 binary=("kelvard.exe", release.crc_hex(game)))
    members = ",".join(
        f'"{platform}":{{"at":"{server.url}{BUILD_ROUTE}-{platform}","size":"{len(named)}",'
        f'"crc":"{release.crc_hex(named)}","digest":"{hashlib.sha256(named).hexdigest()}"}}'
        for platform, named in builds.items())
    return plain[:-1] + ',"launchers":{' + members + "}}"


class SelfUpdateChecks:
    # --- helpers ---------------------------------------------------------------------------

    def new_build(self) -> bytes:
        """The built launcher with bytes appended: another digest, and it still runs."""
        return self.built() + b"\0another build of the launcher\0"

    def offer(self, server: ScriptedServer, named: bytes, served: bytes = None,
              routes: dict = None) -> None:
        """Names `named` as this platform's build; the store serves `served` (default: the same
        bytes) for it."""
        route = f"{BUILD_ROUTE}-{self.platform}"
        (self.store / route.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (self.store / route.lstrip("/")).write_bytes(named if served is None else served)
        server.configure(answer(server, self.store, self.game, {self.platform: named}),
                         routes=routes)

    def build_fetches(self, server: ScriptedServer) -> int:
        return sum(1 for path in server.gets() if path.startswith(BUILD_ROUTE))

    @property
    def successor(self) -> Path:
        return self.launcher.with_name(self.launcher.stem + ".new" + self.launcher.suffix)

    def leftovers(self) -> list:
        """What the launcher's folder holds of a self-update besides the launcher."""
        return sorted(p.name for p in self.folder.iterdir() if ".new" in p.name)

    def rejected(self) -> str:
        path = self.folder / "launcher-rejected.txt"
        return path.read_text() if path.exists() else ""

    def double_click(self, server: ScriptedServer, timeout: float = 20) -> float:
        """A launcher run from the player's shortcut to the game started and every launcher
        ended (a successor included); returns the seconds until the game started."""
        starts = self.game_starts()
        began = time.monotonic()
        process = self.start(server.url + "/updater")
        self.assertEqual(self.finish(process, timeout), 0, self.launcher_log()[-3000:])
        self.assertTrue(self.wait(lambda: self.game_starts() == starts + 1),
                        "the game is started\n" + self.launcher_log()[-3000:])
        started = time.monotonic() - began
        self.assertTrue(self.wait(lambda: self.launchers_running() == 0), "every launcher ends")
        self.assertEqual(self.game_starts(), starts + 1, "the game is started once")
        self.assertEqual((self.client / FILE).read_bytes(), DATA)
        return started

    def put_launcher(self, program: bytes) -> None:
        """The launcher's file replaced as an installer replaces a program: written aside and
        renamed over it, so a launcher still running from the old file (a process that has
        not quite ended) keeps its own and the write never meets a busy file."""
        aside = self.launcher.with_name(self.launcher.name + ".test-put")
        aside.write_bytes(program)
        aside.chmod(0o755)
        os.replace(aside, self.launcher)

    @staticmethod
    def wait(condition, timeout: float = 60, step: float = 0.1) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(step)
        return bool(condition())

    # --- the scenarios -------------------------------------------------------------------

    def assertTheNewBuildTakesOver(self) -> dict:
        """The swap: the shortcut's path then holds the new build, which started the game;
        the next run fetches nothing of it. Returns the seconds of a run with the swap and of
        the same run without one (K1)."""
        new = self.new_build()
        with ScriptedServer(self.store) as server:
            self.offer(server, self.built())  # this very build: nothing to do
            self.double_click(server)
            plain = self.double_click(server)
            self.offer(server, new)
            swapped = self.double_click(server)
            self.assertEqual(self.launcher.read_bytes(), new)
            self.assertEqual(self.leftovers(), [])
            log = self.launcher_log()
            self.assertIn("handed over to the new launcher (process ", log)
            self.assertIn("the new launcher renamed itself over ", log)
            self.assertEqual(self.build_fetches(server), 1)
            self.double_click(server)
            self.assertEqual(self.build_fetches(server), 1, "the new build is not fetched again")
        return {"without": plain, "with": swapped}

    def assertABrokenBuildIsUndone(self) -> float:
        """K3: a build that exits at once leaves the player on the old launcher with the game
        started within BROKEN_LIMIT seconds, and is never tried again. Returns the seconds."""
        old, broken = self.launcher.read_bytes(), self.broken()
        with ScriptedServer(self.store) as server:
            self.offer(server, broken)
            seconds = self.double_click(server)
            self.assertLess(seconds, BROKEN_LIMIT)
            self.assertEqual(self.launcher.read_bytes(), old)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.rejected(), hashlib.sha256(broken).hexdigest() + "\n")
            self.assertIn("exited with code 3 before it took the installation",
                          self.launcher_log())
            self.double_click(server)
            self.assertEqual(self.build_fetches(server), 1, "the broken build is not tried again")
            self.assertEqual(self.launcher.read_bytes(), old)
        return seconds

    def assertAHangingBuildIsEndedAfter30s(self, hanging: bytes) -> float:
        """A build that starts but never takes the installation (`hanging`: it waits for
        ever) is ended after 30 s and undone like one that exits. Returns the seconds."""
        old = self.launcher.read_bytes()
        with ScriptedServer(self.store) as server:
            self.offer(server, hanging)
            seconds = self.double_click(server, timeout=60)
            self.assertGreaterEqual(seconds, 30)
            self.assertLess(seconds, BROKEN_LIMIT)
            self.assertEqual(self.launcher.read_bytes(), old)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.rejected(), hashlib.sha256(hanging).hexdigest() + "\n")
            self.assertIn("did not take the installation within 30 s and was ended",
                          self.launcher_log())
        return seconds

    def assertAForgedBuildIsNeverStarted(self) -> None:
        """The store's bytes are not the ones the answer names: never started, and the old
        launcher updates and starts the game."""
        old, new = self.launcher.read_bytes(), self.new_build()
        forged = new[:-1] + bytes([new[-1] ^ 1])
        with ScriptedServer(self.store) as server:
            self.offer(server, new, served=forged)
            self.double_click(server)
            self.assertEqual(self.launcher.read_bytes(), old)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.rejected(), "", "a build never started is not rejected")
            self.assertNotIn("launcher build: started", self.launcher_log())

    def assertEachStateAKillLeavesEndsWell(self) -> None:
        """Every state a kill or a power cut can leave between the steps: a double-click from
        it ends with the new launcher at the shortcut's path, the game started and the folder
        clean."""
        old, new = self.launcher.read_bytes(), self.new_build()
        states = {
            "a download cut short": {"part": new[:len(new) // 3]},
            "a verified new build (a successor killed before its rename, or the old launcher "
            "killed while it waited)": {"new": new},
            "a new build cut short under the final name": {"new": new[:len(new) // 2]},
            "a successor killed after its rename": {"launcher": new},
            "an older build left beside": {"new": self.broken(), "part": b"older"},
        }
        with ScriptedServer(self.store) as server:
            self.offer(server, new)
            for name, state in states.items():
                with self.subTest(name):
                    self.put_launcher(state.get("launcher", old))
                    for key, path in (("new", self.successor),
                                      ("part", Path(str(self.successor) + ".part"))):
                        if key in state:
                            path.write_bytes(state[key])
                    self.double_click(server)
                    self.assertEqual(self.launcher.read_bytes(), new)
                    self.assertEqual(self.leftovers(), [])

    def assertKillsDuringASlowDownloadEndWell(self, moments=(0.3, 1.2, 2.5)) -> None:
        """Real kill -9 of the launcher at several moments of a slowed download of the build:
        the next double-click finishes the swap."""
        new = self.new_build()
        piece = max(1, len(new) // 40)
        with ScriptedServer(self.store) as server:
            self.offer(server, new, routes={f"{BUILD_ROUTE}-{self.platform}":
                                            {"slow": [piece, 0.1]}})
            left = []
            for moment in moments:
                with self.subTest(moment=moment):
                    self.put_launcher(self.built())
                    process = self.start(server.url + "/updater")
                    time.sleep(moment)
                    self.kill(process)
                    self.assertEqual(self.launcher.read_bytes(), self.built(),
                                     "the launcher's name holds the old launcher")
                    left.append(self.leftovers())
                    self.offer(server, new)  # full speed from here on
                    self.double_click(server)
                    self.assertEqual(self.launcher.read_bytes(), new)
                    self.assertEqual(self.leftovers(), [])
                    self.offer(server, new, routes={f"{BUILD_ROUTE}-{self.platform}":
                                                    {"slow": [piece, 0.1]}})
            self.assertIn([self.successor.name + ".part"], left,
                          "a kill came in the middle of the download")

    def assertTwoLaunchersAtOnceSwapOnce(self) -> None:
        """A second double-click while the first launcher downloads its new build leaves the
        installation to it; the swap happens once and the game starts once."""
        new = self.new_build()
        piece = max(1, len(new) // 20)
        with ScriptedServer(self.store) as server:
            self.offer(server, new, routes={f"{BUILD_ROUTE}-{self.platform}":
                                            {"slow": [piece, 0.1]}})
            starts = self.game_starts()
            first = self.start(server.url + "/updater")
            part = Path(str(self.successor) + ".part")
            self.assertTrue(self.wait(lambda: part.exists() and part.stat().st_size > 0),
                            "the first launcher downloads the build")
            second = self.start(server.url + "/updater")
            self.assertEqual(self.finish(second), 0)
            self.assertEqual(self.finish(first), 0)
            self.assertTrue(self.wait(lambda: self.game_starts() == starts + 1))
            self.assertTrue(self.wait(lambda: self.launchers_running() == 0))
            self.assertEqual(self.game_starts(), starts + 1, "the game is started once")
            self.assertEqual(self.launcher.read_bytes(), new)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.build_fetches(server), 1)

    def assertASignedLauncherTakesOnlyItsSigner(self) -> None:
        """A launcher signed by A refuses a new build that is not signed, one signed by B and one
        signed by A and then changed (the answer naming the changed bytes): none is started,
        each is logged with the reason and remembered, and the old launcher updates and starts
        the game. A build signed with A's renewed certificate takes over."""
        running = self.signed(self.built(), "a")
        self.put_launcher(running)
        changed = bytearray(self.signed(self.new_build(), "a"))
        changed[len(changed) // 2] ^= 1  # in the program's code, far before its signature
        refused = [("not signed", self.new_build(), "and the build is not signed"),
                   ("signed by another publisher", self.signed(self.new_build(), "b"),
                    "and the build is signed by CN=Kelvard test signer B"),
                   ("signed by A, then changed", bytes(changed),
                    "the signature does not cover these bytes")]
        with ScriptedServer(self.store) as server:
            for case, build, reason in refused:
                with self.subTest(case):
                    self.offer(server, build)
                    self.double_click(server)
                    self.assertEqual(self.launcher.read_bytes(), running)
                    self.assertEqual(self.leftovers(), [])
                    log = self.launcher_log()
                    self.assertIn("launcher build: refused, never started: the running launcher is "
                                  "signed by CN=Kelvard test signer A", log)
                    self.assertIn(reason, log)
                    self.assertNotIn("launcher build: started", log)
                    self.assertIn(hashlib.sha256(build).hexdigest(), self.rejected().splitlines())
            fetched = self.build_fetches(server)
            self.double_click(server)
            self.assertEqual(self.build_fetches(server), fetched, "a refused build is not fetched again")
            renewed = self.signed(self.new_build(), "a-renewed")
            self.offer(server, renewed)
            self.double_click(server)
            self.assertEqual(self.launcher.read_bytes(), renewed)
            self.assertEqual(self.leftovers(), [])
            log = self.launcher_log()
            self.assertIn("launcher build: the build is validly signed by CN=Kelvard test signer A", log)
            self.assertIn("handed over to the new launcher (process ", log)

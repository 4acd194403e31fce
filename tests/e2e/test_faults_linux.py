"""Hostile releases and faults against the Linux launcher on Xvfb.

Each test makes one fault happen to a real run of the built launcher and checks the four
things a player relies on: no byte is written outside the client directory, the launcher
never hangs (every run ends within a generous time), a run that met a fault ends with the
failure box and exit code 1 (never 0), and the next run after the fault is gone heals the
installation.

Run with /usr/bin/python3 -m unittest tests/e2e/test_faults_linux.py (the launcher from
$KELVARD_LAUNCHER, as for test_linux.py). The full-disk test mounts a tmpfs and needs root
(CI runs as root); without it, that test is skipped with the reason.
"""
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import release  # noqa: E402
import stalls  # noqa: E402
import transfers  # noqa: E402
import test_linux as linux  # noqa: E402  (a module object: its tests do not run again here)
from nginx import Nginx  # noqa: E402
from scripted import ScriptedServer  # noqa: E402

GAME = linux.GAME.read_bytes()


def tar_bytes(members: list) -> bytes:
    """A tar archive of (TarInfo, data or None) members: what a zip cannot hold."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        for info, data in members:
            info.size = len(data) if data is not None else 0
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


def member(name: str, kind=tarfile.REGTYPE, link: str = "") -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode = kind, link, 0o755 if kind == tarfile.DIRTYPE else 0o644
    return info


def tree(directory: Path) -> dict:
    """Every path below `directory` (links not followed) with its content, or its kind."""
    found = {}
    for path in sorted(directory.rglob("*")):
        key = str(path.relative_to(directory))
        if path.is_symlink():
            found[key] = "link -> " + os.readlink(path)
        elif path.is_file():
            found[key] = path.read_bytes()
        else:
            found[key] = "directory" if path.is_dir() else "special"
    return found


class FaultTest(linux.WindowChecks):
    def setUp(self):
        if not linux.LAUNCHER.is_file():
            self.fail(f"no launcher at {linux.LAUNCHER}: build the linux-release preset")
        self.xvfb = linux.private_display()
        self.addCleanup(self.xvfb.__exit__, None, None, None)
        self.home = linux.Installation(self)
        self.client = self.home.client
        # A directory beside the client directory that links point to: it must never change.
        self.outside = self.home.home / "outside"
        self.outside.mkdir()
        (self.outside / "keep.txt").write_bytes(b"the player's own file")
        self.store = self.home.home / "store"
        self.store.mkdir()
        self.store.chmod(0o755)
        self.home.home.chmod(0o755)  # nginx's workers may run as another user

    def beside_client(self) -> dict:
        """Everything in the launcher's directory outside the client directory, but for the
        launcher's own log."""
        return {k: v for k, v in tree(self.home.home).items()
                if not k.startswith(("client/", "store")) and k not in ("client", "launcher-log.txt")}

    def last_run_log(self) -> str:
        """The log's block of the last run."""
        text = (self.home.home / "launcher-log.txt").read_bytes().decode()
        return text[text.rindex("==== "):]

    def assertNothingOutside(self, before: dict):
        self.assertEqual(self.beside_client(), before, "something changed outside the client directory")

    def nginx(self) -> Nginx:
        server = Nginx(self.store).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def publish(self, url: str, files: dict, revision: str = "r1") -> None:
        listed = release.write_store(self.store / "files", files)
        (self.store / "files" / "kelvard.exe").write_bytes(GAME)
        (self.store / "catalog.json").write_text(release.catalog_json(
            url + "/files", revision, listed, binary=("kelvard.exe", release.crc_hex(GAME))))

    def run_ok(self, updater: str, args: tuple = (), env: dict = None, wrapper: tuple = ()):
        """A run that must succeed: exit 0 and the game started."""
        record = self.client / "game-started.txt"
        record.unlink(missing_ok=True)
        process = self.home.start({**self.xvfb.env, **(env or {})}, updater, args, wrapper)
        self.assertEqual(self.finish(process), 0, "the healing run did not succeed")
        self.assertTrue(linux.wait_for(record.exists, timeout=5), "the game was not started")

    def run_fails(self, updater: str):
        """A run that meets a fault: the failure box within the time limit, then exit 1."""
        (self.client / "game-started.txt").unlink(missing_ok=True)
        process = self.home.start(self.xvfb.env, updater)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        box = linux.message_box(self.xvfb)
        self.assertIsNotNone(box, f"no failure box (exit code {process.poll()})")
        self.dismiss(box)
        self.assertEqual(self.finish(process), 1)
        self.assertFalse((self.client / "game-started.txt").exists(), "the game was started")

    def state(self):
        def read(name):
            path = self.client / name
            return path.read_bytes() if path.is_file() and not path.is_symlink() else None
        return read("updater-revision.txt"), read("updater-verified.txt")


class DiskFaultTest(FaultTest):
    def test_full_disk_while_unpacking_fails_and_the_next_run_unpacks_again(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs for a full disk needs root (CI runs as root)")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(self.client)], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.client)], check=False)
        # Small to download, large to unpack: 48 files of 64 KiB of zeros in a tiny zip.
        unpacked = {f"maps/part{i:02}.bin": bytes(65536) for i in range(48)}
        server = self.nginx()
        self.publish(server.url, {"data-base.zip": release.zip_bytes(unpacked)})
        self.home.put_game()
        before = self.beside_client()

        self.run_fails(server.url + "/updater")
        self.assertEqual(self.state(), (None, None), "a failed unpacking was recorded")
        self.assertNothingOutside(before)
        log = self.last_run_log()
        self.assertIn("cannot unpack data-base.zip: cannot unpack entry maps/part", log)
        self.assertIn("No space left on device", log)
        self.assertIn("failed: Could not extract data-base.zip\r\n", log)

        subprocess.run(["mount", "-o", "remount,size=16m", str(self.client)], check=True)
        self.run_ok(server.url + "/updater")
        for name, data in unpacked.items():
            self.assertEqual((self.client / "data" / name).read_bytes(), data, name)
        self.assertIn(b"extract data-base.zip", self.state()[1])
        self.assertNothingOutside(before)

    def test_killed_during_unpacking_the_next_run_unpacks_again(self):
        count = 3000
        unpacked = {f"parts/p{i:04}.bin": bytes([i % 251]) * 65536 for i in range(count)}
        server = self.nginx()
        self.publish(server.url, {"data-base.zip": release.zip_bytes(unpacked)})
        self.home.put_game()
        before = self.beside_client()

        process = self.home.start(self.xvfb.env, server.url + "/updater")
        first = self.client / "data" / "parts" / "p0000.bin"
        self.assertTrue(linux.wait_for(first.exists, step=0.002), "the unpacking did not start")
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=linux.WAIT)
        left = len(list((self.client / "data" / "parts").iterdir()))
        self.assertLess(left, count, "the unpacking ended before the kill; make the archive larger")
        self.assertEqual(self.state(), (None, None))

        self.run_ok(server.url + "/updater")
        self.assertEqual(len(list((self.client / "data" / "parts").iterdir())), count)
        for name in (f"parts/p{i:04}.bin" for i in (0, count // 2, count - 1)):
            self.assertEqual((self.client / "data" / name).read_bytes(), unpacked[name], name)
        self.assertNothingOutside(before)


class NearlyFullDiskTest(FaultTest):
    FILES = 8
    SIZE = 1 << 20
    FREE = int(3.6 * (1 << 20))

    def test_an_update_that_fits_one_file_at_a_time_fits_with_files_fetched_ahead(self):
        # Eight changed files of 1 MiB with 3.6 MiB free: replaced one at a time they fit; all
        # fetched at once (each sent slowly, so they grow side by side) they would not.
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs for a nearly full disk needs root (CI runs as root)")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(self.client)],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.client)], check=False)
        server = self.enterContext(ScriptedServer(self.store))
        names = [f"parts/p{n}.bin" for n in range(self.FILES)]
        for revision in ("r1", "r2", "r3", "r4"):
            files = {name: os.urandom(self.SIZE) for name in names}
            listed = release.write_store(self.store, files)
            (self.store / "kelvard.exe").write_bytes(GAME)
            server.configure(release.catalog_json(
                server.url, revision, listed, binary=("kelvard.exe", release.crc_hex(GAME))),
                routes={"/" + name: {"slow": [64 << 10, 0.05]} for name in names})
            with self.subTest(revision):
                self.run_ok(server.url + "/updater")
                for name, data in files.items():
                    self.assertEqual((self.client / name).read_bytes(), data, name)
                self.assertEqual(list(self.client.rglob("*.part")), [])
                self.assertEqual(self.state()[0], revision.encode() + b"\r\n")
            if revision == "r1":
                self.leave_free(self.FREE)

    def leave_free(self, free: int):
        disk = os.statvfs(self.client)
        used = (disk.f_blocks - disk.f_bfree) * disk.f_frsize
        subprocess.run(["mount", "-o", f"remount,size={(used + free) // 1024}k",
                        str(self.client)], check=True)
        disk = os.statvfs(self.client)
        self.assertAlmostEqual(disk.f_bavail * disk.f_frsize, free, delta=64 << 10)


class SlowLinkTest(FaultTest):
    LARGE = 32
    SIZE = 1280 << 10
    RATE = 100_000  # bytes a second a connection: the large files take about 50 s in all

    def test_a_small_file_behind_many_slow_large_ones_waits_its_turn_and_arrives(self):
        # Listed after 32 large files, the small one is fetched ahead but waits for a
        # connection for most of a minute: time in line is no stalled transfer.
        files = {f"sounds/large{n:02}.ogg": os.urandom(self.SIZE) for n in range(self.LARGE)}
        files["zz/small.txt"] = b"ten bytes!"
        server = self.enterContext(Nginx(self.store, rate=self.RATE))
        self.publish(server.url, files)
        process = self.home.start(self.xvfb.env, server.url + "/updater")
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertEqual(self.finish(process, timeout=240), 0, "the run succeeds")
        for name, data in files.items():
            self.assertEqual((self.client / name).read_bytes(), data, name)
        self.assertNotIn("; try ", self.last_run_log(), "no download was tried again")


class StallTest(stalls.StallChecks, FaultTest):
    """A store that stops sending, however it does: the failure box within a minute of the
    last bytes that came."""

    game = GAME

    def test_a_silent_or_trickling_store_fails_a_minute_after_its_last_bytes(self):
        self.assertStallsEndWithinAMinute()

    def run_to_the_box(self, updater: str) -> float:
        process = self.home.start(self.xvfb.env, updater)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        limit = stalls.STALL_SECONDS + 3 * stalls.MARGIN
        box = linux.wait_for(lambda: [w for w in linux.kelvard_windows(self.xvfb)
                                      if w[3:] != (linux.WIDTH, linux.HEIGHT)],
                             timeout=limit, step=0.2)
        seen = time.time()
        self.assertTrue(box, f"no failure box within {limit} s")
        self.dismiss(box[0])
        self.assertEqual(self.finish(process), 1)
        return seen

    def launcher_log(self) -> str:
        return self.last_run_log()


class HostileReleaseTest(FaultTest):
    def test_link_in_an_archive_is_refused_before_a_later_archive_or_download_uses_it(self):
        server = self.nginx()
        base = tar_bytes([(member("things", tarfile.DIRTYPE), None),
                          (member("things/x", tarfile.SYMTYPE, str(self.outside)), None),
                          (member("sounds", tarfile.DIRTYPE), None),
                          (member("sounds/y", tarfile.SYMTYPE, "../../.."), None)])
        self.publish(server.url, {
            "data-base.zip": base,
            "things-x.zip": release.zip_bytes({"evil.txt": b"evil"}),
            "sounds-y.zip": release.zip_bytes({"evil.txt": b"evil"}),
            "data/things/x/evil.txt": b"evil",
        })
        self.home.put_game()
        before = self.beside_client()
        self.run_fails(server.url + "/updater")
        self.assertNothingOutside(before)
        self.assertEqual([p for p in self.client.rglob("*") if p.is_symlink()], [])
        self.assertEqual(self.state(), (None, None))

        # The release is mended: the next run installs it whole.
        fixed = tar_bytes([(member("things", tarfile.DIRTYPE), None),
                           (member("things/readme.txt"), b"plain")])
        self.publish(server.url, {"data-base.zip": fixed,
                                  "things-x.zip": release.zip_bytes({"good.txt": b"good"})})
        self.run_ok(server.url + "/updater")
        self.assertEqual((self.client / "data/things/readme.txt").read_bytes(), b"plain")
        self.assertEqual((self.client / "data/things/x/good.txt").read_bytes(), b"good")
        self.assertNothingOutside(before)

    def test_fifo_in_an_archive_is_refused_and_fifos_at_the_state_files_never_block(self):
        server = self.nginx()
        self.home.put_game()
        before = self.beside_client()
        # Not directly in the client directory, where the leftover list would remove it.
        self.publish(server.url, {"pack/data-base.zip": tar_bytes([(member("pipe", tarfile.FIFOTYPE), None)])})
        self.run_fails(server.url + "/updater")
        self.assertFalse((self.client / "data" / "pipe").exists())

        # FIFOs at both state files: read as missing, replaced by the record, never waited on.
        for name in ("updater-revision.txt", "updater-verified.txt"):
            os.mkfifo(self.client / name)
        self.publish(server.url, {"pack/data-base.zip": release.zip_bytes({"d.txt": b"d"})})
        self.run_ok(server.url + "/updater")
        revision, verified = self.state()
        self.assertEqual(revision, b"r1\r\n")
        self.assertIn(b"extract data-base.zip", verified)
        self.run_ok(server.url + "/updater")  # up to date: the record reads back
        self.assertEqual(server.access_log().count("GET /files/"), 2)
        self.assertNothingOutside(before)

    def test_entry_naming_a_state_file_is_refused_before_anything_is_written(self):
        server = self.nginx()
        self.home.put_game()
        before = self.beside_client()
        self.publish(server.url, {"updater-revision.txt": b"r9\r\n", "a.txt": b"a"})
        self.run_fails(server.url + "/updater")
        self.assertEqual(self.state(), (None, None))
        self.assertNotIn("GET /files/updater-revision.txt", server.access_log())
        self.publish(server.url, {"a.txt": b"a"})
        self.run_ok(server.url + "/updater")
        self.assertEqual(self.state()[0], b"r1\r\n")
        self.assertNothingOutside(before)


class PlayersMachineTest(FaultTest):
    """What a player's own machine holds: links, folders, a locale, a damaged file."""

    def test_players_links_are_followed(self):
        server = self.nginx()
        self.home.put_game()
        moved = self.home.home / "other-disk"
        for link, files, lands in [
                ("data", {"data/x.txt": b"x"}, "x.txt"),
                ("data", {"pack/data-base.zip": release.zip_bytes({"maps/world.map": b"x"})}, "maps/world.map"),
                ("data/things", {"things-alpha.zip": release.zip_bytes({"models/alpha.bin": b"x"})},
                 "alpha/models/alpha.bin")]:
            with self.subTest(link=link, files=list(files)):
                data = self.client / "data"
                data.unlink() if data.is_symlink() else shutil.rmtree(data, ignore_errors=True)
                shutil.rmtree(moved, ignore_errors=True)
                moved.mkdir()
                (self.client / link).parent.mkdir(parents=True, exist_ok=True)
                (self.client / link).symlink_to(moved, target_is_directory=True)
                self.publish(server.url, files)
                self.run_ok(server.url + "/updater")
                self.assertEqual((moved / lands).read_bytes(), b"x")
                self.assertTrue((self.client / link).is_symlink(), "the player's link is kept")
                self.assertEqual(self.state()[0], b"r1\r\n")
                gets = server.access_log().count("GET /files/")
                self.run_ok(server.url + "/updater")  # up to date through the link
                self.assertEqual(server.access_log().count("GET /files/"), gets)

    def test_whole_answers_of_any_shape_install(self):
        with ScriptedServer(self.store) as server:
            self.home.put_game()
            (self.store / "files").mkdir()
            (self.store / "files" / "kelvard.exe").write_bytes(GAME)
            binary = '"binary":{"file":"kelvard.exe","checksum":"%s"}' % release.crc_hex(GAME)
            url = '"url":"%s/files"' % server.url
            for n, answer in enumerate([
                    '{%s,"files":[],"revision":"R%d",%s}',
                    '{%s,"revision":"R%d",%s,"files":null}',
                    '{%s,"revision":"R%d",%s,"files":{}}\n']):
                with self.subTest(answer):
                    server.configure(answer % (binary, n, url))
                    self.run_ok(server.url + "/updater")
                    self.assertEqual(self.state()[0], b"r%d\r\n" % n)

    def test_current_elements_install_where_they_point(self):
        with ScriptedServer(self.store) as server:
            self.home.put_game()
            listed = release.write_store(self.store / "files", {"data/x.png": b"x", "data/y.png": b"y"})
            (self.store / "files" / "kelvard.exe").write_bytes(GAME)
            entries = [("./data/x.png" if path.endswith("x.png") else "data/./y.png", crc)
                       for path, crc in listed]
            server.configure(release.catalog_json(server.url + "/files", "r1", entries,
                                                  binary=("kelvard.exe", release.crc_hex(GAME))))
            self.run_ok(server.url + "/updater")
            self.assertEqual((self.client / "data/x.png").read_bytes(), b"x")
            self.assertEqual((self.client / "data/y.png").read_bytes(), b"y")
            self.assertFalse(any(p.name == "." for p in self.client.rglob("*")))
            self.assertIn(b"./data/x.png ", self.state()[1])

    def test_folder_at_a_state_file_is_the_players(self):
        server = self.nginx()
        self.home.put_game()
        (self.client / "updater-verified.txt").mkdir()
        (self.client / "updater-verified.txt" / "notes.txt").write_bytes(b"mine")
        self.publish(server.url, {"a.txt": b"a"})
        for _ in range(2):  # the next run finds no record and checks again, and still leaves it
            self.run_ok(server.url + "/updater")
            self.assertEqual((self.client / "updater-verified.txt" / "notes.txt").read_bytes(), b"mine")
            self.assertEqual(self.state(), (None, None))
        self.assertEqual((self.client / "a.txt").read_bytes(), b"a")

    def test_an_installation_the_player_cannot_write_to_starts_the_game(self):
        """Under Program Files or on a read-only share: an up-to-date installation starts. The
        lock file there is locked for reading; with none, the run goes on without a lock."""
        if os.geteuid() != 0:
            self.skipTest("a read-only mount needs root (CI runs as root)")
        server = self.nginx()
        # The stand-in game records beside the launcher: the client directory is read-only.
        game = b'#!/bin/sh\necho "arguments: $*" > ../game-started.txt\n'
        self.home.put_game(game)
        listed = release.write_store(self.store / "files", {"data/a.txt": b"a"})
        (self.store / "files" / "kelvard.exe").write_bytes(game)
        (self.store / "catalog.json").write_text(release.catalog_json(
            server.url + "/files", "r1", listed, binary=("kelvard.exe", release.crc_hex(game))))
        record = self.home.home / "game-started.txt"
        client = str(self.client)
        read_only = ("unshare", "--mount", "sh", "-c",
                     f'mount --bind "{client}" "{client}" && '
                     f'mount -o remount,ro,bind "{client}" && exec "$0"')
        for name, lock_file, logged in [
                ("its lock file there", True, None),
                ("no lock file", False, "the installation is not locked (cannot open updater-lock: "
                                        "Read-only file system (errno 30)): going on without the lock")]:
            with self.subTest(name):
                process = self.home.start(self.xvfb.env, server.url + "/updater")  # writable
                self.assertEqual(self.finish(process), 0)
                if not lock_file:
                    (self.client / "updater-lock").unlink()
                record.unlink(missing_ok=True)
                gets = server.access_log().count("GET /files/")
                process = self.home.start(self.xvfb.env, server.url + "/updater", wrapper=read_only)
                self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                self.assertEqual(self.finish(process), 0, "the read-only installation did not start")
                self.assertTrue(linux.wait_for(record.exists, timeout=5), "the game was not started")
                self.assertEqual(server.access_log().count("GET /files/"), gets, "nothing fetched")
                log = self.last_run_log()
                self.assertIn("up to date\r\nstarted the game\r\n", log)
                if logged:
                    self.assertIn(logged, log)
                else:
                    self.assertNotIn("not locked", log)
                self.assertEqual(self.client.joinpath("updater-lock").exists(), lock_file)

    def test_archive_names_beyond_ascii_unpack_under_the_c_locale(self):
        server = self.nginx()
        self.home.put_game()
        self.publish(server.url, {"things-alpha.zip": release.zip_bytes({"d\u00e9j\u00e0/vu.txt": b"seen"})})
        self.run_ok(server.url + "/updater", env={"LANG": "C", "LC_ALL": "C"})
        self.assertEqual((self.client / "data/things/alpha/d\u00e9j\u00e0/vu.txt").read_bytes(), b"seen")

    def test_the_record_follows_what_it_vouches_for_onto_the_disk(self):
        """Traced: every file placed or unpacked is flushed before the record is put in place
        (a few files one by one, an unpacked archive with the whole file system); a power cut
        in between leaves no record naming bytes still in the cache."""
        server = self.nginx()
        self.home.put_game()
        archive = {"things-alpha.zip": release.zip_bytes({"models/alpha.bin": b"x"})}
        for name, files, flushed in [
                ("files alone", {"a.txt": b"a" * 5000, "data/b.txt": b"b"}, ["fsync(", "data/b.txt>"]),
                ("and an archive", {"c.txt": b"c", "data/d.txt": b"d", **archive}, ["syncfs("])]:
            with self.subTest(name):
                self.publish(server.url, files, revision=name.replace(" ", "-"))
                trace = self.home.home / "trace.txt"
                self.run_ok(server.url + "/updater", wrapper=(
                    "strace", "-f", "-qq", "-y", "-o", str(trace),
                    "-e", "trace=syncfs,fsync,rename,renameat,renameat2"))
                calls = trace.read_text().splitlines()
                record = max(i for i, line in enumerate(calls) if 'updater-revision.txt"' in line)
                placed = max((i for i, line in enumerate(calls) if '/data/' in line and "rename" in line),
                             default=-1)
                self.assertGreater(placed, -1, "the download was not traced:\n" + "\n".join(calls))
                between = [line for line in calls[placed + 1:record] if all(f in line for f in flushed)]
                self.assertTrue(between, "nothing flushed between the last placed file and the "
                                "record:\n" + "\n".join(calls))
                if name == "and an archive":  # the record of the first subtest is taken back
                    first = min(i for i, line in enumerate(calls)
                                if "rename" in line and '.part"' in line)
                    cut = [i for i, line in enumerate(calls)
                           if "rename" in line and 'updater-revision.txt"' in line]
                    self.assertLess(cut[0], first, "the record is cut before the first change:\n"
                                    + "\n".join(calls))
                    self.assertTrue(any("fsync(" in line and "client>" in line
                                        for line in calls[cut[0]:first]),
                                    "and its folder flushed:\n" + "\n".join(calls))

    def test_repair_fetches_a_damaged_file_and_unpacks_again(self):
        server = self.nginx()
        self.home.put_game()
        self.publish(server.url, {"a.txt": b"alpha", "b.txt": b"bravo",
                                  "things-alpha.zip": release.zip_bytes({"models/alpha.bin": b"x"})})
        self.run_ok(server.url + "/updater")
        (self.client / "b.txt").write_bytes(b"BRAVO")
        (self.client / "data/things/alpha/models/alpha.bin").unlink()
        self.run_ok(server.url + "/updater")  # a plain run takes the record's word
        self.assertEqual((self.client / "b.txt").read_bytes(), b"BRAVO")
        gets = server.access_log().count("GET /files/")
        self.run_ok(server.url + "/updater", args=("--repair",))
        self.assertEqual((self.client / "b.txt").read_bytes(), b"bravo")
        self.assertEqual((self.client / "data/things/alpha/models/alpha.bin").read_bytes(), b"x")
        self.assertEqual(server.access_log().count("GET /files/"), gets + 1, "only the damaged file")


class LogTest(FaultTest):
    """launcher-log.txt beside the launcher: what support reads when a player writes in."""

    def test_each_run_says_what_it_did_and_precisely_why_it_failed(self):
        server = self.nginx()
        self.home.put_game()
        listed = release.write_store(self.store / "files", {"a.txt": b"alpha", "b.txt": b"bravo"})
        (self.store / "files" / "b.txt").unlink()  # listed, not stored: a 404
        (self.store / "catalog.json").write_text(release.catalog_json(server.url + "/files", "r1", listed))
        self.run_fails(server.url + "/updater")
        log = self.last_run_log()
        self.assertRegex(log.splitlines()[0], r"^==== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, "
                         r"Kelvard launcher \d+\.\d+\.\d+, Linux \S+ \S+\r?$")
        self.assertIn(f"updater: {server.url}/updater", log)
        self.assertIn("release: revision r1, 2 files at " + server.url + "/files", log)
        self.assertIn(f"cannot download b.txt from {server.url}/files/b.txt: HTTP 404 from "
                      f"{server.url}/files/b.txt", log)
        self.assertRegex(log, r"failed: Could not download b.txt\r\nafter \d+\.\d s: 2 files checked "
                              r"\(0 read\), 1 downloaded \(5 bytes\), 0 unpacked, 0 removed")

        (self.store / "files" / "b.txt").write_bytes(b"BRAVO")  # not what the answer names
        self.run_fails(server.url + "/updater")
        self.assertIn(f"cannot download b.txt from {server.url}/files/b.txt: the file is not what "
                      f"the answer names; CRC-32 {release.crc_hex(b'BRAVO')} instead of "
                      f"{release.crc_hex(b'bravo')}", self.last_run_log())

        (self.store / "files" / "b.txt").write_bytes(b"bravo")
        self.run_ok(server.url + "/updater")
        self.assertRegex(self.last_run_log(), r"started the game\r\nafter \d+\.\d s: 2 files checked "
                                              r"\(1 read\), 1 downloaded \(5 bytes\)")
        # The log is the launcher's only: beside it, never in the client directory.
        self.assertEqual((self.home.home / "launcher-log.txt").read_text().count("==== "), 3)
        self.assertFalse((self.client / "launcher-log.txt").exists())

    def test_the_log_says_which_certificate_check_failed(self):
        if os.geteuid() != 0:
            self.skipTest("trusting a test certificate needs a private mount (root; CI runs as root)")
        certificate = release.expired_certificate(self.home.home / "tls")
        with ScriptedServer(self.store, tls=self.home.home / "tls") as server:
            self.home.put_game()
            server.configure('{"url":"https://127.0.0.1/files","files":{}}')
            # The launcher trusts only the test certificate, in a mount namespace of its own.
            wrapper = ("unshare", "--mount", "sh", "-c",
                       f'mount --bind "{certificate}" /etc/ssl/certs/ca-certificates.crt && exec "$0"')
            process = self.home.start(self.xvfb.env, server.url + "/updater", wrapper=wrapper)
            self.addCleanup(lambda: process.poll() is None and process.kill())
            box = linux.message_box(self.xvfb)
            self.assertIsNotNone(box, f"no failure box (exit code {process.poll()})")
            self.dismiss(box)
            self.assertEqual(self.finish(process), 1)
        log = self.last_run_log()
        self.assertIn("the updater: The server did not respond.; libcurl error 60", log)
        self.assertIn("certificate has expired", log)

    def test_the_log_keeps_the_newest_runs_within_its_limit(self):
        server = self.nginx()
        self.home.put_game()
        self.publish(server.url, {"a.txt": b"a"})
        old = "==== an old run\r\n" + "x" * 1000 + "\r\n"
        (self.home.home / "launcher-log.txt").write_text(old * 300, newline="")  # ~300 KB
        self.run_ok(server.url + "/updater")
        text = (self.home.home / "launcher-log.txt").read_bytes().decode()
        self.assertLess(len(text), 256 * 1024)
        self.assertTrue(text.startswith("==== an old run"), "trimmed at a run's start")
        self.assertEqual(text.splitlines()[-2], "started the game")


    def test_the_log_is_written_only_as_a_regular_file(self):
        """A link, a FIFO or a folder at the log's name is neither followed, waited on nor
        replaced: the run goes on without a log, and the next one with a file there logs."""
        server = self.nginx()
        self.home.put_game()
        self.publish(server.url, {"a.txt": b"a"})
        log = self.home.home / "launcher-log.txt"
        large = self.outside / "large.txt"
        lines = b"the player's own lines\r\n" * 13440  # 322,560 bytes

        def clear():
            if log.is_dir() and not log.is_symlink():
                shutil.rmtree(log)
            elif log.is_symlink() or log.exists():
                log.unlink()
        for name, make, still in [
                ("a link to a large file elsewhere", lambda: log.symlink_to(large), Path.is_symlink),
                ("a FIFO", lambda: os.mkfifo(log), Path.is_fifo),
                ("a folder", lambda: (log / "notes").mkdir(parents=True), Path.is_dir)]:
            with self.subTest(name):
                clear()
                large.write_bytes(lines)
                make()
                before = self.beside_client()
                self.run_ok(server.url + "/updater")
                self.assertTrue(still(log), "what stood at the log's name is left as it was")
                self.assertEqual(self.beside_client(), before)
                self.assertEqual(large.read_bytes(), lines)
        clear()
        self.run_ok(server.url + "/updater")
        self.assertTrue(log.is_file() and not log.is_symlink())
        self.assertIn("started the game", self.last_run_log())


class UpdaterAnswerTest(FaultTest):
    def answer(self, server, files: dict, revision: str) -> str:
        listed = release.write_store(self.store / "files", files)
        (self.store / "files" / "kelvard.exe").write_bytes(GAME)
        return release.catalog_json(server.url + "/files", revision, listed,
                                    binary=("kelvard.exe", release.crc_hex(GAME)))

    def test_cut_answers_fail_and_the_whole_answer_then_updates(self):
        with ScriptedServer(self.store) as server:
            self.home.put_game()
            server.configure(self.answer(server, {"a.txt": b"old a"}, "r1"))
            self.run_ok(server.url + "/updater")
            before = self.beside_client()
            state = self.state()
            new_files = {"a.txt": b"new a", "b.txt": b"b", "c.txt": b"c"}
            whole = self.answer(server, new_files, "r2")
            cut = whole.index('"b.txt"')
            for name, fault in [("closed without a length", {"length": None, "cut": cut}),
                                ("length shorter than the answer", {"length": str(cut)})]:
                with self.subTest(name):
                    server.configure(whole, fault)
                    posts = len(server.requests("/updater"))
                    self.run_fails(server.url + "/updater")
                    self.assertEqual(len(server.requests("/updater")), posts + 1,
                                     "the updater's request is not retried")
                    self.assertEqual(self.state(), state, "the cut answer was recorded")
                    self.assertEqual((self.client / "a.txt").read_bytes(), b"old a")
            server.configure(whole)
            self.run_ok(server.url + "/updater")
            for path, data in new_files.items():
                self.assertEqual((self.client / path).read_bytes(), data, path)
            self.assertEqual(self.state()[0], b"r2\r\n")
            self.assertNothingOutside(before)

    def test_endless_answer_is_cut_off(self):
        with ScriptedServer(self.store) as server:
            self.home.put_game()
            before = self.beside_client()
            server.configure(self.answer(server, {"a.txt": b"a"}, "r1"), {"endless": True})
            self.run_fails(server.url + "/updater")
            self.assertEqual(self.state(), (None, None))
            server.configure(self.answer(server, {"a.txt": b"a"}, "r1"))
            self.run_ok(server.url + "/updater")
            self.assertNothingOutside(before)


class TransferTest(transfers.TransferChecks, FaultTest):
    """Several downloads at once, each into its .part, resumed and retried: what a player
    sees is what a run fetching one file after another would leave."""

    game = GAME

    def state_files(self) -> tuple:
        return self.state()

    def serve(self, files: dict, order: list = None, routes: dict = None) -> ScriptedServer:
        """The scripted store serving `files`, as configure() sets it."""
        server = self.enterContext(ScriptedServer(self.store))
        self.configure(server, files, order, routes)
        return server

    def test_the_record_and_the_files_are_those_of_a_run_fetching_one_file_at_a_time(self):
        files, order, expected = transfers.mixed_release()
        server = self.serve(files, order)
        self.home.put_game()
        for name in transfers.REMOVAL_LIST:
            (self.client / name).write_bytes(b"left from an older release")
        self.run_ok(server.url + "/updater")
        self.assertInstalled(expected)
        for name in transfers.REMOVAL_LIST:
            self.assertFalse((self.client / name).exists(), name)
        self.assertEqual(sorted(server.gets()), sorted(transfers.route(p) for p in files),
                         "each file fetched once, the one listed twice too")
        state = self.state()
        self.run_ok(server.url + "/updater")
        self.assertEqual(len(server.gets()), len(files), "the second run is up to date")
        self.assertEqual(self.state(), state)

    def test_a_changed_file_comes_by_the_ranges_its_old_copy_lacks(self):
        self.home.put_game()
        self.assertUpdatedByRanges(self.enterContext(ScriptedServer(self.store)),
                                   lambda server: self.run_ok(server.url + "/updater"))

    def test_repair_fetches_only_the_damaged_parts_of_an_indexed_file(self):
        self.home.put_game()
        self.assertRepairedByRanges(
            self.enterContext(ScriptedServer(self.store)),
            lambda server: self.run_ok(server.url + "/updater"),
            lambda server: self.run_ok(server.url + "/updater", args=("--repair",)))

    def test_a_failed_update_leaves_no_record_of_what_it_changed(self):
        self.home.put_game()
        self.assertBackOnTheFirstRelease(self.enterContext(ScriptedServer(self.store)),
                                         lambda server: self.run_ok(server.url + "/updater"),
                                         lambda server: self.run_fails(server.url + "/updater"))

    def test_the_first_failing_entry_in_catalog_order_is_reported(self):
        files = transfers.FIRST_FAILURE_FILES
        server = self.enterContext(ScriptedServer(self.store))
        for case in transfers.FIRST_FAILURE_CASES:
            with self.subTest(case[0]):
                # What the last row fetched ahead would be taken from its .part files.
                shutil.rmtree(self.client)
                self.client.mkdir()
                self.home.put_game()
                self.configure(server, files, routes=case[1])
                before, answered = self.asked(server, files), len(server.answers())
                self.run_fails(server.url + "/updater")
                self.assertFirstFailureReported(server, self.last_run_log(), case, before,
                                                answered)

    def test_a_cut_or_stale_part_file_is_resumed_or_fetched_again(self):
        data = os.urandom(transfers.RESUMED)
        path = "maps/world.map"
        server = self.enterContext(ScriptedServer(self.store))
        self.home.put_game()
        for case in transfers.resume_cases(data):
            name, part, fault = case[:3]
            with self.subTest(name):
                shutil.rmtree(self.client / "maps", ignore_errors=True)
                for state in ("updater-revision.txt", "updater-verified.txt"):
                    (self.client / state).unlink(missing_ok=True)
                if part is not None:
                    (self.client / "maps").mkdir()
                    (self.client / (path + ".part")).write_bytes(part)
                self.configure(server, {path: data}, routes={path: fault} if fault else {})
                seen = len(server.requests(transfers.route(path)))
                answered = len(server.answers(transfers.route(path)))
                self.run_ok(server.url + "/updater")
                self.assertResumed(server, path, data, case, seen, answered)

    def test_transfers_that_fail_once_are_retried_and_the_install_completes(self):
        server = self.serve(transfers.DROP_FILES, routes=transfers.DROP_FAULTS)
        self.home.put_game()
        self.run_ok(server.url + "/updater")
        self.assertRetriedOnce(server)

    def test_a_release_with_mirrors_takes_each_file_from_the_next_store_that_serves_it(self):
        for number, case in enumerate(transfers.MIRROR_CASES):
            with self.subTest(case[0]):
                shutil.rmtree(self.client)
                self.client.mkdir()
                self.home.put_game()
                updater, servers, urls = self.serve_mirrored(case, self.store / f"case{number}")
                self.run_ok(updater)
                self.assertServedByTheStores(case, servers, urls, self.last_run_log())

    def test_closing_during_eight_transfers_ends_at_once_and_places_nothing_half_written(self):
        files = transfers.SLOW_FILES
        for name, updater in [("nginx, which keeps connections", self.slow_nginx),
                              ("a server that closes each connection", self.slow_scripted)]:
            with self.subTest(name):
                shutil.rmtree(self.client)
                self.client.mkdir()
                self.home.put_game()
                process = self.home.start(self.xvfb.env, updater(files))
                self.addCleanup(lambda: process.poll() is None and process.kill())
                window = linux.launcher_window(self.xvfb)
                self.assertIsNotNone(window, "the launcher window shows")
                in_flight = lambda: len(list(self.client.rglob("*.part"))) >= 8
                self.assertTrue(linux.wait_for(in_flight, step=0.05), "eight transfers in flight")
                linux.send_delete_window(self.xvfb, window[0])
                self.assertEqual(self.finish(process, timeout=5), 0)
                self.assertTrue(linux.wait_for(lambda: not linux.kelvard_windows(self.xvfb),
                                               timeout=5), "no failure box")
                self.assertEqual(self.state(), (None, None))
                self.assertFalse((self.client / "game-started.txt").exists(),
                                 "the game is not started")
                self.assertPlacedWhole(files)

    def slow_nginx(self, files: dict) -> str:
        server = self.enterContext(Nginx(self.store, rate=transfers.SLOW_RATE))
        self.publish(server.url, files)
        return server.url + "/updater"

    def test_many_transfers_share_an_http2_connection_and_eight_at_most_go_over_http11(self):
        """Small files, each sent slowly enough that the requests in flight overlap at the
        server: over HTTP/2 the launcher keeps far more than eight of them under way, over
        HTTP/1.1 never more than eight."""
        if os.geteuid() != 0:
            self.skipTest("trusting a test certificate needs a private mount (root; CI runs as root)")
        files = {f"parts/q{n:02}.bin": os.urandom(16_384) for n in range(40)}
        tls = self.home.home / "tls"
        trusted = ("unshare", "--mount", "sh", "-c",
                   f'mount --bind "{tls}/cert.pem" /etc/ssl/certs/ca-certificates.crt && exec "$0"')
        # (name, HTTP/2 offered, the protocol the files come over, the fewest and the most
        # answers under way at once)
        cases = [("HTTP/2", True, "HTTP/2.0", 9, len(files)),
                 ("HTTP/1.1", False, "HTTP/1.1", 2, 8)]
        for name, http2, protocol, fewest, most in cases:
            with self.subTest(name):
                shutil.rmtree(self.client)
                self.client.mkdir()
                self.home.put_game()
                with Nginx(self.store, rate=8192, tls=tls, http2=http2) as server:
                    self.publish(server.url, files)
                    self.run_ok(server.url + "/updater", wrapper=trusted)
                    at_once, protocols = server.most_at_once("/files/parts/")
                self.assertEqual(protocols, {protocol})
                self.assertGreaterEqual(at_once, fewest, "answers under way at once")
                self.assertLessEqual(at_once, most, "answers under way at once")
                for path, data in files.items():
                    self.assertEqual((self.client / path).read_bytes(), data, path)


if __name__ == "__main__":
    unittest.main()

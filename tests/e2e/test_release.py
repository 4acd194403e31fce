"""End-to-end tests of the release command, kelvard-release, with the real launcher.

Run with /usr/bin/python3 -m unittest tests/e2e/test_release.py. The command is taken from
$KELVARD_RELEASE (default build/linux-release/src/release/kelvard-release), the launcher from
$KELVARD_LAUNCHER (default build/linux-release/src/window/kelvard-launcher).

Stores are served by nginx on 127.0.0.1 with the shipped deploy/nginx/kelvard.conf; hand-made
(broken) answers come from the tests' own nginx server block and tests/support/release.py.
"""
import hashlib
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import release  # noqa: E402
import transfers  # noqa: E402
import test_linux as linux  # noqa: E402  (its Installation and Xvfb helpers; no tests run from here)
from nginx import Nginx  # noqa: E402
from scripted import ScriptedServer  # noqa: E402

KEYS = ROOT / "tests" / "support" / "keys"  # the tests' throwaway release key
SIGNED_LAUNCHER = Path(os.environ.get("KELVARD_SIGNED_LAUNCHER",
                                      ROOT / "build/linux-signed/src/window/kelvard-launcher")).resolve()
RELEASE = Path(os.environ.get("KELVARD_RELEASE",
                              ROOT / "build/linux-release/src/release/kelvard-release")).resolve()
GAME = ROOT / "tools" / "demo" / "kelvard.exe"
WAIT = 60


def crc(data: bytes) -> str:
    return release.crc_hex(data)


def run(*args, timeout=WAIT, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(RELEASE), *map(str, args)], capture_output=True, timeout=timeout,
                          **kwargs)


def lines(data: bytes) -> list:
    return data.decode("utf-8").splitlines()


def write_tree(root: Path, files: dict) -> None:
    """`files`: relative path (str, or bytes for names that are not UTF-8) -> content."""
    for name, data in files.items():
        path = Path(os.fsdecode(name.encode() if isinstance(name, str) else name))
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def post_updater(url: str) -> bytes:
    request = urllib.request.Request(url, data=b'{"version":0}', method="POST")
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.read()


def fetch(url: str) -> bytes:
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read()


class ReleaseTest(unittest.TestCase):
    def setUp(self):
        if not RELEASE.is_file():
            self.fail(f"no release command at {RELEASE}: build the linux-release preset")
        self.work = Path(tempfile.mkdtemp(prefix="kelvard-release-"))
        self.work.chmod(0o755)  # nginx's workers may run as another user
        self.addCleanup(shutil.rmtree, self.work, True)

    def tree(self, files: dict, name: str = "release") -> Path:
        root = self.work / name
        root.mkdir()
        write_tree(root, files)
        return root

    def serve(self, store: Path, shipped: bool = True) -> Nginx:
        store.mkdir(parents=True, exist_ok=True)
        server = Nginx(store, shipped=shipped).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def publish(self, source: Path, store: Path, url: str, revision: str, *extra) -> subprocess.CompletedProcess:
        done = run("publish", source, "--store", store, "--url", url, "--revision", revision, *extra)
        return done


# ---- catalog ---------------------------------------------------------------------------------

class CatalogTest(ReleaseTest):
    FILES = {
        "kelvard.exe": b"game",
        "config/settings.ini": b"[video]\nwidth=1280\n",
        "Maps/world.map": os.urandom(70000),
        "data/things-alpha.zip": release.zip_bytes({"models/alpha.bin": b"\x01\x02"}),
        "d\u00e9j\u00e0 vu/notes.txt": b"",
        "a-b/c": b"abc",
        "a/b": b"ab",
    }

    def test_lists_every_file_in_byte_order_with_the_binary_last(self):
        root = self.tree(self.FILES)
        done = run("catalog", root, "--url", "https://files.example/r1/", "--revision", "R1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        answer = json.loads(done.stdout)
        self.assertEqual(answer["error"], "")
        self.assertEqual(answer["url"], "https://files.example/r1/")
        self.assertEqual(answer["revision"], "R1")
        self.assertEqual(answer["binary"], {"file": "kelvard.exe", "checksum": crc(b"game")})
        listed = [name for name in self.FILES if name != "kelvard.exe"]
        self.assertEqual(list(answer["files"]), sorted(listed, key=lambda n: n.encode()))
        for name in listed:
            self.assertEqual(answer["files"][name], crc(self.FILES[name]), name)
        self.assertEqual(answer["files"]["d\u00e9j\u00e0 vu/notes.txt"], "0")
        self.assertIn("d\u00e9j\u00e0".encode(), done.stdout, "names are written as UTF-8, not escaped")

    def test_writes_to_a_file_and_names_another_binary(self):
        root = self.tree(self.FILES)
        output = self.work / "out" / "answer.json"
        output.parent.mkdir()
        done = run("catalog", root, "--url", "http://x/f", "--revision", "r1",
                   "--binary", "Maps/world.map", "-o", output)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"")
        answer = json.loads(output.read_bytes())
        self.assertEqual(answer["binary"]["file"], "Maps/world.map")
        self.assertIn("kelvard.exe", answer["files"])
        self.assertNotIn("Maps/world.map", answer["files"])
        self.assertEqual(sorted(p.name for p in output.parent.iterdir()), ["answer.json"],
                         "no temporary file is left beside the answer")

    # Each name, and the start of its reason.
    REFUSED = [
        ("../x", None),  # cannot be made in a directory; see the loop below
        ("a#b.ogg", "holds '#', which cuts the download URL short"),
        ("what?.txt", "holds '?', which cuts the download URL short"),
        ("100%.txt", "holds '%'"),
        ('say"hi".txt', "holds '\"'"),
        ("back\\slash.txt", "holds '\\'"),
        ("brace}.txt", "holds '}'"),
        ("line\nbreak.txt", "holds a control character"),
        ("CON.txt", "names a Windows device"),
        ("trailing.", "has a name ending in a dot or a space"),
        ("stream:x", "holds a colon"),
        ("updater-revision.txt", "names one of the launcher's own record files"),
        ("things-NUL.zip", "is unpacked into data/things/NUL, which names a Windows device"),
        ("Same.txt", "names the same file as same.TXT on Windows"),
        ("same.TXT", "names the same file as Same.txt on Windows"),
        # 251 to 255 bytes fit a file system, but not with ".part" after them while they arrive.
        ("n" * 251, "has a name longer than file systems take"),
        ("maps/" + "m" * 255, "has a name longer than file systems take"),
        ("data", "is a file where pack/data-base.zip needs a directory"),
    ]

    def test_refused_names_write_nothing_and_exit_2(self):
        files = {"kelvard.exe": b"game", "fine/file.txt": b"ok", "pack/data-base.zip": b"z"}
        files.update({name: b"x" for name, reason in self.REFUSED if reason})
        files[b"bad\xff.txt"] = b"x"
        root = self.tree(files)
        os.mkfifo(root / "pipe")
        os.symlink("fine/file.txt", root / "link")
        os.symlink("fine", root / "linked-dir")
        with socket.socket(socket.AF_UNIX) as unix:
            unix.bind(str(root / "fine" / "socket"))
        output = self.work / "answer.json"
        done = run("catalog", root, "--url", "http://x/f", "--revision", "r1", "-o", output)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertFalse(output.exists(), "nothing is written")
        self.assertEqual(done.stdout, b"")
        refused = {}
        for line in lines(done.stderr):
            self.assertTrue(line.startswith("refused: "), line)
            name, reason = line[len("refused: "):].split(": ", 1)
            self.assertNotIn(name, refused, "one line per name")
            refused[name] = reason
        expected = {name.replace("\\", "\\\\").replace("\n", "\\x0A"): reason
                    for name, reason in self.REFUSED if reason}
        expected.update({
            "bad\\xFF.txt": "is not UTF-8",
            "pipe": "is a device, FIFO or socket",
            "fine/socket": "is a device, FIFO or socket",
            "link": "is a symbolic link",
            "linked-dir": "is a symbolic link",
        })
        self.assertEqual(sorted(refused), sorted(expected))
        for name, reason in expected.items():
            self.assertTrue(refused[name].startswith(reason), f"{name}: {refused[name]}")

    def test_warned_names_are_listed_all_the_same(self):
        root = self.tree({"data-base.zip": b"z", "init.lua": b"l", "sub/init.lua": b"s"})
        done = run("catalog", root, "--url", "http://x/f", "--revision", "r1")
        self.assertEqual(done.returncode, 0, done.stderr)
        warnings = lines(done.stderr)
        self.assertEqual(len(warnings), 3, warnings)
        self.assertTrue(warnings[0].startswith("warning: data-base.zip: the launcher removes"))
        self.assertTrue(warnings[1].startswith("warning: init.lua: the launcher removes"))
        self.assertTrue(warnings[2].startswith("warning: kelvard.exe: the release holds no kelvard.exe"))
        self.assertEqual(set(json.loads(done.stdout)["files"]),
                         {"data-base.zip", "init.lua", "sub/init.lua"})

    def test_help_and_usage_errors(self):
        for command in ("catalog", "publish", "check"):
            with self.subTest(command=command):
                done = run(command, "--help")
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith(f"Usage: kelvard-release {command} ".encode()))
        self.assertEqual(run("--help").returncode, 0)
        root = self.tree({"kelvard.exe": b"g"})
        for args in [(), ("frobnicate",), ("catalog", root), ("catalog", root, "--url", "http://x/f"),
                     ("catalog", root, "--url", "ftp://x/f", "--revision", "r1"),
                     ("catalog", root, "--url", "http://x/f?a=1", "--revision", "r1"),
                     ("catalog", root, "--url", "http://x/f", "--revision", "  "),
                     ("catalog", root, "--url", "http://x/f", "--revision", "r1", "--binary", "nope"),
                     ("catalog", root, "--url", "http://x/f", "--revision", "r1", "--frob"),
                     ("publish", root, "--store", self.work / "s", "--url", "http://x", "--revision", "r/1"),
                     ("publish", root, "--store", self.work / "s", "--url", "http://x", "--revision", "r1",
                      "--keep", "0"),
                     ("catalog", root, "--url", "http://x/f", "--revision", "r1", "-o", root / "sub/a.json"),
                     ("publish", root, "--store", root / "store", "--url", "http://x", "--revision", "r1"),
                     ("publish", root, "--store", root, "--url", "http://x", "--revision", "r1"),
                     ("check", "not a url")]:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                if args:
                    self.assertEqual(len(lines(done.stderr)), 1, done.stderr)
                    self.assertTrue(done.stderr.startswith(b"kelvard-release: "), done.stderr)
        self.assertFalse((self.work / "s").exists(), "a refused publish makes no store")
        self.assertEqual([p.name for p in root.iterdir()], ["kelvard.exe"], "nothing is written into the release")

    def test_an_unreadable_release_fails_with_one_line(self):
        done = run("catalog", self.work / "missing", "--url", "http://x/f", "--revision", "r1")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(lines(done.stderr)), 1)
        self.assertTrue(done.stderr.startswith(b"kelvard-release: cannot read "), done.stderr)


# ---- publish ---------------------------------------------------------------------------------

def demo_files(seed: int) -> dict:
    return {
        "kelvard.exe": GAME.read_bytes(),
        "config/settings.ini": f"[release]\nseed={seed}\n".encode(),
        "models/beta.bin": bytes([seed]) * 50000,
        "archives/things-alpha.zip": release.zip_bytes({"models/alpha.bin": bytes([seed, 1, 2])}),
    }


class PublishTest(ReleaseTest):
    def test_the_launcher_installs_a_published_release(self):
        files = demo_files(1)
        source = self.tree(files)
        store = self.work / "store"
        server = self.serve(store)
        done = self.publish(source, store, server.url, "r1")
        self.assertEqual(done.returncode, 0, done.stderr)
        summary = lines(done.stdout)
        self.assertTrue(summary[0].startswith("published r1: 4 files, "), summary)
        self.assertTrue(summary[0].endswith(" (0 hard links, 4 copies)"), summary)
        self.assertEqual(summary[1], f"current: r1, files at {server.url}/releases/r1/files")

        xvfb = linux.private_display()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = linux.Installation(self)
        for run_name, downloads in [("first", 4), ("second", 0)]:
            with self.subTest(run=run_name):
                before = len(linux.requests(server))
                (home.client / "game-started.txt").unlink(missing_ok=True)
                process = home.start(xvfb.env, server.url + "/updater")
                self.assertEqual(process.wait(timeout=linux.WAIT), 0)
                self.assertTrue(linux.wait_for((home.client / "game-started.txt").exists, timeout=5))
                made = linux.requests(server)[before:]
                self.assertEqual(made[0], "POST /updater")
                self.assertEqual(len([r for r in made if r.startswith("GET /releases/r1/files/")]),
                                 downloads, made)
                for name, data in files.items():
                    self.assertEqual((home.client / name).read_bytes(), data, name)
                self.assertEqual((home.client / "data/things/alpha/models/alpha.bin").read_bytes(), b"\x01\x01\x02")
                self.assertEqual((home.client / "updater-revision.txt").read_text().strip(), "r1")

    def test_a_changed_large_file_comes_by_the_ranges_its_old_copy_lacks(self):
        big_path = "data/blob-large.bin"
        first = random.Random(7).randbytes(3 << 20)
        second = bytearray(first)
        second[400_000:400_000] = b"inserted" * 40
        second[2_000_000:2_006_000] = random.Random(8).randbytes(6000)
        del second[2_600_000:2_603_000]
        second = bytes(second)
        store = self.work / "store"
        server = self.serve(store)
        xvfb = linux.private_display()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = linux.Installation(self)
        for revision, data in [("r1", first), ("r2", second)]:
            files = dict(demo_files(1), **{big_path: data})
            done = self.publish(self.tree(files, "release-" + revision), store, server.url, revision)
            self.assertEqual(done.returncode, 0, done.stderr)
            placed = store / "releases" / revision
            index = (placed / "blocks" / big_path).read_bytes()
            self.assertEqual(index[:4], b"KBIX")
            self.assertEqual(len(index), 24 + 8 * ((len(data) + 4095) // 4096))
            # Only files above 1 MiB have one.
            self.assertEqual([p.relative_to(placed / "blocks").as_posix()
                              for p in (placed / "blocks").rglob("*") if p.is_file()], [big_path])
            before = len(server.access_log().splitlines())
            process = home.start(xvfb.env, server.url + "/updater")
            self.assertEqual(process.wait(timeout=linux.WAIT), 0)
            self.assertEqual((home.client / big_path).read_bytes(), data)
            fetched = [line for line in server.access_log().splitlines()[before:]
                       if f"/releases/{revision}/files/{big_path} " in line]
            sent = sum(int(line.split('" ')[1].split()[1]) for line in fetched)
            if revision == "r1":
                self.assertEqual(sent, len(first), fetched)  # nothing on disk: fetched whole
                continue
            self.assertTrue(all('" 206 ' in line for line in fetched), fetched)
            self.assertLess(sent, len(second) // 50, fetched)
            self.assertIn(f"GET /releases/r2/blocks/{big_path} ",
                          "\n".join(server.access_log().splitlines()[before:]))
            log = (home.client.parent / "launcher-log.txt").read_text()
            self.assertIn("bytes from the copy on disk", log)

    def test_the_size_above_which_files_get_an_index_is_the_operators(self):
        files = dict(demo_files(1), **{"data/mid.bin": random.Random(9).randbytes(200_000),
                                       "data/large.bin": random.Random(10).randbytes(1_500_000)})
        source = self.tree(files)
        url = "https://files.example"
        answers = {}
        for above, indexed in [(None, ["data/large.bin"]), ("100KiB", ["data/large.bin", "data/mid.bin"]),
                               ("none", [])]:
            with self.subTest(blocks_above=above):
                store = self.work / f"store-{above}"
                extra = ["--blocks-above", above] if above else []
                done = self.publish(source, store, url, "r1", *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                blocks = store / "releases" / "r1" / "blocks"
                self.assertEqual(sorted(p.relative_to(blocks).as_posix() for p in blocks.rglob("*")
                                        if p.is_file()), sorted(indexed))
                answers[above] = (store / "current.json").read_text()
        self.assertNotIn('"blocks"', answers["none"])
        # What a launcher without block indexes reads: the answer with indexes, its "blocks"
        # member cut out, is byte for byte the answer published without them.
        for above in (None, "100KiB"):
            member = re.search(r',\n  "blocks": \{"url": "[^"]*", "entries": "[0-9 ]*"\}', answers[above])
            self.assertIsNotNone(member, answers[above])
            self.assertEqual(answers[above][:member.start()] + answers[above][member.end():],
                             answers["none"])
        refused = self.publish(source, self.work / "store-bad", url, "r1", "--blocks-above", "1 MiB")
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--blocks-above takes a size", refused.stderr)

    def test_a_renamed_file_comes_by_ranges_from_the_base_the_operator_names(self):
        first, second = transfers.delta_releases()
        store = self.work / "store"
        server = self.serve(store)
        xvfb = linux.private_display()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = linux.Installation(self)
        for revision, name, extra in [("r1", "data/music-2.bin", []),
                                      ("r2", "data/music-3.bin", ["--base", "data/music-3.bin=data/music-2.bin"])]:
            data = first if revision == "r1" else second
            files = dict(demo_files(1), **{name: data})
            done = self.publish(self.tree(files, "release-" + revision), store, server.url, revision,
                                *extra)
            self.assertEqual(done.returncode, 0, done.stderr)
            before = len(server.access_log().splitlines())
            process = home.start(xvfb.env, server.url + "/updater")
            self.assertEqual(process.wait(timeout=linux.WAIT), 0)
            self.assertEqual((home.client / name).read_bytes(), data)
        self.assertIn('"bases": ["', (store / "current.json").read_text())
        self.assertEqual((home.client / "data/music-2.bin").read_bytes(), first)  # only read
        fetched = [line for line in server.access_log().splitlines()[before:]
                   if "/releases/r2/files/data/music-3.bin " in line]
        sent = sum(int(line.split('" ')[1].split()[1]) for line in fetched)
        self.assertLess(sent, len(second) // 50, fetched)
        self.assertIn("bytes from the copy on disk of its base",
                      (home.client.parent / "launcher-log.txt").read_text())
        refused = self.publish(self.tree(demo_files(2), "release-r3"), store, server.url, "r3",
                               "--base", "models/beta.bin=data/music-2.bin")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn(b"models/beta.bin is no file of the release with a block index", refused.stderr)

    def test_the_shipped_server_caches_files_but_never_the_answer(self):
        source = self.tree(demo_files(1))
        store = self.work / "store"
        server = self.serve(store)
        self.assertEqual(self.publish(source, store, server.url, "r1").returncode, 0)
        request = urllib.request.Request(server.url + "/updater", method="POST",
                                         data=b'{"version":0,"build":"launcher","os":"windows","platform":"win32"}')
        with urllib.request.urlopen(request, timeout=10) as response:
            self.assertEqual(response.headers["Cache-Control"], "no-cache")
            self.assertEqual(response.headers["Content-Type"], "application/json")
            self.assertEqual(response.read(), (store / "current.json").read_bytes())
        with urllib.request.urlopen(server.url + "/releases/r1/files/config/settings.ini", timeout=10) as response:
            self.assertIn("immutable", response.headers["Cache-Control"])
        for path in ("/history.txt", "/current.json", "/publish.lock", "/releases/r1/files/missing"):
            with self.subTest(path=path), self.assertRaises(urllib.error.HTTPError) as caught:
                fetch(server.url + path)
            self.assertEqual(caught.exception.code, 404)

    def test_a_second_publish_switches_in_one_step(self):
        store = self.work / "store"
        server = self.serve(store)
        # Many files, so that the switch happens while launchers keep asking.
        old = {f"maps/{n:03}.map": f"old {n}".encode() for n in range(300)}
        new = {f"maps/{n:03}.map": f"new {n}".encode() for n in range(300)}
        old["kelvard.exe"] = new["kelvard.exe"] = GAME.read_bytes()
        self.assertEqual(self.publish(self.tree(old, "old"), store, server.url, "r1").returncode, 0)
        answers, stop = [], threading.Event()

        def ask():
            seen = []
            while not stop.is_set():
                seen.append(post_updater(server.url + "/updater"))
            answers.append(seen)

        askers = [threading.Thread(target=ask) for _ in range(3)]
        for asker in askers:
            asker.start()
        xvfb = linux.private_display()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = linux.Installation(self)
        time.sleep(0.2)
        publishing = subprocess.Popen([str(RELEASE), "publish", self.tree(new, "new"), "--store", store,
                                       "--url", server.url, "--revision", "r2"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        launcher = home.start(xvfb.env, server.url + "/updater")
        out, err = publishing.communicate(timeout=WAIT)
        time.sleep(0.2)
        stop.set()
        for asker in askers:
            asker.join()
        self.assertEqual(publishing.returncode, 0, err)
        self.assertEqual(launcher.wait(timeout=linux.WAIT), 0)

        revisions = {"r1": old, "r2": new}
        for seen in answers:
            self.assertGreater(len(seen), 10)
            order = []
            for body in seen:
                answer = json.loads(body)  # every answer is whole
                revision = answer["revision"]
                self.assertEqual(answer["url"], f"{server.url}/releases/{revision}/files")
                files = revisions[revision]
                self.assertEqual(len(answer["files"]) + 1, len(files))
                self.assertEqual(answer["files"]["maps/000.map"], crc(files["maps/000.map"]))
                order.append(revision)
            self.assertEqual(order, sorted(order), "no answer goes back to the old release")
        every = [json.loads(body)["revision"] for seen in answers for body in seen]
        self.assertIn("r1", every, "answers from before the switch")
        self.assertIn("r2", every, "answers from after the switch")
        # Both releases stay whole under their URLs.
        for revision, files in revisions.items():
            for name in ("maps/000.map", "maps/299.map", "kelvard.exe"):
                self.assertEqual(fetch(f"{server.url}/releases/{revision}/files/{name}"), files[name])
        # The launcher that ran meanwhile installed one release, all of it.
        installed = (home.client / "updater-revision.txt").read_text().strip()
        for name, data in revisions[installed].items():
            self.assertEqual((home.client / name).read_bytes(), data, name)

    def test_publish_keeps_the_newest_releases_and_each_revision_once(self):
        source = self.tree(demo_files(1))
        store = self.work / "store"
        for n in range(1, 5):
            done = self.publish(source, store, "http://files.example", f"r{n}", "--keep", "2")
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(p.name for p in (store / "releases").iterdir()), ["r3", "r4"])
        self.assertEqual([line.split("\t")[0] for line in (store / "history.txt").read_text().splitlines()],
                         ["r1", "r2", "r3", "r4"])
        current = json.loads((store / "current.json").read_bytes())
        self.assertEqual(current["url"], "http://files.example/releases/r4/files")
        self.assertEqual((store / "current.json").read_bytes(),
                         (store / "releases/r4/answer.json").read_bytes())
        before = (store / "current.json").read_bytes()
        for revision in ("r2", "R4", "r4"):
            with self.subTest(revision=revision):
                done = self.publish(source, store, "http://files.example", revision)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(lines(done.stderr)), 1, done.stderr)
        (source / "bad#name").write_bytes(b"x")
        done = self.publish(source, store, "http://files.example", "r5")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(lines(done.stderr), ["refused: bad#name: holds '#', which cuts the download URL short"])
        self.assertEqual((store / "current.json").read_bytes(), before, "a refusal changes nothing")
        self.assertEqual(sorted(p.name for p in (store / "releases").iterdir()), ["r3", "r4"])

    def test_files_are_copies_of_their_own_unless_links_are_asked_for(self):
        source = self.tree({"a.txt": b"a"})
        store = self.work / "store"
        self.assertEqual(self.publish(source, store, "http://x", "copied").returncode, 0)
        self.assertEqual(self.publish(source, store, "http://x", "linked", "--link").returncode, 0)
        self.assertEqual(self.publish(source, store, "http://x", "asked", "--copy").returncode, 0)
        original = (source / "a.txt").stat()
        self.assertEqual((store / "releases/linked/files/a.txt").stat().st_ino, original.st_ino)
        for revision in ("copied", "asked"):
            placed = store / "releases" / revision / "files/a.txt"
            self.assertNotEqual(placed.stat().st_ino, original.st_ino, revision)
            self.assertEqual(placed.read_bytes(), b"a")

    def test_what_is_published_is_what_was_hashed_while_a_file_is_rewritten(self):
        """A build still rewriting a release file in place: whatever the copy caught, the
        answer's checksum is that of the bytes in the store."""
        size = 8 << 20
        source = self.tree({"kelvard.exe": b"game", "big.bin": bytes(size)})
        writer = subprocess.Popen(["/usr/bin/python3", "-c", f"""
import itertools, os
fd = os.open({str(source / 'big.bin')!r}, os.O_WRONLY)
for round in itertools.count(1):
    os.pwrite(fd, bytes([round % 251]) * 65536, (round * 65536) % {size})
"""])
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        store = self.work / "store"
        for revision in ("r1", "r2", "r3"):
            done = self.publish(source, store, "http://x", revision)
            self.assertEqual(done.returncode, 0, done.stderr)
            answer = json.loads((store / "releases" / revision / "answer.json").read_text())
            stored = (store / "releases" / revision / "files/big.bin").read_bytes()
            self.assertEqual(answer["files"]["big.bin"], crc(stored), revision)
        self.assertIsNone(writer.poll(), "the file was rewritten throughout")
        writer.kill()
        writer.wait()


# ---- check -----------------------------------------------------------------------------------

class CheckTest(ReleaseTest):
    def published(self):
        files = demo_files(3)
        store = self.work / "store"
        server = self.serve(store)
        self.assertEqual(self.publish(self.tree(files), store, server.url, "r1").returncode, 0)
        return files, store, server

    def test_passes_on_a_good_release(self):
        files, store, server = self.published()
        done = run("check", server.url + "/updater")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        report = lines(done.stdout)
        self.assertEqual(report[0], f"updater: {server.url}/updater answered with "
                                    f"{(store / 'current.json').stat().st_size} bytes")
        self.assertEqual(report[1], f"release: r1, 4 files at {server.url}/releases/r1/files")
        total = sum(len(data) for data in files.values())
        self.assertEqual(report[-2], f"files: 4, bytes: {total}, missing: 0, wrong: 0")
        self.assertEqual(report[-1], "a launcher would install this release completely")
        self.assertIn("checked 4 of 4 files", report, "plain progress lines off a terminal")
        self.assertEqual(done.stderr, b"")

    def test_checks_every_store_of_an_answer_with_mirrors(self):
        files = demo_files(4)
        store, copy = self.work / "store", self.work / "mirror"
        server, mirror = self.serve(store), self.serve(copy)
        done = self.publish(self.tree(files), store, server.url, "r1", "--mirror", mirror.url + "/")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"mirror: {mirror.url}/releases/r1/files", lines(done.stdout))
        shutil.copytree(store / "releases", copy / "releases")
        total = sum(len(data) for data in files.values())
        whole = f"files: 4, bytes: {total}, missing: 0, wrong: 0"
        stores = [f"store 1 of 2: {server.url}/releases/r1/files",
                  f"store 2 of 2: {mirror.url}/releases/r1/files"]
        good = run("check", server.url + "/updater")
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        report = lines(good.stdout)
        self.assertIn(f"mirror: {mirror.url}/releases/r1/files", report)
        self.assertEqual([line for line in report if line.startswith(("store ", "files: "))],
                         [stores[0], whole, stores[1], whole])
        # The mirror lost one file and holds other bytes of another: the primary alone passes.
        (copy / "releases/r1/files/config/settings.ini").unlink()
        (copy / "releases/r1/files/models/beta.bin").write_bytes(b"\x09" * 50000)
        bad = run("check", server.url + "/updater")
        self.assertEqual(bad.returncode, 1)
        report = lines(bad.stdout)
        self.assertEqual([line for line in report if line.startswith(("store ", "files: "))],
                         [stores[0], whole, stores[1],
                          f"files: 4, bytes: {total - 50000 - len(files['config/settings.ini']) + 50000}"
                          ", missing: 1, wrong: 1"])
        self.assertIn(f"missing: config/settings.ini: HTTP 404 from {mirror.url}/releases/r1/files/"
                      "config/settings.ini", report)
        self.assertEqual(lines(bad.stderr), [
            "kelvard-release: a launcher would not install this release completely from "
            f"{mirror.url}/releases/r1/files"])

    def test_catches_a_missing_and_a_corrupted_file(self):
        files, store, server = self.published()
        (store / "releases/r1/files/config/settings.ini").unlink()
        corrupt = store / "releases/r1/files/models/beta.bin"
        corrupt.unlink()  # a hard link: the release directory's file stays as it was
        corrupt.write_bytes(b"\x04" + files["models/beta.bin"][1:])
        done = run("check", server.url + "/updater", "--connections", "2")
        self.assertEqual(done.returncode, 1)
        report = lines(done.stdout)
        self.assertIn(f"missing: config/settings.ini: HTTP 404 from {server.url}/releases/r1/files/config/settings.ini",
                      report)
        wrong = crc(corrupt.read_bytes())
        self.assertIn(f"wrong: models/beta.bin: CRC-32 {wrong} instead of "
                      f"{crc(files['models/beta.bin'])}", report)
        self.assertIn("missing: 1, wrong: 1", report[-1])
        self.assertEqual(lines(done.stderr), ["kelvard-release: a launcher would not install this release completely"])

    def test_reports_a_cut_answer(self):
        files, store, server = self.published()
        text = (store / "current.json").read_bytes()
        (store / "current.json").write_bytes(text[:len(text) // 2])
        done = run("check", server.url + "/updater")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(lines(done.stderr),
                         ['kelvard-release: a launcher would stop with "The updater answer was incomplete."'])

    def test_reports_the_updaters_refusal_and_names_the_launcher_refuses(self):
        store = self.work / "store"
        server = self.serve(store, shipped=False)
        cases = [
            (release.catalog_json(server.url + "/files", "r1", [], error="The realm is closed."),
             'a launcher would stop with "The realm is closed."'),
            (release.catalog_json("", "r1", []), 'a launcher would stop with "The updater did not return a file URL."'),
        ]
        for answer, message in cases:
            with self.subTest(message=message):
                (store / "catalog.json").write_text(answer)
                done = run("check", server.url + "/updater")
                self.assertEqual(done.returncode, 1)
                self.assertEqual(lines(done.stderr), ["kelvard-release: " + message])
        listed = release.write_store(store / "files", {"a.txt": b"a", "A.TXT": b"b"})
        (store / "catalog.json").write_text(release.catalog_json(
            server.url + "/files", "", listed + [("/sub/../../x", "1"), ("data-base.zip", "")]))
        (store / "files" / "data-base.zip").write_bytes(b"z")
        done = run("check", server.url + "/updater")
        self.assertEqual(done.returncode, 1)
        report = lines(done.stdout)
        self.assertIn("refused: A.TXT: names the same file as a.txt on Windows", report)
        self.assertIn('refused: sub/../../x: climbs out of its directory with ".."', report)
        self.assertIn("warning: revision: the answer has none, so launchers install the release again "
                      "on every run", report)
        self.assertIn("warning: data-base.zip: no checksum; launchers take whatever arrives, unverified",
                      report)
        self.assertIn("files: 2, bytes: 2, missing: 0, wrong: 0", report)

    def test_refuses_what_launchers_cannot_place(self):
        store = self.work / "store"
        server = self.serve(store, shipped=False)
        long_name = "n" * 251
        entries = [("a", "1"), ("a/b", "2"), (long_name, "3"), ("kelvard.exe", crc(b"game"))]
        (store / "files").mkdir(parents=True)
        (store / "files" / "kelvard.exe").write_bytes(b"game")
        (store / "catalog.json").write_text(release.catalog_json(server.url + "/files", "r1", entries))
        done = run("check", server.url + "/updater")
        self.assertEqual(done.returncode, 1)
        report = lines(done.stdout)
        self.assertIn(f"refused: {long_name}: has a name longer than file systems take (255 bytes, "
                      "the file's own with \".part\" after it while it downloads)", report)
        self.assertIn("refused: a: is a file where a/b needs a directory; a launcher cannot place "
                      "both", report)
        self.assertEqual(lines(done.stderr),
                         ["kelvard-release: a launcher would not install this release completely"])

    def test_each_file_is_fetched_from_its_own_bytes_only(self):
        """One connection, so b.bin follows a.bin through the same slot: whatever a.bin's
        failed transfers kept, b.bin starts from its own first byte."""
        files = {"a.bin": os.urandom(2000), "b.bin": os.urandom(2000)}
        store = self.work / "store"
        listed = release.write_store(store / "files", files)
        server = self.enterContext(ScriptedServer(store))
        # (case, a.bin's fault, exit code, files missing, a.bin's ranges, summary)
        cases = [
            ("a.bin reset at byte 500 on every request", {"reset": 500}, 1, ["a.bin"],
             [None] + ["bytes=500-"] * 3, "files: 2, bytes: 2000, missing: 1, wrong: 0"),
            ("a.bin reset at byte 500 once", {"reset": 500, "first": 1}, 0, [],
             [None, "bytes=500-"], "files: 2, bytes: 4000, missing: 0, wrong: 0"),
        ]
        for case, fault, code, missing, ranges, summary in cases:
            with self.subTest(case):
                server.configure(release.catalog_json(server.url + "/files", "r1", listed),
                                 routes={"/files/a.bin": fault})
                before = len(server.requests())
                done = run("check", server.url + "/updater", "--connections", "1")
                report = lines(done.stdout)
                self.assertEqual(done.returncode, code, report)
                self.assertIn(summary, report)
                self.assertEqual([line.split(": ")[1] for line in report
                                  if line.startswith("missing: ")], missing)
                self.assertEqual([line for line in report if line.startswith("wrong: ")], [])
                asked = server.requests()[before:]
                self.assertEqual([r["range"] for r in asked if r["path"] == "/files/a.bin"], ranges)
                self.assertEqual([r["range"] for r in asked if r["path"] == "/files/b.bin"], [None])

    def test_asks_exactly_as_the_launcher_does(self):
        """The updater request of check and of the launcher itself, side by side."""
        log = self.work / "requests.log"
        config = self.work / "server.json"
        config.write_text(json.dumps({"updater": {"status": 200, "body": release.catalog_json(
            "http://127.0.0.1:9/files", "r1", [])}}))
        server = subprocess.Popen([sys.executable, str(ROOT / "tests/support/testserver.py"), "--config", config,
                                   "--log", log, "--exit-on-stdin-eof"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (server.stdin.close(), server.stdout.close(), server.wait(timeout=10)))
        url = f"http://127.0.0.1:{int(server.stdout.readline())}/updater"
        self.assertEqual(run("check", url).returncode, 0)
        xvfb = linux.private_display()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = linux.Installation(self)
        home.put_game()
        self.assertEqual(home.start(xvfb.env, url).wait(timeout=linux.WAIT), 0)
        checked, launched = [json.loads(line) for line in log.read_text().splitlines()][:2]
        for request in (checked, launched):
            request["headers"] = [h for h in request["headers"] if h[0].lower() != "host"]
        self.assertEqual(checked, launched)
        self.assertEqual(checked["method"], "POST")
        self.assertIn(["User-Agent", "KelvardLauncher/1.0"], checked["headers"])


if __name__ == "__main__":
    unittest.main()

# ---- signed releases -------------------------------------------------------------------------

class LauncherBuildTest(ReleaseTest):
    """Launcher builds published beside a release (publish --launcher) and checked. The builds
    are stand-ins: the headers that tell their platform (release.pe_image, release.elf_image),
    then bytes of no meaning."""

    STORED = {"windows-x64": "KelvardLauncher.exe", "linux-x64": "kelvard-launcher"}

    def builds(self) -> dict:
        """Platform -> the file given to publish."""
        (self.work / "builds").mkdir(exist_ok=True)
        paths = {"windows-x64": self.work / "builds/launcher.exe",
                 "linux-x64": self.work / "builds/launcher"}
        paths["windows-x64"].write_bytes(release.pe_image())
        paths["linux-x64"].write_bytes(release.elf_image())
        return paths

    def published(self, *extra):
        store = self.work / "store"
        server = self.serve(store)
        builds = self.builds()
        done = self.publish(self.tree(demo_files(2)), store, server.url, "r1",
                            "--launcher", builds["windows-x64"], "--launcher", builds["linux-x64"], *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return store, server, builds, done

    def stored(self, store: Path, platform: str) -> Path:
        return store / "releases/r1/launchers" / platform / self.STORED[platform]

    def test_both_builds_go_into_the_store_and_the_answer(self):
        store, server, builds, done = self.published()
        answer = json.loads((store / "current.json").read_text())
        self.assertEqual(list(answer)[-1], "launchers", "the last member")
        self.assertEqual(list(answer["launchers"]), ["windows-x64", "linux-x64"])
        for platform, source in builds.items():
            data = source.read_bytes()
            url = f"{server.url}/releases/r1/launchers/{platform}/{self.STORED[platform]}"
            self.assertEqual(answer["launchers"][platform],
                             {"at": url, "size": str(len(data)), "crc": crc(data),
                              "digest": hashlib.sha256(data).hexdigest()})
            self.assertEqual(self.stored(store, platform).read_bytes(), data)
            self.assertEqual(fetch(url), data, "served by the shipped server block")
            self.assertIn(f"launcher: {platform}, ", "\n".join(lines(done.stdout)))
        # Without --launcher the answer is what it always was: no member, nothing else changed.
        plain = self.work / "plain"
        self.assertEqual(self.publish(self.tree(demo_files(2), name="same"), plain, server.url, "r1").returncode, 0)
        without = (plain / "current.json").read_text()
        self.assertNotIn("launchers", without)
        text = (store / "current.json").read_text()
        self.assertEqual(text[:text.index(',\n  "launchers"')] + "\n}\n", without)

        checked = run("check", server.url + "/updater")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        report = lines(checked.stdout)
        for platform, source in builds.items():
            self.assertIn(f"launcher {platform}: { {'windows-x64': '29.3 KiB', 'linux-x64': '19.5 KiB'}[platform]}, its size, CRC-32 and "
                          "SHA-256 as the answer names them", report)
        self.assertEqual(report[-3:-1], ["files: 4, bytes: "
                                         f"{sum(map(len, demo_files(2).values())) + sum(p.stat().st_size for p in builds.values())}"
                                         ", missing: 0, wrong: 0",
                                         "launcher builds: 2, missing: 0, wrong: 0"])
        self.assertEqual(report[-1], "a launcher would install this release completely")

    def test_the_launcher_replaces_itself_with_the_build_published_for_it(self):
        """Through the real release command: the Linux launcher takes the build published for
        its platform (itself with bytes appended: another digest, and it still runs), never the
        Windows one, and the next run fetches no build."""
        builds = self.builds()
        new = linux.LAUNCHER.read_bytes() + b"\0a newer launcher\0"
        builds["linux-x64"].write_bytes(new)
        store = self.work / "store"
        server = self.serve(store)
        done = self.publish(self.tree(demo_files(2)), store, server.url, "r1",
                            "--launcher", builds["windows-x64"], "--launcher", builds["linux-x64"])
        self.assertEqual(done.returncode, 0, done.stderr)
        xvfb = linux.private_display()
        self.addCleanup(xvfb.__exit__, None, None, None)
        home = linux.Installation(self)
        for _ in range(2):
            (home.client / "game-started.txt").unlink(missing_ok=True)
            process = home.start(xvfb.env, server.url + "/updater")
            self.assertEqual(process.wait(timeout=linux.WAIT), 0)
            self.assertTrue(linux.wait_for((home.client / "game-started.txt").exists, timeout=10))
            self.assertEqual(home.launcher.read_bytes(), new)
        self.assertEqual((home.client / "updater-revision.txt").read_text().strip(), "r1")
        self.assertEqual([r for r in linux.requests(server) if "/launchers/" in r],
                         ["GET /releases/r1/launchers/linux-x64/kelvard-launcher"])
        self.assertEqual(sorted(p.name for p in home.home.iterdir()),
                         ["client", "kelvard-launcher", "launcher-log.txt"])

    def test_files_that_are_no_build_or_a_second_one_are_refused_before_anything_is_written(self):
        builds = self.builds()
        (self.work / "builds/notes.txt").write_text("a launcher, honestly\n")
        (self.work / "builds/arm").write_bytes(release.elf_image(machine=183))
        (self.work / "builds/win32.exe").write_bytes(release.pe_image(machine=0x14C, magic=0x10B))
        (self.work / "builds/launcher-2").write_bytes(release.elf_image())
        source = self.tree(demo_files(3))
        cases = [
            (["notes.txt"], "notes.txt: neither a Windows nor a Linux executable"),
            (["arm"], "arm: an ELF file, but not a 64-bit one for x86-64"),
            (["launcher.exe", "win32.exe"], "win32.exe: a Windows image, but not a PE32+ one for x86-64"),
            (["launcher", "launcher.exe", "launcher-2"],
             f"launcher-2: a second linux-x64 build, after {self.work}/builds/launcher"),
            (["missing"], "missing: cannot be read as a regular file"),
        ]
        for files, refusal in cases:
            with self.subTest(files=files):
                store = self.work / "store"
                arguments = [a for name in files for a in ("--launcher", self.work / "builds" / name)]
                done = self.publish(source, store, "http://127.0.0.1:9", "r1", *arguments)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(lines(done.stderr), [f"refused: {self.work}/builds/{refusal}"])
                self.assertEqual(done.stdout, b"")
                self.assertFalse(store.exists(), "nothing written")
        self.assertTrue(builds["linux-x64"].exists())

    def test_check_fails_on_a_damaged_and_a_missing_build(self):
        store, server, builds, _ = self.published()
        damaged = self.stored(store, "windows-x64")
        data = damaged.read_bytes()
        damaged.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))
        self.stored(store, "linux-x64").unlink()
        done = run("check", server.url + "/updater")
        self.assertEqual(done.returncode, 1)
        report = lines(done.stdout)
        self.assertIn(f"missing: launcher linux-x64: HTTP 404 from {server.url}/releases/r1/launchers/linux-x64/"
                      "kelvard-launcher", report)
        self.assertTrue([line for line in report if line.startswith("wrong: launcher windows-x64: ")], report)
        self.assertIn("files: 4, ", report[-2])
        self.assertEqual(report[-1], "launcher builds: 2, missing: 1, wrong: 1")
        self.assertEqual(lines(done.stderr), ["kelvard-release: launchers would not take launcher windows-x64, "
                                              "launcher linux-x64, missing or wrong"])

    def test_check_fetches_the_builds_from_every_store(self):
        copy = self.work / "mirror"
        mirror = self.serve(copy)
        store, server, _, _ = self.published("--mirror", mirror.url)
        shutil.copytree(store / "releases", copy / "releases")
        good = run("check", server.url + "/updater")
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        self.assertEqual(lines(good.stdout).count("launcher builds: 2, missing: 0, wrong: 0"), 2)
        (copy / "releases/r1/launchers/linux-x64/kelvard-launcher").unlink()
        bad = run("check", server.url + "/updater")
        self.assertEqual(bad.returncode, 1)
        self.assertIn(f"missing: launcher linux-x64: HTTP 404 from {mirror.url}/releases/r1/launchers/linux-x64/"
                      "kelvard-launcher", lines(bad.stdout))
        self.assertEqual(lines(bad.stderr), ["kelvard-release: launchers would not take launcher linux-x64 from "
                                             f"{mirror.url}/releases/r1/files, missing or wrong"])

    def test_a_signed_answer_signs_the_builds_and_check_takes_their_digest_from_it(self):
        store, server, builds, _ = self.published("--key", KEYS / "release-key.pem")
        text = (store / "current.json").read_text()
        self.assertLess(text.index('"launchers"'), text.index('"serial"'), "inside the signed bytes")
        line = (KEYS / "release-key.pub").read_text().strip()
        good = run("check", server.url + "/updater", "--public-key", line)
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        self.assertIn("launcher builds: 2, missing: 0, wrong: 0", lines(good.stdout))
        # Other bytes with the same CRC-32 and size: only the signed SHA-256 tells them apart.
        stored = self.stored(store, "linux-x64")
        stored.write_bytes(release.same_crc_other_bytes(stored.read_bytes()))
        bad = run("check", server.url + "/updater", "--public-key", line)
        self.assertEqual(bad.returncode, 1)
        self.assertTrue([l for l in lines(bad.stdout) if l.startswith("wrong: launcher linux-x64: SHA-256 ")],
                        bad.stdout)
        # A changed digest in the answer is no longer what was signed.
        digest = hashlib.sha256(stored.read_bytes()).hexdigest()
        answer = json.loads(text)["launchers"]["linux-x64"]["digest"]
        (store / "current.json").write_text(text.replace(answer, digest))
        forged = run("check", server.url + "/updater", "--public-key", line)
        self.assertEqual(forged.returncode, 1)
        self.assertIn("signature: made by none of the given keys", forged.stderr.decode())


class SignedReleaseTest(ReleaseTest):
    """Releases signed with the tests' key (tests/support/keys), installed by a launcher built to
    trust it (the linux-signed preset) and checked with its public line."""

    def setUp(self):
        super().setUp()
        if not SIGNED_LAUNCHER.is_file():
            self.fail(f"no launcher with keys at {SIGNED_LAUNCHER}: build the linux-signed preset")
        self.key = KEYS / "release-key.pem"
        self.line = (KEYS / "release-key.pub").read_text().strip()
        self.store = self.work / "store"
        self.server = self.serve(self.store)
        self.xvfb = linux.private_display()
        self.addCleanup(self.xvfb.__exit__, None, None, None)
        self.home = linux.Installation(self, launcher=SIGNED_LAUNCHER)

    def publish_signed(self, revision: str, files: dict, *extra) -> Path:
        source = self.tree(files, name="release-" + revision)
        done = self.publish(source, self.store, self.server.url, revision, "--key", self.key, *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.store / "releases" / revision / "files"

    def launch(self, home=None) -> int:
        """One run to its end, the failure box answered when it shows. The exit code."""
        home = home or self.home
        (home.client / "game-started.txt").unlink(missing_ok=True)
        process = home.start(self.xvfb.env, self.server.url + "/updater")
        self.addCleanup(lambda: process.poll() is None and process.kill())
        box = linux.wait_for(lambda: process.poll() is not None or [
            w for w in linux.kelvard_windows(self.xvfb) if w[3:] != (linux.WIDTH, linux.HEIGHT)])
        self.assertTrue(box, "the launcher neither ended nor showed its box")
        if box is not True:
            subprocess.run(["xdotool", "windowfocus", "--sync", box[0][0], "key", "Return"],
                           env=self.xvfb.env, capture_output=True, timeout=WAIT)
        return process.wait(timeout=linux.WAIT)

    def check(self, *extra) -> subprocess.CompletedProcess:
        return run("check", self.server.url + "/updater", "--public-key", self.line, *extra)

    def test_a_signed_build_is_taken_and_forged_bytes_of_it_never_started(self):
        """A launcher with keys takes the build the publisher signed; the same build's bytes
        swapped in the store for others with its size and CRC-32 are refused by the signed
        SHA-256 and never started, and the run goes on with the launcher there."""
        builds = self.work / "builds"
        builds.mkdir()
        new = SIGNED_LAUNCHER.read_bytes() + b"\0a newer launcher\0"
        (builds / "kelvard-launcher").write_bytes(new)
        self.publish_signed("r1", demo_files(1), "--launcher", builds / "kelvard-launcher")
        stored = self.store / "releases/r1/launchers/linux-x64/kelvard-launcher"
        good = stored.read_bytes()
        stored.write_bytes(release.same_crc_other_bytes(good))
        old = self.home.launcher.read_bytes()
        self.assertEqual(self.launch(), 0)
        self.assertTrue(linux.wait_for((self.home.client / "game-started.txt").exists, timeout=10))
        self.assertEqual(self.home.launcher.read_bytes(), old)
        self.assertFalse(list(self.home.home.glob("kelvard-launcher.new*")))
        self.assertNotIn("launcher build: started", (self.home.home / "launcher-log.txt").read_text())
        stored.write_bytes(good)
        self.assertEqual(self.launch(), 0)
        self.assertTrue(linux.wait_for((self.home.client / "game-started.txt").exists, timeout=10))
        self.assertTrue(linux.wait_for(lambda: self.home.launcher.read_bytes() == new, timeout=10))

    def test_an_indexed_file_comes_by_ranges_and_is_placed_only_by_its_signed_digest(self):
        def publish(revision, files, forged):
            placed = self.publish_signed(revision, dict(demo_files(1), **files))
            if forged is not None:
                (placed / transfers.DELTA_PATH).write_bytes(forged)

        def served(revision):
            return sum(int(line.split('" ')[1].split()[1])
                       for line in self.server.access_log().splitlines()
                       if f"/releases/{revision}/files/{transfers.DELTA_PATH} " in line)

        self.client = self.home.client
        transfers.assertSignedByRanges(self, publish, lambda: self.assertEqual(self.launch(), 0),
                                       lambda: self.assertEqual(self.launch(), 1), served)

    def test_a_mirror_with_forged_bytes_is_refused_by_sha256_and_the_next_store_serves(self):
        files = demo_files(6)
        names = ("mirror1", "mirror2")
        mirrors = [self.serve(self.work / name) for name in names]
        self.publish_signed("s1", files, "--mirror", mirrors[0].url, "--mirror", mirrors[1].url)
        for name in names:
            shutil.copytree(self.store / "releases", self.work / name / "releases")
        # The primary lost a file, and the first mirror holds other bytes of it with its CRC-32.
        path = "models/beta.bin"
        (self.store / "releases/s1/files" / path).unlink()
        forged = self.work / "mirror1/releases/s1/files" / path
        forged.write_bytes(release.same_crc_other_bytes(files[path]))
        self.assertEqual(crc(forged.read_bytes()), crc(files[path]))
        self.assertEqual(self.launch(), 0)
        for name, data in files.items():
            self.assertEqual((self.home.client / name).read_bytes(), data, name)
        log = (self.home.home / "launcher-log.txt").read_bytes().decode()
        urls = [f"{s.url}/releases/s1/files/{path}" for s in (self.server, *mirrors)]
        self.assertIn(f"{urls[1]}: trying this store after {urls[0]}: HTTP 404 from {urls[0]}", log)
        self.assertIn(f"{urls[2]}: trying this store after {urls[1]}: refused what it sent: "
                      "SHA-256 ", log)
        self.assertIn(f"{urls[2]}: served by this store (3 of 3)", log)
        done = self.check()
        self.assertEqual(done.returncode, 1)
        report = lines(done.stdout)
        self.assertEqual([line for line in report if line.startswith("store ")],
                         [f"store {n} of 3: {s.url}/releases/s1/files"
                          for n, s in enumerate((self.server, *mirrors), 1)])
        self.assertTrue(any(line.startswith(f"wrong: {path}: SHA-256 ") for line in report), report)

    def test_keygen_makes_a_private_key_and_its_line_and_never_replaces_them(self):
        keys = self.work / "keys"
        keys.mkdir()
        done = run("keygen", keys)
        self.assertEqual(done.returncode, 0, done.stderr)
        line = (keys / "release-key.pub").read_text()
        self.assertEqual(lines(done.stdout), [line.strip()])
        self.assertRegex(line, r"^kelvard-p256:[A-Za-z0-9+/]{87}=\n$")
        self.assertEqual((keys / "release-key.pem").stat().st_mode & 0o777, 0o600)
        self.assertTrue((keys / "release-key.pem").read_text().startswith("-----BEGIN PRIVATE KEY-----"))
        before = (keys / "release-key.pem").read_bytes()
        again = run("keygen", keys)
        self.assertEqual(again.returncode, 2)
        self.assertIn("exists; keygen never replaces a key", again.stderr.decode())
        self.assertEqual((keys / "release-key.pem").read_bytes(), before)

    def test_a_signed_release_installs_with_and_without_keys_and_check_passes(self):
        files = demo_files(5)
        self.publish_signed("s1", files)
        self.assertEqual(self.launch(), 0)
        for name, data in files.items():
            self.assertEqual((self.home.client / name).read_bytes(), data, name)
        self.assertEqual((self.home.client / "updater-serial.txt").read_text().strip(), "1")
        plain = linux.Installation(self)  # a launcher built without keys
        self.assertEqual(self.launch(plain), 0)
        self.assertEqual((plain.client / "models/beta.bin").read_bytes(), files["models/beta.bin"])
        self.assertFalse((plain.client / "updater-serial.txt").exists())
        done = self.check()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("signature: valid, serial 1", lines(done.stdout))

    def test_a_store_file_with_the_same_crc_is_refused_and_not_placed(self):
        files = demo_files(6)
        stored = self.publish_signed("s1", files)
        target = stored / "models/beta.bin"
        forged = release.same_crc_other_bytes(target.read_bytes())
        target.unlink()
        target.write_bytes(forged)
        self.assertEqual(self.launch(), 1)
        self.assertFalse((self.home.client / "models/beta.bin").exists(), "the forged file was placed")
        self.assertFalse((self.home.client / "updater-revision.txt").exists())
        done = self.check()
        self.assertEqual(done.returncode, 1)
        wrong = [l for l in lines(done.stdout) if l.startswith("wrong: models/beta.bin: SHA-256 ")]
        self.assertEqual(len(wrong), 1, done.stdout)

    def test_answers_not_signed_by_the_publisher_are_refused_before_anything_is_written(self):
        files = demo_files(7)
        self.publish_signed("s1", files)
        current = self.store / "current.json"
        signed = current.read_text()
        other = self.work / "other-key"
        other.mkdir()
        self.assertEqual(run("keygen", other).returncode, 0)
        by_other = run("catalog", self.tree(files, name="again"), "--url",
                       self.server.url + "/releases/s1/files", "--revision", "s1",
                       "--key", other / "release-key.pem", "--serial", "9")
        self.assertEqual(by_other.returncode, 0, by_other.stderr)
        settings = "config/settings.ini"
        for name, answer, said in [
                ("a changed checksum", signed.replace(f'"{settings}": "{crc(files[settings])}"',
                                                     f'"{settings}": "{crc(b"other")}"'),
                 "made by none of the given keys"),
                ("no signature", signed[:signed.rindex(',\n  "signature"')] + "\n}\n",
                 "the answer carries none"),
                ("another key's signature", by_other.stdout.decode(), "made by none of the given keys")]:
            with self.subTest(name):
                self.assertNotEqual(answer, signed)
                current.write_text(answer)
                before = len(linux.requests(self.server))
                self.assertEqual(self.launch(), 1)
                self.assertEqual([r for r in linux.requests(self.server)[before:] if r.startswith("GET")], [])
                self.assertEqual(sorted(p.name for p in self.home.client.iterdir()),
                                 ["updater-lock"], "something was written")
                done = self.check()
                self.assertEqual(done.returncode, 1)
                self.assertIn(said, done.stderr.decode())

    def test_files_a_launcher_without_keys_left_count_only_by_their_signed_digest(self):
        """An installation a launcher without keys kept (it checks CRC-32 alone), then a file
        with the same CRC-32 but other bytes: the launcher with keys reads it by its SHA-256,
        whatever the record says, and fetches the signed one."""
        files = demo_files(10)
        self.publish_signed("s1", files)
        home = linux.Installation(self)  # without keys
        self.assertEqual(self.launch(home), 0)
        beta = home.client / "models/beta.bin"
        beta.write_bytes(release.same_crc_other_bytes(files["models/beta.bin"]))
        shutil.copy2(SIGNED_LAUNCHER, home.launcher)
        self.assertEqual(self.launch(home), 0)
        self.assertEqual(beta.read_bytes(), files["models/beta.bin"])
        verified = (home.client / "updater-verified.txt").read_bytes().decode()
        self.assertIn(f"models/beta.bin {crc(files['models/beta.bin'])}:sha256:"
                      f"{hashlib.sha256(files['models/beta.bin']).hexdigest()}\r\n", verified)

    def test_one_path_signed_with_two_digests_is_refused_by_launcher_and_check(self):
        alpha = b"alpha " * 100
        forged = release.same_crc_other_bytes(alpha)
        (self.store / "dup").mkdir(parents=True)
        (self.store / "dup" / "a.txt").write_bytes(forged)
        plain = release.catalog_json(self.server.url + "/dup", "d1",
                                     [("a.txt", crc(alpha)), ("a.txt", crc(forged))])
        (self.store / "current.json").write_text(release.signed_answer(
            plain, 3, [hashlib.sha256(alpha).digest(), hashlib.sha256(forged).digest()], self.key))
        self.assertEqual(self.launch(), 1)
        self.assertFalse((self.home.client / "a.txt").exists())
        log = (self.home.home / "launcher-log.txt").read_text()
        self.assertIn("lists a.txt twice with different SHA-256 digests", log)
        done = self.check()
        self.assertEqual(done.returncode, 1)
        self.assertIn("lists a.txt twice with different SHA-256 digests", done.stderr.decode())

    def test_an_older_serial_than_the_installed_one_is_refused(self):
        self.publish_signed("s1", demo_files(8))
        older = (self.store / "current.json").read_text()
        self.publish_signed("s2", demo_files(9))
        self.assertEqual(self.launch(), 0)
        self.assertEqual((self.home.client / "updater-serial.txt").read_text().strip(), "2")
        verified = (self.home.client / "updater-verified.txt").read_bytes()
        (self.store / "current.json").write_text(older)  # a stolen updater rolls back
        self.assertEqual(self.launch(), 1)
        self.assertEqual((self.home.client / "updater-verified.txt").read_bytes(), verified)
        self.assertEqual((self.home.client / "models/beta.bin").read_bytes(), demo_files(9)["models/beta.bin"])
        done = self.check("--min-serial", "2")
        self.assertEqual(done.returncode, 1)
        self.assertIn("serial: 1 is older than 2", done.stderr.decode())
        self.assertEqual(self.check("--min-serial", "1").returncode, 0)


"""Releases and faults for the tests of the transfer engine (several downloads at once,
resumed and retried), shared by the Linux and the Windows end-to-end tests, and the record a
one-at-a-time run writes for a release, worked out here from the catalog alone.

Every table lists catalog paths below the store's "files" directory; a route's URL path is
"/files/" + the catalog path (see route()).
"""
import itertools
import json
import os
import random
import struct
import zlib
from pathlib import Path, PurePosixPath

import release
from nginx import free_port
from scripted import ScriptedServer

# What the launcher removes from the client directory after every synchronisation.
REMOVAL_LIST = ("init.lua", "modules.otpkg", "mods.otpkg", "data-base.zip", "cacert.pem")

RESUMED = 4 << 20  # the file that is cut and resumed
CUT = RESUMED * 9 // 10  # where it is cut: 90% of it has arrived


DELTA_PATH = "data/blob-large.bin"  # the file updated by ranges


def block_index(data: bytes, block: int = 4096) -> bytes:
    """The block index of `data` as kelvard-release writes it (docs/block-index.md), made here
    apart from the launcher's and the release command's code."""
    out = [b"KBIX", struct.pack("<IIQI", 1, block, len(data), zlib.crc32(data))]
    for at in range(0, len(data), block):
        piece = data[at:at + block]
        weak = (sum(piece) & 0xFFFF) | ((sum(itertools.accumulate(piece)) & 0xFFFF) << 16)
        out.append(struct.pack("<II", weak, zlib.crc32(piece)))
    return b"".join(out)


def delta_releases() -> tuple:
    """A 3 MiB file and its next release: a run inserted, one replaced, one removed."""
    first = random.Random(21).randbytes(3 << 20)
    second = bytearray(first)
    second[500_000:500_000] = random.Random(22).randbytes(700)
    second[1_700_000:1_706_000] = random.Random(23).randbytes(6000)
    del second[2_500_000:2_503_000]
    return first, bytes(second)


def assertSignedByRanges(test, publish, succeeds, fails, served):
    """A launcher with release keys updates the indexed file DELTA_PATH by ranges and places it
    by its signed SHA-256; a store whose file is other bytes of the same CRC-32, forged inside a
    range the update fetches, gets the update refused (by ranges, then whole) and nothing
    placed. `publish(revision, files, forged)` publishes signed and then puts `forged` (bytes
    or None) in the store for DELTA_PATH; `succeeds()` and `fails()` run the launcher to its
    end, expecting the game started or the failure box; `served(revision)` gives the bytes the
    store sent for DELTA_PATH in the last run."""
    first, second = delta_releases()
    publish("s1", {DELTA_PATH: first}, None)
    succeeds()
    publish("s2", {DELTA_PATH: second}, release.same_crc_other_bytes(second, 1_700_100))
    fails()
    test.assertEqual((test.client / DELTA_PATH).read_bytes(), first, "the forged file was placed")
    publish("s3", {DELTA_PATH: second}, None)
    succeeds()
    test.assertEqual((test.client / DELTA_PATH).read_bytes(), second)
    test.assertLess(served("s3"), len(second) // 50, "the signed update came by ranges")


def route(path: str) -> str:
    return "/files/" + path


def unpacked_into(name: str):
    """The directory an archive of this file name is unpacked into, or None."""
    if name == "data-base.zip":
        return "data"
    for prefix, directory in (("things-", "data/things/"), ("sounds-", "data/sounds/")):
        if name.startswith(prefix) and len(name) >= len(prefix) + 5:
            return directory + name[len(prefix):-4]
    return None


def record(listed: list, binary: tuple) -> bytes:
    """updater-verified.txt after a run that installed every entry of the catalog `listed`
    ((path, checksum) in catalog order, a path possibly twice) with the game `binary`: each
    path once with its checksum in byte order, then each unpacked archive by its file name."""
    files = dict(listed)
    files[binary[0]] = binary[1]
    archives = {PurePosixPath(path).name: checksum for path, checksum in listed
                if unpacked_into(PurePosixPath(path).name)}
    lines = [f"{path} {checksum}\r\n" for path, checksum in sorted(files.items(), key=byte_order)]
    lines += [f"extract {name} {checksum}\r\n"
              for name, checksum in sorted(archives.items(), key=byte_order)]
    return "".join(lines).encode()


def byte_order(item):
    return item[0].encode()


def mixed_release() -> tuple:
    """(store files, catalog order, files expected in the client directory) for a release
    that a fetch-ahead engine could get wrong in order alone: archives unpacked over each
    other, a file inside an archive's directory listed after the archive (it must win), a
    path listed twice, and enough small files around them to keep eight transfers busy."""
    alpha = release.zip_bytes({"models/alpha.bin": b"as the archive has it",
                               "models/beta.bin": b"beta"})
    base = release.zip_bytes({"notes/readme.txt": b"read me", "maps/world.map": os.urandom(70_000)})
    files = {
        "config/settings.ini": b"[video]\nwidth=1280\n",
        "packages/things-alpha.zip": alpha,
        "maps/world.map": os.urandom(300_000),
        "data/things/alpha/models/alpha.bin": b"as the catalog lists it, after the archive",
        "packages/data-base.zip": base,
        **{f"sounds/s{n:02}.ogg": os.urandom(5_000 + 97 * n) for n in range(24)},
    }
    order = list(files)
    order.insert(4, "config/settings.ini")  # listed twice
    expected = {path: data for path, data in files.items()}
    expected["data/things/alpha/models/beta.bin"] = b"beta"
    expected["data/notes/readme.txt"] = b"read me"
    return files, order, expected


def listed_in(files: dict, order: list) -> list:
    return [(path, release.crc_hex(files[path])) for path in order]


# The first failing entry in catalog order is the one the run reports, whenever it failed.
# Eight files f1..f8; (name, faults by file, file reported, requests each faulty file gets:
# a 4xx is asked once, a network fault or 5xx four times in all). Where the reported file's
# answer is delayed, the later file's failure is over first.
FIRST_FAILURE_CASES = [
    ("a 404 that comes late, before one that comes at once",
     {"f2.bin": {"delay": 1, "status": 404}, "f5.bin": {"status": 404}}, "f2.bin",
     {"f2.bin": 1}),
    ("a 503 that outlasts its retries, before a 404",
     {"f2.bin": {"status": 503}, "f5.bin": {"status": 404}}, "f2.bin", {"f2.bin": 4}),
    ("a connection reset on every attempt, before a 404",
     {"f3.bin": {"reset": 2_000}, "f6.bin": {"status": 404}}, "f3.bin", {"f3.bin": 4}),
]
FIRST_FAILURE_FILES = {f"f{n}.bin": bytes([n]) * 20_000 for n in range(1, 9)}


def resume_cases(data: bytes) -> list:
    """(name, .part before the run or None, route fault, for each request of the file whether
    it asks for a range, the most the server may send as a share of the file)."""
    other = bytes(b ^ 0xFF for b in data[:CUT])
    return [
        ("cut once after 90%: the retry resumes", None, {"first": 1, "cut": CUT},
         [False, True], 1.15),
        ("a .part left by an earlier run is resumed", data[:CUT], {}, [True], 0.15),
        ("a stale .part of other bytes: resumed, found wrong, fetched whole", other, {},
         [True, False], 1.15),
        ("a range answered 200: the file starts again", data[:CUT], {"ranges": "ignore"},
         [True], 1.0),
        ("a range answered 416: the .part is dropped and the file fetched whole", data[:CUT],
         {"ranges": "refuse"}, [True, False], 1.0),
    ]


def range_start(header: str) -> int:
    """N of "bytes=N-"."""
    unit, _, spec = header.partition("=")
    assert unit == "bytes" and spec.endswith("-"), header
    return int(spec[:-1])


# One install of many files in which single transfers fail once each: every one is retried.
DROP_FILES = {f"parts/p{n:02}.bin": os.urandom(32_768) for n in range(50)}
DROP_FAULTS = {
    "parts/p10.bin": {"first": 1, "reset": 16_000},  # a connection reset mid-body
    "parts/p20.bin": {"first": 1, "cut": 16_000},  # closed mid-body
    "parts/p30.bin": {"first": 1, "status": 503},
    "parts/p40.bin": {"first": 1, "reset": 0},  # dropped before the body
}

# Slow files for a close while eight transfers are in flight: about 6 s each, from nginx
# (connections kept) or from the scripted server (each connection closed after its answer).
SLOW_FILES = {f"sounds/slow{n:02}.ogg": os.urandom(256 * 1024) for n in range(16)}
SLOW_RATE = 40_000
SLOW_ROUTE = {"slow": [4096, 0.1]}


# A release served from several stores (an answer with mirrors). Each row: its name, the
# stores in the order the answer names them, each "refused" (a port nothing listens on) or the
# faults of a scripted store by file ("other": it holds other bytes of that file, of another
# CRC-32), and the files that a later store than the first that listens serves, with that
# store's place in the list.
MIRROR_FILES = {f"m{n:02}.bin": bytes([n]) * (3_000 + n) for n in range(1, 17)}
MIRROR_CASES = [
    ("the primary refuses connections: the mirror serves, the primary is left",
     ["refused", {}], {}),
    ("the primary answers 503 for one file: that file from the mirror, at once",
     [{"m03.bin": {"status": 503}}, {}], {"m03.bin": 1}),
    ("a 404 on the primary is found on a mirror",
     [{"m05.bin": {"status": 404}}, {}], {"m05.bin": 1}),
    ("a mirror's other bytes are refused and the next store serves the file",
     [{"m02.bin": {"status": 503}}, {"m02.bin": "other"}, {}], {"m02.bin": 2}),
]


def other_bytes(data: bytes) -> bytes:
    return bytes(b ^ 0x5A for b in data)


class TransferChecks:
    """What the transfer tests of both builds check after a run, mixed into a test case that
    has `store` and `client` (Paths), `game` (the game's bytes) and `state_files()` (the two
    state files' bytes, None for one that is missing)."""

    @property
    def binary(self) -> tuple:
        return ("kelvard.exe", release.crc_hex(self.game))

    def configure(self, server, files: dict, order: list = None, routes: dict = None,
                  keep_alive: bool = True, revision: str = "r1"):
        """The scripted store serving `files` (and the game) under /files, listed in `order`
        (default: as given), with faults by catalog path."""
        release.write_store(self.store / "files", files)
        (self.store / "files" / "kelvard.exe").write_bytes(self.game)
        self.listed = listed_in(files, order or list(files))
        server.configure(release.catalog_json(server.url + "/files", revision, self.listed,
                                              binary=self.binary),
                         routes={route(p): f for p, f in (routes or {}).items()},
                         keep_alive=keep_alive)

    def configure_indexed(self, server, data: bytes, revision: str, routes: dict = None):
        """The scripted store serving DELTA_PATH (and the game) under /files and its block index
        under /blocks, named in the answer."""
        files = {DELTA_PATH: data}
        release.write_store(self.store / "files", files)
        (self.store / "files" / "kelvard.exe").write_bytes(self.game)
        release.write_store(self.store / "blocks", {DELTA_PATH: block_index(data)})
        self.listed = listed_in(files, [DELTA_PATH])
        answer = release.catalog_json(server.url + "/files", revision, self.listed,
                                      binary=self.binary)
        answer = (answer[:answer.rindex("}")] + ',"blocks":{"url":' +
                  json.dumps(server.url + "/blocks") + ',"entries":"0"}}')
        server.configure(answer, routes={route(p): f for p, f in (routes or {}).items()})

    def assertUpdatedByRanges(self, server, run):
        """A changed file comes by the ranges its old copy lacks; a store that answers a range
        with the whole file gets the whole download. `run` runs the launcher to its success."""
        first, second = delta_releases()
        self.configure_indexed(server, first, "r1")
        run(server)
        self.assertInstalled({DELTA_PATH: first}, "r1")
        self.assertEqual(server.sent(route(DELTA_PATH)), len(first), "nothing on disk: whole")

        self.configure_indexed(server, second, "r2")
        run(server)
        self.assertInstalled({DELTA_PATH: second}, "r2")
        by_ranges = server.sent(route(DELTA_PATH)) - len(first)
        self.assertLess(by_ranges, len(second) // 50)
        self.assertGreater(by_ranges, 6700)  # the inserted and the replaced bytes
        asked = [entry["range"] for entry in server.requests(route(DELTA_PATH))][1:]
        self.assertTrue(asked and all(r and r.startswith("bytes=") for r in asked), asked)

        before = server.sent(route(DELTA_PATH))
        self.configure_indexed(server, first, "r3", routes={DELTA_PATH: {"ranges": "ignore"}})
        run(server)
        self.assertInstalled({DELTA_PATH: first}, "r3")
        self.assertGreaterEqual(server.sent(route(DELTA_PATH)) - before, len(first))

    def assertRepairedByRanges(self, server, run, repair):
        """`--repair` of the indexed file damaged in three 4 KiB spots fetches only the blocks
        they touch. `run` and `repair` run the launcher to its success, plainly and with
        --repair."""
        first, _ = delta_releases()
        self.configure_indexed(server, first, "r1")
        run(server)
        damaged = bytearray(first)
        for at in (10_000, 1_500_000, 3_000_000):
            damaged[at:at + 4096] = bytes(4096)
        (self.client / DELTA_PATH).write_bytes(bytes(damaged))
        before = server.sent(route(DELTA_PATH))
        asked_before = len(server.requests(route(DELTA_PATH)))
        repair(server)
        self.assertInstalled({DELTA_PATH: first}, "r1")
        sent = server.sent(route(DELTA_PATH)) - before
        self.assertLessEqual(sent, 3 * 2 * 4096, "each spot spans two blocks at most")
        self.assertGreaterEqual(sent, 3 * 4096)
        asked = [entry["range"] for entry in server.requests(route(DELTA_PATH))][asked_before:]
        self.assertTrue(asked and all(r and r.startswith("bytes=") for r in asked), asked)

    def assertInstalled(self, files: dict, revision: str = "r1"):
        for path, data in files.items():
            self.assertEqual((self.client / path).read_bytes(), data, path)
        self.assertEqual(list(self.client.rglob("*.part")), [], "a .part file is left")
        self.assertEqual(self.state_files(),
                         (revision.encode() + b"\r\n", record(self.listed, self.binary)))

    def assertBackOnTheFirstRelease(self, server, succeeds, fails):
        """A release that changes a file and an archive, then fails on a later entry; whatever
        is served next (the first release again, or a new revision with its bytes) is checked
        and installed byte for byte. `succeeds(server)` and `fails(server)` run the launcher
        to its end, expecting the game started or the failure box."""
        first, second, fault = rollback_releases()
        for name, revision in [("the operator rolls back", "r1"),
                               ("a new revision reverts the change", "r3")]:
            with self.subTest(name):
                self.configure(server, first)
                succeeds(server)
                self.configure(server, second, routes=fault, revision="r2")
                fails(server)
                self.assertEqual((self.client / "a.txt").read_bytes(), second["a.txt"],
                                 "the failed run placed the changed file")
                revision_file, verified = self.state_files()
                self.assertIn(revision_file, (None, b"\r\n"), "no revision while mixed")
                self.assertNotIn(b"a.txt ", verified or b"", "no word on the changed file")
                self.assertNotIn(b"things-kit", verified or b"", "nor on the archive")
                self.configure(server, first, revision=revision)
                succeeds(server)
                self.assertInstalled(first, revision)
                self.assertEqual((self.client / KIT_MEMBER).read_bytes(), b"kit, first release")


    def serve_mirrored(self, case: tuple, under: Path) -> tuple:
        """The stores of a MIRROR_CASES row, each a scripted store in its own directory below
        `under` (None for one that refuses connections), and the updater URL of an answer that
        names them all, the first as "url"."""
        _, stores, _ = case
        files = MIRROR_FILES
        servers, urls = [], []
        for index, faults in enumerate(stores):
            if faults == "refused":
                servers.append(None)
                urls.append(f"http://127.0.0.1:{free_port()}/files")
                continue
            root = under / f"store{index}"
            release.write_store(root / "files", {
                path: other_bytes(data) if faults.get(path) == "other" else data
                for path, data in files.items()})
            (root / "files" / "kelvard.exe").write_bytes(self.game)
            server = self.enterContext(ScriptedServer(root))
            servers.append(server)
            urls.append(server.url + "/files")
        self.listed = listed_in(files, list(files))
        answer = release.catalog_json(urls[0], "r1", self.listed, binary=self.binary,
                                      mirrors=urls[1:])
        for server, faults in zip(servers, stores):
            if server is not None:
                server.configure(answer, routes={route(p): f for p, f in faults.items()
                                                 if isinstance(f, dict)}, keep_alive=True)
        return next(s for s in servers if s is not None).url + "/updater", servers, urls

    def assertServedByTheStores(self, case: tuple, servers: list, urls: list, log: str,
                                refusal: str = "CRC-32"):
        """After a run of a MIRROR_CASES row: installed, each file asked once at every store
        before the one that served it (moved on at once), never at a later one, and the log
        naming the store that served it and each store that refused what it sent."""
        _, stores, later = case
        self.assertInstalled(MIRROR_FILES)
        first = next(i for i, s in enumerate(servers) if s is not None)
        for path in MIRROR_FILES:
            serving = later.get(path, first)
            for index, server in enumerate(servers):
                if server is None:
                    continue
                asked = len(server.requests(route(path)))
                expected = 1 if index <= serving else 0
                self.assertEqual(asked, expected, f"{path} at store {index}")
            self.assertEqual([a["status"] for a in servers[serving].answers(route(path))][-1:],
                             [200], path)
            served_line = f"{urls[serving]}/{path}: served by this store ({serving + 1} of "
            self.assertEqual(served_line in log, serving > 0, served_line)
        for index, faults in enumerate(stores):
            for path, fault in faults.items() if isinstance(faults, dict) else ():
                if fault == "other":
                    self.assertIn(f"{urls[index + 1]}/{path}: trying this store after "
                                  f"{urls[index]}/{path}: refused what it sent: {refusal} ",
                                  log)
        if "refused" in stores:
            moved = log.count(f"trying this store after {urls[0]}/")
            self.assertIn("failed 3 downloads in a row; left for the rest of this run", log)
            self.assertLess(moved, len(MIRROR_FILES), "later files start at the mirror")

    def asked(self, server, files) -> dict:
        """How many requests each file got so far."""
        return {path: len(server.requests(route(path))) for path in files}

    def assertFirstFailureReported(self, server, log: str, case: tuple, before: dict,
                                   answered: int):
        """After a failed run of a FIRST_FAILURE_CASES row: the entry reported, the requests
        each faulty file got (`before`: asked() before the run; `answered`: the answers the
        server had ended by then) and, where the reported entry's answer was delayed, proof
        that the later entry's failure was over first."""
        _, faults, reported, asked = case
        self.assertIn(f"failed: Could not download {reported}\r\n", log)
        now = self.asked(server, faults)
        for path, count in asked.items():
            self.assertEqual(now[path] - before[path], count, path)
        for path in (p for p, fault in faults.items() if fault.get("status") == 404):
            self.assertLessEqual(now[path] - before[path], 1, f"{path}: a 404 is never asked again")
        if faults[reported].get("status") == 404:
            self.assertIn(f"HTTP 404 from {server.url + route(reported)}", log)
        if "delay" in faults[reported]:
            ended = [a["path"] for a in server.answers()[answered:]]
            later = next(route(p) for p in faults if p != reported)
            self.assertIn(later, ended, "the later entry was fetched ahead")
            self.assertLess(ended.index(later), ended.index(route(reported)),
                            "the later entry failed first")
        self.assertEqual(self.state_files(), (None, None))

    def assertResumed(self, server, path: str, data: bytes, case: tuple, seen: int,
                      answered: int):
        """After a run of a resume_cases row for `path`: installed, the Range requests as the
        row expects them, each starting where the .part ended, and no more bytes sent than the
        row's share (`seen`, `answered`: the file's requests and answers before the run)."""
        _, part, _, ranged, share = case
        self.assertInstalled({path: data})
        asked = [entry["range"] for entry in server.requests(route(path))[seen:]]
        self.assertEqual([header is not None for header in asked], ranged, asked)
        for header in filter(None, asked):
            start = range_start(header)
            self.assertGreater(start, 0, "a range from byte 0 is no resumption")
            self.assertLessEqual(start, CUT, "it resumes where the .part ends")
            if part is not None:
                self.assertEqual(start, len(part))
        sent = sum(a["sent"] for a in server.answers(route(path))[answered:])
        self.assertLessEqual(sent, share * len(data), f"{sent} bytes sent for the file")

    def assertRetriedOnce(self, server):
        """After the DROP_FILES install: every file in place, each faulty one asked twice."""
        self.assertInstalled(DROP_FILES)
        for path in DROP_FILES:
            self.assertEqual(len(server.requests(route(path))), 2 if path in DROP_FAULTS else 1,
                             path)

    def assertPlacedWhole(self, files: dict):
        """After a close: whatever was placed is whole."""
        for placed in self.client.rglob("*.ogg"):
            relative = placed.relative_to(self.client).as_posix()
            self.assertEqual(placed.read_bytes(), files[relative], f"{relative} is whole")

    def slow_scripted(self, files: dict) -> str:
        """The updater URL of a scripted store that sends each of `files` slowly and closes
        each connection after its answer."""
        server = self.enterContext(ScriptedServer(self.store))
        self.configure(server, files, routes={p: SLOW_ROUTE for p in files}, keep_alive=False)
        return server.url + "/updater"


# The releases of assertBackOnTheFirstRelease: a kit unpacked into data/things/kit.
KIT_MEMBER = "data/things/kit/k.txt"


def rollback_releases() -> tuple:
    """(first release, second release, the second's faults): the second changes a.txt and the
    kit and lists a file the store does not have."""
    first = {"a.txt": b"alpha, first release",
             "packages/things-kit.zip": release.zip_bytes({"k.txt": b"kit, first release"}),
             "b.txt": b"the same in both"}
    second = {**first, "a.txt": b"alpha, second release",
              "packages/things-kit.zip": release.zip_bytes({"k.txt": b"kit, second release"}),
              "c.txt": b"listed, never served"}
    return first, second, {"c.txt": {"status": 404}}

#!/usr/bin/python3
"""The launcher's speed and memory goals, each as a ratio against a reference measured side by
side in the same run: medians of several runs in which the programs compared take turns.

    /usr/bin/python3 bench/bench.py [--runs N] [--no-wine] [--only-network] [--only-record]
                                    [--only-http2] [--only-deltas [--no-publish|--only-publish]]
                                    [--only-self-update]

Builds the linux-release and windows-release presets, makes the data once (the large
installation that the benchmarks share, 20,000 files of 2 GiB in all, made by catalog_bench.py
under build/bench-data/, and a file of 1 GiB beside it; later runs reuse them), serves it with
nginx on 127.0.0.1 and prints one table (Markdown, for docs/benchmarks.md):

- G1: the first check of the 20,000 files with no state files, against `find | xargs cat`
  (and against bench/read_tree on one thread, which reads every file into one reused buffer);
- G2: a revision bump for which the record vouches for every file, against the same launcher's
  up-to-date run: the GTK launcher on Xvfb, and the Windows launcher under Wine;
- R1: an update that changes one of the 20,000 files, against the same update from a record
  that already names nothing the run changes (what the record rewritten before the first
  change costs);
- G3: a 1 GiB download, verified and renamed, against `curl -o` from the same nginx, and
  against `curl -o FILE && sync FILE` (the launcher flushes before its record);
- D1: the first install of the 20,000 files, flushed, against curl and `sync -f`;
- N1: the first install of 400 small files through a relay with a 50 ms round trip, against
  curl fetching them 8 at a time through the same relay (the GTK launcher, and the Windows
  launcher under Wine);
- N1h: the same install over https, from nginx with the shipped server block speaking HTTP/2,
  through that relay, against `curl --http1.1 --parallel --parallel-max 8` through it (root:
  the launcher trusts the throwaway certificate in a private mount);
- N2: a 64 MiB file through that relay, its connection dropped once after 90%: what is
  fetched again, in the run's own retry and in the run after one killed at 90%;
- N3: 200 of the small files through that relay with one connection reset: exit 0 and every
  file in place;
- N4: one 128 MiB file through that relay with a 100 Mbit/s cap, against `curl -o` through
  it: the share of the cap each reaches;
- S1, S2: signed releases (the linux-signed preset): a 1 GiB download against curl and
  sha256sum, and the up-to-date run of the 20,000 files against the same run unsigned;
- K1 (`--only-self-update`): a run in which the launcher replaces itself (the build downloaded,
  verified and started, the hand-over, the new build's rename and its run to the game's
  start) against the same run when the answer names the launcher's own build, and curl
  fetching the build from the same nginx: what the swap adds beyond its download (the GTK
  launcher, and the Windows launcher under Wine);
- G4: CRC-32 in memory against libdeflate (crc_bench), and a whole cached file against cat;
- G5: the peak memory of the launcher with a window that does nothing, and what GTK and Wine add.
- D2-D5 (`--only-deltas`): a 256 MiB file with block indexes, one release later (1 % changed in
  16 runs), four releases later, and with 1 % changed in 2,000 small runs: the bytes nginx
  served for the update (index included) as a share of the file, and the launcher's peak
  memory; the update's time against the whole download, through the relay at a 50 ms round
  trip and 100 Mbit/s and on loopback; `--repair` of the file with three damaged 4 KiB spots;
  `kelvard-release publish` of the 20,000 files with block indexes against `--blocks-above
  none`, copied and hard-linked.

Every launcher figure comes with the same work done by kelvard-headless, the same run with the
null window. Run it on a quiet machine: the ratios hold under load, the seconds do not.
"""
import argparse
import hashlib
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import catalog_bench  # noqa: E402
import release  # noqa: E402
from nginx import Nginx  # noqa: E402
from xvfb import Xvfb  # noqa: E402

TREE = catalog_bench.DEFAULT_TREE  # the large installation
STORE = TREE.parent / "store"      # what nginx serves: the updater's answer and the 1 GiB file
WORK = ROOT / "build" / "bench"    # the launchers with their client directories
LINUX = ROOT / "build" / "linux-release"
WINDOWS = ROOT / "build" / "windows-release"

BIG_SIZE = 1 << 30
GAME_SCRIPT = b"#!/bin/sh\nexit 0\n"


# ---- building and data -----------------------------------------------------------------------

def build(preset: str) -> None:
    print(f"building {preset} ...", file=sys.stderr)
    subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset, "-j", "2"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def make_data() -> dict:
    """The large installation with its catalog entries, and the large download: made once."""
    if not TREE.exists():
        TREE.parent.mkdir(parents=True, exist_ok=True)
        catalog_bench.make_tree(TREE)
    big = STORE / "big.bin"
    manifest = TREE.with_name(TREE.name + ".crc.json")
    if manifest.exists() and big.exists() and manifest.stat().st_mtime > TREE.stat().st_mtime:
        return json.loads(manifest.read_text())
    print("taking the checksums of the benchmark data (once) ...", file=sys.stderr)
    entries = [[path.relative_to(TREE).as_posix(), release.crc_hex(path.read_bytes())]
               for path in sorted(TREE.rglob("*")) if path.is_file()]
    STORE.mkdir(parents=True, exist_ok=True)
    crc = 0
    with open(big, "wb") as out:
        for _ in range(BIG_SIZE // (16 << 20)):
            piece = os.urandom(16 << 20)
            crc = zlib.crc32(piece, crc)
            out.write(piece)
    result = {"files": entries, "big": format(crc, "x")}
    manifest.write_text(json.dumps(result))
    return result


def launcher_home(name: str, programs: list, files: bool, game: bytes) -> Path:
    """build/bench/<name>: the programs beside a client directory holding the game and, when
    `files`, the 20,000 files (hard links to the data)."""
    home = WORK / name
    client = home / "client"
    linked = home / "client-linked"  # made once the installation's files are in place
    if files and not linked.exists():
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir(parents=True)
        subprocess.run(["cp", "-al", str(TREE), str(client)], check=True)
        linked.touch()
    client.mkdir(parents=True, exist_ok=True)
    for program in programs:
        shutil.copy2(program, home / program.name)
    (client / "kelvard.exe").write_bytes(game)
    (client / "kelvard.exe").chmod(0o755)
    return home


def write_state(client: Path, revision: str, entries: list) -> None:
    """The record a completed run of `revision` leaves: every entry verified."""
    (client / "updater-revision.txt").write_bytes(f"{revision}\r\n".encode())
    lines = "".join(f"{path} {crc}\r\n" for path, crc in sorted(entries))
    (client / "updater-verified.txt").write_bytes(lines.encode())


def clear_state(client: Path) -> None:
    for name in ("updater-revision.txt", "updater-verified.txt"):
        (client / name).unlink(missing_ok=True)


# ---- measuring -------------------------------------------------------------------------------

class Program:
    """One thing to time: a command, what to do before each run, and its figures."""

    def __init__(self, name, command, env=None, prepare=None, settle=0.0):
        self.name, self.command, self.env = name, command, env
        self.prepare = prepare or (lambda: None)
        self.settle = settle  # seconds to let what it started end before the next run
        self.seconds, self.peak_kib = [], []

    def run(self, measured: bool = True) -> None:
        """Runs the command under GNU time, which reports the peak memory: a child of this
        Python process would inherit the interpreter's own peak as its starting figure."""
        self.prepare()
        peak = WORK / "peak.txt"
        start = time.perf_counter()
        code = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(peak), *self.command],
                              env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL).returncode
        elapsed = time.perf_counter() - start
        if code != 0:
            raise RuntimeError(f"{self.name}: exit code {code}")
        if measured:
            self.seconds.append(elapsed)
            self.peak_kib.append(int(peak.read_text().split()[-1]))
        time.sleep(self.settle)

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)


def alternate(programs: list, runs: int) -> None:
    """One run of each to warm up, then `runs` rounds, each starting with the next program."""
    for program in programs:
        program.run(measured=False)
    for round_ in range(runs):
        for i in range(len(programs)):
            programs[(round_ + i) % len(programs)].run()


def shell(command: str) -> list:
    return ["sh", "-c", command]


# ---- the goals -------------------------------------------------------------------------------

def first_check(data, nginx, env, runs) -> dict:
    home = launcher_home("linux-files", [LINUX / "src/window/kelvard-launcher",
                                         LINUX / "src/window/kelvard-headless"], True, GAME_SCRIPT)
    client = home / "client"
    (STORE / "catalog.json").write_text(
        release.catalog_json(nginx.url + "/files", "r1", [tuple(e) for e in data["files"]]))
    cat = Program("cat", shell(f"cd '{TREE}' && find . -type f -print0 | "
                               "xargs -0 cat > /dev/null"))
    # cat takes a fresh buffer for every file; read_tree reuses one, as the launcher does.
    floor = Program("read_tree", [str(LINUX / "bench/read_tree"), str(TREE), "1"])
    gtk = Program("gtk", [str(home / "kelvard-launcher")], env, lambda: clear_state(client))
    null = Program("null", [str(home / "kelvard-headless")], env, lambda: clear_state(client))
    alternate([cat, floor, gtk, null], runs)
    return {"cat": cat, "floor": floor, "gtk": gtk, "null": null}


def revision_bump(data, nginx, env, runs, home, launcher, headless, settle=0.0) -> dict:
    """The up-to-date run (record and catalog at r1) against the bump (catalog at r2)."""
    client = home / "client"
    entries = [tuple(e) for e in data["files"]]
    catalogs = {revision: release.catalog_json(nginx.url + "/files", revision, entries)
                for revision in ("r1", "r2")}

    def prepare(revision):
        def ready():
            write_state(client, "r1", entries)
            (STORE / "catalog.json").write_text(catalogs[revision])
        return ready

    programs = {f"{kind} {revision}": Program(f"{kind} {revision}", command, env,
                                              prepare(revision), settle)
                for kind, command in (("gtk", launcher), ("null", headless))
                for revision in ("r1", "r2")}
    alternate(list(programs.values()), runs)
    return programs


def record_before_change(data, nginx, env, runs) -> dict:
    """R1: an update that changes one file of the 20,000. Before its first change the run
    rewrites the record (flushed) without the revision and the changed file; measured against
    the same update from a record that already is that one, where the run skips the write."""
    home = WORK / "linux-files"  # made by first_check
    client = home / "client"
    entries = [tuple(e) for e in data["files"]]
    changed, _ = entries[0]
    new = bytes(range(256)) * 16
    (STORE / "change" / changed).parent.mkdir(parents=True, exist_ok=True)
    (STORE / "change" / changed).write_bytes(new)
    catalog = release.catalog_json(nginx.url + "/change", "r2",
                                   [(changed, release.crc_hex(new))] + entries[1:])

    def prepare(record_revision, recorded):
        def ready():
            (client / changed).unlink(missing_ok=True)
            os.link(TREE / changed, client / changed)  # the old copy again
            write_state(client, record_revision, recorded)
            (STORE / "catalog.json").write_text(catalog)
        return ready

    whole = Program("record rewritten", [str(home / "kelvard-headless")], env,
                    prepare("r1", entries))
    already = Program("record already cut", [str(home / "kelvard-headless")], env,
                      prepare("", entries[1:]))
    alternate([whole, already], runs)
    prepare("r1", entries)()
    return {"rewritten": whole, "already": already}


def download(data, nginx, env, runs) -> dict:
    home = launcher_home("linux-download", [LINUX / "src/window/kelvard-launcher",
                                            LINUX / "src/window/kelvard-headless"], False,
                         GAME_SCRIPT)
    client = home / "client"
    target = WORK / "curl-download.bin"
    (STORE / "catalog.json").write_text(
        release.catalog_json(nginx.url, "d1", [("big.bin", data["big"])]))

    def fresh():
        clear_state(client)
        (client / "big.bin").unlink(missing_ok=True)
        target.unlink(missing_ok=True)

    url = nginx.url + "/big.bin"
    curl = Program("curl", ["curl", "-s", "-o", str(target), url], prepare=fresh)
    # The launcher flushes what it placed before its record names it: the same for curl.
    durable = Program("curl+sync", shell(f"curl -s -o '{target}' '{url}' && sync '{target}'"),
                      prepare=fresh)
    gtk = Program("gtk", [str(home / "kelvard-launcher")], env, fresh)
    null = Program("null", [str(home / "kelvard-headless")], env, fresh)
    alone = Program("httpRequest", [str(LINUX / "bench/transport_bench"), url, str(target)],
                    prepare=fresh)
    alternate([curl, durable, gtk, null, alone], runs)
    fresh()
    return {"curl": curl, "durable": durable, "gtk": gtk, "null": null, "alone": alone}


def first_install(data, nginx, env, runs) -> dict:
    """Every one of the 20,000 files downloaded into an empty client directory and flushed
    before the record, against curl fetching the same URLs one after another over one
    connection, then `sync`."""
    home = launcher_home("linux-install", [LINUX / "src/window/kelvard-launcher",
                                           LINUX / "src/window/kelvard-headless"], False,
                         GAME_SCRIPT)
    client = home / "client"
    served = STORE / "files"
    if not served.exists():
        subprocess.run(["cp", "-al", str(TREE), str(served)], check=True)
    entries = [tuple(e) for e in data["files"]]
    (STORE / "catalog.json").write_text(release.catalog_json(nginx.url + "/files", "i1", entries))
    fetched = WORK / "curl-install"
    config = WORK / "curl-install.txt"
    config.write_text("".join(f'url = "{nginx.url}/files/{path}"\noutput = "{fetched / path}"\n'
                              for path, _ in entries))

    def fresh():
        for child in client.iterdir():
            if child.name != "kelvard.exe":
                shutil.rmtree(child) if child.is_dir() else child.unlink()
        shutil.rmtree(fetched, ignore_errors=True)
        subprocess.run(["sync"], check=True)  # no run pays for the one before

    curl = Program("curl+sync", shell(f"curl -s --create-dirs -K '{config}' && sync -f '{WORK}'"),
                   prepare=fresh)
    gtk = Program("gtk", [str(home / "kelvard-launcher")], env, fresh)
    null = Program("null", [str(home / "kelvard-headless")], env, fresh)
    alternate([curl, gtk, null], runs)
    fresh()
    return {"curl": curl, "gtk": gtk, "null": null}


SIGNED = ROOT / "build" / "linux-signed"
KEY = ROOT / "tests" / "support" / "keys" / "release-key.pem"


def signed_answer(root: Path, url: str, revision: str, serial: int) -> bytes:
    """The answer for the files below `root`, signed with the tests' key."""
    return subprocess.run([str(LINUX / "src/release/kelvard-release"), "catalog", str(root),
                           "--url", url, "--revision", revision, "--key", str(KEY),
                           "--serial", str(serial)], check=True, capture_output=True).stdout


def signed(data, nginx, env, runs) -> dict:
    """S1: a 1 GiB download of a signed release (SHA-256 taken as it arrives, flushed) against
    `curl -o FILE && sha256sum FILE`; S2: the up-to-date run of the 20,000 files, signed
    against unsigned (the signature is checked once an answer)."""
    home = launcher_home("linux-signed", [SIGNED / "src/window/kelvard-launcher"], False,
                         GAME_SCRIPT)
    client = home / "client"
    big_only = WORK / "big-release"
    if not big_only.exists():
        big_only.mkdir(parents=True)
        os.link(STORE / "big.bin", big_only / "big.bin")
    big_answer = signed_answer(big_only, nginx.url, "s1", 1)
    target = WORK / "curl-download.bin"

    def fresh():
        clear_state(client)
        (client / "updater-serial.txt").unlink(missing_ok=True)
        (client / "big.bin").unlink(missing_ok=True)
        target.unlink(missing_ok=True)
        (STORE / "catalog.json").write_bytes(big_answer)

    curl = Program("curl+sha256sum", shell(f"curl -s -o '{target}' '{nginx.url}/big.bin' && "
                                           f"sha256sum '{target}' > /dev/null"), prepare=fresh)
    gtk = Program("signed", [str(home / "kelvard-launcher")], env, fresh)
    alternate([curl, gtk], runs)
    fresh()

    files = launcher_home("linux-files", [LINUX / "src/window/kelvard-launcher"], True, GAME_SCRIPT)
    signed_home = launcher_home("linux-signed-files", [SIGNED / "src/window/kelvard-launcher"],
                                True, GAME_SCRIPT)
    entries = [tuple(e) for e in data["files"]]
    plain_answer = release.catalog_json(nginx.url + "/files", "u1", entries).encode()
    signed_files = signed_answer(TREE, nginx.url + "/files", "u1", 1)

    def ready(answer: bytes, client_dir: Path, recorded: list):
        def prepare():
            write_state(client_dir, "u1", recorded)
            (STORE / "catalog.json").write_bytes(answer)
        return prepare

    # A launcher with keys takes the record's word only for what a run with keys recorded:
    # each file's CRC-32 with its signed SHA-256.
    parsed = json.loads(signed_files)
    signed_record = [(path, f"{crc}:sha256:{digest}") for (path, crc), digest
                     in zip(parsed["files"].items(), parsed["sha256"].split())]
    plain = Program("plain up to date", [str(files / "kelvard-launcher")], env,
                    ready(plain_answer, files / "client", entries))
    signed_run = Program("signed up to date", [str(signed_home / "kelvard-launcher")], env,
                         ready(signed_files, signed_home / "client", signed_record))
    alternate([plain, signed_run], runs)
    return {"curl": curl, "download": gtk, "plain": plain, "signed": signed_run}


SMALL_COUNT, SMALL_SIZE, ROUND_TRIP_MS = 400, 16 * 1024, 50
MID_SIZE, DROP_COUNT = 64 << 20, 200


def small_entries() -> list:
    """The small files of N1 and N3 under the store's small/, made once, with their checksums."""
    small = STORE / "small"
    if not small.exists():
        small.mkdir(parents=True)
        for i in range(SMALL_COUNT):
            (small / f"f{i:03}.bin").write_bytes(os.urandom(SMALL_SIZE))
    return [(f"f{i:03}.bin", release.crc_hex((small / f"f{i:03}.bin").read_bytes()))
            for i in range(SMALL_COUNT)]




def network_install(nginx, env, runs, wine_env=None) -> dict:
    """N1: the first install of 400 files of 16 KiB through a relay that delays each direction
    by 25 ms (a 50 ms round trip), against `curl --parallel --parallel-max 8` through the same
    relay; the launcher's up-to-date run over the relay is measured too, as what curl does not
    have (its window, the updater's answer, the game's start). With `wine_env`, the Windows
    launcher under Wine."""
    from relay import Relay
    small = STORE / "small"
    entries = small_entries()
    if wine_env is None:
        home = launcher_home("linux-network", [LINUX / "src/window/kelvard-launcher"], False,
                             GAME_SCRIPT)
        launcher, settle = [str(home / "kelvard-launcher")], 0.0
    else:
        from wine import build_tools
        home = launcher_home("wine-network", [WINDOWS / "src/window/KelvardLauncher.exe"], False,
                             build_tools()["fake_game"].read_bytes())
        launcher, env, settle = ["wine", str(home / "KelvardLauncher.exe")], wine_env, 0.5
    client = home / "client"
    fetched = WORK / "curl-network"
    with Relay(nginx.port, ROUND_TRIP_MS // 2) as relay:
        relayed = dict(env, KELVARD_UPDATER_URL=relay.url + "/updater")
        answer = release.catalog_json(relay.url + "/small", "n1", entries)

        def fresh():
            (STORE / "catalog.json").write_text(answer)
            clear_state(client)
            for name, _ in entries:
                (client / name).unlink(missing_ok=True)
            shutil.rmtree(fetched, ignore_errors=True)

        def ready():
            (STORE / "catalog.json").write_text(answer)
            for name, _ in entries:  # the installation as the first install left it
                if not (client / name).exists():
                    os.link(small / name, client / name)
            write_state(client, "n1", entries)

        urls = " ".join(f"'{relay.url}/small/{name}'" for name, _ in entries)
        curl = Program("curl --parallel", shell(
            f"mkdir -p '{fetched}' && cd '{fetched}' && curl -s --parallel --parallel-max 8 "
            f"--remote-name-all {urls}"), prepare=fresh)
        first = Program("first install", launcher, relayed, fresh, settle)
        again = Program("up to date", launcher, relayed, ready, settle)
        alternate([curl, first, again], runs)
    return {"curl": curl, "first": first, "again": again}


def http2_install(env, runs) -> dict:
    """N1h: N1 over https from nginx with the shipped server block speaking HTTP/2 (a
    throwaway certificate), through the same relay, against `curl --http1.1 --parallel
    --parallel-max 8` through it. The launcher trusts the system's certificates only: each run
    sees the certificate bound over the system's bundle in a private mount (root, as CI runs).
    The headless launcher's first install gives the core's peak memory with many transfers in
    flight."""
    from nginx import Nginx, certificate
    from relay import Relay
    entries = small_entries()
    root = WORK / "n1h-store"
    files = root / "releases" / "n1h" / "files"
    shutil.rmtree(root, ignore_errors=True)
    files.mkdir(parents=True)
    os.symlink(STORE / "small", files / "small")
    root.chmod(0o755)
    home = launcher_home("linux-http2", [LINUX / "src/window/kelvard-launcher",
                                         LINUX / "src/window/kelvard-headless"], False, GAME_SCRIPT)
    client = home / "client"
    fetched = WORK / "curl-http2"
    tls = WORK / "n1h-tls"
    cert = certificate(tls)
    with Nginx(root, shipped=True, tls=tls) as nginx, \
            Relay(nginx.port, ROUND_TRIP_MS // 2) as relay:
        url = f"https://127.0.0.1:{relay.port}"
        relayed = dict(env, KELVARD_UPDATER_URL=url + "/updater")
        (root / "current.json").write_text(
            release.catalog_json(url + "/releases/n1h/files/small", "n1h", entries))

        def fresh():
            clear_state(client)
            for name, _ in entries:
                (client / name).unlink(missing_ok=True)
            shutil.rmtree(fetched, ignore_errors=True)

        def ready():
            for name, _ in entries:  # the installation as the first install left it
                if not (client / name).exists():
                    os.link(STORE / "small" / name, client / name)
            write_state(client, "n1h", entries)

        def trusting(program: str) -> list:
            return ["unshare", "-m", "sh", "-c", f"mount --bind '{cert}' "
                    f"/etc/ssl/certs/ca-certificates.crt && exec '{home / program}'"]

        urls = " ".join(f"'{url}/releases/n1h/files/small/{name}'" for name, _ in entries)
        curl = Program("curl --http1.1 --parallel", shell(
            f"mkdir -p '{fetched}' && cd '{fetched}' && curl -s --http1.1 --cacert '{cert}' "
            f"--parallel --parallel-max 8 --remote-name-all {urls}"), prepare=fresh)
        first = Program("first install", trusting("kelvard-launcher"), relayed, fresh)
        again = Program("up to date", trusting("kelvard-launcher"), relayed, ready)
        headless = Program("headless first install", trusting("kelvard-headless"), relayed, fresh)
        alternate([curl, first, again, headless], runs)
        fresh()
    return {"curl": curl, "first": first, "again": again, "headless": headless}


LARGE_SIZE = 128 << 20
LINK_RATE = 100_000_000 // 8  # 100 Mbit/s


def capped_download(nginx, env, runs) -> dict:
    """N4: one 128 MiB file through the relay with a 50 ms round trip and a 100 Mbit/s cap,
    against `curl -o` through the same relay: the share of the cap each reaches."""
    from relay import Relay
    large = STORE / "large"
    large.mkdir(parents=True, exist_ok=True)
    data_file = large / "large.bin"
    if not data_file.exists() or data_file.stat().st_size != LARGE_SIZE:
        data_file.write_bytes(os.urandom(LARGE_SIZE))
    checksum = release.crc_hex(data_file.read_bytes())
    home = launcher_home("linux-capped", [LINUX / "src/window/kelvard-launcher",
                                          LINUX / "src/window/kelvard-headless"], False,
                         GAME_SCRIPT)
    client = home / "client"
    fetched = WORK / "curl-capped.bin"
    with Relay(nginx.port, ROUND_TRIP_MS // 2, rate=LINK_RATE) as relay:
        relayed = dict(env, KELVARD_UPDATER_URL=relay.url + "/updater")
        answer = release.catalog_json(relay.url + "/large", "n4", [("large.bin", checksum)])

        def fresh():
            (STORE / "catalog.json").write_text(answer)
            clear_state(client)
            (client / "large.bin").unlink(missing_ok=True)
            fetched.unlink(missing_ok=True)

        curl = Program("curl -o", ["curl", "-s", "-o", str(fetched), relay.url + "/large/large.bin"],
                       prepare=fresh)
        gtk = Program("gtk", [str(home / "kelvard-launcher")], relayed, fresh)
        alternate([curl, gtk], runs)
        fresh()
    return {"curl": curl, "gtk": gtk}


def wine_network(nginx, runs) -> dict:
    """N1 with the Windows launcher (GDI) under Wine."""
    from wine import WinePrefix
    with WinePrefix() as prefix, Xvfb() as display:
        env = prefix.env(display.display, {"WINEDEBUG": "-all", "LANG": "C.UTF-8"})
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        try:
            return network_install(nginx, None, runs, wine_env=env)
        finally:
            prefix.stop_server()


def exit_code(command: list, env: dict, timeout: float = 300):
    """One run's exit code, or None when it did not end in time: a failed run waits for its
    box to be dismissed."""
    try:
        return subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return None


def served_bytes(nginx, path: str, since: int) -> int:
    """The body bytes nginx sent for `path` in the access log's lines from `since` on (the
    combined format: ... "GET path HTTP/1.1" status bytes ...)."""
    total = 0
    for line in nginx.access_log().splitlines()[since:]:
        request, _, rest = line.partition('"')[2].partition('"')
        if request.split()[1:2] == [path]:
            total += int(rest.split()[1])
    return total


def log_length(nginx) -> int:
    return len(nginx.access_log().splitlines())


def resumed_download(nginx, env) -> dict:
    """N2: a 64 MiB file through the 50 ms relay, its connection dropped once after 90% of
    it has passed: the bytes fetched again, as a share of the file, (a) in the same run, where
    the launcher retries: what the relay handed to the launcher in all, less the file and the
    updater's answer; (b) in the run after one killed once 90% had reached its .part: what
    nginx (a slower one) sent the next run, less what the .part lacked."""
    from relay import Relay
    size = MID_SIZE
    mid = STORE / "mid.bin"
    if not mid.exists() or mid.stat().st_size != size:
        mid.write_bytes(os.urandom(size))
    entry = ("mid.bin", release.crc_hex(mid.read_bytes()))
    home = launcher_home("linux-resume", [LINUX / "src/window/kelvard-launcher"], False, GAME_SCRIPT)
    client = home / "client"
    launcher = [str(home / "kelvard-launcher")]

    def fresh():
        clear_state(client)
        for name in ("mid.bin", "mid.bin.part"):
            (client / name).unlink(missing_ok=True)

    result = {}
    with Relay(nginx.port, ROUND_TRIP_MS // 2, drop_after=size * 9 // 10) as relay:
        answer = release.catalog_json(relay.url, "n2", [entry])
        (STORE / "catalog.json").write_text(answer)
        fresh()
        code = exit_code(launcher, dict(env, KELVARD_UPDATER_URL=relay.url + "/updater"))
    intact = code == 0 and (client / "mid.bin").read_bytes() == mid.read_bytes()
    # What reached the launcher beyond the file and the answer (the heads of a few answers
    # besides: some hundred bytes).
    result["retry"] = (relay.delivered - len(answer) - size) / size if intact else None
    # A store of its own at 32 MiB/s, so that the kill lands near 90% whatever the machine's
    # speed.
    with Nginx(STORE, rate=32 << 20) as nginx, Relay(nginx.port, ROUND_TRIP_MS // 2) as relay:
        (STORE / "catalog.json").write_text(release.catalog_json(relay.url, "n2", [entry]))
        relayed = dict(env, KELVARD_UPDATER_URL=relay.url + "/updater")
        fresh()
        part = client / "mid.bin.part"
        process = subprocess.Popen(launcher, env=relayed, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            if part.exists() and part.stat().st_size >= size * 9 // 10:
                process.kill()
                break
            time.sleep(0.005)
        process.wait()
        time.sleep(1)  # nginx logs the killed run's answer once it sees the connection end
        kept = part.stat().st_size if part.exists() else 0
        since = log_length(nginx)
        code = exit_code(launcher, relayed)
        time.sleep(0.5)
        intact = code == 0 and (client / "mid.bin").read_bytes() == mid.read_bytes()
        again = served_bytes(nginx, "/mid.bin", since) - (size - kept)
        result["next run"] = again / size if intact and kept else None
        result["kept"] = kept / size
    fresh()
    return result


def dropped_install(nginx, env) -> bool:
    """N3: the first install of 200 of the small files through the 50 ms relay, the first
    connection to carry more than the answer and half a file reset there: the run must end
    with exit 0 and every file in place."""
    from relay import Relay
    small = STORE / "small"
    entries = small_entries()[:DROP_COUNT]
    home = launcher_home("linux-dropped", [LINUX / "src/window/kelvard-launcher"], False, GAME_SCRIPT)
    client = home / "client"
    clear_state(client)
    for name, _ in entries:
        (client / name).unlink(missing_ok=True)
    # The port is the relay's own, so the answer's length is known before it starts.
    with Relay(nginx.port, ROUND_TRIP_MS // 2) as probe:
        answer = release.catalog_json(probe.url + "/small", "n3", entries)
    # Past the answer and half a file: mid-body, whether the connection that carried the
    # answer goes on to carry files or each file comes on a new one.
    with Relay(nginx.port, ROUND_TRIP_MS // 2, drop_after=len(answer) + SMALL_SIZE // 2) as relay:
        (STORE / "catalog.json").write_text(release.catalog_json(relay.url + "/small", "n3", entries))
        code = exit_code([str(home / "kelvard-launcher")],
                         dict(env, KELVARD_UPDATER_URL=relay.url + "/updater"))
    return code == 0 and all((client / name).is_file() and
                             (client / name).read_bytes() == (small / name).read_bytes()
                             for name, _ in entries)


def whole_file(runs) -> dict:
    big = STORE / "big.bin"
    cat = Program("cat", shell(f"cat '{big}' > /dev/null"))
    crc = Program("crc", [str(LINUX / "bench/file_crc"), str(big)])
    alternate([cat, crc], runs)
    return {"cat": cat, "crc": crc}


def crc_in_memory(runs) -> dict:
    """Median throughput (bytes a second) of the launcher's crc32Update and of libdeflate, per
    buffer size, from crc_bench's interleaved repetitions."""
    output = subprocess.run(
        [str(LINUX / "bench/crc_bench"), "--benchmark_filter=^(launcherCrc|libdeflateCrc)/",
         f"--benchmark_repetitions={runs}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    rates = {}
    for result in json.loads(output)["benchmarks"]:
        if result.get("run_type") != "iteration":
            continue
        name, size, offset = result["run_name"].split("/")
        if offset != "offset:0":
            continue
        rates.setdefault((name, int(size.split(":")[1])), []).append(result["bytes_per_second"])
    return {key: statistics.median(values) for key, values in rates.items()}


def wine_bump(data, nginx, runs):
    """G2 under Wine: the Windows launcher (GDI) and the headless program."""
    from wine import WinePrefix, build_tools
    tools = build_tools()
    home = launcher_home("wine-files", [WINDOWS / "src/window/KelvardLauncher.exe",
                                        WINDOWS / "src/window/kelvard-headless.exe"], True,
                         tools["fake_game"].read_bytes())
    with WinePrefix() as prefix, Xvfb() as display:
        env = prefix.env(display.display, {"WINEDEBUG": "-all",
                                           "KELVARD_UPDATER_URL": nginx.url + "/updater"})
        # A server that stays between the runs, as on a desktop where Wine is already up.
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        try:
            return revision_bump(data, nginx, env, runs, home,
                                 ["wine", str(home / "KelvardLauncher.exe")],
                                 ["wine", str(home / "kelvard-headless.exe")], settle=0.5)
        finally:
            prefix.stop_server()


# ---- the report ------------------------------------------------------------------------------

def machine() -> str:
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.processor())
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, {wine}"


def seconds(program) -> str:
    return f"{program.median:.3f} s"


def ratio(a, b) -> str:
    return f"{a.median / b.median:.2f}x"


def mib(kib) -> str:
    return f"{kib / 1024:.1f} MiB"


def share(value) -> str:
    return "failed" if value is None else f"{value * 100:.1f}%"


def network_rows(network, network_wine, resumed=None, dropped=None, capped=None,
                 http2=None) -> list:
    rows = []
    for n, how in ((network, "GTK"), (network_wine, "GDI under Wine")):
        if not n:
            continue
        net = n["first"].median - n["again"].median
        rows.append(("N1", f"first install, {SMALL_COUNT} files of 16 KiB, {ROUND_TRIP_MS} ms round "
                     f"trip, less the up-to-date run ({how})",
                     f"{net / n['curl'].median:.2f}x ({seconds(n['first'])}, up to date "
                     f"{seconds(n['again'])})", "",
                     f"`curl --parallel --parallel-max 8` {seconds(n['curl'])}",
                     "≤ 1x" if how == "GTK" else "≤ 1.5x"))
    if http2:
        h = http2
        net = h["first"].median - h["again"].median
        rows.append(("N1h", f"the same over https, HTTP/2 from nginx with the shipped server block, "
                     f"less the up-to-date run (GTK)",
                     f"{net / h['curl'].median:.2f}x ({seconds(h['first'])}, up to date "
                     f"{seconds(h['again'])})",
                     f"{seconds(h['headless'])}, peak {mib(max(h['headless'].peak_kib))}",
                     f"`curl --http1.1 --parallel --parallel-max 8` {seconds(h['curl'])}",
                     "≤ 0.35x"))
    if resumed:
        rows.append(("N2", f"{MID_SIZE >> 20} MiB file, its connection dropped once after 90%, "
                     f"{ROUND_TRIP_MS} ms round trip: fetched again, share of the file (GTK)",
                     f"{share(resumed['retry'])} in the run's retry; {share(resumed['next run'])} "
                     f"in the next run after one killed at {share(resumed['kept'])}", "",
                     "bytes that reached the launcher twice; the next run's from nginx's log",
                     "≤ 15%"))
    if capped:
        cap = LARGE_SIZE / LINK_RATE
        rows.append(("N4", f"one {LARGE_SIZE >> 20} MiB file, {ROUND_TRIP_MS} ms round trip, "
                     f"{LINK_RATE * 8 // 1_000_000} Mbit/s cap (GTK)",
                     f"{cap / capped['gtk'].median:.0%} of the cap ({seconds(capped['gtk'])})", "",
                     f"`curl -o` {cap / capped['curl'].median:.0%} of the cap "
                     f"({seconds(capped['curl'])}); the cap alone {cap:.2f} s", "≥ 95%"))
    if dropped is not None:
        rows.append(("N3", f"first install, {DROP_COUNT} files, one connection reset mid-file, "
                     f"{ROUND_TRIP_MS} ms round trip (GTK)",
                     "passed" if dropped else "FAILED", "", "exit 0 and every file in place",
                     "passes"))
    return rows


def print_table(rows, runs) -> None:
    print(f"\nMachine: {machine()}; medians of {runs} alternating runs.\n")
    print("| goal | run | launcher | window doing nothing | reference | target |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def only_network(args) -> None:
    """N1-N3 alone: the Linux launcher and, unless --no-wine, N1 with the Windows launcher
    under Wine."""
    build("linux-release")
    if not args.no_wine and not args.only_http2:
        build("windows-release")
    STORE.mkdir(parents=True, exist_ok=True)
    STORE.chmod(0o755)
    with Nginx(STORE) as nginx:
        network_wine = None
        if not args.no_wine and not args.only_http2:
            print("N1 under Wine ...", file=sys.stderr)
            network_wine = wine_network(nginx, args.runs)
        with Xvfb() as display:
            network = None
            if not args.only_http2:
                print("N1 ...", file=sys.stderr)
                network = network_install(nginx, dict(display.env), args.runs)
            print("N1h ...", file=sys.stderr)
            http2 = http2_install(dict(display.env), args.runs)
            if args.only_http2:
                print_table(network_rows(None, None, http2=http2), args.runs)
                return
            print("N2, N3 ...", file=sys.stderr)
            resumed = resumed_download(nginx, dict(display.env))
            dropped = dropped_install(nginx, dict(display.env))
            print("N4 ...", file=sys.stderr)
            capped = capped_download(nginx, dict(display.env), args.runs)
    print_table(network_rows(network, network_wine, resumed, dropped, capped, http2), args.runs)


DELTA_SIZE = 256 << 20
DELTA_STORE = STORE / "deltas"  # kelvard-release publish's store, below what nginx serves


def changed(data: bytes, runs: int, share: float, seed: int) -> bytes:
    """`data` with `share` of its size changed in `runs` runs: replaced, inserted and removed
    in turn, each shifting what follows."""
    rng = random.Random(seed)
    length = max(1, int(len(data) * share / runs))
    starts = sorted(rng.sample(range(0, len(data) - length, length * 2), runs))
    pieces, at = [], 0
    for i, start in enumerate(starts):
        pieces.append(data[at:start])
        kind = i % 3
        if kind == 0:
            pieces.append(rng.randbytes(length))
            at = start + length
        elif kind == 1:
            pieces.append(rng.randbytes(length))
            at = start
        else:
            at = start + length
    pieces.append(data[at:])
    return b"".join(pieces)


def publish_delta(name: str, data: bytes, nginx) -> str:
    """Publishes `data` as big.bin, revision `name`, and makes it the updater's answer; returns
    the answer."""
    source = WORK / "delta-release"
    shutil.rmtree(source, ignore_errors=True)
    source.mkdir(parents=True)
    (source / "big.bin").write_bytes(data)
    subprocess.run([str(LINUX / "src/release/kelvard-release"), "publish", str(source),
                    "--store", str(DELTA_STORE), "--url", nginx.url + "/deltas", "--revision", name,
                    "--keep", "2"], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(source)
    return (DELTA_STORE / "current.json").read_text()


def served_for(nginx, revision: str, since: int) -> int:
    return sum(served_bytes(nginx, f"/deltas/releases/{revision}/{kind}/big.bin", since)
               for kind in ("files", "blocks"))


def deltas(nginx, runs: int) -> dict:
    """D2-D4: updates of one 256 MiB file by the ranges its old copy lacks."""
    from relay import Relay
    base = os.urandom(DELTA_SIZE)
    one = changed(base, 16, 0.01, 1)
    behind = changed(changed(changed(one, 16, 0.01, 2), 16, 0.01, 3), 16, 0.01, 4)
    scattered = changed(base, 2000, 0.01, 5)
    home = launcher_home("linux-deltas", [LINUX / "src/window/kelvard-headless"], False, GAME_SCRIPT)
    client = home / "client"
    env = dict(os.environ, KELVARD_UPDATER_URL=nginx.url + "/updater")
    headless = [str(home / "kelvard-headless")]
    result = {}
    shutil.rmtree(DELTA_STORE, ignore_errors=True)
    DELTA_STORE.mkdir(parents=True)
    DELTA_STORE.chmod(0o755)

    def on_disk(data: bytes):
        def put():
            clear_state(client)
            (client / "big.bin").write_bytes(data)
        return put

    # D2: bytes served, one, four releases behind and scattered; peak memory.
    publish_delta("d-base", base, nginx)
    for name, old, new in [("one", base, one), ("behind", base, behind),
                           ("scattered", base, scattered)]:
        (STORE / "catalog.json").write_text(publish_delta("d-" + name, new, nginx))
        update = Program(name, headless, env, on_disk(old))
        since = log_length(nginx)
        update.run()
        result[name] = {"served": served_for(nginx, "d-" + name, since), "size": len(new),
                        "peak": update.peak_kib[0]}
        if (client / "big.bin").read_bytes() != new:
            raise RuntimeError(f"D2 {name}: the file made is not the release's")
    # D3: the one-release update against the whole download, through the relay and on loopback.
    answer = publish_delta("d-timed", one, nginx)
    for where, relay_args in [("relay", (ROUND_TRIP_MS // 2, LINK_RATE)), ("loopback", None)]:
        relay = Relay(nginx.port, relay_args[0], rate=relay_args[1]) if relay_args else None
        url = relay.__enter__().url if relay else nginx.url
        try:
            (STORE / "catalog.json").write_text(answer.replace(nginx.url, url))
            timed_env = dict(os.environ, KELVARD_UPDATER_URL=url + "/updater")

            def nothing():
                clear_state(client)
                (client / "big.bin").unlink(missing_ok=True)
            by_ranges = Program("ranges", headless, timed_env, on_disk(base))
            whole = Program("whole", headless, timed_env, nothing)
            alternate([by_ranges, whole], runs)
            result[where] = {"ranges": by_ranges, "whole": whole}
        finally:
            if relay:
                relay.__exit__(None, None, None)
    # D4: --repair with three damaged 4 KiB spots.
    (STORE / "catalog.json").write_text(answer)
    Program("install", headless, env, on_disk(base)).run(measured=False)
    damaged = bytearray(one)
    for spot in (1 << 20, 100 << 20, 200 << 20):
        damaged[spot:spot + 4096] = bytes(4096)
    (client / "big.bin").write_bytes(bytes(damaged))
    since = log_length(nginx)
    Program("repair", headless + ["--repair"], env).run()
    result["repair"] = served_for(nginx, "d-timed", since)
    if (client / "big.bin").read_bytes() != one:
        raise RuntimeError("D4: the repaired file is not the release's")
    return result


def publishing(runs: int) -> dict:
    """D5: kelvard-release publish of the 20,000 files with block indexes against without, as
    copies (the default) and as hard links (where hashing is all the work)."""
    command = str(LINUX / "src/release/kelvard-release")
    WORK.mkdir(parents=True, exist_ok=True)
    result = {}
    for placing in ("copies", "links"):
        programs = []
        for name, extra in [("indexed", []), ("plain", ["--blocks-above", "none"])]:
            store = WORK / f"publish-{name}"
            link = ["--link"] if placing == "links" else []
            programs.append(Program(name, [command, "publish", str(TREE), "--store", str(store),
                                           "--url", "https://files.example", "--revision", "r1",
                                           *link, *extra],
                                    prepare=lambda store=store: shutil.rmtree(store, True)))
        alternate(programs, runs)
        for program in programs:
            shutil.rmtree(WORK / f"publish-{program.name}", True)
        result[placing] = {"indexed": programs[0], "plain": programs[1]}
    return result


def publish_rows(p) -> list:
    rows = []
    for placing, label, target in [("copies", "copied into the store (the default)", "≤ 1.5x"),
                                   ("links", "hard-linked (`--link`: hashing is all the work)",
                                    "reported")]:
        t = p[placing]
        rows.append(("D5", f"publish of the 20,000 files / 2 GiB with block indexes, {label}",
                     "", f"{ratio(t['indexed'], t['plain'])} ({seconds(t['indexed'])})",
                     f"without indexes (`--blocks-above none`) {seconds(t['plain'])}", target))
    return rows


def delta_rows(d) -> list:
    def served(case):
        return f"{share(d[case]['served'] / d[case]['size'])} ({d[case]['served'] >> 10} KiB)"
    rows = [
        ("D2", "256 MiB file, 1 % changed in 16 runs, one release later: bytes served", "",
         served("one"), f"peak memory {mib(d['one']['peak'])}", "≤ 3 % (1.5 %)"),
        ("D2", "the same file four such releases later", "", served("behind"),
         f"peak memory {mib(d['behind']['peak'])}", "reported"),
        ("D2", "1 % changed in 2,000 small runs", "", served("scattered"),
         f"peak memory {mib(d['scattered']['peak'])}", "reported"),
    ]
    for where, label, target in [("relay", "50 ms round trip, 100 Mbit/s", "≤ 0.1x"),
                                 ("loopback", "loopback, no cap", "≤ 1.5x")]:
        t = d[where]
        rows.append(("D3", f"the one-release update, {label}", "",
                     f"{ratio(t['ranges'], t['whole'])} ({seconds(t['ranges'])})",
                     f"the whole download {seconds(t['whole'])}", target))
    rows.append(("D4", "--repair of the file with three damaged 4 KiB spots: bytes served", "",
                 f"{share(d['repair'] / DELTA_SIZE)} ({d['repair'] >> 10} KiB)", "", "≤ 1 %"))
    return rows


def only_deltas(args) -> None:
    """D2-D5 alone: D2-D4 with the headless launcher, D5 with the release command."""
    build("linux-release")
    STORE.mkdir(parents=True, exist_ok=True)
    STORE.chmod(0o755)
    if not TREE.exists():
        TREE.parent.mkdir(parents=True, exist_ok=True)
        catalog_bench.make_tree(TREE)
    rows = []
    if not args.no_publish:
        print("D5 ...", file=sys.stderr)
        rows += publish_rows(publishing(args.runs))
    if not args.only_publish:
        with Nginx(STORE) as nginx:
            print("D2-D4 ...", file=sys.stderr)
            rows = delta_rows(deltas(nginx, args.runs)) + rows
    print_table(rows, args.runs)


def record_row(r1) -> tuple:
    return ("R1", "update of 1 file of 20,000: the record cut before the first change", "",
            f"{ratio(r1['rewritten'], r1['already'])} ({seconds(r1['rewritten'])})",
            f"the same update from a record already cut {seconds(r1['already'])}",
            "cost of the record")


def only_record(args) -> None:
    """R1 alone, with the headless launcher."""
    build("linux-release")
    data = make_data()
    launcher_home("linux-files", [LINUX / "src/window/kelvard-launcher",
                                  LINUX / "src/window/kelvard-headless"], True, GAME_SCRIPT)
    STORE.chmod(0o755)
    with Nginx(STORE) as nginx:
        env = dict(os.environ, KELVARD_UPDATER_URL=nginx.url + "/updater")
        print("R1 ...", file=sys.stderr)
        print_table([record_row(record_before_change(data, nginx, env, args.runs))], args.runs)


def self_update(nginx, env, runs, wine_env=None) -> dict:
    """K1: the run that replaces the launcher, until the new build has started the game,
    against the run that finds its own build named, and curl fetching the build."""
    if wine_env is None:
        built, platform = LINUX / "src/window/kelvard-launcher", "linux-x64"
        home = launcher_home("self-update-linux", [built], False,
                             b"#!/bin/sh\ntouch game-record.txt\n")
        launcher = str(home / built.name)
    else:
        from wine import build_tools
        built, platform = WINDOWS / "src/window/KelvardLauncher.exe", "windows-x64"
        home = launcher_home("self-update-wine", [built], False,
                             build_tools()["fake_game"].read_bytes())
        launcher, env = f"wine '{home / built.name}'", wine_env
    env = dict(env, KELVARD_UPDATER_URL=nginx.url + "/updater")
    client, own = home / "client", built.read_bytes()
    new = own + b"\0another build\0"
    (STORE / "self-update").mkdir(parents=True, exist_ok=True)
    (STORE / "self-update" / built.name).write_bytes(new)
    url = f"{nginx.url}/self-update/{built.name}"

    def answer(named: bytes) -> str:
        plain = release.catalog_json(nginx.url + "/small", "k1", [])
        build = (f'"{platform}":{{"at":"{url}","size":"{len(named)}","crc":'
                 f'"{release.crc_hex(named)}","digest":"{hashlib.sha256(named).hexdigest()}"}}')
        return plain[:-1] + ',"launchers":{' + build + "}}"

    def prepare(named: bytes):
        def ready():
            (STORE / "catalog.json").write_text(answer(named))
            (home / built.name).write_bytes(own)
            (home / built.name).chmod(0o755)
            for leftover in home.glob("*.new*"):
                leftover.unlink()
            (client / "game-record.txt").unlink(missing_ok=True)
        return ready

    # Until the game has started: the old launcher ends at the hand-over, the new one goes on.
    until_game = f"{launcher} && while [ ! -e '{client}/game-record.txt' ]; do sleep 0.005; done"
    swap = Program("swap", shell(until_game), env, prepare(new), 0.5 if wine_env else 0.0)
    plain = Program("no swap", shell(until_game), env, prepare(own), 0.5 if wine_env else 0.0)
    curl = Program("curl", ["curl", "-s", "-o", "/dev/null", url])
    alternate([swap, plain, curl], runs)
    return {"swap": swap, "plain": plain, "curl": curl}


def self_update_row(k1: dict, where: str) -> tuple:
    added = k1["swap"].median - k1["plain"].median - k1["curl"].median
    return ("K1", f"a run that replaces the launcher ({where}), less the same run without and "
            "the build's download", f"{added:.3f} s ({seconds(k1['swap'])} with the swap)", "-",
            f"run without {seconds(k1['plain'])}; curl of the build {seconds(k1['curl'])}",
            "≤ 1 s")


def only_self_update(args) -> None:
    """K1 alone: on Linux (GTK on Xvfb) and, unless --no-wine, under Wine."""
    build("linux-release")
    if not args.no_wine:
        build("windows-release")
    STORE.mkdir(parents=True, exist_ok=True)
    STORE.chmod(0o755)
    rows = []
    with Nginx(STORE) as nginx, Xvfb() as display:
        print("K1 ...", file=sys.stderr)
        rows.append(self_update_row(self_update(nginx, dict(display.env), args.runs), "GTK"))
        if not args.no_wine:
            from wine import WinePrefix
            print("K1 under Wine ...", file=sys.stderr)
            with WinePrefix() as prefix:
                wine_env = prefix.env(display.display, {"WINEDEBUG": "-all", "LANG": "C.UTF-8"})
                wine_env["KELVARD_UPDATER_URL"] = nginx.url + "/updater"
                subprocess.run(["wineserver", "-p"], env=wine_env, check=True)
                try:
                    rows.append(self_update_row(
                        self_update(nginx, None, args.runs, wine_env), "under Wine"))
                finally:
                    prefix.stop_server()
    print_table(rows, args.runs)


def report(g1, g2, g2wine, r1, g3, install, signed_goals, network, network_wine, resumed,
           dropped, capped, http2, g4file, g4memory, runs) -> None:
    rows = [
        ("G1", "first check, 20,000 files / 2 GiB, no state files",
         f"{ratio(g1['gtk'], g1['cat'])} ({seconds(g1['gtk'])})",
         f"{ratio(g1['null'], g1['cat'])} ({seconds(g1['null'])})",
         f"`find \\| xargs cat` {seconds(g1['cat'])}; one reused buffer (`read_tree`, one "
         f"thread) {seconds(g1['floor'])}, the launcher {ratio(g1['gtk'], g1['floor'])} of it",
         "≤ 1.2x"),
        ("G2", "revision bump, every file vouched for (GTK on Xvfb)",
         f"{ratio(g2['gtk r2'], g2['gtk r1'])} ({seconds(g2['gtk r2'])})",
         f"{ratio(g2['null r2'], g2['null r1'])} ({seconds(g2['null r2'])})",
         f"up-to-date run {seconds(g2['gtk r1'])} (null {seconds(g2['null r1'])})", "≤ 1.5x"),
    ]
    if g2wine:
        rows.append(("G2", "the same under Wine (GDI)",
                     f"{ratio(g2wine['gtk r2'], g2wine['gtk r1'])} ({seconds(g2wine['gtk r2'])})",
                     f"{ratio(g2wine['null r2'], g2wine['null r1'])} "
                     f"({seconds(g2wine['null r2'])})",
                     f"up-to-date run {seconds(g2wine['gtk r1'])} "
                     f"(null {seconds(g2wine['null r1'])})", "≤ 2x"))
    rows.append(record_row(r1))
    rows += [
        ("G3", "1 GiB download, verified and renamed",
         f"{ratio(g3['gtk'], g3['curl'])} ({seconds(g3['gtk'])})",
         f"{ratio(g3['null'], g3['curl'])} ({seconds(g3['null'])})",
         f"`curl -o` {seconds(g3['curl'])}; `httpRequest` alone {ratio(g3['alone'], g3['curl'])}",
         "≤ 1x"),
        ("G3", "the same, flushed before the record",
         f"{ratio(g3['gtk'], g3['durable'])}", f"{ratio(g3['null'], g3['durable'])}",
         f"`curl -o FILE && sync FILE` {seconds(g3['durable'])}", "cost of the flush"),
    ]
    if install:
        rows.append(("D1", "first install, 20,000 files / 2 GiB, flushed before the record",
                     f"{ratio(install['gtk'], install['curl'])} ({seconds(install['gtk'])})",
                     f"{ratio(install['null'], install['curl'])} ({seconds(install['null'])})",
                     f"`curl -K` one connection, then `sync -f` {seconds(install['curl'])}",
                     "cost of the flush"))
    if signed_goals:
        s = signed_goals
        rows += [
            ("S1", "signed 1 GiB download, SHA-256 as it arrives, flushed (GTK)",
             f"{ratio(s['download'], s['curl'])} ({seconds(s['download'])})", "",
             f"`curl -o FILE && sha256sum FILE` {seconds(s['curl'])}", "≤ 1x"),
            ("S2", "up-to-date run of the 20,000 files, signed (GTK)",
             f"{ratio(s['signed'], s['plain'])} ({seconds(s['signed'])})", "",
             f"the same run unsigned {seconds(s['plain'])}", "≤ 1x"),
        ]
    rows += network_rows(network, network_wine, resumed, dropped, capped, http2)
    for size, label in ((1 << 24, "16 MiB"), (1 << 16, "64 KiB")):
        ours = g4memory[("launcherCrc", size)]
        theirs = g4memory[("libdeflateCrc", size)]
        rows.append(("G4", f"CRC-32 in memory, {label} buffer",
                     f"{ours / 1e9:.1f} GB/s", "",
                     f"libdeflate {theirs / 1e9:.1f} GB/s: {ours / theirs:.2f}x its speed",
                     "≥ libdeflate"))
    rows.append(("G4", "whole cached 1 GiB file hashed", ratio(g4file["crc"], g4file["cat"]), "",
                 f"`cat` {seconds(g4file['cat'])}", "≤ 1.3x"))
    core = max(max(g1["null"].peak_kib), max(g3["null"].peak_kib),
               max(g2["null r1"].peak_kib), max(g2["null r2"].peak_kib))
    gtk = max(max(g1["gtk"].peak_kib), max(g3["gtk"].peak_kib), max(g2["gtk r2"].peak_kib))
    memory = f"GTK launcher {mib(gtk)} (GTK adds {mib(gtk - core)})"
    if g2wine:
        wine = max(g2wine["gtk r1"].peak_kib + g2wine["gtk r2"].peak_kib)
        wine_null = max(g2wine["null r1"].peak_kib + g2wine["null r2"].peak_kib)
        memory += (f"; under Wine: launcher {mib(wine)}, headless {mib(wine_null)} "
                   f"(Wine adds {mib(wine_null - core)}, GDI {mib(wine - wine_null)})")
    rows.append(("G5", "peak memory through G1-G3 (G2 under Wine)", "", mib(core), memory,
                 "≤ 24 MiB"))

    print_table(rows, runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-wine", action="store_true", help="leave out G2 under Wine")
    parser.add_argument("--no-network", action="store_true",
                        help="leave out N1-N3, the installs over a 50 ms round trip")
    parser.add_argument("--no-signed", action="store_true",
                        help="leave out S1 and S2, the signed releases")
    parser.add_argument("--no-install", action="store_true",
                        help="leave out D1, the first install of 20,000 files (minutes a run)")
    parser.add_argument("--only-record", action="store_true",
                        help="run R1 alone (the record cut before the first change)")
    parser.add_argument("--only-deltas", action="store_true",
                        help="run D2-D5 alone (updates of a 256 MiB file by ranges; publish "
                             "with block indexes against without)")
    parser.add_argument("--no-publish", action="store_true",
                        help="with --only-deltas, leave out D5")
    parser.add_argument("--only-publish", action="store_true",
                        help="with --only-deltas, run D5 alone")
    parser.add_argument("--only-self-update", action="store_true",
                        help="run K1 alone (also under Wine unless --no-wine)")
    parser.add_argument("--only-network", action="store_true",
                        help="run N1-N3 alone (N1 also under Wine unless --no-wine)")
    parser.add_argument("--only-http2", action="store_true",
                        help="run N1h alone (N1 over https and HTTP/2; as root)")
    args = parser.parse_args()
    if args.only_network or args.only_http2:
        only_network(args)
        return
    if args.only_record:
        only_record(args)
        return
    if args.only_deltas:
        only_deltas(args)
        return
    if args.only_self_update:
        only_self_update(args)
        return
    build("linux-release")
    if not args.no_signed:
        build("linux-signed")
    if not args.no_wine:
        build("windows-release")
    data = make_data()
    STORE.chmod(0o755)  # nginx's workers may run as another user
    with Nginx(STORE) as nginx, Xvfb() as display:
        env = dict(display.env, KELVARD_UPDATER_URL=nginx.url + "/updater")
        print("G1 ...", file=sys.stderr)
        g1 = first_check(data, nginx, env, args.runs)
        print("G2 ...", file=sys.stderr)
        home = WORK / "linux-files"
        g2 = revision_bump(data, nginx, env, args.runs, home,
                           [str(home / "kelvard-launcher")], [str(home / "kelvard-headless")])
        g2wine = None
        if not args.no_wine:
            print("G2 under Wine ...", file=sys.stderr)
            g2wine = wine_bump(data, nginx, args.runs)
        print("R1 ...", file=sys.stderr)
        r1 = record_before_change(data, nginx, env, args.runs)
        print("G3 ...", file=sys.stderr)
        g3 = download(data, nginx, env, args.runs)
        signed_goals = None
        if not args.no_signed:
            print("S1, S2 ...", file=sys.stderr)
            signed_goals = signed(data, nginx, env, args.runs)
        network = network_wine = resumed = dropped = capped = http2 = None
        if not args.no_network:
            print("N1 ...", file=sys.stderr)
            network = network_install(nginx, env, args.runs)
            print("N1h ...", file=sys.stderr)
            http2 = http2_install(dict(display.env), args.runs)
            if not args.no_wine:
                print("N1 under Wine ...", file=sys.stderr)
                network_wine = wine_network(nginx, args.runs)
            print("N2, N3 ...", file=sys.stderr)
            resumed = resumed_download(nginx, env)
            dropped = dropped_install(nginx, env)
            print("N4 ...", file=sys.stderr)
            capped = capped_download(nginx, env, args.runs)
        install = None
        if not args.no_install:
            print("D1 ...", file=sys.stderr)
            install = first_install(data, nginx, env, args.runs)
    print("G4 ...", file=sys.stderr)
    g4file = whole_file(args.runs)
    g4memory = crc_in_memory(args.runs)
    report(g1, g2, g2wine, r1, g3, install, signed_goals, network, network_wine, resumed, dropped,
           capped, http2, g4file, g4memory, args.runs)


if __name__ == "__main__":
    main()

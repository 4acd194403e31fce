"""End-to-end tests of the Windows launcher executable under Wine on a private X display.

The launcher is copied into a fresh directory per test (Wine sees it under Z:), with its
"client" directory beside it. nginx on 127.0.0.1 serves the file store and the updater's
catalog. The game client is tests/support/windows/fake_game.c, which records its command line and
working directory; tar.exe is the stand-in of tests/support/windows/tar_standin.c.

Run: /usr/bin/python3 -m unittest tests/e2e/test_windows.py -v
The executable comes from KELVARD_LAUNCHER_EXE, by default
build/windows-release/src/window/KelvardLauncher.exe. Screenshots land in build/artefacts/.
"""
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zipfile
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import release  # noqa: E402
import self_updates  # noqa: E402
import stalls  # noqa: E402
import transfers  # noqa: E402
from authenticode import SIGNER_A, SIGNER_B, Signers  # noqa: E402
from counting_proxy import CountingProxy  # noqa: E402
from hanging import HangingServer  # noqa: E402
from nginx import Nginx  # noqa: E402
from scripted import ScriptedServer  # noqa: E402
from sharpness import ink_rows, scaled, scaled_box, stretched, transition_width  # noqa: E402
from wine import WinePrefix, wait_for, windows_path  # noqa: E402
from xvfb import Xvfb, rgb  # noqa: E402

EXE = Path(os.environ.get("KELVARD_LAUNCHER_EXE",
                          ROOT / "build" / "windows-release" / "src" / "window" / "KelvardLauncher.exe"))
PROBE = Path(os.environ.get("KELVARD_WINDOW_PROBE_EXE", EXE.parent / "kelvard-window-probe.exe"))
# A launcher built to trust only the tests' release key (tests/support/keys), and the Linux
# release command that signs with it.
SIGNED_EXE = Path(os.environ.get("KELVARD_SIGNED_LAUNCHER_EXE",
                                 ROOT / "build/windows-signed/src/window/KelvardLauncher.exe"))
RELEASE = Path(os.environ.get("KELVARD_RELEASE", ROOT / "build/linux-release/src/release/kelvard-release"))
KEYS = ROOT / "tests" / "support" / "keys"
ARTEFACTS = ROOT / "build" / "artefacts"

RUN_TIMEOUT = 120  # a whole launcher run, Wine start-up included
WINDOW_TIMEOUT = 60  # until the launcher window (or the message box) is mapped

BACKGROUND, PANEL = rgb(0x00141516), rgb(0x00222324)
GOLD, GOLD_DARK, TRACK = rgb(0x0037AFD4), rgb(0x002F6A8B), rgb(0x0026282A)
TEXT = rgb(0x00D9E4E8)
WIDTH, HEIGHT = 520, 240
TRACK_BOX = (24, 152, 496, 166)  # left, top, right (exclusive), bottom (exclusive)

PREFIX = None
DISPLAY = None


def setUpModule():
    global PREFIX, DISPLAY
    if not EXE.is_file():
        raise RuntimeError(f"launcher executable not found: {EXE} "
                           "(build the windows-release preset or set KELVARD_LAUNCHER_EXE)")
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    PREFIX = unittest.enterModuleContext(WinePrefix())
    DISPLAY = start_display()
    unittest.addModuleCleanup(DISPLAY.__exit__, None, None, None)


def start_display(attempts: int = 3) -> Xvfb:
    """A private X display; another suite may grab the same free display number at once."""
    for attempt in range(attempts):
        try:
            return Xvfb().__enter__()
        except RuntimeError:
            if attempt == attempts - 1:
                raise
            time.sleep(1)


def file_gets(nginx: Nginx) -> list:
    return [line for line in nginx.access_log().splitlines() if '"GET ' in line]


# --- the window on screen ---------------------------------------------------------------------

def find_client_origin(image, dpi: int = 96):
    """Top-left screen pixel of the launcher's client area at `dpi`, found by its gold rule: the
    only run of exactly 520 gold pixels (scaled), lying on client rows 88 to 90 (scaled). None
    when not on screen."""
    width = image.size[0]
    data = image.tobytes()
    wide, top = scaled(WIDTH, dpi), scaled(88, dpi)
    rule = bytes(GOLD) * wide
    start = data.find(rule)
    while start >= 0:
        if start % 3 == 0:
            x, y = (start // 3) % width, (start // 3) // width
            pixels = image.load()
            if (x + wide <= width and y >= top and (x == 0 or pixels[x - 1, y] != GOLD)
                    and (x + wide == width or pixels[x + wide, y] != GOLD)):
                return x, y - top
        start = data.find(rule, start + 1)
    return None


def expected_pixel(x: int, y: int, fill: int, dpi: int = 96):
    """The colour the client pixel (x, y) must have with a bar fill of `fill` pixels at `dpi`,
    or None where text or the icon may be drawn. Every 96 DPI edge is scaled as the window
    scales it."""
    def inside(box):
        box = scaled_box(box, dpi)
        return box[0] <= x < box[2] and box[1] <= y < box[3]
    if y < scaled(88, dpi):
        return None if inside((24, 20, 72, 68)) or inside((86, 18, 500, 76)) else PANEL
    if y < scaled(91, dpi):
        return GOLD
    if y < scaled(92, dpi):
        return GOLD_DARK
    if inside(TRACK_BOX):
        return GOLD if x < scaled(TRACK_BOX[0], dpi) + fill else TRACK
    texts = [(24, 112, 496, 140), (24, 174, 496, 196), (24, 174, 440, 220)]
    return None if any(inside(box) for box in texts) else BACKGROUND


def window_mismatches(image, origin, fill: int, dpi: int = 96) -> list:
    """Every client pixel whose colour differs from the layout with the given fill, as
    (x, y, seen, expected), client coordinates."""
    pixels = image.load()
    wrong = []
    for y in range(scaled(HEIGHT, dpi)):
        for x in range(scaled(WIDTH, dpi)):
            want = expected_pixel(x, y, fill, dpi)
            seen = pixels[origin[0] + x, origin[1] + y]
            if want is not None and seen != want:
                wrong.append((x, y, seen, want))
    return wrong


def bar_fill(image, origin, dpi: int = 96) -> int:
    """How many pixels of the track's middle row are gold, counted from its left end."""
    pixels = image.load()
    left, top, right, bottom = scaled_box(TRACK_BOX, dpi)
    row = origin[1] + (top + bottom) // 2
    fill = 0
    while left + fill < right and pixels[origin[0] + left + fill, row] == GOLD:
        fill += 1
    return fill


def fill_for(percent: int, dpi: int = 96) -> int:
    left, _, right, _ = scaled_box(TRACK_BOX, dpi)
    return percent * (right - left) // 100


def has_text(image, origin, box) -> bool:
    """Whether anything but the background colour was drawn inside `box` (client coordinates)."""
    crop = image.crop((origin[0] + box[0], origin[1] + box[1], origin[0] + box[2], origin[1] + box[3]))
    return any(colour != BACKGROUND for _, colour in crop.getcolors(crop.size[0] * crop.size[1]))


# --- the launcher under test ------------------------------------------------------------------

class LauncherCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kelvard-win-"))
        self.tmp.chmod(0o755)  # nginx's workers run as another user
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.launcher_dir = self.tmp / "Kelvard Launcher"  # a space, as under Program Files
        self.launcher_dir.mkdir()
        self.exe = self.launcher_dir / "KelvardLauncher.exe"
        shutil.copyfile(EXE, self.exe)
        self.client = self.launcher_dir / "client"
        self.store = self.tmp / "store"
        self.store.mkdir()
        self.game = PREFIX.tools["fake_game"].read_bytes()
        # Leftover Wine processes (a box nobody dismissed, a game) must not outlive the test.
        self.addCleanup(PREFIX.stop_server)

    def serve(self, rate: int = 0) -> Nginx:
        nginx = Nginx(self.store, rate)
        self.enterContext(nginx)
        return nginx

    def publish_with_command(self, nginx: Nginx, revision: str, files: dict, *extra):
        """Publishes `files` and the game with kelvard-release publish (block indexes and all)
        into the store, and makes its answer the updater's."""
        source = self.tmp / ("release-" + revision)
        release.write_store(source, {**files, "kelvard.exe": self.game})
        done = subprocess.run([str(RELEASE), "publish", str(source), "--store", str(self.store),
                               "--url", nginx.url, "--revision", revision, *map(str, extra)],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        shutil.copyfile(self.store / "current.json", self.store / "catalog.json")
        return self.store / "releases" / revision / "files"

    def publish(self, nginx: Nginx, revision: str, files: dict, game: bytes = None, missing=(), error=""):
        """Writes `files` (path -> bytes) to the store and the catalog that lists them, then the
        game executable as the "binary" entry; `missing` names entries listed but not stored."""
        listed = release.write_store(self.store, files)
        listed += [(path, "1234abcd") for path in missing]
        game = self.game if game is None else game
        (self.store / "kelvard.exe").write_bytes(game)
        (self.store / "catalog.json").write_text(
            release.catalog_json(nginx.url, revision, listed, ("kelvard.exe", release.crc_hex(game)), error))

    def start(self, updater_url: str, args=()):
        return PREFIX.start(self.exe, args, display=DISPLAY.display,
                            env={"KELVARD_UPDATER_URL": updater_url})

    def run_launcher(self, updater_url: str, args=()) -> int:
        return PREFIX.wait(self.start(updater_url, args), RUN_TIMEOUT)

    def launcher_window(self, process) -> str:
        """Id of the launcher's window, once it is mapped."""
        window = DISPLAY.find_window("Kelvard", WINDOW_TIMEOUT)
        if window is None:
            self.screenshot("windows-no-window.png")
            windows = DISPLAY.xdotool("search", "--name", ".").split()
            self.fail(f"no launcher window; launcher exit code {process.poll()}; windows: "
                      + ", ".join(f"{w} {DISPLAY.xdotool('getwindowname', w).strip()!r}" for w in windows)
                      + "\nWine's last words:\n" + PREFIX.log_tail())
        return window

    def window_ids(self) -> list:
        return DISPLAY.xdotool("search", "--onlyvisible", "--name", "^Kelvard$").split()

    def wait_for_box(self, launcher_window: str, timeout: float = WINDOW_TIMEOUT) -> str:
        """Id of the message box: a second visible window titled "Kelvard"."""
        boxes = wait_for(lambda: [i for i in self.window_ids() if i != launcher_window], timeout)
        self.assertTrue(boxes, "no message box appeared")
        return boxes[0]

    def dismiss(self, box: str):
        DISPLAY.xdotool("windowfocus", "--sync", box)
        DISPLAY.xdotool("key", "Return")

    def screenshot(self, name: str):
        return DISPLAY.screenshot(ARTEFACTS / name)

    def wait_for_bar(self, fill_ok, name: str, dpi: int = 96):
        """Takes screenshots until the window shows a bar whose fill satisfies `fill_ok`;
        returns (image, origin, fill) of the last one."""
        image = origin = fill = None
        deadline = time.monotonic() + WINDOW_TIMEOUT
        while time.monotonic() < deadline:
            image = self.screenshot(name)
            origin = find_client_origin(image, dpi)
            if origin is not None:
                fill = bar_fill(image, origin, dpi)
                if fill_ok(fill):
                    break
            time.sleep(0.3)
        self.assertIsNotNone(origin, "launcher window not found on screen")
        return image, origin, fill

    def assert_window(self, image, origin, fill: int, dpi: int = 96):
        wrong = window_mismatches(image, origin, fill, dpi)
        self.assertEqual(wrong[:10], [], f"{len(wrong)} pixels differ from the layout")
        self.assertTrue(has_text(image, origin, scaled_box((24, 112, 496, 140), dpi)), "no status line drawn")
        self.assertTrue(has_text(image, origin, scaled_box((440, 174, 496, 196), dpi)), "no percentage drawn")

    def assertEndedByTheClose(self, process, within: float):
        """A closed launcher ends within `within` seconds with exit code 0, and leaves no
        failure box, no record and no started game."""
        try:
            code = PREFIX.wait(process, within)
        except subprocess.TimeoutExpired:
            self.fail(f"the launcher was still running {within} s after the close")
        self.assertEqual(code, 0)
        self.assertEqual(self.window_ids(), [], "no failure box")
        self.assertEqual(self.state_files(), (None, None))
        self.assertFalse((self.client / "game-record.txt").exists(), "the game is not started")

    def read_record(self) -> list:
        record = self.client / "game-record.txt"
        text = wait_for(lambda: record.is_file() and record.read_bytes().count(b"\n") == 2
                        and record.read_text(encoding="utf-8"), 30)
        self.assertTrue(text, "the game was not started")
        return text.splitlines()

    def place_launcher(self, *folders: str):
        """Puts the launcher into `folders` below the test's directory instead."""
        self.launcher_dir = self.tmp.joinpath(*folders)
        self.launcher_dir.mkdir(parents=True)
        self.exe = self.launcher_dir / "KelvardLauncher.exe"
        shutil.copyfile(EXE, self.exe)
        self.client = self.launcher_dir / "client"

    def last_run_log(self) -> str:
        text = (self.launcher_dir / "launcher-log.txt").read_bytes().decode()
        return text[text.rindex("==== "):]

    def state_files(self) -> tuple:
        def read(name):
            path = self.client / name
            return path.read_bytes() if path.exists() else None
        return read("updater-revision.txt"), read("updater-verified.txt")


FRESH_FILES = {
    "scripts/start.txt": b"start\n" * 50,
    "scripts/config/options.ini": b"",
    "packages/data-base.zip": release.zip_bytes({"notes/welcome.txt": b"T" * 4000, "maps/world.map": os.urandom(3000)}),
    "packages/things-x.zip": release.zip_bytes({"x.bin": b"x-data", "models/x.bin": os.urandom(2000), "empty/": b""}, stored=True),
    "packages/sounds-y.zip": release.zip_bytes({"y.ogg": os.urandom(5000), "music/theme.ogg": b"\0" * 7000}),
}

UNPACKED = {
    "data/notes/welcome.txt": ("packages/data-base.zip", "notes/welcome.txt"),
    "data/maps/world.map": ("packages/data-base.zip", "maps/world.map"),
    "data/things/x/x.bin": ("packages/things-x.zip", "x.bin"),
    "data/things/x/models/x.bin": ("packages/things-x.zip", "models/x.bin"),
    "data/sounds/y/y.ogg": ("packages/sounds-y.zip", "y.ogg"),
    "data/sounds/y/music/theme.ogg": ("packages/sounds-y.zip", "music/theme.ogg"),
}


class InstallTest(LauncherCase):
    def test_a_release_published_with_indexes_installs_and_updates_by_ranges(self):
        """What kelvard-release publish writes, indexes and all, installed fresh by the launcher
        without keys, then updated by the ranges its copy lacks."""
        nginx = self.serve()
        first, second = transfers.delta_releases()
        path = transfers.DELTA_PATH
        for revision, data in [("r1", first), ("r2", second)]:
            self.publish_with_command(nginx, revision, {path: data})
            before = len(nginx.access_log().splitlines())
            self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
            self.assertEqual((self.client / path).read_bytes(), data)
            made = nginx.access_log().splitlines()[before:]
            sent = sum(int(line.split('" ')[1].split()[1]) for line in made
                       if f"/releases/{revision}/files/{path} " in line)
            if revision == "r1":
                self.assertEqual(sent, len(first), "nothing on disk: fetched whole")
            else:
                self.assertLess(sent, len(second) // 50)
                self.assertTrue(any(f"/releases/r2/blocks/{path} " in line for line in made), made)

    def install(self, nginx: Nginx):
        self.publish(nginx, "Rev-7", FRESH_FILES)
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)

    def test_fresh_install_places_files_unpacks_archives_records_state_and_starts_game(self):
        nginx = self.serve()
        self.install(nginx)
        self.assert_fresh_install(nginx, windows_path(self.client))
        self.assertEqual(len(file_gets(nginx)), len(FRESH_FILES) + 1)

    def test_client_directories_near_and_past_max_path(self):
        # Every file and archive entry lies past MAX_PATH (260 units); a program's name and a
        # current directory never may, so tar.exe and the game get short (8.3) names where
        # the plain ones are too long. Wine 8 cannot start a program whose long name is past
        # MAX_PATH (its CreateProcessW turns a short name back into the long one in a
        # MAX_PATH buffer), so there the launcher must say so and end with 1.
        nginx = self.serve()
        self.publish(nginx, "Rev-7", FRESH_FILES)
        for client_length, game_starts in ((245, True), (261, False)):
            with self.subTest(client_length=client_length):
                folder = f"Kelvard {client_length} "
                folder += "d" * (client_length - len(windows_path(self.tmp / folder / "client")))
                self.place_launcher(folder)
                self.assertEqual(len(windows_path(self.client)), client_length)
                process = self.start(nginx.url + "/updater")
                if not game_starts:
                    self.dismiss(self.wait_for_box(self.launcher_window(process)))
                self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 0 if game_starts else 1)
                self.assert_fresh_install(nginx, windows_path(self.client) if game_starts else None)
                PREFIX.stop_server()

    def assert_fresh_install(self, nginx: Nginx, game_directory: str):
        """What the first run of the launcher leaves behind: every file, every archive unpacked,
        the record, and the game started in `game_directory` (None: not started)."""
        for path, data in FRESH_FILES.items():
            self.assertEqual((self.client / path).read_bytes(), data, path)
        self.assertEqual((self.client / "kelvard.exe").read_bytes(), self.game)
        for path, (archive, member) in UNPACKED.items():
            with zipfile.ZipFile(io.BytesIO(FRESH_FILES[archive])) as opened:
                self.assertEqual((self.client / path).read_bytes(), opened.read(member), path)
        self.assertTrue((self.client / "data/things/x/empty").is_dir())
        self.assertEqual(list(self.client.rglob("*.part")), [])

        revision, verified = self.state_files()
        self.assertEqual(revision, b"rev-7\r\n")
        crc = {path: release.crc_hex(data) for path, data in FRESH_FILES.items()}
        expected = (f"kelvard.exe {release.crc_hex(self.game)}\r\n"
                    f"packages/data-base.zip {crc['packages/data-base.zip']}\r\n"
                    f"packages/sounds-y.zip {crc['packages/sounds-y.zip']}\r\n"
                    f"packages/things-x.zip {crc['packages/things-x.zip']}\r\n"
                    f"scripts/config/options.ini {crc['scripts/config/options.ini']}\r\n"
                    f"scripts/start.txt {crc['scripts/start.txt']}\r\n"
                    f"extract data-base.zip {crc['packages/data-base.zip']}\r\n"
                    f"extract sounds-y.zip {crc['packages/sounds-y.zip']}\r\n"
                    f"extract things-x.zip {crc['packages/things-x.zip']}\r\n")
        self.assertEqual(verified.decode(), expected)

        if game_directory is None:
            self.assertFalse((self.client / "game-record.txt").exists())
        else:
            command_line, directory = self.read_record()
            self.assertEqual(directory, game_directory)
            self.assertEqual(command_line, f'"{directory}\\kelvard.exe" --from-launcher')

    def test_second_run_is_up_to_date_and_fetches_nothing(self):
        nginx = self.serve()
        self.install(nginx)
        self.read_record()
        state = self.state_files()
        gets = len(file_gets(nginx))
        (self.client / "game-record.txt").unlink()

        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        self.assertEqual(file_gets(nginx)[gets:], [])
        self.assertEqual(nginx.access_log().count("POST /updater"), 2)
        self.assertEqual(self.state_files(), state)
        command_line, _ = self.read_record()
        self.assertTrue(command_line.endswith('\\kelvard.exe" --from-launcher'), command_line)

    def test_leftover_files_are_removed_after_an_update(self):
        nginx = self.serve()
        self.client.mkdir()
        for name in ("modules.otpkg", "mods.otpkg", "cacert.pem", "keep.me"):
            (self.client / name).write_bytes(b"old")
        self.publish(nginx, "rev-1", {"init.lua": b"init", "data-base.zip": release.zip_bytes({"d.txt": b"d"})})
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)

        self.read_record()
        left = sorted(p.name for p in self.client.iterdir() if p.is_file())
        self.assertEqual(left, ["game-record.txt", "keep.me", "kelvard.exe", "updater-lock",
                                "updater-revision.txt", "updater-verified.txt"])
        self.assertEqual((self.client / "data/d.txt").read_bytes(), b"d")
        self.assertIn(b"init.lua ", self.state_files()[1])

    def test_failed_download_shows_box_exits_1_and_keeps_no_word_on_what_it_changed(self):
        nginx = self.serve()
        self.install(nginx)
        self.read_record()
        (self.client / "game-record.txt").unlink()
        state = self.state_files()
        changed = b"print('kelvard 8')\n"
        files = dict(FRESH_FILES, **{"scripts/start.txt": changed})

        self.publish(nginx, "rev-8", files, missing=["modules/game/gone.lua"])
        process = self.start(nginx.url + "/updater")
        launcher = self.launcher_window(process)
        box = self.wait_for_box(launcher)
        DISPLAY.xdotool("windowmove", "--sync", box, "0", "0")  # keep the box off the window
        # Entry 6 of 7: its share runs from 10 + 80 * 5 / 7 = 67% over 80 / 7 = 11%; the 404's
        # body arrives with its length, so the bar ends at the share's end, 78%.
        image, origin, fill = self.wait_for_bar(lambda fill: fill == fill_for(78), "windows-failed-download.png")
        self.assertEqual(fill, fill_for(78))
        self.assert_window(image, origin, fill)
        self.assertIsNone(process.poll(), "the launcher ended while its box was open")
        self.dismiss(box)
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)

        self.assertIn('"GET /modules/game/gone.lua HTTP/1.1" 404', nginx.access_log())
        # scripts/start.txt was placed: the record names no revision and says nothing of it,
        # and of the rest only what it said before.
        revision, verified = self.state_files()
        self.assertEqual(revision, b"\r\n")
        lines = verified.split(b"\r\n")
        self.assertFalse([line for line in lines if line.startswith(b"scripts/start.txt ")])
        self.assertTrue(set(lines) <= set(state[1].split(b"\r\n")), verified)
        self.assertEqual((self.client / "scripts/start.txt").read_bytes(), changed)
        self.assertFalse((self.client / "modules/game/gone.lua").exists())
        self.assertFalse((self.client / "game-record.txt").exists())


class FailureTest(LauncherCase):
    def test_failed_extraction_shows_box_and_exits_1(self):
        nginx = self.serve()
        broken = b"PK\x03\x04 this is no zip archive"
        self.publish(nginx, "rev-1", {"packages/things-bad.zip": broken, "z.txt": b"z"})
        process = self.start(nginx.url + "/updater")
        launcher = self.launcher_window(process)
        self.dismiss(self.wait_for_box(launcher))
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)

        self.assertEqual((self.client / "packages/things-bad.zip").read_bytes(), broken)
        self.assertTrue((self.client / "data/things/bad").is_dir())  # made before tar.exe ran
        # z.txt may have been fetched ahead, but the run ends at the archive: it is not placed.
        self.assertFalse((self.client / "z.txt").exists())
        self.assertEqual(self.state_files(), (None, None))

    def test_updater_error_shows_box_and_exits_1(self):
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"a.txt": b"a"}, error="Servers are closed for maintenance")
        process = self.start(nginx.url + "/updater")
        launcher = self.launcher_window(process)
        box = self.wait_for_box(launcher)
        DISPLAY.xdotool("windowmove", "--sync", box, "0", "0")  # keep the box off the window
        image = self.screenshot("windows-updater-error.png")
        self.assertIsNone(process.poll(), "the launcher ended while its box was open")
        self.dismiss(box)
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)

        self.assertEqual(file_gets(nginx), [])
        self.assertEqual(self.state_files(), (None, None))
        self.assertTrue(self.client.is_dir())
        origin = find_client_origin(image)
        self.assertIsNotNone(origin)
        self.assertEqual(bar_fill(image, origin), fill_for(4))

    def test_closing_the_window_mid_download_exits_0_without_box(self):
        nginx = self.serve(rate=100_000)
        big = os.urandom(4_000_000)
        self.publish(nginx, "rev-1", {"big.bin": big})
        process = self.start(nginx.url + "/updater")
        launcher = self.launcher_window(process)
        part = self.client / "big.bin.part"
        self.assertTrue(wait_for(lambda: part.exists() and part.stat().st_size > 0, WINDOW_TIMEOUT))

        # Catalog of two entries: the big file's share of the bar runs from 10% to 50%.
        image, origin, fill = self.wait_for_bar(lambda fill: fill > fill_for(10), "windows-downloading.png")
        self.assertIn(fill, {fill_for(p) for p in range(10, 51)})
        self.assert_window(image, origin, fill)

        DISPLAY.xdotool("windowfocus", "--sync", launcher)
        DISPLAY.xdotool("key", "alt+F4")
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 0)
        self.assertEqual(self.window_ids(), [])
        self.assertLess(part.stat().st_size, len(big))
        self.assertFalse((self.client / "big.bin").exists())
        self.assertEqual(self.state_files(), (None, None))
        time.sleep(2)
        self.assertFalse((self.client / "game-record.txt").exists())


class OneLauncherTest(LauncherCase):
    def test_second_launcher_during_a_download_leaves_it_to_the_first(self):
        nginx = self.serve(rate=200_000)
        big = os.urandom(3_000_000)
        self.publish(nginx, "rev-1", {"big.bin": big})
        first = self.start(nginx.url + "/updater")
        self.addCleanup(PREFIX.kill, first)
        launcher = self.launcher_window(first)
        part = self.client / "big.bin.part"
        self.assertTrue(wait_for(lambda: part.exists() and part.stat().st_size > 0, WINDOW_TIMEOUT))

        # Another launcher window (the probe's, at 0%) over the first one, in the same place.
        self.assertTrue(PROBE.is_file(), f"window probe not found: {PROBE}")
        cover = PREFIX.start(PROBE, args=("0", "Probe status"), display=DISPLAY.display)
        self.addCleanup(PREFIX.kill, cover)
        self.assertTrue(wait_for(lambda: len(self.window_ids()) == 2, WINDOW_TIMEOUT))
        _, _, fill = self.wait_for_bar(lambda f: f == 0, "windows-second-before.png")
        self.assertEqual(fill, 0, "the probe's window covers the first launcher's")

        second = self.start(nginx.url + "/updater")
        self.assertEqual(PREFIX.wait(second, RUN_TIMEOUT), 0)
        self.assertIsNone(first.poll(), "the first launcher goes on")
        _, _, fill = self.wait_for_bar(lambda f: f > 0, "windows-second-after.png")
        self.assertGreater(fill, 0, "the first launcher's window was brought to the front")
        self.assertEqual(len(self.window_ids()), 2, "no box, no window of the second launcher")
        self.assertEqual(nginx.access_log().count("POST /updater"), 1, "the second asked nothing")
        log = (self.launcher_dir / "launcher-log.txt").read_bytes().decode()
        self.assertIn(") holds the installation\r\nleft the installation to the other launcher\r\n",
                      log[log.rindex("==== "):], "the second says why it left")

        self.assertEqual(PREFIX.wait(first, RUN_TIMEOUT), 0)
        self.assertEqual((self.client / "big.bin").read_bytes(), big)
        self.assertFalse(part.exists())
        self.assertEqual(self.state_files()[0], b"rev-1\r\n")
        self.read_record()
        self.assertEqual(len(file_gets(nginx)), 2)  # big.bin and the game, once each


class TrickleTest(stalls.StallChecks, LauncherCase):
    def test_a_file_that_trickles_ends_the_run_like_a_silent_server(self):
        # WinHTTP's time-outs, per receive, never fire on a trickle, and under Wine not even on
        # a server that never answers; the launcher's own rule (under 1 KiB in a minute, from
        # the last bytes of any server, across retries) ends both within a minute.
        self.assertStallsEndWithinAMinute()

    def run_to_the_box(self, updater: str) -> float:
        process = self.start(updater)
        window = self.launcher_window(process)
        box = self.wait_for_box(window, stalls.STALL_SECONDS + 3 * stalls.MARGIN)
        seen = time.time()
        self.dismiss(box)
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
        return seen

    def launcher_log(self) -> str:
        text = (self.launcher_dir / "launcher-log.txt").read_text()
        return text[text.rindex("==== "):]


class FaultTest(LauncherCase):
    """Hostile releases and faults: the run ends with the box and exit code 1 within the time
    limit, writes nothing outside the client directory, and the next run heals."""

    def beside_client(self) -> list:
        return sorted(str(p.relative_to(self.launcher_dir)) for p in self.launcher_dir.rglob("*")
                      if p != self.client and self.client not in p.parents
                      and p.name != "launcher-log.txt")

    def run_fails(self, updater_url: str, env: dict = None):
        process = PREFIX.start(self.exe, display=DISPLAY.display,
                               env={"KELVARD_UPDATER_URL": updater_url, **(env or {})})
        launcher = self.launcher_window(process)
        boxes = wait_for(lambda: [i for i in self.window_ids() if i != launcher], WINDOW_TIMEOUT)
        if not boxes:
            self.screenshot("windows-fault-no-box.png")
        self.assertTrue(boxes, f"no message box appeared (exit code {process.poll()})")
        self.dismiss(boxes[0])
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
        self.assertFalse((self.client / "game-record.txt").exists(), "the game was started")

    def test_device_names_are_refused_without_hanging(self):
        nginx = self.serve()
        before = self.beside_client()
        for name in ("COM1", "sub/COM1.txt", "lpt9.log", "AUX"):
            with self.subTest(name):
                self.publish(nginx, "rev-1", {name: b"device", "a.txt": b"a"})
                self.run_fails(nginx.url + "/updater")
                self.assertNotIn(f"GET /{name}", nginx.access_log())
                self.assertEqual(self.state_files(), (None, None))
                self.assertEqual(self.beside_client(), before)
        self.publish(nginx, "rev-1", {"a.txt": b"a"})
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        self.assertEqual((self.client / "a.txt").read_bytes(), b"a")

    def test_folder_name_with_an_unpaired_surrogate_fails_safely(self):
        # The launcher is told it lies in "Kelvard Launcher \uD800" (see surrogate_start.c):
        # a folder Wine cannot make, so the run fails (at the lock it takes first), with the
        # box and exit code 1, never with an exception. Nothing lands beside the launcher's
        # real place. A download target so named is the HTTP tests' case.
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"a.txt": b"a"})
        process = PREFIX.start(PREFIX.tools["surrogate_start"], args=(windows_path(self.exe),),
                               display=DISPLAY.display, env={"KELVARD_UPDATER_URL": nginx.url + "/updater"})
        self.dismiss(self.wait_for_box(self.launcher_window(process)))
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
        self.assertEqual(sorted(p.name for p in self.tmp.rglob("*") if "store" not in p.parts),
                         ["Kelvard Launcher", "KelvardLauncher.exe"])

    def test_cut_updater_answer_fails_and_the_whole_answer_then_installs(self):
        with ScriptedServer(self.store) as server:
            files = {"a.txt": b"a", "b.txt": b"b", "c.txt": b"c"}
            listed = release.write_store(self.store, files)
            (self.store / "kelvard.exe").write_bytes(self.game)
            whole = release.catalog_json(server.url, "rev-2", listed,
                                         ("kelvard.exe", release.crc_hex(self.game)))
            cut = whole.index('"b.txt"')
            # Wine's WinHTTP reads on past a short Content-Length until the connection closes,
            # so the answer is cut by the server itself, with and without a matching length.
            for name, fault in [("closed without a length", {"length": None, "cut": cut}),
                                ("a length that matches the cut", {"length": str(cut), "cut": cut})]:
                with self.subTest(name):
                    server.configure(whole, fault)
                    self.run_fails(server.url + "/updater")
                    self.assertEqual(self.state_files(), (None, None))
            server.configure(whole)
            self.assertEqual(self.run_launcher(server.url + "/updater"), 0)
            for path, data in files.items():
                self.assertEqual((self.client / path).read_bytes(), data, path)

    def test_unpacking_stopped_half_way_is_done_again_by_the_next_run(self):
        nginx = self.serve()
        entries = {f"maps/m{i:02}.map": bytes([i]) * 1000 for i in range(40)}
        self.publish(nginx, "rev-1", {"data-base.zip": release.zip_bytes(entries)})
        process = PREFIX.start(self.exe, display=DISPLAY.display,
                               env={"KELVARD_UPDATER_URL": nginx.url + "/updater",
                                    "KELVARD_TEST_TAR_ENTRY_DELAY_MS": "100"})
        maps = self.client / "data" / "maps"
        self.assertTrue(wait_for(lambda: maps.is_dir() and len(list(maps.iterdir())) >= 3,
                                 WINDOW_TIMEOUT), "the unpacking did not start")
        PREFIX.kill(process)
        PREFIX.stop_server()  # tar.exe goes with the launcher, as in a power cut
        self.assertLess(len(list(maps.iterdir())), len(entries))
        self.assertEqual(self.state_files(), (None, None))

        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        for name, data in entries.items():
            self.assertEqual((self.client / "data" / name).read_bytes(), data, name)

    def test_tar_ends_with_the_launcher_however_it_ends(self):
        """tar.exe runs in a job that ends with the launcher: a closed window or a killed
        launcher leaves no tar.exe writing on beside the next launcher."""
        nginx = self.serve()
        entries = {f"maps/m{i:02}.map": bytes([i]) * 1000 for i in range(40)}
        self.publish(nginx, "rev-1", {"data-base.zip": release.zip_bytes(entries)})
        maps = self.client / "data" / "maps"

        def close_window(process, launcher):
            DISPLAY.xdotool("windowfocus", "--sync", launcher)
            DISPLAY.xdotool("key", "alt+F4")

        def kill_launcher(process, launcher):
            os.kill(process.pid, signal.SIGKILL)  # the launcher's own process, not its group

        for way, end, code in (("window closed", close_window, 0),
                               ("launcher killed", kill_launcher, -signal.SIGKILL)):
            with self.subTest(way):
                shutil.rmtree(self.client, ignore_errors=True)
                process = PREFIX.start(self.exe, display=DISPLAY.display,
                                       env={"KELVARD_UPDATER_URL": nginx.url + "/updater",
                                            "KELVARD_TEST_TAR_ENTRY_DELAY_MS": "300"})
                launcher = self.launcher_window(process)
                self.assertTrue(wait_for(lambda: maps.is_dir() and len(list(maps.iterdir())) >= 3,
                                         WINDOW_TIMEOUT), "the unpacking did not start")
                self.assertTrue(PREFIX.processes("tar.exe"), "no tar.exe seen while it unpacks")
                end(process, launcher)
                self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), code)
                # The stand-in would take some ten seconds more to finish on its own.
                self.assertTrue(wait_for(lambda: not PREFIX.processes("tar.exe"), 5),
                                "tar.exe outlived the launcher")
                unpacked = {p.name: p.stat().st_size for p in maps.iterdir()}
                time.sleep(1)
                self.assertEqual({p.name: p.stat().st_size for p in maps.iterdir()}, unpacked,
                                 "written after the launcher ended")
                self.assertLess(len(unpacked), len(entries))
                self.assertEqual(self.state_files(), (None, None))
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        for name, data in entries.items():
            self.assertEqual((self.client / "data" / name).read_bytes(), data, name)


class LogTest(LauncherCase):
    """launcher-log.txt beside KelvardLauncher.exe: what support reads."""

    def test_the_log_names_a_missing_file_and_a_file_held_by_the_game(self):
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"data/held.bin": b"old"}, missing=("gone.txt",))
        self.assertEqual(self.run_fails_quietly(nginx), 1)
        log = self.last_run_log()
        self.assertRegex(log.splitlines()[0], r"^==== .* UTC, Kelvard launcher \d+\.\d+\.\d+, "
                                              r"Windows \d+\.\d+\.\d+ x64 under Wine ")
        self.assertIn(f"cannot download gone.txt from {nginx.url}/gone.txt: HTTP 404 from "
                      f"{nginx.url}/gone.txt", log)

        # The game holds its file open while the launcher brings a new one.
        self.publish(nginx, "rev-2", {"data/held.bin": b"new"})
        holder = PREFIX.start(PREFIX.tools["hold_file"],
                              args=(windows_path(self.client / "data/held.bin"), "60"))
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertTrue(wait_for((self.client / "data/held.bin.held").exists, WINDOW_TIMEOUT))
        self.assertEqual(self.run_fails_quietly(nginx), 1)
        log = self.last_run_log()
        self.assertIn("cannot download data/held.bin from", log)
        self.assertIn("the file arrived whole; cannot put the file in place:", log)
        self.assertIn("(error 32)", log)  # ERROR_SHARING_VIOLATION: used by another process
        self.assertEqual((self.client / "data/held.bin").read_bytes(), b"old")

    def test_no_password_or_token_reaches_the_log_or_the_window(self):
        with ScriptedServer(self.store) as server:
            server.configure("", {"status": 503})
            process = self.start(server.url.replace("http://", "http://user:PASSWORD@")
                                 + "/updater?token=SECRET")
            self.dismiss(self.wait_for_box(self.launcher_window(process)))
            self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
        log = self.last_run_log()
        self.assertIn(f"updater: {server.url}/updater\r\n", log)
        self.assertIn(f"failed: HTTP 503 from {server.url}/updater\r\n", log)  # the window's words
        for secret in ("user:", "PASSWORD", "token", "SECRET"):
            self.assertNotIn(secret, log)

    def run_fails_quietly(self, nginx) -> int:
        """A run that fails: its box dismissed; returns the exit code."""
        process = self.start(nginx.url + "/updater")
        self.dismiss(self.wait_for_box(self.launcher_window(process)))
        return PREFIX.wait(process, RUN_TIMEOUT)


class SignedReleaseTest(LauncherCase):
    """The launcher built with the tests' key takes only what that key signed."""

    def setUp(self):
        super().setUp()
        for program in (SIGNED_EXE, RELEASE):
            if not program.is_file():
                self.fail(f"{program} is missing: build the windows-signed and linux-release presets")
        shutil.copyfile(SIGNED_EXE, self.exe)

    def publish_signed(self, nginx: Nginx, files: dict, stored: dict = None, sign: bool = True):
        """The release in the store, `stored` in place of some files after it was signed."""
        source = self.tmp / "release"
        shutil.rmtree(source, ignore_errors=True)
        release.write_store(source, {**files, "kelvard.exe": self.game})
        signing = ["--key", KEYS / "release-key.pem", "--serial", "3"] if sign else []
        done = subprocess.run([str(RELEASE), "catalog", str(source), "--url", nginx.url,
                               "--revision", "s3", *map(str, signing)], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        release.write_store(self.store, {**files, **(stored or {}), "kelvard.exe": self.game})
        (self.store / "catalog.json").write_bytes(done.stdout)

    def test_a_signed_release_installs_and_nothing_else_is_taken(self):
        nginx = self.serve()
        files = {"models/alpha.bin": os.urandom(4096), "maps/world.map": b"map"}
        forged = release.same_crc_other_bytes(files["models/alpha.bin"])
        for name, stored, sign, code in [("a file with the same CRC", {"models/alpha.bin": forged}, True, 1),
                                         ("no signature", None, False, 1),
                                         ("signed as published", None, True, 0)]:
            with self.subTest(name):
                self.publish_signed(nginx, files, stored, sign)
                if code == 0:
                    self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
                else:
                    process = self.start(nginx.url + "/updater")
                    self.dismiss(self.wait_for_box(self.launcher_window(process)))
                    self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
                self.assertEqual((self.client / "updater-revision.txt").exists(), code == 0)
        self.assertEqual((self.client / "models/alpha.bin").read_bytes(), files["models/alpha.bin"])
        self.assertEqual((self.client / "updater-serial.txt").read_text().strip(), "3")
        log = (self.launcher_dir / "launcher-log.txt").read_text()
        self.assertIn("SHA-256 ", log)
        self.assertIn("the answer carries no signature", log)
        self.assertIn("signed by the publisher, serial 3", log)


    def test_an_indexed_file_comes_by_ranges_and_is_placed_only_by_its_signed_digest(self):
        nginx = self.serve()
        log_lines = []

        def publish(revision, files, forged):
            placed = self.publish_with_command(nginx, revision, files,
                                               "--key", KEYS / "release-key.pem")
            if forged is not None:
                (placed / transfers.DELTA_PATH).write_bytes(forged)

        def succeeds():
            log_lines[:] = [len(nginx.access_log().splitlines())]
            self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)

        def fails():
            log_lines[:] = [len(nginx.access_log().splitlines())]
            process = self.start(nginx.url + "/updater")
            self.dismiss(self.wait_for_box(self.launcher_window(process)))
            self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)

        def served(revision):
            return sum(int(line.split('" ')[1].split()[1])
                       for line in nginx.access_log().splitlines()[log_lines[0]:]
                       if f"/releases/{revision}/files/{transfers.DELTA_PATH} " in line)

        transfers.assertSignedByRanges(self, publish, succeeds, fails, served)


class PlayersMachineTest(LauncherCase):
    """What a player's own machine holds: answers of any shape, `find .` lists, a folder at a
    state file, a file damaged after it was recorded."""

    def test_whole_answers_of_any_shape_and_current_elements_install(self):
        with ScriptedServer(self.store) as server:
            listed = release.write_store(self.store, {"data/x.png": b"x"})
            (self.store / "kelvard.exe").write_bytes(self.game)
            binary = '"binary":{"file":"kelvard.exe","checksum":"%s"}' % release.crc_hex(self.game)
            url = '"url":"%s"' % server.url
            for n, answer in enumerate([
                    '{%s,"files":[],"revision":"R%d",%s}',
                    '{%s,"revision":"R%d",%s,"files":null}',
                    '{%s,"revision":"R%d",%s,"files":{"./data/./x.png":"' + listed[0][1] + '"}}']):
                with self.subTest(answer):
                    server.configure(answer % (binary, n, url))
                    self.assertEqual(self.run_launcher(server.url + "/updater"), 0)
                    self.assertEqual(self.state_files()[0], b"r%d\r\n" % n)
            self.assertEqual((self.client / "data/x.png").read_bytes(), b"x")
            self.assertFalse(any(p.name == "." for p in self.client.rglob("*")))

    def test_folder_at_a_state_file_is_the_players(self):
        nginx = self.serve()
        (self.client / "updater-verified.txt").mkdir(parents=True)
        (self.client / "updater-verified.txt" / "notes.txt").write_bytes(b"mine")
        self.publish(nginx, "rev-1", {"a.txt": b"a"})
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        self.read_record()
        self.assertEqual((self.client / "updater-verified.txt" / "notes.txt").read_bytes(), b"mine")
        self.assertEqual((self.client / "a.txt").read_bytes(), b"a")
        self.assertFalse((self.client / "updater-revision.txt").exists())

    def test_a_read_only_client_directory_or_a_folder_at_the_lock_never_stops_a_run(self):
        """A player who may only read the installation (under Program Files, a read-only share)
        locks its lock file all the same; a folder at its name leaves the run without a lock,
        logged. Wine opens files in its server: one started in a mount namespace where the
        client directory is read-only sees it so, root or not."""
        if os.geteuid() != 0:
            self.skipTest("a read-only mount needs root (CI runs as root)")
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"a.txt": b"a"})
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        client = str(self.client)
        read_only = ("unshare", "--mount", "sh", "-c", f'mount --bind "{client}" "{client}" && '
                     f'mount -o remount,ro,bind "{client}" && exec "$0" "$@"')
        for name, wrapper, unlocked in [("a read-only client directory", read_only, False),
                                        ("a folder at the lock file's name", (), True)]:
            with self.subTest(name):
                if unlocked:
                    (self.client / "updater-lock").unlink()
                    (self.client / "updater-lock").mkdir()
                PREFIX.stop_server()  # the next one starts where the launcher does
                process = PREFIX.start(self.exe, display=DISPLAY.display, wrapper=wrapper,
                                       env={"KELVARD_UPDATER_URL": nginx.url + "/updater"})
                self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 0)
                PREFIX.stop_server()
                text = (self.launcher_dir / "launcher-log.txt").read_bytes().decode()
                block = text[text.rindex("==== "):]
                self.assertIn("up to date\r\nstarted the game\r\n", block)
                self.assertEqual("going on without the lock" in block, unlocked, block)

    def test_repair_fetches_a_damaged_file_and_unpacks_again(self):
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"a.txt": b"alpha", "b.txt": b"bravo",
                                      "things-alpha.zip": release.zip_bytes({"models/alpha.bin": b"x"})})
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)
        (self.client / "b.txt").write_bytes(b"BRAVO")
        (self.client / "data/things/alpha/models/alpha.bin").unlink()
        self.assertEqual(self.run_launcher(nginx.url + "/updater"), 0)  # the record's word
        self.assertEqual((self.client / "b.txt").read_bytes(), b"BRAVO")
        gets = len(file_gets(nginx))
        self.assertEqual(self.run_launcher(nginx.url + "/updater", ("--repair",)), 0)
        self.assertEqual((self.client / "b.txt").read_bytes(), b"bravo")
        self.assertEqual((self.client / "data/things/alpha/models/alpha.bin").read_bytes(), b"x")
        fetched = file_gets(nginx)[gets:]
        self.assertEqual(len(fetched), 1, fetched)
        self.assertIn("GET /b.txt ", fetched[0])

    def test_a_file_the_game_holds_beside_unpacked_ones_does_not_stop_the_record(self):
        """The flush before the record opens what the run wrote and nothing else: a file of
        the player's in an archive's destination, held by the game without sharing, neither
        stops the record nor makes the next run unpack again. (A read-only file would be the
        same case on Windows; Wine run as root opens one for writing all the same.)"""
        nginx = self.serve()
        self.publish(nginx, "rev-1",
                     {"packages/data-base.zip": release.zip_bytes({"maps/world.map": b"map"})})
        held = self.client / "data" / "options.cfg"
        held.parent.mkdir(parents=True)
        held.write_bytes(b"the player's")
        hour_ago = time.time() - 3600  # the player's file is older than the run
        os.utime(held, (hour_ago, hour_ago))
        # With the display: the Wine session it starts keeps it for the launcher.
        holder = PREFIX.start(PREFIX.tools["hold_file"], args=(windows_path(held), "60"),
                              display=DISPLAY.display)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertTrue(wait_for(held.with_suffix(".cfg.held").exists, WINDOW_TIMEOUT))
        for unpacked in ("1 unpacked", "0 unpacked"):
            code = self.run_launcher(nginx.url + "/updater")
            log = self.last_run_log()
            self.assertEqual(code, 0, log)
            self.assertNotIn("the record is not written", log)
            self.assertIn(f", {unpacked}, ", log)
            self.assertEqual(self.state_files()[0], b"rev-1\r\n")
        self.assertEqual((self.client / "data/maps/world.map").read_bytes(), b"map")
        self.assertEqual(held.read_bytes(), b"the player's")


class WindowTest(LauncherCase):
    def test_window_while_talking_to_the_updater(self):
        with HangingServer() as updater:
            process = self.start(updater.url)
            launcher = self.launcher_window(process)
            image, origin, fill = self.wait_for_bar(lambda fill: fill == fill_for(4), "windows-screen.png")
            geometry = DISPLAY.xdotool("getwindowgeometry", launcher)
            self.assertIsNone(process.poll())
            PREFIX.kill(process)
        image.crop((origin[0], origin[1], origin[0] + WIDTH, origin[1] + HEIGHT)).save(ARTEFACTS / "windows-window.png")
        self.assertEqual(fill, 18)
        self.assert_window(image, origin, fill)
        # Without a window manager the X window that Wine maps is exactly the client area.
        self.assertIn(f"Position: {origin[0]},{origin[1]}", geometry)
        self.assertIn(f"Geometry: {WIDTH}x{HEIGHT}", geometry)

    def test_window_full_bar_when_the_game_cannot_start(self):
        # Not a program: the update completes, "Starting Kelvard…" shows 100%, the start fails.
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"modules/a.lua": b"a"}, game=b"\0not a program\0" * 64)
        process = self.start(nginx.url + "/updater")
        launcher = self.launcher_window(process)
        box = self.wait_for_box(launcher)
        DISPLAY.xdotool("windowmove", "--sync", box, "0", "0")  # keep the box off the window
        image, origin, fill = self.wait_for_bar(lambda fill: fill == fill_for(100), "windows-full-bar.png")
        self.assertEqual(fill, 472)
        self.assert_window(image, origin, fill)
        self.dismiss(box)
        self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
        revision, _ = self.state_files()
        self.assertEqual(revision, b"rev-1\r\n")
        self.assertFalse((self.client / "game-record.txt").exists())


    def test_bar_at_0_1_and_100_percent(self):
        # A real run passes 0% before the first repaint and never holds 1%, so the launcher's
        # own window code is shown with those values by the probe program.
        self.assertTrue(PROBE.is_file(), f"window probe not found: {PROBE}")
        for percent, fill in ((0, 0), (1, 4), (100, 472)):
            with self.subTest(percent=percent):
                process = PREFIX.start(PROBE, args=(str(percent), "Probe status", "Probe detail"),
                                       display=DISPLAY.display)
                self.addCleanup(PREFIX.kill, process)
                self.launcher_window(process)
                image, origin, seen = self.wait_for_bar(lambda f: f == fill, f"windows-probe-{percent}.png")
                self.assertEqual(seen, fill_for(percent))
                self.assertEqual(seen, fill)
                self.assert_window(image, origin, fill)
                self.assertTrue(has_text(image, origin, (24, 174, 440, 220)), "no detail line drawn")
                PREFIX.kill(process)
                wait_for(lambda: not self.window_ids(), 10)


class HighDpiTest(LauncherCase):
    """The window on a screen of 96, 144 and 192 DPI, which Wine takes from LogPixels: laid out
    at the screen's DPI, with text rendered at that resolution, never a stretched bitmap. The
    probe shows the same model at each DPI; each picture is taken once for the class."""
    DPIS = (96, 144, 192)
    STATUS = "Downloading packages/data-base.zip"
    PERCENT = 37
    shots = {}  # dpi -> (client area image, window geometry)

    @staticmethod
    def set_dpi(dpi: int):
        PREFIX.stop_server()
        subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", str(dpi), "/f"], env=PREFIX.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=RUN_TIMEOUT)
        PREFIX.stop_server()

    def picture(self, screen_dpi: int, dpi: int, name: str, moved: bool = False):
        """The probe's client area and window geometry on a screen of `screen_dpi`, once its
        window is laid out at `dpi`; `moved`: told that it went to a monitor of `dpi`."""
        self.set_dpi(screen_dpi)
        self.addCleanup(self.set_dpi, 96)
        args = (str(self.PERCENT), self.STATUS, "Probe detail") + ((str(dpi),) if moved else ())
        process = PREFIX.start(PROBE, args=args, display=DISPLAY.display)
        self.addCleanup(PREFIX.kill, process)
        window = self.launcher_window(process)
        image, origin, fill = self.wait_for_bar(lambda f: f == fill_for(self.PERCENT, dpi),
                                                f"windows-dpi-{name}-screen.png", dpi)
        self.assertEqual(fill, fill_for(self.PERCENT, dpi), f"the bar at {dpi} DPI")
        geometry = DISPLAY.xdotool("getwindowgeometry", window)
        PREFIX.kill(process)
        wait_for(lambda: not self.window_ids(), 10)
        client = image.crop((*origin, origin[0] + scaled(WIDTH, dpi), origin[1] + scaled(HEIGHT, dpi)))
        client.save(ARTEFACTS / f"windows-dpi-{name}.png")
        return client, geometry

    def shot(self, dpi: int):
        if dpi not in self.shots:
            self.shots[dpi] = self.picture(dpi, dpi, str(dpi))
        return self.shots[dpi]

    def test_the_window_its_parts_and_its_icon_scale_with_the_dpi(self):
        self.assertTrue(PROBE.is_file(), f"window probe not found: {PROBE}")
        for dpi in self.DPIS:
            with self.subTest(dpi=dpi):
                client, geometry = self.shot(dpi)
                # Without a window manager the X window that Wine maps is exactly the client area.
                self.assertIn(f"Geometry: {scaled(WIDTH, dpi)}x{scaled(HEIGHT, dpi)}", geometry)
                self.assert_window(client, (0, 0), fill_for(self.PERCENT, dpi), dpi)
                self.assertTrue(has_text(client, (0, 0), scaled_box((24, 174, 440, 220), dpi)), "no detail line drawn")
                # The icon is its own image of the scaled size over the header, not the 48 px one
                # enlarged.
                size = scaled(48, dpi)
                art = Image.open(ROOT / "resources" / f"icon-{size}.png").convert("RGBA")
                want = Image.alpha_composite(Image.new("RGBA", art.size, PANEL + (255,)), art).convert("RGB")
                seen = client.crop((*scaled_box((24, 20), dpi), scaled(24, dpi) + size, scaled(20, dpi) + size))
                difference = max(max(abs(a - b) for a, b in zip(p, q)) for p, q in zip(seen.getdata(), want.getdata()))
                self.assertLessEqual(difference, 2, f"the icon differs from icon-{size}.png by {difference}")

    def test_a_move_to_a_monitor_of_another_dpi_lays_the_window_out_again(self):
        # The window takes the rectangle it is offered and looks exactly like one that
        # started on such a monitor: the fonts, the icon and every part of that DPI.
        self.assertTrue(PROBE.is_file(), f"window probe not found: {PROBE}")
        for start, moved_to in ((96, 192), (192, 96), (144, 192)):
            with self.subTest(start=start, moved_to=moved_to):
                client, geometry = self.picture(start, moved_to, f"{start}-to-{moved_to}", moved=True)
                self.assertIn(f"Geometry: {scaled(WIDTH, moved_to)}x{scaled(HEIGHT, moved_to)}", geometry)
                native, _ = self.shot(moved_to)
                differing = sum(1 for p, q in zip(client.getdata(), native.getdata()) if p != q)
                self.assertEqual(differing, 0, f"{differing} pixels differ from the window started at {moved_to} DPI")

    def test_text_is_rendered_at_the_dpi_not_stretched(self):
        self.assertTrue(PROBE.is_file(), f"window probe not found: {PROBE}")
        base, _ = self.shot(96)
        texts = {"status": ((24, 112, 496, 140), BACKGROUND, TEXT), "title": ((86, 18, 500, 50), PANEL, GOLD)}
        for dpi in self.DPIS[1:]:
            client, _ = self.shot(dpi)
            blurred = stretched(base, dpi / 96)
            for name, (box, ground, ink) in texts.items():
                with self.subTest(dpi=dpi, text=name):
                    box = scaled_box(box, dpi)
                    # Glyphs of the font's size at that DPI: as tall as at 96 DPI, scaled.
                    height, height96 = ink_rows(client, box, ground), ink_rows(base, scaled_box(texts[name][0], 96), ground)
                    self.assertAlmostEqual(height, height96 * dpi / 96, delta=max(2, height96 * dpi / 96 / 10))
                    # Edges within a pixel or two; the same picture stretched smears them wider.
                    sharp, smeared = transition_width(client, box, ground, ink), transition_width(blurred, box, ground, ink)
                    self.assertLess(sharp, 1.8, f"{name} edges {sharp:.2f} px wide at {dpi} DPI")
                    self.assertGreater(smeared, 2.0, f"a stretched {name} measures {smeared:.2f} px")


class ResponsivenessTest(LauncherCase):
    """The window answers through the run's long steps: a close takes effect at once, not
    when the step ends. Each step here lasts minutes; the launcher must be gone within
    seconds of the close, with nothing recorded and no game started."""

    CLOSED_WITHIN = 20  # seconds; generous for Wine on a loaded machine

    def start(self, updater_url: str, env: dict = None):
        return PREFIX.start(self.exe, display=DISPLAY.display,
                            env={"KELVARD_UPDATER_URL": updater_url, **(env or {})})

    def assertClosedDuringTheStep(self, process, launcher: str):
        DISPLAY.xdotool("windowfocus", "--sync", launcher)
        DISPLAY.xdotool("key", "alt+F4")
        self.assertEndedByTheClose(process, self.CLOSED_WITHIN)

    def test_closing_while_tar_runs(self):
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"packages/things-x.zip": release.zip_bytes({"x.bin": b"x"})})
        # The stand-in sleeps for ten minutes before it unpacks (its test switch).
        process = self.start(nginx.url + "/updater", {"KELVARD_TEST_TAR_DELAY_MS": "600000"})
        launcher = self.launcher_window(process)
        # The destination is made just before tar.exe starts.
        self.assertTrue(wait_for(lambda: (self.client / "data/things/x").is_dir(), WINDOW_TIMEOUT))
        time.sleep(1)
        self.assertClosedDuringTheStep(process, launcher)
        self.assertFalse((self.client / "data/things/x/x.bin").exists())

    def test_closing_while_the_updater_holds_its_answer(self):
        with HangingServer() as updater:
            process = self.start(updater.url)
            launcher = self.launcher_window(process)
            self.assertTrue(wait_for(lambda: updater.clients, WINDOW_TIMEOUT), "no request made")
            time.sleep(1)  # well into the wait for the answer
            self.assertClosedDuringTheStep(process, launcher)


class CloseAtAnyMomentTest(LauncherCase):
    """A close (the window manager's WM_DELETE_WINDOW) ends the launcher wherever the run
    stands, every time: exit code 0, no record written, the game not started, no failure box.
    Each moment of the run is closed at a few points after it has begun."""

    CLOSED_WITHIN = 5  # seconds from the close to the end: a failure bound, not a speed goal
    INTO_THE_STEP = (0.0, 0.4, 1.5)  # seconds after the step has begun

    def setUp(self):
        super().setUp()
        # On a tmpfs where there is one: a terabyte without blocks is read there without
        # memory or disk.
        shm = Path("/dev/shm")
        if shm.is_dir() and os.access(shm, os.W_OK):
            self.move_to(Path(tempfile.mkdtemp(prefix="kelvard-win-", dir=shm)))

    def move_to(self, tmp: Path):
        tmp.chmod(0o755)
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        shutil.move(str(self.launcher_dir), str(tmp))
        shutil.move(str(self.store), str(tmp))
        self.tmp, self.launcher_dir = tmp, tmp / self.launcher_dir.name
        self.exe, self.client, self.store = (self.launcher_dir / self.exe.name,
                                             self.launcher_dir / "client", tmp / "store")

    def test_close_at_each_moment_of_a_run(self):
        moments = {
            "the updater holds its answer": self.slow_updater,
            "a file trickles in": self.trickling_file,
            "a large file is hashed": self.large_file,
            "tar.exe unpacks an archive": self.slow_unpacking,
            "a new picture every frame (small files, one after another)": self.many_files,
        }
        for name, prepare in moments.items():
            moment = prepare()
            for delay in self.INTO_THE_STEP:
                with self.subTest(moment=name, seconds_into_it=delay):
                    self.close_during(moment, delay)

    def close_during(self, moment, delay):
        shutil.rmtree(self.client, ignore_errors=True)
        self.client.mkdir()
        moment.get("fill", lambda: None)()
        process = PREFIX.start(self.exe, display=DISPLAY.display,
                               env={"KELVARD_UPDATER_URL": moment["updater"],
                                    **moment.get("env", {})})
        self.addCleanup(PREFIX.kill, process)
        launcher = self.launcher_window(process)
        self.assertTrue(wait_for(moment["underway"], WINDOW_TIMEOUT), "the step begins")
        time.sleep(delay)
        DISPLAY.close_window(launcher)
        self.assertEndedByTheClose(process, self.CLOSED_WITHIN)
        PREFIX.stop_server()  # nothing of this run is left for the next

    # Each moment: the updater's URL, what says that the step is under way and, where needed,
    # what the client directory holds before the run and the launcher's environment.

    def slow_updater(self):
        updater = self.enterContext(HangingServer())
        runs = []
        def asked():
            if len(updater.clients) <= len(runs):
                return False
            runs.append(len(updater.clients))
            return True
        return {"updater": updater.url, "underway": asked}

    def trickling_file(self):
        server = self.enterContext(ScriptedServer(self.store))
        listed = release.write_store(self.store, {"maps/world.map": os.urandom(512 * 1024)})
        (self.store / "kelvard.exe").write_bytes(self.game)
        server.configure(release.catalog_json(server.url, "rev-1", listed,
                                              ("kelvard.exe", release.crc_hex(self.game))),
                         routes={"/maps/world.map": {"slow": [512, 0.05]}})  # about a minute
        part = self.client / "maps" / "world.map.part"
        return {"updater": server.url + "/updater", "underway": part.exists}

    def large_file(self):
        nginx = self.serve()
        self.publish(nginx, "rev-1", {}, missing=["huge.dat"])
        huge = self.client / "huge.dat"
        def fill():
            # A terabyte with no blocks: minutes of hashing. Its access time is set back to 0,
            # so the launcher's first read shows.
            with open(huge, "wb") as sparse:
                sparse.truncate(1 << 40)
            os.utime(huge, ns=(0, huge.stat().st_mtime_ns))
        return {"updater": nginx.url + "/updater", "fill": fill,
                "underway": lambda: huge.stat().st_atime_ns != 0}

    def slow_unpacking(self):
        nginx = self.serve()
        entries = {f"maps/m{i:02}.map": bytes([i]) * 1000 for i in range(40)}
        self.publish(nginx, "rev-1", {"data-base.zip": release.zip_bytes(entries)})
        maps = self.client / "data" / "maps"
        return {"updater": nginx.url + "/updater", "env": {"KELVARD_TEST_TAR_ENTRY_DELAY_MS": "200"},
                "underway": lambda: maps.is_dir() and any(maps.iterdir())}

    def many_files(self):
        # Each file changes the status line, and a fresh connection per file makes each last
        # a frame or more: the window is painted all the time, for many seconds.
        nginx = self.serve()
        self.publish(nginx, "rev-1", {f"sounds/s{n}.ogg": b"%d" % n for n in range(3000)})
        first = self.client / "sounds" / "s1.ogg"
        return {"updater": nginx.url + "/updater", "underway": first.exists}

# --- the tar.exe stand-in ---------------------------------------------------------------------

class TransferTest(transfers.TransferChecks, LauncherCase):
    """Several downloads at once, each into its .part, resumed and retried, as on Linux
    (tests/support/transfers.py): what a player sees is what a run fetching one file after
    another would leave."""

    def scripted(self) -> ScriptedServer:
        return self.enterContext(ScriptedServer(self.store))

    def last_run_log(self) -> str:
        text = (self.launcher_dir / "launcher-log.txt").read_bytes().decode()
        return text[text.rindex("==== "):]

    def run_ok(self, server, args=()):
        (self.client / "game-record.txt").unlink(missing_ok=True)
        try:
            self.assertEqual(self.run_launcher(server.url + "/updater", args), 0)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end: its failure box waited\n" + self.last_run_log())
        self.read_record()

    def test_the_record_and_the_files_are_those_of_a_run_fetching_one_file_at_a_time(self):
        files, order, expected = transfers.mixed_release()
        server = self.scripted()
        self.configure(server, files, order)
        self.client.mkdir()
        for name in transfers.REMOVAL_LIST:
            (self.client / name).write_bytes(b"left from an older release")
        self.run_ok(server)
        self.assertInstalled(expected)
        for name in transfers.REMOVAL_LIST:
            self.assertFalse((self.client / name).exists(), name)
        fetched = [path for path in server.gets() if path != transfers.route("kelvard.exe")]
        self.assertEqual(sorted(fetched), sorted(transfers.route(p) for p in files),
                         "each file fetched once, the one listed twice too")

    def test_a_changed_file_comes_by_the_ranges_its_old_copy_lacks(self):
        self.assertUpdatedByRanges(self.scripted(), self.run_ok)

    def test_repair_fetches_only_the_damaged_parts_of_an_indexed_file(self):
        self.assertRepairedByRanges(self.scripted(), self.run_ok,
                                    lambda server: self.run_ok(server, ("--repair",)))

    def test_a_failed_update_leaves_no_record_of_what_it_changed(self):
        def fails(server):
            process = self.start(server.url + "/updater")
            self.dismiss(self.wait_for_box(self.launcher_window(process)))
            self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)

        shutil.rmtree(self.client, ignore_errors=True)
        self.assertBackOnTheFirstRelease(self.scripted(), self.run_ok, fails)

    def test_the_first_failing_entry_in_catalog_order_is_reported(self):
        files = transfers.FIRST_FAILURE_FILES
        server = self.scripted()
        for case in transfers.FIRST_FAILURE_CASES:
            with self.subTest(case[0]):
                # What the last row fetched ahead would be taken from its .part files.
                shutil.rmtree(self.client, ignore_errors=True)
                self.configure(server, files, routes=case[1])
                before, answered = self.asked(server, files), len(server.answers())
                process = self.start(server.url + "/updater")
                self.dismiss(self.wait_for_box(self.launcher_window(process)))
                self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 1)
                self.assertFirstFailureReported(server, self.last_run_log(), case, before,
                                                answered)
                PREFIX.stop_server()

    def test_a_cut_or_stale_part_file_is_resumed_or_fetched_again(self):
        data = os.urandom(transfers.RESUMED)
        path = "maps/world.map"
        server = self.scripted()
        for case in transfers.resume_cases(data):
            name, part, fault = case[:3]
            with self.subTest(name):
                shutil.rmtree(self.client, ignore_errors=True)
                (self.client / "maps").mkdir(parents=True)
                if part is not None:
                    (self.client / (path + ".part")).write_bytes(part)
                self.configure(server, {path: data}, routes={path: fault} if fault else {})
                seen = len(server.requests(transfers.route(path)))
                answered = len(server.answers(transfers.route(path)))
                self.run_ok(server)
                self.assertResumed(server, path, data, case, seen, answered)
                PREFIX.stop_server()

    def test_a_release_with_mirrors_takes_each_file_from_the_next_store_that_serves_it(self):
        for number, case in enumerate(transfers.MIRROR_CASES):
            with self.subTest(case[0]):
                shutil.rmtree(self.client, ignore_errors=True)
                updater, servers, urls = self.serve_mirrored(case, self.store / f"case{number}")
                try:
                    self.assertEqual(self.run_launcher(updater), 0)
                except subprocess.TimeoutExpired:
                    self.fail("the run did not end: its failure box waited\n" +
                              self.last_run_log())
                self.read_record()
                self.assertServedByTheStores(case, servers, urls, self.last_run_log())
                PREFIX.stop_server()

    def test_transfers_that_fail_once_are_retried_and_the_install_completes(self):
        server = self.scripted()
        self.configure(server, transfers.DROP_FILES, routes=transfers.DROP_FAULTS)
        self.run_ok(server)
        self.assertRetriedOnce(server)

    def test_closing_during_eight_transfers_ends_at_once_and_places_nothing_half_written(self):
        files = transfers.SLOW_FILES
        for name, updater in [("nginx, which keeps connections", self.slow_nginx),
                              ("a server that closes each connection", self.slow_scripted)]:
            with self.subTest(name):
                shutil.rmtree(self.client, ignore_errors=True)
                process = self.start(updater(files))
                launcher = self.launcher_window(process)
                in_flight = lambda: len(list(self.client.rglob("*.part"))) >= 8
                self.assertTrue(wait_for(in_flight, WINDOW_TIMEOUT), "eight transfers in flight")
                DISPLAY.xdotool("windowfocus", "--sync", launcher)
                DISPLAY.xdotool("key", "alt+F4")
                self.assertEndedByTheClose(process, ResponsivenessTest.CLOSED_WITHIN)
                self.assertPlacedWhole(files)
                PREFIX.stop_server()

    def slow_nginx(self, files: dict) -> str:
        nginx = self.serve(rate=transfers.SLOW_RATE)
        self.publish(nginx, "r1", files)
        return nginx.url + "/updater"


class ProxyTest(LauncherCase):
    """The user's proxy settings, as far as Wine's WinHTTP follows them: a proxy named in the
    Internet settings' connection record, with its bypass list. A counting proxy on 127.0.0.1
    shows which requests went through it."""

    def test_a_named_proxy_in_the_users_settings_is_followed(self):
        nginx = self.serve()
        self.publish(nginx, "rev-1", {"config/settings.ini": b"x=1\n",
                                      "maps/world.map": os.urandom(50_000)})
        everything = ["GET /config/settings.ini", "GET /kelvard.exe", "GET /maps/world.map",
                      "POST /updater"]
        cases = [
            # (name, bypass list, whether the connection record is written, through the proxy)
            ("a named proxy", "", True, everything),
            ("a named proxy with the store's host in its bypass list", "*.test;127.0.0.1", True,
             []),
            # Wine's WinHTTP reads the connection record only: the values alone name no proxy.
            ("the values without the connection record", "", False, []),
        ]
        self.addCleanup(PREFIX.clear_user_proxy, DISPLAY.display)
        for name, bypass, record, through in cases:
            with self.subTest(name), CountingProxy() as proxy:
                PREFIX.stop_server()  # the last row's game, whatever became of that row
                shutil.rmtree(self.client, ignore_errors=True)
                PREFIX.set_user_proxy(DISPLAY.display, proxy.address, bypass, record)
                before = len(nginx.access_log().splitlines())
                code = self.run_launcher(nginx.url + "/updater")
                self.assertEqual(code, 0, PREFIX.log_tail())
                self.assertEqual(self.read_record()[1], windows_path(self.client))
                self.assertEqual(sorted(f"{p.method} {p.path}" for p in proxy.requests()), through)
                # Whichever way they went, every request reached the store once.
                answered = nginx.access_log().splitlines()[before:]
                self.assertEqual(sorted(" ".join(line.split('"')[1].split()[:2])
                                        for line in answered), everything)


class TarStandinTest(unittest.TestCase):
    """The stand-in must behave as the launcher relies on: unpack everything, replace files,
    keep others, refuse escaping names, and report failure by its exit code."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kelvard-tar-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.destination = self.tmp / "root" / "dest"
        self.destination.mkdir(parents=True)
        # A wineserver session keeps the display it started with; end it for the next test.
        self.addCleanup(PREFIX.stop_server)

    def tar(self, archive: bytes, *args) -> int:
        path = self.tmp / "archive.zip"
        path.write_bytes(archive)
        args = args or ("-xmf", windows_path(path), "-C", windows_path(self.destination))
        return PREFIX.run(PREFIX.system32 / "tar.exe", args, display=DISPLAY.display, timeout=RUN_TIMEOUT)

    def test_unpacks_stored_and_deflated_entries_replacing_files_and_keeping_others(self):
        (self.destination / "keep.txt").write_bytes(b"keep")
        (self.destination / "sub").mkdir()
        (self.destination / "sub" / "old.txt").write_bytes(b"old content, longer than the new")
        deflated = release.zip_bytes({"sub/old.txt": b"new", "a/b/c.bin": os.urandom(10000), "ünï.txt": b"u"})
        self.assertEqual(self.tar(deflated), 0)
        self.assertEqual(self.tar(release.zip_bytes({"s/t.txt": b"stored", "dir/": b"", "zero": b""}, stored=True)), 0)
        self.assertEqual((self.destination / "keep.txt").read_bytes(), b"keep")
        self.assertEqual((self.destination / "sub" / "old.txt").read_bytes(), b"new")
        self.assertEqual(len((self.destination / "a/b/c.bin").read_bytes()), 10000)
        self.assertEqual((self.destination / "ünï.txt").read_bytes(), b"u")
        self.assertEqual((self.destination / "s/t.txt").read_bytes(), b"stored")
        self.assertTrue((self.destination / "dir").is_dir())
        self.assertEqual((self.destination / "zero").read_bytes(), b"")

    def test_refuses_entries_outside_the_destination(self):
        tag = uuid.uuid4().hex
        drive_c = PREFIX.path / "drive_c"
        cases = [  # entry name, where it would land
            (f"../{tag}", self.tmp / "root" / tag),
            (f"a/../../{tag}", self.tmp / "root" / tag),
            (f"..\\{tag}", self.tmp / "root" / tag),
            (f"a\\..\\..\\{tag}", self.tmp / "root" / tag),
            (f".../{tag}", self.tmp / "root" / tag),
            (f"/tmp/{tag}", Path("/tmp") / tag),
            (f"\\tmp\\{tag}", Path("/tmp") / tag),
            (f"C:/{tag}", drive_c / tag),
            (f"C:{tag}", drive_c / tag),
            (f"Z:\\tmp\\{tag}", Path("/tmp") / tag),
        ]
        for name, target in cases:
            with self.subTest(name=name):
                archive = release.zip_bytes({"fine.txt": b"fine", name: b"evil"}, stored=True)
                self.assertEqual(self.tar(archive), 1)
                self.assertEqual((self.destination / "fine.txt").read_bytes(), b"fine")
                self.assertFalse(target.exists(), target)
                self.assertEqual(sorted(p.name for p in (self.tmp / "root").iterdir()), ["dest"])
                (self.destination / "fine.txt").unlink()

    def test_fails_on_corrupt_archives_and_other_command_lines(self):
        good = release.zip_bytes({"f.txt": b"content of f"}, stored=True)
        flipped = good.replace(b"content of f", b"content of g")  # data no longer matches its CRC
        archive_path = windows_path(self.tmp / "archive.zip")
        deep = self.tmp / ("d" * 200) / ("e" * 100)
        deep.mkdir(parents=True)
        cases = {  # label: (exit code, archive, command line arguments or none for the usual ones)
            "not a zip": (1, os.urandom(500)),
            "empty file": (1, b""),
            "cut short": (1, good[: len(good) - 30]),
            "checksum mismatch": (1, flipped),
            "missing destination": (1, good, "-xmf", archive_path, "-C", windows_path(self.tmp / "nowhere")),
            "destination past MAX_PATH": (1, good, "-xmf", archive_path, "-C", windows_path(deep)),
            "no -C": (2, good, "-xmf", archive_path),
            "the archive's times kept (no -m)": (2, good, "-xf", archive_path, "-C", windows_path(self.destination)),
            "other option": (2, good, "-tf", archive_path, "-C", windows_path(self.destination)),
        }
        for label, (code, archive, *args) in cases.items():
            with self.subTest(label):
                self.assertEqual(self.tar(archive, *args), code)
                self.assertEqual(list(self.destination.iterdir()), [])
        self.assertEqual(self.tar(release.zip_bytes({}, stored=True)), 0)  # an archive without entries is fine


class SelfUpdateTest(self_updates.SelfUpdateChecks, LauncherCase):
    """The scenarios of tests/support/self_updates.py on the Windows launcher under Wine; the
    signed ones with throwaway signers whose authority the prefix trusts as a root."""

    platform = "windows-x64"

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory(prefix="kelvard-signers-")
        cls.signers = Signers(Path(cls.keys.name))
        for name, subject in [("a", SIGNER_A), ("a-renewed", SIGNER_A), ("b", SIGNER_B)]:
            cls.signers.issue(name, subject)
        cls.signers.trust_in(PREFIX, DISPLAY.display)

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        super().setUp()
        self.folder, self.launcher = self.launcher_dir, self.exe
        self.client.mkdir()
        (self.client / "kelvard.exe").write_bytes(self.game)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL)
                                 for pid in PREFIX.processes("KelvardLauncher")])

    def built(self) -> bytes:
        return EXE.read_bytes()

    def broken(self) -> bytes:
        return PREFIX.tools["exit_at_once"].read_bytes()

    def signed(self, program: bytes, signer: str) -> bytes:
        unsigned = self.tmp / f"to-sign-{uuid.uuid4().hex}.exe"
        unsigned.write_bytes(program)
        return self.signers.sign(unsigned, signer, unsigned.with_suffix(".signed.exe")).read_bytes()

    def finish(self, process, timeout: float = 0) -> int:
        return PREFIX.wait(process, RUN_TIMEOUT + timeout)  # Wine's start-up comes on top

    def kill(self, process) -> None:
        PREFIX.kill(process)

    def game_starts(self) -> int:
        return self.launcher_log().splitlines().count("started the game")

    def launchers_running(self) -> int:
        return len(PREFIX.processes("KelvardLauncher"))

    def launcher_log(self) -> str:
        log = self.launcher_dir / "launcher-log.txt"
        return log.read_text(errors="replace") if log.exists() else ""

    def test_the_new_build_takes_over_and_k1(self):
        seconds = self.assertTheNewBuildTakesOver()
        self.assertTrue((self.client / "game-record.txt").exists())
        print(f"\nK1 (Wine): a run {seconds['without']:.2f} s without the swap, "
              f"{seconds['with']:.2f} s with it (download included)", file=sys.stderr)

    def test_a_broken_build_is_undone_within_35_s_and_not_tried_again(self):
        seconds = self.assertABrokenBuildIsUndone()
        print(f"\nK3 (Wine): the game started {seconds:.2f} s after the double-click",
              file=sys.stderr)

    def test_a_forged_build_is_never_started(self):
        self.assertAForgedBuildIsNeverStarted()

    def test_each_state_a_kill_leaves_ends_with_the_new_launcher(self):
        self.assertEachStateAKillLeavesEndsWell()

    def test_kills_during_a_slow_download_of_the_build(self):
        self.assertKillsDuringASlowDownloadEndWell(moments=(1.5, 2.5, 3.5))

    def test_two_launchers_at_once_swap_once(self):
        self.assertTwoLaunchersAtOnceSwapOnce()

    def test_a_rename_held_off_is_left_and_finished_by_the_next_run(self):
        """A scanner holding the launcher's file (here hold_file.exe, no sharing) while the new
        build takes over: its rename is tried for 5 s and left, it goes on from its own name;
        the next double-click hands over to it again and the rename is done."""
        new = self.new_build()
        piece = max(1, len(new) // 20)
        with ScriptedServer(self.store) as server:
            self.offer(server, new, routes={f"{self_updates.BUILD_ROUTE}-{self.platform}":
                                            {"slow": [piece, 0.1]}})
            first = self.start(server.url + "/updater")
            part = Path(str(self.successor) + ".part")
            self.assertTrue(self.wait(part.exists), "the build is on its way")
            holder = PREFIX.start(PREFIX.tools["hold_file"], args=(windows_path(self.exe), "12"))
            held = Path(str(self.exe) + ".held")
            self.assertTrue(self.wait(held.exists, timeout=30), "the launcher's file is held")
            self.assertEqual(self.finish(first), 0)
            self.assertTrue(self.wait(lambda: self.game_starts() == 1, timeout=60))
            self.assertIn("left for the next run", self.launcher_log())
            self.assertEqual(self.exe.read_bytes(), self.built())
            self.assertEqual(self.successor.read_bytes(), new)
            PREFIX.wait(holder, RUN_TIMEOUT)
            held.unlink()
            self.offer(server, new)
            self.double_click(server)
            self.assertEqual(self.exe.read_bytes(), new)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.build_fetches(server), 1, "the build left beside is reused")

    def test_a_read_only_launcher_folder_takes_no_build_and_updates(self):
        """The launcher's folder read-only, its client directory writable (a launcher installed
        for every user under Program Files): no build, and the update goes on. Wine opens files
        in its server, so the server starts in the mount namespace with the launcher."""
        if os.geteuid() != 0:
            self.skipTest("a read-only mount needs root (CI runs as root)")
        old = self.exe.read_bytes()
        folder, client = str(self.folder), str(self.client)
        read_only = ("unshare", "--mount", "sh", "-c",
                     f'mount --bind "{folder}" "{folder}" && mount --bind "{client}" "{client}" && '
                     f'mount -o remount,ro,bind "{folder}" && exec "$0" "$@"')
        with ScriptedServer(self.store) as server:
            self.offer(server, self.new_build())
            PREFIX.stop_server()  # the next one starts where the launcher does
            process = PREFIX.start(self.exe, display=DISPLAY.display, wrapper=read_only,
                                   env={"KELVARD_UPDATER_URL": server.url + "/updater"})
            self.assertEqual(PREFIX.wait(process, RUN_TIMEOUT), 0)
            # The game runs on after the launcher: stopping the server first would end it.
            self.assertTrue(self.wait((self.client / "game-record.txt").exists, timeout=30),
                            "the update goes on")
            PREFIX.stop_server()
            self.assertEqual((self.client / self_updates.FILE).read_bytes(), self_updates.DATA)
            self.assertEqual(self.exe.read_bytes(), old)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.build_fetches(server), 0)

    def test_a_signed_launcher_takes_only_a_build_by_its_signer(self):
        self.assertASignedLauncherTakesOnlyItsSigner()


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of the Linux launcher on a private X display.

Run with /usr/bin/python3 -m unittest tests/e2e/test_linux.py. The launcher is taken from
$KELVARD_LAUNCHER (default build/linux-release/src/window/kelvard-launcher), the window probe
from $KELVARD_WINDOW_PROBE (default: kelvard-window-probe beside the launcher).

Every test copies the launcher into a temporary directory with a "client" directory beside it,
and starts its own Xvfb and its own nginx on 127.0.0.1. The painted window is checked pixel by
pixel from screenshots. States a real run passes in an instant or never holds (0%, 1%, texts of
any length) are shown by the window probe: the launcher's window and painting with a status
model set by hand. Everything else is the launcher itself on a real run.

Closing the window: there is no window manager on Xvfb, so the tests send the client message
a window manager sends for a click on the close button (WM_PROTOCOLS / WM_DELETE_WINDOW,
through python3-xlib); GTK turns it into the window's delete-event. `xdotool windowclose` is
no substitute: it destroys the X window behind GTK's back, and GTK's next request for that
window can end the process on an X error (BadWindow) with exit code 1.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import release  # noqa: E402
import self_updates  # noqa: E402
from counting_proxy import CountingProxy  # noqa: E402
from hanging import HangingServer  # noqa: E402
from nginx import Nginx  # noqa: E402
from scripted import ScriptedServer  # noqa: E402
from sharpness import ink_rows, stretched, transition_width  # noqa: E402
from xvfb import Xvfb, rgb  # noqa: E402

LAUNCHER = Path(os.environ.get("KELVARD_LAUNCHER",
                               ROOT / "build/linux-release/src/window/kelvard-launcher")).resolve()
PROBE = Path(os.environ.get("KELVARD_WINDOW_PROBE", LAUNCHER.parent / "kelvard-window-probe"))
ARTEFACTS = ROOT / "build" / "artefacts"
GAME = ROOT / "tools" / "demo" / "kelvard.exe"
ICON = ROOT / "resources" / "icon-48.png"

# The window's picture, stated independently of the program's own layout header.
WIDTH, HEIGHT = 520, 240
BACKGROUND = rgb(0x00141516)
PANEL = rgb(0x00222324)
GOLD = rgb(0x0037AFD4)
GOLD_DARK = rgb(0x002F6A8B)
TEXT = rgb(0x00D9E4E8)
MUTED = rgb(0x00939EA3)
TRACK = rgb(0x0026282A)
TRACK_LEFT, TRACK_RIGHT, TRACK_TOP, TRACK_BOTTOM = 24, 496, 152, 166
STATUS_BOX = (24, 112, 496, 140)
PERCENT_BOX = (24, 174, 496, 196)
DETAIL_BOX = (24, 174, 440, 220)
TITLE_BOX = (86, 18, 500, 50)
SUBTITLE_BOX = (86, 50, 500, 76)

WAIT = 20  # seconds any launcher run may take here
REVISION = "r-2041"
CONNECTION_ERROR = "Kelvard could not update."


def fill_for(percent: int) -> int:
    return max(0, percent * (TRACK_RIGHT - TRACK_LEFT) // 100)


# ---- the X side ------------------------------------------------------------------------------

def kelvard_windows(xvfb: Xvfb) -> list:
    """(id, x, y, width, height) of every visible window titled "Kelvard"."""
    found = []
    for window in xvfb.xdotool("search", "--onlyvisible", "--name", "^Kelvard$").split():
        geometry = xvfb.xdotool("getwindowgeometry", window)
        if "Position:" not in geometry:
            continue  # gone meanwhile
        x, y = geometry.split("Position: ")[1].split()[0].split(",")
        w, h = geometry.split("Geometry: ")[1].split()[0].split("x")
        found.append((window, int(x), int(y), int(w), int(h)))
    return found


def wait_for(condition, timeout=WAIT, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def launcher_window(xvfb: Xvfb):
    found = wait_for(lambda: [w for w in kelvard_windows(xvfb) if w[3:] == (WIDTH, HEIGHT)])
    return found[0] if found else None


def message_box(xvfb: Xvfb):
    """The failure box: the other window titled "Kelvard"."""
    found = wait_for(lambda: [w for w in kelvard_windows(xvfb) if w[3:] != (WIDTH, HEIGHT)])
    return found[0] if found else None


def window_image(xvfb: Xvfb, window, path: Path) -> Image.Image:
    _, x, y, _, _ = window
    return xvfb.screenshot(path).crop((x, y, x + WIDTH, y + HEIGHT))


def send_delete_window(xvfb: Xvfb, window_id: str) -> None:
    """What a window manager sends when the user clicks the close button."""
    xvfb.close_window(window_id)



def stacking(xvfb: Xvfb) -> list:
    """The top-level windows' ids, bottom first (there is no window manager to reparent
    them)."""
    from Xlib import display
    connection = display.Display(xvfb.display)
    try:
        return [child.id for child in connection.screen().root.query_tree().children]
    finally:
        connection.close()


def cover_window(test: unittest.TestCase, xvfb: Xvfb) -> int:
    """A plain window over the whole screen, on top of every other; gone with the test."""
    from Xlib import X, display
    connection = display.Display(xvfb.display)
    test.addCleanup(connection.close)
    screen = connection.screen()
    window = screen.root.create_window(0, 0, *xvfb.size, 0, screen.root_depth,
                                       background_pixel=screen.white_pixel)
    window.map()
    window.configure(stack_mode=X.Above)
    connection.sync()
    return window.id


def private_display() -> Xvfb:
    """An Xvfb of our own (it picks a free display itself)."""
    return Xvfb().__enter__()


# ---- pixels ----------------------------------------------------------------------------------

def ink(image: Image.Image, box, ground) -> list:
    """Pixels inside box (left, top, right, bottom; right and bottom exclusive) that differ
    from the ground colour."""
    left, top, right, bottom = box
    return [(x, y) for y in range(top, bottom) for x in range(left, right)
            if image.getpixel((x, y)) != ground]


def bar_row(image: Image.Image, y: int) -> list:
    return [image.getpixel((x, y)) for x in range(TRACK_LEFT, TRACK_RIGHT)]


class WindowChecks(unittest.TestCase):
    """Pixel checks shared by the window tests, and the launcher's end (on `self.xvfb`)."""

    def finish(self, process, timeout=WAIT) -> int:
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            self.fail("the launcher did not end in time")

    def dismiss(self, box) -> None:
        subprocess.run(["xdotool", "windowfocus", "--sync", box[0], "key", "Return"],
                       env=self.xvfb.env, capture_output=True, timeout=WAIT)

    def assertColour(self, image, points, colour, what):
        for point in points:
            self.assertEqual(image.getpixel(point), colour, f"{what} at {point}")

    def assertFrame(self, image):
        """Every fixed part of the picture: bands, rules, icon, title, subtitle, bar bounds."""
        self.assertColour(image, [(0, 100), (5, 235), (519, 239), (519, 100), (10, 159),
                                  (23, 159), (TRACK_RIGHT, 159), (300, 145), (300, 170)],
                          BACKGROUND, "background")
        self.assertColour(image, [(0, 0), (519, 0), (5, 87), (519, 87), (400, 80), (80, 60)],
                          PANEL, "header band")
        self.assertColour(image, [(x, y) for x in (0, 260, 519) for y in (88, 89, 90)],
                          GOLD, "gold rule")
        self.assertColour(image, [(0, 91), (260, 91), (519, 91)], GOLD_DARK, "dark rule")
        self.assertEqual(ink(image, (0, 76, WIDTH, 88), PANEL), [], "header below the subtitle")
        self.assertEqual(ink(image, (0, 92, WIDTH, 112), BACKGROUND), [], "gap above the status")
        self.assertEqual(ink(image, (0, 220, WIDTH, HEIGHT), BACKGROUND), [], "bottom margin")
        self.assertIcon(image)
        title = ink(image, TITLE_BOX, PANEL)
        self.assertGreater(len(title), 100, "the title is drawn")
        self.assertIn(GOLD, {image.getpixel(p) for p in title}, "the title is gold")
        subtitle = ink(image, SUBTITLE_BOX, PANEL)
        self.assertGreater(len(subtitle), 50, "the subtitle is drawn")
        self.assertIn(MUTED, {image.getpixel(p) for p in subtitle}, "the subtitle is muted")

    def assertIcon(self, image):
        """The 48 px icon at (24, 20), composed over the header band."""
        expected = Image.new("RGBA", (48, 48), PANEL + (255,))
        expected.alpha_composite(Image.open(ICON).convert("RGBA"))
        expected = expected.convert("RGB")
        worst = max(abs(a - b)
                    for y in range(48) for x in range(48)
                    for a, b in zip(image.getpixel((24 + x, 20 + y)), expected.getpixel((x, y))))
        self.assertLessEqual(worst, 3, "the icon matches resources/icon-48.png")

    def assertBar(self, image, fill):
        for y in (TRACK_TOP, 158, TRACK_BOTTOM - 1):
            self.assertEqual(bar_row(image, y), [GOLD] * fill + [TRACK] * (472 - fill),
                             f"bar row {y}: {fill} px of gold, then the track")
        self.assertEqual(ink(image, (TRACK_LEFT, TRACK_TOP - 12, TRACK_RIGHT, TRACK_TOP),
                             BACKGROUND), [], "above the track")
        self.assertEqual(ink(image, (TRACK_LEFT, TRACK_BOTTOM, TRACK_RIGHT, TRACK_BOTTOM + 8),
                             BACKGROUND), [], "below the track")

    def measuredFill(self, image):
        """The gold run at the start of the bar, checked to be a clean prefix of the track."""
        row = bar_row(image, 158)
        fill = next((i for i, colour in enumerate(row) if colour != GOLD), len(row))
        self.assertBar(image, fill)
        return fill

    def assertPercentAtRight(self, image):
        drawn = ink(image, (440, 174, 496, 196), BACKGROUND)
        self.assertTrue(drawn, "the percentage is drawn")
        self.assertIn(MUTED, {image.getpixel(p) for p in drawn}, "the percentage is muted")
        self.assertGreaterEqual(max(x for x, _ in drawn), 490, "the percentage is right-aligned")
        self.assertEqual(ink(image, (496, 92, WIDTH, 240), BACKGROUND), [], "right margin")

    def assertStatusDrawn(self, image):
        drawn = ink(image, STATUS_BOX, BACKGROUND)
        self.assertGreater(len(drawn), 30, "the status line is drawn")
        self.assertIn(TEXT, {image.getpixel(p) for p in drawn}, "in the status colour")

    def assertDetailDrawn(self, image):
        drawn = ink(image, (24, 174, 440, 220), BACKGROUND)
        self.assertGreater(len(drawn), 30, "the detail line is drawn")
        self.assertIn(MUTED, {image.getpixel(p) for p in drawn}, "in the muted colour")


# ---- a launcher in a directory of its own ---------------------------------------------------

class Installation:
    """A copy of the launcher with its client directory, in a temporary directory (below
    `base` when given)."""

    def __init__(self, test: unittest.TestCase, base: Path = None, launcher: Path = None):
        """`launcher`: another build than $KELVARD_LAUNCHER (one with release keys)."""
        self.home = Path(tempfile.mkdtemp(prefix="kelvard-e2e-", dir=base))
        test.addCleanup(shutil.rmtree, self.home, True)
        self.launcher = self.home / "kelvard-launcher"
        shutil.copy2(launcher or LAUNCHER, self.launcher)
        self.client = self.home / "client"
        self.client.mkdir()

    def put_game(self, body: bytes = None) -> bytes:
        """An executable kelvard.exe in the client directory, as the game's installer leaves
        it; the launcher verifies it against the catalog and starts it."""
        data = GAME.read_bytes() if body is None else body
        game = self.client / "kelvard.exe"
        game.write_bytes(data)
        game.chmod(0o755)
        return data

    def start(self, env: dict, updater: str, args: tuple = (), wrapper: tuple = ()) -> subprocess.Popen:
        """The launcher with `args`, run by `wrapper` (a tracer, say) when one is given."""
        env = dict(env)
        env["KELVARD_UPDATER_URL"] = updater
        return subprocess.Popen([*wrapper, str(self.launcher), *args], env=env, cwd=self.home,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def publish(store: Path, url: str, files: dict, game: bytes = None, error: str = "") -> list:
    """Writes the file store below store/files and the updater's answer store/catalog.json."""
    listed = release.write_store(store / "files", files)
    binary = None
    if game is not None:
        (store / "files").mkdir(parents=True, exist_ok=True)
        (store / "files" / "kelvard.exe").write_bytes(game)
        binary = ("kelvard.exe", release.crc_hex(game))
    (store / "catalog.json").write_text(
        release.catalog_json(url + "/files", REVISION, listed, binary=binary, error=error))
    return listed


def requests(server: Nginx) -> list:
    """'METHOD path' of every request nginx answered."""
    return [" ".join(line.split('"')[1].split()[:2]) for line in server.access_log().splitlines()]


class LauncherTest(WindowChecks):
    def setUp(self):
        if not LAUNCHER.is_file():
            self.fail(f"no launcher at {LAUNCHER}: build the linux-release preset")
        self.xvfb = private_display()
        self.addCleanup(self.xvfb.__exit__, None, None, None)
        self.store = Path(tempfile.mkdtemp(prefix="kelvard-store-"))
        self.store.chmod(0o755)  # nginx's workers may run as another user
        self.addCleanup(shutil.rmtree, self.store, True)
        self.shots = Path(tempfile.mkdtemp(prefix="kelvard-shots-"))
        self.addCleanup(shutil.rmtree, self.shots, True)

    def serve(self, rate: int = 0) -> Nginx:
        server = Nginx(self.store, rate=rate).__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def failure_picture(self, process, name):
        """Waits for the failure box, moves it off the launcher window and photographs the
        window, which goes on painting from the model behind the box."""
        window = launcher_window(self.xvfb)
        self.assertIsNotNone(window, "the launcher window shows")
        box = message_box(self.xvfb)
        self.assertIsNotNone(box, "the failure box shows")
        self.assertIsNone(process.poll(), "the launcher waits for the box to be answered")
        self.xvfb.xdotool("windowmove", "--sync", box[0], "0", "0")
        time.sleep(0.5)  # the uncovered part is repainted
        return window, box, window_image(self.xvfb, window, self.shots / f"{name}.png")

    def slow_download(self, rate=40 * 1024, size=600 * 1024):
        """A launcher in the middle of one long download; returns it with its window."""
        server = self.serve(rate=rate)
        publish(self.store, server.url, {"models/beta.bin": os.urandom(size)},
                game=GAME.read_bytes())
        home = Installation(self)
        home.put_game()
        process = home.start(self.xvfb.env, server.url + "/updater")
        self.addCleanup(lambda: process.poll() is None and process.kill())
        window = launcher_window(self.xvfb)
        self.assertIsNotNone(window, "the launcher window shows")
        # The single entry's share of the bar is 10% to 90%; wait until it has moved on.
        def moving():
            image = window_image(self.xvfb, window, self.shots / "download.png")
            fill = next((i for i, c in enumerate(bar_row(image, 158)) if c != GOLD), 472)
            return image if fill > fill_for(11) else None
        image = wait_for(moving, step=0.3)
        self.assertIsNotNone(image, "the bar moves while the file arrives")
        return server, home, process, window, image


class WindowPictureTest(LauncherTest):
    """The picture, from the window probe (model set by hand) and from real runs."""

    def probe(self, percent, status, detail=""):
        if not PROBE.is_file():
            self.fail(f"no window probe at {PROBE}: build the linux-release preset")
        process = subprocess.Popen([str(PROBE), str(percent), status, detail], env=self.xvfb.env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        window = launcher_window(self.xvfb)
        self.assertIsNotNone(window, f"the probe window shows (exit code {process.poll()})")
        image = window_image(self.xvfb, window, self.shots / f"probe-{percent}.png")
        send_delete_window(self.xvfb, window[0])
        self.assertEqual(self.finish(process), 0, "closing the window ends the probe with 0")
        return image

    def test_bar_fill_follows_the_percentage(self):
        # (percent, gold pixels): 472 * percent / 100, truncated; nothing drawn at 0%.
        for percent, fill in [(0, 0), (1, 4), (33, 155), (50, 236), (99, 467), (100, 472)]:
            with self.subTest(percent=percent):
                image = self.probe(percent, "Starting\u2026")
                self.assertFrame(image)
                self.assertBar(image, fill)
                self.assertEqual(fill_for(percent), fill)
                self.assertStatusDrawn(image)
                self.assertPercentAtRight(image)
                self.assertEqual(ink(image, (24, 174, 430, 220), BACKGROUND), [],
                                 "no detail line when the detail is empty")

    def test_long_texts_stay_in_their_rectangles(self):
        status = "Downloading " + "/".join(f"directory-{n}" for n in range(40)) + "/file.bin"
        detail = " ".join(f"word{n}" for n in range(200))
        image = self.probe(57, status, detail)
        self.assertFrame(image)
        self.assertBar(image, fill_for(57))
        drawn = ink(image, STATUS_BOX, BACKGROUND)
        self.assertGreater(max(x for x, _ in drawn), 400, "the status runs up to the right edge")
        self.assertEqual(ink(image, (0, 140, WIDTH, TRACK_TOP), BACKGROUND), [],
                         "the status stays on one line")
        self.assertEqual(ink(image, (0, 112, 24, 220), BACKGROUND), [], "left margin")
        detail_ink = ink(image, (24, 174, 440, 220), BACKGROUND)
        lines = {y for _, y in detail_ink}
        self.assertGreater(max(lines) - min(lines), 20, "the detail wraps onto a second line")
        self.assertEqual(ink(image, (440, 196, WIDTH, 220), BACKGROUND), [],
                         "the detail stays left of the percentage column")
        self.assertPercentAtRight(image)

    def test_failed_run_paints_the_reason_at_four_percent(self):
        server = self.serve()
        publish(self.store, server.url, {}, error="The realm is closed for maintenance.")
        home = Installation(self)
        process = home.start(self.xvfb.env, server.url + "/updater")
        window, box, image = self.failure_picture(process, "failed")
        self.assertFrame(image)
        self.assertBar(image, fill_for(4))  # the bar stays where the updater request set it
        self.assertStatusDrawn(image)
        self.assertDetailDrawn(image)  # "Talking to the Kelvard updater"
        self.assertPercentAtRight(image)
        self.dismiss(box)
        self.assertEqual(self.finish(process), 1)

    def test_window_during_a_download_is_kept_as_an_artefact(self):
        server, home, process, window, image = self.slow_download()
        self.assertFrame(image)
        fill = self.measuredFill(image)
        self.assertIn(fill, {fill_for(p) for p in range(11, 91)}, "a share of 10% to 90%")
        self.assertStatusDrawn(image)  # "Downloading models/beta.bin"
        self.assertDetailDrawn(image)
        self.assertPercentAtRight(image)
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        image.save(ARTEFACTS / "linux-window.png")
        send_delete_window(self.xvfb, window[0])
        self.assertEqual(self.finish(process), 0)


class ScaledWindowTest(LauncherTest):
    """The window on a high-resolution screen (GDK_SCALE=2): twice the pixels each way, the
    same picture in them, text rendered at that resolution and the icon from its 96 px image."""
    STATUS = "Downloading packages/data-base.zip"

    def probe_at(self, scale: int) -> Image.Image:
        if not PROBE.is_file():
            self.fail(f"no window probe at {PROBE}: build the linux-release preset")
        env = dict(self.xvfb.env, GDK_SCALE=str(scale))
        process = subprocess.Popen([str(PROBE), "37", self.STATUS, "Probe detail"], env=env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        size = (WIDTH * scale, HEIGHT * scale)
        found = wait_for(lambda: [w for w in kelvard_windows(self.xvfb) if w[3:] == size])
        self.assertTrue(found, f"a {size[0]}x{size[1]} window at scale {scale}: "
                               f"{kelvard_windows(self.xvfb)} (exit code {process.poll()})")
        _, x, y, _, _ = found[0]

        def painted():  # mapped first, painted right after: once the bar's fill shows
            shot = self.xvfb.screenshot(self.shots / f"scale-{scale}.png").crop((x, y, x + size[0], y + size[1]))
            return shot if shot.getpixel((TRACK_LEFT * scale, 158 * scale)) == GOLD else None
        image = wait_for(painted)
        self.assertIsNotNone(image, f"the window at scale {scale} is painted")
        send_delete_window(self.xvfb, found[0][0])
        self.assertEqual(self.finish(process), 0)
        return image

    def test_gdk_scale_2_doubles_the_window_with_sharp_text_and_icon(self):
        base, image = self.probe_at(1), self.probe_at(2)
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        image.save(ARTEFACTS / "linux-scale-2.png")
        self.assertFrame(base)
        self.assertBar(base, fill_for(37))
        # Outside the texts and the icon, every pixel is its 96 DPI pixel doubled: bands, rules,
        # margins and the bar's track and fill.
        doubled = base.resize(image.size, Image.NEAREST)
        free = [TITLE_BOX, SUBTITLE_BOX, STATUS_BOX, PERCENT_BOX, DETAIL_BOX, (24, 20, 72, 68)]
        wrong = [(x, y) for y in range(image.size[1]) for x in range(image.size[0])
                 if not any(l <= x // 2 < r and t <= y // 2 < b for l, t, r, b in free)
                 and image.getpixel((x, y)) != doubled.getpixel((x, y))]
        self.assertEqual(wrong[:10], [], f"{len(wrong)} pixels differ from the doubled picture")
        # The icon is the 96 px image, not the 48 px one enlarged.
        expected = Image.new("RGBA", (96, 96), PANEL + (255,))
        expected.alpha_composite(Image.open(ICON.with_name("icon-96.png")).convert("RGBA"))
        seen = image.crop((48, 40, 144, 136))
        worst = max(max(abs(a - b) for a, b in zip(p, q)) for p, q in zip(seen.getdata(), expected.convert("RGB").getdata()))
        self.assertLessEqual(worst, 3, "the icon matches resources/icon-96.png")
        blurred = stretched(base, 2)
        for name, box, ground, ink_colour in (("status", STATUS_BOX, BACKGROUND, TEXT), ("title", TITLE_BOX, PANEL, GOLD)):
            with self.subTest(text=name):
                box2 = tuple(2 * edge for edge in box)
                height, height1 = ink_rows(image, box2, ground), ink_rows(base, box, ground)
                self.assertAlmostEqual(height, 2 * height1, delta=max(2, height1 / 5))
                sharp, smeared = transition_width(image, box2, ground, ink_colour), transition_width(blurred, box2, ground, ink_colour)
                self.assertLess(sharp, 1.8, f"{name} edges {sharp:.2f} px wide")
                self.assertGreater(smeared, 2.0, f"a stretched {name} measures {smeared:.2f} px")


class RunOutcomeTest(LauncherTest):
    """Exit codes, the failure box and the game start."""

    def test_success_starts_the_game_in_the_client_directory(self):
        server = self.serve()
        files = {
            "config/settings.ini": b"[video]\nwidth=1280\n",
            "archives/things-alpha.zip": release.zip_bytes({"models/alpha.bin": b"\x01\x02\x03"}),
        }
        publish(self.store, server.url, files, game=GAME.read_bytes())
        home = Installation(self)
        home.put_game()
        for run, expected_gets in [("first", 2), ("second", 0)]:
            with self.subTest(run=run):
                record = home.client / "game-started.txt"
                record.unlink(missing_ok=True)
                before = len(requests(server))
                process = home.start(self.xvfb.env, server.url + "/updater")
                self.assertEqual(self.finish(process), 0)
                self.assertTrue(wait_for(record.exists, timeout=5), "the game was started")
                lines = record.read_text().splitlines()
                self.assertEqual(lines[0], "arguments: --from-launcher")
                self.assertEqual(lines[1], f"directory: {home.client.resolve()}")
                made = requests(server)[before:]
                self.assertEqual(made[0], "POST /updater")
                self.assertEqual(len([r for r in made if r.startswith("GET /files/")]),
                                 expected_gets, made)
                self.assertEqual((home.client / "config/settings.ini").read_bytes(),
                                 files["config/settings.ini"])
                self.assertEqual((home.client / "data/things/alpha/models/alpha.bin").read_bytes(),
                                 b"\x01\x02\x03")
                self.assertEqual((home.client / "updater-revision.txt").read_text().strip(),
                                 REVISION)
        self.assertTrue(wait_for(lambda: not kelvard_windows(self.xvfb), timeout=5),
                        "no window or box is left behind")

    def test_failed_game_start_shows_the_box_over_a_full_bar(self):
        server = self.serve()
        # Executable, but its interpreter does not exist: starting it fails.
        broken = b"#!/nonexistent/interpreter\n"
        publish(self.store, server.url, {"config/settings.ini": b"x=1\n"}, game=broken)
        home = Installation(self)
        home.put_game(broken)
        process = home.start(self.xvfb.env, server.url + "/updater")
        window, box, image = self.failure_picture(process, "no-game")
        self.assertFrame(image)
        self.assertBar(image, 472)
        self.assertStatusDrawn(image)  # "Could not start the game."
        self.assertDetailDrawn(image)  # "Launching the game client"
        self.assertPercentAtRight(image)
        self.dismiss(box)
        self.assertEqual(self.finish(process), 1)
        self.assertTrue(wait_for(lambda: not kelvard_windows(self.xvfb), timeout=5))

    def test_unreachable_updater_shows_the_box_and_exits_1(self):
        server = self.serve()
        home = Installation(self)
        process = home.start(self.xvfb.env, server.url.rsplit(":", 1)[0] + ":9/updater")
        box = message_box(self.xvfb)
        self.assertIsNotNone(box, f"the failure box shows (launcher exit code {process.poll()})")
        self.assertIsNone(process.poll(), "the launcher waits for the box to be answered")
        _, x, y, width, height = box
        picture = self.xvfb.screenshot(self.shots / "box.png").crop((x, y, x + width, y + height))
        red = [p for p in picture.getdata() if p[0] > 200 and p[1] < 80 and p[2] < 80]
        self.assertGreater(len(red), 200, "the box carries the red error sign")
        self.dismiss(box)
        self.assertEqual(self.finish(process), 1)

    def test_closing_the_window_during_a_download_exits_0(self):
        server, home, process, window, image = self.slow_download()
        send_delete_window(self.xvfb, window[0])
        # The close is met at the next received chunk: well before the 15 s download ends.
        self.assertEqual(self.finish(process, timeout=5), 0)
        self.assertFalse((home.client / "game-started.txt").exists(), "the game is not started")
        self.assertFalse((home.client / "updater-revision.txt").exists(), "no record written")
        self.assertTrue(wait_for(lambda: not kelvard_windows(self.xvfb), timeout=5),
                        "no failure box")

    def test_without_a_display_exits_1_without_a_request(self):
        server = self.serve()
        publish(self.store, server.url, {"config/settings.ini": b"x=1\n"}, game=GAME.read_bytes())
        home = Installation(self)
        home.put_game()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        process = home.start(env, server.url + "/updater")
        self.assertEqual(self.finish(process), 1)
        self.assertEqual(requests(server), [], "no request without a window")
        self.assertFalse((home.client / "game-started.txt").exists())


class OneLauncherTest(LauncherTest):
    """One launcher per installation: a second one started while the first works leaves the
    client directory alone, brings the first one's window to the front and exits 0."""

    def game_that_keeps_running(self, home: Installation) -> bytes:
        """A game that records its process id and runs until the test ends."""
        game = b"#!/bin/sh\necho $$ > game.pid\nexec sleep 600\n"
        home.put_game(game)
        pid_file = home.client / "game.pid"

        def stop_game():
            if pid_file.exists():
                subprocess.run(["kill", "-9", pid_file.read_text().strip()], capture_output=True)
        self.addCleanup(stop_game)
        return game

    def test_second_launcher_during_a_download_leaves_it_to_the_first(self):
        server, home, first, window, _ = self.slow_download()
        cover = cover_window(self, self.xvfb)
        launcher_id = int(window[0])
        self.assertGreater(stacking(self.xvfb).index(cover), stacking(self.xvfb).index(launcher_id))
        part = home.client / "models" / "beta.bin.part"
        self.assertTrue(part.exists(), "the first launcher is downloading")

        names = lambda: sorted(str(p.relative_to(home.client)) for p in home.client.rglob("*"))
        before = names()
        second = home.start(self.xvfb.env, server.url + "/updater")
        self.assertEqual(self.finish(second), 0)
        self.assertIsNone(first.poll(), "the first launcher goes on")
        self.assertEqual(names(), before)
        self.assertEqual((home.client / "updater-lock").read_text(), str(first.pid))
        order = stacking(self.xvfb)
        self.assertGreater(order.index(launcher_id), order.index(cover),
                           "the first launcher's window was brought to the front")
        # nginx logs a request when its answer ends: the download is not listed yet.
        self.assertEqual(requests(server), ["POST /updater"], "the second launcher asked nothing")

        self.assertEqual(self.finish(first, timeout=60), 0)
        data = (self.store / "files" / "models" / "beta.bin").read_bytes()
        self.assertEqual((home.client / "models" / "beta.bin").read_bytes(), data)
        self.assertFalse(part.exists())
        self.assertEqual((home.client / "updater-revision.txt").read_text().strip(), REVISION)
        self.assertEqual(requests(server), ["POST /updater", "GET /files/models/beta.bin"])
        self.assertTrue(wait_for((home.client / "game-started.txt").exists, timeout=5))

    def test_a_killed_launcher_leaves_the_installation_unlocked(self):
        server = self.serve()
        publish(self.store, server.url, {"config/settings.ini": b"x=1\n"}, game=GAME.read_bytes())
        home = Installation(self)
        home.put_game()
        with HangingServer() as updater:
            killed = home.start(self.xvfb.env, updater.url)
            self.addCleanup(lambda: killed.poll() is None and killed.kill())
            self.assertTrue(wait_for(lambda: updater.clients, step=0.05), "the request is made")
            self.assertEqual((home.client / "updater-lock").read_text(), str(killed.pid))
            killed.send_signal(9)
            self.assertEqual(self.finish(killed), -9)

        process = home.start(self.xvfb.env, server.url + "/updater")
        self.assertEqual(self.finish(process), 0)
        self.assertEqual(requests(server)[0], "POST /updater")
        self.assertEqual((home.client / "config/settings.ini").read_bytes(), b"x=1\n")
        self.assertEqual((home.client / "updater-revision.txt").read_text().strip(), REVISION)
        self.assertTrue(wait_for((home.client / "game-started.txt").exists, timeout=5))

    def test_a_launcher_started_while_the_game_runs_works(self):
        server = self.serve()
        home = Installation(self)
        game = self.game_that_keeps_running(home)
        publish(self.store, server.url, {"config/settings.ini": b"x=1\n"}, game=game)
        self.assertEqual(self.finish(home.start(self.xvfb.env, server.url + "/updater")), 0)
        pid_file = home.client / "game.pid"
        # The game writes its pid after it made the file: wait for the number itself.
        self.assertTrue(wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(),
                                 timeout=5), "the game was started")
        game_pid = pid_file.read_text().strip()
        self.assertTrue(Path(f"/proc/{game_pid}").exists(), "the game still runs")
        held = [os.readlink(fd) for fd in Path(f"/proc/{game_pid}/fd").iterdir()]
        self.assertFalse([name for name in held if name.endswith("/updater-lock")], held)

        # A new release while the game runs: the next launcher installs it.
        (self.store / "files" / "config" / "settings.ini").write_bytes(b"x=2\n")
        catalog = self.store / "catalog.json"
        catalog.write_text(catalog.read_text().replace(
            release.crc_hex(b"x=1\n"), release.crc_hex(b"x=2\n")).replace(REVISION, "r-2042"))
        self.assertEqual(self.finish(home.start(self.xvfb.env, server.url + "/updater")), 0)
        self.assertEqual((home.client / "config/settings.ini").read_bytes(), b"x=2\n")
        self.assertEqual((home.client / "updater-revision.txt").read_text().strip(), "r-2042")
        self.assertEqual(requests(server).count("POST /updater"), 2)


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def proxy_env(env: dict, settings: dict) -> dict:
    """`env` with the proxy variables set as `settings` says, none inherited from the machine."""
    env = {name: value for name, value in env.items()
           if name.lower() not in PROXY_VARIABLES}
    env.update(settings)
    return env


class ProxyTest(LauncherTest):
    """libcurl follows http_proxy, https_proxy and no_proxy; a counting proxy on 127.0.0.1
    shows which requests went through it."""

    def test_the_proxy_variables_are_followed(self):
        server = self.serve()
        files = {"config/settings.ini": b"x=1\n", "maps/world.map": os.urandom(50_000)}
        publish(self.store, server.url, files, game=GAME.read_bytes())
        port = server.url.rsplit(":", 1)[1]
        everything = ["GET /files/config/settings.ini", "GET /files/maps/world.map",
                      "POST /updater"]  # sorted
        cases = [
            # (name, variables by the proxy's URL, requests through the proxy)
            ("http_proxy", lambda url: {"http_proxy": url}, everything),
            ("https_proxy alone leaves http direct", lambda url: {"https_proxy": url}, []),
            ("no_proxy names the host", lambda url: {"http_proxy": url, "no_proxy": "127.0.0.1"},
             []),
            ("no_proxy names another host",
             lambda url: {"http_proxy": url, "no_proxy": "elsewhere.test"}, everything),
        ]
        for name, variables, through in cases:
            with self.subTest(name), CountingProxy() as proxy:
                home = Installation(self)
                home.put_game()
                before = len(requests(server))
                env = proxy_env(self.xvfb.env, variables(proxy.url))
                self.assertEqual(self.finish(home.start(env, server.url + "/updater")), 0)
                self.assertEqual((home.client / "maps/world.map").read_bytes(),
                                 files["maps/world.map"])
                passed = proxy.requests()
                self.assertEqual(sorted(f"{p.method} {p.path}" for p in passed), through)
                self.assertTrue(all(p.form == "absolute" and p.port == int(port) for p in passed),
                                passed)
                # Whichever way they went, every request reached the store once.
                self.assertEqual(sorted(requests(server)[before:]), everything)

    def test_https_goes_through_a_tunnel_of_https_proxy(self):
        with CountingProxy() as proxy, ScriptedServer(self.store, tls=self.store / "tls") as server:
            server.configure('{"url":"https://127.0.0.1/files","files":{}}')
            home = Installation(self)
            env = proxy_env(self.xvfb.env, {"https_proxy": proxy.url})
            process = home.start(env, server.url + "/updater")
            self.addCleanup(lambda: process.poll() is None and process.kill())
            # The tests' certificate is not trusted: the run fails, after the tunnel was made.
            box = message_box(self.xvfb)
            self.assertIsNotNone(box, f"the failure box shows (exit code {process.poll()})")
            self.dismiss(box)
            self.assertEqual(self.finish(process), 1)
        self.assertEqual([(p.method, p.port) for p in proxy.requests()][:1],
                         [("CONNECT", server.port)])


class ResponsivenessTest(LauncherTest):
    """The window answers through the run's long steps: a close takes effect at once, not
    when the step ends. Each step here lasts a minute or more; the launcher must be gone
    within seconds of the close, with nothing recorded and no game started."""

    CLOSED_WITHIN = 10  # seconds; generous for a loaded machine, far below the step itself

    def assertClosedDuringTheStep(self, process, home, window):
        send_delete_window(self.xvfb, window[0])
        self.assertEqual(self.finish(process, timeout=self.CLOSED_WITHIN), 0)
        self.assertFalse((home.client / "updater-revision.txt").exists(), "no record written")
        self.assertFalse((home.client / "game-started.txt").exists(), "the game is not started")
        self.assertTrue(wait_for(lambda: not kelvard_windows(self.xvfb), timeout=5),
                        "no failure box")

    def start(self, home, updater):
        process = home.start(self.xvfb.env, updater)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        window = launcher_window(self.xvfb)
        self.assertIsNotNone(window, "the launcher window shows")
        return process, window

    def test_closing_while_a_large_file_is_hashed(self):
        server = self.serve()
        # A terabyte with no blocks: a tmpfs reads its holes without memory or disk, and
        # hashing it takes a minute.
        shm = Path("/dev/shm")
        home = Installation(self, shm if shm.is_dir() and os.access(shm, os.W_OK) else None)
        home.put_game()
        with open(home.client / "huge.dat", "wb") as huge:
            huge.truncate(1 << 40)
        (self.store / "files").mkdir()
        (self.store / "catalog.json").write_text(release.catalog_json(
            server.url + "/files", REVISION, [("huge.dat", "1234abcd")],
            binary=("kelvard.exe", release.crc_hex(GAME.read_bytes()))))
        process, window = self.start(home, server.url + "/updater")
        hashing = lambda: any(os.readlink(fd).endswith("/huge.dat")
                              for fd in Path(f"/proc/{process.pid}/fd").iterdir()
                              if fd.is_symlink())
        self.assertTrue(wait_for(hashing, step=0.05), "the launcher reads the large file")
        self.assertClosedDuringTheStep(process, home, window)
        self.assertEqual([r for r in requests(server) if r.startswith("GET")], [])

    def test_closing_while_an_archive_is_unpacked(self):
        server = self.serve()
        count = 300_000
        publish(self.store, server.url, {"things-many.zip": release.empty_files_tgz(count)},
                game=GAME.read_bytes())
        home = Installation(self)
        home.put_game()
        process, window = self.start(home, server.url + "/updater")
        unpacked = home.client / "data" / "things" / "many"
        started = lambda: unpacked.is_dir() and any(unpacked.iterdir())
        self.assertTrue(wait_for(started, step=0.05), "the unpacking begins")
        self.assertClosedDuringTheStep(process, home, window)
        left = sum(1 for _ in unpacked.rglob("f*"))
        self.assertLess(left, count, "the unpacking was cut short")

    def test_closing_while_the_updater_holds_its_answer(self):
        with HangingServer() as updater:
            home = Installation(self)
            process, window = self.start(home, updater.url)
            self.assertTrue(wait_for(lambda: updater.clients, step=0.05), "the request is made")
            time.sleep(0.5)  # well into the wait for the answer
            self.assertClosedDuringTheStep(process, home, window)


class CloseAtAnyMomentTest(LauncherTest):
    """A close ends the launcher wherever the run stands, every time: exit code 0, no record
    written, the game not started, no failure box. Each moment of the run is closed at a few
    points after it has begun, each close in a fresh installation."""

    CLOSED_WITHIN = 5  # seconds from the close to the end: a failure bound, not a speed goal
    INTO_THE_STEP = (0.0, 0.1, 0.3, 0.7, 1.2)  # seconds after the step has begun

    def test_close_at_each_moment_of_a_run(self):
        moments = {
            "the updater holds its answer": self.slow_updater,
            "a file trickles in": self.trickling_file,
            "a large file is hashed": self.large_file,
            "an archive is unpacked": self.large_archive,
            "a new picture every frame (small files, one after another)": self.many_files,
        }
        for name, prepare in moments.items():
            moment = prepare()
            for delay in self.INTO_THE_STEP:
                with self.subTest(moment=name, seconds_into_it=delay):
                    self.close_during(moment, delay)

    def close_during(self, moment, delay):
        home = Installation(self, moment.get("base"))
        home.put_game()
        moment.get("fill", lambda client: None)(home.client)
        process = home.start(self.xvfb.env, moment["updater"])
        self.addCleanup(lambda: process.poll() is None and process.kill())
        window = launcher_window(self.xvfb)
        self.assertIsNotNone(window, "the launcher window shows")
        underway = moment["underway"]
        self.assertTrue(wait_for(lambda: underway(home.client, process), step=0.02),
                        "the step begins")
        time.sleep(delay)
        send_delete_window(self.xvfb, window[0])
        self.assertEqual(self.finish(process, timeout=self.CLOSED_WITHIN), 0)
        self.assertTrue(wait_for(lambda: not kelvard_windows(self.xvfb), timeout=5),
                        "no failure box")
        self.assertFalse((home.client / "updater-revision.txt").exists(), "no record written")
        self.assertFalse((home.client / "game-started.txt").exists(), "the game is not started")

    # Each moment: the updater's URL, what says that the step is under way and, where needed,
    # what the client directory holds before the run and where installations are made.

    def slow_updater(self):
        updater = self.enterContext(HangingServer())
        runs = []
        def asked(client, process):
            if len(updater.clients) <= len(runs):
                return False
            runs.append(process.pid)
            return True
        return {"updater": updater.url, "underway": asked}

    def trickling_file(self):
        store = Path(tempfile.mkdtemp(prefix="kelvard-trickle-"))
        self.addCleanup(shutil.rmtree, store, True)
        server = self.enterContext(ScriptedServer(store))
        game = GAME.read_bytes()
        listed = release.write_store(store, {"maps/world.map": os.urandom(512 * 1024)})
        (store / "kelvard.exe").write_bytes(game)
        server.configure(release.catalog_json(server.url, REVISION, listed,
                                              binary=("kelvard.exe", release.crc_hex(game))),
                         routes={"/maps/world.map": {"slow": [512, 0.05]}})  # about a minute
        return {"updater": server.url + "/updater",
                "underway": lambda client, process: (client / "maps/world.map.part").exists()}

    def large_file(self):
        server = self.serve()
        (self.store / "files").mkdir(exist_ok=True)
        (self.store / "catalog.json").write_text(release.catalog_json(
            server.url + "/files", REVISION, [("huge.dat", "1234abcd")],
            binary=("kelvard.exe", release.crc_hex(GAME.read_bytes()))))
        def fill(client):
            # A terabyte with no blocks: a tmpfs reads its holes without memory or disk, and
            # hashing it takes a minute.
            with open(client / "huge.dat", "wb") as huge:
                huge.truncate(1 << 40)
        shm = Path("/dev/shm")
        return {"updater": server.url + "/updater", "fill": fill,
                "base": shm if shm.is_dir() and os.access(shm, os.W_OK) else None,
                "underway": lambda client, process: holds_open(process, "/huge.dat")}

    def large_archive(self):
        server = self.serve()
        publish(self.store, server.url, {"things-many.zip": release.empty_files_tgz(300_000)},
                game=GAME.read_bytes())
        def unpacking(client, process):
            unpacked = client / "data" / "things" / "many"
            return unpacked.is_dir() and any(unpacked.iterdir())
        return {"updater": server.url + "/updater", "underway": unpacking}

    def many_files(self):
        # Each file changes the status line, and a fresh connection per file makes each last
        # about a frame or more: the window is painted all the time, for many seconds.
        server = self.serve()
        publish(self.store, server.url, {f"sounds/s{n}.ogg": b"%d" % n for n in range(20_000)},
                game=GAME.read_bytes())
        return {"updater": server.url + "/updater",
                "underway": lambda client, process: (client / "sounds" / "s1.ogg").exists()}


def holds_open(process, name_part: str) -> bool:
    """Whether the process holds a file open whose path contains `name_part`."""
    try:
        return any(name_part in os.readlink(fd)
                   for fd in Path(f"/proc/{process.pid}/fd").iterdir() if fd.is_symlink())
    except OSError:
        return False

# --- the launcher replacing itself -----------------------------------------------------------

BROKEN_SOURCE = "int main(void) { return 3; }\n"


def launcher_pids(folder: Path) -> list:
    """The processes running a launcher of `folder` (renamed or replaced files included)."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe").startswith(str(folder) + "/kelvard-launcher"):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


class SelfUpdateTest(self_updates.SelfUpdateChecks, LauncherTest):
    """The scenarios of tests/support/self_updates.py on the Linux launcher."""

    platform = "linux-x64"
    game = b"#!/bin/sh\necho started >> game-starts.txt\n"

    def setUp(self):
        super().setUp()
        self.home = Installation(self)
        self.home.put_game(self.game)
        self.folder, self.launcher, self.client = self.home.home, self.home.launcher, self.home.client
        self.addCleanup(lambda: [subprocess.run(["kill", "-9", str(pid)], capture_output=True)
                                 for pid in launcher_pids(self.folder)])

    def built(self) -> bytes:
        return LAUNCHER.read_bytes()

    def broken(self) -> bytes:
        program = self.shots / "exit-at-once"
        if not program.exists():
            source = self.shots / "exit-at-once.c"
            source.write_text(BROKEN_SOURCE)
            subprocess.run(["cc", "-O2", "-o", str(program), str(source)], check=True, timeout=60)
        return program.read_bytes()

    def start(self, updater: str):
        return self.home.start(self.xvfb.env, updater)

    def kill(self, process) -> None:
        process.kill()
        process.wait()

    def game_starts(self) -> int:
        record = self.client / "game-starts.txt"
        return len(record.read_text().splitlines()) if record.exists() else 0

    def launchers_running(self) -> int:
        return len(launcher_pids(self.folder))

    def launcher_log(self) -> str:
        log = self.folder / "launcher-log.txt"
        return log.read_text(errors="replace") if log.exists() else ""

    def test_the_new_build_takes_over_and_k1(self):
        seconds = self.assertTheNewBuildTakesOver()
        print(f"\nK1 (Linux): a run {seconds['without']:.2f} s without the swap, "
              f"{seconds['with']:.2f} s with it (download included)", file=sys.stderr)

    def test_a_broken_build_is_undone_within_35_s_and_not_tried_again(self):
        seconds = self.assertABrokenBuildIsUndone()
        print(f"\nK3 (Linux): the game started {seconds:.2f} s after the double-click",
              file=sys.stderr)

    def test_a_forged_build_is_never_started(self):
        self.assertAForgedBuildIsNeverStarted()

    def test_each_state_a_kill_leaves_ends_with_the_new_launcher(self):
        self.assertEachStateAKillLeavesEndsWell()

    def test_kills_during_a_slow_download_of_the_build(self):
        self.assertKillsDuringASlowDownloadEndWell()

    def test_two_launchers_at_once_swap_once(self):
        self.assertTwoLaunchersAtOnceSwapOnce()

    def test_a_read_only_launcher_folder_takes_no_build_and_updates(self):
        if os.geteuid() != 0:
            self.skipTest("a read-only bind mount needs root (CI runs as root)")
        old = self.launcher.read_bytes()
        with ScriptedServer(self.store) as server:
            self.offer(server, self.new_build())
            # The folder read-only, its client directory still writable: as a player without
            # the right to write beside a launcher installed for every user finds it.
            script = ('mount --bind "$1" "$1" && mount --bind "$1/client" "$1/client" && '
                      'mount -o remount,bind,ro "$1" && exec "$0"')
            process = self.home.start(self.xvfb.env, server.url + "/updater",
                                      args=(str(self.folder),),
                                      wrapper=("unshare", "-m", "--propagation", "private",
                                               "sh", "-c", script))
            self.assertEqual(self.finish(process), 0)
            self.assertTrue(self.wait(lambda: self.game_starts() == 1), "the update goes on")
            self.assertEqual((self.client / self_updates.FILE).read_bytes(), self_updates.DATA)
            self.assertEqual(self.launcher.read_bytes(), old)
            self.assertEqual(self.leftovers(), [])
            self.assertEqual(self.build_fetches(server), 0)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Runs the Linux launcher for real against a small demo release served on 127.0.0.1.

Usage: demo.py LAUNCHER RELEASE_COMMAND [WORKDIR]    (WORKDIR defaults to build/demo)

As an operator would: the demo release is a directory (WORKDIR/release), published with
`kelvard-release publish` into a store (WORKDIR/store) that nginx serves with the shipped
deploy/nginx/kelvard.conf. The store is made afresh on every run, since the server's port
changes; the release and its revision stay the same.

The installation is kept between runs: the first run installs the demo game, a second run
finds the installation up to date and only asks the updater. The window appears on $DISPLAY;
without a display the run happens on a private Xvfb, and a picture of the window is saved in
WORKDIR: launcher-installing.png mid-install (the bar part-way), launcher-up-to-date.png on a
run that finds nothing to do.
"""
import contextlib
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

from PIL import Image
from Xlib import X, display as xdisplay, error as xerror

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

import release  # noqa: E402
from nginx import Nginx  # noqa: E402

DEMO_GAME = ROOT / "tools" / "demo" / "kelvard.exe"
REVISION = "demo-2"
# Bytes a second for each download: slow enough that an install takes several seconds, so the
# bar can be watched (and photographed on a private display) while it moves. nginx sends the
# first second's share at once, so most of the wait is in the larger files.
RATE = 128 * 1024


def noise(seed: int, size: int) -> bytes:
    """Incompressible, but the same bytes on every run (the checksums must not change)."""
    return random.Random(seed).randbytes(size)


def demo_files() -> dict:
    """The release: catalog path -> bytes (kelvard-release orders them for the catalog)."""
    return {
        "config/settings.ini": b"[video]\nwidth=1280\nheight=720\n[audio]\nvolume=80\n",
        "maps/world.map": noise(1, 128 * 1024),
        "models/alpha.bin": noise(2, 256 * 1024),
        "models/beta.bin": noise(3, 192 * 1024),
        # Archives live below "archives/": the launcher removes a data-base.zip lying in the
        # client directory itself after each update, which would make every run download it.
        "archives/data-base.zip": release.zip_bytes({
            "notes/welcome.txt": b"Welcome to the demo world.\n",
            "maps/start.map": noise(4, 32 * 1024),
        }),
        "archives/things-alpha.zip": release.zip_bytes({
            "models/alpha.bin": noise(5, 256 * 1024),
            "maps/world.map": noise(6, 64 * 1024),
        }),
        "archives/sounds-wind.zip": release.zip_bytes({
            "calm.ogg": noise(7, 64 * 1024),
            "storm.ogg": noise(8, 64 * 1024),
        }),
    }


def write_release(directory: Path) -> None:
    """The release as its build leaves it: the same bytes on every run."""
    if directory.exists():
        shutil.rmtree(directory)
    release.write_store(directory, demo_files())
    shutil.copyfile(DEMO_GAME, directory / "kelvard.exe")


def publish(command: Path, directory: Path, store: Path, url: str) -> None:
    if store.exists():
        shutil.rmtree(store)
    store.mkdir(parents=True)
    done = subprocess.run([str(command), "publish", str(directory), "--store", str(store),
                           "--url", url, "--revision", REVISION], capture_output=True, text=True)
    print(done.stdout + done.stderr, end="")
    if done.returncode != 0:
        raise SystemExit(f"kelvard-release publish failed with exit code {done.returncode}")


def install_launcher(launcher: Path, home: Path) -> Path:
    """The launcher beside its client directory, as a player would have it."""
    home.mkdir(parents=True, exist_ok=True)
    copy = home / "kelvard-launcher"
    shutil.copy2(launcher, copy)
    client = home / "client"
    client.mkdir(exist_ok=True)
    # The game itself arrives with the release, as the catalog's "binary" entry.
    (client / "game-started.txt").unlink(missing_ok=True)
    return copy


def display_works(env: dict) -> bool:
    if not env.get("DISPLAY"):
        return False
    return subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def downloads(access_log: str) -> list:
    return [line.split('"')[1].split()[1] for line in access_log.splitlines()
            if '"GET /releases/' in line]


# The window's bar: its row of pixels, and the gold of its filled part (the Linux window's
# layout, as tests/e2e/test_linux.py states it).
WINDOW_SIZE = (520, 240)
BAR_LEFT, BAR_RIGHT, BAR_ROW = 24, 496, 158
BAR_GOLD = (0xD4, 0xAF, 0x37)


def bar_fill(image) -> float:
    """How much of the bar is gold, 0.0 to 1.0."""
    filled = 0
    for x in range(BAR_LEFT, BAR_RIGHT):
        if image.getpixel((x, BAR_ROW)) != BAR_GOLD:
            break
        filled += 1
    return filled / (BAR_RIGHT - BAR_LEFT)


class Camera:
    """Pictures of the launcher's windows read straight from the X server: a look costs about
    a millisecond, so even the fraction of a second an up-to-date run shows its window is
    enough (a screenshot tool started for each picture would often miss it)."""

    def __init__(self, display: str):
        self.connection = xdisplay.Display(display)
        self.root = self.connection.screen().root

    def kelvard_windows(self) -> list:
        """The visible top-level windows titled "Kelvard": the launcher's, and its failure box."""
        found = []
        try:
            for window in self.root.query_tree().children:
                if window.get_attributes().map_state == X.IsViewable and window.get_wm_name() == "Kelvard":
                    found.append(window)
        except xerror.XError:
            pass  # a window went away while it was looked at: look again next time
        return found

    def picture(self, window):
        try:
            size = window.get_geometry()
            raw = window.get_image(0, 0, size.width, size.height, X.ZPixmap, 0xFFFFFFFF)
        except xerror.XError:
            return None  # gone meanwhile
        return Image.frombytes("RGB", (size.width, size.height), raw.data, "raw", "BGRX")

    def close(self):
        self.connection.close()


def watch_private_display(camera: Camera, xvfb, process, shot: Path) -> None:
    """On a private display nobody can see the window or answer its message box: photograph
    the window with the bar part-way (in an install: the first picture with the bar between a
    third and three quarters full; otherwise the one nearest half full), and dismiss the box if
    one comes up."""
    best, best_fill = None, 0.0
    deadline = time.monotonic() + 60
    # Until the launcher ends, or a second window (its failure box) waits for an answer.
    while process.poll() is None and time.monotonic() < deadline:
        windows = camera.kelvard_windows()
        if len(windows) > 1:
            break
        image = camera.picture(windows[0]) if windows else None
        if image is not None and image.size == WINDOW_SIZE:
            fill = bar_fill(image)
            if best is None or abs(fill - 0.5) < abs(best_fill - 0.5):
                best, best_fill = image, fill
            if 1 / 3 <= fill <= 3 / 4:
                break
        time.sleep(0.01)
    if best is None:
        print("the launcher was done before a screenshot could be taken")
    else:
        best.save(shot)
        print(f"screenshot of the window, the bar {best_fill:.0%} full: {shot}")
    answer_failure_box(xvfb, process)


def answer_failure_box(xvfb, process) -> None:
    deadline = time.monotonic() + 30
    while process.poll() is None and time.monotonic() < deadline:
        windows = xvfb.xdotool("search", "--onlyvisible", "--name", "^Kelvard$").split()
        if len(windows) > 1:  # the failure box over the launcher window
            print("the launcher shows its failure box; answering it")
            subprocess.run(["xdotool", "windowfocus", "--sync", windows[-1], "key", "Return"],
                           env=xvfb.env, capture_output=True)
        time.sleep(0.3)


def run(launcher: Path, command: Path, work: Path) -> int:
    store = work / "store"
    home = work / "installation"
    write_release(work / "release")
    store.mkdir(parents=True, exist_ok=True)
    with Nginx(store, rate=RATE, shipped=True) as server:
        publish(command, work / "release", store, server.url)
        copy = install_launcher(launcher, home)
        first = not (home / "client" / "updater-revision.txt").exists()
        print(f"demo release {REVISION} served at {server.url}")
        print(f"launcher: {copy}")
        print("first run: the launcher installs the release" if first else
              "the release is installed already: this run should find it up to date")

        env = dict(os.environ)
        env["KELVARD_UPDATER_URL"] = server.url + "/updater"
        with contextlib.ExitStack() as private:
            xvfb = camera = None
            if not display_works(env):
                from xvfb import Xvfb
                xvfb = private.enter_context(Xvfb())
                env["DISPLAY"] = xvfb.display
                camera = Camera(xvfb.display)  # watching before the window can appear
                private.callback(camera.close)
                print(f"no display available: running on a private Xvfb ({xvfb.display})")
            started = time.monotonic()
            process = subprocess.Popen([str(copy)], env=env, cwd=home)
            if camera:
                shot = work / ("launcher-installing.png" if first else "launcher-up-to-date.png")
                watch_private_display(camera, xvfb, process, shot)
            try:
                code = process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
                print("the launcher did not finish within a minute; stopped it")
            print(f"launcher exit code: {code} after {time.monotonic() - started:.1f} s")
        report(home / "client", downloads(server.access_log()), code)
    return code


def report(client: Path, fetched: list, code: int) -> None:
    print(f"files downloaded: {len(fetched)}" + "".join(f"\n    {path}" for path in fetched))
    if not fetched and code == 0:
        print("nothing downloaded: the installation was up to date")
    revision = client / "updater-revision.txt"
    if revision.exists():
        print(f"recorded revision: {revision.read_text().strip()}")
    record = client / "game-started.txt"
    deadline = time.monotonic() + 5  # the game runs on after the launcher has ended
    while code == 0 and not record.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    if record.exists():
        print("the game recorded its start:")
        print("".join(f"    {line}\n" for line in record.read_text().splitlines()), end="")
    else:
        print("the game was not started")
    unpacked = sorted(str(p.relative_to(client)) for p in (client / "data").rglob("*") if p.is_file()) \
        if (client / "data").exists() else []
    print(f"unpacked into {client / 'data'}: {len(unpacked)} files")


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    launcher, command = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    for program in (launcher, command):
        if not program.is_file():
            print(f"no {program}; build the linux-release preset first", file=sys.stderr)
            return 2
    work = Path(sys.argv[3]) if len(sys.argv) == 4 else ROOT / "build" / "demo"
    return run(launcher, command, work.resolve())


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs the Linux launcher for real against a small demo release served on 127.0.0.1.

Usage: demo.py LAUNCHER RELEASE_COMMAND [WORKDIR]    (WORKDIR defaults to build/demo)

As an operator would: the demo release is a directory (WORKDIR/release), published with
`kelvard-release publish` into a store (WORKDIR/store) that nginx serves with the shipped
deploy/nginx/kelvard.conf. The store is made afresh on every run, since the server's port
changes; the release and its revision stay the same.

The installation is kept between runs: the first run installs the demo game, a second run
finds the installation up to date and only asks the updater. The window appears on $DISPLAY;
without a display the run happens on a private Xvfb and a screenshot of the window is saved.
"""
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

import release  # noqa: E402
from nginx import Nginx  # noqa: E402

DEMO_GAME = ROOT / "tools" / "demo" / "kelvard.exe"
REVISION = "demo-1"
# Bytes a second for each download: slow enough to watch the bar move, a few seconds in all.
RATE = 400 * 1024


def noise(seed: int, size: int) -> bytes:
    """Incompressible, but the same bytes on every run (the checksums must not change)."""
    return random.Random(seed).randbytes(size)


def demo_files() -> dict:
    """The release: catalog path -> bytes, in catalog order."""
    return {
        "config/settings.ini": b"[video]\nwidth=1280\nheight=720\n[audio]\nvolume=80\n",
        "maps/world/overview.map": noise(1, 96 * 1024),
        "sprites/creatures.spr": noise(2, 640 * 1024),
        "sprites/items.spr": noise(3, 320 * 1024),
        # Archives live below "archives/": the launcher removes a data-base.zip lying in the
        # client directory itself after each update, which would make every run download it.
        "archives/data-base.zip": release.zip_bytes({
            "items.xml": b"<items><item id='1' name='gold coin'/></items>\n",
            "world/spawns.xml": b"<spawns/>\n",
        }),
        "archives/things-1098.zip": release.zip_bytes({
            "things.dat": noise(4, 48 * 1024),
            "things.spr": noise(5, 200 * 1024),
        }),
        "archives/sounds-ambient.zip": release.zip_bytes({
            "forest.ogg": noise(6, 64 * 1024),
            "cave.ogg": noise(7, 64 * 1024),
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


def watch_private_display(xvfb, process, shot: Path) -> None:
    """On a private display nobody can see the window or answer its message box: photograph
    the window once the bar has moved, and dismiss the box if one comes up."""
    window = None
    deadline = time.monotonic() + 10
    while window is None and process.poll() is None and time.monotonic() < deadline:
        window = xvfb.find_window("Kelvard", timeout=0.5)
    if window is None:
        print("the launcher was done before a screenshot could be taken")
        return
    time.sleep(1.5)
    if process.poll() is None:
        geometry = xvfb.xdotool("getwindowgeometry", window)
        position = geometry.split("Position: ")[1].split()[0]
        x, y = (int(v) for v in position.split(","))
        image = xvfb.screenshot(shot.with_suffix(".screen.png"))
        image.crop((x, y, x + 520, y + 240)).save(shot)
        shot.with_suffix(".screen.png").unlink()
        print(f"screenshot of the window: {shot}")
    else:
        print("the launcher was done before a screenshot could be taken")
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
        xvfb = None
        if not display_works(env):
            from xvfb import Xvfb
            xvfb = Xvfb().__enter__()
            env["DISPLAY"] = xvfb.display
            print(f"no display available: running on a private Xvfb ({xvfb.display})")
        try:
            started = time.monotonic()
            process = subprocess.Popen([str(copy)], env=env, cwd=home)
            if xvfb:
                watch_private_display(xvfb, process, work / "launcher-window.png")
            try:
                code = process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
                print("the launcher did not finish within a minute; stopped it")
            print(f"launcher exit code: {code} after {time.monotonic() - started:.1f} s")
        finally:
            if xvfb:
                xvfb.__exit__(None, None, None)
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

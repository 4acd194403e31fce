"""The fault checker's drivers: how each built launcher is run, answered and stopped.

A driver makes a launcher directory of its own (the launcher with its "client" directory;
as root the client directory is a small tmpfs, so that a full disk is a fault like another),
runs the launcher there against an updater URL and reports (exit code, whether the game
started). During a run it answers the failure box the way a player does (Return), and it
makes the kill or the window close of a step happen after the step's delay.

- Headless: kelvard-headless from the linux-release build (the launcher's run with a window
  that does nothing; no box, no close).
- Gtk: kelvard-launcher on a private Xvfb.
- Wine: KelvardLauncher.exe under Wine on a private Xvfb (LANG=C.UTF-8).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

CLIENT_DISK = 32 << 20  # the client directory's tmpfs, when there is one
DEMO_GAME = ROOT / "tools" / "demo" / "kelvard.exe"


class Home:
    """A launcher directory: `launcher`, `client`; removed (and its tmpfs unmounted) on close."""

    def __init__(self, launcher: Path, name: str, folder: str = ""):
        self.base = Path(tempfile.mkdtemp(prefix="kelvard-faults-"))
        self.base.chmod(0o755)
        self.directory = self.base / folder if folder else self.base
        self.directory.mkdir(exist_ok=True)
        self.launcher = self.directory / name
        shutil.copy2(launcher, self.launcher)
        self.client = self.directory / "client"
        self.client.mkdir()
        self.tmpfs = can_mount() and mount(["-t", "tmpfs", "-o", f"size={CLIENT_DISK}", "tmpfs",
                                            str(self.client)])

    def full_disk(self) -> bool:
        """Leaves the client directory's disk one page of room; False without a tmpfs."""
        if not self.tmpfs:
            return False
        stats = os.statvfs(self.client)
        used = (stats.f_blocks - stats.f_bfree) * stats.f_frsize
        return mount(["-o", f"remount,size={used + 4096}", str(self.client)])

    def room_again(self) -> None:
        if self.tmpfs:
            mount(["-o", f"remount,size={CLIENT_DISK}", str(self.client)])

    def close(self) -> None:
        if self.tmpfs:
            subprocess.run(["umount", "-l", str(self.client)], check=False)
        shutil.rmtree(self.base, ignore_errors=True)


def can_mount() -> bool:
    return os.geteuid() == 0


def mount(arguments: list) -> bool:
    return subprocess.run(["mount", *arguments], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class Driver:
    """What every platform shares: the run loop with its kill, close and box."""
    name = ""
    record = "game-started.txt"   # what the demo game writes in the client directory
    max_delay = 0.6               # the latest kill or close, in seconds after the start
    run_timeout = 60.0            # a run that takes longer hangs
    game_wait = 5.0               # how long after exit code 0 the game may take to show

    def faults(self) -> set:
        found = {"none", "kill", "404", "503", "cut", "reset", "updater"}
        if can_mount():
            found.add("disk")
        return found

    def run(self, home: Home, updater: str, repair: bool, fault: str, delay: float):
        """(exit code or None when killed, game started, hung) of one run."""
        started = home.client / self.record
        started.unlink(missing_ok=True)
        process = self.start(home, updater, ("--repair",) if repair else ())
        begun = time.monotonic()
        acted = fault not in ("kill", "close")
        hung = False
        looked = 0.0  # when the boxes were last looked for
        while process.poll() is None:
            now = time.monotonic() - begun
            if not acted and now >= delay:
                acted = self.act(process, fault)
            elif now > self.run_timeout:
                hung = True
                self.kill(process)
                break
            elif now - looked >= 0.1:
                looked = now
                self.answer_box()
            time.sleep(0.01)
        code = process.wait()
        if fault == "kill" and code < 0:
            code = None
        if code == 0:
            waited = self.game_wait if fault not in ("close",) else min(self.game_wait, 2)
            deadline = time.monotonic() + waited
            while not started.exists() and time.monotonic() < deadline:
                time.sleep(0.02)
        self.after_run()
        return code, started.exists(), hung

    def act(self, process, fault: str) -> bool:
        """Makes the kill or the close happen; False to try again shortly (no window yet)."""
        if fault == "kill":
            self.kill(process)
            return True
        return self.close(process)

    def kill(self, process) -> None:
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)

    def close(self, process) -> bool:
        raise NotImplementedError

    def answer_box(self) -> None:
        pass

    def after_run(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Headless(Driver):
    name = "headless"

    def __init__(self, build: Path):
        self.program = build / "src" / "window" / "kelvard-headless"
        self.game = DEMO_GAME.read_bytes()

    def home(self) -> Home:
        return Home(self.program, "kelvard-launcher")

    def start(self, home: Home, updater: str, args: tuple):
        env = dict(os.environ, KELVARD_UPDATER_URL=updater)
        return subprocess.Popen([str(home.launcher), *args], env=env, cwd=home.directory,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Gtk(Driver):
    name = "gtk"

    def __init__(self, build: Path):
        self.program = build / "src" / "window" / "kelvard-launcher"
        self.game = DEMO_GAME.read_bytes()
        self.xvfb = None

    def faults(self) -> set:
        return super().faults() | {"close"}

    def __enter__(self):
        from xvfb import Xvfb
        self.xvfb = Xvfb().__enter__()
        return self

    def __exit__(self, *exc):
        self.xvfb.__exit__()
        return False

    def home(self) -> Home:
        return Home(self.program, "kelvard-launcher")

    def start(self, home: Home, updater: str, args: tuple):
        env = dict(self.xvfb.env, KELVARD_UPDATER_URL=updater)
        return subprocess.Popen([str(home.launcher), *args], env=env, cwd=home.directory,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def windows(self):
        import test_linux as linux
        found = linux.kelvard_windows(self.xvfb)
        main = [w for w in found if w[3:] == (linux.WIDTH, linux.HEIGHT)]
        return main, [w for w in found if w not in main]

    def close(self, process) -> bool:
        main, _ = self.windows()
        if main:
            self.xvfb.close_window(main[0][0], may_be_gone=True)
            return True
        return process.poll() is not None

    def answer_box(self) -> None:
        _, boxes = self.windows()
        for box in boxes:
            subprocess.run(["xdotool", "windowfocus", "--sync", box[0], "key", "Return"],
                           env=self.xvfb.env, capture_output=True, timeout=20)


class Wine(Driver):
    name = "wine"
    record = "game-record.txt"
    max_delay = 4.0
    run_timeout = 150.0
    game_wait = 15.0

    def __init__(self, exe: Path):
        self.exe = exe
        self.prefix = self.display = None
        self.game = None
        self.launcher_window = None

    def faults(self) -> set:
        return super().faults() | {"close"}

    def __enter__(self):
        from wine import WinePrefix
        from xvfb import Xvfb
        self.prefix = WinePrefix().__enter__()
        self.game = self.prefix.tools["fake_game"].read_bytes()
        self.display = Xvfb().__enter__()
        return self

    def __exit__(self, *exc):
        self.display.__exit__()
        self.prefix.__exit__()
        return False

    def home(self) -> Home:
        return Home(self.exe, "KelvardLauncher.exe", folder="Kelvard Launcher")

    def start(self, home: Home, updater: str, args: tuple):
        self.launcher_window = None
        return self.prefix.start(home.launcher, args, display=self.display.display,
                                 env={"KELVARD_UPDATER_URL": updater, "LANG": "C.UTF-8"})

    def kill(self, process) -> None:
        self.prefix.kill(process)

    def windows(self):
        ids = self.display.xdotool("search", "--onlyvisible", "--name", "^Kelvard$").split()
        if self.launcher_window is None and ids:
            self.launcher_window = ids[0]
        return [i for i in ids if i != self.launcher_window]

    def close(self, process) -> bool:
        self.windows()
        if self.launcher_window is not None:
            self.display.close_window(self.launcher_window, may_be_gone=True)
            return True
        return process.poll() is not None

    def answer_box(self) -> None:
        for box in self.windows():
            self.display.xdotool("windowfocus", "--sync", box)
            self.display.xdotool("key", "Return")

    def after_run(self) -> None:
        self.launcher_window = None

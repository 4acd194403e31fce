"""Runs Windows programs under Wine for the launcher's end-to-end tests.

A `WinePrefix` is a private Wine installation under build/wine-e2e/, made once per test
session and removed afterwards. It holds the tar.exe stand-in (tests/support/windows/tar_standin.c) in
C:\\windows\\system32, because Wine ships no tar.exe. `build_tools` cross-builds that stand-in and
the fake game client (tests/support/windows/fake_game.c) with mingw-w64.

`wine` runs a Windows program as an ordinary Unix process whose exit status is the program's
exit code (modulo 256), so exit codes can be read straight from the Popen.

Run with /usr/bin/python3.
"""
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WORK = ROOT / "build" / "wine-e2e"
SOURCES = Path(__file__).resolve().parent / "windows"
MINGW_CC = "x86_64-w64-mingw32-gcc"

# Skip the mono and gecko installers that a new prefix would otherwise offer.
BASE_ENV = {"WINEDEBUG": "-all,err+all", "WINEDLLOVERRIDES": "mscoree,mshtml="}

INTERNET_SETTINGS = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
# The flags of a DefaultConnectionSettings record: connect directly, through the named proxy.
CONNECTION_DIRECT, CONNECTION_PROXY = 1, 2


def connection_settings(proxy: str, bypass: str) -> bytes:
    """Internet Settings\\Connections\\DefaultConnectionSettings for a named proxy: a version,
    a counter, the flags, then the proxy, the bypass list and the script's address, each as a
    length and its bytes."""
    def text(value: str) -> bytes:
        data = value.encode("ascii")
        return struct.pack("<I", len(data)) + data
    flags = CONNECTION_DIRECT | CONNECTION_PROXY
    return struct.pack("<III", 0x46, 1, flags) + text(proxy) + text(bypass) + text("")


def _compile(source: Path, output: Path, flags: list, libraries: list = ()) -> Path:
    if not output.exists() or output.stat().st_mtime < source.stat().st_mtime:
        subprocess.run([MINGW_CC, "-O2", "-Wall", "-Wextra", "-Werror", *flags, "-o", str(output), str(source),
                        *libraries], check=True, timeout=300)
    return output


def build_tools(directory: Path = WORK / "bin") -> dict:
    """Builds the helper programs (when their sources changed) and returns their paths:
    {"fake_game": ..., "tar": ..., "surrogate_start": ..., "hold_file": ..., "exit_at_once": ...,
    "trust_root": ...}."""
    directory.mkdir(parents=True, exist_ok=True)
    return {
        "fake_game": _compile(SOURCES / "fake_game.c", directory / "fake_game.exe", ["-mwindows"]),
        "tar": _compile(SOURCES / "tar_standin.c", directory / "tar.exe", ["-municode"], ["-l:libz.a"]),
        "surrogate_start": _compile(SOURCES / "surrogate_start.c", directory / "surrogate_start.exe",
                                    ["-municode"]),
        "hold_file": _compile(SOURCES / "hold_file.c", directory / "hold_file.exe", ["-municode"]),
        "exit_at_once": _compile(SOURCES / "exit_at_once.c", directory / "exit_at_once.exe",
                                 ["-mwindows"]),
        "trust_root": _compile(SOURCES / "trust_root.c", directory / "trust_root.exe", ["-municode"],
                               ["-lcrypt32"]),
    }


def windows_path(path: Path) -> str:
    """The name under which Wine programs see a Unix path: drive Z: maps to "/"."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class WinePrefix:
    """Context manager: a fresh Wine prefix with the tar.exe stand-in installed.

    Leaving it stops the prefix's wineserver (and every Wine process in it) and removes it."""

    def __init__(self, boot_timeout: float = 300):
        self.boot_timeout = boot_timeout
        self.path = None
        self.tools = None

    def env(self, display: str = None, extra: dict = None) -> dict:
        env = dict(os.environ)
        env.update(BASE_ENV)
        env["WINEPREFIX"] = str(self.path)
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        env.update(extra or {})
        return env

    @property
    def system32(self) -> Path:
        return self.path / "drive_c" / "windows" / "system32"

    def __enter__(self):
        self.tools = build_tools()
        WORK.mkdir(parents=True, exist_ok=True)
        self.path = Path(tempfile.mkdtemp(prefix="prefix-", dir=WORK))
        log = self.path.with_suffix(".log")
        try:
            # A file, not a pipe, takes the output: the wineserver that wineboot starts would
            # hold a pipe open long after wineboot has ended.
            with open(log, "wb") as output:
                booted = subprocess.run(["wineboot", "-i"], env=self.env(), stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=output, timeout=self.boot_timeout)
            self.stop_server()
            if booted.returncode != 0 or not (self.system32 / "kernel32.dll").exists():
                raise RuntimeError(f"wineboot -i ended with {booted.returncode} in {self.path}: "
                                   + log.read_text(errors="replace")[-2000:])
            shutil.copyfile(self.tools["tar"], self.system32 / "tar.exe")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.path:
            self.stop_server()
            shutil.rmtree(self.path, ignore_errors=True)
            self.path.with_suffix(".log").unlink(missing_ok=True)
        return False

    def stop_server(self, timeout: float = 30):
        """Ends every Wine process of the prefix and waits until its wineserver is gone."""
        try:
            subprocess.run(["wineserver", "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=timeout)
            subprocess.run(["wineserver", "-w"], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            pass

    def set_user_proxy(self, display: str, proxy: str, bypass: str = "",
                       connection_record: bool = True):
        """Names `proxy` in the user's Internet settings, as Windows' own dialog writes them:
        the values ProxyEnable, ProxyServer and ProxyOverride and, with `connection_record`, the
        binary record under Connections, which is all that Wine's WinHTTP reads. `display` is
        the one the launcher will use: the first program of a prefix's session sets up its
        desktop, and one without a display leaves every later window without one."""
        lines = ["REGEDIT4", "", f"[{INTERNET_SETTINGS}]", '"ProxyEnable"=dword:00000001',
                 f'"ProxyServer"="{proxy}"', f'"ProxyOverride"="{bypass}"', ""]
        if connection_record:
            record = ",".join(f"{byte:02x}" for byte in connection_settings(proxy, bypass))
            lines += [f"[{INTERNET_SETTINGS}\\Connections]",
                      f'"DefaultConnectionSettings"=hex:{record}', ""]
        self._import_registry(display, lines)

    def clear_user_proxy(self, display: str):
        self._import_registry(display, ["REGEDIT4", "", f"[{INTERNET_SETTINGS}]", '"ProxyEnable"=-',
                               '"ProxyServer"=-', '"ProxyOverride"=-', "",
                               f"[-{INTERNET_SETTINGS}\\Connections]", ""])

    def _import_registry(self, display: str, lines: list):
        staged = self.path / "drive_c" / "settings.reg"
        staged.write_text("\r\n".join(lines), encoding="ascii")
        try:
            code = self.run(Path("reg"), ["import", "C:\\settings.reg"], display, timeout=60)
        finally:
            staged.unlink()
        if code != 0:
            raise RuntimeError(f"reg import ended with {code}: {self.log_tail()}")

    def start(self, exe: Path, args=(), display: str = None, env: dict = None, cwd: Path = None,
              wrapper: tuple = ()) -> subprocess.Popen:
        """Starts `exe` under Wine, through `wrapper` when one is given. Its output goes to the
        log file (see `log_tail`), never to a pipe: a pipe would stay open in the wineserver
        and in programs it starts, which outlive `exe`."""
        with open(self.log, "ab") as log:
            return subprocess.Popen([*wrapper, "wine", str(exe), *args], env=self.env(display, env),
                                    cwd=str(cwd) if cwd else None, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, start_new_session=True)

    def processes(self, program: str) -> list:
        """The Unix process ids of the prefix's running processes whose command line names
        `program` (Wine shows a program's Windows path there)."""
        mark = f"WINEPREFIX={self.path}".encode()
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                command = (entry / "cmdline").read_bytes()
                environment = (entry / "environ").read_bytes().split(b"\0")
            except OSError:  # ended meanwhile, or another user's
                continue
            if program.encode() in command and mark in environment:
                found.append(int(entry.name))
        return found

    @property
    def log(self) -> Path:
        return self.path.parent / (self.path.name + ".log")

    def log_tail(self, lines: int = 30) -> str:
        """The last lines that Wine and the programs it ran have printed."""
        if not self.log.exists():
            return ""
        return "\n".join(self.log.read_text(errors="replace").splitlines()[-lines:])

    @staticmethod
    def wait(process: subprocess.Popen, timeout: float) -> int:
        """The exit code of a started program; on time-out its process group is killed and
        subprocess.TimeoutExpired raised."""
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            WinePrefix.kill(process)
            raise
        return process.returncode

    @staticmethod
    def kill(process: subprocess.Popen):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.wait()

    def run(self, exe: Path, args=(), display: str = None, env: dict = None, cwd: Path = None,
            timeout: float = 120) -> int:
        """Runs `exe` to its end and returns its exit code (see `wait` for the time-out)."""
        return self.wait(self.start(exe, args, display, env, cwd), timeout)


def wait_for(predicate, timeout: float, interval: float = 0.1):
    """Polls `predicate` until it returns a true value, which is returned; None on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(interval)

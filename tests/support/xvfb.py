"""A private X display for end-to-end tests: Xvfb, screenshots and pixel reads.

Run with /usr/bin/python3 (Pillow comes from Debian's python3-pil).
"""
import os
import select
import subprocess
import time
from pathlib import Path

from processes import stop

from PIL import Image


class Xvfb:
    """Context manager: a 1280x800x24 screen; `env` is os.environ with DISPLAY set to it."""

    def __init__(self, width: int = 1280, height: int = 800):
        self.display = None
        self.size = (width, height)
        self.process = None

    @property
    def env(self) -> dict:
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    def __enter__(self):
        # Xvfb picks a free display itself and writes its number to the pipe once it accepts
        # connections, so suites running side by side never share or race for a display.
        # -noreset: by default the server resets when its last client leaves, and a program
        # that connects at that moment cannot open the display.
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0",
             f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while time.monotonic() < deadline and not number.endswith(b"\n"):
                ready, _, _ = select.select([pipe], [], [], 0.2)
                if ready:
                    chunk = pipe.read(16)
                    if not chunk:
                        break
                    number += chunk
        if number.strip().isdigit() and self.process.poll() is None:
            self.display = f":{number.strip().decode()}"
            return self
        self.__exit__()
        raise RuntimeError("Xvfb did not start")

    def __exit__(self, *exc):
        stop(self.process)
        return False

    def screenshot(self, path: Path) -> Image.Image:
        """Saves the whole screen as PNG at `path` and returns it as an RGB image."""
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)], check=True)
        return Image.open(path).convert("RGB")

    def find_window(self, name: str, timeout: float = 20.0):
        """Id of the first visible window whose title is exactly `name`, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                                   env=self.env, capture_output=True, text=True)
            ids = found.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.1)
        return None

    def close_window(self, window_id: str, may_be_gone: bool = False) -> None:
        """What a window manager sends when the user clicks the close button: the client
        message WM_PROTOCOLS / WM_DELETE_WINDOW (through python3-xlib). There is no window
        manager here, and `xdotool windowclose` would destroy the window behind its owner's
        back instead of asking it to close. With `may_be_gone`, a window that has gone
        meanwhile (its program ended) is no error."""
        from Xlib import X, display, protocol
        connection = display.Display(self.display)
        if may_be_gone:
            connection.set_error_handler(lambda *_: None)
        try:
            target = connection.create_resource_object("window", int(window_id))
            protocols = connection.intern_atom("WM_PROTOCOLS")
            delete = connection.intern_atom("WM_DELETE_WINDOW")
            target.send_event(protocol.event.ClientMessage(
                window=target, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
            connection.sync()  # the server has taken the message before the connection closes
        finally:
            connection.close()

    def xdotool(self, *args) -> str:
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout


def rgb(word: int) -> tuple:
    """A 0x00BBGGRR colour word as an (r, g, b) tuple."""
    return (word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF)

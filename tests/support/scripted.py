"""tests/support/testserver.py as a context manager for the end-to-end tests: a file store
that serves ranges and an updater whose answers can be cut, shortened, made endless or fail
a given number of times (see its docstring), with the requests and the bytes each path cost."""
import json
import shutil
import subprocess
import tempfile
from pathlib import Path

from processes import stop

SERVER = Path(__file__).resolve().parent / "testserver.py"


class ScriptedServer:
    """Serves `store` (GET) and an updater answer at /updater; `url` is the base URL."""

    def __init__(self, store: Path, tls: Path = None):
        """With `tls`, a directory holding cert.pem and key.pem (made there when missing), the
        server speaks https."""
        self.store = Path(store).resolve()
        self.tls = tls
        self.directory = Path(tempfile.mkdtemp(prefix="kelvard-scripted-"))
        self.process = None
        self.port = 0
        self.configure("")

    @property
    def url(self) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def configure(self, answer: str, updater_fault: dict = None, routes: dict = None,
                  keep_alive: bool = False) -> None:
        """The updater's answer text and, optionally, a fault for it (cut, length, endless),
        faults for store paths (path -> fault, such as {"slow": [bytes, seconds]}) and whether
        connections are kept for further requests."""
        routes = dict(routes or {})
        if updater_fault:
            routes["/updater"] = updater_fault
        config = {"store": str(self.store), "updater": {"body": answer}, "routes": routes,
                  "keep_alive": keep_alive}
        staged = self.directory / "config.json.new"
        staged.write_text(json.dumps(config))
        staged.replace(self.directory / "config.json")  # never read half-written

    def gets(self) -> list:
        """The paths of the GET requests so far."""
        return [entry["path"] for entry in self.requests() if entry["method"] == "GET"]

    def requests(self, path: str = None) -> list:
        """Every request so far as logged when it arrived (see testserver.py), or those for
        `path`."""
        return [entry for entry in read_lines(self.directory / "log.jsonl")
                if path is None or entry["path"] == path]

    def answers(self, path: str = None) -> list:
        """The ended answers in the order they ended, or those for `path`: {"path", "range",
        "status", "sent", "ended"} each."""
        return [entry for entry in read_lines(self.directory / "answers.jsonl")
                if path is None or entry["path"] == path]

    def sent(self, path: str) -> int:
        """The body bytes sent for `path` in all its ended answers."""
        return sum(entry["sent"] for entry in self.answers(path))

    def __enter__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(SERVER), "--config", str(self.directory / "config.json"),
             "--log", str(self.directory / "log.jsonl"),
             "--answers", str(self.directory / "answers.jsonl"), "--exit-on-stdin-eof",
             *(["--tls", str(self.tls)] if self.tls else [])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().strip()
        if not line:
            stop(self.process)
            raise RuntimeError("the scripted server did not start")
        self.port = int(line)
        return self

    def __exit__(self, *exc):
        if self.process is not None:
            self.process.stdin.close()
            stop(self.process)
            self.process.stdout.close()
        shutil.rmtree(self.directory, ignore_errors=True)
        return False


def read_lines(log: Path) -> list:
    """The JSON lines of a log; a line still being written is left for the next look."""
    entries = []
    for line in (log.read_text().splitlines() if log.exists() else []):
        try:
            entries.append(json.loads(line))
        except json.JSONDecodeError:
            pass
    return entries

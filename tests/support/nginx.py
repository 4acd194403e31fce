"""Runs nginx on 127.0.0.1 as the launcher's file store and its updater.

Two kinds of server:
- `Nginx(root)`: the tests' own server block. "/updater" answers any method (the launcher
  POSTs) with the file "catalog.json" of the served directory, and every other path is a file
  below it: for hand-made (also deliberately broken) answers and stores.
- `Nginx(root, shipped=True)`: the server block that operators install,
  deploy/nginx/kelvard.conf, serving a store that `kelvard-release publish` wrote. Only its
  listen address and its root are replaced, as docs/operators.md tells operators to.
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from processes import stop

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIG = """
worker_processes 1;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    types {{ application/json json; application/zip zip; }}
    default_type application/octet-stream;
    limit_rate {rate};
{server}
}}
"""

TEST_SERVER = """
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location = /updater {{
            # A static file cannot answer a POST; the 405 redirect fetches it as a GET.
            error_page 405 =200 /catalog.json;
            return 405;
        }}
    }}
"""

SHIPPED = Path(__file__).resolve().parents[2] / "deploy" / "nginx" / "kelvard.conf"


def shipped_server(root: Path, port: int) -> str:
    """deploy/nginx/kelvard.conf with its two machine-specific lines set."""
    text = SHIPPED.read_text()
    for pattern, value in [(r"^(\s*)listen 80;", f"listen 127.0.0.1:{port};"),
                           (r"^(\s*)root /srv/kelvard;", f"root {root};")]:
        text, count = re.subn(pattern, lambda m: m.group(1) + value, text, flags=re.MULTILINE)
        if count != 1:
            raise RuntimeError(f"{SHIPPED} has {count} lines matching {pattern!r}, not one")
    return text


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """Context manager: serves `root` and stops when left. `url` is the base URL."""

    def __init__(self, root: Path, rate: int = 0, shipped: bool = False):
        """`rate` limits each response to that many bytes a second (0: no limit); `shipped`
        serves `root` as a release store through deploy/nginx/kelvard.conf."""
        self.root = Path(root).resolve()
        self.rate = rate
        self.shipped = shipped
        self.port = free_port()
        self.prefix = Path(tempfile.mkdtemp(prefix="kelvard-nginx-"))
        self.process = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def access_log(self) -> str:
        path = self.prefix / "access.log"
        return path.read_text() if path.exists() else ""

    def __enter__(self):
        config = self.prefix / "nginx.conf"
        if self.shipped:
            server = shipped_server(self.root, self.port)
        else:
            server = TEST_SERVER.format(port=self.port, root=self.root)
        config.write_text(CONFIG.format(prefix=self.prefix, rate=self.rate, server=server))
        self.process = subprocess.Popen(
            [NGINX, "-c", str(config), "-p", str(self.prefix), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                log = self.prefix / "error.log"
                raise RuntimeError("nginx did not start: " + (log.read_text() if log.exists() else ""))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError("nginx did not listen in time")

    def __exit__(self, *exc):
        stop(self.process)
        shutil.rmtree(self.prefix, ignore_errors=True)
        return False

"""Runs nginx on 127.0.0.1 as the launcher's file store and its updater.

Two kinds of server:
- `Nginx(root)`: the tests' own server block. "/updater" answers any method (the launcher
  POSTs) with the file "catalog.json" of the served directory, and every other path is a file
  below it: for hand-made (also deliberately broken) answers and stores.
- `Nginx(root, shipped=True)`: the server block that operators install,
  deploy/nginx/kelvard.conf, serving a store that `kelvard-release publish` wrote. Only its
  listen address and its root are replaced, as docs/operators.md tells operators to.

Either speaks https with `tls=DIR` (a self-signed certificate for 127.0.0.1 made there,
`certificate`; HTTP/2 offered unless `http2=False`), with the listen line the shipped file's
comment gives operators. Every answer is also logged with its times (`most_at_once`).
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
    log_format timing '$msec $request_time $connection $server_protocol "$request"';
    access_log {prefix}/timing.log timing;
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


def shipped_server(root: Path, port: int, listen: str = None) -> str:
    """deploy/nginx/kelvard.conf with its two machine-specific lines set (`listen`: the
    lines that replace the listen line, when not plain http on `port`)."""
    text = SHIPPED.read_text()
    for pattern, value in [(r"^(\s*)listen 80;.*$", listen or f"listen 127.0.0.1:{port};"),
                           (r"^(\s*)root /srv/kelvard;", f"root {root};")]:
        text, count = re.subn(pattern, lambda m: m.group(1) + value, text, flags=re.MULTILINE)
        if count != 1:
            raise RuntimeError(f"{SHIPPED} has {count} lines matching {pattern!r}, not one")
    return text


def secure_listen(port: int, tls: Path, http2: bool) -> str:
    """The listen line for https, as the shipped file's comment gives it to operators."""
    return (f"listen 127.0.0.1:{port} ssl{' http2' if http2 else ''};\n"
            f"    ssl_certificate {tls}/cert.pem;\n    ssl_certificate_key {tls}/key.pem;")


def certificate(directory: Path) -> Path:
    """cert.pem and key.pem in `directory` (made once): a self-signed certificate for
    127.0.0.1. Returns the certificate's path."""
    directory.mkdir(parents=True, exist_ok=True)
    if not (directory / "cert.pem").exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(directory / "key.pem"),
                        "-out", str(directory / "cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        (directory / "key.pem").chmod(0o644)  # nginx's master reads it; a throwaway key
    return directory / "cert.pem"


def most_at_once(timing_log: str, prefix: str) -> tuple:
    """(the most answers to paths starting with `prefix` that were under way at one moment,
    the protocols they came over), from nginx's timing log. An answer is under way from its
    request's first byte until it was logged, after its last byte was sent: on one HTTP/1.1
    connection the next request starts after that."""
    events, protocols = [], set()
    for line in timing_log.splitlines():
        msec, took, _, protocol, request = line.split(" ", 4)
        if not request.strip('"').split(" ")[1].startswith(prefix):
            continue
        end = round(float(msec) * 1000)
        events += [(end - round(float(took) * 1000), 1), (end, -1)]
        protocols.add(protocol)
    most = under_way = 0
    for _, change in sorted(events):  # at one moment, ends (-1) come before starts
        under_way += change
        most = max(most, under_way)
    return most, protocols


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """Context manager: serves `root` and stops when left. `url` is the base URL."""

    def __init__(self, root: Path, rate: int = 0, shipped: bool = False, tls: Path = None,
                 http2: bool = True):
        """`rate` limits each response to that many bytes a second (0: no limit); `shipped`
        serves `root` as a release store through deploy/nginx/kelvard.conf; `tls` serves
        https with the certificate made in that directory, over HTTP/2 unless `http2` is
        False."""
        self.root = Path(root).resolve()
        self.rate = rate
        self.shipped = shipped
        self.tls = Path(tls).resolve() if tls else None
        self.http2 = http2
        self.port = free_port()
        self.prefix = Path(tempfile.mkdtemp(prefix="kelvard-nginx-"))
        self.process = None

    @property
    def url(self) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def access_log(self) -> str:
        path = self.prefix / "access.log"
        return path.read_text() if path.exists() else ""

    def most_at_once(self, prefix: str) -> tuple:
        """most_at_once() of this server's answers so far."""
        path = self.prefix / "timing.log"
        return most_at_once(path.read_text() if path.exists() else "", prefix)

    def __enter__(self):
        config = self.prefix / "nginx.conf"
        listen = None
        if self.tls:
            certificate(self.tls)
            listen = secure_listen(self.port, self.tls, self.http2)
        if self.shipped:
            server = shipped_server(self.root, self.port, listen)
        else:
            server = TEST_SERVER.format(port=self.port, root=self.root)
            if listen:
                server = server.replace(f"listen 127.0.0.1:{self.port};", listen)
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

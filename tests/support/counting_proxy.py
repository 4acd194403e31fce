"""An HTTP proxy on 127.0.0.1 that counts what passes through it, for the tests of the
launchers' proxy settings.

It forwards a request in absolute form ("GET http://127.0.0.1:8080/x HTTP/1.1", as libcurl
sends it) and one in origin form ("GET /x HTTP/1.1" with its Host header, as Wine's WinHTTP
sends it to a named proxy), and tunnels CONNECT. Every request is recorded with the form its
request line had. It forwards only to 127.0.0.1: the tests talk to nothing else.

    with CountingProxy() as proxy:
        ... http_proxy=proxy.url ...
        proxy.requests()  # [Passed(method, form, host, port, path), ...]
"""
import http.client
import http.server
import select
import socket
import threading
from dataclasses import dataclass
from urllib.parse import urlsplit

# Hop-by-hop headers: about the connection to the proxy, never passed on.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
              "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade"}
CHUNK = 64 * 1024


@dataclass(frozen=True)
class Passed:
    method: str
    form: str  # "absolute", "origin" or "authority" (CONNECT)
    host: str
    port: int
    path: str  # "" for CONNECT


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _target(self):
        """(form, host, port, path) of the request line, None when it names no origin."""
        if self.path.startswith(("http://", "https://")):
            parts = urlsplit(self.path)
            path = parts.path or "/"
            if parts.query:
                path += "?" + parts.query
            return "absolute", parts.hostname, parts.port or 80, path
        host = self.headers.get("Host")
        if not host or not self.path.startswith("/"):
            return None
        name, _, port = host.rpartition(":")
        if not name or not port.isdigit():
            name, port = host, "80"
        return "origin", name, int(port), self.path

    def _forward(self):
        target = self._target()
        if target is None or target[1] != "127.0.0.1":
            self.send_error(502, "this proxy forwards only to 127.0.0.1")
            return
        form, host, port, path = target
        self.server.owner._record(Passed(self.command, form, host, port, path))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() not in HOP_BY_HOP}
        upstream = http.client.HTTPConnection(host, port, timeout=60)
        try:
            upstream.request(self.command, path, body=body, headers=headers)
            response = upstream.getresponse()
            self._relay(response)
        except OSError:
            self.send_error(502, "the server could not be reached")
        finally:
            upstream.close()

    def _relay(self, response):
        """The response as it came, with a length of its own (the body is decoded by then)."""
        data = response.read()
        self.send_response(response.status, response.reason)
        for name, value in response.getheaders():
            if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                self.send_header(name, value)
        if self.command != "HEAD":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_HEAD = do_PUT = _forward

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        if host != "127.0.0.1" or not port.isdigit():
            self.send_error(502, "this proxy tunnels only to 127.0.0.1")
            return
        self.server.owner._record(Passed("CONNECT", "authority", host, int(port), ""))
        try:
            upstream = socket.create_connection((host, int(port)), timeout=60)
        except OSError:
            self.send_error(502, "the server could not be reached")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self._tunnel(upstream)
        self.close_connection = True

    def _tunnel(self, upstream):
        sockets = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 60)
                if not ready:
                    return
                for source in ready:
                    data = source.recv(CHUNK)
                    if not data:
                        return
                    (upstream if source is self.connection else self.connection).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class CountingProxy:
    """Context manager: the proxy, serving until left. `url` is "http://127.0.0.1:PORT" and
    `address` "127.0.0.1:PORT"."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.owner = self
        self.port = self.server.server_address[1]
        self.address = f"127.0.0.1:{self.port}"
        self.url = "http://" + self.address
        self._passed = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def _record(self, passed: Passed):
        with self._lock:
            self._passed.append(passed)

    def requests(self) -> list:
        """Every request that reached the proxy so far, in order of arrival."""
        with self._lock:
            return list(self._passed)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(5)
        return False

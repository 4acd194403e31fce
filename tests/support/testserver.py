#!/usr/bin/python3
"""A scripted HTTP/1.1 server on 127.0.0.1 for the launcher's tests.

Usage: testserver.py --config FILE --log FILE [--answers FILE] [--tls DIR] [--exit-on-stdin-eof]

With --tls the server speaks HTTPS with a self-signed certificate for 127.0.0.1, made with the
openssl command in DIR when none is there yet: a client that verifies certificates refuses it.

Prints the port it listens on as the first line of stdout. Every request is appended to the
log as one JSON line: {"method", "target" (as sent), "path" (decoded, no query), "version",
"headers" ([name, value] pairs in order), "body" (bytes as Latin-1 text), "range" (the Range
header, or null)}, when the request arrives. With --answers, every answer is appended to that
file once it has ended (sent whole, cut or reset) as {"path", "range", "status", "sent" (body
bytes written), "ended" (the time its last byte went, as time.time())}, so a test can add up
what a path cost and when a client last heard from the server.

The configuration is JSON, read again for every request so a test can change the behaviour
between requests by rewriting the file:

    {
      "store": "DIR",                         # GET serves files below DIR (relative: to the config)
      "updater": {"status": 200, "body": "..."},   # any request to /updater
      "routes": {"/decoded/path": FAULT, ...},     # per path, overrides what the path would answer
      "keep_alive": true                      # keep connections for further requests (default:
    }                                         # one exchange a connection, "Connection: close")

FAULT members, all optional:
    "status": 500              the status code
    "body": "text"             the body instead of the file or updater answer
    "headers": [["N", "v"]]    extra response headers
    "length": "text" | null    the Content-Length header's text as given, or null for none
                               (the body then ends when the connection closes)
    "cut": N                   announce the whole body, send only its first N bytes, close
    "reset": N                 send N body bytes (0: only the headers), then reset the connection
    "status_line": "text"      sent instead of the status line
    "slow": [bytes, seconds]   send the body in pieces of `bytes`, pausing `seconds` between
    "endless": true            no Content-Length; after the body, spaces until the client
                               closes the connection (or 64 MiB have gone)
    "delay": seconds           hold the answer that long before its status line
    "ranges": "ignore"         answer a Range request with 200 and the whole file
    "ranges": "refuse"         answer a Range request with 416
    "first": N                 the fault holds for the route's first N requests (counted from
                               when the fault was last changed); later ones are answered as
                               if it were not there

A store file asked for with "Range: bytes=N-" or "bytes=N-M" is answered 206 with its
Content-Range, as a file server does (416 when N is past its end). "cut" and "reset" then still
name a byte of the whole file: a part from byte N is cut after B - N of its bytes (none when
N >= B), so a fault that stays armed breaks every resumption at the same place.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REASONS = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found",
           404: "Not Found", 416: "Range Not Satisfiable", 500: "Internal Server Error",
           503: "Service Unavailable"}
STORE_TYPE = "application/octet-stream"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvardTestServer"

    def log_message(self, format, *args):  # quiet: the JSON log is the record
        pass

    def handle_one_request(self):
        self.keep = False
        super().handle_one_request()
        # One exchange per connection unless the configuration keeps them, as file servers do.
        self.close_connection = not self.keep

    def __getattr__(self, name):
        if name.startswith("do_"):  # every method is served the same way
            return self.serve
        raise AttributeError(name)

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path
        path = urllib.parse.unquote(urllib.parse.urlsplit(target).path, errors="surrogateescape")
        asked = self.headers.get("Range")
        self.server.record({"method": self.command, "target": target, "path": path,
                            "version": self.request_version,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "body": body.decode("latin-1"), "range": asked})
        config = self.server.config()
        fault = self.server.fault_for(path, config.get("routes", {}).get(path, {}))
        status, content, content_type = self.answer(config, path)
        headers = []
        if "body" in fault:
            status, content = 200, fault["body"].encode()
        elif status == 200 and content_type == STORE_TYPE and asked:
            status, content, headers, start = ranged(content, asked, fault.get("ranges"))
            fault = at_file_offset(fault, start)
        fault = dict(fault, headers=headers + fault.get("headers", []))
        self.sent = 0
        try:
            self.respond(fault.get("status", status), content, content_type, fault)
        finally:
            self.server.answered({"path": path, "range": asked,
                                  "status": fault.get("status", status), "sent": self.sent,
                                  "ended": time.time()})

    def answer(self, config, path):
        """What the path answers without faults: (status, body bytes, content type)."""
        if path == "/updater":
            updater = config.get("updater", {})
            return updater.get("status", 200), updater.get("body", "").encode(), "application/json"
        store = config.get("store")
        if store and self.command in ("GET", "HEAD"):
            root = Path(store).resolve()
            file = (root / path.lstrip("/")).resolve()
            if file.is_relative_to(root) and file.is_file():
                return 200, file.read_bytes(), STORE_TYPE
        return 404, b"<html><body>Not Found</body></html>", "text/html"

    def write_body(self, data):
        self.wfile.write(data)
        self.sent += len(data)

    def respond(self, status, body, content_type, fault):
        time.sleep(fault.get("delay", 0))
        lines = [fault.get("status_line", f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}")]
        lines.append(f"Content-Type: {content_type}")
        length = None if fault.get("endless") else fault.get("length", str(len(body)))
        if length is not None:
            lines.append(f"Content-Length: {length}")
        lines += [f"{name}: {value}" for name, value in fault.get("headers", [])]
        # A connection stays only for an answer that ends where it says it does.
        self.keep = (self.server.config().get("keep_alive", False) and length is not None
                     and not {"cut", "reset", "endless"} & fault.keys())
        if not self.keep:
            lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if self.command == "HEAD":
            return
        if "reset" in fault:
            self.write_body(body[:fault["reset"]])
            self.reset()
            return
        if "cut" in fault:
            body = body[:fault["cut"]]
        piece, pause = fault.get("slow", [len(body) or 1, 0])
        for start in range(0, len(body), piece):
            if start:
                time.sleep(pause)
            self.write_body(body[start:start + piece])
        if fault.get("endless"):
            self.endless()

    def endless(self):
        """Blank padding until the peer gives up; bounded, so a client that never stops
        reading still ends the test."""
        padding = b" " * 65536
        try:
            for _ in range(1024):
                self.write_body(padding)
        except OSError:
            pass

    def reset(self):
        """Closes with SO_LINGER 0, so the peer sees a reset rather than an orderly end."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())


def at_file_offset(fault: dict, start: int) -> dict:
    """A part that starts at byte `start` of its file breaks where the whole file would:
    "cut" and "reset" name a place in the file, so a fault that stays armed is met by every
    resumption too."""
    moved = dict(fault)
    for key in ("cut", "reset"):
        if key in fault:
            moved[key] = max(0, fault[key] - start)
    return moved


def ranged(content: bytes, asked: str, refusal):
    """A store file's answer to a Range header: (status, body, extra headers, where the body
    starts in the file). Only the one range "bytes=N-" or "bytes=N-M" is understood; anything
    else gets the whole file, as the header may be ignored."""
    size = len(content)
    unit, _, spec = asked.partition("=")
    first, dash, last = spec.strip().partition("-")
    if refusal == "ignore" or unit.strip() != "bytes" or not dash or not first.isdigit():
        return 200, content, [], 0
    start = int(first)
    end = min(int(last), size - 1) if last.isdigit() else size - 1
    if refusal == "refuse" or start >= size or end < start:
        return 416, b"", [["Content-Range", f"bytes */{size}"]], 0
    return 206, content[start:end + 1], [["Content-Range", f"bytes {start}-{end}/{size}"]], start


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, config_path, log_path, answers_path=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.config_path = Path(config_path)
        self.log_path = Path(log_path)
        self.answers_path = Path(answers_path) if answers_path else None
        self.lock = threading.Lock()
        self.counts = {}  # path -> (the fault as configured, requests it met)

    def config(self):
        config = json.loads(self.config_path.read_text())
        if config.get("store"):
            config["store"] = str(self.config_path.parent / config["store"])
        return config

    def record(self, entry):
        with self.lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def answered(self, entry):
        if self.answers_path:
            with self.lock, open(self.answers_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def fault_for(self, path, fault):
        """The route's fault for this request: {} once its "first" requests have had it. A
        changed fault starts counting again, so a test can arm one more round."""
        if "first" not in fault:
            return fault
        key = json.dumps(fault, sort_keys=True)
        with self.lock:
            armed, seen = self.counts.get(path, (None, 0))
            seen = seen + 1 if armed == key else 1
            self.counts[path] = (key, seen)
        return fault if seen <= fault["first"] else {}


def self_signed(directory):
    """The certificate and key files in `directory`, made on first use."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / "cert.pem", directory / "key.pem"
    if not cert.exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(key), "-out", str(cert)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--answers", help="where each ended answer's bytes are recorded")
    parser.add_argument("--tls", metavar="DIR", help="serve HTTPS with a self-signed certificate")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when stdin closes (the test process that started us ended)")
    args = parser.parse_args()
    server = Server(args.config, args.log, args.answers)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self_signed(args.tls))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

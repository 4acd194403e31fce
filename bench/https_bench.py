#!/usr/bin/env python3
"""N1 over https: the first install of 400 files of 16 KiB through the 50 ms relay, from nginx
speaking HTTP/2 and from nginx speaking HTTP/1.1 only, against curl --parallel on each.

The launcher trusts the system's certificates only; each launcher run sees the benchmark's
throwaway certificate bound over the system's bundle in a private mount (root, as CI runs).
Builds nothing: run bench/bench.py once first (it builds linux-release and the small files).
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "support"))

import bench  # noqa: E402
import release  # noqa: E402
from relay import Relay  # noqa: E402
from xvfb import Xvfb  # noqa: E402

WORK = bench.WORK / "https"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

SERVER = """
 server {{ listen 127.0.0.1:{port} ssl{http2}; root {root};
   ssl_certificate {work}/cert.pem; ssl_certificate_key {work}/key.pem;
   location = /updater {{ error_page 405 =200 /catalog.json; return 405; }} }}"""

CONFIG = """worker_processes 1; error_log {work}/error.log warn; pid {work}/nginx.pid; daemon off;
events {{ worker_connections 256; }}
http {{ access_log off; default_type application/octet-stream;
 client_body_temp_path {work}/b; proxy_temp_path {work}/p; fastcgi_temp_path {work}/f;
 uwsgi_temp_path {work}/u; scgi_temp_path {work}/s;{servers}
}}"""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(WORK / "key.pem"),
                    "-out", str(WORK / "cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    small = bench.STORE / "small"
    entries = [(f"f{i:03}.bin", release.crc_hex((small / f"f{i:03}.bin").read_bytes()))
               for i in range(bench.SMALL_COUNT)]
    root = WORK / "root"
    root.mkdir()
    os.symlink(small, root / "small")
    ports = {"HTTP/2": free_port(), "HTTP/1.1": free_port()}
    servers = "".join(SERVER.format(port=port, http2=" http2" if name == "HTTP/2" else "",
                                    root=root, work=WORK) for name, port in ports.items())
    (WORK / "nginx.conf").write_text(CONFIG.format(work=WORK, servers=servers))
    nginx = subprocess.Popen(["nginx", "-c", str(WORK / "nginx.conf"), "-p", str(WORK)])
    time.sleep(1)
    home = bench.launcher_home("https", [bench.LINUX / "src/window/kelvard-launcher"], False,
                               bench.GAME_SCRIPT)
    client = home / "client"
    fetched = WORK / "curl"
    programs = []
    try:
        with Xvfb() as display, Relay(ports["HTTP/2"], bench.ROUND_TRIP_MS // 2) as two, \
                Relay(ports["HTTP/1.1"], bench.ROUND_TRIP_MS // 2) as one:
            for name, relay, flag in (("HTTP/2", two, "--http2"), ("HTTP/1.1", one, "--http1.1")):
                url = f"https://127.0.0.1:{relay.port}"
                answer = release.catalog_json(url + "/small", "n1", entries)

                def fresh(answer=answer):
                    (root / "catalog.json").write_text(answer)
                    bench.clear_state(client)
                    for file, _ in entries:
                        (client / file).unlink(missing_ok=True)
                    shutil.rmtree(fetched, ignore_errors=True)

                trusted = (f"mount --bind '{WORK}/cert.pem' {BUNDLE} && "
                           f"exec '{home}/kelvard-launcher'")
                programs.append(bench.Program(
                    f"launcher, {name}", ["unshare", "-m", "sh", "-c", trusted],
                    dict(display.env, KELVARD_UPDATER_URL=url + "/updater"), fresh))
                urls = " ".join(f"'{url}/small/{file}'" for file, _ in entries)
                programs.append(bench.Program(f"curl --parallel, {name}", bench.shell(
                    f"mkdir -p '{fetched}' && cd '{fetched}' && curl -s {flag} "
                    f"--cacert '{WORK}/cert.pem' --parallel --parallel-max 8 "
                    f"--remote-name-all {urls}"), prepare=fresh))
            bench.alternate(programs, args.runs)
    finally:
        nginx.terminate()
        nginx.wait()
    for program in programs:
        print(f"{program.name}: {statistics.median(program.seconds):.3f} s "
              f"(runs: {', '.join(f'{s:.2f}' for s in program.seconds)})")


if __name__ == "__main__":
    main()

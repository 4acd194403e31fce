#!/usr/bin/python3
"""Sets the launcher's transport against the curl command line: the same large file over
loopback from nginx, several runs each, medians printed.

Usage: bench/transport_bench.py BUILD_DIR [--size MB] [--runs N]
Build BUILD_DIR with the linux-release preset for meaningful numbers (the debug preset
carries the sanitizers).
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from nginx import Nginx  # noqa: E402


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("--size", type=int, default=256, help="file size in MiB")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    binary = args.build_dir / "bench" / "transport_bench"
    with tempfile.TemporaryDirectory() as temp:
        temp = Path(temp)
        temp.chmod(0o755)  # nginx's workers run as another user
        store = temp / "store"
        store.mkdir()
        with open(store / "large.bin", "wb") as out:
            block = bytes(range(256)) * 4096
            for _ in range(args.size):
                out.write(block)
        with Nginx(store) as nginx:
            url = nginx.url + "/large.bin"
            target = temp / "large.bin.part"
            ours, theirs = [], []
            for _ in range(args.runs):
                # The program's own clock leaves out its start-up; so does curl's below.
                run = subprocess.run([str(binary), url, str(target)], capture_output=True, text=True)
                if run.returncode != 0:
                    sys.exit("httpRequest failed: " + run.stderr.strip())
                ours.append(float(run.stdout))
                out = subprocess.run(["curl", "-s", "-o", str(target), "-w", "%{time_total}",
                                      url], check=True, capture_output=True, text=True).stdout
                theirs.append(float(out))
    size = args.size * 1024 * 1024
    for name, times in (("httpRequest", ours), ("curl", theirs)):
        median = statistics.median(times)
        print(f"{name:12} median {median:.3f} s  {size / median / 1e6:8.1f} MB/s  ({args.runs} runs)")


if __name__ == "__main__":
    main()

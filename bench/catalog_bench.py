#!/usr/bin/python3
"""Sets `kelvard-release catalog` against `find | xargs cat` over the same release tree (the
goal: at most 1.2 times its time), and against bench/read_tree, which reads every file once
into a reused buffer on as many threads as the command hashes with: the floor, so the gap to it
is what hashing costs. Alternating runs on a warm page cache, medians printed with the ratios.

Usage: bench/catalog_bench.py [BUILD_DIR] [--tree DIR] [--runs N]

BUILD_DIR defaults to build/linux-release (build it with that preset: the debug preset carries
the sanitizers). The tree defaults to build/bench-data/install, the large installation that
the benchmarks share: 20,000 files, 2 GiB in all, in 200 directories. It is made when missing
(about 2 GiB of disk) and kept for the next run; any other tree can be given.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_TREE = ROOT / "build" / "bench-data" / "install"
FILES = 20_000
TOTAL = 2 * 1024 ** 3


def make_tree(tree: Path) -> None:
    """Incompressible files of spread sizes (a few large ones, many small), the same layout on
    every machine. Written beside the target and renamed, so a cut run leaves no half tree."""
    if shutil.disk_usage(tree.parent if tree.parent.exists() else ROOT).free < TOTAL * 1.2:
        sys.exit(f"not enough free disk for a {TOTAL >> 30} GiB tree at {tree}")
    rng = random.Random(20)
    weights = [rng.lognormvariate(0, 1.5) for _ in range(FILES)]
    scale = TOTAL / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[-1] += TOTAL - sum(sizes)
    partial = tree.with_name(tree.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    print(f"making {FILES} files, {TOTAL >> 30} GiB, in {tree} ...", flush=True)
    for n, size in enumerate(sizes):
        path = partial / f"dir{n % 200:03}" / f"file{n:05}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as out:
            out.write(os.urandom(size))
    partial.rename(tree)


def timed(command: list, **kwargs) -> float:
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=Path, nargs="?", default=ROOT / "build" / "linux-release")
    parser.add_argument("--tree", type=Path, default=DEFAULT_TREE)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    command = args.build_dir / "src" / "release" / "kelvard-release"
    if not command.is_file():
        sys.exit(f"no {command}: build the linux-release preset")
    tree = args.tree.resolve()
    if not tree.exists():
        tree.parent.mkdir(parents=True, exist_ok=True)
        make_tree(tree)
    files = sum(len(names) for _, _, names in os.walk(tree))
    size = sum(p.stat().st_size for p in tree.rglob("*") if p.is_file())

    threads = min(max(os.cpu_count() or 1, 2), 8)  # as the release command picks them
    with tempfile.TemporaryDirectory() as temp:
        answer = Path(temp) / "answer.json"
        commands = {
            "find | xargs cat": ["sh", "-c", 'find "$0" -type f -print0 | xargs -0 cat > /dev/null',
                                 str(tree)],
            f"read_tree ({threads} threads)": [str(args.build_dir / "bench" / "read_tree"), str(tree),
                                               str(threads)],
            "kelvard-release catalog": [str(command), "catalog", str(tree), "--url",
                                        "https://files.example/r1", "--revision", "bench",
                                        "-o", str(answer)],
        }
        times = {name: [] for name in commands}
        for name, line in commands.items():
            timed(line, stderr=subprocess.DEVNULL)  # every file is in the page cache from here on
        for _ in range(args.runs):
            for name, line in commands.items():
                times[name].append(timed(line, stderr=subprocess.DEVNULL))
    print(f"tree: {tree}: {files} files, {size / 2 ** 30:.2f} GiB")
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, median in medians.items():
        print(f"{name:26} median {median:.3f} s  {size / median / 1e9:6.2f} GB/s  ({args.runs} runs)")
    catalog = medians["kelvard-release catalog"]
    for name, median in medians.items():
        if name != "kelvard-release catalog":
            print(f"ratio catalog / {name}: {catalog / median:.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A seeded, randomized fault checker for the built launchers.

Each sequence (see scenario.py) serves a chain of releases with rollbacks, reverts, repairs
and damaged local files, makes faults happen during runs (kill -9, a window close, 404, 503,
cut and reset answers, a failing updater, a full disk, a slow store) and checks invariants
I1-I3 after every step. A failing sequence is printed with its seed and shrunk to the fewest
steps that still fail, with the command that replays them.

    /usr/bin/python3 tests/faults/checker.py --headless 20 --gtk 6 --wine 1 [--seed S]
    /usr/bin/python3 tests/faults/checker.py --headless 1 --seed S --only 0,3,4

What a seed fixes: the releases, the steps, the faults and their targets, the delay before a
kill or a close. What it cannot fix: where in its work the launcher is when that delay ends
(scheduling, Wine's start-up), so a kill or close step may reproduce only now and then; the
shrinker replays such candidates twice.

Every server and display it needs is its own, on 127.0.0.1. As root the client directory is a
small tmpfs and a full disk is among the faults; otherwise that fault is left out.
"""
import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import drivers  # noqa: E402  (puts tests/support on the path)
import release  # noqa: E402
import scenario  # noqa: E402
from scripted import ScriptedServer  # noqa: E402

ROOT = drivers.ROOT
SLOW = {"slow": [1024, 0.03]}


class Tally:
    def __init__(self):
        self.sequences = self.steps = self.faults = self.checks = 0


class Bench:
    """One platform's driver with the scripted store and updater that serve its sequences."""

    def __init__(self, driver, tally: Tally, verbose: bool = False,
                 invariants: tuple = ("I1", "I2", "I3"), keep: bool = False):
        self.driver = driver
        self.keep = keep
        self.verbose = verbose
        self.invariants = invariants
        self.tally = tally
        self.store = Path(tempfile.mkdtemp(prefix="kelvard-faults-store-"))
        self.store.chmod(0o755)
        self.server = ScriptedServer(self.store).__enter__()
        self.written = set()
        self.runs = 0

    def close(self):
        self.server.__exit__()
        shutil.rmtree(self.store, ignore_errors=True)

    def publish(self, sequence):
        """Every release of the sequence below /s<seed>/<revision>/ of the store."""
        if sequence.seed in self.written:
            return
        for served in sequence.releases:
            files = {path: data for path, data in served.entries}
            release.write_store(self.store / f"s{sequence.seed}" / served.revision, files)
        self.written.add(sequence.seed)

    def configure(self, sequence, step):
        served = sequence.releases[step.release]
        base = f"/s{sequence.seed}/{served.revision}/"
        routes = {base + path: dict(SLOW) for path, _ in served.entries} if step.slow else {}
        # "first" counts the requests a fault met since it last changed: the run's number
        # makes every run's fault a new one, in a replay too.
        self.runs += 1
        attempts = {"first": 4 if step.lasting else 1, "run": self.runs}
        fault = {"404": {"status": 404}, "503": {"status": 503, **attempts},
                 "cut": {"cut": None, **attempts},
                 "reset": {"reset": None, **attempts}}.get(step.fault)
        if fault is not None:
            path, data = served.entries[step.target % len(served.entries)]
            for key in ("cut", "reset"):
                if key in fault:
                    fault[key] = len(data) // 2 if key == "cut" else len(data) // 3
            routes[base + path] = {**routes.get(base + path, {}), **fault}
        answer = release.catalog_json(self.server.url + base.rstrip("/"), served.revision,
                                      served.listed(), binary=served.binary)
        self.server.configure(answer, {"status": 500} if step.fault == "updater" else None, routes)

    def run(self, sequence, only=None) -> tuple:
        """Runs the sequence's steps (those numbered in `only`, when given) in a fresh launcher
        directory: (number of the failing step or None, its violations)."""
        self.publish(sequence)
        self.tally.sequences += 1
        invariants = scenario.Invariants(sequence.releases)
        home = self.driver.home()
        try:
            for number, step in enumerate(sequence.steps):
                if only is not None and number not in only:
                    continue
                found = self.step(home, sequence, step, number, invariants)
                if found:
                    if self.keep:
                        print(f"  kept: {home.directory} (the launcher's log beside it)")
                        home = None
                    return number, found
            return None, []
        finally:
            self.tally.checks += invariants.checks
            if home is not None:
                home.close()

    def step(self, home, sequence, step, number, invariants) -> list:
        served = sequence.releases[step.release]
        if self.verbose:
            print(f"  {self.driver.name} seed {sequence.seed} step {number}: "
                  f"{step.describe(sequence.releases, self.driver.max_delay)}", flush=True)
        self.configure(sequence, step)
        invariants.serving(served)
        if step.damage:
            damaged = home.client / served.entries[step.damaged % len(served.entries)][0]
            if damaged.is_file() and not damaged.is_symlink():
                if step.damage == "delete":
                    damaged.unlink()
                else:
                    data = bytearray(damaged.read_bytes()) or bytearray(1)
                    data[len(data) // 2] ^= 0x5A
                    damaged.write_bytes(bytes(data))
        revision = home.client / "updater-revision.txt"
        before = revision.read_bytes() if revision.is_file() else None
        if step.fault == "disk":
            home.full_disk()
        code, started, hung = self.driver.run(home, self.server.url + "/updater", step.repair,
                                              step.fault, step.delay * self.driver.max_delay)
        if step.fault == "disk":
            home.room_again()
        self.tally.steps += 1
        if self.verbose:
            print(f"    ended: exit code {code}, game {'started' if started else 'not started'}"
                  + (", hung" if hung else ""), flush=True)
        self.tally.faults += step.fault != "none"
        found = []
        if hung:
            found.append(f"I3: the run did not end within {self.driver.run_timeout:.0f} s")
        succeeded = code == 0 and started
        if step.fault == "none" and not succeeded:
            found.append(f"I3: a fault-free run did not start the game (exit code {code}, "
                         f"game {'started' if started else 'not started'})")
        if succeeded:
            found += invariants.check_installed(home.client, served)
        after = revision.read_bytes() if revision.is_file() else None
        found += invariants.check_record(home.client, after != before)
        return [v for v in found if v.split(":")[0] in self.invariants]


def label(violations: list) -> set:
    return {v.split(":")[0] for v in violations}


def shrink(bench: Bench, sequence, failing: int, violations: list, deadline: float):
    """The fewest step numbers (of those up to the failing one) that still fail the same
    invariant, dropping one step at a time while it still fails: (those numbers, the step that
    failed and its violations in the last failing run, whether shrinking ended before the
    deadline)."""
    kinds = label(violations)
    keep = list(range(failing + 1))
    last = (failing, violations)

    def fails(numbers):
        chancy = any(sequence.steps[n].fault in ("kill", "close") for n in numbers)
        for _ in range(2 if chancy else 1):
            at, found = bench.run(sequence, set(numbers))
            if at is not None and label(found) & kinds:
                return at, found
        return None

    changed = True
    while changed:
        changed = False
        for number in reversed(keep):
            if time.monotonic() >= deadline:
                return keep, last, False
            candidate = [n for n in keep if n != number]
            failed = fails(candidate) if candidate else None
            if failed:
                keep, last, changed = candidate, failed, True
    return keep, last, True


def report(bench: Bench, sequence, first: int, numbers: list, failing: int, violations: list,
           how: str, args):
    """A failure: the step the sequence failed at, the steps that still fail (`numbers`) and
    what they broke at step `failing`, the releases served and the command that replays it."""
    name = bench.driver.name
    print(f"FAILED {name} seed {sequence.seed}: at step {first} (steps 0 to "
          f"{len(sequence.steps) - 1})")
    print(f"  {how} ({len(numbers)} of {first + 1}):")
    for n in numbers:
        described = sequence.steps[n].describe(sequence.releases, bench.driver.max_delay)
        print(f"    step {n}: {described}")
    print(f"  which break at step {failing}:")
    for violation in violations:
        print(f"    {violation}")
    print("  the releases they serve, in catalog order:")
    for index in sorted({sequence.steps[n].release for n in numbers}):
        print(f"    {sequence.releases[index].summary()}")
    steps = f"--wine-steps {args.wine_steps}" if name == "wine" else f"--steps {args.steps}"
    print(f"  replay: /usr/bin/python3 tests/faults/checker.py --{name} 1 {steps} "
          f"--seed {sequence.seed} --only {','.join(map(str, numbers))}", flush=True)


def check_platform(driver, count: int, steps: int, args, tally: Tally) -> int:
    """Runs `count` sequences on one platform; the number that failed."""
    failed = 0
    with driver:
        budget = 0 if args.no_shrink or args.only else args.shrink_seconds  # for all of them
        bench = Bench(driver, tally, args.verbose, tuple(args.invariants.split(",")), args.keep)
        try:
            for k in range(count):
                seed = args.seed + k
                sequence = scenario.make_sequence(seed, steps, driver.game, driver.faults())
                only = set(map(int, args.only.split(","))) if args.only else None
                at, found = bench.run(sequence, only)
                if at is None:
                    continue
                failed += 1
                numbers = sorted(n for n in only if n <= at) if only else list(range(at + 1))
                how = "the steps run, not shrunk"
                failing, broken = at, found
                if budget > 0:
                    begun = time.monotonic()
                    numbers, (failing, broken), finished = shrink(bench, sequence, at, found,
                                                                  begun + budget)
                    budget -= time.monotonic() - begun
                    how = ("the fewest steps that still fail" if finished else
                           "fewer steps that still fail (shrinking ran out of time)")
                report(bench, sequence, at, [n for n in numbers if n <= failing], failing,
                       broken, how, args)
        finally:
            bench.close()
    return failed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--headless", type=int, default=0, metavar="N",
                        help="sequences with kelvard-headless")
    parser.add_argument("--gtk", type=int, default=0, metavar="N",
                        help="sequences with the GTK launcher on Xvfb")
    parser.add_argument("--wine", type=int, default=0, metavar="N",
                        help="sequences with the Windows launcher under Wine")
    parser.add_argument("--steps", type=int, default=8, help="steps in a Linux sequence")
    parser.add_argument("--wine-steps", type=int, default=5, help="steps in a Wine sequence")
    parser.add_argument("--seed", type=int, default=1, help="the first sequence's seed")
    parser.add_argument("--only", help="comma-separated step numbers to run (a replay)")
    parser.add_argument("--no-shrink", action="store_true")
    parser.add_argument("--shrink-seconds", type=float, default=120,
                        help="time for shrinking the failing sequences of a platform, in all")
    parser.add_argument("--verbose", action="store_true", help="print every step")
    parser.add_argument("--keep", action="store_true",
                        help="keep the launcher directory of a failing run (with --only)")
    parser.add_argument("--invariants", default="I1,I2,I3",
                        help="the invariants that fail a sequence (the others are checked "
                             "and counted, not reported): I1 finds a false record at once, "
                             "I2 and I3 only what a later run shows the player")
    parser.add_argument("--linux-build", type=Path, default=ROOT / "build" / "linux-release")
    parser.add_argument("--windows-exe", type=Path,
                        default=ROOT / "build/windows-release/src/window/KelvardLauncher.exe")
    args = parser.parse_args()

    platforms = [(drivers.Headless(args.linux_build), args.headless, args.steps),
                 (drivers.Gtk(args.linux_build), args.gtk, args.steps),
                 (drivers.Wine(args.windows_exe), args.wine, args.wine_steps)]
    begun = time.monotonic()
    passed = failed = 0
    for driver, count, steps in platforms:
        if count <= 0:
            continue
        tally = Tally()
        start = time.monotonic()
        failures = check_platform(driver, count, steps, args, tally)
        passed += count - failures
        failed += failures
        print(f"fault checker, {driver.name}: {count} sequences ({tally.sequences} with "
              f"replays), {tally.steps} steps, {tally.faults} faults injected, {tally.checks} "
              f"invariant checks, {failures} failed, {time.monotonic() - start:.0f} s"
              + ("" if drivers.can_mount() else " (no full disk: not root)"), flush=True)
    print(f"fault checker: {passed} passed, {failed} failed ({time.monotonic() - begun:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

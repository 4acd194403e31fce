"""The fault checker's scenario, written once for every platform: the releases a sequence
serves, the faults a step may meet, and the invariants checked after every step.

A sequence is made from its seed alone, before anything runs: a chain of releases (each a
catalog in order, with the bytes of every entry) and a list of steps. A step serves one of
those releases (the next new one, an older one again: a rollback, or the same one again),
perhaps damages a local file first, runs the launcher (perhaps with --repair) and perhaps
makes one fault happen during the run. Steps refer to releases by index, so dropping steps
while shrinking leaves the others as they were.

The invariants (see check_record and check_installed):
  I1  every file the record names holds the bytes of the recorded checksum (a file that is
      not there is never vouched for: the launcher fetches it); every archive the record names
      was unpacked from those bytes: its members on disk are as the archive has them, unless a
      later entry of the recorded release put them there (while a run is under way the record
      names no release: then a later entry of any release served so far); and a revision is
      recorded only while that whole release is in place.
  I2  a run that reports success (exit code 0 and the game started) started the game on
      exactly the served release: every catalog file byte for byte, archives' members as the
      archives have them (a later entry wins), nothing of the removal list left.
  I3  after any fault, the next fault-free run converges: every fault-free run must succeed
      and meet I2, whatever the runs before it met.
"""
import io
import random
import zipfile
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath

import release
from transfers import REMOVAL_LIST, unpacked_into

GAME_NAME = "kelvard.exe"

# Where entries may lie. Plain files, some inside the archives' directories (a file moving
# into or out of an archive's destination), and names of the removal list at the top.
PLAIN = ["a.txt", "b.bin", "sub/c.dat", "sub/deep/d.txt"]
INSIDE = ["data/things/alpha/m2.bin", "data/things/alpha/extra.bin", "data/sounds/beta/s1.ogg"]
REMOVED = ["init.lua", "mods.otpkg", "cacert.pem", "modules.otpkg"]
# Archives by catalog path, with the members each may hold. data-base.zip is on the removal
# list too: removed after every run, it is fetched and unpacked again by the next; its members
# share no path with another entry, since it is unpacked again on every run and would
# overwrite a file that the record rightly vouches for.
ARCHIVES = {
    "packages/things-alpha.zip": ["m1.bin", "m2.bin", "sub/m3.bin"],
    "sounds-beta.zip": ["s1.ogg", "s2.ogg"],
    "data-base.zip": ["notes/readme.txt", "maps/world.map"],
}
VARIANTS = 3  # bytes each path can have: a later release may bring back an older one


def crc(data: bytes) -> str:
    return release.crc_hex(data)


def zip_fixed(entries: dict) -> bytes:
    """A zip archive whose bytes depend on `entries` alone (no clock in its headers)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6)), data)
    return buffer.getvalue()


@dataclass
class Release:
    revision: str
    entries: list  # (catalog path, bytes) in catalog order, the game last
    members: dict  # archive catalog path -> {member: bytes}

    def listed(self) -> list:
        return [(path, crc(data)) for path, data in self.entries[:-1]]

    @property
    def binary(self) -> tuple:
        path, data = self.entries[-1]
        return path, crc(data)

    def summary(self) -> str:
        """The catalog in order, each entry with its checksum, an archive with its members'."""
        words = []
        for path, data in self.entries:
            members = self.members.get(path)
            inner = (" [" + ", ".join(f"{m} {crc(d)}" for m, d in members.items()) + "]"
                     if members else "")
            words.append(f"{path} {crc(data)}{inner}")
        return f"{self.revision}: " + ", ".join(words)

    def writes(self) -> list:
        """[(entry index, client path, bytes)] of everything the release puts on disk, in
        catalog order: each entry's file, and after an archive its members."""
        written = []
        for index, (path, data) in enumerate(self.entries):
            written.append((index, path, data))
            destination = unpacked_into(PurePosixPath(path).name)
            if destination is not None:
                written += [(index, f"{destination}/{member}", content)
                            for member, content in self.members[path].items()]
        return written

    def expected(self) -> dict:
        """The client directory as the release leaves it: client path -> bytes."""
        tree = {path: data for _, path, data in self.writes()}
        for name in REMOVAL_LIST:
            tree.pop(name, None)
        return tree


class Contents:
    """The bytes of variant k of a path, from the sequence's seed: the same path and variant
    always have the same bytes, so a later release can revert a file exactly."""

    def __init__(self, seed: int):
        self.seed = seed

    def bytes_of(self, path: str, variant: int) -> bytes:
        rng = random.Random(f"{self.seed}/{path}/{variant}")
        return f"{path} v{variant}\n".encode() + rng.randbytes(rng.randint(200, 6000))

    def archive(self, path: str, variant: int) -> dict:
        rng = random.Random(f"{self.seed}/{path}/{variant}/members")
        names = [m for m in ARCHIVES[path] if rng.random() < 0.7] or ARCHIVES[path][:1]
        return {m: self.bytes_of(f"{path}!{m}", rng.randrange(VARIANTS)) for m in names}


def release_chain(rng: random.Random, contents: Contents, count: int, game: bytes) -> list:
    """`count` releases, each a random change of the one before: entries added, removed,
    changed to other bytes (perhaps bytes an older release had), archives first, the other
    files in a random order."""
    pool = PLAIN + INSIDE + REMOVED + list(ARCHIVES)
    chosen = {}  # path -> variant
    for path in pool:
        if rng.random() < 0.5:
            chosen[path] = rng.randrange(VARIANTS)
    order = list(chosen)
    releases = []
    for number in range(1, count + 1):
        if number > 1:
            before = dict(chosen)
            while chosen == before:
                for path in pool:
                    if rng.random() < 0.3:
                        if path in chosen and rng.random() < 0.3:
                            del chosen[path]
                        else:
                            chosen[path] = rng.randrange(VARIANTS)
            order = ([p for p in order if p in chosen]
                     + [p for p in pool if p in chosen and p not in order])
            if rng.random() < 0.4:
                rng.shuffle(order)
        archives = sorted((p for p in order if p in ARCHIVES), key=list(ARCHIVES).index)
        entries, members = [], {}
        for path in archives:
            members[path] = contents.archive(path, chosen[path])
            entries.append((path, zip_fixed(members[path])))
        entries += [(p, contents.bytes_of(p, chosen[p])) for p in order if p not in ARCHIVES]
        entries.append((GAME_NAME, game))
        releases.append(Release(f"r{number}", entries, members))
    return releases


# ---- steps and faults ---------------------------------------------------------------------

# Faults a step may meet, each with its weight. "close" needs a window; "disk" needs root
# (a small tmpfs); a driver says which it can do.
FAULTS = {
    "none": 6,
    "kill": 4,      # SIGKILL after a seeded delay
    "close": 3,     # the window closed after a seeded delay
    "404": 2,       # one entry of the served release answers 404
    "503": 2,       # one entry answers 503 on every attempt
    "cut": 2,       # one entry's answer closed half-way, every time
    "reset": 2,     # one entry's connection reset after a third of it
    "updater": 1,   # the updater answers 500
    "disk": 2,      # the client directory's disk is full for the run
}


@dataclass
class Step:
    release: int                 # index into the sequence's releases
    served: str                  # "new", "rollback" or "again"
    fault: str = "none"
    target: int = 0              # the entry a file fault hits (index mod the entry count)
    lasting: bool = True         # a 503, cut or reset meets every attempt, not the first only
    delay: float = 0.0           # share of the driver's longest delay before a kill or a close
    slow: bool = False           # the store sends every file slowly
    repair: bool = False
    damage: str = ""             # "", "delete" or "change": the player's hand, before the run
    damaged: int = 0             # the entry damaged (index mod the entry count)

    def describe(self, releases: list, max_delay: float) -> str:
        served = releases[self.release]
        words = [f"serve {served.revision} ({self.served})"]
        if self.damage:
            path = served.entries[self.damaged % len(served.entries)][0]
            words.append(f"{self.damage} {path} first")
        words.append("run --repair" if self.repair else "run")
        if self.fault in ("kill", "close"):
            words.append(f"{self.fault} after {self.delay * max_delay:.3f} s")
        elif self.fault in ("404", "503", "cut", "reset"):
            words.append(f"{self.fault} on {served.entries[self.target % len(served.entries)][0]}"
                         + ("" if self.lasting or self.fault == "404" else " (first attempt)"))
        elif self.fault != "none":
            words.append(f"fault {self.fault}")
        if self.slow:
            words.append("slow store")
        return ", ".join(words)


@dataclass
class Sequence:
    seed: int
    releases: list
    steps: list = field(default_factory=list)


def make_sequence(seed: int, steps: int, game: bytes, can: set) -> Sequence:
    """The releases and steps of one sequence, from its seed alone: the same on every
    platform but for the faults a platform cannot make happen (`can`), which become the
    nearest it can: a kill for a close without a window, no fault for a full disk without
    root."""
    # Two streams, so that fewer steps are the first steps of more: one for the releases,
    # one for the steps.
    releases = release_chain(random.Random(f"{seed}/releases"), Contents(seed), steps, game)
    rng = random.Random(seed)
    names, weights = list(FAULTS), list(FAULTS.values())
    newest = -1
    served = -1
    sequence = Sequence(seed, releases)
    for _ in range(steps):
        roll = rng.random()
        if newest < 0 or (roll < 0.55 and newest + 1 < len(releases)):
            newest += 1
            served, how = newest, "new"
        elif roll < 0.8 and newest > 0:
            served, how = rng.randrange(newest), "rollback"
        else:
            how = "again"
        step = Step(served, how, fault=rng.choices(names, weights)[0],
                    target=rng.randrange(1000), lasting=rng.random() < 0.5,
                    delay=round(rng.random(), 3), slow=rng.random() < 0.3,
                    repair=rng.random() < 0.1, damaged=rng.randrange(1000))
        if step.fault not in can:
            step.fault = "kill" if step.fault == "close" else "none"
        damage = rng.random()
        if damage < 0.08:
            # A changed file is the player's; only a repair can know. It is changed before a
            # fault-free repair, which must put it right.
            step.damage, step.fault, step.repair = "change", "none", True
        elif damage < 0.16:
            step.damage = "delete"
        sequence.steps.append(step)
    return sequence


# ---- the invariants -------------------------------------------------------------------------

def read_record(client: Path):
    """(revision or None, {path: checksum}, {archive name: checksum}) of the state files."""
    def text(name):
        path = client / name
        return path.read_bytes().decode("utf-8", "replace") if path.is_file() else None
    revision = text("updater-revision.txt")
    files, extracted = {}, {}
    for line in (text("updater-verified.txt") or "").splitlines():
        key, _, checksum = line.rstrip("\r").rpartition(" ")
        if key.startswith("extract "):
            extracted[key[len("extract "):]] = checksum
        elif key:
            files[key] = checksum
    # An empty revision file names no release: the record of a run under way.
    return (revision.strip() if revision else None) or None, files, extracted


def disk_crc(path: Path):
    if path.is_symlink() or not path.is_file():
        return None
    return crc(path.read_bytes())


class Invariants:
    """The checks, knowing every release of the sequence (by revision and by archive bytes)."""

    def __init__(self, releases: list):
        self.by_revision = {r.revision: r for r in releases}
        self.archives = {}  # archive name, checksum -> members
        for r in releases:
            for path, data in r.entries:
                if path in r.members:
                    self.archives[(PurePosixPath(path).name, crc(data))] = r.members[path]
        self.owners = {}  # (client path, checksum) -> revisions whose release wrote those bytes
        for r in releases:
            for _, path, data in r.writes():
                self.owners.setdefault((path, crc(data)), []).append(r.revision)
        self.served = []  # releases served so far, in the order first served
        self.checks = 0

    def serving(self, served: Release) -> None:
        """The release a step serves: from now on a record may come from it."""
        if served not in self.served:
            self.served.append(served)

    def overwritten(self, name: str, checksum: str, path: str, there: str, recorded) -> bool:
        """Whether a later entry of the same release put the bytes `there` at `path`, over the
        member of the archive `name` with `checksum`: of the recorded release, or, while a run
        is under way and the record names none, of any release served so far."""
        for served in [recorded] if recorded else self.served:
            for index, (entry, data) in enumerate(served.entries):
                if PurePosixPath(entry).name == name and crc(data) == checksum and any(
                        later > index and written == path and crc(content) == there
                        for later, written, content in served.writes()):
                    return True
        return False

    def whose(self, path: str, checksum) -> str:
        if checksum is None:
            return "nothing"
        owners = self.owners.get((path, checksum))
        if not owners:
            return f"{checksum} (no release's)"
        return f"{checksum} ({', '.join(sorted(set(owners), key=lambda r: int(r[1:])))})"

    def check_record(self, client: Path, revision_changed: bool) -> list:
        """I1 on the client directory as it is now."""
        revision, files, extracted = read_record(client)
        found = []
        for path, checksum in sorted(files.items()):
            self.checks += 1
            there = disk_crc(client / path)
            if there is not None and there != checksum:
                found.append(f"I1: the record vouches for {path} as {self.whose(path, checksum)}"
                             f" but it holds {self.whose(path, there)}")
        recorded = self.by_revision.get(revision)
        for name, checksum in sorted(extracted.items()):
            members = self.archives.get((name, checksum))
            destination = unpacked_into(name)
            self.checks += 1
            if members is None or destination is None:
                found.append(f"I1: the record names archive {name} {checksum}, which no release "
                             "has")
                continue
            folder = client / destination
            if not folder.is_dir() or not any(folder.iterdir()):
                continue  # an empty directory is unpacked again
            for member, data in members.items():
                path = f"{destination}/{member}"
                there = disk_crc(client / path)
                if there is None or there == crc(data) or self.overwritten(
                        name, checksum, path, there, recorded if revision else None):
                    continue
                found.append(f"I1: the record says {name} {checksum} is unpacked, but its "
                             f"member {path} holds {self.whose(path, there)}")
        if revision is not None:
            # The launcher takes a recorded revision whose entries are all there for installed
            # (the up-to-date run): so the release must be in place while it is recorded. A
            # file missing since it was recorded is fetched again, an emptied archive
            # directory unpacked again; in the run that recorded it, nothing may be missing.
            self.checks += 1
            if recorded is None:
                found.append(f"I1: revision {revision!r} recorded, which no release has")
            else:
                found += [f"I1: revision {revision} recorded while {problem}"
                          for problem in self.differences(client, recorded, removal_too=False,
                                                          missing_ok=not revision_changed)]
        return found

    def check_installed(self, client: Path, served: Release) -> list:
        """I2 after a run that reported success."""
        self.checks += 1
        return [f"I2: the game was started while {problem}"
                for problem in self.differences(client, served, removal_too=True)]

    def differences(self, client: Path, served: Release, removal_too: bool,
                    missing_ok: bool = False) -> list:
        found = []
        for path, data in sorted(served.expected().items()):
            there = disk_crc(client / path)
            if there is None and missing_ok and noticed_missing(client, served, path):
                continue
            if there != crc(data):
                found.append(f"{path} holds {self.whose(path, there)}, not {served.revision}'s "
                             f"{crc(data)}")
        if removal_too:
            found += [f"{name} of the removal list is left" for name in REMOVAL_LIST
                      if (client / name).exists() or (client / name).is_symlink()]
        return found


def noticed_missing(client: Path, served: Release, path: str) -> bool:
    """Whether the launcher notices that `path` of the release is missing: it is an entry of
    the catalog, or an archive's member whose directory is missing or empty."""
    if any(entry == path for entry, _ in served.entries):
        return True
    for archive in served.members:
        destination = unpacked_into(PurePosixPath(archive).name)
        if path.startswith(destination + "/"):
            folder = client / destination
            return not folder.is_dir() or not any(folder.iterdir())
    return False

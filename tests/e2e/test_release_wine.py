"""The Windows build of the release command under Wine.

Run with /usr/bin/python3 -m unittest tests/e2e/test_release_wine.py. The Windows command is
taken from $KELVARD_RELEASE_EXE (default build/windows-release/src/release/kelvard-release.exe)
and compared with the Linux one from $KELVARD_RELEASE (default
build/linux-release/src/release/kelvard-release).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import release  # noqa: E402
from nginx import Nginx  # noqa: E402
from wine import WinePrefix, windows_path  # noqa: E402

RELEASE_EXE = Path(os.environ.get("KELVARD_RELEASE_EXE",
                                  ROOT / "build/windows-release/src/release/kelvard-release.exe")).resolve()
RELEASE = Path(os.environ.get("KELVARD_RELEASE",
                              ROOT / "build/linux-release/src/release/kelvard-release")).resolve()
FILES = {
    "kelvard.exe": b"game",
    "config/settings.ini": b"[video]\r\nwidth=1280\r\n",
    "d\u00e9j\u00e0 vu/\u00fcber.txt": b"\xfc",
    "data/things-alpha.zip": release.zip_bytes({"models/alpha.bin": os.urandom(5000)}),
    "data/Maps/world.map": os.urandom(300000),
}


class WindowsReleaseCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in (RELEASE_EXE, RELEASE):
            if not program.is_file():
                raise unittest.SkipTest(f"no {program}: build the windows-release and linux-release presets")
        cls.prefix = WinePrefix().__enter__()
        cls.work = Path(tempfile.mkdtemp(prefix="kelvard-release-wine-"))

    @classmethod
    def tearDownClass(cls):
        cls.prefix.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_windows(self, *args) -> tuple:
        """Exit code, standard output and standard error (files, not pipes: the wineserver would
        hold a pipe open)."""
        output, errors = self.work / "stdout.txt", self.work / "stderr.txt"
        with open(output, "wb") as out, open(errors, "wb") as err:
            process = subprocess.Popen(["wine", str(RELEASE_EXE), *args], stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, start_new_session=True,
                                       env=self.prefix.env(extra={"WINEDEBUG": "-all", "LANG": "C.UTF-8"}))
            code = WinePrefix.wait(process, 120)
        return code, output.read_bytes(), errors.read_bytes()

    def test_help(self):
        code, out, _ = self.run_windows("catalog", "--help")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(b"Usage: kelvard-release catalog "), out[:200])
        self.assertNotIn(b"\r\n", out, "output is the bytes written")

    def test_catalog_gives_the_same_answer_as_on_linux(self):
        root = self.work / "release"
        release.write_store(root, FILES)
        answer = self.work / "answer.json"
        code, _, _ = self.run_windows("catalog", windows_path(root), "--url", "https://files.example/r1",
                                   "--revision", "r1", "-o", windows_path(answer))
        self.assertEqual(code, 0)
        linux = subprocess.run([str(RELEASE), "catalog", str(root), "--url", "https://files.example/r1",
                                "--revision", "r1"], capture_output=True, check=True, timeout=60)
        self.assertEqual(answer.read_bytes(), linux.stdout)
        self.assertIn("d\u00e9j\u00e0 vu/\u00fcber.txt".encode(), linux.stdout)

    def test_refusals_are_the_same_on_windows(self):
        root = self.work / "refused"
        release.write_store(root, {name: b"x" for name in ("kelvard.exe", "a#b.txt", "sub/100%.txt", "init.lua")})
        answer = self.work / "refused.json"
        code, _, errors = self.run_windows("catalog", windows_path(root), "--url", "http://x/f",
                                           "--revision", "r1", "-o", windows_path(answer))
        self.assertEqual(code, 2)
        self.assertFalse(answer.exists())
        linux = subprocess.run([str(RELEASE), "catalog", str(root), "--url", "http://x/f", "--revision", "r1"],
                               capture_output=True, timeout=60)
        self.assertEqual(linux.returncode, 2)
        self.assertEqual(errors.decode().splitlines(), linux.stderr.decode().splitlines())
        self.assertEqual(len(linux.stderr.splitlines()), 3, linux.stderr)

    def test_publish_places_switches_and_prunes_on_windows(self):
        """The staged release moved into place, current.json, answer.json and history.txt written
        aside and renamed over, all through Windows' own calls."""
        root, store = self.work / "published", self.work / "published-store"
        release.write_store(root, FILES)
        for revision in ("r1", "r2"):
            code, out, errors = self.run_windows("publish", windows_path(root), "--store", windows_path(store),
                                                 "--url", "https://files.example", "--revision", revision,
                                                 "--keep", "1")
            self.assertEqual((code, errors), (0, b""), out)
            self.assertIn(f"current: {revision}, files at https://files.example/releases/{revision}/files",
                          out.decode().splitlines())
        self.assertIn("removed: r1", out.decode().splitlines())
        self.assertEqual(sorted(p.name for p in (store / "releases").iterdir()), ["r2"])
        self.assertEqual(sorted(p.name for p in store.iterdir()),
                         ["current.json", "history.txt", "publish.lock", "releases"], "no temporary left")
        linux = subprocess.run([str(RELEASE), "catalog", str(root), "--url", "https://files.example/releases/r2/files",
                                "--revision", "r2"], capture_output=True, check=True, timeout=60)
        self.assertEqual((store / "current.json").read_bytes(), linux.stdout)
        self.assertEqual((store / "releases/r2/answer.json").read_bytes(), linux.stdout)
        self.assertEqual([line.split(b"\t")[0] for line in (store / "history.txt").read_bytes().splitlines()],
                         [b"r1", b"r2"])
        code, _, errors = self.run_windows("publish", windows_path(root), "--store", windows_path(store),
                                           "--url", "https://files.example", "--revision", "R2")
        self.assertEqual(code, 2)
        self.assertTrue(errors.startswith(b"kelvard-release: revision R2 was published to this store before"),
                        errors)

    def test_check_fetches_over_winhttp_on_several_connections(self):
        root = self.work / "checked"
        release.write_store(root, FILES)
        store = self.work / "store"
        store.mkdir()
        self.work.chmod(0o755)  # nginx's workers may run as another user
        with Nginx(store, shipped=True) as server:
            subprocess.run([str(RELEASE), "publish", str(root), "--store", str(store), "--url", server.url,
                            "--revision", "r1"], check=True, capture_output=True, timeout=60)
            total = sum(len(data) for data in FILES.values())
            code, out, _ = self.run_windows("check", server.url + "/updater", "--connections", "3")
            self.assertEqual(code, 0, out)
            self.assertIn(f"files: 5, bytes: {total}, missing: 0, wrong: 0".encode(), out)
            (store / "releases/r1/files/data/Maps/world.map").unlink()
            code, out, errors = self.run_windows("check", server.url + "/updater")
            self.assertEqual(code, 1, out)
            self.assertIn(f"missing: data/Maps/world.map: HTTP 404 from {server.url}/releases/r1/files/"
                          "data/Maps/world.map".encode(), out)
            self.assertEqual(errors, b"kelvard-release: a launcher would not install this release completely\n")

    def test_launcher_builds_are_published_and_checked_on_windows(self):
        """The builds told apart, placed and named by the Windows command as by the Linux one,
        a refused file, and check failing on a damaged build over WinHTTP."""
        root, store = self.work / "with-builds", self.work / "builds-store"
        release.write_store(root, FILES)
        builds = self.work / "builds"
        builds.mkdir()
        (builds / "launcher.exe").write_bytes(release.pe_image())
        (builds / "launcher").write_bytes(release.elf_image())
        (builds / "arm").write_bytes(release.elf_image(machine=183))
        code, out, errors = self.run_windows("publish", windows_path(root), "--store", windows_path(store),
                                             "--url", "https://files.example", "--revision", "r1",
                                             "--launcher", windows_path(builds / "arm"))
        self.assertEqual((code, out), (2, b""), errors)
        self.assertEqual(errors.decode().splitlines(),
                         [f"refused: {windows_path(builds / 'arm')}: an ELF file, but not a 64-bit one for x86-64"])
        self.assertFalse(store.exists(), "nothing written")
        store.mkdir()
        self.work.chmod(0o755)  # nginx's workers may run as another user
        with Nginx(store, shipped=True) as server:
            code, out, errors = self.run_windows("publish", windows_path(root), "--store", windows_path(store),
                                                 "--url", server.url, "--revision", "r1",
                                                 "--launcher", windows_path(builds / "launcher.exe"),
                                                 "--launcher", windows_path(builds / "launcher"))
            self.assertEqual((code, errors), (0, b""), out)
            linux_store = self.work / "builds-store-linux"
            subprocess.run([str(RELEASE), "publish", str(root), "--store", str(linux_store), "--url", server.url,
                            "--revision", "r1", "--launcher", str(builds / "launcher.exe"),
                            "--launcher", str(builds / "launcher")], check=True, capture_output=True, timeout=60)
            self.assertEqual((store / "current.json").read_bytes(), (linux_store / "current.json").read_bytes())
            placed = store / "releases/r1/launchers/windows-x64/KelvardLauncher.exe"
            self.assertEqual(placed.read_bytes(), (builds / "launcher.exe").read_bytes())
            code, out, _ = self.run_windows("check", server.url + "/updater")
            self.assertEqual(code, 0, out)
            self.assertIn(b"launcher builds: 2, missing: 0, wrong: 0", out)
            placed.write_bytes(b"\0" + placed.read_bytes()[1:])
            code, out, errors = self.run_windows("check", server.url + "/updater")
            self.assertEqual(code, 1, out)
            self.assertIn(b"launcher builds: 2, missing: 0, wrong: 1", out)
            self.assertEqual(errors, b"kelvard-release: launchers would not take launcher windows-x64, missing or wrong\n")


if __name__ == "__main__":
    unittest.main()

"""Signing the Windows executables with tools/sign-windows.py (osslsigncode), as an operator does.

Run with /usr/bin/python3 -m unittest tests/e2e/test_signing.py. The programs are taken from
KELVARD_LAUNCHER_EXE and KELVARD_RELEASE_EXE, or else from the windows-release build; without
them at the default places the tests are skipped. Every test signs copies, so the build stays
unsigned for the other suites.

A throwaway certificate authority made with openssl (tests/support/authenticode.py) stands in for
the operator's: it issues the code-signing certificate, and a time-stamping certificate for a
time server on 127.0.0.1 (openssl ts behind a small HTTP server). Verification trusts that
authority alone.
"""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import pefile

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from authenticode import (DAYS_VALID, PASSWORD, SIGN, Signers, TimeServer, flip_byte_in_code,  # noqa: E402
                          openssl)

ROOT = Path(__file__).resolve().parents[2]
PROGRAMS = {
    "launcher": ("KELVARD_LAUNCHER_EXE", ROOT / "build" / "windows-release" / "src" / "window" / "KelvardLauncher.exe"),
    "release command": ("KELVARD_RELEASE_EXE",
                        ROOT / "build" / "windows-release" / "src" / "release" / "kelvard-release.exe"),
}
SIGNER = "Kelvard test signer"
IMAGE_DIRECTORY_ENTRY_SECURITY = 4


def program(name: str) -> Path:
    variable, default = PROGRAMS[name]
    path = Path(os.environ.get(variable, default))
    if not path.is_file():
        if variable in os.environ:
            raise AssertionError(f"{variable} names no file: {path}")
        raise unittest.SkipTest(f"no Windows build at {path}")
    return path


def make_keys(directory: Path) -> None:
    """ca.pem/ca.key, the signer (signer.pem, its keys, a PKCS#12), the time server's
    certificate (tsa.pem/tsa.key, ts.cnf) and a self-signed stranger (stranger.p12)."""
    signers = Signers(directory)
    signers.issue("signer", f"CN={SIGNER}")
    signers.time_server_keys()
    openssl(directory, "pkey", "-in", "signer.key", "-aes256", "-passout", f"pass:{PASSWORD}",
            "-out", "signer-encrypted.key")
    (directory / "chain.pem").write_bytes((directory / "signer.pem").read_bytes()
                                          + (directory / "ca.pem").read_bytes())
    signers.self_made("stranger", f"CN={SIGNER}")


def refused_url(holder: socket.socket) -> str:
    """A URL on 127.0.0.1 whose port is bound but never listened on: connections are refused."""
    holder.bind(("127.0.0.1", 0))
    return f"http://127.0.0.1:{holder.getsockname()[1]}/"


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def rename_in_version_block(path: Path) -> None:
    """What a player sees in the file's properties: the launcher's description, one letter changed."""
    data = path.read_bytes()
    old = "Kelvard client launcher".encode("utf-16-le")
    if old not in data:
        raise AssertionError("the version block's description is not in the program")
    path.write_bytes(data.replace(old, "Kelvard client launchor".encode("utf-16-le")))


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = {name: program(name) for name in PROGRAMS}
        cls.scratch = tempfile.TemporaryDirectory(prefix="kelvard-signing-")
        cls.keys = Path(cls.scratch.name) / "keys"
        cls.keys.mkdir()
        make_keys(cls.keys)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="case-", dir=self.scratch.name))

    def copy(self, name: str, directory: Path = None) -> Path:
        directory = directory or self.work
        directory.mkdir(parents=True, exist_ok=True)
        return Path(shutil.copy2(self.programs[name], directory))

    def sign(self, *args, env: dict = None) -> subprocess.CompletedProcess:
        # The time servers are on 127.0.0.1: no proxy in between, whatever the machine uses.
        ignored = ("kelvard_signing_password", "http_proxy", "https_proxy", "all_proxy")
        environment = {k: v for k, v in os.environ.items() if k.lower() not in ignored}
        environment.update(env or {})
        done = subprocess.run([str(SIGN), *map(str, args)], capture_output=True, text=True, env=environment)
        self.assertNotIn(PASSWORD, done.stdout + done.stderr, "the password was printed")
        return done

    def pkcs12(self) -> list:
        return ["--pkcs12", self.keys / "signer.p12", "--password-file", self.keys / "password.txt"]

    def verify(self, path: Path, *extra) -> subprocess.CompletedProcess:
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.keys / "ca.pem"), *map(str, extra),
                               "-in", str(path)], capture_output=True, text=True)

    def assertVerified(self, path: Path, *extra) -> str:
        done = self.verify(path, *extra)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Signature verification: ok", done.stdout)
        self.assertIn("Number of verified signatures: 1", done.stdout)
        self.assertIn(f"Subject: /CN={SIGNER}", done.stdout)
        return done.stdout

    # --- signing ------------------------------------------------------------------------

    def test_both_programs_signed_in_one_call_verify_against_the_authority(self):
        copies = [self.copy(name) for name in PROGRAMS]
        done = self.sign(*self.pkcs12(), "--name", "Kelvard", "--url", "https://kelvard.example/", *copies)
        self.assertEqual(done.returncode, 0, done.stderr)
        for path in copies:
            with self.subTest(program=path.name):
                self.assertIn(f"signed: {path} (SHA-256)", done.stdout)
                report = self.assertVerified(path)
                self.assertRegex(report, r"Message digest algorithm\s*: SHA256")
                self.assertIn("Text description: Kelvard\n", report)
                self.assertIn("URL description: https://kelvard.example/", report)
                pe = pefile.PE(str(path))
                self.assertGreater(pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_SECURITY].Size, 0)
                self.assertEqual(pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum())
                self.assertTrue(os.access(path, os.X_OK), "signing lost the executable bit")
        self.assertEqual(set(self.work.iterdir()), set(copies), "signing left files behind")

    def test_each_form_of_key_and_password_signs(self):
        keys = self.keys
        cases = [
            ("PKCS#12, password in a named variable", ["--pkcs12", keys / "signer.p12", "--password-env", "SIGNING_WORD"],
             {"SIGNING_WORD": PASSWORD}),
            ("PKCS#12, password in KELVARD_SIGNING_PASSWORD", ["--pkcs12", keys / "signer.p12"],
             {"KELVARD_SIGNING_PASSWORD": PASSWORD}),
            ("PEM chain, encrypted PEM key, password file",
             ["--cert", keys / "chain.pem", "--key", keys / "signer-encrypted.key", "--password-file",
              keys / "password.txt"], {}),
            ("PEM chain, plain PEM key", ["--cert", keys / "chain.pem", "--key", keys / "signer.key"], {}),
        ]
        for index, (case, args, env) in enumerate(cases):
            with self.subTest(case):
                path = self.copy("launcher", self.work / str(index))
                done = self.sign(*args, path, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertVerified(path)

    def test_output_path_and_signing_again(self):
        source = self.copy("release command")
        before = digest(source)
        output = self.work / "signed" / "kelvard-release.exe"
        output.parent.mkdir()
        done = self.sign(*self.pkcs12(), "--output", output, source)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(digest(source), before, "--output changed its input")
        self.assertVerified(output)
        # Signing a signed file replaces its signature rather than nesting a second one.
        again = self.sign(*self.pkcs12(), "--name", "Kelvard release command", output)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("Text description: Kelvard release command\n", self.assertVerified(output))

    def test_resource_checks_pass_on_the_signed_launcher(self):
        path = self.copy("launcher")
        self.assertEqual(self.sign(*self.pkcs12(), path).returncode, 0)
        self.assertVerified(path)
        env = dict(os.environ, KELVARD_LAUNCHER_EXE=str(path))
        done = subprocess.run([sys.executable, "-m", "unittest", "-v", str(ROOT / "tests" / "e2e" / "test_resources.py")],
                              capture_output=True, text=True, env=env, cwd=ROOT)
        self.assertEqual(done.returncode, 0, done.stderr)
        ran = re.search(r"^Ran (\d+) tests?", done.stderr, re.MULTILINE)
        self.assertIsNotNone(ran, done.stderr)
        self.assertGreaterEqual(int(ran.group(1)), 10)
        self.assertNotIn("skipped", done.stderr)

    # --- verification -------------------------------------------------------------------

    def test_verification_fails_on_a_changed_or_untrusted_file(self):
        def stranger(path):
            done = self.sign("--pkcs12", self.keys / "stranger.p12", "--password-file", self.keys / "password.txt",
                             path)
            self.assertEqual(done.returncode, 0, done.stderr)

        cases = [("a byte of code flipped", flip_byte_in_code, "MISMATCH"),
                 ("the description in the version block changed", rename_in_version_block, "MISMATCH"),
                 ("signed again by a certificate outside the authority", stranger, "Signature verification: failed")]
        for index, (case, change, expected) in enumerate(cases):
            with self.subTest(case):
                path = self.copy("launcher", self.work / str(index))
                self.assertEqual(self.sign(*self.pkcs12(), path).returncode, 0)
                self.assertVerified(path)
                change(path)
                done = self.verify(path)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(expected, done.stdout + done.stderr)

    # --- timestamps ---------------------------------------------------------------------

    def test_a_timestamped_signature_outlives_the_certificate(self):
        stamped, plain = self.copy("launcher", self.work / "stamped"), self.copy("launcher", self.work / "plain")
        with TimeServer(self.keys) as server, socket.socket() as dead:
            # The first server refuses the connection; the second is asked next.
            done = self.sign(*self.pkcs12(), "--timestamp", refused_url(dead), "--timestamp", server.url, stamped)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("(SHA-256, timestamped)", done.stdout)
            self.assertEqual(server.queries, ["application/timestamp-query"])
        self.assertEqual(self.sign(*self.pkcs12(), plain).returncode, 0)

        trusted_time_servers = ["-TSA-CAfile", self.keys / "ca.pem"]
        self.assertIn("Timestamp Server Signature verification: ok", self.assertVerified(stamped, *trusted_time_servers))
        after_expiry = str(int(time.time()) + (DAYS_VALID + 30) * 86400)
        self.assertVerified(stamped, *trusted_time_servers, "-time", after_expiry)
        expired = self.verify(plain, *trusted_time_servers, "-time", after_expiry)
        self.assertNotEqual(expired.returncode, 0, expired.stdout)
        self.assertIn("certificate has expired", expired.stdout + expired.stderr)

    # --- failures -----------------------------------------------------------------------

    def test_failures_change_no_file_and_say_why(self):
        keys = self.keys
        dead = socket.socket()
        self.addCleanup(dead.close)

        def not_a_program(directory):
            path = directory / "notes.exe"
            path.write_text("MZ but nothing after it\n")
            return [path]

        def damaged_program(directory):
            """After both good programs: they are signed before it fails, and must stay unchanged."""
            path = self.copy("launcher", directory / "damaged")
            data = bytearray(path.read_bytes())
            header = int.from_bytes(data[0x3C:0x40], "little")
            data[header + 24:header + 26] = b"\x99\x09"  # the optional header's magic
            path.write_bytes(data)
            return [path]

        cases = [
            ("wrong password", ["--pkcs12", keys / "signer.p12", "--password-env", "SIGNING_WORD"],
             {"SIGNING_WORD": "not-" + PASSWORD}, None, "Wrong password"),
            ("password variable not set", ["--pkcs12", keys / "signer.p12", "--password-env", "SIGNING_WORD"], {},
             None, "SIGNING_WORD holding the password is not set"),
            ("encrypted key without a password", ["--cert", keys / "chain.pem", "--key", keys / "signer-encrypted.key"],
             {}, None, "Wrong password"),
            ("missing PKCS#12 file", ["--pkcs12", keys / "missing.p12"], {}, None, "cannot read the PKCS#12 file"),
            ("missing password file", ["--pkcs12", keys / "signer.p12", "--password-file", keys / "missing.txt"], {},
             None, "cannot read the password file"),
            ("a file that is not a Windows program", self.pkcs12(), {}, not_a_program, "not a Windows program"),
            ("a program osslsigncode refuses, after two it signed", self.pkcs12(), {}, damaged_program,
             "Corrupt PE file"),
            ("time server refusing connections", self.pkcs12() + ["--timestamp", refused_url(dead)], {}, None,
             "timestamping failed"),
        ]
        for index, (case, args, env, extra, expected) in enumerate(cases):
            with self.subTest(case):
                directory = self.work / str(index)
                files = [self.copy(name, directory) for name in PROGRAMS] + (extra(directory) if extra else [])
                before = {path: digest(path) for path in files}
                done = self.sign(*args, *files, env=env)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(expected, done.stderr)
                self.assertIn("no file was changed", done.stderr)
                self.assertNotIn("signed:", done.stdout)
                self.assertEqual({path: digest(path) for path in files}, before)
                expected = {parent for path in files for parent in [path, *path.parents] if directory in parent.parents}
                self.assertEqual(set(directory.rglob("*")), expected, "signing left files behind")

    def test_wrong_command_lines_are_refused(self):
        path = self.copy("launcher")
        before = digest(path)
        keys = self.keys
        cases = [
            ("no key", [path], "give either --pkcs12"),
            ("both key forms", ["--pkcs12", keys / "signer.p12", "--cert", keys / "chain.pem", "--key",
                                keys / "signer.key", path], "give either --pkcs12"),
            ("certificate without key", ["--cert", keys / "chain.pem", path], "--cert and --key go together"),
            ("--output with two files", [*self.pkcs12(), "--output", self.work / "out.exe", path, path],
             "--output takes one file"),
        ]
        for case, args, expected in cases:
            with self.subTest(case):
                done = self.sign(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(expected, done.stderr)
        self.assertEqual(digest(path), before)


if __name__ == "__main__":
    unittest.main()

"""Throwaway Authenticode signers for the tests, made with openssl, and Windows programs signed
with them through tools/sign-windows.py, as an operator signs.

    keys = Signers(directory)         # a certificate authority of its own, in `directory`
    keys.issue("a", SIGNER_A)          # a code-signing certificate it issued (a.pem, a.key)
    keys.sign(program, "a", output)    # `program` signed by it, written to `output`
    keys.trust_in(prefix)              # a Wine prefix that trusts the authority
    keys.time_server_keys()            # a time server's certificate, for TimeServer:
    with TimeServer(keys.directory) as server:
        keys.sign(program, "a", output, timestamp=server.url)

A signature counts as valid under Wine only when its chain ends in a root of the prefix's Root
store: `trust_in` adds the authority there with tests/support/windows/trust_root.c
(CertAddEncodedCertificateToStore on the local machine's Root store, which Wine keeps in the
prefix's registry and its chain engine reads).

Run with /usr/bin/python3.
"""
import os
import subprocess
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pefile

ROOT = Path(__file__).resolve().parents[2]
SIGN = ROOT / "tools" / "sign-windows.py"
PASSWORD = "throwaway-Pa55-phrase"
DAYS_VALID = 2
AUTHORITY = "Throwaway test CA"
# Signer A and signer B: two publishers under the one authority. X.500 order, as the launcher's
# log shows them (the most specific part first).
SIGNER_A = "CN=Kelvard test signer A, O=Kelvard Test Games, C=XX"
SIGNER_B = "CN=Kelvard test signer B, O=Other Test Games, C=XX"


def openssl(directory: Path, *args) -> None:
    done = subprocess.run(["openssl", *map(str, args)], cwd=directory, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"openssl {' '.join(map(str, args))} failed:\n{done.stderr}")


def subject_argument(name: str) -> str:
    """openssl's -subj form ("/C=XX/O=.../CN=...") of an X.500 name written most specific first."""
    return "/" + "/".join(reversed([part.strip() for part in name.split(",")]))


class Signers:
    """A certificate authority (ca.pem, ca.key) in `directory` and the certificates it issues."""

    def __init__(self, directory: Path, authority: str = AUTHORITY):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        openssl(self.directory, "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", DAYS_VALID, "-subj", f"/CN={authority}",
                "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl(self.directory, "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
        (self.directory / "password.txt").write_text(PASSWORD + "\n")

    def path(self, name: str) -> Path:
        return self.directory / name

    def issue(self, name: str, subject: str, usage: str = "codeSigning", expired: bool = False) -> None:
        """A new key and a certificate for `subject` from the authority: name.key, name.pem, and
        name.p12 (with the authority's certificate). Issued again under another name, the same
        subject is a renewed certificate: a new key, the same names. `expired` dates it a year
        back, valid for a month."""
        extensions = self.directory / f"{name}.ext"
        extensions.write_text("basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                              f"extendedKeyUsage={usage}\n")
        openssl(self.directory, "req", "-new", "-newkey", "rsa:2048", "-noenc", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", subject_argument(subject))
        if expired:
            self._issue_dated(name, extensions)
        else:
            openssl(self.directory, "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", DAYS_VALID, "-extfile", extensions, "-out", f"{name}.pem")
        self._pkcs12(name, ["-certfile", "ca.pem"])

    def self_made(self, name: str, subject: str) -> None:
        """A certificate that names `subject` as its own issuer: outside every authority."""
        openssl(self.directory, "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", f"{name}.key",
                "-out", f"{name}.pem", "-days", DAYS_VALID, "-subj", subject_argument(subject),
                "-addext", "extendedKeyUsage=codeSigning")
        self._pkcs12(name, [])

    def time_server_keys(self) -> None:
        """The time server's certificate from the authority (tsa.pem, tsa.key) and the
        configuration of openssl ts (ts.cnf), for TimeServer."""
        self.issue("tsa", "CN=Throwaway test time server", usage="critical,timeStamping")
        directory = self.directory
        (directory / "ts.cnf").write_text(
            "[tsa]\ndefault_tsa = kelvard_tsa\n[kelvard_tsa]\n"
            f"serial = {directory / 'tsa-serial'}\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
            "other_policies = 1.2.3.4.2\ndigests = sha256, sha384, sha512\naccuracy = secs:1\n"
            "ess_cert_id_alg = sha256\n")
        (directory / "tsa-serial").write_text("01\n")

    def _issue_dated(self, name: str, extensions: Path) -> None:
        """openssl x509 cannot date a certificate back; openssl ca can, from a database of its own."""
        database = self.directory / f"{name}-ca"
        database.mkdir()
        (database / "index.txt").write_text("")
        (database / "serial").write_text("1000\n")
        config = database / "ca.cnf"
        config.write_text(
            "[ca]\ndefault_ca = throwaway\n[throwaway]\n"
            f"dir = {database}\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir\n"
            f"certificate = {self.directory / 'ca.pem'}\nprivate_key = {self.directory / 'ca.key'}\n"
            "default_md = sha256\npolicy = anything\nunique_subject = no\ncopy_extensions = none\n"
            "[anything]\ncommonName = supplied\norganizationName = optional\ncountryName = optional\n")
        openssl(self.directory, "ca", "-batch", "-config", config, "-in", f"{name}.csr", "-out", f"{name}.pem",
                "-startdate", "20250101000000Z", "-enddate", "20250201000000Z", "-extfile", extensions,
                "-preserveDN", "-notext")

    def _pkcs12(self, name: str, chain: list) -> None:
        openssl(self.directory, "pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem", *chain,
                "-out", f"{name}.p12", "-passout", f"pass:{PASSWORD}")

    def sign(self, program: Path, name: str, output: Path, timestamp: str = None) -> Path:
        """`program` signed by certificate `name`, written to `output`; countersigned by the
        time server at `timestamp` when one is given."""
        stamp = ["--timestamp", timestamp] if timestamp else []
        # The time server is on 127.0.0.1: no proxy in between, whatever the machine uses.
        ignored = ("kelvard_signing_password", "http_proxy", "https_proxy", "all_proxy")
        environment = {k: v for k, v in os.environ.items() if k.lower() not in ignored}
        done = subprocess.run([str(SIGN), "--pkcs12", str(self.path(f"{name}.p12")), "--password-file",
                               str(self.path("password.txt")), *stamp, "--output", str(output), str(program)],
                              capture_output=True, text=True, env=environment)
        if done.returncode != 0:
            raise AssertionError(f"signing {program} with {name} failed:\n{done.stderr}")
        return output

    def trust_in(self, prefix, display: str = None) -> None:
        """Makes the Wine prefix (a wine.WinePrefix) trust the authority as a root. `display` is
        the one later programs will use: the first program of a prefix's session sets up its
        desktop, and one without a display leaves every later window without one."""
        staged = prefix.path / "drive_c" / "throwaway-root.der"
        staged.write_bytes(self.path("ca.der").read_bytes())
        try:
            code = prefix.run(prefix.tools["trust_root"], ["C:\\throwaway-root.der"], display,
                              env={"LANG": "C.UTF-8"}, timeout=60)
        finally:
            staged.unlink()
        if code != 0:
            raise AssertionError(f"trust_root.exe ended with {code}: {prefix.log_tail()}")


class TimeServer:
    """An RFC 3161 time server on 127.0.0.1: openssl ts answers each query. `queries` holds the
    content type of each query it was sent."""

    def __init__(self, keys: Path):
        self.keys = keys
        self.queries = []
        self.lock = threading.Lock()

    def answer(self, query: bytes) -> bytes:
        with self.lock, tempfile.TemporaryDirectory() as scratch:
            (Path(scratch) / "query").write_bytes(query)
            openssl(self.keys, "ts", "-reply", "-config", "ts.cnf", "-queryfile", f"{scratch}/query",
                    "-signer", "tsa.pem", "-inkey", "tsa.key", "-chain", "ca.pem", "-out", f"{scratch}/reply")
            return (Path(scratch) / "reply").read_bytes()

    def __enter__(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format, *args):
                pass

            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                server.queries.append(self.headers.get("Content-Type"))
                reply = server.answer(query)
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.http.shutdown()
        self.http.server_close()


def flip_byte_in_code(path: Path) -> None:
    """One byte in the middle of the program's code changed, as a patch or a damaged copy would."""
    pe = pefile.PE(str(path), fast_load=True)
    text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
    offset = text.PointerToRawData + text.SizeOfRawData // 2
    pe.close()
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(data)


def make_fixtures(signers: Signers, program: Path, directory: Path) -> Path:
    """The programs the unit tests judge, in `directory`: `program` unsigned, signed by A (also
    with a timestamp), by A's renewed certificate, by B, by A then changed, by a self-made
    certificate with A's name, and by an expired certificate of A's."""
    directory.mkdir(parents=True, exist_ok=True)
    signers.issue("a", SIGNER_A)
    signers.issue("a-renewed", SIGNER_A)
    signers.issue("b", SIGNER_B)
    signers.issue("a-expired", SIGNER_A, expired=True)
    signers.self_made("self-made-a", SIGNER_A)
    (directory / "unsigned.exe").write_bytes(program.read_bytes())
    for certificate, file in [("a", "signer-a.exe"), ("a-renewed", "signer-a-renewed.exe"), ("b", "signer-b.exe"),
                              ("a-expired", "expired-a.exe"), ("self-made-a", "self-made-a.exe"),
                              ("a", "signer-a-changed.exe")]:
        signers.sign(program, certificate, directory / file)
    flip_byte_in_code(directory / "signer-a-changed.exe")
    signers.time_server_keys()
    with TimeServer(signers.directory) as server:
        signers.sign(program, "a", directory / "signer-a-timestamped.exe", timestamp=server.url)
    return directory

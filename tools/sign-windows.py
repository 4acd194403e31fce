#!/usr/bin/python3
"""Signs the Windows executables (KelvardLauncher.exe, kelvard-release.exe) with the operator's
code-signing certificate, through osslsigncode: an Authenticode signature over SHA-256.

    tools/sign-windows.py --pkcs12 signing.p12 --password-file signing.pass \\
        --timestamp http://timestamp.example.com KelvardLauncher.exe kelvard-release.exe

The key is a PKCS#12 file (--pkcs12) or a PEM certificate chain with its PEM key (--cert and
--key). Its password comes from a file (--password-file, one line) or from an environment
variable (--password-env NAME; KELVARD_SIGNING_PASSWORD when it is set and neither is given);
it is handed to osslsigncode on its standard input, never on a command line, and never printed.

Every file is signed in place, or into --output when one file is given. Either every file is
signed or none is changed: each is signed into a temporary file beside its target first, and
the targets are replaced only once all of them have signatures.

With --timestamp URL (RFC 3161; repeat it for servers to fall back on) the signature carries
the time server's countersignature, so it stays valid after the certificate expires.

Exit status: 0 when every file was signed, 1 when signing failed, 2 on a wrong command line.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PASSWORD_VARIABLE = "KELVARD_SIGNING_PASSWORD"
DEFAULT_NAME = "Kelvard"


class Failure(Exception):
    """A reason to stop, worded for the operator."""


def arguments(argv: list) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="sign-windows.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    key = parser.add_argument_group("the certificate and its key (a PKCS#12 file, or PEM files)")
    key.add_argument("--pkcs12", type=Path, metavar="FILE", help="certificate chain and key in one file")
    key.add_argument("--cert", type=Path, metavar="FILE", help="PEM certificate chain, the signer first")
    key.add_argument("--key", type=Path, metavar="FILE", help="PEM private key of --cert")
    secret = parser.add_mutually_exclusive_group()
    secret.add_argument("--password-file", type=Path, metavar="FILE",
                        help="a file whose first line is the password")
    secret.add_argument("--password-env", metavar="NAME",
                        help=f"an environment variable holding the password (default {PASSWORD_VARIABLE}, if set)")
    parser.add_argument("--timestamp", action="append", default=[], metavar="URL",
                        help="RFC 3161 time-stamping server; repeat for fallbacks")
    parser.add_argument("--name", default=DEFAULT_NAME, help=f"program name in the signature (default {DEFAULT_NAME})")
    parser.add_argument("--url", help="program URL in the signature")
    parser.add_argument("--output", "-o", type=Path, metavar="FILE", help="write the signed file here (one input only)")
    parser.add_argument("files", nargs="+", type=Path, metavar="EXE", help="a program to sign")
    options = parser.parse_args(argv)
    if (options.pkcs12 is None) == (options.cert is None and options.key is None):
        parser.error("give either --pkcs12, or --cert with --key")
    if options.pkcs12 is None and (options.cert is None or options.key is None):
        parser.error("--cert and --key go together")
    if options.output and len(options.files) != 1:
        parser.error("--output takes one file to sign")
    return options


def password(options) -> str | None:
    if options.password_file:
        try:
            lines = options.password_file.read_text(encoding="utf-8").splitlines()
        except (OSError, UnicodeDecodeError) as error:
            raise Failure(f"cannot read the password file {options.password_file}: {reason(error)}")
        return lines[0] if lines else ""
    if options.password_env:
        if options.password_env not in os.environ:
            raise Failure(f"the environment variable {options.password_env} holding the password is not set")
        return os.environ[options.password_env]
    return os.environ.get(PASSWORD_VARIABLE)


def reason(error: Exception) -> str:
    return error.strerror if isinstance(error, OSError) and error.strerror else str(error)


def check_readable(path: Path, what: str) -> None:
    try:
        with path.open("rb"):
            pass
    except OSError as error:
        raise Failure(f"cannot read {what} {path}: {reason(error)}")


def check_windows_program(path: Path) -> None:
    """osslsigncode signs other formats too; only a PE program is meant here."""
    check_readable(path, "the program")
    with path.open("rb") as file:
        head = file.read(0x40)
        if len(head) < 0x40 or head[:2] != b"MZ":
            raise Failure(f"not a Windows program: {path}")
        file.seek(int.from_bytes(head[0x3C:0x40], "little"))
        if file.read(4) != b"PE\0\0":
            raise Failure(f"not a Windows program: {path}")


def sign_command(options, source: Path, signed: Path) -> list:
    key = ["-pkcs12", str(options.pkcs12)] if options.pkcs12 else ["-certs", str(options.cert), "-key", str(options.key)]
    command = ["osslsigncode", "sign", *key, "-h", "sha256", "-n", options.name]
    if options.url:
        command += ["-i", options.url]
    command += ["-readpass", "-"]  # from standard input: a command line is visible to every user
    for url in options.timestamp:
        command += ["-ts", url]
    return command + ["-in", str(source), "-out", str(signed)]


def sign_one(options, source: Path, target: Path, secret: str | None) -> Path:
    """Signs source into a new file in target's directory and returns that file's path."""
    try:
        scratch = Path(tempfile.mkdtemp(prefix=".signing-", dir=target.parent))
    except OSError as error:
        raise Failure(f"cannot write beside {target}: {reason(error)}")
    signed = scratch / target.name
    # A session of its own has no terminal, so a wrong or missing password fails instead of
    # prompting on the operator's terminal in the middle of a script.
    done = subprocess.run(sign_command(options, source, signed), input=(secret or "") + "\n", text=True,
                          capture_output=True, start_new_session=True)
    if done.returncode != 0 or not signed.is_file():
        shutil.rmtree(scratch, ignore_errors=True)
        raise Failure(f"osslsigncode could not sign {source} (exit status {done.returncode})"
                      + explained(done.stdout + done.stderr))
    shutil.copymode(source, signed)
    return signed


def explained(output: str) -> str:
    """osslsigncode's own sentences, without OpenSSL's error stack and its prompts."""
    noise = ("Failed", "Succeeded", "Enter PEM pass phrase:")
    lines = [line for line in output.splitlines()
             if line.strip() and line.strip() not in noise and ":error:" not in line]
    return "".join(f"\n    {line}" for line in dict.fromkeys(lines))


def sign_all(options) -> None:
    if shutil.which("osslsigncode") is None:
        raise Failure("osslsigncode is not installed (tools/install-deps.sh installs it)")
    for path, what in [(options.pkcs12, "the PKCS#12 file"), (options.cert, "the certificate"),
                       (options.key, "the key")]:
        if path is not None:
            check_readable(path, what)
    for path in options.files:
        check_windows_program(path)
    secret = password(options)
    targets = [options.output] if options.output else options.files
    signed = []
    try:
        for source, target in zip(options.files, targets):
            signed.append(sign_one(options, source, target, secret))
    except BaseException:  # an interrupt too: no half-done signing stays behind
        for path in signed:
            shutil.rmtree(path.parent, ignore_errors=True)
        raise
    for path, target in zip(signed, targets):
        os.replace(path, target)
        path.parent.rmdir()
        stamped = ", timestamped" if options.timestamp else ""
        print(f"signed: {target} (SHA-256{stamped})")


def main(argv: list) -> int:
    options = arguments(argv)
    try:
        sign_all(options)
    except Failure as failure:
        print(f"sign-windows: {failure}", file=sys.stderr)
        print("sign-windows: no file was changed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

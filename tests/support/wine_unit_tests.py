"""Runs the Windows build's GoogleTest unit tests under Wine and fails when any test fails.

    /usr/bin/python3 tests/support/wine_unit_tests.py [build/windows-release/tests/unit_tests.exe] [gtest flags...]

The executable runs in a private Wine prefix (wine.py beside this file: it holds the tar.exe stand-in
that the archive tests unpack with), without a display. It is copied to a directory with a
non-ASCII name on drive C: and started from another working directory; the launcher-directory
test is told where it lies through KELVARD_TEST_EXECUTABLE_DIRECTORY. The code signature tests
get programs signed by throwaway signers (authenticode.py beside this file) in the directory
KELVARD_TEST_SIGNED_PROGRAMS names, and a prefix that trusts their authority. GoogleTest's
output is printed when the run ends; the exit status is the run's.
"""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from authenticode import Signers, make_fixtures  # noqa: E402
from wine import ROOT, WinePrefix  # noqa: E402

DEFAULT_EXE = ROOT / "build" / "windows-release" / "tests" / "unit_tests.exe"
RUN_TIMEOUT = 300
INSTALL_DIRECTORY = "Kelvard d\u00e9j\u00e0 vu"  # under C:\
SIGNED_DIRECTORY = "signed programs"  # under C:\


def main(argv: list) -> int:
    exe = Path(argv[0]) if argv and not argv[0].startswith("-") else DEFAULT_EXE
    flags = argv[1:] if argv and not argv[0].startswith("-") else argv
    if not exe.is_file():
        print(f"unit test executable not found: {exe} (build the windows-release preset)")
        return 1
    with WinePrefix() as prefix, tempfile.TemporaryDirectory(prefix="kelvard-signers-") as keys:
        signers = Signers(Path(keys))
        make_fixtures(signers, prefix.tools["fake_game"], prefix.path / "drive_c" / SIGNED_DIRECTORY)
        signers.trust_in(prefix)
        directory = prefix.path / "drive_c" / INSTALL_DIRECTORY
        directory.mkdir()
        installed = shutil.copy(exe, directory / exe.name)
        work = prefix.path / "drive_c" / "work"
        work.mkdir()
        output = prefix.path.parent / (prefix.path.name + "-unit.log")
        env = prefix.env(extra={
            "WINEDEBUG": "-all",
            "LANG": "C.UTF-8",  # how Wine reads the non-ASCII directory name below
            "KELVARD_TEST_EXECUTABLE_DIRECTORY": "C:\\" + INSTALL_DIRECTORY,
            "KELVARD_TEST_SIGNED_PROGRAMS": "C:\\" + SIGNED_DIRECTORY,
        })
        try:
            # A file, not a pipe: the wineserver would keep a pipe open after the run.
            with open(output, "wb") as log:
                process = subprocess.Popen(["wine", str(installed), *flags], env=env, cwd=work,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                           start_new_session=True)
                try:
                    code = WinePrefix.wait(process, RUN_TIMEOUT)
                except subprocess.TimeoutExpired:
                    print(f"the unit tests did not end within {RUN_TIMEOUT} s")
                    code = 1
            text = output.read_text(errors="replace")
            print(text, end="" if text.endswith("\n") else "\n")
        finally:
            output.unlink(missing_ok=True)
    if code == 0 and "[  PASSED  ]" not in text:
        print("GoogleTest reported no result")
        return 1
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

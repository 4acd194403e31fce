"""The source tree's layering: every include points down, and only platform files include
platform headers.

Layers, lowest first: common <- fs <- integrity <- local <- updater <- run <- window; the
release command stands beside the run, on the updater layer and those below it. A file may
include its own layer and those below it.
Platform files carry their platform in their name (`*_win32`, `*_posix`, `*_curl`,
`*_winhttp`, `*_libarchive`, `*_openssl`, `*_gtk`, `*_x86`); every other file is portable and includes no
system header beyond the C++ standard library.

Run with /usr/bin/python3 -m unittest tests/structure/test_layers.py
"""
import re
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LAYERS = {"common": 0, "fs": 1, "integrity": 2, "local": 3, "updater": 4, "run": 5, "release": 5,
          "window": 6}
PLATFORM_SUFFIXES = ("_win32", "_posix", "_curl", "_winhttp", "_libarchive", "_openssl", "_gtk",
                     "_x86")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
# Headers of the C++ standard library (and the C headers it carries as <cxxx>).
STANDARD = re.compile(r"^(c[a-z]+|[a-z_]+)$")


def is_platform(path: Path) -> bool:
    return path.stem.endswith(PLATFORM_SUFFIXES)


def violations(src: Path) -> list:
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent.name not in LAYERS:
            continue
        layer = path.parent.name
        name = path.relative_to(src)
        for kind, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if kind == '"':
                target = header.split("/")[0]
                if target not in LAYERS:
                    found.append(f"{name}: includes {header}, which is in no layer")
                elif LAYERS[target] > LAYERS[layer] or (target != layer and LAYERS[target] == LAYERS[layer]):
                    found.append(f"{name}: includes {header}, a layer above or beside {layer}")
                elif is_platform(Path(header)) and not is_platform(path):
                    found.append(f"{name}: portable code includes the platform header {header}")
            elif not is_platform(path) and not STANDARD.match(header):
                found.append(f"{name}: portable code includes the system header <{header}>")
    return found


class LayersTest(unittest.TestCase):
    def test_the_tree_points_down_only(self):
        self.assertEqual(violations(ROOT / "src"), [])

    def test_an_upward_or_platform_include_is_found(self):
        cases = [
            ("updater/download.cpp", '#include "run/status.h"\n', "a layer above"),
            ("local/state.cpp", "#include <windows.h>\n", "system header <windows.h>"),
            ("fs/file_reader.cpp", '#include "integrity/checksum.h"\n', "a layer above"),
            ("run/sync.cpp", '#include "common/wide_win32.h"\n', "platform header"),
            ("release/check.cpp", '#include "run/run.h"\n', "beside release"),
            ("common/text.cpp", '#include "tests/helper.h"\n', "in no layer"),
        ]
        for file, text, message in cases:
            with self.subTest(file=file), tempfile.TemporaryDirectory() as directory:
                path = Path(directory) / file
                path.parent.mkdir(parents=True)
                path.write_text(text, encoding="utf-8")
                found = violations(Path(directory))
                self.assertEqual(len(found), 1, found)
                self.assertIn(message, found[0])

    def test_platform_files_may_use_their_platform(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "updater" / "transport_curl.cpp"
            path.parent.mkdir(parents=True)
            path.write_text('#include <curl/curl.h>\n#include "common/text.h"\n', encoding="utf-8")
            self.assertEqual(violations(Path(directory)), [])


if __name__ == "__main__":
    unittest.main()

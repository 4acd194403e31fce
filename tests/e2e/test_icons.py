"""The committed launcher icon: kelvard.ico layout, the PNG renders and their reproducibility.

Run with /usr/bin/python3 -m unittest tests/e2e/test_icons.py (Pillow from python3-pil).
"""
import io
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
RESOURCES = ROOT / "resources"
RENDER_TOOL = ROOT / "tools" / "render_icons.py"

SIZES = (16, 24, 32, 48, 64, 72, 96, 128)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GOLD = (212, 175, 55)


def read_ico(data: bytes):
    """Parses an icon directory: (reserved, type, [entry dicts with their image bytes])."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    entries = []
    for index in range(count):
        width, height, colours, zero, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        entries.append(
            dict(width=width, height=height, colours=colours, zero=zero, planes=planes, bits=bits,
                 size=size, offset=offset, image=data[offset : offset + size])
        )
    return reserved, kind, entries


def chunk_types(png: bytes):
    types, offset = [], len(PNG_SIGNATURE)
    while offset < len(png):
        (length,) = struct.unpack_from(">I", png, offset)
        types.append(png[offset + 4 : offset + 8])
        offset += 12 + length
    return types


def near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel[:3], colour)) and pixel[3] == 255


def is_gold(pixel):
    return near(pixel, GOLD, 40)


def is_green(pixel):
    red, green, blue, alpha = pixel
    return alpha == 255 and green >= 120 and green - red >= 60 and green - blue >= 40


def is_white(pixel):
    return pixel[3] == 255 and min(pixel[:3]) >= 230


class IcoFileTest(unittest.TestCase):
    def setUp(self):
        self.data = (RESOURCES / "kelvard.ico").read_bytes()
        self.reserved, self.kind, self.entries = read_ico(self.data)

    def test_directory_holds_a_png_entry_per_size_in_size_order(self):
        self.assertEqual((self.reserved, self.kind), (0, 1))
        self.assertEqual([e["width"] for e in self.entries], list(SIZES))
        self.assertEqual([e["height"] for e in self.entries], list(SIZES))
        for entry in self.entries:
            with self.subTest(size=entry["width"]):
                self.assertEqual((entry["colours"], entry["zero"], entry["planes"], entry["bits"]), (0, 0, 1, 32))
                self.assertTrue(entry["image"].startswith(PNG_SIGNATURE))

    def test_entries_tile_the_file_without_gaps_or_overlap(self):
        offset = 6 + 16 * len(self.entries)
        for entry in self.entries:
            with self.subTest(size=entry["width"]):
                self.assertEqual(entry["offset"], offset)
                self.assertEqual(len(entry["image"]), entry["size"])
                offset += entry["size"]
        self.assertEqual(offset, len(self.data))

    def test_entries_are_the_committed_pngs(self):
        for size, entry in zip(SIZES, self.entries):
            with self.subTest(size=size):
                self.assertEqual(entry["image"], (RESOURCES / f"icon-{size}.png").read_bytes())


class IconImageTest(unittest.TestCase):
    def test_each_png_is_rgba_of_its_size_with_the_artwork(self):
        for size in SIZES:
            with self.subTest(size=size):
                png = (RESOURCES / f"icon-{size}.png").read_bytes()
                # 8-bit truecolour with alpha, and nothing but the image chunks.
                self.assertEqual(png[24:26], b"\x08\x06")
                self.assertEqual(set(chunk_types(png)), {b"IHDR", b"IDAT", b"IEND"})
                image = Image.open(io.BytesIO(png))
                image.load()
                self.assertEqual((image.mode, image.size), ("RGBA", (size, size)))
                pixels = list(image.getdata())
                for corner in ((0, 0), (size - 1, 0), (0, size - 1)):
                    red, green, blue, alpha = image.getpixel(corner)
                    self.assertTrue(alpha == 0 or max(red, green, blue) <= 48, f"corner {corner} is {red, green, blue, alpha}")
                # A shield frame, a badge and its arrow are each visible, not one stray pixel.
                minimum = max(2, size * size // 200)
                self.assertGreaterEqual(sum(map(is_gold, pixels)), minimum, "gold frame")
                self.assertGreaterEqual(sum(map(is_green, pixels)), minimum, "green badge")
                self.assertGreaterEqual(sum(map(is_white, pixels)), max(2, minimum // 4), "white arrow")

    def test_badge_sits_at_the_lower_right(self):
        for size in SIZES:
            with self.subTest(size=size):
                image = Image.open(RESOURCES / f"icon-{size}.png")
                green = [(x, y) for y in range(size) for x in range(size) if is_green(image.getpixel((x, y)))]
                self.assertTrue(green, "no green badge")
                centre_x = sum(x for x, _ in green) / len(green)
                centre_y = sum(y for _, y in green) / len(green)
                self.assertGreater(centre_x, size * 0.55)
                self.assertGreater(centre_y, size * 0.55)


class ReproducibleRenderTest(unittest.TestCase):
    def test_rerendering_reproduces_the_committed_files(self):
        if shutil.which("rsvg-convert") is None:
            self.skipTest("rsvg-convert is not installed (Debian librsvg2-bin); cannot re-render the icon")
        names = [f"icon-{size}.png" for size in SIZES] + ["kelvard.ico"]
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            for out_dir in (first, second):
                subprocess.run([sys.executable, str(RENDER_TOOL), "--out-dir", out_dir], check=True,
                               stdout=subprocess.DEVNULL)
            self.assertEqual(sorted(p.name for p in Path(first).iterdir()), sorted(names))
            for name in names:
                with self.subTest(file=name):
                    committed = (RESOURCES / name).read_bytes()
                    self.assertEqual((Path(first) / name).read_bytes(), committed, f"{name} differs from a fresh render")
                    self.assertEqual((Path(second) / name).read_bytes(), committed, f"{name} differs on a second render")


if __name__ == "__main__":
    unittest.main()

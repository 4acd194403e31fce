#!/usr/bin/python3
"""Render the launcher icon: eight RGBA PNGs and the Windows icon file.

    /usr/bin/python3 tools/render_icons.py [--out-dir DIR]

Reads resources/icon.svg (32 px and up) and the hand-tuned small
drawings resources/icon-16.svg and resources/icon-24.svg, renders them
with rsvg-convert and writes, into resources/ or DIR:

    icon-16.png ... icon-128.png   32-bit RGBA, one per size
    kelvard.ico                    the eight PNGs, 16 to 128 px in that order

The output is byte-for-byte reproducible: only the PNG chunks that carry
the image itself are kept, so no timestamp or renderer note can creep in.
"""
import argparse
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESOURCES = ROOT / "resources"

# 72 and 96 are the window's 48 px icon on screens at 150 and 200 %, where it would otherwise
# be resampled from its neighbours.
SIZES = (16, 24, 32, 48, 64, 72, 96, 128)
# Sizes with their own drawing; the master artwork blurs below 32 px.
HAND_TUNED = {16: "icon-16.svg", 24: "icon-24.svg"}
ICO_NAME = "kelvard.ico"

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Everything else (bKGD, tEXt, tIME, ...) is ancillary and dropped.
KEPT_CHUNKS = (b"IHDR", b"IDAT", b"IEND")
RGBA_8BIT = (8, 6)  # bit depth, colour type "truecolour with alpha"


def png_name(size: int) -> str:
    return f"icon-{size}.png"


def source_for(size: int) -> Path:
    return RESOURCES / HAND_TUNED.get(size, "icon.svg")


def png_chunks(data: bytes):
    """Yields (type, payload) for each chunk; raises ValueError on a malformed file."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG file")
    offset = len(PNG_SIGNATURE)
    while offset < len(data):
        if offset + 12 > len(data):
            raise ValueError("truncated PNG chunk")
        (length,) = struct.unpack(">I", data[offset : offset + 4])
        kind = data[offset + 4 : offset + 8]
        payload = data[offset + 8 : offset + 8 + length]
        if len(payload) != length:
            raise ValueError("truncated PNG chunk")
        yield kind, payload
        offset += 12 + length


def chunk(kind: bytes, payload: bytes) -> bytes:
    crc = zlib.crc32(kind + payload) & 0xFFFFFFFF
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", crc)


def normalise_png(data: bytes, size: int) -> bytes:
    """Keeps only the image chunks and checks the image is size x size RGBA."""
    chunks = [(kind, payload) for kind, payload in png_chunks(data) if kind in KEPT_CHUNKS]
    if not chunks or chunks[0][0] != b"IHDR":
        raise ValueError("PNG without a leading IHDR chunk")
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    if (width, height) != (size, size) or (depth, colour) != RGBA_8BIT:
        raise ValueError(f"expected {size}x{size} 8-bit RGBA, got {width}x{height} depth {depth} colour type {colour}")
    return PNG_SIGNATURE + b"".join(chunk(kind, payload) for kind, payload in chunks)


def render_png(rsvg: str, source: Path, size: int) -> bytes:
    result = subprocess.run(
        [rsvg, "--width", str(size), "--height", str(size), "--format", "png", str(source)],
        check=True,
        stdout=subprocess.PIPE,
    )
    return normalise_png(result.stdout, size)


def ico_bytes(images) -> bytes:
    """An icon directory of PNG entries; `images` is a list of (size, png bytes)."""
    header = struct.pack("<HHH", 0, 1, len(images))  # reserved, type 1 = icon, count
    offset = len(header) + 16 * len(images)
    entries, blobs = [], []
    for size, png in images:
        side = size if size < 256 else 0  # a zero byte means 256
        entries.append(struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset))
        blobs.append(png)
        offset += len(png)
    return header + b"".join(entries) + b"".join(blobs)


def render_all(out_dir: Path, rsvg: str) -> list:
    """Writes the PNGs and the icon file into out_dir; returns the paths written."""
    out_dir.mkdir(parents=True, exist_ok=True)
    images = [(size, render_png(rsvg, source_for(size), size)) for size in SIZES]
    written = []
    for size, png in images:
        path = out_dir / png_name(size)
        path.write_bytes(png)
        written.append(path)
    ico = out_dir / ICO_NAME
    ico.write_bytes(ico_bytes(images))
    written.append(ico)
    return written


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Render the launcher icon PNGs and kelvard.ico.")
    parser.add_argument("--out-dir", type=Path, default=RESOURCES, help="where to write (default: resources/)")
    args = parser.parse_args(argv)
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        print("render_icons: rsvg-convert not found (Debian package librsvg2-bin)", file=sys.stderr)
        return 1
    try:
        written = render_all(args.out_dir, rsvg)
    except (subprocess.CalledProcessError, ValueError, OSError) as error:
        print(f"render_icons: {error}", file=sys.stderr)
        return 1
    for path in written:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

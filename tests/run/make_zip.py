"""Writes a zip archive to stdout. Entries come on stdin as: name LF, length LF, bytes.

Names are stored as given, "../" included, so tests can offer archives that try to escape.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from release import zip_bytes  # noqa: E402

data = sys.stdin.buffer.read()
entries = {}
while data:
    name, length, data = data.split(b"\n", 2)
    size = int(length)
    entries[name.decode()] = data[:size]
    data = data[size:]
sys.stdout.buffer.write(zip_bytes(entries))

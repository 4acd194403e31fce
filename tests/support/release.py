"""Builds release directories for the launcher's tests and demo.

A release is a file store (a directory tree served over HTTP) plus the updater's catalog
answer that lists those files with their CRC-32 checksums.
"""
import io
import json
import zipfile
import zlib
from pathlib import Path


def crc_hex(data: bytes) -> str:
    """Checksum text as the launcher writes it: lower-case hex, no leading zeros."""
    return format(zlib.crc32(data) & 0xFFFFFFFF, "x")


def zip_bytes(entries: dict, stored: bool = False) -> bytes:
    """A zip archive holding `entries` (name -> bytes), deflated unless `stored`."""
    buffer = io.BytesIO()
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def catalog_json(store_url: str, revision: str, files: list, binary=None, error: str = "") -> str:
    """The updater's answer. `files` is a list of (catalog path, checksum) pairs, written as
    members of "files" in order (duplicates allowed); `binary` an optional (path, checksum)."""
    members = ",".join(f"{json.dumps(path)}:{json.dumps(checksum)}" for path, checksum in files)
    parts = []
    if error:
        parts.append(f'"error":{json.dumps(error)}')
    parts.append(f'"url":{json.dumps(store_url)}')
    parts.append(f'"revision":{json.dumps(revision)}')
    parts.append('"files":{' + members + "}")
    if binary is not None:
        parts.append('"binary":{' + f'"file":{json.dumps(binary[0])},"checksum":{json.dumps(binary[1])}' + "}")
    return "{" + ",".join(parts) + "}"


def write_store(store: Path, files: dict) -> list:
    """Writes `files` (catalog path without leading '/' -> bytes) under `store` and returns
    the catalog's (path, checksum) list in the same order."""
    listed = []
    for path, data in files.items():
        target = store / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        listed.append((path, crc_hex(data)))
    return listed

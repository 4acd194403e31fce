"""Builds release directories for the launcher's tests and demo.

A release is a file store (a directory tree served over HTTP) plus the updater's catalog
answer that lists those files with their CRC-32 checksums.
"""
import base64
import gzip
import io
import json
import os
import subprocess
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


def empty_files_tgz(count: int, per_directory: int = 1000) -> bytes:
    """A gzip-compressed tar archive of `count` empty files, `per_directory` to a directory:
    an archive that takes a while to unpack and little room. The headers are made here
    directly, since the tarfile module takes seconds for a few hundred thousand entries."""
    template = bytearray(512)
    for offset, field in ((100, b"0000644"), (108, b"0000000"), (116, b"0000000"),
                          (124, b"00000000000"), (136, b"00000000000"), (156, b"0"),
                          (257, b"ustar\x0000")):
        template[offset:offset + len(field)] = field
    template[148:156] = b" " * 8  # the checksum counts its own field as spaces
    base = sum(template)
    headers = []
    for n in range(count):
        name = f"d{n // per_directory}/f{n}".encode()
        header = bytearray(template)
        header[:len(name)] = name
        header[148:156] = b"%06o\0 " % (base + sum(name))
        headers.append(bytes(header))
    return gzip.compress(b"".join(headers) + bytes(1024), compresslevel=1, mtime=0)


def catalog_json(store_url: str, revision: str, files: list, binary=None, error: str = "",
                 mirrors: list = None) -> str:
    """The updater's answer. `files` is a list of (catalog path, checksum) pairs, written as
    members of "files" in order (duplicates allowed); `binary` an optional (path, checksum);
    `mirrors` further stores' URLs."""
    members = ",".join(f"{json.dumps(path)}:{json.dumps(checksum)}" for path, checksum in files)
    parts = []
    if error:
        parts.append(f'"error":{json.dumps(error)}')
    parts.append(f'"url":{json.dumps(store_url)}')
    if mirrors:
        parts.append(f'"mirrors":{json.dumps(mirrors)}')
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


EXPIRED_CONFIG = """
[ ca ]
default_ca = this
[ this ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
[ anything ]
commonName = supplied
[ req ]
distinguished_name = name
prompt = no
[ name ]
CN = 127.0.0.1
"""


def expired_certificate(directory: Path) -> Path:
    """cert.pem and key.pem in `directory`: a certificate for 127.0.0.1 that expired on
    2 January 2020, signed by its own key, so that trusting it leaves expiry as the one fault.
    Returns the certificate's path."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "ca.cnf").write_text(EXPIRED_CONFIG)
    (directory / "index.txt").write_text("")
    (directory / "serial").write_text("01\n")
    quiet = {"cwd": directory, "check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                    "-out", "request.pem", "-config", "ca.cnf",
                    "-addext", "subjectAltName=IP:127.0.0.1"], **quiet)
    subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem",
                    "-in", "request.pem", "-out", "cert.pem", "-startdate", "20200101000000Z",
                    "-enddate", "20200102000000Z"], **quiet)
    return directory / "cert.pem"


def same_crc_other_bytes(data: bytes, at: int = 0) -> bytes:
    """Bytes of the same size and CRC-32 as `data` (at least at + 12 bytes) but not the same:
    the byte at `at` changed, and the bytes 8 to 11 after it set to cancel the change. CRC-32 is linear, so a
    forger solves 32 equations; only a cryptographic digest stops such a file."""
    n = len(data)

    def linear(delta: bytes) -> int:  # the CRC's linear part at this length
        return zlib.crc32(delta) ^ zlib.crc32(bytes(n))

    change = bytearray(n)
    change[at] = 1
    target = linear(bytes(change))
    columns = []
    for bit in range(32):
        unit = bytearray(n)
        unit[at + 8 + bit // 8] = 1 << (bit % 8)
        columns.append((linear(bytes(unit)), 1 << bit))
    # Gauss-Jordan over GF(2): which of the 32 bits make up the target.
    solution, row = 0, 0
    basis = []
    for value, bits in columns:
        for pivot_value, pivot_bits in basis:
            if value ^ pivot_value < value:
                value, bits = value ^ pivot_value, bits ^ pivot_bits
        if value:
            basis.append((value, bits))
            basis.sort(reverse=True)
    for pivot_value, pivot_bits in basis:
        if target ^ pivot_value < target:
            target, solution = target ^ pivot_value, solution ^ pivot_bits
    assert target == 0, "the 32 bits span every CRC"
    for bit in range(32):
        if solution >> bit & 1:
            change[at + 8 + bit // 8] ^= 1 << (bit % 8)
    return bytes(a ^ b for a, b in zip(data, change))


def signed_answer(plain: str, serial: int, digests: list, key: Path) -> str:
    """The plain answer (a JSON object) signed as the release command signs it, with the
    private key `key` (PEM): the serial and one SHA-256 a catalog entry (`digests`, bytes) added
    before its closing brace, then the signature (ECDSA P-256 over SHA-256, r and s in base64)
    over every byte before it. Lets a test sign an answer the release command would never
    write."""
    body = plain.rstrip()
    assert body.endswith("}")
    body = body[:-1].rstrip()
    signed = (body + f',\n  "serial": "{serial}",\n  "sha256": "'
              + " ".join(d.hex() for d in digests) + '"')
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key)], input=signed.encode(),
                         capture_output=True, check=True).stdout
    # SEQUENCE { INTEGER r, INTEGER s }, each as 32 big-endian bytes.
    assert der[0] == 0x30 and der[2] == 0x02
    r_end = 4 + der[3]
    r = int.from_bytes(der[4:r_end], "big")
    s_len = der[r_end + 1]
    s_ = int.from_bytes(der[r_end + 2:r_end + 2 + s_len], "big")
    rs = r.to_bytes(32, "big") + s_.to_bytes(32, "big")
    return signed + f',\n  "signature": "{base64.b64encode(rs).decode()}"\n}}\n'


def elf_image(machine: int = 62, elf_class: int = 2, size: int = 20000) -> bytes:
    """A stand-in launcher build for Linux: the ELF header that tells its platform (64-bit
    little-endian, position-independent, x86-64 unless `machine` or `elf_class` say otherwise),
    then bytes of no meaning."""
    head = bytearray(64 + 56)
    head[0:4] = b"\x7fELF"
    head[4], head[5], head[6] = elf_class, 1, 1
    head[16:18] = (3).to_bytes(2, "little")
    head[18:20] = machine.to_bytes(2, "little")
    head[32], head[54], head[56] = 64, 56, 1  # one program header, right behind
    head[64] = 3  # it names the dynamic loader, as a position-independent executable's does
    return bytes(head) + os.urandom(size - len(head))


def pe_image(machine: int = 0x8664, magic: int = 0x20B, size: int = 30000) -> bytes:
    """A stand-in launcher build for Windows: the DOS header and the PE headers that tell its
    platform (a PE32+ executable image for x86-64 unless `machine` or `magic` say otherwise),
    then bytes of no meaning."""
    head = bytearray(0x80 + 26)
    head[0:2] = b"MZ"
    head[0x3C:0x40] = (0x80).to_bytes(4, "little")
    head[0x80:0x84] = b"PE\0\0"
    head[0x84:0x86] = machine.to_bytes(2, "little")
    head[0x96:0x98] = (0x0022).to_bytes(2, "little")  # an executable image, large-address aware
    head[0x98:0x9A] = magic.to_bytes(2, "little")
    return bytes(head) + os.urandom(size - len(head))

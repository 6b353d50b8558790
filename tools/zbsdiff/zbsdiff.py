#!/usr/bin/env python3
"""Writes "ZBSDIFF1" patches: the system's bsdiff patches (BSDIFF40, bzip2 blocks) repacked with
zlib blocks, the header numbers unchanged.

  zbsdiff.py diff OLD NEW PATCH [RAW]  run bsdiff on the pair and repack its patch (RAW keeps
                                       bsdiff's own patch, for bspatch)
  zbsdiff.py repack BSDIFF PATCH    repack an existing BSDIFF40 patch

pack() writes one from its parts, for pairs too large to diff in a test.
"""
import bz2
import os
import subprocess
import sys
import tempfile
import zlib


def number(raw):
    magnitude = int.from_bytes(raw[:7] + bytes([raw[7] & 0x7F]), "little")
    return -magnitude if raw[7] & 0x80 else magnitude


def encode(value):
    raw = bytearray(abs(value).to_bytes(8, "little"))
    if value < 0:
        raw[7] |= 0x80
    return bytes(raw)


def pack(triples, difference, extra, new_size, levels=(9, 9, 9)):
    """A patch written directly from its control triples (x, y, z) and its difference and extra bytes,
    each block at its zlib level (0 stores it)."""
    control = b"".join(encode(x) + encode(y) + encode(z) for x, y, z in triples)
    return assemble(control, difference, extra, new_size, levels)


def assemble(control, difference, extra, new_size, levels=(9, 9, 9)):
    blocks = [zlib.compress(b, level) for b, level in zip((control, difference, extra), levels)]
    return b"ZBSDIFF1" + encode(len(blocks[0])) + encode(len(blocks[1])) + encode(new_size) + b"".join(blocks)


def repack(data):
    if len(data) < 32 or data[:8] != b"BSDIFF40":
        raise SystemExit("not a BSDIFF40 patch")
    control_len, diff_len, new_size = number(data[8:16]), number(data[16:24]), number(data[24:32])
    control = bz2.decompress(data[32:32 + control_len])
    diff = bz2.decompress(data[32 + control_len:32 + control_len + diff_len])
    extra = bz2.decompress(data[32 + control_len + diff_len:])
    return assemble(control, diff, extra, new_size)


def main(argv):
    if len(argv) in (5, 6) and argv[1] == "diff":
        with tempfile.TemporaryDirectory() as tmp:
            raw = argv[5] if len(argv) == 6 else os.path.join(tmp, "patch.bsdiff")
            subprocess.run(["bsdiff", argv[2], argv[3], raw], check=True)
            with open(raw, "rb") as f:
                data = f.read()
        argv = argv[:5]
    elif len(argv) == 4 and argv[1] == "repack":
        with open(argv[2], "rb") as f:
            data = f.read()
    else:
        raise SystemExit(__doc__)
    with open(argv[-1], "wb") as f:
        f.write(repack(data))


if __name__ == "__main__":
    main(sys.argv)

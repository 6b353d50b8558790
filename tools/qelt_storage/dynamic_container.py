#!/usr/bin/env python3
"""A dynamic container's folder, read and written from the format tables alone.

Usage:
  dynamic_container.py read <dir>
      checks every archive's segment header against the bucket tables, then prints one line per
      wholly resident file: "<key hex 32 from its header> <md5 of its bytes>", sorted
  dynamic_container.py write <dir> <count> <max archives>
      makes archive 0 with its segment header and <count> files, and the 16 bucket tables; prints
      the same lines for the files it wrote
"""
import hashlib
import os
import random
import re
import struct
import sys

import kmt
from recon_header import header

SEGMENT = 1 << 30
NAME = re.compile(r"^0([0-9a-fA-F])([0-9a-fA-F]{8})\.idx$")


def bucket_of(key, channel):
    x = 0
    for b in key[:9]:
        x ^= b
    return ((x ^ (x >> 4)) + channel) & 15


def load_table(path, bucket):
    """{key9: (allocation, residency)} of one version 7 table file."""
    f = kmt.FORMATS[7]
    data = open(path, "rb").read()
    h, _ = struct.unpack_from("<II", data, 0)
    v, bkt = struct.unpack_from("<HB", data, 8)
    assert v == 7 and bkt == bucket, "version or bucket of %s" % path
    s = kmt.round_up(h + 8, 16)
    length, _ = struct.unpack_from("<II", data, s)
    records = [kmt.unpack_record(7, data[s + 8 + i:s + 8 + i + f["record"]])
               for i in range(0, length - length % f["record"], f["record"])]
    u = kmt.round_up(s + 8 + length, 4096)
    updates = []
    for page in range((len(data) - u) // f["page"]):
        done = False
        for slot in range(f["slots"]):
            at = u + page * f["page"] + slot * f["update"]
            raw = data[at:at + f["update"]]
            word = struct.unpack_from("<I", raw)[0]
            if word == 0:
                done = True
                break
            assert word == kmt.hashlittle(raw[4:4 + f["hashed"]]) | 0x80000000, "update hash"
            updates.append(kmt.unpack_update(7, raw))
        if done:
            break
    out = {}
    for key in set(r[0] for r in records) | set(x[0] for x in updates):
        alloc, res = kmt.resolve([r for r in records if r[0] == key], [x for x in updates if x[0] == key])
        if alloc is not None:
            out[key] = (alloc, res)
    return out


def newest_tables(folder):
    best = {}
    for name in os.listdir(folder):
        m = NAME.match(name)
        if m:
            b, seq = int(m.group(1), 16), int(m.group(2), 16)
            if seq > best.get(b, (0, ""))[0]:
                best[b] = (seq, name)
    assert len(best) == 16, "bucket tables missing"
    return {b: os.path.join(folder, n) for b, (_, n) in best.items()}


def read_at(folder, address, size):
    path = os.path.join(folder, "data.%03d" % (address >> 30))
    with open(path, "rb") as f:
        f.seek(address & (SEGMENT - 1))
        return f.read(size)


def read(folder):
    tables = {b: load_table(p, b) for b, p in newest_tables(folder).items()}
    for name in sorted(os.listdir(folder)):
        if not re.match(r"^data\.\d{3,4}$", name):
            continue
        n = int(name[5:])
        head = read_at(folder, n << 30, 480).ljust(480, b"\0")
        for i in range(16):
            raw = head[30 * i:30 * i + 30]
            if raw[20] != 1:
                continue
            key = bytes(reversed(raw[0:16]))
            address = (n << 30) + 30 * i
            assert header(key, address, 30, 1) == raw, "segment header %d slot %d" % (n, i)
            entry = tables[i].get(key[:9])
            assert entry and entry[0] == (address, 30), "segment key of archive %d slot %d" % (n, i)
    lines = []
    for b, table in tables.items():
        for key9, ((offset, size), res) in table.items():
            if bucket_of(key9, 0) != b or not res.covers(offset, offset + size):
                continue
            raw = read_at(folder, offset, size)
            assert len(raw) == size, "short archive"
            key = bytes(reversed(raw[0:16]))
            assert key[:9] == key9, "header key"
            assert header(key, offset, size, 0) == raw[:30], "file header"
            lines.append("%s %s" % (key.hex(), hashlib.md5(raw[30:]).hexdigest()))
    for line in sorted(lines):
        print(line)


def write(folder, count, archives):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(count)
    records = {b: [] for b in range(16)}
    archive = bytearray(480)
    for i in range(16):
        key = bytearray(rng.randbytes(16))
        c = 0
        while True:
            key[0] = c
            if bucket_of(key, 1) == i:
                break
            c += 1
        archive[30 * i:30 * i + 30] = header(bytes(key), 30 * i, 30, 1)
        records[i].append((bytes(key[:9]), 30 * i, 30))
    lines = []
    for _ in range(count):
        key = rng.randbytes(16)
        data = rng.randbytes(rng.randrange(0, 5000))
        offset = len(archive)
        archive += header(key, offset, len(data) + 30, 0) + data
        records[bucket_of(key, 0)].append((key[:9], offset, len(data) + 30))
        lines.append("%s %s" % (key.hex(), hashlib.md5(data).hexdigest()))
    with open(os.path.join(folder, "data.000"), "wb") as f:
        f.write(archive)
    for b in range(16):
        table = {"maxsize": archives << 30, "updates": [],
                "sorted": [[k.hex(), o, s] for k, o, s in sorted(records[b])]}
        kmt.write(7, os.path.join(folder, "0%x%08x.idx" % (b, 1)), b, table)
    for line in sorted(lines):
        print(line)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "read":
        read(sys.argv[2])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())

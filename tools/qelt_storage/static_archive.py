#!/usr/bin/env python3
"""Static container archives, written and checked from the key layout's description.

A key's bytes 9..15 form K (byte 9 most significant). With s selector bits and a layout
(chunk bits w0, archive bits w1, offset bits w2, multiplier m; w0 + w1 + w2 + s = 56):
  layout = K >> (56 - s), chunk = (K >> (w1 + w2)) & (2^w0 - 1),
  archive = (K >> w2) & (2^w1 - 1), offset = (K & (2^w2 - 1)) * m.
The archive holding it is "<dir>/<uid>.data", uid being K with the offset bits cleared, as 16 hex
digits of its 8 bytes least significant first. Files are padded with zeros to a multiple of m.

Usage:
  static_archive.py write <dir> <plan.json>
      plan: {"s": n, "layouts": [[w0, w1, w2, m], ...], "seed": n,
             "files": [[layout, chunk, archive, size], ...]}   (appended in this order)
      prints one line per file: "<key hex> <md5 hex> <size>"
  static_archive.py check <dir> <plan.json>
      reads "<key hex> <md5 hex> <size>" lines from standard input and checks that each key's
      archive and offset hold those bytes, followed by zeros up to the multiplier; prints "ok <n>"
"""
import hashlib
import json
import os
import random
import sys


def fields(plan, k):
    s = plan["s"]
    index = k >> (56 - s) if s else 0
    w0, w1, w2, m = plan["layouts"][index]
    m = m or 1
    chunk = (k >> (w1 + w2)) & ((1 << w0) - 1) if w0 else 0
    archive = (k >> w2) & ((1 << w1) - 1) if w1 else 0
    offset = (k & ((1 << w2) - 1)) * m if w2 else 0
    uid = k & ~((1 << w2) - 1) & ((1 << 56) - 1)
    return index, chunk, archive, offset, uid, m


def make_k(plan, index, chunk, archive, field):
    s = plan["s"]
    w0, w1, w2, _ = plan["layouts"][index]
    k = 0
    if s:
        k |= index << (56 - s)
    if w0:
        k |= chunk << (w1 + w2)
    if w1:
        k |= archive << w2
    if w2:
        k |= field
    return k


def uid_name(directory, uid):
    return os.path.join(directory, uid.to_bytes(8, "little").hex() + ".data")


def write(directory, plan):
    rng = random.Random(plan.get("seed", 1))
    for index, chunk, archive, size in plan["files"]:
        m = plan["layouts"][index][3] or 1
        probe = make_k(plan, index, chunk, archive, 0)
        path = uid_name(directory, fields(plan, probe)[4])
        at = os.path.getsize(path) if os.path.exists(path) else 0
        assert at % m == 0
        data = bytes(rng.getrandbits(8) for _ in range(size))
        pad = (-size) % m
        with open(path, "ab") as f:
            f.write(data + bytes(pad))
        k = make_k(plan, index, chunk, archive, at // m)
        key = bytes(rng.getrandbits(8) for _ in range(9)) + k.to_bytes(7, "big")
        print("%s %s %d" % (key.hex(), hashlib.md5(data).hexdigest(), size))


def check(directory, plan):
    n = 0
    for line in sys.stdin:
        if not line.strip():
            continue
        key_hex, digest, size = line.split()
        size = int(size)
        k = int.from_bytes(bytes.fromhex(key_hex)[9:16], "big")
        _, _, _, offset, uid, m = fields(plan, k)
        with open(uid_name(directory, uid), "rb") as f:
            f.seek(offset)
            data = f.read(size)
            pad = (-size) % m
            tail = f.read(pad)
        if hashlib.md5(data).hexdigest() != digest:
            raise SystemExit("digest mismatch for %s" % key_hex)
        if tail != bytes(pad):
            raise SystemExit("padding of %s is not %d zero bytes" % (key_hex, pad))
        if offset % m:
            raise SystemExit("offset of %s is not a multiple of %d" % (key_hex, m))
        n += 1
    print("ok %d" % n)


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ("write", "check"):
        plan = json.load(open(sys.argv[3]))
        (write if sys.argv[1] == "write" else check)(sys.argv[2], plan)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes a CDN tree of data objects named by the MD5 of their bytes, for tests.

    write_cdn_tree.py ROOT CDNPATH SIZE[:SEED] ...

Each object of SIZE pseudo-random bytes (from SEED, default its position) lands at
ROOT/CDNPATH/data/<2 hex>/<2 hex>/<32 hex>; one line "<32 hex> <size>" is printed per object.
"""
import hashlib
import os
import random
import sys


def main():
    root, cdn_path = sys.argv[1], sys.argv[2].strip("/")
    for i, spec in enumerate(sys.argv[3:]):
        size, _, seed = spec.partition(":")
        rng = random.Random(int(seed) if seed else i)
        data = bytes(rng.getrandbits(8) for _ in range(int(size))) if int(size) < 65536 else \
            rng.randbytes(int(size))
        key = hashlib.md5(data).hexdigest()
        folder = os.path.join(root, cdn_path, "data", key[0:2], key[2:4])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
        print(key, len(data))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes two builds of one product into one CDN tree, the second an update of the first.

    write_update.py OUT [--bsdiff-size N] [--made-bsdiff BASE EXTRA]

OUT/v1 and OUT/v2 are the two installation trees; OUT/root is the CDN tree (tpr/product) holding
both, written with write_cdn_tree.py --from (the second also with --base-from and --base-model, so
that it has a patch index over the first). Between the two:
  same/keep.bin       unchanged
  bsdiff/edit.bin     edited in place (a "ZBSDIFF1" patch; --bsdiff-size bytes, default 150000)
  block/shuffle.bin   16 KiB blocks moved and two new ones (a block diff with a patch data file)
  blockcdn/mix.bin    blocks moved and one new one (a block diff, the new block from the CDN)
  whole/rewrite.bin   new contents, no patch
  gone/old.bin        only in the first
  added/new.bin       only in the second
With --made-bsdiff the pair of bsdiff/edit.bin is large (a base of BASE bytes; the edit copies runs of
it with sparse changes and inserts EXTRA new bytes between them) and its patch is written directly
(OUT/patches/bsdiff/edit.bin, its extra block stored) rather than by bsdiff, which is too slow for such
sizes; files of 16 MiB or more are then encoded in stored blocks (write_cdn_tree.py --plain-from).
OUT/model-v1.txt and OUT/model.txt are the writer's models of the two builds; OUT/keys.txt holds
"v1 <build key> <cdn key>" and "v2 <build key> <cdn key>".
"""
import os
import random
import shutil
import subprocess
import sys

BLOCK = 16384


def write(folder, files):
    for rel, data in files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def keys_of(model):
    found = {}
    with open(model) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "config":
                found[fields[1]] = fields[2]
    return found["build"], found["cdn"]


def made_bsdiff(rng, base_size, extra_size):
    """(base, target, patch) for a large pair: runs of the base (a changed byte every 4 KiB, a seek back
    now and then) with new bytes between them."""
    zb = load_zbsdiff()
    base = rng.randbytes(base_size)
    runs = max(1, base_size // (256 << 10))
    triples, difference, extra, target = [], bytearray(), bytearray(), bytearray()
    at, inserted = 0, 0
    for i in range(runs):
        x = min(base_size - at, rng.randrange(128 << 10, 384 << 10)) if i + 1 < runs else base_size - at
        y = (extra_size - inserted) // (runs - i)
        d = bytearray(x)
        run = bytearray(base[at:at + x])
        for k in range(rng.randrange(0, 4096), x, 4096):
            d[k] = rng.randrange(1, 256)
            run[k] = (run[k] + d[k]) & 0xFF
        new = rng.randbytes(y)
        # Every fourth run seeks back, so that some base bytes are read twice.
        z = -min(at + x, 64 << 10) if i % 4 == 3 and i + 1 < runs else 0
        triples.append((x, y, z))
        difference += d
        extra += new
        target += run + new
        at += x + z
        inserted += y
    patch = zb.pack(triples, bytes(difference), bytes(extra), len(target), (9, 1, 0))
    return base, bytes(target), patch


def load_zbsdiff():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zbsdiff", "zbsdiff.py")
    spec = importlib.util.spec_from_file_location("zbsdiff", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    out = argv[0]
    size = 150000
    if "--bsdiff-size" in argv:
        size = int(argv[argv.index("--bsdiff-size") + 1])
    rng = random.Random(7201)
    chunk = lambda n=BLOCK: rng.randbytes(n)
    a, b, c, d, tail = chunk(), chunk(), chunk(), chunk(), chunk(5000)
    x, y, tail2 = chunk(), chunk(), chunk(7000)
    p, q, r, s = chunk(), chunk(), chunk(), chunk(3000)
    edit_base = rng.randbytes(size)
    edited = bytearray(edit_base[:size // 3] + rng.randbytes(3000) + edit_base[size // 3:size - 9000])
    for at in range(100, len(edited), 40000):
        edited[at] ^= 0x5A
    made = None
    if "--made-bsdiff" in argv:
        at = argv.index("--made-bsdiff")
        edit_base, made_target, made = made_bsdiff(rng, int(argv[at + 1]), int(argv[at + 2]))
    v1 = {
        "same/keep.bin": rng.randbytes(40000),
        "bsdiff/edit.bin": edit_base,
        "block/shuffle.bin": a + b + c + d + tail,
        "blockcdn/mix.bin": p + q + r + s,
        "whole/rewrite.bin": rng.randbytes(30000),
        "gone/old.bin": rng.randbytes(20000),
    }
    v2 = {
        "same/keep.bin": v1["same/keep.bin"],
        "bsdiff/edit.bin": made_target if made else bytes(edited) + rng.randbytes(2000),
        "block/shuffle.bin": c + a + x + d + y + tail2,
        "blockcdn/mix.bin": r + p + chunk() + s,
        "whole/rewrite.bin": rng.randbytes(33000),
        "added/new.bin": rng.randbytes(25000),
    }
    if os.path.exists(out):
        shutil.rmtree(out)
    write(os.path.join(out, "v1"), v1)
    write(os.path.join(out, "v2"), v2)
    writer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "write_cdn_tree.py")
    root = os.path.join(out, "root")
    common = ["--archives", "1", "--patch-archives", "0", "--files", "3", "--loose", "1"]
    given = []
    if made is not None:
        write(os.path.join(out, "patches"), {"bsdiff/edit.bin": made})
        given = ["--bsdiff-from", os.path.join(out, "patches"), "--plain-from", str(16 << 20)]
    subprocess.run([sys.executable, writer, "build", root, "tpr/product", "--from", os.path.join(out, "v1"),
                    "--seed", "11", "--build-id", "4901"] + common + given[2:], check=True)
    os.replace(os.path.join(out, "model.txt"), os.path.join(out, "model-v1.txt"))
    subprocess.run([sys.executable, writer, "build", root, "tpr/product", "--from", os.path.join(out, "v2"),
                    "--seed", "12", "--build-id", "4902", "--base-from", os.path.join(out, "v1"),
                    "--base-model", os.path.join(out, "model-v1.txt")] + common + given, check=True)
    with open(os.path.join(out, "keys.txt"), "w") as f:
        f.write("v1 %s %s\n" % keys_of(os.path.join(out, "model-v1.txt")))
        f.write("v2 %s %s\n" % keys_of(os.path.join(out, "model.txt")))


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Writes archives holding patch chains for the archive library's tests, from the format alone.

  sva_chain.py OUTDIR [--size N]
  sva_chain.py bench OUTDIR MIB     bench_base.sva with "bench\\big.dat" (MIB MiB of noise) and
                                    bench_top.sva with its patch: one block of 4 KiB in ten changed, a
                                    difference patch ("BSDP") built from the changed runs

Four version-0 archives, each with a listfile and attributes (CRC, MD5, patch bits):
  base.sva    the first version of "chain\\one.dat", "chain\\two.dat", "chain\\three.dat", "plain\\note.txt"
  level1.sva  patches of one, two and three (chunked, "BSD0"), and "chain\\orphan.dat", a patch whose
              source no archive holds
  level2.sva  patches of two and three ("BSDP" behind a leading chunk)
  level3.sva  a patch of three ("BSD0")
Opened in that order of priority, one, two and three are chains of one, two and three levels.
OUTDIR/<name>.expected holds the python-applied result, OUTDIR/<archive>.<name>.patch the patch data
(without the metadata header); OUTDIR/chain.json lists sizes and MD5s.
"""
import hashlib
import json
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sva_patch  # noqa: E402
import sva_writer  # noqa: E402

NAMES = ["chain\\one.dat", "chain\\two.dat", "chain\\three.dat"]


def versions(size, salt, count):
    """The first version and each later one, each a few changed runs, an insert and a cut apart."""
    rng = random.Random(salt)
    words = [bytes(rng.randrange(256) for _ in range(rng.randint(3, 12))) for _ in range(64)]
    data = bytearray()
    while len(data) < size:
        data += rng.choice(words)
    out = [bytes(data[:size])]
    for _ in range(count):
        d = bytearray(out[-1])
        for _ in range(6):
            at = rng.randrange(len(d))
            for k in range(at, min(len(d), at + rng.randint(1, 200))):
                d[k] = rng.randrange(256)
        at = rng.randrange(len(d))
        d[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(10, 300)))
        at = rng.randrange(len(d) - 100)
        del d[at:at + rng.randint(1, 90)]
        out.append(bytes(d))
    return out


def archive(path, files):
    """files: (name, stored bytes, file size, flags, content md5, is patch). Writes a version-0 archive."""
    names = [f[0].encode() for f in files] + [b"(listfile)", b"(attributes)"]
    n = len(names)
    listfile = b"".join(x + b"\r\n" for x in names[:-2])
    crcs = [zlib.crc32(f[1]) if not f[5] else 0 for f in files] + [0, 0]
    md5s = [f[4] for f in files] + [hashlib.md5(listfile).digest(), b"\0" * 16]
    bits = bytearray((n + 6) // 8)
    for i, f in enumerate(files):
        if f[5]:
            bits[i // 8] |= 0x80 >> (i & 7)
    attributes = struct.pack("<II", 100, 1 | 4 | 8) + b"".join(struct.pack("<I", c) for c in crcs) + \
        b"".join(md5s) + bytes(bits)
    stored = [(f[1], f[2], f[3]) for f in files] + [(listfile, len(listfile), 0x80000000),
                                                     (attributes, len(attributes), 0x80000000)]
    body = bytearray(512)
    blocks = []
    for data, size, flags in stored:
        blocks.append((len(body), len(data), size, flags))
        body += data
        body += b"\0" * (-len(body) % 16)
    count = 16
    while count < 2 * n:
        count *= 2
    table = [[0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFFFFFFFF] for _ in range(count)]
    used = [False] * count
    for i, name in enumerate(names):
        s = sva_writer.name_hash(name, 0) & (count - 1)
        while used[s]:
            s = (s + 1) & (count - 1)
        used[s] = True
        check = sva_writer.name_check(name)
        table[s] = [check & 0xFFFFFFFF, check >> 32, 0, 0, i]
    hash_bytes = b"".join(struct.pack("<IIHBBI", e[0], e[1], e[2], e[3], 0, e[4]) for e in table)
    block_bytes = b"".join(struct.pack("<IIII", *b) for b in blocks)
    hash_pos = len(body)
    body += sva_writer.cipher(hash_bytes, sva_writer.HASH_KEY)
    block_pos = len(body)
    body += sva_writer.cipher(block_bytes, sva_writer.BLOCK_KEY)
    body[0:32] = struct.pack("<4sIIHHIIII", b"SVA\x1a", 32, len(body), 0, 3, hash_pos, block_pos, count, n)
    with open(path, "wb") as f:
        f.write(bytes(body))


def bench(out, mib):
    size = mib << 20
    rng = random.Random(5)
    old = rng.randbytes(size)
    new = bytearray(old)
    diff = bytearray(size)
    for at in range(0, size, 40960):
        run = rng.randbytes(4096)
        new[at:at + 4096] = run
        diff[at:at + 4096] = bytes((a - b) & 0xFF for a, b in zip(run, old[at:at + 4096]))
    new = bytes(new)
    control = sva_patch._sm(size) + sva_patch._sm(0) + sva_patch._sm(0)
    data = b"BSDIFF40" + sva_patch._sm8(len(control)) + sva_patch._sm8(size) + sva_patch._sm8(size) + control + \
        bytes(diff)
    patch = b"PTCH" + struct.pack("<III", 0, size, size) + \
        sva_patch.chunk(b"MD5_", hashlib.md5(old).digest() + hashlib.md5(new).digest()) + \
        b"XFRM" + struct.pack("<I", 12 + len(data)) + b"BSDP" + data
    meta = struct.pack("<III", 28, 0x80000000, len(patch)) + hashlib.md5(patch).digest()
    name = "bench\\big.dat"
    archive(os.path.join(out, "bench_base.sva"), [(name, old, size, 0x80000000, hashlib.md5(old).digest(), False)])
    archive(os.path.join(out, "bench_top.sva"),
            [(name, meta + patch, size, 0x80100000, hashlib.md5(new).digest(), True)])


def main(argv):
    if argv[1] == "bench":
        bench(argv[2], int(argv[3]))
        return
    out = argv[1]
    size = 40000
    if len(argv) > 3 and argv[2] == "--size":
        size = int(argv[3])
    plain = b"An invented note, stored as it is.\n" * 40
    chains = {name: versions(size + 977 * k, 41 + k, k + 1) for k, name in enumerate(NAMES)}
    orphan = versions(size // 2, 99, 1)
    levels = [("level1.sva", "BSD0", False), ("level2.sva", "BSDP", True), ("level3.sva", "BSD0", False)]
    model = {"files": {}, "archives": ["base.sva"] + [lv[0] for lv in levels]}

    def patch_file(archive_name, name, src, dst, xfrm, lead):
        patch = sva_patch.make(src, dst, form="chunked", xfrm=xfrm, lead=lead)
        with open(os.path.join(out, "%s.%s.patch" % (archive_name, name.replace("\\", "_"))), "wb") as f:
            f.write(patch)
        meta = struct.pack("<III", 28, 0x80000000, len(patch)) + hashlib.md5(patch).digest()
        assert sva_patch.apply(patch, src) == dst
        return (name, meta + patch, len(dst), 0x80100000, hashlib.md5(dst).digest(), True)

    base = [(name, v[0], len(v[0]), 0x80000000, hashlib.md5(v[0]).digest(), False) for name, v in chains.items()]
    base.append(("plain\\note.txt", plain, len(plain), 0x80000000, hashlib.md5(plain).digest(), False))
    archive(os.path.join(out, "base.sva"), base)
    for k, (archive_name, xfrm, lead) in enumerate(levels):
        files = []
        for name, v in chains.items():
            if k + 1 < len(v):
                files.append(patch_file(archive_name, name, v[k], v[k + 1], xfrm, lead))
        if k == 0:
            files.append(patch_file(archive_name, "chain\\orphan.dat", orphan[0], orphan[1], xfrm, lead))
        archive(os.path.join(out, archive_name), files)
    for name, v in list(chains.items()) + [("chain\\orphan.dat", orphan)]:
        expected = os.path.join(out, name.replace("\\", "_") + ".expected")
        with open(expected, "wb") as f:
            f.write(v[-1])
        model["files"][name] = {"levels": len(v) - 1, "size": len(v[-1]), "expected": expected,
                                "md5": hashlib.md5(v[-1]).hexdigest(), "source_md5": hashlib.md5(v[-2]).hexdigest()}
    with open(os.path.join(out, "chain.json"), "w") as f:
        json.dump(model, f)


if __name__ == "__main__":
    main(sys.argv)

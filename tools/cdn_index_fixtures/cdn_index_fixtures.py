#!/usr/bin/python3
"""Writes CDN index files from the format table, and the group indexes that merging them must give,
independently of the C++ code.

Usage: cdn_index_fixtures.py OUTDIR

Index file layout:
    blocks (block count x block size; elements sorted by key, zero padding to each block's end),
    last key of every block, hash of every block, hash of those two tables, 20-byte footer.
    element: key, size (big-endian), offset (big-endian)
    footer:  u8 version, 2 zero bytes, u8 block KiB, u8 offset bytes, u8 size bytes, u8 key size,
             u8 hash size, u32 element count (little-endian), 8-byte footer hash
    hashes:  md5 truncated to the hash size; the footer hash is md5 of the footer with its hash
             zeroed; the index's key is md5 of its last (hash size + 20) bytes.
Group index: version 1, 4 KiB blocks, hash size 8, the inputs' key size and largest size width; the
offset field (largest offset width + bytes for the archive count) holds archive number << (8 x largest
offset width) | offset. Equal keys of several inputs follow each other in input order.

Written:
    OUTDIR/indices/<key>.index      every index (archive, file and standalone cases)
    OUTDIR/elements/<key>.txt       "<key hex> <size> <offset>" per element, in file order
    OUTDIR/groups/<name>.group      the expected merged bytes of each group case
    OUTDIR/groups/<name>.inputs     the input keys in archive order, one per line
    OUTDIR/manifest.txt, one line per item:
      index|<name>|<key>|<version>|<block KiB>|<offset bytes>|<size bytes>|<key size>|<hash size>|<count>
      group|<name>|<group key>|<input count>|<key size>|<archive offset width>
"""

import hashlib
import os
import random
import struct
import sys


def md5(b):
    return hashlib.md5(b).digest()


def be(value, width):
    return value.to_bytes(width, "big") if width else b""


def build_index(elements, version, block_kb, offset_bytes, size_bytes, key_size, hash_size):
    """elements: sorted list of (key bytes, size, offset). Returns (file bytes, key)."""
    block_size = block_kb * 1024
    element_size = key_size + size_bytes + offset_bytes
    per_block = block_size // element_size
    blocks, last_keys = [], []
    for start in range(0, len(elements), per_block):
        chunk = elements[start:start + per_block]
        body = b"".join(k + be(s, size_bytes) + be(o, offset_bytes) for k, s, o in chunk)
        blocks.append(body + bytes(block_size - len(body)))
        last_keys.append(chunk[-1][0])
    toc = b"".join(last_keys) + b"".join(md5(b)[:hash_size] for b in blocks)
    toc_hash = md5(toc)[:hash_size]
    footer = struct.pack("<BBBBBBBBI", version, 0, 0, block_kb, offset_bytes, size_bytes, key_size,
                         hash_size, len(elements))
    footer += md5(footer + bytes(8))[:8]
    data = b"".join(blocks) + toc + toc_hash + footer
    return data, md5(data[-(hash_size + 20):])


def id_bytes(count):
    if count <= 0x100:
        return 1
    if count <= 0x10000:
        return 2
    if count <= 0x1000000:
        return 3
    return 4


class Sink:
    def __init__(self, out):
        self.out = out
        for d in ("indices", "elements", "groups"):
            os.makedirs(os.path.join(out, d), exist_ok=True)
        self.manifest = []

    def index(self, name, elements, version, block_kb, offset_bytes, size_bytes, key_size, hash_size):
        data, key = build_index(elements, version, block_kb, offset_bytes, size_bytes, key_size, hash_size)
        with open(os.path.join(self.out, "indices", key.hex() + ".index"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.out, "elements", key.hex() + ".txt"), "w") as f:
            for k, s, o in elements:
                f.write("%s %d %d\n" % (k.hex(), s, o))
        self.manifest.append("index|%s|%s|%d|%d|%d|%d|%d|%d|%d" % (
            name, key.hex(), version, block_kb, offset_bytes, size_bytes, key_size, hash_size, len(elements)))
        return key


def random_elements(rng, count, key_size, size_bytes, offset_bytes, used):
    elements = []
    while len(elements) < count:
        k = rng.randbytes(key_size)
        if k in used:
            continue
        used.add(k)
        elements.append((k, rng.randrange(1 << (8 * size_bytes)), rng.randrange(1 << (8 * offset_bytes))))
    return sorted(elements)


def merge(inputs):
    """inputs: list of (elements, offset_bytes, size_bytes). The heap merge, keyed by (key, archive)."""
    heap = []

    def push(item):
        heap.append(item)
        i = len(heap) - 1
        while i and heap[(i - 1) // 2] > heap[i]:
            heap[(i - 1) // 2], heap[i] = heap[i], heap[(i - 1) // 2]
            i = (i - 1) // 2

    def pop():
        top = heap[0]
        last = heap.pop()
        if heap:
            heap[0] = last
            i = 0
            while True:
                c = 2 * i + 1
                if c >= len(heap):
                    break
                if c + 1 < len(heap) and heap[c + 1] < heap[c]:
                    c += 1
                if heap[i] <= heap[c]:
                    break
                heap[i], heap[c] = heap[c], heap[i]
                i = c
        return top

    for number, (elements, _, _) in enumerate(inputs):
        if elements:
            push((elements[0][0], number, 0))
    out = []
    while heap:
        key, number, pos = pop()
        _, size, offset = inputs[number][0][pos]
        out.append((key, number, size, offset))
        if pos + 1 < len(inputs[number][0]):
            push((inputs[number][0][pos + 1][0], number, pos + 1))
    return out


def group(sink, name, inputs, input_keys, key_size):
    width = max(o for e, o, s in inputs if e)
    size_bytes = max(s for e, o, s in inputs if e)
    offset_bytes = width + id_bytes(len(inputs))
    merged = [(k, size, (number << (8 * width)) | offset) for k, number, size, offset in merge(inputs)]
    data, key = build_index(merged, 1, 4, offset_bytes, size_bytes, key_size, 8)
    with open(os.path.join(sink.out, "groups", name + ".group"), "wb") as f:
        f.write(data)
    with open(os.path.join(sink.out, "groups", name + ".inputs"), "w") as f:
        for k in input_keys:
            f.write(k.hex() + "\n")
    sink.manifest.append("group|%s|%s|%d|%d|%d" % (name, key.hex(), len(inputs), key_size, width))


def archive_set(sink, rng, name, count, key_size, offset_widths, size_widths, empty_at, used, tweak=None):
    inputs, keys = [], []
    for number in range(count):
        o = rng.choice(offset_widths)
        s = rng.choice(size_widths)
        n = 0 if number == empty_at else rng.randrange(1, 40)
        elements = random_elements(rng, n, key_size, s, o, used)
        if tweak:
            elements = tweak(number, elements, o, s)
        keys.append(sink.index("%s.%d" % (name, number), elements, rng.choice((0, 1)), rng.choice((1, 2, 4, 8)),
                               o, s, key_size, rng.choice((8, 16))))
        inputs.append((elements, o, s))
    group(sink, name, inputs, keys, key_size)


def main():
    out = sys.argv[1]
    sink = Sink(out)
    rng = random.Random(20261219)

    # Single indexes over the table's ranges: versions, block sizes, widths, hash sizes, counts that
    # fill a block exactly or spill one element into the next.
    used = set()
    case = 0
    for version in (0, 1):
        for block_kb in (1, 2, 4, 8):
            for key_size, size_bytes, offset_bytes in ((16, 4, 4), (9, 4, 5), (16, 5, 0), (1, 1, 1), (16, 0, 8),
                                                       (32, 2, 3)):
                for hash_size in (8, 16):
                    per_block = block_kb * 1024 // (key_size + size_bytes + offset_bytes)
                    for count in (0, 1, per_block, per_block + 1, 3 * per_block + 7):
                        if key_size == 1 and count > 200:
                            continue
                        elements = random_elements(rng, count, key_size, size_bytes, offset_bytes, used)
                        sink.index("single.%d" % case, elements, version, block_kb, offset_bytes, size_bytes,
                                   key_size, hash_size)
                        case += 1

    # 300 archives, 4-byte offsets: archive 299 holds an element at offset 0x1000. Archives 10 and 11
    # share one key.
    shared = rng.randbytes(16)

    def tweak300(number, elements, o, s):
        if number == 299:
            elements = sorted(elements + [(rng.randbytes(16), 77, 0x1000)])
        if number in (10, 11):
            elements = sorted(elements + [(shared, 100 + number, 1000 + number)])
        return elements

    used = set()
    archive_set(sink, rng, "g300", 300, 16, (4,), (4, 5), 150, used, tweak300)
    used = set()
    archive_set(sink, rng, "g1000", 1000, 9, (4, 5), (4, 5), 500, used)

    # A small patch side, and a file index per side; their keys are not in any archive.
    used = set()
    archive_set(sink, rng, "patch", 3, 16, (4,), (4,), None, used)
    sink.index("files.data", random_elements(rng, 300, 16, 4, 0, used), 1, 4, 0, 4, 16, 8)
    sink.index("files.patch", random_elements(rng, 50, 16, 4, 0, used), 1, 4, 0, 4, 16, 8)

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(sink.manifest) + "\n")


if __name__ == "__main__":
    main()

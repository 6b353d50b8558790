#!/usr/bin/env python3
"""Reader and writer of ".lru" checkpoint files, written from the format's description.

Header (28 bytes, little-endian): u16 version, u8 eviction-armed, u8 skipped calls, 16-byte MD5
of the whole file taken with these bytes zero, i32 most recently used index, i32 least recently
used index. Then 20-byte entries: i32 next (toward the least recently used end), i32 previous,
9 key bytes, 3 zero bytes.

  read FILE             prints "armed N", "skipped N", then one key (18 hex digits) per line from
                        the most to the least recently used; exits 1 with a reason when invalid
  write FILE [opts]     reads keys (hex, most recent first) from standard input and writes them;
                        options: --armed N --skipped N --version N --shuffle SEED --corrupt WHAT
                        where WHAT is digest, duplicate, link-count, cycle, end-range, unmirrored
"""
import hashlib
import random
import struct
import sys

HEADER = struct.Struct("<HBB16sii")
ENTRY = struct.Struct("<ii9s3s")


class Invalid(Exception):
    pass


def digest(data):
    b = bytearray(data)
    b[4:20] = bytes(16)
    return hashlib.md5(bytes(b)).digest()


def parse(data):
    if len(data) < 28 or (len(data) - 28) % 20:
        raise Invalid("size %d" % len(data))
    version, armed, skipped, md5, mru, lru = HEADER.unpack_from(data, 0)
    if version > 1:
        raise Invalid("version %d" % version)
    if md5 != digest(data):
        raise Invalid("digest")
    n = (len(data) - 28) // 20
    entries = [ENTRY.unpack_from(data, 28 + 20 * i) for i in range(n)]
    keys = [e[2] for e in entries]
    if len(set(keys)) != n:
        raise Invalid("duplicate key")
    if n == 0:
        if mru != -1 or lru != -1:
            raise Invalid("ends of an empty list")
        return armed, skipped, []
    if not (0 <= mru < n and 0 <= lru < n):
        raise Invalid("end out of range")
    order = []
    seen = set()
    i = mru
    prev = -1
    while i != -1:
        if not 0 <= i < n or i in seen:
            raise Invalid("link")
        nxt, back = entries[i][0], entries[i][1]
        if back != prev:
            raise Invalid("unmirrored link")
        seen.add(i)
        order.append(keys[i])
        prev, i = i, nxt
    if prev != lru or len(order) != n:
        raise Invalid("walk")
    return armed, skipped, order


def build(keys, armed=0, skipped=0, version=1, seed=None, corrupt=None):
    n = len(keys)
    slots = list(range(n))  # slot of the i-th most recently used key
    if seed is not None:
        random.Random(seed).shuffle(slots)
    nxt = [-1] * n
    prv = [-1] * n
    for rank in range(n):
        s = slots[rank]
        prv[s] = slots[rank - 1] if rank > 0 else -1
        nxt[s] = slots[rank + 1] if rank + 1 < n else -1
    stored = [None] * n
    for rank, s in enumerate(slots):
        stored[s] = keys[rank]
    mru = slots[0] if n else -1
    lru = slots[-1] if n else -1
    if corrupt == "duplicate" and n >= 2:
        stored[slots[1]] = stored[slots[0]]
    if corrupt == "link-count" and n:
        nxt[slots[0]] = n
    if corrupt == "cycle" and n >= 4:
        # The head and tail stay; the middle entries, linked in a ring of their own, are skipped.
        a, b = slots[1], slots[2]
        nxt[slots[0]] = slots[3] if n > 3 else -1
        prv[slots[3]] = slots[0]
        nxt[a], prv[a], nxt[b], prv[b] = b, b, a, a
    if corrupt == "end-range":
        lru = n
    if corrupt == "unmirrored" and n >= 3:
        prv[slots[2]] = slots[0]
    out = bytearray(HEADER.pack(version, armed, skipped, bytes(16), mru, lru))
    for s in range(n):
        out += ENTRY.pack(nxt[s], prv[s], stored[s], bytes(3))
    out[4:20] = digest(out)
    if corrupt == "digest":
        out[4] ^= 1
    return bytes(out)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, path = argv[1], argv[2]
    if cmd == "read":
        with open(path, "rb") as f:
            data = f.read()
        try:
            armed, skipped, order = parse(data)
        except Invalid as e:
            print("invalid " + str(e))
            return 1
        print("armed %d" % armed)
        print("skipped %d" % skipped)
        for k in order:
            print(k.hex())
        return 0
    if cmd == "write":
        opts = {"--armed": 0, "--skipped": 0, "--version": 1, "--shuffle": None, "--corrupt": None}
        rest = argv[3:]
        for i in range(0, len(rest), 2):
            opts[rest[i]] = rest[i + 1]
        keys = [bytes.fromhex(line.strip()) for line in sys.stdin if line.strip()]
        for k in keys:
            if len(k) != 9:
                raise SystemExit("a key is 9 bytes")
        seed = None if opts["--shuffle"] is None else int(opts["--shuffle"])
        data = build(keys, int(opts["--armed"]), int(opts["--skipped"]), int(opts["--version"]), seed,
                     opts["--corrupt"])
        with open(path, "wb") as f:
            f.write(data)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

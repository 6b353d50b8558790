#!/usr/bin/env python3
"""Key mapping table files (versions 7 and 8), written and read from their layout tables.

Usage:
  kmt.py write <version> <path> <bucket> <table.json>
      table: {"maxsize": n, "sorted": [[key hex, offset, size], ...],
             "updates": [[key hex, offset, size, type], ...]}   (records as stored, in file order)
  kmt.py read <version> <path> <bucket>
      verifies every hash and prints "layout h=.. S=.. L=.. U=.. pages=.. size=.. used=..", then one
      line per allocated key in ascending order:
      "<key hex> <offset> <size> <resident spans s:e,...> <state> <data state at prefix 30>"
"""
import json
import struct
import sys

from lookup3 import hashlittle, hashlittle2

FORMATS = {
    7: dict(key=9, record=18, page=512, slots=21, update=24, hashed=19, multiple=65536, widths=(4, 5, 9)),
    8: dict(key=16, record=32, page=1024, slots=25, update=40, hashed=33, multiple=131072, widths=(8, 8, 16)),
}


def round_up(v, m):
    return (v + m - 1) // m * m


def pack_record(version, key, offset, size):
    if version == 7:
        return key + offset.to_bytes(5, "big") + struct.pack("<I", size)
    return key + struct.pack("<QQ", offset, size)


def unpack_record(version, rec):
    f = FORMATS[version]
    key = rec[:f["key"]]
    if version == 7:
        return key, int.from_bytes(rec[9:14], "big"), struct.unpack_from("<I", rec, 14)[0]
    return key, *struct.unpack_from("<QQ", rec, 16)


def pack_update(version, key, offset, size, kind):
    if version == 7:
        body = key + offset.to_bytes(5, "big") + struct.pack("<I", size) + bytes([kind])
        pad = b"\0"
    else:
        body = key + struct.pack("<QQ", offset, size) + bytes([kind])
        pad = b"\0\0\0"
    return struct.pack("<I", hashlittle(body) | 0x80000000) + body + pad


def unpack_update(version, raw):
    f = FORMATS[version]
    body = raw[4:4 + f["hashed"]]
    key = body[:f["key"]]
    if version == 7:
        offset = int.from_bytes(body[9:14], "big")
        size = struct.unpack_from("<I", body, 14)[0]
    else:
        offset, size = struct.unpack_from("<QQ", body, 16)
    return key, offset, size, body[-1]


def write(version, path, bucket, table):
    f = FORMATS[version]
    header = struct.pack("<HBBBBBBQ", version, bucket, 0, *f["widths"], 30, table.get("maxsize", 0))
    records = [pack_record(version, bytes.fromhex(k), o, s) for k, o, s in table["sorted"]]
    c = b = 0
    for r in records:
        c, b = hashlittle2(r, c, b)
    sorted_bytes = b"".join(records)
    out = bytearray(struct.pack("<II", 16, hashlittle2(header)[0]) + header)
    out += bytes(32 - len(out))
    out += struct.pack("<II", len(sorted_bytes), c if records else 0) + sorted_bytes
    u = round_up(len(out), 4096)
    end = round_up(u + 30720, f["multiple"])
    out += bytes(end - len(out))
    for i, (k, o, s, t) in enumerate(table["updates"]):
        page, slot = divmod(i, f["slots"])
        at = u + page * f["page"] + slot * f["update"]
        if at + f["update"] > u + ((end - u) // f["page"]) * f["page"]:
            raise SystemExit("log overflow")
        out[at:at + f["update"]] = pack_update(version, bytes.fromhex(k), o, s, t)
    open(path, "wb").write(out)


class Residency:
    """Resident byte ranges as a sorted list of disjoint intervals."""

    def __init__(self):
        self.spans = []

    def add(self, s, e):
        if e <= s:
            return
        out = []
        for a, b in self.spans:
            if b < s or a > e:
                out.append((a, b))
            else:
                s, e = min(s, a), max(e, b)
        out.append((s, e))
        self.spans = sorted(out)

    def remove(self, s, e):
        out = []
        for a, b in self.spans:
            if b <= s or a >= e:
                out.append((a, b))
                continue
            if a < s:
                out.append((a, s))
            if b > e:
                out.append((e, b))
        self.spans = sorted(out)

    def covers(self, s, e):
        if e <= s:
            return any(a <= s < b for a, b in self.spans)
        return any(a <= s and e <= b for a, b in self.spans)

    def touches(self, s, e):
        return any(a < e and b > s for a, b in self.spans)


def resolve(records, updates):
    alloc = None
    res = Residency()
    if records:
        alloc = (records[0][1], records[0][2])
        if len(records) == 1:
            res.add(alloc[0], alloc[0] + alloc[1])
        for _, o, s in records[1:]:
            res.add(o, o + s)
    for _, o, s, t in updates:
        if t in (1, 2):
            alloc = (o, s)
            res = Residency()
            if t == 1:
                res.add(o, o + s)
        elif t == 3:
            alloc = None
            res = Residency()
        elif t == 4 and alloc is not None:
            res = Residency()
            res.add(alloc[0], alloc[0] + alloc[1])
        elif t == 5:
            res = Residency()
        elif t == 6:
            res.add(o, o + s)
        elif t == 7:
            res.remove(o, o + s)
    return alloc, res


def states(alloc, res, prefix):
    o, s = alloc
    if res.covers(o, o + s):
        return 3, 3
    if not res.touches(o, o + s) and not res.covers(o, o):
        return 1, 1
    if prefix == 0:
        return 2, 2
    d = o + min(prefix, s)
    if d == o + s or res.covers(d, o + s):
        return 2, 3
    if any(b > d for _, b in res.spans):
        return 2, 2
    return 2, 1


def read(version, path, bucket):
    f = FORMATS[version]
    data = open(path, "rb").read()
    h, hh = struct.unpack_from("<II", data, 0)
    assert hashlittle2(data[8:8 + h])[0] == hh, "header hash"
    v, bkt = struct.unpack_from("<HB", data, 8)
    assert v == version and bkt == bucket, "version or bucket"
    assert tuple(data[12:15]) == f["widths"], "widths"
    s = round_up(h + 8, 16)
    length, sorted_hash = struct.unpack_from("<II", data, s)
    records = [unpack_record(version, data[s + 8 + i:s + 8 + i + f["record"]])
               for i in range(0, length - length % f["record"], f["record"])]
    c = b = 0
    for i in range(0, len(records)):
        c, b = hashlittle2(data[s + 8 + i * f["record"]:s + 8 + (i + 1) * f["record"]], c, b)
    assert (c if records else 0) == sorted_hash, "sorted hash"
    keys = [r[0] for r in records]
    assert keys == sorted(keys), "sorted order"
    u = round_up(s + 8 + length, 4096)
    pages = (len(data) - u) // f["page"]
    updates = []
    for page in range(pages):
        stop = False
        for slot in range(f["slots"]):
            at = u + page * f["page"] + slot * f["update"]
            raw = data[at:at + f["update"]]
            word = struct.unpack_from("<I", raw)[0]
            if word == 0:
                stop = True
                break
            assert word == hashlittle(raw[4:4 + f["hashed"]]) | 0x80000000, "update hash"
            updates.append(unpack_update(version, raw))
        if stop:
            break
    print("layout h=%d S=%d L=%d U=%d pages=%d size=%d used=%d" % (h, s, length, u, pages, len(data), len(updates)))
    for key in sorted(set(keys) | {x[0] for x in updates}):
        alloc, res = resolve([r for r in records if r[0] == key], [x for x in updates if x[0] == key])
        if alloc is None:
            continue
        spans = ",".join("%d:%d" % (a, b) for a, b in res.spans if b > a) or "-"
        ws, _ = states(alloc, res, 0)
        _, ds = states(alloc, res, 30)
        print("%s %d %d %s %d %d" % (key.hex(), alloc[0], alloc[1], spans, ws, ds))


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "write":
        write(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), json.load(open(sys.argv[5])))
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "read":
        read(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes patch indexes from the format tables, with the records a reader must keep. Independent of
the C++ code.

Usage: patch_index_fixtures.py OUTDIR

OUTDIR/cases.txt, one fact per line ('|'-separated, keys in hex, 16 bytes zero-filled):
    index|<file>|<result 0 or 8>|<message part or ->
    resident|<key>                       keys the test's container holds (for the modes below)
    mode|<none, filter or nofilter>      none: no instance; the others: an instance with the container
    bs|<target>|<source>|<source size>|<source e-spec or ->|<second size>|<patch>|<patch decoded>|
        <patch encoded>|<patch e-spec or ->|<key size>
    bd|<target>|<base>|<base size>|<patch>|<patch decoded>|<patch encoded>|<patch e-spec or ->|
        <target size>|<key size>
    re|<target>|<source>|<source size>|<size 1>|<size 2>|<e-spec or ->
    counts|<bsdiff>|<block-diff>|<re-encode>
    telemetry|<block id>                 an unknown-block telemetry line, in order

Layout (little-endian): u32 header size H, u32, u32, u16 E, [u8 K2, K2 key, text], u32 N,
N x (u32 id, u32 size); blocks from H in descriptor order. Block layouts as in the format tables.
"""

import hashlib
import os
import random
import struct
import sys

OUT = sys.argv[1] if len(sys.argv) > 1 else None  # where write() puts an index
rng = random.Random(20261219)
lines = []


def md5(b):
    return hashlib.md5(b).digest()


def le(v, n):
    return v.to_bytes(n, "little")


def width(length):
    w = 0
    while length:
        w += 1
        length >>= 8
    return w


def pad(k):
    return k + bytes(16 - len(k))


PRIORITY = [1, 8, 7, 2, 10, 6, 5, 9, 3]


def prio(i):
    return (PRIORITY.index(i), i) if i in PRIORITY else (9, i)


class Index:
    def __init__(self, especs):
        self.especs = especs  # bytes of the id 1 table (NUL-separated texts)
        self.blocks = []      # (id, bytes, kind, version, records, extra)

    def espec_at(self, idx):
        t = self.especs
        end = t.index(b"\0", idx) if b"\0" in t[idx:] else len(t)
        return t[idx:end]

    def W(self):
        return width(len(self.especs))

    def ix(self, idx):
        return le(idx, self.W()) if self.W() else b""

    def bsdiff(self, version, k, recs, flags=7):
        body = b""
        for r in recs:
            e = r["src"] + le(r["srcsize"], 4)
            if version == 2 or (version == 3 and flags & 1):
                e += self.ix(r["srcespec"])
            if version == 3 and flags & 4:
                e += le(r["second"], 4)
            e += r["patch"] + le(r["pdsize"], 4) + le(r["pesize"], 4)
            if version < 3 or flags & 2:
                e += self.ix(r["pespec"])
            e += r["target"]
            body += e
        if version < 3:
            head = le(len(recs), 4) + bytes([k])
        else:
            fb = bytes([flags, 0x55])
            head = b"\x00" + bytes([k]) + le(15 + 3, 2) + le(len(recs), 4) + b"\0" * 4 + bytes([len(fb)]) + fb
            head += b"\xaa" * (18 - len(head))
        self.blocks.append(({1: 2, 2: 7, 3: 8}[version], head + body, "bs", version, recs, flags))

    def reencode(self, version, k, recs, flags=1):
        body = b""
        for r in recs:
            e = r["src"] + le(r["srcsize"], 4)
            if version == 2 and flags & 1:
                e += le(r["x1"], 4) + le(r["x2"], 4)
            e += r["target"] + self.ix(r["espec"])
            body += e
        if version == 1:
            head = le(len(recs), 4) + bytes([k])
        else:
            head = b"\x00" + bytes([k]) + le(14, 2) + le(len(recs), 4) + b"\0" * 4 + b"\x01" + bytes([flags])
        self.blocks.append(({1: 3, 2: 9}[version], head + body, "re", version, recs, flags))

    def blockdiff(self, version, k, recs, flags=7, own=b"", fmt=None, bid=None):
        W2 = width(len(own))
        body = b""
        for r in recs:
            if version == 1:
                e = r["target"] + b"\0" * 4 + le(r["tsize"], 4) + r["base"] + le(r["bsize"], 4)
                if own:
                    e += le(0, 4)
            else:
                e = r["base"]
                if version == 2 or (flags & 1 and own):
                    e += le(0, W2)
                if version == 2 or flags & 4:
                    e += le(r["bsize"], 4)
                e += r["patch"] + le(r["pdsize"], 4) + le(r["pesize"], 4)
                if version == 2 or flags & 2:
                    e += self.ix(r["pespec"])
                e += r["target"] + le(r["tsize"], 4)
            body += e
        if version == 1:
            data = b"\0" * 4 + le(len(recs), 4) + bytes([k]) + le(len(own), 4) + body + own
        else:
            head = bytes([fmt if fmt is not None else version, k])
            rest = le(len(recs), 4) + b"\0" * 4 + le(len(own), 4)
            if version == 3:
                rest += b"\x01" + bytes([flags])
            hs = 2 + 2 + len(rest)
            data = head + le(hs, 2) + rest + own + body
        self.blocks.append((bid or {1: 5, 2: 6, 3: 10}[version], data, "bd", version, recs, flags))

    def unknown(self, bid, size=7):
        self.blocks.append((bid, bytes(rng.randrange(256) for _ in range(size)), "unknown", 0, [], 0))

    def write(self, name, extra=b"", tamper=None):
        blocks = [(1, le(len(self.especs), 4) + self.especs)] + [(b[0], b[1]) for b in self.blocks]
        hdr_fixed = 14 + len(extra) + 4 + 8 * len(blocks)
        H = hdr_fixed + 3  # a few bytes of slack before the blocks
        data = le(H, 4) + le(0x11111111, 4) + le(0x22222222, 4) + le(len(extra), 2) + extra + le(len(blocks), 4)
        for bid, b in blocks:
            data += le(bid, 4) + le(len(b), 4)
        data += b"\xee" * (H - len(data))
        for _, b in blocks:
            data += b
        if tamper:
            data = tamper(data)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        return data


def expected(ix, mode, resident):
    bs, bd, re_, tel = {}, {}, {}, []
    container = mode != "none"
    filt = mode == "filter"
    keysizes = {}
    # an id listed twice is read at its later descriptor's offset, each time it is listed
    last = {b[0]: b for b in ix.blocks}
    for listed in sorted(ix.blocks, key=lambda b: prio(b[0])):
        bid, data, kind, version, recs, flags = last[listed[0]]
        if kind == "unknown":
            tel.append(bid)
            continue
        if kind == "bd" and version > 1 and data[0] != version:
            tel.append(bid)
            continue
        for r in recs:
            t = r["target"][:9]
            if kind == "bs":
                if t not in bs:
                    bs[t] = (r, version, flags, len(r["target"]))
            elif kind == "re":
                if t in re_:
                    continue
                if container and pad(r["target"]) in resident:
                    continue
                if filt and pad(r["src"]) not in resident:
                    continue
                re_[t] = (r, version, flags)
            else:
                if t in bd:
                    continue
                if filt and (pad(r["target"]) in resident or pad(r["base"]) not in resident):
                    continue
                bd[t] = (r, version, flags, len(r["target"]))
    return bs, bd, re_, tel


def emit(name, ix, resident, data):
    lines.append("index|%s|0|-" % name)
    for k in sorted(resident):
        lines.append("resident|%s" % k.hex())
    for mode in ("none", "filter", "nofilter"):
        lines.append("mode|%s" % mode)
        bs, bd, re_, tel = expected(ix, mode, resident)
        for t, (r, v, fl, k) in bs.items():
            srcespec = ix.espec_at(r["srcespec"]).hex() if (v == 2 or (v == 3 and fl & 1)) and ix.W() else "-"
            pespec = ix.espec_at(r["pespec"]).hex() if (v < 3 or fl & 2) and ix.W() else "-"
            second = r["second"] if v == 3 and fl & 4 else 0
            lines.append("bs|%s|%s|%d|%s|%d|%s|%d|%d|%s|%d" % (
                pad(r["target"]).hex(), pad(r["src"]).hex(), r["srcsize"], srcespec, second, pad(r["patch"]).hex(),
                r["pdsize"], r["pesize"], pespec, k))
        for t, (r, v, fl, k) in bd.items():
            if v == 1:
                lines.append("bd|%s|%s|%d|%s|0|0|-|%d|%d" % (pad(r["target"]).hex(), pad(r["base"]).hex(), r["bsize"],
                                                          bytes(16).hex(), r["tsize"], k))
            else:
                bsize = r["bsize"] if v == 2 or fl & 4 else 0
                pespec = ix.espec_at(r["pespec"]).hex() if (v == 2 or fl & 2) and ix.W() else "-"
                lines.append("bd|%s|%s|%d|%s|%d|%d|%s|%d|%d" % (
                    pad(r["target"]).hex(), pad(r["base"]).hex(), bsize, pad(r["patch"]).hex(), r["pdsize"],
                    r["pesize"], pespec, r["tsize"], k))
        for t, (r, v, fl) in re_.items():
            x1, x2 = (r["x1"], r["x2"]) if v == 2 and fl & 1 else (0, 0)
            espec = ix.espec_at(r["espec"]).hex() if ix.W() else "-"
            lines.append("re|%s|%s|%d|%d|%d|%s" % (pad(r["target"]).hex(), pad(r["src"]).hex(), r["srcsize"], x1, x2,
                                                   espec))
        lines.append("counts|%d|%d|%d" % (len(bs), len(bd), len(re_)))
        for bid in tel:
            if mode != "none":
                lines.append("telemetry|%d" % bid)


def key(tag, k):
    return md5(tag)[:k]


def recs_for(kind, n, k, targets, especs_offsets):
    out = []
    for i in range(n):
        t = targets[i % len(targets)] if targets and rng.random() < 0.4 else key(b"t%d%d" % (rng.random() * 1e9, i), k)
        t = t[:k] + bytes(max(0, k - len(t)))
        r = {"target": t, "src": key(b"s%d" % rng.randrange(40), k), "base": key(b"s%d" % rng.randrange(40), k),
             "patch": key(b"p%d" % rng.randrange(1 << 30), k), "srcsize": rng.randrange(1 << 32),
             "pdsize": rng.randrange(1 << 32), "pesize": rng.randrange(1 << 32), "second": rng.randrange(1 << 32),
             "x1": rng.randrange(1 << 32), "x2": rng.randrange(1 << 32), "tsize": rng.randrange(1 << 32),
             "bsize": rng.randrange(1 << 32), "srcespec": rng.choice(especs_offsets),
             "pespec": rng.choice(especs_offsets), "espec": rng.choice(especs_offsets)}
        out.append(r)
    return out


def especs_table(length):
    texts = [b"n", b"z", b"b:256K*=z", b"b:{16K*=n,*=z}"]
    t = b"".join(s + b"\0" for s in texts)
    offsets, pos = [], 0
    for s in texts:
        offsets.append(pos)
        pos += len(s) + 1
    if length is not None:
        if length == 0:
            return b"", [0]
        t += b"q" * (length - len(t) - 1) + b"\0"
    return t, offsets


def main():
    global resident
    resident = set(pad(key(b"s%d" % i, 16)) for i in range(0, 40, 2))
    resident |= set(pad(key(b"s%d" % i, 9)) for i in range(0, 40, 3))
    for name, length in [("pi_all.bin", None), ("pi_w0.bin", 0), ("pi_w1.bin", 255), ("pi_w2.bin", 256)]:
        table, offs = especs_table(length)
        ix = Index(table)
        shared = [key(b"shared%d" % i, 16) for i in range(6)]
        # the same 9-byte prefix with different tails
        shared.append(shared[0][:9] + b"\x99" * 7)
        shared.append(key(b"s0", 16))  # a resident target
        ix.bsdiff(1, 16, recs_for("bs", 12, 16, shared, offs))
        ix.unknown(4)
        ix.bsdiff(3, 16, recs_for("bs", 10, 16, shared, offs), flags=7)
        ix.bsdiff(2, 16, recs_for("bs", 10, 16, shared, offs))
        ix.bsdiff(3, 9, recs_for("bs", 6, 9, [s[:9] for s in shared], offs), flags=2)
        ix.reencode(1, 16, recs_for("re", 12, 16, shared, offs))
        ix.reencode(2, 16, recs_for("re", 12, 16, shared, offs), flags=1)
        ix.blockdiff(1, 16, recs_for("bd", 10, 16, shared, offs), own=b"n\0z\0")
        ix.blockdiff(2, 16, recs_for("bd", 10, 16, shared, offs), own=b"b:{*=z}\0")
        ix.blockdiff(3, 16, recs_for("bd", 10, 16, shared, offs), flags=7, own=b"n\0")
        ix.blockdiff(3, 16, recs_for("bd", 4, 16, shared, offs), flags=5, own=b"")
        ix.blockdiff(3, 16, recs_for("bd", 5, 16, shared, offs), flags=7, own=b"n\0", fmt=2)  # wrong format byte
        ix.unknown(11)
        ix.unknown(0, 0)
        data = ix.write(name, extra=b"\x04\x01\x02\x03\x04build-extra")
        emit(name, ix, resident, data)

    # faults
    table, offs = especs_table(None)
    ix = Index(table)
    ix.bsdiff(1, 16, recs_for("bs", 3, 16, [], offs))
    ix.blockdiff(2, 16, recs_for("bd", 3, 16, [], offs), own=b"n\0")
    good = ix.write("pi_good.bin")
    H = struct.unpack_from("<I", good, 0)[0]


    def fault(name, data, message):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        lines.append("index|%s|8|%s" % (name, message))


    fault("pi_short.bin", good[:13], "minimum header size is 14 bytes")
    fault("pi_header.bin", le(len(good) + 1, 4) + good[4:], "declared header size")
    fault("pi_blocks.bin", good[:-1], "but expected")
    fault("pi_descriptors.bin", good[:14] + le(0x20000000, 4) + good[18:], "block descriptors need")
    fault("pi_extra.bin", good[:12] + le(3, 2) + good[14:], "Invalid extra header")
    bad_extra = Index(table)
    bad_extra.bsdiff(1, 16, recs_for("bs", 1, 16, [], offs))
    bad_extra.write("pi_extra_k2.bin", extra=b"\x09abc")
    lines.append("index|pi_extra_k2.bin|8|Invalid extra header")
    big_k = Index(table)
    big_k.bsdiff(1, 17, [])
    big_k.write("pi_k17.bin")
    lines.append("index|pi_k17.bin|8|Invalid Patch Index block. BlockId:2")
    cut = Index(table)
    cut.bsdiff(1, 16, recs_for("bs", 3, 16, [], offs))
    d = bytearray(cut.write("pi_records.bin"))
    # claim four records in a block that holds three
    b2 = H + 4 + len(table)
    pos = len(d) - (3 * (16 * 3 + 12 + 1)) - 5
    d[pos:pos + 4] = le(4, 4)
    fault("pi_records.bin", bytes(d), "BlockId:2")
    bad_ix = Index(table)
    r = recs_for("bs", 2, 16, [], offs)
    r[1]["pespec"] = len(table)
    bad_ix.bsdiff(1, 16, r)
    bad_ix.write("pi_espec.bin")
    lines.append("index|pi_espec.bin|8|BlockId:2")
    hs = Index(table)
    hs.bsdiff(3, 16, recs_for("bs", 2, 16, [], offs))
    d = bytearray(hs.write("pi_hs.bin"))
    pos = len(d) - len(hs.blocks[0][1]) + 2
    d[pos:pos + 2] = le(0xFFFF, 2)
    fault("pi_hs.bin", bytes(d), "BlockId:8")

    with open(os.path.join(OUT, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes file manifests ("VVFS") from the format tables, with each path's file. Independent of the
C++ code.

Usage: file_manifest_fixtures.py OUTDIR

OUTDIR/cases.txt, one fact per line ('|'-separated; bytes and texts in hex):
    manifest|<file>|<flags>|<e-key size>|<patch key size>
    file|<path text hex>|<e-key>|<encoded size>|<e-spec hex or ->|<decoded size>|<content key>|<records>
        records: ';'-separated <base key>,<base size>,<patch key>,<patch size>, or - for none
    folder|<path text hex, ending with '/'>
    missing|<path text hex>
    bad|<file>|<message part>

Layout (big-endian): "VVFS" 1 0 eks pks u32 flags, u32 offset and size of the path, file and
container file tables, u16 depth [u32 offset, u32 size of the e-spec table]. Path table: the root
folder value (0xFF, u32 0x80000000 | 4 + length of its children) then nodes: fragments (length
1-254, bytes), 0x00 for a '/', a value (0xFF + u32: folder as above, or a file's file table offset).
File table: u8 1, u32 0, u32 span size, container offset (1-4 bytes by the table's size).
Container entry: e-key, u32 encoded size, [e-spec index], u32 decoded size, [16 content key],
[u8 count, count x (base e-key, u32 base size, patch key, u32 patch size, u8 0)].
"""

import hashlib
import os
import random
import sys

OUT = sys.argv[1]
rng = random.Random(20261219)
lines = []


def md5(b):
    return hashlib.md5(b).digest()


def be(v, n):
    return v.to_bytes(n, "big")


def width(size):
    return 1 if size < 0x100 else 2 if size < 0x10000 else 3 if size < 0x1000000 else 4


def encode(name):
    """A name's text form: '#'-sections of hex pairs for bytes outside 0x20-0x7E and '#', '/', ':'."""
    out, hexmode = "", False
    for b in name:
        special = b < 0x20 or b > 0x7E or b in b"#/:"
        if special and not hexmode:
            out += "#"
            hexmode = True
        elif not special and hexmode:
            out += "#"
            hexmode = False
        out += "%02x" % b if special else chr(b)
    return out + ("#" if hexmode else "")


def common(a, b):
    n = 0
    while n < len(a) and n < len(b) and a[n] == b[n]:
        n += 1
    return n


class Builder:
    def __init__(self, flags, eks, pks, especs):
        self.flags, self.eks, self.pks = flags, eks, pks
        self.files = []  # (container entry fields)
        self.especs = especs

    def folder(self, body):
        return b"\xff" + be(0x80000000 | (4 + len(body)), 4) + body

    def value(self, child):
        kind, payload = child[0], child[1]
        if kind == "file":
            return b"\xff" + be(payload * self.fsize, 4)  # the file's file table offset
        # a folder with one file child, sometimes stored as "/name" + file value
        if len(payload) == 1 and list(payload.values())[0][0] == "file" and rng.random() < 0.5:
            name, sub = list(payload.items())[0]
            return b"\x00" + bytes([len(name)]) + name + self.value(sub)
        return b"\x00" + self.folder(self.emit_list(sorted(payload.items())))

    def emit_node(self, items):
        if len(items) == 1:
            name, child = items[0]
            return bytes([len(name)]) + name + self.value(child)
        p = items[0][0]
        for n, _ in items[1:]:
            p = p[:common(p, n)]
        rest = [(n[len(p):], c) for n, c in items]
        return bytes([len(p)]) + p + self.folder(self.emit_list(rest))

    def emit_list(self, items):
        out = b""
        for n, c in items:
            if n == b"":
                out += self.value(c) if c[0] == "file" else b"\x00" + self.folder(self.emit_list(sorted(c[1].items())))
        groups = {}
        for n, c in items:
            if n:
                groups.setdefault(n[:1], []).append((n, c))
        for k in sorted(groups):
            out += self.emit_node(groups[k])
        return out


last_files = []


def build(name, tree, flags, eks=16, pks=16, especs=None, espec_pad=None, tamper=None, depth=8):
    """tree: dict name -> ('file', id) | ('dir', dict). Writes the manifest and its facts."""
    b = Builder(flags, eks, pks, especs)
    # files in path order, each with its container entry
    files = []

    def walk(t, comps):
        for n, c in sorted(t.items()):
            if c[0] == "file":
                files.append((comps + [n], c))
            else:
                lines.append("folder|%s" % "/".join(encode(x) for x in comps + [n]).encode().hex() + "2f")
                walk(c[1], comps + [n])

    lines.append("manifest|%s|%d|%d|%d" % (name, flags, eks, pks))
    walk(tree, [])
    # number the files in path order (payload = index); the path table refers to file entries
    for i, (_, c) in enumerate(files):
        c[1] = i
    # e-spec table
    espec_list = especs or []
    etable = b"".join(s + b"\0" for s in espec_list)
    if espec_pad is not None:
        etable += b"p" * (espec_pad - len(etable) - 1) + b"\0"
    eoff = {}
    pos = 0
    for s in espec_list:
        eoff[s] = pos
        pos += len(s) + 1
    ew = width(len(etable)) if flags & 2 else 0
    # container table
    ctable = b""
    centries = []
    for i, (comps, c) in enumerate(files):
        ek = md5(b"%s-e%d" % (name.encode(), i))[:eks]
        esize = rng.randrange(1 << 32)
        dsize = rng.randrange(1 << 32)
        if len(c) > 2:  # a file whose e-key and size are given: another manifest
            ek, dsize = c[2]["ek"][:eks], c[2]["dsize"]
        ck = md5(b"%s-c%d" % (name.encode(), i))
        espec = espec_list[i % len(espec_list)] if flags & 2 and espec_list else None
        recs = []
        if flags & 4:
            for r in range(rng.choice([0, 0, 1, 2, 5])):
                recs.append((md5(b"b%d.%d" % (i, r))[:eks], rng.randrange(1 << 32), md5(b"p%d.%d" % (i, r))[:pks],
                             rng.randrange(1 << 32)))
        off = len(ctable)
        e = ek + be(esize, 4)
        if flags & 2:
            e += be(eoff[espec], ew)
        e += be(dsize, 4)
        if flags & 1:
            e += ck
        if flags & 4:
            e += bytes([len(recs)]) + b"".join(r[0] + be(r[1], 4) + r[2] + be(r[3], 4) + b"\0" for r in recs)
        ctable += e
        centries.append((off, ek, esize, espec, dsize, ck if flags & 1 else bytes(16), recs))
    cw = width(len(ctable))
    ftable = b""
    for i, (comps, c) in enumerate(files):
        ftable += b"\x01" + be(0, 4) + be(rng.randrange(1 << 32), 4) + be(centries[i][0], cw)
    fsize = 9 + cw
    path_table = build_path_table(b, tree, fsize)
    hdr_len = 46 if flags & 2 else 38
    off_pt = hdr_len
    off_ft = off_pt + len(path_table)
    off_ct = off_ft + len(ftable)
    off_et = off_ct + len(ctable)
    hdr = b"VVFS\x01\x00" + bytes([eks, pks]) + be(flags, 4) + be(off_pt, 4) + be(len(path_table), 4) + \
        be(off_ft, 4) + be(len(ftable), 4) + be(off_ct, 4) + be(len(ctable), 4) + be(depth, 2)
    if flags & 2:
        hdr += be(off_et, 4) + be(len(etable), 4)
    data = hdr + path_table + ftable + ctable + (etable if flags & 2 else b"")
    if tamper:
        data = tamper(data)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    last_files.clear()
    for i, (comps, c) in enumerate(files):
        off, ek, esize, espec, dsize, ck, recs = centries[i]
        text = "/".join(encode(x) for x in comps)
        rtext = ";".join("%s,%d,%s,%d" % (r[0].hex(), r[1], r[2].hex(), r[3]) for r in recs) or "-"
        last_files.append((text, (ek + bytes(16 - eks)).hex(), esize, espec, dsize))
        lines.append("file|%s|%s|%d|%s|%d|%s|%s" % (text.encode().hex(), (ek + bytes(16 - eks)).hex(), esize,
                                                    espec.hex() if espec is not None else "-", dsize, ck.hex(),
                                                    rtext))
    return data


def build_path_table(b, tree, fsize):
    b.fsize = fsize
    return b.folder(b.emit_list(sorted(tree.items())))


def F(given=None):
    return ["file", 0] + ([given] if given else [])


def D(d):
    return ("dir", d)


NAMES = [b"data", b"data1", b"data2", b"dat", b"readme.txt", b"Readme", b"a", b"ab", b"abc", b"abd",
         b"with/slash", b"with:colon", b"hash#name", b"sp ace", b"\x01ctl\x7f", "caf\u00e9".encode(),
         b"x" * 200, b"bin", b"lib", b"zz"]


def random_tree(n_files, depth=3):
    root = {}
    for i in range(n_files):
        t = root
        for d in range(rng.randrange(depth + 1)):
            nm = rng.choice(NAMES[:10] + [b"sub%d" % rng.randrange(5)])
            if nm not in t or t[nm][0] != "dir":
                if nm in t:
                    break
                t[nm] = D({})
            t = t[nm][1]
        nm = rng.choice(NAMES) + (b"" if rng.random() < 0.3 else b".%d" % i)
        if nm not in t:
            t[nm] = F()
    return root


ESPECS = [b"n", b"z", b"b:256K*=z", b"b:{16K*=n,*=z}"]

# the shapes of the format: shared prefixes, a name that is a prefix of another, a folder and a file
# that share a name prefix, single-child folders
fixed = {b"ab": F(), b"abc": F(), b"abd": D({b"x": F(), b"y": D({b"deep": F()})}), b"a": D({b"only": F()}),
         b"data": D({b"1": F(), b"2": F(), b"10": F()}), b"data.bin": F(), b"with/slash": F(),
         b"with:colon": D({b"in#side": F()}), b"\x00\x61" * 4: F(), "caf\u00e9".encode(): F(), b"sp ace": F()}
build("vvfs_shapes.bin", fixed, 1 | 2 | 4, especs=ESPECS)
build("vvfs_plain.bin", {b"one": F(), b"two": F(), b"three": D({b"four": F()})}, 0, eks=9, pks=9)
build("vvfs_fold.bin", {b"lower": F(), b"mixed": D({b"case": F()})}, 8 | 2, especs=ESPECS)
for nm, n, fl in [("vvfs_small.bin", 4, 7), ("vvfs_mid.bin", 60, 7), ("vvfs_large.bin", 1700, 7),
                  ("vvfs_keys9.bin", 300, 5)]:
    build(nm, random_tree(n), fl, eks=9 if "9" in nm else 16, pks=7 if "9" in nm else 16, especs=ESPECS)
for pad in (255, 256, 65535, 65536):
    build("vvfs_espec%d.bin" % pad, random_tree(12), 2, especs=ESPECS, espec_pad=pad)
lines.append("missing|%s" % "abe".encode().hex())
lines.append("missing|%s" % "zzz/top".encode().hex())

# faults
good = build("vvfs_base.bin", {b"f": F(), b"g": D({b"h": F()})}, 2 | 4, especs=ESPECS)
bad = []


def bad_case(name, data, message):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    bad.append("bad|%s|%s" % (name, message))


bad_case("bad_short.bin", good[:37], "minimum header size is 38 bytes")
bad_case("bad_short46.bin", good[:45], "minimum header size is 46 bytes")
bad_case("bad_magic.bin", b"VVFX" + good[4:], "Invalid magic string in file manifest.")
bad_case("bad_v0.bin", good[:4] + b"\x00" + good[5:], "versions <= 1")
bad_case("bad_v2.bin", good[:4] + b"\x02" + good[5:], "versions <= 1")
bad_case("bad_ekey17.bin", good[:6] + b"\x11" + good[7:], "Invalid key size")
bad_case("bad_pkey17.bin", good[:7] + b"\x11" + good[8:], "Invalid key size")
bad_case("bad_pathtable.bin", good[:16] + be(len(good), 4) + good[20:], "Invalid path table")
bad_case("bad_filetable.bin", good[:20] + be(0xFFFFFFF0, 4) + good[24:], "Invalid file table")
bad_case("bad_ctable.bin", good[:32] + be(len(good), 4) + good[36:], "Invalid container file table")
bad_case("bad_etable.bin", good[:42] + be(len(good), 4) + good[46:], "Invalid e-spec table")

with open(os.path.join(OUT, "cases.txt"), "w") as f:
    f.write("\n".join(lines + bad) + "\n")

# A build: a root and 20 further manifests, paths crossing at ':' up to three deep. build.txt:
#     root|<file>|<e-key>|<size>          sub|<file>|<e-key>|<size>
#     path|<path text hex>|<e-key>|<encoded size>|<e-spec hex or ->|<decoded size>
#     manifest|<path text hex>|<e-key>    a path that names a manifest
lines = []
facts = []
subs = {}  # name -> (e-key, size, files)


def make_sub(name, tree, flags):
    data = build(name, tree, flags, especs=ESPECS)
    ek = md5(b"manifest " + name.encode())
    subs[name] = (ek, len(data), list(last_files))
    facts.append("sub|%s|%s|%d" % (name, ek.hex(), len(data)))
    return ek, len(data)


def link(name):
    ek, size, _ = subs[name]
    return F({"ek": ek, "dsize": size})


for i in range(3):
    make_sub("deep3_%d.vvfs" % i, random_tree(8), 7 if i else 5)  # one without e-specs
for i in range(5):
    tree = random_tree(10)
    tree[b"down%d" % i] = link("deep3_%d.vvfs" % (i % 3))
    make_sub("mid2_%d.vvfs" % i, tree, 7)
for i in range(12):
    tree = random_tree(10)
    if i < 5:
        tree[b"next"] = D({b"level2": link("mid2_%d.vvfs" % i)})
    make_sub("top1_%d.vvfs" % i, tree, 7 if i % 4 else 1)
root_tree = random_tree(15)
root_tree[b"m"] = D(dict((b"top%d" % i, link("top1_%d.vvfs" % i)) for i in range(12)))
root_tree[b"not_a_manifest"] = F({"ek": md5(b"plain file"), "dsize": 40})
root_data = build("root.vvfs", root_tree, 7, especs=ESPECS)
root_files = list(last_files)
root_ek = md5(b"manifest root")
facts.append("root|root.vvfs|%s|%d" % (root_ek.hex(), len(root_data)))
by_key = dict((v[0].hex(), n) for n, v in subs.items())


def walk(prefix, files, depth):
    for text, ek, esize, espec, dsize in files:
        full = prefix + text
        facts.append("path|%s|%s|%d|%s|%d" % (full.encode().hex(), ek, esize,
                                              espec.hex() if espec is not None else "-", dsize))
        if ek in by_key:
            facts.append("manifest|%s|%s" % (full.encode().hex(), ek))
            walk(full + ":", subs[by_key[ek]][2], depth + 1)


walk("", root_files, 0)
with open(os.path.join(OUT, "build.txt"), "w") as f:
    f.write("\n".join(facts) + "\n")

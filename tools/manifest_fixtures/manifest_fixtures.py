#!/usr/bin/python3
"""Writes encoding tables (EN) and download (DL), install (IN) and size (DS) manifests from the
format tables, with the answers a reader must give. Independent of the C++ code.

Usage: manifest_fixtures.py OUTDIR            the manifests and the small encoding tables
       manifest_fixtures.py OUTDIR BIG_COUNT  only the two big encoding tables

OUTDIR/cases.txt lists the manifest cases, one fact per line ('|'-separated, hex for bytes):
    case|<kind DL/IN/DS>|<file>|<result 0 or 8>|<message part or ->
    dl|<index>|<e-key>|<size>|<priority>|<value>|<flags>
    in|<index>|<name hex>|<content key>|<size>|<value>|<loose type>
    ds|<index>|<e-key>|<size>
    select|<query hex or '-' for none>|<selection bitmap hex, most significant bit first>
    tags|<index>|<names hex, ',' separated>
OUTDIR/en_cases.txt lists encoding table cases:
    en|<file>|<result of ParseHeader>|<result of SetupESpecs or ->|<message part or ->
Big encoding tables en_big_<n>.bin come with en_big_<n>.exp, one 87-byte record per content entry
in table order: content key (16, zero-filled), u32 decoded size (low 32 bits), u8 e-key count, then
3 x (e-key (16), u32 encoded size (low 32 bits), u16 e-spec index), unused slots zero; and
en_big_<n>.txt: "<content key size> <e-key size> <e-spec count>" then the e-specs, one a line.

Layouts (big-endian):
  EN: "EN" 1 cks eks u16 ce_kib u16 es_kib u32 ce_pages u32 es_pages u8 0 u32 espec_size,
      especs NUL-terminated, CE index (first key, md5 page), CE pages (u8 n, u40 size, ck, n ek,
      zero padding), ES index, ES pages (ek, u32 espec index, u40 size; index 0xFFFFFFFF ends)
  DL: "DL" ver eks valueflag u32 count u16 tags [u8 flagbytes [u8 base, 3 reserved]] entries tags
  IN: "IN" ver cks u16 tags u32 count [u8 fixed, u32 flags, u8 hdrlen] tags entries
  DS: "DS" ver eks u32 count u16 tags (u40 total | u64 total u8 sizebytes) tags entries
  tag: name NUL, u16 type, ceil(count/8) bitmap bytes (entry i: byte i/8, bit 0x80 >> i%8)
"""

import hashlib
import os
import random
import re
import struct
import sys

OUT = sys.argv[1]
BIG = int(sys.argv[2]) if len(sys.argv) > 2 else 0
rng = random.Random(20261219)
lines = []


def md5(b):
    return hashlib.md5(b).digest()


def be(v, n):
    return v.to_bytes(n, "big")


# ---- tags -------------------------------------------------------------------------------------

def tag_bytes(tags, count):
    out = b""
    for name, ttype, members in tags:
        bm = bytearray((count + 7) // 8)
        for i in members:
            bm[i // 8] |= 0x80 >> (i % 8)
        # bits beyond the entry count are ignored by readers: set them to catch a reader that looks
        if count % 8:
            bm[-1] |= (0xFF >> (count % 8))
        out += name + b"\0" + be(ttype, 2) + bytes(bm)
    return out


def type_order(tags):
    order = []
    for _, t, _ in tags:
        if t not in order:
            order.append(t)
    return order


def select(tags, count, query):
    """The selection rule, as a set of entry indexes."""
    everyone = (1 << count) - 1
    if count == 0:
        return 0
    if not tags:
        return everyone
    masks = [sum(1 << i for i in set(m)) for _, _, m in tags]
    order = type_order(tags)

    def index_of(name):
        for t in order:
            for k, (n, tt, _) in enumerate(tags):
                if tt == t and n == name:
                    return k
        return None

    def group(names):
        chosen = set()
        for n in names:
            k = index_of(n)
            if k is not None:
                chosen.add(k)
        out = everyone
        for t in order:
            ks = [k for k, (_, tt, _) in enumerate(tags) if tt == t]
            if t >= 0x4000:
                for k in ks:
                    if k not in chosen:
                        out &= ~masks[k]
            elif any(k in chosen for k in ks):
                m = 0
                for k in ks:
                    if k in chosen:
                        m |= masks[k]
                out &= m
            else:
                for k in ks:
                    out &= masks[k]
        return out & everyone

    if query is None or query == b"":
        return group([])
    pieces = query.split(b":")
    if query.endswith(b":"):
        pieces = pieces[:-1]
    sel = 0
    for p in pieces:
        sel |= group([n for n in re.split(rb"[\t\n\v\f\r ,?]+", p) if n])
    return sel


def bitmap_hex(sel, count):
    bm = bytearray((count + 7) // 8)
    for i in range(count):
        if sel >> i & 1:
            bm[i // 8] |= 0x80 >> (i % 8)
    return bm.hex()


def entry_tags(tags, i):
    names = []
    for t in type_order(tags):
        for n, tt, m in tags:
            if tt == t and i in m:
                names.append(n.hex())
    return ",".join(names)


def emit_selects(tags, count, queries):
    for q in queries:
        qh = "-" if q is None else q.hex()
        lines.append("select|%s|%s" % (qh, bitmap_hex(select(tags, count, q), count)))


BASIC_TAGS = None


def basic_tags(count):
    # Platform (1), language (2) and an exclusion group (0x4000).
    plat = {b"OSX": [], b"Win": []}
    lang = {b"enUS": [], b"deDE": [], b"frFR": []}
    excl = {b"Alt": []}
    for i in range(count):
        plat[[b"OSX", b"Win"][i % 2]].append(i)
        if i % 3 == 0:
            plat[b"Win"].append(i)
        lang[[b"enUS", b"deDE", b"frFR"][i % 3]].append(i)
        if i % 5 == 0:
            lang[b"enUS"].append(i)
        if i % 7 == 3:
            excl[b"Alt"].append(i)
    return ([(n, 1, sorted(set(m))) for n, m in plat.items()] +
            [(n, 2, sorted(set(m))) for n, m in lang.items()] +
            [(n, 0x4000, m) for n, m in excl.items()])


BASIC_QUERIES = [None, b"", b"OSX enUS", b"OSX,enUS", b"OSX?enUS", b"OSX:enUS", b"OSX enUS:Win deDE",
                 b"enUS deDE", b"osx", b"Nope", b"OSX Alt", b":", b"\tWin\n", b"OSX enUS:"]


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)



# ---- download manifests -----------------------------------------------------------------------

def dl_case(name, version, eks, value_flag, flag_bytes, base, count, tags=None, queries=BASIC_QUERIES,
            cut=None, result=0, message="-", raw_header=None):
    tags = basic_tags(count) if tags is None else tags
    hdr = b"DL" + bytes([version, eks, value_flag]) + be(count, 4) + be(len(tags), 2)
    if version >= 2:
        hdr += bytes([flag_bytes])
    if version >= 3:
        hdr += bytes([base]) + b"\0\0\0"
    ents = []
    body = b""
    for i in range(count):
        ek = md5(b"dl%s%d" % (name.encode(), i))[:eks]
        size = rng.choice([rng.randrange(1 << 20), rng.randrange(1 << 40)])
        stored = rng.randrange(256)
        value = rng.randrange(1 << 32)
        flags = rng.randrange(1 << (8 * flag_bytes)) if flag_bytes else 0
        body += ek + be(size, 5) + bytes([stored])
        if value_flag:
            body += be(value, 4)
        if version >= 2:
            body += be(flags, flag_bytes) if flag_bytes else b""
        ents.append((i, ek + bytes(16 - eks), size, stored - (base if version >= 3 else 0),
                     value if value_flag else 0, flags if version >= 2 else 0))
    data = (raw_header if raw_header is not None else hdr) + body + tag_bytes(tags, count)
    if cut is not None:
        data = data[:cut]
    write(name, data)
    lines.append("case|DL|%s|%d|%s" % (name, result, message))
    if result == 0:
        for e in ents:
            lines.append("dl|%d|%s|%d|%d|%d|%d" % (e[0], e[1].hex(), e[2], e[3], e[4], e[5]))
        emit_selects(tags, count, queries)
        for i in range(count):
            lines.append("tags|%d|%s" % (i, entry_tags(tags, i)))
    return data


def write_manifests():
    dl_case("dl_v1.bin", 1, 16, 0, 0, 0, 9)
    dl_case("dl_v1_value.bin", 1, 16, 1, 0, 0, 17)
    dl_case("dl_v2_flags2.bin", 2, 9, 0, 2, 0, 20)
    for fb in range(5):
        dl_case("dl_v3_flags%d.bin" % fb, 3, 16, fb % 2, fb, 1, 13 + fb)
    dl_case("dl_empty.bin", 3, 16, 0, 0, 0, 0, tags=[])
    dl_case("dl_notags.bin", 2, 16, 0, 1, 0, 5, tags=[])
    full = dl_case("dl_full.bin", 3, 16, 1, 4, 1, 30)
    for cut in sorted(set([0, 5, 10, 11, 15, 16, 40, len(full) - 1] + [rng.randrange(len(full)) for _ in range(6)])):
        msg = "minimum header size" if cut < 16 else "Detected truncated download manifest"
        dl_case("dl_cut_%d.bin" % cut, 3, 16, 1, 4, 1, 30, cut=cut, result=8, message=msg)
    dl_case("dl_bad_magic.bin", 1, 16, 0, 0, 0, 3, raw_header=b"DX\x01\x10\x00" + be(3, 4) + be(6, 2),
            result=8, message="Invalid magic string in download manifest.")
    dl_case("dl_v4.bin", 1, 16, 0, 0, 0, 3, raw_header=b"DL\x04\x10\x00" + be(3, 4) + be(6, 2),
            result=8, message="versions <= 3")
    dl_case("dl_flags5.bin", 2, 16, 0, 0, 0, 3, raw_header=b"DL\x02\x10\x00" + be(3, 4) + be(6, 2) + b"\x05",
            result=8, message="Unsupported number of flag bytes in download manifest: 5")
    dl_case("dl_key0.bin", 1, 16, 0, 0, 0, 3, raw_header=b"DL\x01\x00\x00" + be(3, 4) + be(6, 2),
            result=8, message="e-key size 0")
    dl_case("dl_key17.bin", 1, 16, 0, 0, 0, 3, raw_header=b"DL\x01\x11\x00" + be(3, 4) + be(6, 2),
            result=8, message="e-key size 17")
    # 0x10000000 entries of 16 bytes wrap a 32-bit size back to the real one.
    dl_case("dl_wrap.bin", 1, 10, 0, 0, 0, 4, tags=[],
            raw_header=b"DL\x01\x0a\x00" + be(0x10000004, 4) + be(0, 2),
            result=8, message="but expected 4294967371 bytes")
    dl_case("dl_badtype.bin", 1, 16, 0, 0, 0, 4, tags=[(b"Zero", 0, [1])], result=8, message="Invalid tag type 0")
    dl_case("dl_badtype_ffff.bin", 1, 16, 0, 0, 0, 4, tags=[(b"Top", 0xFFFF, [1])], result=8,
            message="Invalid tag type 65535")

    # ---- install manifests ------------------------------------------------------------------------

    NAMES = [b"Data/base.pak", b"bin/launcher", b"readme.txt", b"a/b/c/d/e.dat", b"space name.txt",
             "caf\u00e9/\u00fcber.bin".encode(), b"x", b"deep/" * 10 + b"leaf"]


    def in_case(name, version, cks, flags, count, tags=None, queries=BASIC_QUERIES, fixed=None, cut=None,
                result=0, message="-", types=None, no_nul_last=False):
        tags = basic_tags(count) if tags is None else tags
        need = cks + 4 + (4 if flags & 1 else 0) + (1 if flags & 2 else 0)
        fixed = need if fixed is None else fixed
        hdr = b"IN" + bytes([version, cks]) + be(len(tags), 2) + be(count, 4)
        if version == 2:
            hdr += bytes([fixed]) + be(flags, 4) + bytes([16])
        ents = []
        body = b""
        for i in range(count):
            nm = NAMES[i % len(NAMES)] + (b"" if i < len(NAMES) else b".%d" % i)
            ck = md5(b"in%d" % i)[:cks]
            size = rng.randrange(1 << 32)
            value = rng.randrange(1 << 32)
            ltype = types[i % len(types)] if types else rng.randrange(10)
            part = ck + be(size, 4)
            if flags & 1:
                part += be(value, 4)
            if flags & 2:
                part += bytes([ltype])
            part += bytes(fixed - len(part)) if fixed > len(part) else b""
            body += nm + b"\0" + part
            ents.append((i, nm, ck + bytes(max(0, 16 - cks)), size, value if flags & 1 else 0,
                         (1 if ltype > 9 else ltype) if flags & 2 else 0))
        data = hdr + tag_bytes(tags, count) + body
        if no_nul_last:
            data = data[:-(fixed + 1)] + data[-fixed:]
        if cut is not None:
            data = data[:cut]
        write(name, data)
        lines.append("case|IN|%s|%d|%s" % (name, result, message))
        if result == 0:
            for e in ents:
                lines.append("in|%d|%s|%s|%d|%d|%d" % (e[0], e[1].hex(), e[2].hex(), e[3], e[4], e[5]))
            emit_selects(tags, count, queries)
            for i in range(count):
                lines.append("tags|%d|%s" % (i, entry_tags(tags, i)))
        return data


    in_case("in_v1.bin", 1, 16, 0, 12)
    for fl in range(4):
        in_case("in_v2_flags%d.bin" % fl, 2, 16, fl, 15, types=[0, 3, 9, 12, 255])
    in_case("in_v2_k9.bin", 2, 9, 3, 10)
    in_case("in_v2_wide.bin", 2, 16, 1, 11, fixed=30)
    in_case("in_empty.bin", 2, 16, 3, 0, tags=[])
    full = in_case("in_full.bin", 2, 16, 3, 20)
    for cut in sorted(set([0, 9, 10, 15, 16, 30] + [rng.randrange(16, len(full)) for _ in range(6)])):
        # a cut inside the entries is found by the walk, inside the tags by Initialize
        in_case("in_cut_%d.bin" % cut, 2, 16, 3, 20, cut=cut, result=8,
                message="minimum header size" if cut < 16 else "Detected truncated install manifest")
    in_case("in_nonul.bin", 2, 16, 3, 4, tags=[], no_nul_last=True, result=8,
            message="Detected truncated install manifest")
    in_case("in_small_fixed.bin", 2, 16, 3, 4, fixed=20, result=8, message="Invalid entry size 20")
    in_case("in_key0.bin", 1, 0, 0, 3, result=8, message="content key size 0")
    in_case("in_key17.bin", 2, 17, 0, 3, result=8, message="content key size 17")

    # ---- size manifests ---------------------------------------------------------------------------

    def ds_case(name, version, eks, size_bytes, count, tags=None, queries=BASIC_QUERIES, cut=None, result=0,
                message="-", raw_header=None):
        tags = basic_tags(count) if tags is None else tags
        ents = []
        body = b""
        total = 0
        for i in range(count):
            ek = md5(b"ds%s%d" % (name.encode(), i))[:eks]
            size = rng.randrange(1 << (8 * size_bytes))
            total += size
            body += ek + be(size, size_bytes)
            ents.append((i, ek + bytes(16 - eks), size))
        hdr = b"DS" + bytes([version, eks]) + be(count, 4) + be(len(tags), 2)
        hdr += be(total % (1 << 40), 5) if version == 1 else be(total % (1 << 64), 8) + bytes([size_bytes])
        data = (raw_header if raw_header is not None else hdr) + tag_bytes(tags, count) + body
        if cut is not None:
            data = data[:cut]
        write(name, data)
        lines.append("case|DS|%s|%d|%s" % (name, result, message))
        if result == 0:
            lines.append("dstotal|%d" % (total % (1 << 40) if version == 1 else total % (1 << 64)))
            for e in ents:
                lines.append("ds|%d|%s|%d" % (e[0], e[1].hex(), e[2]))
            emit_selects(tags, count, queries)
            for i in range(count):
                lines.append("tags|%d|%s" % (i, entry_tags(tags, i)))
        return data


    ds_case("ds_v1.bin", 1, 16, 4, 10)
    for sb in range(1, 9):
        ds_case("ds_v2_b%d.bin" % sb, 2, 9 if sb % 2 else 16, sb, 12)
    full = ds_case("ds_full.bin", 2, 16, 8, 25)
    for cut in sorted(set([0, 14, 15, 18, 19, len(full) - 1] + [rng.randrange(19, len(full)) for _ in range(6)])):
        ds_case("ds_cut_%d.bin" % cut, 2, 16, 8, 25, cut=cut, result=8,
                message="minimum header size" if cut < 19 else "Detected truncated size manifest")
    for sb in (0, 9):
        ds_case("ds_esize%d.bin" % sb, 2, 16, 4, 2,
                raw_header=b"DS\x02\x10" + be(2, 4) + be(6, 2) + be(0, 8) + bytes([sb]), result=8,
                message="Invalid eSize byte count '%d' in size manifest header." % sb)
    ds_case("ds_v3.bin", 1, 16, 4, 2, raw_header=b"DS\x03\x10" + be(2, 4) + be(6, 2) + be(0, 5), result=8,
            message="versions <= 2")
    ds_case("ds_magic.bin", 1, 16, 4, 2, raw_header=b"SD\x01\x10" + be(2, 4) + be(6, 2) + be(0, 5), result=8,
            message="Invalid magic string in size manifest.")
    ds_case("ds_key0.bin", 1, 16, 4, 2, raw_header=b"DS\x01\x00" + be(2, 4) + be(6, 2) + be(0, 5), result=8,
            message="e-key size 0")
    ds_case("ds_wrap.bin", 1, 12, 4, 1, tags=[], raw_header=b"DS\x01\x0c" + be(0x10000001, 4) + be(0, 2) + be(0, 5),
            result=8, message="but expected 4294967327 bytes")

    # ---- random tag tables ------------------------------------------------------------------------

    ALPHA = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-."
    for r in range(40):
        count = rng.choice([1, 2, 7, 8, 9, 63, 64, 65, 1000, 5000, rng.randrange(1, 5001)])
        ntags = rng.choice([0, 1, 2, 5, 17, 64, rng.randrange(65)])
        types = [rng.choice([1, 2, 3, 0x10, 0x3FFF, 0x4000, 0x4001, 0x8000, 0xFFFE]) for _ in range(rng.randrange(1, 6))]
        tags = []
        for k in range(ntags):
            nm = "".join(rng.choice(ALPHA) for _ in range(rng.randrange(1, 9))).encode()
            density = rng.random()
            tags.append((nm, rng.choice(types), [i for i in range(count) if rng.random() < density]))
        known = [t[0] for t in tags] or [b"none"]
        queries = [None, b"", b",", b"?", b":", b"::", b" , ? "]
        for _ in range(12):
            parts = []
            for _ in range(rng.randrange(1, 7)):
                w = rng.choice(known)
                roll = rng.random()
                if roll < 0.15:
                    w = w.swapcase()
                elif roll < 0.25:
                    w = b"unknown%d" % rng.randrange(9)
                parts.append(w)
                parts.append(rng.choice([b" ", b",", b"?", b":", b"\t", b"  ", b", "]))
            queries.append(b"".join(parts[:-1] if rng.random() < 0.5 else parts))
        ds_case("tags_%02d.bin" % r, 2, 16, 2, count, tags=tags, queries=queries)

    with open(os.path.join(OUT, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

# ---- encoding tables --------------------------------------------------------------------------

ESPECS = [b"n", b"z", b"b:256K*=z", b"b:{16K*=n,*=z}", b"b:{1M*=z:{9,sva}}"]


def en_build(entries, es, cks, eks, ce_kib, es_kib, especs=ESPECS, header_override=None, es_marker=True):
    """entries: sorted [(ck, size, [ek...])]; es: sorted [(ek, espec index, size)]."""
    ce_page = ce_kib * 1024
    pages, cur, firsts = [], b"", []
    for ck, size, eks_list in entries:
        e = bytes([len(eks_list)]) + be(size, 5) + ck + b"".join(eks_list)
        if len(cur) + len(e) > ce_page:
            pages.append(cur + bytes(ce_page - len(cur)))
            cur = b""
        if not cur:
            firsts.append(ck)
        cur += e
    pages.append(cur + bytes(ce_page - len(cur)))
    es_page = es_kib * 1024
    epages, cur, efirsts = [], b"", []
    for ek, idx, size in es:
        e = ek + be(idx, 4) + be(size, 5)
        if len(cur) + len(e) > es_page:
            if es_marker and es_page - len(cur) >= eks + 9:
                cur += bytes(eks) + be(0xFFFFFFFF, 4) + bytes(5)
            epages.append(cur + bytes(es_page - len(cur)))
            cur = b""
        if not cur:
            efirsts.append(ek)
        cur += e
    if es_marker and es_page - len(cur) >= eks + 9:
        cur += bytes(eks) + be(0xFFFFFFFF, 4) + bytes(5)
    epages.append(cur + bytes(es_page - len(cur)))
    table = b"".join(s + b"\0" for s in especs)
    hdr = (b"EN\x01" + bytes([cks, eks]) + be(ce_kib, 2) + be(es_kib, 2) + be(len(pages), 4) +
           be(len(epages), 4) + b"\0" + be(len(table), 4))
    if header_override:
        hdr = header_override(hdr)
    return (hdr + table + b"".join(f + md5(p) for f, p in zip(firsts, pages)) + b"".join(pages) +
            b"".join(f + md5(p) for f, p in zip(efirsts, epages)) + b"".join(epages))


def en_data(n, cks, eks, tag):
    r = random.Random(n * 31 + cks)
    entries = []
    for i in range(n):
        ck = md5(b"%sc%d" % (tag, i))[:cks]
        k = 1 if r.random() < 0.8 else r.choice([2, 3])
        ekl = [md5(b"%se%d.%d" % (tag, i, j))[:eks] for j in range(k)]
        size = r.randrange(1 << 40) if r.random() < 0.1 else r.randrange(1 << 24)
        entries.append([ck, size, ekl])
    entries.sort()
    # a few content entries share the e-key of their predecessor
    for i in range(1, n, 997):
        entries[i][2][0] = entries[i - 1][2][-1]
    es = {}
    for ck, size, ekl in entries:
        for ek in ekl:
            if ek not in es:
                es[ek] = (r.randrange(len(ESPECS)), r.randrange(1 << 40) if r.random() < 0.05 else r.randrange(1 << 24))
    return entries, sorted((ek, v[0], v[1]) for ek, v in es.items())


def en_big(n, cks, eks, ce_kib, es_kib):
    entries, es = en_data(n, cks, eks, b"big")
    base = "en_big_%d_%d_%d" % (n, cks, ce_kib)
    write(base + ".bin", en_build(entries, es, cks, eks, ce_kib, es_kib))
    esd = {ek: (idx, size) for ek, idx, size in es}
    rec = bytearray()
    for ck, size, ekl in entries:
        rec += ck + bytes(16 - cks) + struct.pack(">IB", size & 0xFFFFFFFF, len(ekl))
        for j in range(3):
            if j < len(ekl):
                idx, esz = esd[ekl[j]]
                rec += ekl[j] + bytes(16 - eks) + struct.pack(">IH", esz & 0xFFFFFFFF, idx)
            else:
                rec += bytes(22)
    write(base + ".exp", bytes(rec))
    with open(os.path.join(OUT, base + ".txt"), "w") as f:
        f.write("%d %d %d\n" % (cks, eks, len(ESPECS)) + "".join(s.decode() + "\n" for s in ESPECS))



def write_small_en():
    # small tables and their faults
    en_lines = []
    entries, es = en_data(300, 16, 16, b"small")


    def en_case(name, data, parse=0, setup=0, message="-"):
        write(name, data)
        en_lines.append("en|%s|%d|%s|%s" % (name, parse, "-" if setup is None else str(setup), message))


    good = en_build(entries, es, 16, 16, 1, 1)
    en_case("en_small.bin", good)
    en_case("en_short.bin", good[:21], 8, None)
    en_case("en_magic.bin", b"NE" + good[2:], 8, None, "Invalid encoding table header string")
    en_case("en_v2.bin", good[:2] + b"\x02" + good[3:], 8, None, "Version: '2' Flags: '0'")
    en_case("en_flags.bin", good[:17] + b"\x01" + good[18:], 8, None, "Version: '1' Flags: '1'")
    for off, val, nm in [(3, 0, "ck0"), (3, 17, "ck17"), (4, 0, "ek0"), (4, 17, "ek17")]:
        en_case("en_%s.bin" % nm, good[:off] + bytes([val]) + good[off + 1:], 8, None,
                "Invalid size in encoding table header")
    for off, width, nm in [(5, 2, "cepage0"), (7, 2, "espage0"), (9, 4, "cecount0"), (13, 4, "escount0"),
                           (18, 4, "especsize0")]:
        en_case("en_%s.bin" % nm, good[:off] + bytes(width) + good[off + width:], 8, None,
                "Invalid size in encoding table header")
    en_case("en_espec_empty.bin", en_build(entries, es, 16, 16, 1, 1, especs=[b"n", b"", b"z", b"z", b"z"]), 0, 8,
            "Empty e-spec found in encoding table")
    nonul = en_build(entries, es, 16, 16, 1, 1, especs=[b"n", b"z", b"b:256K*=z", b"b:{16K*=n,*=z}", b"b:{1M*=z:{9,sva}}"])
    tlen = len(b"".join(s + b"\0" for s in ESPECS))
    en_case("en_espec_nonul.bin", nonul[:22 + tlen - 1] + b"x" + nonul[22 + tlen:], 0, 8, "Invalid e-spec table")
    # e-spec index beyond the list in the second ES page
    bad_es = [(ek, (9 if i == len(es) // 2 else idx), size) for i, (ek, idx, size) in enumerate(es)]
    en_case("en_es_index.bin", en_build(entries, bad_es, 16, 16, 1, 1), 0, 8, "Invalid ES page")
    # a CE entry whose e-key count runs it past its page
    bad = bytearray(good)
    ce_start = 22 + tlen + (bad[9] << 24 | bad[10] << 16 | bad[11] << 8 | bad[12]) * 32
    pos = ce_start
    while True:
        n = bad[pos]
        nxt = pos + 6 + 16 + n * 16
        if bad[nxt] == 0 or (nxt - ce_start) % 1024 == 0:
            break
        pos = nxt
    bad[pos] = 200
    en_case("en_ce_overrun.bin", bytes(bad), 0, 8,
            "Invalid CE page %d in encoding table" % ((pos - ce_start) // 1024))
    # pages exactly full: no end marker and no padding
    en_case("en_no_marker.bin", en_build(entries, es, 16, 16, 1, 1, es_marker=False))
    with open(os.path.join(OUT, "en_cases.txt"), "w") as f:
        f.write("\n".join(en_lines) + "\n")

    # the small table's answers in the big-table form
    rec = bytearray()
    esd = {ek: (idx, size) for ek, idx, size in es}
    for ck, size, ekl in entries:
        rec += ck + struct.pack(">IB", size & 0xFFFFFFFF, len(ekl))
        for j in range(3):
            if j < len(ekl):
                idx, esz = esd[ekl[j]]
                rec += ekl[j] + struct.pack(">IH", esz & 0xFFFFFFFF, idx)
            else:
                rec += bytes(22)
    write("en_small.exp", bytes(rec))
    with open(os.path.join(OUT, "en_small.txt"), "w") as f:
        f.write("16 16 %d\n" % len(ESPECS) + "".join(s.decode() + "\n" for s in ESPECS))


# Run as a program; imported (by tools/cdn_tree), only its builders are used.
if __name__ == "__main__":
    if BIG:
        en_big(BIG, 16, 16, 4, 4)
        en_big(max(BIG // 10, 1000), 9, 9, 1, 1)
    else:
        write_manifests()
        write_small_en()

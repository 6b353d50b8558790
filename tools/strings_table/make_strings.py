#!/usr/bin/env python3
"""The setup program's string table: written from its JSON source, read back, and the values a
reader of the source expects.

  make_strings.py build SOURCE OUT      write the binary table
  make_strings.py expect SOURCE         print what lookups must give, as JSON
  make_strings.py read TABLE            print a binary table's contents, as JSON

Table layout (little-endian, offsets from the start): a 32-byte header (8 bytes not read, offsets
of the system language tags, display names, accessible names and font lists, key count K (4),
locale count L (2), alias count A (2)); L locale entries of 16 bytes (block offset, 5-byte code,
3-byte region, decimal comma, first tag, tag count, pad); A aliases of 8 bytes; K 2-byte key
offsets; then strings. Each locale's block is K 2-byte offsets from the block's start followed by
its strings. Every string is UTF-8 ended by a zero byte.
"""
import json
import struct
import sys


def load_source(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def expected(source):
    """Per locale and key the text a lookup gives: the locale's own, else the fallback locale's."""
    fallback = source["fallback"]
    locales = source["locales"]
    out = {"locales": [], "aliases": source.get("aliases", {}), "fonts": {}, "strings": {}}
    for loc in locales:
        code = loc["code"]
        out["locales"].append({
            "code": code,
            "region": loc["region"],
            "decimal_comma": bool(loc.get("decimal_comma", False)),
            "tags": loc["tags"],
            "name": loc["name"],
            "accessible_name": loc["accessible_name"],
        })
        if loc.get("fonts"):
            out["fonts"][code] = loc["fonts"]
        table = {}
        for key, texts in source["strings"].items():
            table[key] = texts.get(code, texts[fallback])
        out["strings"][code] = table
    return out


class Writer:
    def __init__(self):
        self.data = bytearray()

    def string(self, text):
        off = len(self.data)
        raw = text.encode("utf-8")
        if b"\0" in raw:
            raise ValueError("a string holds a zero byte: %r" % text)
        self.data += raw + b"\0"
        return off


def build(source):
    exp = expected(source)
    keys = list(source["strings"].keys())
    locales = exp["locales"]
    aliases = list(exp["aliases"].items())
    K, L, A = len(keys), len(locales), len(aliases)
    w = Writer()
    w.data += bytes(32 + 16 * L + 8 * A + 2 * K)
    key_offsets = [w.string(k) for k in keys]
    if key_offsets and max(key_offsets) > 0xFFFF:
        raise ValueError("keys must lie in the first 64 KiB")
    tags_off = len(w.data)
    first_tags = []
    count = 0
    for loc in locales:
        first_tags.append(count)
        for t in loc["tags"]:
            w.string(t)
        count += len(loc["tags"])
    if count > 255:
        raise ValueError("too many system language tags")
    names_off = len(w.data)
    for loc in locales:
        w.string(loc["name"])
    acc_off = len(w.data)
    for loc in locales:
        w.string(loc["accessible_name"])
    fonts_off = len(w.data)
    for code, fonts in exp["fonts"].items():
        w.string(code)
        for f in fonts:
            w.string(f)
        w.string("")
    w.string("")
    block_offsets = []
    for loc in locales:
        start = len(w.data)
        block_offsets.append(start)
        w.data += bytes(2 * K)
        seen = {}
        offs = []
        for k in keys:
            text = exp["strings"][loc["code"]][k]
            if text not in seen:
                seen[text] = w.string(text) - start
            offs.append(seen[text])
        if offs and max(offs) > 0xFFFF:
            raise ValueError("the block of %s exceeds 64 KiB" % loc["code"])
        struct.pack_into("<%dH" % K, w.data, start, *offs)
    struct.pack_into("<8sIIIIIHH", w.data, 0, b"PRLSTR01", tags_off, names_off, acc_off, fonts_off, K, L, A)
    for i, loc in enumerate(locales):
        code = loc["code"].encode("ascii")
        region = loc["region"].encode("ascii")
        if len(code) > 4 or len(region) > 2:
            raise ValueError("locale code or region too long: %s" % loc["code"])
        struct.pack_into("<I5s3sBBBB", w.data, 32 + 16 * i, block_offsets[i], code, region,
                         1 if loc["decimal_comma"] else 0, first_tags[i], len(loc["tags"]), 0)
    base = 32 + 16 * L
    for i, (alias, target) in enumerate(aliases):
        a, t = alias.encode("ascii"), target.encode("ascii")
        if len(a) != 4 or len(t) != 4:
            raise ValueError("aliases are 4-letter codes: %s" % alias)
        struct.pack_into("<4s4s", w.data, base + 8 * i, a, t)
    struct.pack_into("<%dH" % K, w.data, base + 8 * A, *key_offsets)
    return bytes(w.data)


def cstr(data, off):
    end = data.index(b"\0", off)
    return data[off:end].decode("utf-8"), end + 1


def read(data):
    """The table's contents, reading every string in place (raises on a damaged table)."""
    _, tags_off, names_off, acc_off, fonts_off, K, L, A = struct.unpack_from("<8sIIIIIHH", data, 0)
    out = {"locales": [], "aliases": {}, "fonts": {}, "strings": {}}
    base = 32 + 16 * L
    keys = [cstr(data, o)[0] for o in struct.unpack_from("<%dH" % K, data, base + 8 * A)]
    tags = []
    pos = tags_off
    entries = [struct.unpack_from("<I5s3sBBBB", data, 32 + 16 * i) for i in range(L)]
    for e in entries:
        for _ in range(e[5]):
            t, pos = cstr(data, pos)
            tags.append(t)
    names, acc = [], []
    pos = names_off
    for _ in range(L):
        t, pos = cstr(data, pos)
        names.append(t)
    pos = acc_off
    for _ in range(L):
        t, pos = cstr(data, pos)
        acc.append(t)
    for i, e in enumerate(entries):
        code = e[1].split(b"\0")[0].decode("ascii")
        out["locales"].append({
            "code": code,
            "region": e[2].split(b"\0")[0].decode("ascii"),
            "decimal_comma": e[3] != 0,
            "tags": tags[e[4]:e[4] + e[5]],
            "name": names[i],
            "accessible_name": acc[i],
        })
        offs = struct.unpack_from("<%dH" % K, data, e[0])
        out["strings"][code] = {k: cstr(data, e[0] + o)[0] for k, o in zip(keys, offs)}
    for i in range(A):
        a, t = struct.unpack_from("<4s4s", data, base + 8 * i)
        out["aliases"][a.decode("ascii")] = t.decode("ascii")
    pos = fonts_off
    while True:
        code, pos = cstr(data, pos)
        if not code:
            break
        fonts = []
        while True:
            f, pos = cstr(data, pos)
            if not f:
                break
            fonts.append(f)
        out["fonts"][code] = fonts
    return out


def main(argv):
    if len(argv) == 4 and argv[1] == "build":
        data = build(load_source(argv[2]))
        with open(argv[3], "wb") as f:
            f.write(data)
    elif len(argv) == 3 and argv[1] == "expect":
        json.dump(expected(load_source(argv[2])), sys.stdout, ensure_ascii=False)
    elif len(argv) == 3 and argv[1] == "read":
        with open(argv[2], "rb") as f:
            json.dump(read(f.read()), sys.stdout, ensure_ascii=False)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

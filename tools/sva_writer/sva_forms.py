#!/usr/bin/env python3
"""Stored forms of files inside archives: plain, one unit, sectors of every method, imploded,
enciphered (with and without the key adjusted by position and size) and with checksum tables.

store(form, name, data, position, sector) -> (stored bytes, block flags)
"""
import struct
import zlib

import sva_blocks
import sva_writer

M = 0xFFFFFFFF

# form: (flags, sector method) ; method None = stored raw, "implode-CD" = DCL implode, no method byte
FORMS = {
    "plain": 0x80000000,
    "unit": 0x81000200,
    "zlib": 0x80000200,
    "rle": 0x80000200,
    "rlezlib": 0x80000200,
    "raw": 0x80000200,
    "implode-c4": 0x80000100,
    "implode-c5": 0x80000100,
    "implode-c6": 0x80000100,
    "implode-u4": 0x80000100,
    "implode-u6": 0x80000100,
    "cipher": 0x80010200,
    "cipherkey": 0x80030200,
    "cipherimplode": 0x80010100,
    "checksum": 0x84000200,
    "checksum-empty": 0x84000200,
}


def implode_chain(data, coded, dict_bits):
    """DCL implode with a hash-chain match finder: quick enough for fixtures of many sectors."""
    window = 64 << dict_bits
    bits = sva_blocks.Bits()
    bits.put(coded, 8)
    bits.put(dict_bits, 8)
    heads = {}
    i, n = 0, len(data)

    def remember(k):
        if k + 2 < n:
            heads.setdefault(data[k:k + 3], []).append(k)

    while i < n:
        best_len, best_dist = 0, 0
        for start in reversed(heads.get(data[i:i + 3], [])[-48:]):
            dist = i - start
            if dist > window:
                break
            m = 0
            while m < 518 and i + m < n and data[start + m] == data[i + m]:
                m += 1
            if m > best_len:
                best_len, best_dist = m, dist
        if best_len >= 3:
            bits.put(1, 1)
            sva_blocks.put_length(bits, best_len)
            bits.code(sva_blocks.DIST[(best_dist - 1) >> dict_bits])
            bits.put((best_dist - 1) & ((1 << dict_bits) - 1), dict_bits)
            for k in range(i, i + best_len):
                remember(k)
            i += best_len
        else:
            bits.put(0, 1)
            if coded:
                bits.code(sva_blocks.LIT[data[i]])
            else:
                bits.put(data[i], 8)
            remember(i)
            i += 1
    bits.put(1, 1)
    sva_blocks.put_length(bits, 519)
    return bits.done()


def compress_sector(form, piece):
    """The stored bytes of one sector, raw when no method shortens it."""
    if form in ("zlib", "unit", "cipher", "cipherkey", "checksum", "checksum-empty"):
        out = b"\x02" + zlib.compress(piece, 9)
    elif form == "rle":
        out = b"\x20" + sva_blocks.rlezero(piece)
    elif form == "rlezlib":
        out = b"\x22" + zlib.compress(sva_blocks.rlezero(piece), 9)
    elif form.startswith("implode") or form == "cipherimplode":
        tag = form.split("-")[1] if "-" in form else "c4"
        out = implode_chain(piece, 1 if tag[0] == "c" else 0, int(tag[1]))
    else:
        out = piece
    return out if len(out) < len(piece) else piece


def file_key(name, position, size, flags):
    base = name.replace(b"/", b"\\").split(b"\\")[-1]
    key = sva_writer.name_hash(base, 3)
    if flags & 0x00020000:
        key = ((key + (position & M)) & M) ^ (size & M)
    return key


def adler0(data):
    s = zlib.adler32(data, 0) & M
    return s if s else 0xFFFFFFFF


def store(form, name, data, position, sector):
    flags = FORMS[form]
    if form == "plain" or not data:
        return bytes(data), flags
    if form == "unit":
        return compress_sector(form, data), flags
    n = (len(data) - 1) // sector + 1
    pieces = [compress_sector(form, data[i * sector:(i + 1) * sector]) for i in range(n)]
    enciphered = flags & 0x000F0000
    key = file_key(name, position, len(data), flags) if enciphered else 0
    if enciphered:
        pieces = [sva_writer.cipher(p, (key + i) & M) if len(p) > 3 else p for i, p in enumerate(pieces)]
    with_sums = form.startswith("checksum")
    words = n + 2 if with_sums else n + 1
    table = [4 * words]
    for p in pieces:
        table.append(table[-1] + len(p))
    tail = b""
    if with_sums:
        if form == "checksum-empty":
            table.append(table[-1])
        else:
            sums = b"".join(struct.pack("<I", adler0(p)) for p in pieces)
            packed = b"\x02" + zlib.compress(sums, 9)
            tail = packed if len(packed) < len(sums) else sums
            table.append(table[-1] + len(tail))
    head = struct.pack("<%dI" % len(table), *table)
    if enciphered:
        head = sva_writer.cipher(head, (key - 1) & M)
    return head + b"".join(pieces) + tail, flags


def content(kind, size, salt):
    """Source bytes: words with runs of zeros (compressible), or noise (kept raw)."""
    if kind == "noise":
        out, x = bytearray(), (salt * 2654435761 + 12345) & M
        for _ in range(size):
            x = (x * 1103515245 + 12345) & M
            out.append((x >> 16) & 0xFF)
        return bytes(out)
    words = [b"ostrel", b"vane", b"quill", b"amber", b"\x00" * 9, b"lumen", b"\n", b"tessera", b"\x00" * 40]
    out, x = bytearray(), salt + 7
    while len(out) < size:
        x = (x * 1103515245 + 12345) & M
        out += words[(x >> 16) % len(words)]
        out.append(0x20 + (x >> 8) % 90)
    return bytes(out[:size])

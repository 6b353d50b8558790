#!/usr/bin/env python3
"""Writes and applies binary patches for the archive library's tests, from the format alone.

  sva_patch.py make SRC DST OUT [--form chunked|old] [--xfrm BSD0|BSDP|COPY|CPOG|COUP]
                                [--lead] [--meta]
      a patch turning SRC into DST. chunked: "PTCH", "MD5_", "XFRM" chunks (--lead puts another chunk
      first); old: the 24-byte header. --meta puts the 28-byte patch metadata header in front.
  sva_patch.py apply PATCH SRC OUT    applies a patch (either form, with or without the metadata header)
  sva_patch.py forms SRC DST OUTDIR   every form at once: OUTDIR/<form>.patch and, applied, OUTDIR/<form>.out

The difference transform is a plain differ in the manner of BSDIFF40: matches found through an index of
short windows of the source, stretched while at least half the bytes agree; the bytes of a match are
stored as differences, the rest as extra bytes.
"""
import hashlib
import os
import struct
import sys
import zlib

WINDOW = 8


def _sm(v):
    """A 32-bit sign-magnitude number."""
    return struct.pack("<I", (-v) | 0x80000000 if v < 0 else v)


def _sm8(v):
    """The same in the low four of eight bytes, as the lengths of the header are stored."""
    return _sm(v) + b"\0\0\0\0"


def _unsm(b, at):
    v = struct.unpack_from("<I", b, at)[0]
    return -(v & 0x7FFFFFFF) if v & 0x80000000 else v & 0x7FFFFFFF


def _stretch(old, new, o, n):
    """How far a match starting at old[o], new[n] reaches: where agreeing less disagreeing bytes peak."""
    best, best_score, score, length = 0, 0, 0, 0
    limit = min(len(old) - o, len(new) - n)
    while length < limit:
        score += 1 if old[o + length] == new[n + length] else -1
        length += 1
        if score > best_score:
            best, best_score = length, score
        elif score < best_score - WINDOW:
            break
    return best


def difference_patch(old, new):
    index = {}
    for i in range(0, max(0, len(old) - WINDOW + 1)):
        index.setdefault(old[i:i + WINDOW], i)
    matches = []  # (new position, old position, length)
    n = 0
    while n + WINDOW <= len(new):
        o = index.get(new[n:n + WINDOW])
        if o is None:
            n += 1
            continue
        length = _stretch(old, new, o, n)
        matches.append((n, o, length))
        n += length
    control, diff, extra = bytearray(), bytearray(), bytearray()
    newpos, oldpos = 0, 0
    if not matches or matches[0][0] > 0:
        first = matches[0] if matches else (len(new), 0, 0)
        control += _sm(0) + _sm(first[0]) + _sm(first[1])
        extra += new[:first[0]]
        newpos, oldpos = first[0], first[1]
    for k, (n, o, length) in enumerate(matches):
        assert n == newpos and o == oldpos
        diff += bytes((new[n + i] - old[o + i]) & 0xFF for i in range(length))
        following = matches[k + 1] if k + 1 < len(matches) else (len(new), o + length, 0)
        copy = following[0] - (n + length)
        extra += new[n + length:following[0]]
        control += _sm(length) + _sm(copy) + _sm(following[1] - (o + length))
        newpos, oldpos = following[0], following[1]
    head = b"BSDIFF40" + _sm8(len(control)) + _sm8(len(diff)) + _sm8(len(new))
    return head + bytes(control) + bytes(diff) + bytes(extra)


def apply_difference(patch, old):
    assert patch[:8] == b"BSDIFF40"
    c, d, size = _unsm(patch, 8), _unsm(patch, 16), _unsm(patch, 24)
    ctrl, dif, ext = 32, 32 + c, 32 + c + d
    out = bytearray(size)
    newpos = oldpos = 0
    while newpos < size:
        add, copy, seek = _unsm(patch, ctrl), _unsm(patch, ctrl + 4), _unsm(patch, ctrl + 8)
        ctrl += 12
        for i in range(add):
            b = patch[dif + i]
            if 0 <= oldpos + i < len(old):
                b = (b + old[oldpos + i]) & 0xFF
            out[newpos + i] = b
        dif += add
        newpos += add
        out[newpos:newpos + copy] = patch[ext:ext + copy]
        ext += copy
        newpos += copy
        oldpos += add + seek
    return bytes(out)


def rle_encode(data, length_word=None):
    out = bytearray(struct.pack("<I", len(data) if length_word is None else length_word))
    i = 0
    while i < len(data):
        if data[i] == 0:
            j = i
            while j < len(data) and data[j] == 0 and j - i < 128:
                j += 1
            out.append(j - i - 1)
        else:
            j = i
            while j < len(data) and j - i < 128 and not (data[j] == 0 and j + 1 < len(data) and data[j + 1] == 0):
                j += 1
            out.append(0x80 | (j - i - 1))
            out += data[i:j]
        i = j
    return bytes(out)


def rle_decode(data, subtract=0):
    length = struct.unpack_from("<I", data, 0)[0] - subtract
    out = bytearray(length)
    at, i = 0, 4
    while i < len(data):
        b = data[i]
        i += 1
        n = min((b & 0x7F) + 1, length - at)
        if b & 0x80:
            n = min(n, len(data) - i)
            out[at:at + n] = data[i:i + n]
            i += n
        at += n
    return bytes(out)


def chunk(tag, body):
    return tag + struct.pack("<I", 8 + len(body)) + body


def make(src, dst, form="chunked", xfrm="BSD0", lead=False, meta=False):
    if xfrm in ("BSD0", "BSDP"):
        data = difference_patch(src, dst)
        if xfrm == "BSD0":
            data = rle_encode(data) if form == "chunked" else rle_encode(data, len(data) + 24)
    elif xfrm in ("COPY", "CPOG"):
        data = b"" if form == "chunked" else dst
    else:
        data = b""
    if form == "chunked":
        body = b""
        if lead:
            body += chunk(b"NOTE", b"invented leading chunk")
        body += b"PTCH" + struct.pack("<III", 0x0BADF00D, len(src), len(dst))
        body += chunk(b"MD5_", hashlib.md5(src).digest() + hashlib.md5(dst).digest())
        body += b"XFRM" + struct.pack("<I", 12 + len(data)) + xfrm.encode() + data
    else:
        code = {"COPY": 1, "BSDP": 2, "BSD0": 4, "CPOG": 16, "COUP": 32}[xfrm]
        body = struct.pack("<HBBIII", 24, 4, code, zlib.crc32(src), len(src), len(dst)) + b"\0" * 8 + data
    if meta:
        body = struct.pack("<III", 28, 0x80000000, len(body)) + hashlib.md5(body).digest() + body
    return body


def apply(patch, src):
    if len(patch) >= 28 and struct.unpack_from("<II", patch, 0) == (28, 0x80000000):
        patch = patch[28:]
    at = 0
    while at + 8 <= len(patch):
        tag, size = patch[at:at + 4], struct.unpack_from("<I", patch, at + 4)[0]
        if tag == b"PTCH":
            break
        at += size
    else:
        at = None
    if at is not None and patch[at:at + 4] == b"PTCH":
        while patch[at:at + 4] != b"XFRM":
            at += 16 if patch[at:at + 4] == b"PTCH" else struct.unpack_from("<I", patch, at + 4)[0]
        size = struct.unpack_from("<I", patch, at + 4)[0]
        tag, data = patch[at + 8:at + 12], patch[at + 12:at + size]
        if tag == b"COPY":
            return src
        if tag == b"BSD0":
            data = rle_decode(data)
        return apply_difference(data, src)
    code = patch[3]
    if code in (1, 16):
        return patch[24:]
    if code == 2:
        return apply_difference(patch[24:], src)
    return apply_difference(rle_decode(patch[24:], 24), src)


FORMS = {
    "chunked-bsd0": dict(form="chunked", xfrm="BSD0"),
    "chunked-bsdp-lead": dict(form="chunked", xfrm="BSDP", lead=True),
    "chunked-bsd0-meta": dict(form="chunked", xfrm="BSD0", meta=True),
    "old-bsd0": dict(form="old", xfrm="BSD0"),
    "old-bsdp": dict(form="old", xfrm="BSDP"),
    "old-cpog": dict(form="old", xfrm="CPOG"),
}


def main(argv):
    if argv[1] == "make":
        opts = {"form": "chunked", "xfrm": "BSD0", "lead": False, "meta": False}
        rest = argv[5:]
        i = 0
        while i < len(rest):
            if rest[i] in ("--form", "--xfrm"):
                opts[rest[i][2:]] = rest[i + 1]
                i += 2
            else:
                opts[rest[i][2:]] = True
                i += 1
        with open(argv[2], "rb") as f:
            src = f.read()
        with open(argv[3], "rb") as f:
            dst = f.read()
        with open(argv[4], "wb") as f:
            f.write(make(src, dst, **opts))
    elif argv[1] == "apply":
        with open(argv[2], "rb") as f:
            patch = f.read()
        with open(argv[3], "rb") as f:
            src = f.read()
        with open(argv[4], "wb") as f:
            f.write(apply(patch, src))
    elif argv[1] == "forms":
        with open(argv[2], "rb") as f:
            src = f.read()
        with open(argv[3], "rb") as f:
            dst = f.read()
        for name, opts in FORMS.items():
            patch = make(src, dst, **opts)
            with open(os.path.join(argv[4], name + ".patch"), "wb") as f:
                f.write(patch)
            with open(os.path.join(argv[4], name + ".out"), "wb") as f:
                f.write(apply(patch, src))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

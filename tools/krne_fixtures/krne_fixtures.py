#!/usr/bin/python3
"""Writes block-encoded (KRNE) test files from the format tables, independently of the C++ code.

Usage: krne_fixtures.py OUTDIR
       krne_fixtures.py encode ESPEC FRAME INFILE OUTFILE   (FRAME 0 or 1; prints the e-key in hex)
       krne_fixtures.py cuts AVERAGE INFILE                 (prints the content-defined block sizes)

For every case it writes OUTDIR/<name>.src (the decoded bytes) and OUTDIR/<name>.enc (the encoded
file), and lists the cases in OUTDIR/manifest.txt, one per line:
    file|<name>|<e-espec or empty>|<e-key hex>|<decoded size>|<header size, 0 for none>
    key|<key id hex>|<key hex>          (the keys a key getter should know)

Layout written (all integers big-endian):
    header:  "KRNE", u32 header size, u8 format (0x0F: 24-byte entries, 0x10: 40-byte entries),
             u24 block count, then per block: u32 encoded size, u32 decoded size, md5(encoded block)
             [, md5(decoded block) for 0x10]
    blocks:  'N' + data | 'Z' + zlib stream |
             'E', 8, key id (8), IV length n, IV (n), 'S', salsa20(inner block)
             with nonce = IV padded to 8 bytes, first 4 bytes XOR block index (little-endian)
    e-key:   md5(header) for block files, md5(whole file) for plain e-specs and the frame form
    frame:   "KRNE" + u32 0, then one block
"""

import hashlib
import os
import random
import struct
import sys
import zlib

from Cryptodome.Cipher import Salsa20

KEYS = {
    bytes.fromhex("a1a2a3a4a5a6a7a8"): bytes(range(16)),
    bytes.fromhex("0102030405060708"): bytes(range(100, 116)),
}
UNKNOWN_KEY_ID = bytes.fromhex("deadbeefdeadbeef")
UNKNOWN_KEY = bytes(16 * [7])


def md5(b):
    return hashlib.md5(b).digest()


def nonce(iv, index):
    n = bytearray(iv.ljust(8, b"\0"))
    for i in range(4):
        n[i] ^= (index >> (8 * i)) & 0xFF
    return bytes(n)


def salsa(key, iv, index, data):
    return Salsa20.new(key=key, nonce=nonce(iv, index)).encrypt(data)


def key_for(key_id):
    return KEYS.get(key_id, UNKNOWN_KEY)


def inner_block(codec, data):
    if codec == "n":
        return b"N" + data
    if codec == "z":
        return b"Z" + zlib.compress(data, 9)
    raise ValueError(codec)


def block(codec, data, index, enc=None):
    """enc = (key id, IV) wraps the inner block in an 'E' block."""
    inner = inner_block(codec, data)
    if enc is None:
        return inner
    key_id, iv = enc
    head = b"E" + bytes([8]) + key_id + bytes([len(iv)]) + iv + b"S"
    return head + salsa(key_for(key_id), iv, index, inner)


def header(entries, content_hashes):
    fmt = 0x10 if content_hashes else 0x0F
    size = 12 + len(entries) * (40 if content_hashes else 24)
    out = b"KRNE" + struct.pack(">I", size) + bytes([fmt]) + struct.pack(">I", len(entries))[1:]
    for enc_block, data in entries:
        out += struct.pack(">II", len(enc_block), len(data)) + md5(enc_block)
        if content_hashes:
            out += md5(data)
    return out


def source(rng, size):
    # Half text (compressible), half noise.
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\n", b" "]
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += b"".join(rng.choice(words) for _ in range(64))
        else:
            out += rng.randbytes(256)
    return bytes(out[:size])


def block_file(plan, data, content_hashes=False):
    """plan: list of (decoded size, codec, enc or None) covering data in order."""
    entries = []
    at = 0
    for index, (size, codec, enc) in enumerate(plan):
        piece = data[at:at + size]
        at += size
        entries.append((block(codec, piece, index, enc), piece))
    assert at == len(data), (at, len(data))
    head = header(entries, content_hashes)
    return head + b"".join(e for e, _ in entries), md5(head), len(head)


def fill(size, total, codec, enc=None):
    plan = [(size, codec, enc)] * (total // size)
    if total % size:
        plan.append((total % size, codec, enc))
    return plan


# ---- encoding under an e-espec, from the grammar and the chunker's cut rule ----

M64 = (1 << 64) - 1


def gear_tables():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gear_table"))
    import gear_table
    return gear_table.gear_mask(), gear_table.gear_mask_l()


def top_bits(n):
    if n <= 0:
        return 0
    return (M64 << (64 - min(n, 64))) & M64


def cut_sizes(data, average):
    """Block sizes of content-defined chunking over data."""
    gear, gear_l = gear_tables()
    minimum = average // 4
    maximum = min(average * 4, 0xFFFFFFFF)
    n = average.bit_length() - 1 if average >= 2 else 0
    mask_s, mask_l = top_bits(n + 2), top_bits(n - 2)
    mask_ss, mask_ls = (mask_s << 1) & M64, (mask_l << 1) & M64
    sizes = []
    at = 0
    total = len(data)
    while at < total:
        length = total - at
        cut = None
        if length > minimum:
            normal = min(average, length)
            end = min(maximum, length)
            h = 0
            i = 2 * (minimum // 2)
            for stop, ms, m in ((2 * (normal // 2), mask_ss, mask_s), (2 * (end // 2), mask_ls, mask_l)):
                while i < stop:
                    h = ((h << 2) + gear_l[data[at + i]]) & M64
                    if h & ms == 0 and i != 0:
                        cut = i
                        break
                    h = (h + gear[data[at + i + 1]]) & M64
                    if h & m == 0:
                        cut = i + 1
                        break
                    i += 2
                if cut is not None:
                    break
            if cut is None and maximum <= length:
                cut = maximum
        if cut is None:
            cut = length
        sizes.append(cut)
        at += cut
    return sizes


def split_top(text):
    """Splits on commas outside braces."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return [x.strip() for x in parts]


def args_of(espec):
    """'x:{a,b}' or 'x:a' -> ['a', 'b']; 'x' -> []."""
    if ":" not in espec:
        return []
    body = espec.split(":", 1)[1].strip()
    if body.startswith("{"):
        body = body[1:-1]
    return split_top(body)


def size_of(text):
    text = text.strip()
    mult = 1
    if text[-1] in "kK":
        mult, text = 1024, text[:-1]
    elif text[-1] in "mM":
        mult, text = 1024 * 1024, text[:-1]
    return int(text) * mult


def z_params(espec, size):
    level, bits = 9, 15
    args = args_of(espec)
    if args:
        level = int(args[0])
    if len(args) > 1:
        if args[1] == "sva":
            bits = 8
            while bits < 15 and size > (1 << bits):
                bits += 1
        else:
            bits = int(args[1])
    return level, bits


def codec(espec, data, codec_byte):
    letter = espec.strip()[0]
    if letter == "n":
        return (b"N" if codec_byte else b"") + data
    if letter == "z":
        level, bits = z_params(espec, len(data))
        c = zlib.compressobj(level, zlib.DEFLATED, bits)
        return (b"Z" if codec_byte else b"") + c.compress(data) + c.flush()
    raise ValueError(espec)


def encrypted(espec, data, index, codec_byte):
    key_hex, iv_hex, nested = args_of(espec)
    key_id, iv = bytes.fromhex(key_hex), bytes.fromhex(iv_hex)
    inner = codec(nested, data, codec_byte)
    head = b"E" + bytes([8]) + key_id + bytes([len(iv)]) + iv + b"S" if codec_byte else b""
    return head + salsa(key_for(key_id), iv, index, inner)


def encode_block(espec, data, index):
    if espec.strip().startswith("e"):
        return encrypted(espec, data, index, True)
    return codec(espec, data, True)


def block_plan(espec, total):
    """(sizes, nested e-espec per block, content hashes?) of a 'b' e-espec."""
    body = espec.strip()[2:].strip()
    items = split_top(body[1:-1]) if body.startswith("{") else [body]
    ich = False
    fixed, variable = [], None
    for item in items:
        if item == "ich":
            ich = True
            continue
        head, nested = item.split("=", 1)
        head = head.replace(" ", "")
        if head.endswith("**"):
            sizes = cut_sizes(DATA, size_of(head[:-2]))
            return sizes, [nested] * len(sizes), ich
        if "*" in head:
            size_text, count = head.split("*")
            if count:
                fixed.append((size_of(size_text), int(count), nested))
            else:
                variable = len(fixed)
                fixed.append((size_of(size_text) if size_text else 0, None, nested))
        else:
            fixed.append((size_of(head), 1, nested))
    rest = total - sum(s * c for s, c, _ in fixed if c is not None)
    sizes, nested_of = [], []
    for i, (s, c, nested) in enumerate(fixed):
        if c is None:
            if s == 0:
                runs = [rest] if rest else []
            else:
                runs = [s] * (rest // s) + ([rest % s] if rest % s else [])
        else:
            runs = [s] * c
        sizes += runs
        nested_of += [nested] * len(runs)
    return sizes, nested_of, ich


DATA = b""


def encode(espec, frame, data):
    global DATA
    DATA = data
    espec = espec.strip()
    if espec.startswith("b"):
        sizes, nested, ich = block_plan(espec, len(data))
        entries, at = [], 0
        for index, (size, n) in enumerate(zip(sizes, nested)):
            piece = data[at:at + size]
            at += size
            entries.append((encode_block(n, piece, index), piece))
        head = header(entries, ich)
        return head + b"".join(e for e, _ in entries), md5(head)
    if frame:
        out = b"KRNE\0\0\0\0" + encode_block(espec, data, 0)
    elif espec.startswith("e"):
        out = encrypted(espec, data, 0, False)
    else:
        out = codec(espec, data, False)
    return out, md5(out)


def main():
    if sys.argv[1] == "encode":
        espec, frame, src, dst = sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5]
        with open(src, "rb") as f:
            data = f.read()
        out, ekey = encode(espec, frame, data)
        with open(dst, "wb") as f:
            f.write(out)
        print(ekey.hex())
        return
    if sys.argv[1] == "cuts":
        with open(sys.argv[3], "rb") as f:
            data = f.read()
        print("\n".join(str(s) for s in cut_sizes(data, int(sys.argv[2]))))
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261218)
    lines = []
    ka = bytes.fromhex("a1a2a3a4a5a6a7a8")
    kb = bytes.fromhex("0102030405060708")
    iv8 = bytes.fromhex("1122334455667788")
    iv4 = bytes.fromhex("cafebabe")

    def emit(name, espec, data, encoded, ekey, header_size):
        with open(os.path.join(out, name + ".src"), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + ".enc"), "wb") as f:
            f.write(encoded)
        lines.append("file|%s|%s|%s|%d|%d" % (name, espec, ekey.hex(), len(data), header_size))

    def emit_blocks(name, espec, plan, data, content_hashes=False):
        encoded, ekey, hs = block_file(plan, data, content_hashes)
        emit(name, espec, data, encoded, ekey, hs)

    d = source(rng, 1000)
    emit_blocks("one_n", "b:{1000=n}", [(1000, "n", None)], d)
    d = source(rng, 5000)
    emit_blocks("one_z", "b:{*=z}", [(5000, "z", None)], d)

    d = source(rng, 600 * 1024)
    emit_blocks("fill_z", "b:256K*=z", fill(256 * 1024, len(d), "z"), d)

    d = source(rng, 40000)
    plan = [(4096, "n", None), (4096, "z", None), (4096, "n", (ka, iv8)), (4096, "z", (kb, iv4)),
            (8192, "z", (ka, iv8)), (40000 - 24576, "z", None)]
    espec = ("b:{4K=n,4K=z,4K=e:{a1a2a3a4a5a6a7a8,1122334455667788,n},4K=e:{0102030405060708,cafebabe,z},"
             "8K=e:{a1a2a3a4a5a6a7a8,1122334455667788,z},*=z}")
    emit_blocks("mixed", espec, plan, d)

    d = source(rng, 20000)
    plan = fill(3000, len(d), "z") + []
    plan = [(s, "z" if i % 3 else "n", (ka, iv8) if i % 2 else None) for i, (s, _, _) in enumerate(plan)]
    emit_blocks("mixed_ich", "b:{ich,3000*6=z,*=z}", plan, d, content_hashes=True)

    d = source(rng, 9000)
    emit_blocks("many_small", "b:{100*90=n}", [(100, "n", None)] * 90, d)

    d = source(rng, 70000)
    plan = [(16384, "z", (ka, iv8))] * 4 + [(70000 - 65536, "z", (ka, iv8))]
    emit_blocks("encrypted_all", "b:{16K*=e:{a1a2a3a4a5a6a7a8,1122334455667788,z}}", plan, d)

    d = source(rng, 3000)
    plan = [(1000, "n", None), (1000, "z", (UNKNOWN_KEY_ID, iv8)), (1000, "n", None)]
    emit_blocks("unknown_key", "b:{1000=n,1000=e:{deadbeefdeadbeef,1122334455667788,z},1000=n}", plan, d)

    # Plain e-specs: one stream, no codec byte, no header; the e-key is the MD5 of the file.
    d = source(rng, 3333)
    emit("plain_n", "n", d, d, md5(d), 0)
    z = zlib.compress(d, 9)
    emit("plain_z", "z", d, z, md5(z), 0)
    e = salsa(KEYS[ka], iv8, 0, z)
    emit("plain_e", "e:{a1a2a3a4a5a6a7a8,1122334455667788,z}", d, e, md5(e), 0)

    # The frame (V2 full-file) form: frame header, then one block with its codec byte.
    frame = b"KRNE" + b"\0\0\0\0"
    v = frame + block("z", d, 0)
    emit("v2_z", "", d, v, md5(v), 0)
    v = frame + block("n", d, 0)
    emit("v2_n", "", d, v, md5(v), 0)

    for key_id, key in KEYS.items():
        lines.append("key|%s|%s" % (key_id.hex(), key.hex()))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

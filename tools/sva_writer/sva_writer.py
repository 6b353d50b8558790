#!/usr/bin/env python3
"""Writes archive fixtures for the archive library's tests, from the format alone.

  sva_writer.py hashes NAMES OUT         one line per name: kind 0-3 hashes, packed-table hash, name check
  sva_writer.py cipher KEY HEX           the enciphered bytes as hex
  sva_writer.py tables SEED OUTDIR       random packed block and hash tables: bet.bin, het.bin, model.json
  sva_writer.py archive OUT MODEL [options]   an archive file and its JSON model
  sva_writer.py restore ARCHIVE OUT HEADERPOS HEADERLEN TAILPOS TAILLEN
                                         a restore point of those two regions of the archive file

Archive options: --version N (0-3), --v2-68 (a version-2 header of 68 bytes), --prefix N (other bytes
first, the archive at the next 512-byte boundary), --userdata (a user-data header in front),
--twice (two archives back to back), --high (a file past 4 GiB: a sparse file and a high-block table),
--het (packed tables too, version 3), --md5chunk N (version 3: MD5 lists and table MD5s),
--bad-header-md5 (version 3: a wrong header MD5), --hash-zero (hash table position 0),
--small (short file contents, for fuzzing seeds), --forms (files of every stored form), --salt N (other
contents), --sector-shift N (sectors of 512 << N bytes, default 3), --delete NAME (a delete marker; may
repeat), --extra NAME (one more sectored file; may repeat), --sign PEM (a strong signature block
after the first archive's end, signed with that key in python; the file ends with the block),
--sign-name NAME (the name signed with it), --huge (an entry of 5 GiB that is never
stored, and a sectored entry whose file size asks for a table its stored bytes cannot hold), --dump DIR (every file's source bytes into DIR, listed in the model's "files").
"""
import hashlib
import json
import os
import random
import struct
import sys

M = 0xFFFFFFFF


def _scramble():
    words = []
    for i in range(1284):
        d = hashlib.md5(("sva-scramble-%d" % i).encode()).digest()
        words.append(struct.unpack("<I", d[:4])[0])
    return words


T = _scramble()
CIPHER_START, CIPHER_ADD, HASH_KEY, BLOCK_KEY = T[1280], T[1281], T[1282], T[1283]


def name_hash(name, kind):
    a, b = 0x7FED7FED, 0xEEEEEEEE
    for ch in name:
        c = ch
        if 0x61 <= c <= 0x7A:
            c -= 0x20
        elif c == 0x2F:
            c = 0x5C
        a = T[256 * kind + c] ^ ((a + b) & M)
        b = (c + a + b + ((b << 5) & M) + 3) & M
    return a


def name_check(name):
    return (name_hash(name, 2) << 32) | name_hash(name, 1)


def cipher(data, key, decrypt=False):
    out = bytearray(data)
    s = CIPHER_START
    for i in range(len(out) // 4):
        s = (s + T[1024 + (key & 0xFF)]) & M
        w = struct.unpack_from("<I", out, 4 * i)[0]
        o = w ^ ((key + s) & M)
        struct.pack_into("<I", out, 4 * i, o)
        key = (((((~key) & M) << 21) & M) + CIPHER_ADD) & M | (key >> 11)
        plain = o if decrypt else w
        s = (plain + s + ((s << 5) & M) + 3) & M
    return bytes(out)


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def hashlittle2(key, pc, pb):
    length = len(key)
    a = b = c = (0xDEADBEEF + length + pc) & M
    c = (c + pb) & M
    i = 0
    while length > 12:
        a = (a + struct.unpack_from("<I", key, i)[0]) & M
        b = (b + struct.unpack_from("<I", key, i + 4)[0]) & M
        c = (c + struct.unpack_from("<I", key, i + 8)[0]) & M
        a = (a - c) & M; a ^= _rot(c, 4); c = (c + b) & M
        b = (b - a) & M; b ^= _rot(a, 6); a = (a + c) & M
        c = (c - b) & M; c ^= _rot(b, 8); b = (b + a) & M
        a = (a - c) & M; a ^= _rot(c, 16); c = (c + b) & M
        b = (b - a) & M; b ^= _rot(a, 19); a = (a + c) & M
        c = (c - b) & M; c ^= _rot(b, 4); b = (b + a) & M
        length -= 12
        i += 12
    if length == 0:
        return c, b
    tail = key[i:i + length] + b"\0" * (12 - length)
    a = (a + struct.unpack_from("<I", tail, 0)[0]) & M
    b = (b + struct.unpack_from("<I", tail, 4)[0]) & M
    c = (c + struct.unpack_from("<I", tail, 8)[0]) & M
    c ^= b; c = (c - _rot(b, 14)) & M
    a ^= c; a = (a - _rot(c, 11)) & M
    b ^= a; b = (b - _rot(a, 25)) & M
    c ^= b; c = (c - _rot(b, 16)) & M
    a ^= c; a = (a - _rot(c, 4)) & M
    b ^= a; b = (b - _rot(a, 14)) & M
    c ^= b; c = (c - _rot(b, 24)) & M
    return c, b


def packed_hash(name):
    text = bytearray()
    for ch in name[:259]:
        if 0x41 <= ch <= 0x5A:
            ch += 0x20
        elif ch == 0x2F:
            ch = 0x5C
        text.append(ch)
    c, b = hashlittle2(bytes(text), 2, 1)
    return (b << 32) | c


def bitlen(v):
    return v.bit_length()


class Bits:
    def __init__(self, nbits, fill=0):
        self.n = nbits
        self.v = 0 if fill == 0 else (1 << (((nbits + 7) // 8) * 8)) - 1

    def write(self, off, width, value):
        mask = ((1 << width) - 1) << off
        self.v = (self.v & ~mask) | ((value << off) & mask)

    def read(self, off, width):
        return (self.v >> off) & ((1 << width) - 1)

    def tobytes(self):
        nb = (self.n + 7) // 8
        return self.v.to_bytes(nb, "little") if nb else b""


def bet_body(blocks, hash_checks, check_bits):
    """blocks: list of (position, csize, fsize, flags)."""
    flags = []
    for b in blocks:
        if b[3] not in flags:
            flags.append(b[3])
    wp = bitlen(max([b[0] for b in blocks] + [0]))
    wf = bitlen(max([b[2] for b in blocks] + [0]))
    wc = bitlen(max([b[1] for b in blocks] + [0]))
    wi = bitlen(len(flags)) if len(flags) >= 2 else 0
    op, of, oc, oi = 0, wp, wp + wf, wp + wf + wc
    oe = oi + wi
    per = oe
    n = len(blocks)
    ent = Bits(n * per)
    for i, b in enumerate(blocks):
        base = i * per
        ent.write(base + op, wp, b[0])
        ent.write(base + of, wf, b[2])
        ent.write(base + oc, wc, b[1])
        if wi:
            ent.write(base + oi, wi, flags.index(b[3]))
    hc = Bits(n * check_bits)
    for i, v in enumerate(hash_checks):
        hc.write(i * check_bits, check_bits, v)
    eb, hb = ent.tobytes(), hc.tobytes()
    total = 76 + 4 * len(flags) + len(eb) + len(hb)
    head = struct.pack("<19I", total, n, 0, per, op, of, oc, oi, oe, wp, wf, wc, wi, 0,
                       check_bits, 0, check_bits, len(hb), len(flags))
    return head + b"".join(struct.pack("<I", f) for f in flags) + eb + hb


def het_body(names, indices, n, key_width=64):
    """names[i] is stored with entry number indices[i]; returns (body, hash checks by entry)."""
    slots = n * 100 // 75
    isize = bitlen(n)
    mask = (1 << key_width) - 1
    top = 1 << (key_width - 1)
    name_bytes = bytearray(slots)
    idx = Bits(slots * isize, 1)
    checks = [0] * n
    for name, entry in zip(names, indices):
        key = (packed_hash(name) & mask) | top
        nb = key >> (key_width - 8)
        chk = key & (mask >> 8)
        s = key % slots
        while name_bytes[s]:
            s = (s + 1) % slots
        idx.write(s * isize, isize, entry)
        name_bytes[s] = nb
        checks[entry] = chk
    ib = idx.tobytes()
    total = 32 + slots + len(ib)
    head = struct.pack("<8I", total, n, slots, key_width, isize, 0, isize, len(ib))
    return head + bytes(name_bytes) + ib, checks


def md5_list(data, chunk):
    out = b""
    for i in range(0, len(data), chunk):
        out += hashlib.md5(data[i:i + chunk]).digest()
    return out


FILES = [
    (b"data\\alpha.txt", 0x80000000, 100, 0, 0),
    (b"data\\beta.bin", 0x80000200, 3000, 0, 0),
    (b"Sounds/Gamma.ogg", 0x80000000, 70000, 0, 0),
    (b"delta\\(patch_metadata)", 0x80100000, 20, 0, 0),
    (b"epsilon", 0x80000000, 0, 0, 0),
    (b"zeta\\eta\\theta.dat", 0x80000000, 513, 0x409, 1),
]


# Files of every stored form (--forms): name, form, content kind, size in sectors (+ extra bytes).
FORM_FILES = [
    (b"forms\\plain.bin", "plain", "words", 2, 77),
    (b"forms\\unit.bin", "unit", "words", 2, 901),
    (b"forms\\zlib.bin", "zlib", "words", 5, 123),
    (b"forms\\even.bin", "zlib", "words", 3, 0),
    (b"forms\\rle.bin", "rle", "words", 3, 5),
    (b"forms\\rlezlib.bin", "rlezlib", "words", 3, 2049),
    (b"forms\\raw.bin", "raw", "noise", 2, 17),
    (b"forms\\mixed.bin", "zlib", "mixed", 4, 3),
    (b"forms\\implode-c4.bin", "implode-c4", "words", 2, 300),
    (b"forms\\implode-c5.bin", "implode-c5", "words", 2, 11),
    (b"forms\\implode-c6.bin", "implode-c6", "words", 1, 1000),
    (b"forms\\implode-u4.bin", "implode-u4", "words", 1, 999),
    (b"forms\\implode-u6.bin", "implode-u6", "mixed", 2, 1),
    (b"forms\\cipher.bin", "cipher", "words", 3, 7),
    (b"forms\\cipherkey.bin", "cipherkey", "words", 3, 2),
    (b"forms\\cipherimplode.bin", "cipherimplode", "words", 2, 3),
    (b"forms\\checksum.bin", "checksum", "words", 4, 100),
    (b"forms\\checksum-empty.bin", "checksum-empty", "words", 2, 9),
    (b"forms\\tiny.bin", "cipher", "words", 0, 3),
    (b"forms\\long.bin", "zlib", "words", 9, 50),
]


def file_list(opts, salt):
    """(name, form, data, locale, platform, fixed position or None) for every file but the listfile."""
    import sva_forms
    sector = 512 << opts["sector_shift"]
    out = []
    for i, (name, flags, size, loc, plat) in enumerate(FILES):
        if opts["small"]:
            size %= 97
        form = "zlib" if flags & 0x200 else "plain"
        data = bytes(((i * 7 + k * 13 + salt) & 0xFF) for k in range(size))
        out.append([name, form, data, loc, plat, flags])
    if opts["forms"]:
        for k, (name, form, kind, sectors, extra) in enumerate(FORM_FILES):
            if opts["small"]:
                sectors, extra = min(sectors, 3), extra % 97
            size = sectors * sector + extra
            if kind == "mixed":
                data = b"".join(sva_forms.content("noise" if j % 2 else "words", min(sector, size - j * sector),
                                                  salt + j) for j in range((size + sector - 1) // sector))
            else:
                data = sva_forms.content(kind, size, salt * 31 + k)
            out.append([name, form, data, 0, 0, None])
    for name in opts["extra"]:
        out.append([name.encode(), "zlib", sva_forms.content("words", 5000 + len(name), salt), 0, 0, None])
    # A delete marker takes the place of a file of the same name.
    return [f for f in out if f[0].decode() not in opts["delete"]]


def build_archive(opts, salt):
    """Bytes of one archive (sparse gaps as None runs) and its model."""
    import sva_forms
    version = opts["version"]
    high = opts["high"]
    het = opts["het"]
    chunk = opts["md5chunk"]
    sector = 512 << opts["sector_shift"]
    hsize = {0: 32, 1: 44, 2: 68 if opts["v2_68"] else 44, 3: 208}[version]
    files = file_list(opts, salt)
    markers = [m.encode() for m in opts["delete"]]
    names = [f[0] for f in files] + markers + ([b"huge\\five.bin", b"huge\\liar.bin", b"huge\\unit.bin", b"huge\\uneven.bin"] if opts["huge"] else []) + [b"(listfile)"]
    listfile = b"".join(n + b"\r\n" for n in names if n != b"(listfile)")
    locales = [f[3] for f in files] + [0] * (len(names) - len(files))
    platforms = [f[4] for f in files] + [0] * (len(names) - len(files))

    chunks = {}  # position -> bytes
    pos = 512 if hsize <= 512 else 512
    blocks = []
    sources = []
    for i, (name, form, data, _, _, fixed) in enumerate(files + [[b"(listfile)", "plain", listfile, 0, 0, None]]):
        p = 0x100000100 if high and i == 2 else pos
        stored, flags = sva_forms.store(form, name, data, p, sector)
        if fixed is not None:
            flags = fixed
        chunks[p] = stored + (md5_list(stored, chunk) if chunk else b"")
        blocks.append((p, len(stored), len(data), flags))
        sources.append(data)
        if not (high and i == 2):
            pos += len(chunks[p]) + 16
    listfile_block = blocks.pop()
    listfile_data = sources.pop()
    for name in markers:
        blocks.append((pos, 0, 0, 0x82000000))
        sources.append(None)
    if opts["huge"]:
        blocks.append((512, 5 << 30, 5 << 30, 0x80000000))
        sources.append(None)
        # A sectored entry whose file size asks for a table far larger than its stored bytes, and a
        # one-unit entry whose size no method could give from its stored bytes.
        blocks.append((512, 64, 0xFFFFFFF0, 0x80000200))
        sources.append(None)
        blocks.append((512, 64, 0xFFFFFF00, 0x81000200))
        sources.append(None)
        # Stored as it is, yet its stored and file sizes differ.
        blocks.append((512, 10, 20, 0x80000000))
        sources.append(None)
    blocks.append(listfile_block)
    sources.append(listfile_data)
    end = max(p + len(d) for p, d in chunks.items())
    pos = (end + 15) & ~15

    n = len(blocks)
    hash_count = 16
    while hash_count < 2 * len(names):
        hash_count *= 2
    table = [None] * hash_count
    hash_model = [[0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFFFFFFFF] for _ in range(hash_count)]
    for i, name in enumerate(names):
        s = name_hash(name, 0) & (hash_count - 1)
        while table[s] is not None:
            s = (s + 1) & (hash_count - 1)
        chk = name_check(name)
        table[s] = i
        hash_model[s] = [chk & M, chk >> 32, locales[i], platforms[i], i]
    hash_bytes = b"".join(struct.pack("<IIHBBI", e[0], e[1], e[2], e[3], 0, e[4]) for e in hash_model)
    # Sizes past 32 bits live in the packed block table only.
    block_bytes = b"".join(struct.pack("<IIII", b[0] & M, b[1] & M, b[2] & M, b[3]) for b in blocks)
    high_bytes = b"".join(struct.pack("<H", (b[0] >> 32) & 0xFFFF) for b in blocks)

    hdr = bytearray(208)
    het_pos = bet_pos = het_size = bet_size = 0
    if het:
        hb, checks = het_body(names, list(range(n)), n)
        stored = struct.pack("<4sII", b"HET\x1a", 1, len(hb)) + cipher(hb, HASH_KEY)
        het_pos, het_size = pos, len(stored)
        chunks[pos] = stored + (md5_list(stored, chunk) if chunk else b"")
        pos += len(chunks[pos])
        bb = bet_body(blocks, checks, 56)
        stored_b = struct.pack("<4sII", b"BET\x1a", 1, len(bb)) + cipher(bb, BLOCK_KEY)
        bet_pos, bet_size = pos, len(stored_b)
        chunks[pos] = stored_b + (md5_list(stored_b, chunk) if chunk else b"")
        pos += len(chunks[pos])
        struct.pack_into("<16s", hdr, 0xB0, hashlib.md5(stored).digest())
        struct.pack_into("<16s", hdr, 0xA0, hashlib.md5(stored_b).digest())
    hash_pos = pos
    enc_hash = cipher(hash_bytes, HASH_KEY)
    chunks[hash_pos] = enc_hash
    block_pos = hash_pos + len(enc_hash)
    enc_block = cipher(block_bytes, BLOCK_KEY)
    chunks[block_pos] = enc_block
    hi_pos = 0
    end = block_pos + len(enc_block)
    if high:
        hi_pos = end
        chunks[hi_pos] = high_bytes
        end = hi_pos + len(high_bytes)

    struct.pack_into("<4sIIHH", hdr, 0, b"SVA\x1a", hsize, end & M, version, opts["sector_shift"])
    struct.pack_into("<IIII", hdr, 0x10, 0 if opts["hash_zero"] else hash_pos & M, block_pos & M, hash_count, n)
    if version >= 1:
        struct.pack_into("<QHH", hdr, 0x20, hi_pos, (hash_pos >> 32) & 0xFFFF, (block_pos >> 32) & 0xFFFF)
    if version >= 2:
        struct.pack_into("<QQQ", hdr, 0x2C, end, bet_pos, het_pos)
    if version >= 3:
        struct.pack_into("<QQQQQI", hdr, 0x44, len(enc_hash), len(enc_block), len(high_bytes) if high else 0,
                         het_size, bet_size, chunk)
        struct.pack_into("<16s16s16s", hdr, 0x70, hashlib.md5(enc_block).digest(), hashlib.md5(enc_hash).digest(),
                         hashlib.md5(high_bytes).digest() if high else b"\0" * 16)
        digest = hashlib.md5(bytes(hdr[:192])).digest()
        if opts["bad_header_md5"]:
            digest = bytes(b ^ 0xFF for b in digest)
        hdr[0xC0:0xD0] = digest
    chunks[0] = bytes(hdr[:hsize])
    if version == 0:
        # Bytes after a version-0 header are not part of it.
        chunks[0] = bytes(hdr[:32]) + b"\xAB" * 12

    model = {
        "version": 1 if version == 2 else version,
        "size": end,
        "hash": hash_model,
        "blocks": [list(b) for b in blocks],
        "names": [n.decode() for n in names],
        "listfile": listfile.decode(),
        "packed": bool(het),
        "sector": sector,
    }
    if opts["dump"]:
        files_model = []
        for i, data in enumerate(sources):
            if data is None:
                continue
            src = os.path.join(opts["dump"], "a%d_%d.bin" % (salt, i))
            with open(src, "wb") as f:
                f.write(data)
            files_model.append({"name": names[i].decode(), "index": i, "size": len(data), "source": src,
                                "flags": blocks[i][3], "locale": locales[i], "platform": platforms[i]})
        model["files"] = files_model
    return chunks, end, model


def write_chunks(f, base, chunks):
    for p in sorted(chunks):
        f.seek(base + p)
        f.write(chunks[p])


def sign_archive(f, model, pem, name):
    """Appends "NGIS" and the signature of the archive's bytes and the name at the archive's end."""
    import hashlib as _h
    import sva_bignum
    n, _, d = sva_bignum.rsa_key(pem)
    length = (n.bit_length() + 7) // 8
    start, end = model["start"], model["start"] + model["size"]
    f.seek(start)
    body = f.read(end - start)
    s = pow(sva_bignum.padded(_h.sha1(body + name.encode()).digest(), length), d, n)
    f.seek(end)
    f.write(sva_bignum.MAGIC + s.to_bytes(length, "little"))
    f.truncate(end + 4 + length)
    model["signature"] = end


def cmd_archive(args):
    out, model_path = args[0], args[1]
    opts = {"version": 1, "v2_68": False, "prefix": 0, "userdata": False, "twice": False, "high": False,
            "het": False, "md5chunk": 0, "bad_header_md5": False, "hash_zero": False, "small": False,
            "forms": False, "salt": 0, "sector_shift": 3, "delete": [], "extra": [], "dump": None, "huge": False,
            "sign": None, "sign_name": ""}
    i = 2
    while i < len(args):
        a = args[i]
        if a in ("--version", "--prefix", "--md5chunk", "--salt", "--sector-shift"):
            opts[a[2:].replace("-", "_")] = int(args[i + 1])
            i += 2
            continue
        if a in ("--delete", "--extra"):
            opts[a[2:]].append(args[i + 1])
            i += 2
            continue
        if a in ("--dump", "--sign", "--sign-name"):
            opts[a[2:].replace("-", "_")] = args[i + 1]
            i += 2
            continue
        opts[a[2:].replace("-", "_")] = True
        i += 1
    if opts["het"] and opts["version"] < 3:
        opts["version"] = 3
    archives = []
    with open(out, "w+b") as f:
        base = 0
        if opts["prefix"]:
            f.write(bytes((k * 31) & 0xFF for k in range(opts["prefix"])))
            base = (opts["prefix"] + 511) & ~511
        user = None
        if opts["userdata"]:
            user = {"position": base + 12, "size": 300}
            f.seek(base)
            f.write(struct.pack("<4sII", b"SVA\x1b", 300, 0x600) + b"\x55" * 300)
            base += 0x600
        count = 2 if opts["twice"] else 1
        for k in range(count):
            chunks, size, model = build_archive(opts, k + opts["salt"])
            write_chunks(f, base, chunks)
            model["start"] = base
            if user and k == 0:
                model["userdata"] = user
            archives.append(model)
            base = (base + size + 511) & ~511
        f.truncate(max(f.tell(), base))
        if opts["sign"]:
            sign_archive(f, archives[0], opts["sign"], opts["sign_name"])
    with open(model_path, "w") as m:
        json.dump({"archives": archives}, m)


def cmd_hashes(args):
    with open(args[0], "rb") as f:
        names = f.read().split(b"\n")
    with open(args[1], "w") as o:
        for n in names:
            if not n:
                continue
            o.write("%08x %08x %08x %08x %016x %016x\n" % (name_hash(n, 0), name_hash(n, 1), name_hash(n, 2),
                                                         name_hash(n, 3), packed_hash(n), name_check(n)))


def cmd_tables(args):
    rng = random.Random(int(args[0]))
    outdir = args[1]
    n = rng.randint(1, 400)
    pw, sw = rng.randint(1, 48), rng.randint(0, 40)
    flagset = [0x80000000 | rng.randrange(1 << 24) for _ in range(rng.randint(1, 5))]
    blocks = []
    for _ in range(n):
        size = rng.randrange(1 << sw) if sw else 0
        blocks.append((rng.randrange(1 << pw), rng.randint(0, size), size, rng.choice(flagset)))
    names = [("dir%d\\file_%d_%x.dat" % (i % 7, i, rng.randrange(1 << 30))).encode() for i in range(n)]
    order = list(range(n))
    rng.shuffle(order)
    hb, checks = het_body(names, order, n)
    bb = bet_body(blocks, checks, 56)
    with open(os.path.join(outdir, "het.bin"), "wb") as f:
        f.write(hb)
    with open(os.path.join(outdir, "bet.bin"), "wb") as f:
        f.write(bb)
    with open(os.path.join(outdir, "model.json"), "w") as f:
        json.dump({"blocks": [list(b) for b in blocks], "names": [x.decode() for x in names], "entries": order}, f)


def cmd_restore(args):
    """Restore-point file: the two regions' places, their bytes, and the MD5 of all of it."""
    archive, out = args[0], args[1]
    hpos, hlen, tpos, tlen = (int(a, 0) for a in args[2:6])
    with open(archive, "rb") as f:
        f.seek(hpos)
        header = f.read(hlen)
        f.seek(tpos)
        tail = f.read(tlen)
    if len(header) != hlen or len(tail) != tlen:
        sys.exit("regions past the archive file's end")
    body = struct.pack("<QIIQII", hpos, hlen, 0, tpos, tlen, 0) + header + tail
    with open(out, "wb") as f:
        f.write(body + hashlib.md5(body).digest())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "hashes":
        cmd_hashes(args)
    elif cmd == "cipher":
        sys.stdout.write(cipher(bytes.fromhex(args[1]), int(args[0], 0)).hex() + "\n")
    elif cmd == "tables":
        cmd_tables(args)
    elif cmd == "archive":
        cmd_archive(args)
    elif cmd == "restore":
        cmd_restore(args)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()

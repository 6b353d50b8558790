#!/usr/bin/env python3
"""The legacy archive format's name hash and word cipher, written from the format's description.

    sva_crypt.py hash <names file>            one line per name: kind0 kind1 kind2 kind3 check (hex)
    sva_crypt.py encrypt <key> <in> <out>     enciphers a file (whole little-endian words)
    sva_crypt.py decrypt <key> <in> <out>
    sva_crypt.py constants                    the cipher start value, key addend and the two table keys
"""
import hashlib
import struct
import sys


def _word(i):
    return struct.unpack("<I", hashlib.md5(("sva-scramble-%d" % i).encode()).digest()[:4])[0]


WORDS = [_word(i) for i in range(1284)]
TABLE = WORDS[:1280]
START, ADDEND, HASH_TABLE_KEY, BLOCK_TABLE_KEY = WORDS[1280:1284]
M = 0xFFFFFFFF


def name_byte(c):
    if ord("a") <= c <= ord("z"):
        return c - 32
    if c == ord("/"):
        return ord("\\")
    return c


def name_hash(name, kind):
    a, b = 0x7FED7FED, 0xEEEEEEEE
    for byte in name:
        c = name_byte(byte)
        a = TABLE[256 * kind + c] ^ ((a + b) & M)
        b = (c + a + b + (b << 5) + 3) & M
    return a


def name_check(name):
    return name_hash(name, 2) << 32 | name_hash(name, 1)


def cipher(data, key, decrypt):
    out = bytearray(data)
    s = START
    for i in range(0, len(data) - len(data) % 4, 4):
        s = (s + TABLE[1024 + (key & 0xFF)]) & M
        word = struct.unpack_from("<I", data, i)[0]
        new = word ^ ((key + s) & M)
        struct.pack_into("<I", out, i, new)
        key = ((((~key & M) << 21) + ADDEND) & M) | (key >> 11)
        clear = new if decrypt else word
        s = (clear + s + (s << 5) + 3) & M
    return bytes(out)


def main(argv):
    if argv[1] == "hash":
        with open(argv[2], "rb") as f:
            for line in f.read().split(b"\n"):
                if not line:
                    continue
                print(" ".join("%08x" % name_hash(line, k) for k in range(4)), "%016x" % name_check(line))
    elif argv[1] in ("encrypt", "decrypt"):
        key = int(argv[2], 0)
        with open(argv[3], "rb") as f:
            data = f.read()
        with open(argv[4], "wb") as f:
            f.write(cipher(data, key, argv[1] == "decrypt"))
    elif argv[1] == "constants":
        print("%08x %08x %08x %08x" % (START, ADDEND, HASH_TABLE_KEY, BLOCK_TABLE_KEY))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

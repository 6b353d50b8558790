#!/usr/bin/python3
"""Content-key files and Salsa20 key streams for tests, written from the file layout alone.

    kestrin_fixture.py write PATH KEYHEX [LENGTH] [bad]   a key file: 16 key bytes, then the first
                                                           4 bytes of their MD5 (cut or padded to
                                                           LENGTH; "bad" flips a check byte)
    kestrin_fixture.py read PATH                          prints the key of a valid file, else fails
    kestrin_fixture.py stream KEYHEX NONCEHEX LENGTH      prints LENGTH key-stream bytes from
                                                           block 0, as hex
"""
import hashlib
import sys


def write(path, key_hex, length=20, bad=False):
    key = bytes.fromhex(key_hex)
    check = bytearray(hashlib.md5(key).digest()[:4])
    if bad:
        check[0] ^= 0x01
    data = (key + bytes(check) + bytes(64))[:length]
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    data = open(path, "rb").read()
    if len(data) != 20 or hashlib.md5(data[:16]).digest()[:4] != data[16:]:
        sys.exit(1)
    print(data[:16].hex())


def stream(key_hex, nonce_hex, length):
    from Cryptodome.Cipher import Salsa20
    cipher = Salsa20.new(key=bytes.fromhex(key_hex), nonce=bytes.fromhex(nonce_hex))
    print(cipher.encrypt(bytes(length)).hex())


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 20,
              len(sys.argv) > 5 and sys.argv[5] == "bad")
    elif cmd == "read":
        read(sys.argv[2])
    elif cmd == "stream":
        stream(sys.argv[2], sys.argv[3], int(sys.argv[4]))

#!/usr/bin/env python3
"""Reads an archive from the format alone and describes it as JSON, for checking archives that the
library wrote.

  sva_reader.py ARCHIVE OUT     OUT: {"version", "sectorSize", "listfile": [names in stored order],
                                "files": {name: md5 hex}, "attributes": section flags or null,
                                "het": bool, "bet": bool, "hashEntries", "blockEntries",
                                "userDataSize": size field or null, "userData": hex of its bytes or null}
"""
import hashlib
import json
import struct
import sys
import zlib

import sva_writer

M = 0xFFFFFFFF


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


class Archive:
    def __init__(self, data):
        self.data = data
        start = 0
        self.user_data = None
        if data[:4] == b"SVA\x1b":
            start = u32(data, 8)
            self.user_data = data[12:12 + u32(data, 4)]
        if data[start:start + 4] != b"SVA\x1a":
            raise ValueError("no archive header")
        self.start = start
        h = data[start:start + 208]
        self.version = u16(h, 0x0C)
        self.sector = 512 << u16(h, 0x0E)
        hash_pos = u32(h, 0x10) | (u16(h, 0x28) << 32 if self.version >= 1 else 0)
        block_pos = u32(h, 0x14) | (u16(h, 0x2A) << 32 if self.version >= 1 else 0)
        self.nh, self.nb = u32(h, 0x18), u32(h, 0x1C)
        self.het = self.version >= 3 and u64(h, 0x3C) != 0
        self.bet = self.version >= 3 and u64(h, 0x34) != 0
        raw = sva_writer.cipher(data[start + hash_pos:start + hash_pos + 16 * self.nh], sva_writer.HASH_KEY, True)
        self.hashes = [struct.unpack_from("<IIHBBI", raw, 16 * i) for i in range(self.nh)]
        raw = sva_writer.cipher(data[start + block_pos:start + block_pos + 16 * self.nb], sva_writer.BLOCK_KEY, True)
        self.blocks = [list(struct.unpack_from("<IIII", raw, 16 * i)) for i in range(self.nb)]
        hi = u64(h, 0x20) if self.version >= 1 else 0
        if hi:
            for i in range(self.nb):
                self.blocks[i][0] |= u16(data, start + hi + 2 * i) << 32

    def find(self, name):
        mask = self.nh - 1
        slot = sva_writer.name_hash(name, 0) & mask
        check = sva_writer.name_check(name)
        for _ in range(self.nh):
            c1, c2, _, _, _, index = self.hashes[slot]
            if index == 0xFFFFFFFF:
                return None
            if index != 0xFFFFFFFE and ((c2 << 32) | c1) == check:
                return self.blocks[index]
            slot = (slot + 1) & mask
        return None

    @staticmethod
    def unpack(stored, expected):
        if len(stored) >= expected:
            return stored[:expected]
        if stored[0] == 0x02:
            out = zlib.decompress(stored[1:])
        else:
            raise ValueError("method %#x" % stored[0])
        if len(out) != expected:
            raise ValueError("sector of %d bytes, %d expected" % (len(out), expected))
        return out

    def read(self, name):
        e = self.find(name)
        if e is None:
            return None
        pos, stored, size, flags = e
        if flags & 0x000F0000:
            raise ValueError("enciphered entry")
        if not flags & 0x80000000 or flags & 0x02000000:
            return None
        base = self.start + pos
        body = self.data[base:base + stored]
        if len(body) != stored:
            raise ValueError("entry past the file's end")
        if size == 0:
            return b""
        if flags & 0x01000000:
            return self.unpack(body, size)
        if not flags & 0xFF00:
            return body[:size]
        n = (size - 1) // self.sector + 1
        table = struct.unpack_from("<%dI" % (n + 1), body, 0)
        if table[0] != 4 * n + 8 or table[n] > stored:
            raise ValueError("bad sector table")
        end = u32(body, 4 * (n + 1))
        if end != stored or end < table[n]:
            raise ValueError("checksum table does not end the file")
        out = b""
        for i in range(n):
            expected = self.sector if i + 1 < n else size - self.sector * (n - 1)
            out += self.unpack(body[table[i]:table[i + 1]], expected)
        return out


def main():
    path, out = sys.argv[1], sys.argv[2]
    a = Archive(open(path, "rb").read())
    text = a.read(b"(listfile)") or b""
    names = [n for n in text.split(b"\r\n") if n]
    files = {}
    for n in names:
        body = a.read(n)
        if body is not None:
            files[n.decode("latin-1")] = hashlib.md5(body).hexdigest()
    attributes = a.read(b"(attributes)")
    result = {
        "version": a.version, "sectorSize": a.sector, "listfile": [n.decode("latin-1") for n in names],
        "files": files, "attributes": u32(attributes, 4) if attributes else None, "het": a.het, "bet": a.bet,
        "hashEntries": a.nh, "blockEntries": a.nb,
        "userDataSize": None if a.user_data is None else len(a.user_data),
        "userData": None if a.user_data is None else a.user_data.hex(),
    }
    with open(out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()

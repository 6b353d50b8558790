#!/usr/bin/env python3
"""Writes the 30-byte reconstruction header from its layout table, as hex; or checks the headers of
an archive file.

Usage: recon_header.py <key hex 32> <address> <span size> <channel>
       recon_header.py check <archive file>   (addresses on standard input, one a line; prints
                                               "<address> <key hex> <span size> <channel>" for a
                                               sound header, "<address> bad" otherwise)
"""
import sys

from lookup3 import hashlittle

RAND_MIX = [
    0x049396B8, 0x72A82A9B, 0xEE626CCA, 0x9917754F, 0x15DE40B1, 0xF5A8A9B6, 0x421EAC7E, 0xA9D55C9A,
    0x317FD40C, 0x04FAF80D, 0x3D6BE971, 0x52933CFD, 0x27F64B7D, 0xC6F5C11B, 0xD5757E3A, 0x6C388745,
]


def header(key, address, size, channel):
    out = bytearray(30)
    out[0:16] = bytes(reversed(key))
    out[16:20] = size.to_bytes(4, "little")
    out[20] = channel
    out[22:26] = hashlittle(bytes(out[0:22]), 0x3D6BE971).to_bytes(4, "little")
    data = address + 30
    target = ((data & 0xFFFFFFFF) ^ RAND_MIX[data % 16]).to_bytes(4, "little")
    fold = bytearray(4)
    for i in range(26):
        fold[(address + i) % 4] ^= out[i]
    for i in range(26, 30):
        lane = (address + i) % 4
        out[i] = target[lane] ^ fold[lane]
    return bytes(out)


def check(path, addresses):
    data = open(path, "rb").read()
    for address in addresses:
        offset = address & 0x3FFFFFFF
        stored = data[offset:offset + 30]
        if len(stored) != 30:
            print(address, "bad")
            continue
        key = bytes(reversed(stored[0:16]))
        size = int.from_bytes(stored[16:20], "little")
        channel = stored[20]
        if header(key, address, size, channel) != stored:
            print(address, "bad")
            continue
        print(address, key.hex(), size, channel)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2], [int(line) for line in sys.stdin if line.strip()])
        return 0
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    key = bytes.fromhex(sys.argv[1])
    print(header(key, int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""lookup3 (little-endian byte form), written from the published description for the storage tests.

Usage: lookup3.py table   -> for every length 0..64 and seed in (0, 1, 0x3d6be971):
                             "<length> <seed> <hashlittle> <primary2> <secondary2>" over bytes i*7+3
"""
import sys

M = 0xFFFFFFFF


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def _mix(a, b, c):
    a = (a - c) & M; a ^= _rot(c, 4); c = (c + b) & M
    b = (b - a) & M; b ^= _rot(a, 6); a = (a + c) & M
    c = (c - b) & M; c ^= _rot(b, 8); b = (b + a) & M
    a = (a - c) & M; a ^= _rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= _rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= _rot(b, 4); b = (b + a) & M
    return a, b, c


def _final(a, b, c):
    c ^= b; c = (c - _rot(b, 14)) & M
    a ^= c; a = (a - _rot(c, 11)) & M
    b ^= a; b = (b - _rot(a, 25)) & M
    c ^= b; c = (c - _rot(b, 16)) & M
    a ^= c; a = (a - _rot(c, 4)) & M
    b ^= a; b = (b - _rot(a, 14)) & M
    c ^= b; c = (c - _rot(b, 24)) & M
    return a, b, c


def hashlittle2(data, pc=0, pb=0):
    data = bytes(data)
    n = len(data)
    a = b = c = (0xDEADBEEF + n + pc) & M
    c = (c + pb) & M
    pos = 0
    while n - pos > 12:
        w = [int.from_bytes(data[pos + 4 * i:pos + 4 * i + 4], "little") for i in range(3)]
        a = (a + w[0]) & M; b = (b + w[1]) & M; c = (c + w[2]) & M
        a, b, c = _mix(a, b, c)
        pos += 12
    rest = data[pos:]
    if rest:
        rest = rest + bytes(12 - len(rest))
        a = (a + int.from_bytes(rest[0:4], "little")) & M
        b = (b + int.from_bytes(rest[4:8], "little")) & M
        c = (c + int.from_bytes(rest[8:12], "little")) & M
        a, b, c = _final(a, b, c)
    return c, b


def hashlittle(data, seed=0):
    return hashlittle2(data, seed, 0)[0]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "table":
        for n in range(65):
            data = bytes((i * 7 + 3) & 0xFF for i in range(n))
            for seed in (0, 1, 0x3D6BE971):
                p, s = hashlittle2(data, seed, seed ^ 0x5A5A)
                print(n, seed, hashlittle(data, seed), p, s)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())

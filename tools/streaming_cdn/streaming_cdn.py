#!/usr/bin/env python3
"""Fixtures of the streaming layer's remote files.

  frame  --md5size D --splitsize P --out DIR SOURCE NAME
      writes SOURCE framed (the 32-hex MD5 of every D-byte block after it) and cut into parts of
      P + (P / D) * 32 bytes, as DIR/NAME.0, DIR/NAME.1, ...
  partial --out DIR --base BASE [--ext .txt] [--wrong] SOURCE
      copies SOURCE to DIR/BASE-<md5 of SOURCE><ext> and prints the file name; --wrong names it
      with the MD5 of other bytes.
"""
import argparse
import hashlib
import os
import sys


def frame(data, d):
    out = bytearray()
    for i in range(0, len(data), d):
        block = data[i:i + d]
        out += block
        out += hashlib.md5(block).hexdigest().encode()
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("frame")
    f.add_argument("--md5size", type=int, required=True)
    f.add_argument("--splitsize", type=int, required=True)
    f.add_argument("--out", required=True)
    f.add_argument("source")
    f.add_argument("name")
    q = sub.add_parser("partial")
    q.add_argument("--out", required=True)
    q.add_argument("--base", required=True)
    q.add_argument("--ext", default="")
    q.add_argument("--wrong", action="store_true")
    q.add_argument("source")
    a = p.parse_args()

    if a.cmd == "frame":
        with open(a.source, "rb") as fh:
            data = fh.read()
        framed = frame(data, a.md5size)
        s = a.splitsize + (a.splitsize // a.md5size) * 32
        os.makedirs(a.out, exist_ok=True)
        n = 0
        for i in range(0, max(len(framed), 1), s):
            with open(os.path.join(a.out, "%s.%d" % (a.name, n)), "wb") as fh:
                fh.write(framed[i:i + s])
            n += 1
        print(n)
    else:
        with open(a.source, "rb") as fh:
            data = fh.read()
        digest = hashlib.md5(data + (b"x" if a.wrong else b"")).hexdigest()
        name = "%s-%s%s" % (a.base, digest, a.ext)
        os.makedirs(a.out, exist_ok=True)
        with open(os.path.join(a.out, name), "wb") as fh:
            fh.write(data)
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes RGBA PNG fixtures for the drawing tests, straight from the PNG format (zlib, struct).

write_png.py OUT WIDTH HEIGHT KIND [COLOURS...]
  solid RRGGBBAA          every pixel the colour
  halves TOP BOTTOM       the top rows one colour, the bottom rows the other
  columns                 column x is (x, 255 - x, 0, 255): red counts the column
"""
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def colour(text):
    return bytes(int(text[i:i + 2], 16) for i in range(0, 8, 2))


def main():
    out, width, height, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    args = sys.argv[5:]
    rows = []
    for y in range(height):
        if kind == "solid":
            row = colour(args[0]) * width
        elif kind == "halves":
            row = colour(args[0] if y < height // 2 else args[1]) * width
        elif kind == "columns":
            row = b"".join(bytes((x & 255, 255 - (x & 255), 0, 255)) for x in range(width))
        else:
            raise SystemExit("unknown kind " + kind)
        rows.append(b"\0" + row)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes one of the window's images as an RGBA PNG, straight from the PNG format.

make_image.py NAME OUT   (NAME is one of IMAGES below)
"""
import struct
import sys
import zlib


def rounded(w, h, r, fill, edge=None):
    def pixel(x, y):
        cx = min(max(x, r), w - 1 - r)
        cy = min(max(y, r), h - 1 - r)
        d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
        if d > r:
            return (0, 0, 0, 0)
        if edge and d > r - 1.5:
            return edge
        return fill
    return w, h, pixel


def background():
    w, h = 760, 480
    def pixel(x, y):
        t = y / h
        if y < 48:
            return (24, 30, 44, 255)
        return (int(30 + 10 * t), int(38 + 12 * t), int(56 + 20 * t), 255)
    return w, h, pixel


def solid(w, h, c):
    return w, h, lambda x, y: c


def circle(size, fill, dot=None):
    def pixel(x, y):
        d = ((x - size / 2 + 0.5) ** 2 + (y - size / 2 + 0.5) ** 2) ** 0.5
        if dot and d < size / 4:
            return dot
        if d < size / 2 - 2:
            return fill
        if d < size / 2:
            return (200, 210, 230, 255)
        return (0, 0, 0, 0)
    return size, size, pixel


def alert():
    def pixel(x, y):
        d = ((x - 7.5) ** 2 + (y - 7.5) ** 2) ** 0.5
        if d >= 8:
            return (0, 0, 0, 0)
        if 7 <= x <= 8 and (3 <= y <= 9 or 11 <= y <= 12):
            return (255, 255, 255, 255)
        return (220, 70, 60, 255)
    return 16, 16, pixel


IMAGES = {
    "background": background,
    "progress_empty": lambda: rounded(640, 12, 5, (60, 70, 92, 255)),
    "progress_full": lambda: rounded(640, 12, 5, (64, 156, 255, 255)),
    "button_up": lambda: rounded(180, 40, 6, (48, 120, 220, 255)),
    "button_hover": lambda: rounded(180, 40, 6, (70, 140, 240, 255)),
    "button_down": lambda: rounded(180, 40, 6, (36, 96, 180, 255)),
    "button_disabled": lambda: rounded(180, 40, 6, (70, 76, 90, 255)),
    "button_focused": lambda: rounded(180, 40, 6, (48, 120, 220, 255), (255, 255, 255, 255)),
    "button_disabled_focused": lambda: rounded(180, 40, 6, (70, 76, 90, 255), (255, 255, 255, 255)),
    "radio": lambda: circle(20, (40, 48, 66, 255)),
    "radio_selected": lambda: circle(20, (40, 48, 66, 255), (64, 156, 255, 255)),
    "radio_focused": lambda: rounded(160, 36, 4, (255, 255, 255, 24)),
    "check": lambda: rounded(20, 20, 3, (40, 48, 66, 255), (200, 210, 230, 255)),
    "check_selected": lambda: rounded(20, 20, 3, (64, 156, 255, 255), (200, 210, 230, 255)),
    "alert": alert,
}


def write(path, w, h, pixel):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    write(sys.argv[2], *IMAGES[sys.argv[1]]())

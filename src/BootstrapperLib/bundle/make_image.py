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


def box(size, fill, edge, tick=None, ring=None):
    """A check box: a rounded square with a light edge; a tick when checked; a focus ring."""
    r = 3
    def on_tick(x, y):
        # Two strokes: (4, 10) to (8, 14) and (8, 14) to (15, 6), 2.2 points wide.
        px, py = x + 0.5, y + 0.5
        for (ax, ay), (bx, by) in (((4.5, 10.0), (8.5, 14.0)), ((8.5, 14.0), (15.5, 5.5))):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
            if ((px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2) ** 0.5 <= 1.3:
                return True
        return False
    def pixel(x, y):
        cx = min(max(x, r), size - 1 - r)
        cy = min(max(y, r), size - 1 - r)
        d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
        if d > r:
            return (0, 0, 0, 0)
        if ring and d > r - 1.5:
            return ring
        if d > r - 2:
            return edge if edge else (0, 0, 0, 0)
        if tick and on_tick(x, y):
            return tick
        return fill
    return size, size, pixel


def dot(size, fill):
    """Drawn over a radio button's background while selected: the dot alone."""
    def pixel(x, y):
        d = ((x - size / 2 + 0.5) ** 2 + (y - size / 2 + 0.5) ** 2) ** 0.5
        return fill if d < size / 4 else (0, 0, 0, 0)
    return size, size, pixel


def ring_circle(size, fill, ring):
    def pixel(x, y):
        d = ((x - size / 2 + 0.5) ** 2 + (y - size / 2 + 0.5) ** 2) ** 0.5
        if d < size / 2 - 2:
            return fill
        if d < size / 2:
            return ring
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


# White captions need 4.5:1 on the buttons' blues.
IMAGES = {
    "background": background,
    "progress_empty": lambda: rounded(640, 12, 5, (60, 70, 92, 255)),
    "progress_full": lambda: rounded(640, 12, 5, (64, 156, 255, 255)),
    "button_up": lambda: rounded(180, 40, 6, (48, 116, 220, 255)),
    "button_hover": lambda: rounded(180, 40, 6, (65, 111, 232, 255)),
    "button_down": lambda: rounded(180, 40, 6, (36, 96, 180, 255)),
    "button_disabled": lambda: rounded(180, 40, 6, (70, 76, 90, 255)),
    "button_focused": lambda: rounded(180, 40, 6, (48, 116, 220, 255), (255, 255, 255, 255)),
    "button_disabled_focused": lambda: rounded(180, 40, 6, (70, 76, 90, 255), (255, 255, 255, 255)),
    "radio": lambda: circle(20, (40, 48, 66, 255)),
    "radio_selected": lambda: dot(20, (64, 156, 255, 255)),
    "radio_hover": lambda: ring_circle(20, (58, 68, 92, 255), (230, 236, 246, 255)),
    "radio_focused": lambda: ring_circle(20, (40, 48, 66, 255), (110, 176, 255, 255)),
    "check": lambda: box(20, (40, 48, 66, 255), (200, 210, 230, 255)),
    "check_hover": lambda: box(20, (58, 68, 92, 255), (230, 236, 246, 255)),
    "check_focused": lambda: box(20, (40, 48, 66, 255), (110, 176, 255, 255), ring=(255, 255, 255, 255)),
    "check_selected": lambda: box(20, (64, 156, 255, 255), None, tick=(255, 255, 255, 255)),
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

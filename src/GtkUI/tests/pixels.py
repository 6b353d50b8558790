"""Pixels for the window's tests: a screenshot of an X display (Xlib's XGetImage through ctypes),
PNG files read and written with zlib alone, and the comparison with a reference image.

An image is (width, height, rows), rows a list of bytes objects of width * 4 RGBA bytes.
"""
import ctypes
import struct
import zlib


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


def screenshot(display, x, y, width, height):
    """The rectangle of the display's root window (24-bit TrueColor), opaque RGBA."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage = None  # a macro; the image's own destroy function is called below
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open " + display)
    try:
        image = x11.XGetImage(dpy, x11.XDefaultRootWindow(dpy), x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise AssertionError("XGetImage failed")
        img = image.contents
        if img.bits_per_pixel != 32:
            raise AssertionError("unexpected depth %d" % img.bits_per_pixel)
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        rows = []
        for row in range(img.height):
            line = data[row * img.bytes_per_line:row * img.bytes_per_line + img.width * 4]
            out = bytearray(img.width * 4)
            out[0::4] = line[2::4]  # BGRX in memory on a little-endian server
            out[1::4] = line[1::4]
            out[2::4] = line[0::4]
            out[3::4] = b"\xff" * img.width
            rows.append(bytes(out))
        x11.XFree(img.data)
        x11.XFree(image)
        return width, height, rows
    finally:
        x11.XCloseDisplay(dpy)


def _chunks(data):
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length


def read_png(path):
    """An 8-bit RGB or RGBA PNG (what Cairo and write_png write) as RGBA rows."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + " is not a PNG")
    idat = b""
    for kind, body in _chunks(data):
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(path + ": only 8-bit RGB(A) without interlacing")
        elif kind == b"IDAT":
            idat += body
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    pos = 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        previous = line
        if channels == 3:
            rgba = bytearray(width * 4)
            rgba[0::4], rgba[1::4], rgba[2::4] = line[0::3], line[1::3], line[2::3]
            rgba[3::4] = b"\xff" * width
            rows.append(bytes(rgba))
        else:
            rows.append(bytes(line))
    return width, height, rows


def write_png(path, image):
    width, height, rows = image
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def differing(a, b, threshold=48):
    """The share of pixels where a channel differs by more than threshold, and a difference image
    (the differing pixels red over a dimmed copy of b). Images of other sizes differ wholly."""
    wa, ha, ra = a
    wb, hb, rb = b
    if (wa, ha) != (wb, hb):
        return 1.0, None
    count = 0
    diff_rows = []
    for row_a, row_b in zip(ra, rb):
        out = bytearray(row_b)
        for i in range(0, len(row_a), 4):
            if any(abs(row_a[i + k] - row_b[i + k]) > threshold for k in range(4)):
                count += 1
                out[i:i + 4] = b"\xff\x00\x00\xff"
            else:
                out[i:i + 3] = bytes(v // 3 for v in row_b[i:i + 3])
        diff_rows.append(bytes(out))
    return count / float(wa * ha or 1), (wa, ha, diff_rows)

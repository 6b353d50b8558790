#!/usr/bin/env python3
"""Reads and writes partial files from their layout tables, independently of the C++ code.

Single form ("ptv3"): N data bytes, ceil(C / 8) bitfield bytes (C = ceil(N / chunk size), chunk i
in byte i >> 3, bit i & 7), then a 24-byte trailer: magic "ptv3", format version (u32, 3), data
version (i32), N (i64), chunk size (i32), all little-endian and packed.

Split form: a ".meta" file holding "PARTIAL1", N (i64), data version (i32), chunk size (i32), then
the bitfield.

  partial_files.py single-write PATH --size N --chunk CS --version V [--present 0,2] [--data SRC]
  partial_files.py single-read PATH
  partial_files.py meta-write PATH --size N --chunk CS --version V [--present 0,2]
  partial_files.py meta-read PATH

The read commands print one JSON object; a file that does not parse prints {"valid": false}.
"""
import argparse
import json
import struct
import sys

TRAILER = struct.Struct("<4sIiqi")
META = struct.Struct("<8sqii")


def geometry(size, chunk):
    chunks = (size + chunk - 1) // chunk
    return chunks, (chunks + 7) // 8


def bits_from(present, chunks):
    field = bytearray((chunks + 7) // 8)
    for i in present:
        if not 0 <= i < chunks:
            raise SystemExit(f"chunk {i} is outside 0..{chunks - 1}")
        field[i >> 3] |= 1 << (i & 7)
    return bytes(field)


def present_in(field, chunks):
    return [i for i in range(chunks) if field[i >> 3] >> (i & 7) & 1]


def parse_list(text):
    return [int(x) for x in text.split(",") if x != ""] if text else []


def single_write(args):
    chunks, nbytes = geometry(args.size, args.chunk)
    if args.data:
        with open(args.data, "rb") as f:
            data = f.read(args.size)
        data += bytes(args.size - len(data))
    else:
        data = bytes(args.size)
    trailer = TRAILER.pack(b"ptv3", 3, args.version, args.size, args.chunk)
    with open(args.path, "wb") as f:
        f.write(data + bits_from(parse_list(args.present), chunks) + trailer)


def single_read(args):
    with open(args.path, "rb") as f:
        blob = f.read()
    out = {"valid": False, "length": len(blob)}
    if len(blob) >= TRAILER.size:
        magic, fmt, version, size, chunk = TRAILER.unpack(blob[-TRAILER.size:])
        out.update(magic=magic.decode("latin-1"), format=fmt, version=version, size=size, chunk=chunk)
        if magic == b"ptv3" and fmt == 3 and chunk > 0 and size >= 0:
            chunks, nbytes = geometry(size, chunk)
            if len(blob) == size + nbytes + TRAILER.size:
                out.update(valid=True, chunks=chunks, bitfield_bytes=nbytes, trailer_at=size + nbytes,
                           present=present_in(blob[size:size + nbytes], chunks))
    print(json.dumps(out))


def meta_write(args):
    chunks, nbytes = geometry(args.size, args.chunk)
    with open(args.path, "wb") as f:
        f.write(META.pack(b"PARTIAL1", args.size, args.version, args.chunk))
        f.write(bits_from(parse_list(args.present), chunks))


def meta_read(args):
    with open(args.path, "rb") as f:
        blob = f.read()
    out = {"valid": False, "length": len(blob)}
    if len(blob) >= META.size:
        magic, size, version, chunk = META.unpack(blob[:META.size])
        out.update(magic=magic.decode("latin-1"), size=size, version=version, chunk=chunk)
        if magic == b"PARTIAL1" and chunk > 0 and size >= 0:
            chunks, nbytes = geometry(size, chunk)
            if len(blob) == META.size + nbytes:
                out.update(valid=True, chunks=chunks, present=present_in(blob[META.size:], chunks))
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("single-write", "meta-write"):
        p = sub.add_parser(name)
        p.add_argument("path")
        p.add_argument("--size", type=int, required=True)
        p.add_argument("--chunk", type=int, required=True)
        p.add_argument("--version", type=int, required=True)
        p.add_argument("--present", default="")
        if name == "single-write":
            p.add_argument("--data")
    for name in ("single-read", "meta-read"):
        sub.add_parser(name).add_argument("path")
    args = parser.parse_args()
    {"single-write": single_write, "single-read": single_read, "meta-write": meta_write,
     "meta-read": meta_read}[args.command](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())

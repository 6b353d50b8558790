#!/usr/bin/env python3
"""Writes a patch manifest ("PA") from a JSON description, for tests.

Written from the format tables alone; it shares no code with the reader.

    write_patch_manifest.py DESCRIPTION.json OUTPUT.bin

prints the manifest key (the MD5 of the header: magic to the end of the block table) as 32 hex
digits. All integers are big-endian.

Description (every field optional unless marked):
  version        1 or 2 (default 2; any byte is written as given)
  ckey_size, ekey_size, pkey_size   key sizes (default 16)
  block_shift    block size is 2**block_shift (default 12)
  flags          header flags byte (default 0; bit 1 is set when "extended" is given)
  extended       {"length": L} adds an extended header of ckey + ekey + 9 + L bytes
  targets        [{"ckey": hex, "size": n, "records": [{"ekey": hex, "base_size": n,
                 "pkey": hex, "patch_size": n}]}]; sorted by ckey and packed into blocks
  blocks         [[target, ...], ...]: explicit blocks (used instead of packing "targets")
  pad_table_to   repeat the last block table entry until the table has this many entries
  faults         {"block_hash": [i, ...]       flip a bit of block i's hash in the table,
                  "block_offset": {"i": n}     write n as block i's offset,
                  "table_key": {"i": hex}      write hex as block i's table key,
                  "block_count": n             write n as the block count field,
                  "truncate": n                cut the file to n bytes,
                  "corrupt_block_byte": [i, k] flip byte k of block i after hashing,
                  "cut_last_block": n          drop the last n bytes of the last block (and its
                                               zero count byte) before hashing, so that its last
                                               target entry is cut short under a valid hash}
Keys are hex texts; they are cut or zero-padded to the header's key size.
"""
import hashlib
import json
import struct
import sys


def key_bytes(text, size):
    raw = bytes.fromhex(text)
    return (raw + bytes(size))[:size]


def be(value, width):
    return value.to_bytes(width, "big")


def target_entry(t, ck, ek, pk):
    recs = t.get("records", [])
    out = bytearray()
    out += bytes([len(recs)])
    out += key_bytes(t["ckey"], ck)
    out += be(t.get("size", 0), 5)
    for r in recs:
        out += key_bytes(r["ekey"], ek)
        out += be(r.get("base_size", 0), 5)
        out += key_bytes(r["pkey"], pk)
        out += be(r.get("patch_size", 0), 4)
        out += bytes([r.get("spare", 0)])
    return bytes(out)


def pack(targets, ck, ek, pk, block_size):
    """Greedy: entries in key order, a new block when the next one does not fit."""
    blocks, cur, used = [], [], 0
    for t in sorted(targets, key=lambda t: key_bytes(t["ckey"], ck)):
        n = len(target_entry(t, ck, ek, pk))
        if cur and used + n > block_size:
            blocks.append(cur)
            cur, used = [], 0
        cur.append(t)
        used += n
    if cur:
        blocks.append(cur)
    return blocks


def main():
    desc = json.load(open(sys.argv[1]))
    out_path = sys.argv[2]
    ck = desc.get("ckey_size", 16)
    ek = desc.get("ekey_size", 16)
    pk = desc.get("pkey_size", 16)
    shift = desc.get("block_shift", 12)
    block_size = 1 << shift
    faults = desc.get("faults", {})

    if "blocks" in desc:
        blocks = desc["blocks"]
    else:
        blocks = pack(desc.get("targets", []), ck, ek, pk, block_size)

    # Block bodies: entries, then a zero count byte when room is left. Every block but the last
    # fills its whole block size; the hash covers the bytes up to and including the zero byte.
    bodies, hashes, last_keys = [], [], []
    for i, b in enumerate(blocks):
        body = b"".join(target_entry(t, ck, ek, pk) for t in b)
        if len(body) > block_size:
            sys.exit("block %d holds %d bytes, more than the block size %d" % (i, len(body), block_size))
        last = i + 1 == len(blocks)
        if last and "cut_last_block" in faults:
            body = body[: len(body) - faults["cut_last_block"]]
        elif len(body) < block_size:
            body += b"\0"
        hashes.append(hashlib.md5(body).digest())
        if not last:
            body += bytes(block_size - len(body))
        bodies.append(bytearray(body))
        keys = [key_bytes(t["ckey"], ck) for t in b]
        last_keys.append(max(keys) if keys else bytes(ck))

    flags = desc.get("flags", 0)
    ext = b""
    if "extended" in desc:
        flags |= 2
        L = desc["extended"].get("length", 0)
        ext = bytes(range(1, ck + 1)) + bytes(range(1, ek + 1)) + bytes(8) + bytes([L]) + b"x" * L

    table_count = len(blocks)
    pad_to = desc.get("pad_table_to", 0)
    if pad_to > table_count:
        table_count = pad_to
    header_size = 10 + len(ext) + table_count * (ck + 20)

    offsets = []
    pos = header_size
    for body in bodies:
        offsets.append(pos)
        pos += len(body)

    entries = []
    for i in range(len(blocks)):
        key = last_keys[i]
        if str(i) in faults.get("table_key", {}):
            key = key_bytes(faults["table_key"][str(i)], ck)
        h = bytearray(hashes[i])
        if i in faults.get("block_hash", []):
            h[0] ^= 1
        off = faults.get("block_offset", {}).get(str(i), offsets[i])
        entries.append(key + bytes(h) + be(off, 4))
    while len(entries) < table_count:
        entries.append(entries[-1])

    count = faults.get("block_count", table_count)
    header = b"PA" + bytes([desc.get("version", 2), ck, ek, pk, shift]) + be(count & 0xFFFF, 2) + bytes([flags])
    header += ext + b"".join(entries)
    assert len(header) == header_size

    if "corrupt_block_byte" in faults:
        i, k = faults["corrupt_block_byte"]
        bodies[i][k] ^= 0xFF

    data = header + b"".join(bytes(b) for b in bodies)
    if "truncate" in faults:
        data = data[: faults["truncate"]]
    with open(out_path, "wb") as f:
        f.write(data)
    print(hashlib.md5(header).hexdigest())


if __name__ == "__main__":
    main()

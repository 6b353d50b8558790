#!/usr/bin/env python3
"""A model of the shared free-space table, written from its description, for the storage tests.

Reads commands from standard input, one a line:
  span <address> <size>     an allocated span (the last one is the end marker at the size limit)
  build                     builds the table from the spans given so far
  alloc <size>              allocation; prints "<result> <address> <size>"
  seghdr <archive>          segment header of an archive; prints "<result>"
  dump                      prints the table's 10936 bytes as hex
"""
import sys

SEGMENT = 1 << 30
MAX_ENTRIES = 1090
TABLE_BYTES = 10936


def size_class(size):
    if size < 64:
        return None
    bit = size.bit_length() - 1
    k = bit - 6
    return 2 * k + (1 if size >= 3 << (bit - 1) else 0)


def pieces(spans):
    cursor = 0
    for address, size in spans:
        while cursor < address:
            end = min((cursor // SEGMENT + 1) * SEGMENT, address)
            yield cursor, end
            cursor = end
        cursor = max(cursor, address + size)


class Table:
    def __init__(self):
        self.state = 0
        self.entries = []
        self.update = (0, 0, 0)

    def build(self, spans):
        spans = sorted(spans, key=lambda s: (s[0], -int.from_bytes(s[1].to_bytes(4, "little"), "big")))
        counts = {}
        for start, end in pieces(spans):
            c = size_class(end - start)
            if c is not None:
                counts[c] = counts.get(c, 0) + 1
        room = MAX_ENTRIES
        quota = {}
        for c in range(51, -1, -1):
            quota[c] = min(counts.get(c, 0), room)
            room -= quota[c]
        self.entries = []
        for start, end in pieces(spans):
            c = size_class(end - start)
            if c is not None and quota[c] > 0:
                quota[c] -= 1
                self.entries.append([start, end - start])
        self.state = 1

    def _set(self, i, address, size):
        self.update = (i, self.entries[i][0], self.entries[i][1])
        self.entries[i] = [address, size]

    def alloc(self, size):
        if self.state != 1:
            return "QeltFull", 0, 0
        if size == 0:
            return "Success", 0, 0
        for i, (address, have) in enumerate(self.entries):
            if have < size:
                continue
            if address % SEGMENT == 0 and have >= 480:
                return "ArchiveFull", address, have
            self._set(i, address + size, have - size)
            return "Success", address, size
        return "QeltFull", 0, 0

    def seghdr(self, archive):
        if self.state != 1:
            return "QeltFull"
        start = archive * SEGMENT
        for i, (address, have) in enumerate(self.entries):
            if address <= start and address + have >= start + 480:
                self._set(i, start + 480, address + have - start - 480)
                return "Success"
        return "QeltFull"

    def dump(self):
        out = bytearray(TABLE_BYTES)
        out[0:4] = self.state.to_bytes(4, "little")
        out[4:8] = len(self.entries).to_bytes(4, "little")
        i, a, s = self.update
        out[8:12] = i.to_bytes(4, "little")
        out[16:24] = a.to_bytes(8, "little")
        out[24:32] = s.to_bytes(8, "little")
        for n, (address, size) in enumerate(self.entries):
            out[32 + 5 * n:37 + 5 * n] = size.to_bytes(5, "big")
            out[5482 + 5 * n:5487 + 5 * n] = address.to_bytes(5, "big")
        return out.hex()


def main():
    table = Table()
    spans = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "span":
            spans.append((int(words[1]), int(words[2])))
        elif words[0] == "build":
            table.build(spans)
        elif words[0] == "alloc":
            print("%s %d %d" % table.alloc(int(words[1])))
        elif words[0] == "seghdr":
            print(table.seghdr(int(words[1])))
        elif words[0] == "dump":
            print(table.dump())
    return 0


if __name__ == "__main__":
    sys.exit(main())

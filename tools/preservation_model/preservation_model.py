#!/usr/bin/python3
"""A model of the preservation set's mark rules, independent of the C++ code.

Usage: preservation_model.py OPS OUT

OPS, one operation a line (keys as 32 hex digits, types as numbers 0-5):
    file <data|ecache|hardlink> <key> <size>     a stored file when the set is made
    scanhardlink                                 the hard-link table is filled
    preserve <build> <type> <key>...             PreserveKeys
    eheaders <build> <type> <key>...             PreserveEHeaders
    loose <build> <0|1 keep unowned> <key>...    PreserveLooseKeys with these content keys
    release <build> <type>                       ReleaseKeys over all three tables
    releasekeys <build> <type> <key>...          ReleaseKeys of listed data keys
    addkeys <key>...                             AddKeys
    query <key>                                  one line: q <key> resident preserved shared patchbase extractable
    finalize                                     drop unmarked entries of the three tables
    gc                                           one line: gc <e-header bytes> <hard-link bytes>
OUT gets the query and gc lines, then the tables as "table <name> <key> <flags> <builds>" sorted by
key, then "left <ecache|hardlink> <key>" for the store files that garbage collection left (sorted).
Data and header tables match keys on their first 9 bytes, and list them as 18 hex digits (what
the dynamic stores keep of a key); the hard-link table uses all 16.
"""
import sys

PRESERVED, PATCHBASE, CDNINDEX, CONFIG, EXTRACTABLE = 1, 2, 4, 8, 16


class Entry:
    def __init__(self, flags, size):
        self.flags, self.size, self.builds = flags, size, []


def k9(key):
    return key[:18]


class Table:
    def __init__(self, width):
        self.width = width  # hex digits compared
        self.entries = {}   # compared prefix -> (full key, Entry), in insertion order

    def find(self, key):
        item = self.entries.get(key[:self.width])
        return item[1] if item else None

    def put(self, key, entry):
        self.entries[key[:self.width]] = (key, entry)

    def add(self, key, entry):
        if key[:self.width] not in self.entries:
            self.put(key, entry)
        return self.find(key)


def release(build, t, e):
    if not e.flags & PRESERVED:
        return
    if t != 0:
        cdn, base = e.flags & CDNINDEX, e.flags & PATCHBASE
        if cdn and t != 3:
            return
        if base and t != 2:
            return
        if not cdn and not base and t != 1:
            return
    if not e.builds:
        e.flags &= ~PRESERVED
        return
    before = len(e.builds)
    e.builds = [b for b in e.builds if b != build]
    if len(e.builds) != before and not e.builds:
        e.flags &= ~PRESERVED


def main():
    ops = [l.split() for l in open(sys.argv[1]) if l.strip()]
    data, headers, loose = Table(18), Table(18), Table(32)
    stored = {"ecache": {}, "hardlink": {}}
    hardlink_files = []
    builds = set()
    out = []
    for op in ops:
        kind, args = op[0], op[1:]
        if kind == "file":
            store, key, size = args[0], args[1], int(args[2])
            if store == "data":
                data.put(key, Entry(0, size))
            elif store == "ecache":
                headers.put(key, Entry(0, size))
                stored["ecache"][key] = size
            else:
                hardlink_files.append((key, size))
                stored["hardlink"][key] = size
        elif kind == "scanhardlink":
            for key, size in hardlink_files:
                loose.put(key, Entry(0, size & 0xFFFFFFFF))
        elif kind == "preserve":
            build, t = args[0], int(args[1])
            builds.add(build)
            for key in args[2:]:
                e = data.find(key)
                if e:
                    e.flags |= PRESERVED
                    if t == 5:
                        e.flags |= PATCHBASE | EXTRACTABLE
                    else:
                        e.flags &= ~EXTRACTABLE
                        if t == 2:
                            e.flags |= PATCHBASE
                    e.builds.append(build)
                elif t in (3, 4):
                    e = Entry(PRESERVED | (CONFIG if t == 4 else CDNINDEX), 0)
                    e.builds.append(build)
                    data.put(key, e)
        elif kind == "eheaders":
            build, t = args[0], int(args[1])
            builds.add(build)
            for key in args[2:]:
                e = headers.find(key)
                if not e:
                    continue
                if not e.flags & PRESERVED:
                    e.flags |= PRESERVED
                    if t == 2:
                        e.flags |= PATCHBASE
                elif t != 2:
                    e.flags &= ~PATCHBASE
                e.builds.append(build)
        elif kind == "loose":
            build, keep = args[0], args[1] == "1"
            builds.add(build)
            content = set(args[2:])
            for key, e in loose.entries.values():
                if key in content:
                    e.builds.append(build)
                    e.flags |= PRESERVED
                    e.flags &= ~PATCHBASE
                elif e.builds:
                    e.flags |= PRESERVED
                elif keep:
                    e.flags |= PRESERVED | PATCHBASE
        elif kind == "release":
            build, t = args[0], int(args[1])
            for table in (data, headers, loose):
                for _, e in table.entries.values():
                    release(build, t, e)
        elif kind == "releasekeys":
            build, t = args[0], int(args[1])
            for key in args[2:]:
                e = data.find(key)
                if e:
                    release(build, t, e)
        elif kind == "addkeys":
            for key in args:
                data.add(key, Entry(0, 0))
        elif kind == "query":
            key = args[0]
            e = data.find(key)
            f = e.flags if e else 0
            out.append("q %s %d %d %d %d %d" % (key, int(e is not None), int(bool(f & PRESERVED)),
                                                int(e is not None and len(e.builds) > 1), int(bool(f & PATCHBASE)),
                                                int(bool(f & EXTRACTABLE))))
        elif kind == "finalize":
            for table in (data, headers, loose):
                table.entries = {p: v for p, v in table.entries.items() if v[1].flags & PRESERVED}
        elif kind == "gc":
            removed = []
            for name, table in (("ecache", headers), ("hardlink", loose)):
                total = 0
                for key, e in table.entries.values():
                    if not e.flags & PRESERVED:
                        total += e.size
                        stored[name] = {k: s for k, s in stored[name].items()
                                        if k[:table.width] != key[:table.width]}
                removed.append(total)
            out.append("gc %d %d" % tuple(removed))
    # The dynamic stores keep 9 bytes of a key: tables and files of those two show them only.
    for name, table in (("data", data), ("ecache", headers), ("hardlink", loose)):
        for key, e in sorted(table.entries.values(), key=lambda v: v[0]):
            out.append("table %s %s %d %d" % (name, key[:table.width], e.flags, len(e.builds)))
    for name, width in (("ecache", 18), ("hardlink", 32)):
        for key in sorted(stored[name]):
            out.append("left %s %s" % (name, key[:width]))
    out.append("builds %d" % len(builds))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

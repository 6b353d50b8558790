#!/usr/bin/env python3
"""Decodes a shared control file from its layout table.

Usage: shmem_reader.py <path>
Prints "key=value" lines: size, version, header, index_path, table_bytes, table_offset, flags,
tracking, pt_bytes, pt_offset, sequences; with a process table also pt_state, writers, bound,
updating, generation, slots and pids (the taken slots as pid:mode).
"""
import struct
import sys


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    data = open(sys.argv[1], "rb").read()
    out = {"size": len(data)}
    version, header = struct.unpack_from("<II", data, 0)
    out["version"] = version
    out["header"] = header
    out["index_path"] = data[8:264].split(b"\0", 1)[0].decode()
    out["table_bytes"], out["table_offset"] = struct.unpack_from("<II", data, 264)
    out["sequences"] = ",".join(str(v) for v in struct.unpack_from("<16I", data, 272))
    if version == 5:
        out["flags"] = struct.unpack_from("<I", data, 336)[0]
        out["tracking"] = data[340]
        out["pt_bytes"] = struct.unpack_from("<I", data, 344)[0]
        out["pt_offset"] = struct.unpack_from("<I", data, 472)[0]
        if out["tracking"] & 1:
            base = out["pt_offset"]
            state, writers, bound, updating, generation, n, poff, n2, moff = struct.unpack_from(
                "<IIIIQIIII", data, base)
            out.update(pt_state=state, writers=writers, bound=bound, updating=updating,
                       generation=generation, slots=n, pid_offset=poff, mode_count=n2, mode_offset=moff)
            pids = struct.unpack_from("<%dI" % n, data, base + 28 + poff)
            modes = struct.unpack_from("<%dI" % n2, data, base + 36 + moff)
            out["pids"] = ",".join("%d:%d" % (p, m) for p, m in zip(pids, modes) if p)
    for k, v in out.items():
        print("%s=%s" % (k, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())

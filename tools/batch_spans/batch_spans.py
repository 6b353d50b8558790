#!/usr/bin/env python3
"""The batch downloads' span rules, written out on their own, for tests to compare requests with.

    batch_spans.py MODE FILES

MODE is "unreserved" or "reserved" (into the container) or "loose" (into install-folder files).
FILES holds one file a line:
    <e-key> <data|patch> <archive key> <archive offset> <encoded size> [<container archive> <offset>]
(the container position only in the reserved mode). Prints the range requests in the order one slot
issues them, one a line: "<data|patch> <archive key> <first byte>-<last byte>".

Container rule: a file joins the open span when it is of the same kind and archive and the gap after
the span is at most 8192 bytes, and either the span is still below 16384 bytes or the gaps so far
make at most 5 % of the span's bytes. Loose rule: only a file that starts where the span ends.
"""
import sys


def container_spans(files):
    spans = []
    for f in files:
        if spans:
            s = spans[-1]
            if f["kind"] == s["kind"] and f["archive"] == s["archive"]:
                gap = f["offset"] - (s["offset"] + s["size"])
                if gap < 0:
                    gap = 1 << 64  # before the span's end: never joins
                if gap <= 8192:
                    s["gaps"] += gap
                    s["bytes"] += f["size"]
                    if s["size"] < 16384 or s["gaps"] / s["bytes"] <= 0.05:
                        s["size"] = f["offset"] + f["size"] - s["offset"]
                        s["files"].append(f)
                        continue
        spans.append({"kind": f["kind"], "archive": f["archive"], "offset": f["offset"], "size": f["size"],
                      "gaps": 0, "bytes": f["size"], "files": [f]})
    return spans


def loose_spans(files):
    spans = []
    for f in files:
        if spans and spans[-1]["archive"] == f["archive"] and spans[-1]["offset"] + spans[-1]["size"] == f["offset"]:
            spans[-1]["size"] += f["size"]
            spans[-1]["files"].append(f)
            continue
        spans.append({"kind": "data", "archive": f["archive"], "offset": f["offset"], "size": f["size"],
                      "files": [f]})
    return spans


def plan(mode, files):
    if mode == "unreserved":
        files.sort(key=lambda f: (f["kind"] != "patch", f["archive"], f["offset"]))
        return container_spans(files)
    if mode == "loose":
        files.sort(key=lambda f: (f["archive"], f["offset"]))
        return loose_spans(files)
    # Reserved: spans within each container archive in container order; groups holding patch files
    # first, else by container archive.
    files.sort(key=lambda f: (f["carchive"], f["coffset"]))
    groups = []
    for f in files:
        if groups and groups[-1][0]["carchive"] == f["carchive"]:
            groups[-1].append(f)
        else:
            groups.append([f])
    ordered = sorted(groups, key=lambda g: (not any(f["kind"] == "patch" for f in g), g[0]["carchive"]))
    return [s for g in ordered for s in container_spans(g)]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    files = []
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p:
                continue
            rec = {"key": p[0], "kind": p[1], "archive": p[2], "offset": int(p[3]), "size": int(p[4])}
            if len(p) > 6:
                rec["carchive"], rec["coffset"] = int(p[5]), int(p[6])
            files.append(rec)
    for s in plan(mode, files):
        print("%s %s %d-%d" % (s["kind"], s["archive"], s["offset"], s["offset"] + s["size"] - 1))


if __name__ == "__main__":
    main()

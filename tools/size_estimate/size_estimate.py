#!/usr/bin/env python3
"""A small tagged build for the size estimate, and what the estimate must answer for it.

    size_estimate.py OUTDIR [SEED]

writes OUTDIR/files/<e-key hex> (the encoded bytes of every file and manifest), OUTDIR/encoding.bin
(the decoded encoding table) and OUTDIR/build.txt,
one fact a line:
  manifest <install|install-escape|download|size|encoding> <content key> <e-key> <decoded> <encoded> <e-spec>
  file <e-key> <encoded size>            every content file
  resident <e-key>                        stored in the container (the manifests always are)
  loose <relative path>                   present in the install folder
  expect <mode> <install 0|1> <callback 0|1> <present> <total> <query>
The callback of the expectations answers "present" for e-keys whose first byte is even. The install
manifest lists a part of the files under tags of its own, the first of them under every tag;
"install-escape" is the same with that first name leaving the folder.
"""
import hashlib
import importlib.util
import os
import random
import sys

ESPEC = "b:{16K*=z}"
QUERIES = [b"", b"Linux", b"Linux enUS", b"Mac deDE", b"Linux enUS:Mac deDE", b"Nowhere"]


def load_tool(folder, name):
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", folder, name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    saved = sys.argv
    sys.argv = [path, os.devnull]
    try:
        spec.loader.exec_module(module)
    finally:
        sys.argv = saved
    return module


def random_tags(rng, count):
    """Two platforms and two locales, each over a random half of the entries."""
    tags = []
    for name, ttype in ((b"Linux", 1), (b"Mac", 1), (b"deDE", 2), (b"enUS", 2)):
        tags.append((name, ttype, sorted(i for i in range(count) if rng.random() < 0.5)))
    return tags


def main():
    out = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 57)
    krne = load_tool("krne_fixtures", "krne_fixtures")
    en = load_tool("manifest_fixtures", "manifest_fixtures")
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    lines = []
    contents = []  # (content key, decoded size, e-key, encoded size)

    def put(data):
        enc, ekey = krne.encode(ESPEC, False, data)
        with open(os.path.join(out, "files", ekey.hex()), "wb") as f:
            f.write(enc)
        return ekey, len(enc)

    for _ in range(48):
        data = krne.source(rng, rng.randrange(1, 30000))
        ekey, esize = put(data)
        contents.append((hashlib.md5(data).digest(), len(data), ekey, esize))
        lines.append("file %s %d" % (ekey.hex(), esize))
    n = len(contents)
    resident = {c[2] for c in contents if rng.random() < 0.4}

    dl_tags, ds_tags = random_tags(rng, n), random_tags(rng, n)
    installed = sorted(rng.sample(range(n), n // 3))
    # Every query selects the first installed file: the escaping name is always met.
    in_tags = [(name, ttype, sorted(set(members) | {0})) for name, ttype, members in random_tags(rng, len(installed))]
    names = [b"bin/part%02d/file%04d.dat" % (i % 3, i) for i in range(len(installed))]
    present_names = {nm for nm in names if rng.random() < 0.5}

    def install_bytes(names):
        return (b"IN" + bytes([1, 16]) + en.be(len(in_tags), 2) + en.be(len(installed), 4) +
                en.tag_bytes(in_tags, len(installed)) +
                b"".join(nm + b"\0" + contents[i][0] + en.be(contents[i][1], 4) for nm, i in zip(names, installed)))

    install = install_bytes(names)
    escape = install_bytes([b"../outside.dat"] + names[1:])
    download = (b"DL" + bytes([1, 16, 0]) + en.be(n, 4) + en.be(len(dl_tags), 2) +
                b"".join(c[2] + en.be(c[3], 5) + bytes([i % 3]) for i, c in enumerate(contents)) +
                en.tag_bytes(dl_tags, n))
    size = (b"DS" + bytes([1, 16]) + en.be(n, 4) + en.be(len(ds_tags), 2) +
            en.be(sum(c[3] for c in contents), 5) + en.tag_bytes(ds_tags, n) +
            b"".join(c[2] + en.be(c[3], 4) for c in contents))
    manifests = {}
    for kind, data in (("install", install), ("install-escape", escape), ("download", download), ("size", size)):
        ekey, esize = put(data)
        manifests[kind] = (hashlib.md5(data).digest(), ekey, len(data), esize)
    especs = [ESPEC.encode()]
    entries = sorted((c[0], c[1], [c[2]]) for c in contents)
    es = sorted((c[2], 0, c[3]) for c in contents)
    table = en.en_build(entries, es, 16, 16, 4, 4, especs=especs)
    with open(os.path.join(out, "encoding.bin"), "wb") as f:
        f.write(table)
    ekey, esize = put(table)
    manifests["encoding"] = (hashlib.md5(table).digest(), ekey, len(table), esize)
    for kind, (ck, ek, dsize, esize) in manifests.items():
        lines.append("manifest %s %s %s %d %d %s" % (kind, ck.hex(), ek.hex(), dsize, esize, ESPEC))
        lines.append("resident %s" % ek.hex())
    for ek in sorted(resident):
        lines.append("resident %s" % ek.hex())
    for nm in sorted(present_names):
        lines.append("loose %s" % nm.decode())

    # The model.
    by_ckey = {c[0]: c for c in contents}
    for query in QUERIES:
        for mode in (0, 1):
            for with_install in (0, 1):
                for callback in (0, 1):
                    loose_keys, total, present = set(), 0, 0
                    if with_install:
                        sel = en.select(in_tags, len(installed), query)
                        for k, i in enumerate(installed):
                            if sel >> k & 1:
                                ck, dsize, ek, _ = contents[i]
                                loose_keys.add(by_ckey[ck][2])
                                total += dsize
                                if names[k] in present_names:
                                    present += dsize
                    tags = ds_tags if mode == 0 else dl_tags
                    sel = en.select(tags, n, query)
                    for i, (_, _, ek, esize) in enumerate(contents):
                        if not sel >> i & 1 or ek in loose_keys:
                            continue
                        total += esize
                        if (ek[0] % 2 == 0) if callback else (ek in resident):
                            present += esize
                    lines.append("expect %d %d %d %d %d %s" % (mode, with_install, callback, present, total,
                                                               query.decode()))
    with open(os.path.join(out, "build.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

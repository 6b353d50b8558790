#!/usr/bin/env python3
"""Writes the install manifests and the encoding table of a small target and base build for the
loose-file set tests:  loose_set_fixtures.py OUTDIR

  table.en        encoding table (plain bytes) of every content key below, target and base
  target.in       the target build: tags OSX/Win (platform, type 1) and enUS/deDE (locale, type 2)
  base.in         the base build
  collision.in    one path selected twice with different content
  escape.in       names that try to leave the installation folder
  dotdot.in       a name with a ".." component that stays inside the folder
  unknown.in      a content key the table does not have, before a name that leaves the folder
  patch.pi        a patch index (tools/patch_index_fixtures' writer) with one block-diff record: the
                  changed file's target e-key from its base e-key
  facts.txt       one line per manifest entry: <manifest> <name> <content key> <e-key> <size>
"""
import hashlib
import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("mf", os.path.join(here, "..", "manifest_fixtures", "manifest_fixtures.py"))
mf = importlib.util.module_from_spec(spec)
saved = sys.argv
sys.argv = [saved[0], os.devnull]
spec.loader.exec_module(mf)
sys.argv = saved
OUT = sys.argv[1]


def md5(b):
    return hashlib.md5(b).digest()


def content(tag, size):
    return md5(b"content:" + tag), size


def manifest(entries, tags):
    """entries: [(name, (ck, size))]; tags: [(name, type, [entry indexes])]."""
    count = len(entries)
    return (b"IN" + bytes([1, 16]) + mf.be(len(tags), 2) + mf.be(count, 4) + mf.tag_bytes(tags, count) +
            b"".join(n + b"\0" + ck + mf.be(size, 4) for n, (ck, size) in entries))


same = content(b"same", 3000)
changed_t = content(b"changed-target", 5000)
changed_b = content(b"changed-base", 4000)
fresh = content(b"fresh", 7000)
shared = content(b"shared", 1234)
german = content(b"german", 100)
gone = content(b"gone", 50)
other = content(b"other", 60)

target = [(b"Data/same.bin", same), (b"Data/changed.bin", changed_t), (b"Data/fresh.bin", fresh),
          (b"Data/shared1.bin", shared), (b"Copies/shared2.bin", shared), (b"Copies/shared3.bin", shared),
          (b"Data/same.bin", same), (b"Locale/de.txt", german)]
osx_all = [0, 1, 2, 3, 4, 5, 6, 7]
target_tags = [(b"OSX", 1, osx_all), (b"Win", 1, [0, 1]), (b"deDE", 2, [7]), (b"enUS", 2, [0, 1, 2, 3, 4, 5, 6])]
base = [(b"Data/same.bin", same), (b"Data/changed.bin", changed_b), (b"Old/gone.bin", gone),
        (b"../outside.bin", other), (b"Old/../../up.bin", other)]
base_tags = [(b"OSX", 1, [0, 1, 2, 3, 4]), (b"enUS", 2, [0, 1, 2, 3, 4])]
collision = [(b"Data/x.bin", same), (b"Data/x.bin", fresh)]
escape = [(b"Data/ok.bin", same), (b"../escape", fresh)]
dotdot = [(b"Data/ok.bin", same), (b"Docs/../Config/x", fresh)]
unknown = [(b"Data/ok.bin", same), (b"Data/unknown.bin", content(b"not-in-the-table", 10)), (b"Data/after.bin", fresh),
           (b"../escape", fresh)]

contents = {}
for entries in (target, base, collision, escape, dotdot):
    for _, (ck, size) in entries:
        contents[ck] = size
especs = [b"b:{16K*=z}"]
rows = sorted((ck, size, [md5(b"ekey:" + ck)]) for ck, size in contents.items())
es = sorted((eks[0], 0, size // 2 + 100) for ck, size, eks in rows)
table = mf.en_build(rows, es, 16, 16, 4, 4, especs=especs)

files = {"table.en": table, "target.in": manifest(target, target_tags), "base.in": manifest(base, base_tags),
         "collision.in": manifest(collision, []), "escape.in": manifest(escape, []),
         "dotdot.in": manifest(dotdot, []),
         "unknown.in": manifest(unknown, [])}
for name, data in files.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
# The patch index writer writes its own cases at import: into a folder of their own.
pi_out = os.path.join(OUT, "patch_index_cases")
os.makedirs(pi_out, exist_ok=True)
spec = importlib.util.spec_from_file_location(
    "pif", os.path.join(here, "..", "patch_index_fixtures", "patch_index_fixtures.py"))
pif = importlib.util.module_from_spec(spec)
sys.argv = [saved[0], pi_out]
spec.loader.exec_module(pif)
sys.argv = saved
pif.OUT = OUT
table, offsets = pif.especs_table(None)
index = pif.Index(table)
record = {"target": md5(b"ekey:" + changed_t[0]), "base": md5(b"ekey:" + changed_b[0]), "bsize": changed_b[1],
          "patch": md5(b"patch:changed"), "pdsize": 777, "pesize": 800, "pespec": offsets[1],
          "tsize": changed_t[1]}
index.blockdiff(3, 16, [record], flags=7, own=b"n\0")
index.write("patch.pi")

with open(os.path.join(OUT, "facts.txt"), "w") as f:
    for label, entries in (("target", target), ("base", base)):
        for name, (ck, size) in entries:
            f.write("%s %s %s %s %d\n" % (label, name.decode(), ck.hex(), md5(b"ekey:" + ck).hex(), size))

#!/usr/bin/env python3
"""Writes CDN trees for tests: loose data objects, or a whole sample build.

    write_cdn_tree.py ROOT CDNPATH SIZE[:SEED] ...

Each object of SIZE pseudo-random bytes (from SEED, default its position) lands at
ROOT/CDNPATH/data/<2 hex>/<2 hex>/<32 hex>; one line "<32 hex> <size>" is printed per object.

    write_cdn_tree.py build ROOT CDNPATH [--archives N] [--patch-archives N] [--files N]
                      [--loose N] [--seed S] [--kestrin KEYHEX] [--encrypt-blocks 1] [--region NAME]
                      [--patch-index FILE] [--block-patches 1] [--bsdiff-patches 1]
                      [--vfs-root 1]
                      [--file-size N] [--gaps N] [--plain-from N] [--content-hashes 1]
                      [--unblocked-from N]
                      [--from FOLDER] [--tags NAME:TYPE,...] [--build-id N]
                      [--base-from FOLDER --base-model FILE [--bsdiff-from FOLDER]]

writes a sample build under ROOT/CDNPATH the way a CDN serves it:
  config/xx/yy/<key>          the build, CDN, patch and keyring configurations (key = MD5 of bytes)
  data/xx/yy/<key>            archives (block-encoded files back to back) and loose files, among
                              them the build's encoding table (every file's content key, e-key,
                              sizes and e-spec)
  data/xx/yy/<key>.index      an index per archive and the file index of the loose files
  patch/xx/yy/<key>[.index]   patch archives and their indexes
and ROOT/versions and ROOT/cdns, the version service's lists. With --plain-from N files of N bytes or more are encoded "b:{16K*=n}"
(stored blocks) and patch data files of N bytes or more "b:{256K*=n}"; with --content-hashes 1 the
other files are "b:{16K*=z,ich}" (their headers hold each block's decoded md5); with --unblocked-from N
files of N bytes or more are "n", one plain stream without a block table. With --gaps N archived files are
separated by unused bytes (0, 1, 8191, 8192, 8193 or up to N). With --kestrin every CDN object is
enciphered as a whole (Salsa20 under KEYHEX, nonce = bytes 8..15 of the object's key, from block 0);
keys stay those of the plain bytes. With --vfs-root 1 the build has a root file manifest ("vfs-root":
the first half of the install names) whose entry "more" is a second manifest ("vfs-1", the rest),
both loose files in the encoding table. With --encrypt-blocks 1 every block of every file is an 'E' block
under the keyring configuration's key. Files are written with tools/krne_fixtures, the encoding
table with tools/manifest_fixtures' builders; the install, download and size manifests list the archived
files (install names "files/fileNNNN.bin"; download and size manifests one tag "Linux" of type 1 over all,
the install manifest also "OSX" and "Win" of type 1 and "enUS" and "deDE" of type 2, so that "OSX enUS"
leaves out the first file (deDE only) and the last (Win only)). The files that "OSX enUS" selects are
written decoded to ROOT/../install/<name>, the installation folder they make. With --from the
archives hold the folder's files instead (up to --files per archive), the manifests list exactly those
under their paths relative to the folder, each with every tag of --tags, and the build is the folder's
tree (no ROOT/../install is written); --build-id sets the versions row's BuildId. With --base-from and
--base-model (the folder and the model of a build written before into the same ROOT with --from) the
build is a second one over that base: its file index also lists the base's manifests and encoding
table, and it has a patch index whose records make its changed files from the base's files of the
same path, by folder: "bsdiff/..." a "ZBSDIFF1" patch, "block/..." a block diff whose patch data file
carries the blocks the base lacks, "blockcdn/..." a block diff whose missing blocks come from the
CDN, anything else no patch (patch data files are loose patch-side files; one line "basepatch <kind>
<path> <patch key or -> <patch size> <bytes of blocks only the CDN has>" each). The model goes to ROOT/../model.txt, one fact a line:
  config <kind> <key> <size>                 kind: build cdn patch keyring
  archive <data|patch> <number> <key> <index key> <index size>
  group <data|patch> <key>                   the group index that merging the archive indexes gives
  fileindex <data|patch> <key> <size>
  file <e-key> <encoded size> <object key> <offset> <md5 of the encoded bytes>
  content <content key> <e-key> <decoded size> <e-spec>
  encoding <content key> <e-key> <decoded size> <encoded size>   the encoding table
  manifest <install|download|size> <content key> <e-key> <decoded size> <encoded size> <entries>
  patchindex <content key> <e-key> <decoded size> <encoded size>   with --patch-index: FILE's bytes,
                                             block-encoded, a loose data file named by the build
  install <name> <content key> <e-key> <decoded size> <selected by "OSX enUS": 0 or 1>
  path <path> <content key> <decoded size>   with --vfs-root 1: every file path the manifests list
  blockpatch <name> <target e-key> <target encoded> <target decoded> <target header> <e-spec>
             <base e-key> <base encoded> <base header> <patch e-key or -> <patch size> <cdn ranges or ->
                                             with --block-patches: a target that shares blocks with a
                                             base, the blocks of a patch data file (block-diff layout)
                                             and the rest only on the CDN (the target is a loose data
                                             file); base, target and patch bytes in
                                             ROOT/../blockpatch/<name>.{base,target,patch,plain,baseplain}
                                             (plain: target and base decoded); cdn ranges
                                             "offset-end,..." of the target that must be downloaded
  bsdiff <target e-key> <target encoded> <target decoded> <target e-spec> <base e-key> <base encoded>
         <base decoded> <base e-spec> <patch key> <patch size>
                                             with --bsdiff-patches: a "ZBSDIFF1" patch (bsdiff, then
                                             tools/zbsdiff) from a base to a target, a loose patch-side
                                             file; base, target and patch bytes in
                                             ROOT/../bsdiff/{base,target,patch,baseplain,targetplain}
Index layout and merge rules are those of tools/cdn_index_fixtures (imported from there).
"""
import hashlib
import importlib.util
import os
import random
import struct
import sys


def write_objects():
    root, cdn_path = sys.argv[1], sys.argv[2].strip("/")
    for i, spec in enumerate(sys.argv[3:]):
        size, _, seed = spec.partition(":")
        rng = random.Random(int(seed) if seed else i)
        data = bytes(rng.getrandbits(8) for _ in range(int(size))) if int(size) < 65536 else \
            rng.randbytes(int(size))
        key = hashlib.md5(data).hexdigest()
        folder = os.path.join(root, cdn_path, "data", key[0:2], key[2:4])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)
        print(key, len(data))


def load_tool(folder, name):
    """A fixture writer of tools/ as a module (each keeps its format knowledge in one place)."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", folder, name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    saved = sys.argv
    sys.argv = [path, os.devnull]  # read at import by some writers, unused here
    try:
        spec.loader.exec_module(module)
    finally:
        sys.argv = saved
    return module


def load_file_manifest_tool():
    """The file-manifest fixture writer as a module; what it writes at import goes to a scratch folder."""
    import tempfile
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "file_manifest_fixtures", "file_manifest_fixtures.py")
    spec = importlib.util.spec_from_file_location("file_manifest_fixtures", path)
    module = importlib.util.module_from_spec(spec)
    saved = sys.argv
    with tempfile.TemporaryDirectory() as scratch:
        sys.argv = [path, scratch]
        try:
            spec.loader.exec_module(module)
        finally:
            sys.argv = saved
    return module


def vfs_manifest(fm, entries):
    """A file manifest ("VVFS", flags 3: content keys and e-specs, 16-byte keys) listing
    [(path, (content key, decoded size, e-key, e-spec, encoded size))]."""
    especs = sorted(set(e[1][3].encode() for e in entries))
    tree = {}
    for path, _ in entries:
        parts = path.split(b"/")
        t = tree
        for part in parts[:-1]:
            t = t.setdefault(part, ("dir", {}))[1]
        t[parts[-1]] = ["file", 0]
    order = []

    def walk(t, comps):
        for n, c in sorted(t.items()):
            if c[0] == "file":
                order.append((b"/".join(comps + [n]), c))
            else:
                walk(c[1], comps + [n])
    walk(tree, [])
    info = dict(entries)
    etable = b"".join(e + b"\0" for e in especs)
    eoff, pos = {}, 0
    for e in especs:
        eoff[e] = pos
        pos += len(e) + 1
    ew = fm.width(len(etable))
    ctable, offsets = b"", []
    for i, (path, c) in enumerate(order):
        c[1] = i
        ck, size, ek, espec, esize = info[path]
        offsets.append(len(ctable))
        ctable += ek + fm.be(esize, 4) + fm.be(eoff[espec.encode()], ew) + fm.be(size, 4) + ck
    cw = fm.width(len(ctable))
    ftable = b"".join(b"\x01" + fm.be(0, 4) + fm.be(info[p][1], 4) + fm.be(o, cw) for (p, _), o in zip(order, offsets))
    path_table = fm.build_path_table(fm.Builder(3, 16, 16, especs), tree, 9 + cw)
    off_pt = 46
    off_ft = off_pt + len(path_table)
    off_ct = off_ft + len(ftable)
    off_et = off_ct + len(ctable)
    hdr = (b"VVFS\x01\x00" + bytes([16, 16]) + fm.be(3, 4) + fm.be(off_pt, 4) + fm.be(len(path_table), 4) +
           fm.be(off_ft, 4) + fm.be(len(ftable), 4) + fm.be(off_ct, 4) + fm.be(len(ctable), 4) + fm.be(8, 2) +
           fm.be(off_et, 4) + fm.be(len(etable), 4))
    return hdr + path_table + ftable + ctable + etable


class Tree:
    def __init__(self, root, cdn_path, kestrin):
        self.base = os.path.join(root, cdn_path)
        self.kestrin = bytes.fromhex(kestrin) if kestrin else None

    def put(self, kind, key, data, suffix=""):
        """kind: data, patch or config. Enciphered on the way out when a key-store key is set."""
        h = key.hex()
        folder = os.path.join(self.base, kind, h[0:2], h[2:4])
        os.makedirs(folder, exist_ok=True)
        if self.kestrin:
            from Cryptodome.Cipher import Salsa20
            data = Salsa20.new(key=self.kestrin, nonce=key[8:16]).encrypt(data)
        with open(os.path.join(folder, h + suffix), "wb") as f:
            f.write(data)


def folder_files(folder):
    """[(path relative to folder, bytes)] of every regular file below it, sorted by path."""
    found = []
    for top, dirs, names in os.walk(folder):
        dirs.sort()
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found.append((os.path.relpath(path, folder), f.read()))
    return sorted(found)


BLOCK = 16384
PATCH_ESPEC = "b:{16K*=z}"
PLAIN_ESPEC = "b:{16K*=n}"  # --plain-from: large files in stored blocks, quick to write


def block_patch_file(target_header, blocks, stored_shift=0):
    """A block-diff patch data file: fixed header, the target's encoding header, the block table
    (16-byte key, u32 size) and the blocks back to back; integers little-endian. The blocks are read
    from the stored file: stored_shift is what its encoding puts before the plain bytes."""
    table_offset = 18 + len(target_header)
    data_offset = table_offset + 20 * len(blocks) + 1 + stored_shift  # the data need not follow at once
    out = bytes([1, 20]) + struct.pack("<IIII", table_offset, data_offset, len(blocks), 18) + target_header
    out += b"".join(hashlib.md5(b).digest() + struct.pack("<I", len(b)) for b in blocks) + b"\0"
    return out + b"".join(blocks)


def block_patches(folder, rng, krne, model):
    """Targets sharing 16 KiB blocks with their bases; returns the targets as (e-key, bytes)."""
    os.makedirs(folder, exist_ok=True)
    chunk = lambda: krne.source(rng, BLOCK)
    a, b, c, d, e = chunk(), chunk(), chunk(), chunk(), krne.source(rng, 5000)
    x, y, e2, z, w = chunk(), chunk(), chunk(), krne.source(rng, 7000), chunk()
    cases = [
        # name, base chunks, target chunks, chunks the patch carries (w: one the target lacks)
        ("mixed", [a, b, c, d, e], [a, x, c, y, e2, z], [w, x, z]),
        ("allbase", [a, b, c, d, e], [c, a, b, d, e], None),
        ("patchonly", [a, b], [x, z], [x, z]),
    ]
    targets = []
    for name, base_chunks, target_chunks, patch_chunks in cases:
        base, base_key = krne.encode(PATCH_ESPEC, False, b"".join(base_chunks))
        target, target_key = krne.encode(PATCH_ESPEC, False, b"".join(target_chunks))
        count = len(target_chunks)
        header_size = 12 + 24 * count
        blocks, at = [], header_size
        sizes = [struct.unpack(">I", target[12 + 24 * i:16 + 24 * i])[0] for i in range(count)]
        for size in sizes:
            blocks.append(target[at:at + size])
            at += size
        base_blocks = {hashlib.md5(blk).digest() for blk in krne_blocks(base)}
        patch_blocks = []
        if patch_chunks is not None:
            for piece in patch_chunks:
                encoded_piece, _ = krne.encode(PATCH_ESPEC, False, piece)
                patch_blocks += krne_blocks(encoded_piece)
        patch_keys = {hashlib.md5(blk).digest() for blk in patch_blocks}
        ranges, at = [], header_size
        for blk in blocks:
            key = hashlib.md5(blk).digest()
            if key not in patch_keys and key not in base_blocks:
                if ranges and ranges[-1][1] == at:
                    ranges[-1][1] = at + len(blk)
                else:
                    ranges.append([at, at + len(blk)])
            at += len(blk)
        patch_name, patch_size = "-", 0
        if patch_chunks is not None:
            patch = block_patch_file(target[:header_size], patch_blocks)
            patch_name, patch_size = hashlib.md5(patch).hexdigest(), len(patch)
            with open(os.path.join(folder, name + ".patch"), "wb") as f:
                f.write(patch)
        for suffix, data in (("base", base), ("target", target), ("plain", b"".join(target_chunks)),
                             ("baseplain", b"".join(base_chunks))):
            with open(os.path.join(folder, name + "." + suffix), "wb") as f:
                f.write(data)
        model.append("blockpatch %s %s %d %d %d %s %s %d %d %s %d %s" % (
            name, target_key.hex(), len(target), len(b"".join(target_chunks)), header_size, PATCH_ESPEC,
            base_key.hex(), len(base), 12 + 24 * len(base_chunks), patch_name, patch_size,
            ",".join("%d-%d" % (s, e) for s, e in ranges) or "-"))
        targets.append((target_key, target))
    return targets


def bsdiff_patch(folder, rng, krne, model):
    """A base, a target made from it with edits, and the "ZBSDIFF1" patch between their contents."""
    import subprocess
    import tempfile
    os.makedirs(folder, exist_ok=True)
    zb = load_tool("zbsdiff", "zbsdiff")
    base = krne.source(rng, 60000)
    target = bytearray(base[:20000] + krne.source(rng, 3000) + base[20000:50000] + krne.source(rng, 9000))
    for at in range(100, len(target), 4000):
        target[at] ^= 0x5A
    target = bytes(target)
    with tempfile.TemporaryDirectory() as tmp:
        old, new, raw = (os.path.join(tmp, n) for n in ("old", "new", "raw"))
        for path, data in ((old, base), (new, target)):
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run(["bsdiff", old, new, raw], check=True)
        with open(raw, "rb") as f:
            patch = zb.repack(f.read())
    espec = PATCH_ESPEC
    base_enc, base_key = krne.encode(espec, False, base)
    target_enc, target_key = krne.encode("b:{32K*=z}", False, target)
    for name, data in (("base", base_enc), ("target", target_enc), ("patch", patch), ("baseplain", base),
                       ("targetplain", target)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    patch_key = hashlib.md5(patch).digest()
    model.append("bsdiff %s %d %d %s %s %d %d %s %s %d" % (
        target_key.hex(), len(target_enc), len(target), "b:{32K*=z}", base_key.hex(), len(base_enc), len(base), espec,
        patch_key.hex(), len(patch)))
    return [(patch_key, patch)]


def krne_blocks(encoded):
    """The encoded blocks of a block-encoded file."""
    count = int.from_bytes(encoded[9:12], "big")
    at, out = 12 + 24 * count, []
    for i in range(count):
        size = struct.unpack(">I", encoded[12 + 24 * i:16 + 24 * i])[0]
        out.append(encoded[at:at + size])
        at += size
    return out


PATCH_DATA_ESPEC = "b:{*=n}"  # patch data files are served block-encoded: one uncompressed block
LARGE_PATCH_DATA_ESPEC = "b:{256K*=n}"  # --plain-from: large ones in many, so that a part is read alone


def base_archives(args):
    """The data archives of the base build (--base-model), which stay on the CDN: (key, index size,
    [(e-key, size, offset)])."""
    if not args["--base-model"]:
        return []
    archives, members = [], {}
    with open(args["--base-model"]) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "archive" and fields[1] == "data":
                archives.append((bytes.fromhex(fields[3]), int(fields[5])))
            elif fields[0] == "file":
                members.setdefault(fields[3], []).append((bytes.fromhex(fields[1]), int(fields[2]), int(fields[4])))
    return [(key, size, sorted(members[key.hex()])) for key, size in archives]


def base_patch_records(args, sources, contents, krne, tree, model):
    """The patch index of a second build over a base (see --base-from), the patch data files and the
    base's loose data files; returns (patch index bytes, [(patch key, bytes)], [(e-key, bytes)])."""
    import subprocess
    import tempfile
    pi = load_tool("patch_index_fixtures", "patch_index_fixtures")
    zb = load_tool("zbsdiff", "zbsdiff")
    base = {}  # path -> (content key, e-key, decoded size)
    base_objects = []
    with open(args["--base-model"]) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "install":
                base[fields[1]] = (bytes.fromhex(fields[2]), bytes.fromhex(fields[3]), int(fields[4]))
            elif fields[0] in ("manifest", "encoding"):
                ekey = fields[3] if fields[0] == "manifest" else fields[2]
                with open(os.path.join(tree.base, "data", ekey[0:2], ekey[2:4], ekey), "rb") as obj:
                    base_objects.append((bytes.fromhex(ekey), obj.read()))
    # The records' e-specs: the patch data files' at offset 0, then the bases' (every file's).
    # The records' e-specs: the patch data files' at offset 0, then the bases'.
    especs = [PATCH_DATA_ESPEC, "b:{16K*=z}", PLAIN_ESPEC, LARGE_PATCH_DATA_ESPEC]
    espec_at = {e: sum(len(t) + 1 for t in especs[:i]) for i, e in enumerate(especs)}
    ix = pi.Index(b"".join(e.encode() + b"\0" for e in especs))
    plain_from = int(args["--plain-from"])
    bsdiff, block = [], []
    patches = []
    for i, (rel, data) in enumerate(sources):
        if rel not in base:
            continue
        with open(os.path.join(args["--base-from"], rel), "rb") as f:
            old = f.read()
        if old == data:
            continue
        kind = rel.split("/")[0]
        ck, size, ek, espec, esize = contents[i]
        base_ck, base_ek, base_size = base[rel]
        base_espec_at = espec_at[PLAIN_ESPEC if plain_from and base_size >= plain_from else "b:{16K*=z}"]
        given = os.path.join(args["--bsdiff-from"], rel) if args["--bsdiff-from"] else ""
        if kind == "bsdiff" and given and os.path.isfile(given):
            with open(given, "rb") as f:
                patch = f.read()
        elif kind == "bsdiff":
            with tempfile.TemporaryDirectory() as tmp:
                a, b, raw = (os.path.join(tmp, n) for n in ("old", "new", "raw"))
                for path, blob in ((a, old), (b, data)):
                    with open(path, "wb") as f:
                        f.write(blob)
                subprocess.run(["bsdiff", a, b, raw], check=True)
                with open(raw, "rb") as f:
                    patch = zb.repack(f.read())
        if kind == "bsdiff":
            patch_espec = LARGE_PATCH_DATA_ESPEC if plain_from and len(patch) >= plain_from else PATCH_DATA_ESPEC
            stored, key = krne.encode(patch_espec, False, patch)
            patches.append((key, stored))
            bsdiff.append({"src": base_ek, "srcsize": base_size, "srcespec": base_espec_at, "patch": key,
                           "pdsize": len(patch), "pesize": len(stored), "pespec": espec_at[patch_espec], "target": ek})
            model.append("basepatch bsdiff %s %s %d 0" % (rel, key.hex(), len(stored)))
        elif kind in ("block", "blockcdn"):
            base_enc, base_key = krne.encode(espec, False, old)
            assert base_key == base_ek, "the base must be encoded the same way"
            target_enc, _ = krne.encode(espec, False, data)
            count = int.from_bytes(target_enc[9:12], "big")
            header = target_enc[:12 + 24 * count]
            have = {hashlib.md5(blk).digest() for blk in krne_blocks(base_enc)}
            carried = [blk for blk in krne_blocks(target_enc) if hashlib.md5(blk).digest() not in have]
            key, plain_size, patch_size = bytes(16), 0, 0
            if kind == "block":
                plain = block_patch_file(header, carried)
                shift = len(krne.encode(PATCH_DATA_ESPEC, False, plain)[0]) - len(plain)
                patch = block_patch_file(header, carried, shift)
                stored, key = krne.encode(PATCH_DATA_ESPEC, False, patch)
                assert stored[shift:] == patch
                plain_size, patch_size = len(patch), len(stored)
                patches.append((key, stored))
            base_count = int.from_bytes(base_enc[9:12], "big")
            block.append({"base": base_ek, "bsize": 12 + 24 * base_count, "patch": key, "pdsize": plain_size,
                          "pesize": patch_size, "pespec": 0, "target": ek, "tsize": len(header)})
            cdn_bytes = 0 if kind == "block" else sum(len(blk) for blk in carried)
            model.append("basepatch %s %s %s %d %d" % (kind, rel, key.hex() if patch_size else "-", patch_size,
                                                       cdn_bytes))
    if bsdiff:
        ix.bsdiff(2, 16, bsdiff)
    if block:
        ix.blockdiff(2, 16, block)
    blocks = [(1, pi.le(len(ix.especs), 4) + ix.especs)] + [(b[0], b[1]) for b in ix.blocks]
    head = 14 + 4 + 8 * len(blocks)
    raw = pi.le(head, 4) + pi.le(0, 4) + pi.le(0, 4) + pi.le(0, 2) + pi.le(len(blocks), 4)
    raw += b"".join(pi.le(bid, 4) + pi.le(len(b), 4) for bid, b in blocks)
    raw += b"".join(b for _, b in blocks)
    return raw, patches, base_objects


def write_build(argv):
    args = {"--archives": "40", "--patch-archives": "3", "--files": "12", "--loose": "6", "--seed": "49",
            "--kestrin": "", "--region": "xx", "--encrypt-blocks": "0", "--file-size": "40000",
            "--patch-index": "", "--vfs-root": "0", "--block-patches": "0", "--gaps": "0",
            "--bsdiff-patches": "0", "--from": "", "--tags": "Linux:1", "--build-id": "4901",
            "--base-from": "", "--base-model": "", "--bsdiff-from": "", "--plain-from": "0",
            "--content-hashes": "0", "--unblocked-from": "0"}
    root, cdn_path = argv[0], argv[1].strip("/")
    rest = argv[2:]
    for i in range(0, len(rest), 2):
        args[rest[i]] = rest[i + 1]
    rng = random.Random(int(args["--seed"]))
    ix = load_tool("cdn_index_fixtures", "cdn_index_fixtures")
    krne = load_tool("krne_fixtures", "krne_fixtures")
    en = load_tool("manifest_fixtures", "manifest_fixtures")
    keyring_id, keyring_key = rng.randbytes(8), rng.randbytes(16)
    krne.KEYS[keyring_id] = keyring_key
    contents = []  # (content key, decoded size, e-key, e-spec, encoded size)

    def espec(size=0):
        if args["--unblocked-from"] != "0" and size >= int(args["--unblocked-from"]):
            return "n"
        if args["--plain-from"] != "0" and size >= int(args["--plain-from"]):
            return PLAIN_ESPEC
        if args["--encrypt-blocks"] == "1":
            return "b:{16K*=e:{%s,%s,z}}" % (keyring_id.hex(), rng.randbytes(4).hex())
        if args["--content-hashes"] == "1":
            return "b:{16K*=z,ich}"
        return "b:{16K*=z}"

    decoded = {}  # e-key -> decoded bytes

    def encoded(data):
        """Block-encodes data; returns (e-key, encoded bytes)."""
        e = espec(len(data))
        out, ekey = krne.encode(e, False, data)
        contents.append((hashlib.md5(data).digest(), len(data), ekey, e, len(out)))
        decoded[ekey] = data
        return ekey, out
    tree = Tree(root, cdn_path, args["--kestrin"])
    model = []

    def files(count):
        """Block-encoded files of random contents: [(e-key, encoded bytes)]."""
        return [encoded(krne.source(rng, rng.randrange(1, int(args["--file-size"])))) for _ in range(count)]

    # With a source folder its files come first, so that contents[:len(sources)] are theirs.
    sources = folder_files(args["--from"]) if args["--from"] else []
    given = [encoded(data) for _, data in sources]
    per = int(args["--files"])
    chunks = [given[i:i + per] for i in range(0, len(given), per)]

    def gap_bytes():
        """Unused bytes between two archived files: the merge rule's edges, else up to --gaps."""
        edges = [0, 1, 8191, 8192, 8193]
        n = rng.choice(edges) if rng.random() < 0.4 else rng.randrange(0, int(args["--gaps"]) + 1)
        return rng.randbytes(n)

    def side(kind, count, members_of=None, kept=()):
        """kept: archives already on the CDN that the group also covers, as (key, index size, elements)."""
        inputs, keys, sizes = [], [], []
        for number in range(count):
            members = sorted(members_of[number] if members_of else files(rng.randrange(1, int(args["--files"]) + 1)))
            blob, elements = b"", []
            for ekey, data in members:
                if blob and int(args["--gaps"]):
                    blob += gap_bytes()
                elements.append((ekey, len(data), len(blob)))
                blob += data
            index, archive = ix.build_index(elements, 1, 4, 4, 4, 16, 8)
            # An archive is named by its index's key, which the index's own bytes verify.
            tree.put(kind, archive, blob)
            tree.put(kind, archive, index, ".index")
            for (ekey, data), (_, _, offset) in zip(members, elements):
                model.append("file %s %d %s %d %s" % (ekey.hex(), len(data), archive.hex(), offset,
                                                        hashlib.md5(data).hexdigest()))
            model.append("archive %s %d %s %s %d" % (kind, number, archive.hex(), archive.hex(), len(index)))
            inputs.append((elements, 4, 4))
            keys.append(archive)
            sizes.append(len(index))
        for archive, index_size, elements in kept:
            inputs.append((elements, 4, 4))
            keys.append(archive)
            sizes.append(index_size)
        width = max(o for e, o, s in inputs)
        size_bytes = max(s for e, o, s in inputs)
        merged = [(k, size, (number << (8 * width)) | offset) for k, number, size, offset in ix.merge(inputs)]
        _, group_key = ix.build_index(merged, 1, 4, width + ix.id_bytes(len(inputs)), size_bytes, 16, 8)
        model.append("group %s %s" % (kind, group_key.hex()))
        return keys, sizes, group_key

    def loose(kind, count, extra=()):
        elements = []
        for ekey, data in sorted(files(count) + list(extra)):
            tree.put(kind, ekey, data)
            elements.append((ekey, len(data), 0))
            model.append("file %s %d %s 0 %s" % (ekey.hex(), len(data), ekey.hex(), hashlib.md5(data).hexdigest()))
        index, key = ix.build_index([(k, s, 0) for k, s, _ in elements], 1, 4, 0, 4, 16, 8)
        tree.put(kind, key, index, ".index")
        model.append("fileindex %s %s %d" % (kind, key.hex(), len(index)))
        return key, len(index)

    if sources:
        data_keys, data_sizes, data_group = side("data", len(chunks), chunks, base_archives(args))
    else:
        data_keys, data_sizes, data_group = side("data", int(args["--archives"]))
    patch_count = int(args["--patch-archives"])
    patch_keys, patch_sizes, patch_group = side("patch", patch_count) if patch_count else ([], [], None)
    # Install, download and size manifests over the files so far (each block-encoded, a loose file).
    listed = list(contents[:len(sources)]) if sources else list(contents)
    count = len(listed)
    names = [rel.encode() for rel, _ in sources] if sources else [b"files/file%04d.bin" % i for i in range(count)]
    if sources:
        everyone = []
        for tag in args["--tags"].split(","):
            name, _, kind = tag.partition(":")
            everyone.append((name.encode(), int(kind or "1"), list(range(count))))
        install_tags, osx, enus = everyone, range(count), range(count)
    else:
        everyone = [(b"Linux", 1, list(range(count)))]
        first, last = (0, count - 1) if count >= 3 else (None, None)
        osx = [i for i in range(count) if i != last]
        enus = [i for i in range(count) if i != first]
        install_tags = everyone + [(b"OSX", 1, osx), (b"Win", 1, [] if last is None else [last]),
                                   (b"deDE", 2, [] if first is None else [first]), (b"enUS", 2, enus)]
    install = (b"IN" + bytes([1, 16]) + en.be(len(install_tags), 2) + en.be(count, 4) +
               en.tag_bytes(install_tags, count) +
               b"".join(n + b"\0" + ck + en.be(size, 4) for n, (ck, size, _, _, _) in zip(names, listed)))
    install_root = os.path.join(root, "..", "install")
    for i, (n, (ck, size, ek, _, _)) in enumerate(zip(names, listed)):
        selected = i in osx and i in enus
        model.append("install %s %s %s %d %d" % (n.decode(), ck.hex(), ek.hex(), size, int(selected)))
        if selected and not sources:
            path = os.path.join(install_root, n.decode())
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(decoded[ek])
    download = (b"DL" + bytes([1, 16, 0]) + en.be(len(listed), 4) + en.be(len(everyone), 2) +
                b"".join(ek + en.be(esize, 5) + bytes([i % 3]) for i, (_, _, ek, _, esize) in enumerate(listed)) +
                en.tag_bytes(everyone, len(listed)))
    total = sum(esize for _, _, _, _, esize in listed)
    size_manifest = (b"DS" + bytes([1, 16]) + en.be(len(listed), 4) + en.be(len(everyone), 2) +
                     en.be(total % (1 << 40), 5) + en.tag_bytes(everyone, len(listed)) +
                     b"".join(ek + en.be(esize, 4) for _, _, ek, _, esize in listed))
    table_files = [files(1)[0]]  # the root stands in for the root manifest: contents not read here
    vfs = []  # build configuration lines of the file manifests
    if args["--vfs-root"] == "1":
        fm = load_file_manifest_tool()
        half = len(listed) // 2
        sub = vfs_manifest(fm, [(names[i], listed[i]) for i in range(half, len(listed))])
        sub_ekey, sub_out = encoded(sub)
        sub_entry = contents[-1]
        root_vfs = vfs_manifest(fm, [(names[i], listed[i]) for i in range(half)] + [(b"more", sub_entry)])
        root_ekey, root_out = encoded(root_vfs)
        root_entry = contents[-1]
        table_files += [(sub_ekey, sub_out), (root_ekey, root_out)]
        for name, (ck, size, ek, e, esize) in (("vfs-root", root_entry), ("vfs-1", sub_entry)):
            vfs += ["%s = %s %s" % (name, ck.hex(), ek.hex()), "%s-size = %d %d" % (name, size, esize),
                    "%s-espec = %s" % (name, e)]
        for i, (ck, size, _, _, _) in enumerate(listed):
            model.append("path %s%s %s %d" % ("more:" if i >= half else "", names[i].decode(), ck.hex(), size))
    manifests = {}
    for kind, data in (("install", install), ("download", download), ("size", size_manifest)):
        ekey, out = encoded(data)
        table_files.append((ekey, out))
        manifests[kind] = (hashlib.md5(data).digest(), ekey, len(data), len(out))
        model.append("manifest %s %s %s %d %d %d" % (kind, manifests[kind][0].hex(), ekey.hex(), len(data), len(out),
                                                       len(listed)))
    # The encoding table of every file of the build (itself block-encoded, a loose file).
    especs = sorted(set(c[3].encode() for c in contents))
    entries = sorted((ck, size, [ek]) for ck, size, ek, _, _ in contents)
    es = sorted((ek, especs.index(e.encode()), esize) for _, _, ek, e, esize in contents)
    table = en.en_build(entries, es, 16, 16, 4, 4, especs=especs)
    table_ekey, table_bytes = encoded(table)
    table_ckey = hashlib.md5(table).digest()
    model.append("encoding %s %s %d %d" % (table_ckey.hex(), table_ekey.hex(), len(table), len(table_bytes)))
    for ck, size, ek, e, esize in contents[:-1]:
        model.append("content %s %s %d %s" % (ck.hex(), ek.hex(), size, e))
    patch_index = None
    base_patch_files = []
    raw = None
    if args["--base-model"]:
        raw, base_patch_files, base_objects = base_patch_records(args, sources, contents, krne, tree, model)
        table_files += base_objects
    elif args["--patch-index"]:
        with open(args["--patch-index"], "rb") as f:
            raw = f.read()
    if raw is not None:
        pi_ekey, pi_bytes = encoded(raw)
        table_files.append((pi_ekey, pi_bytes))
        patch_index = (hashlib.md5(raw).digest(), pi_ekey, len(raw), len(pi_bytes))
        model.append("patchindex %s %s %d %d" % (patch_index[0].hex(), pi_ekey.hex(), len(raw), len(pi_bytes)))
    if args["--block-patches"] == "1":
        table_files += block_patches(os.path.join(os.path.dirname(os.path.abspath(root)), "blockpatch"), rng, krne,
                                     model)
    file_index, file_index_size = loose("data", int(args["--loose"]), table_files + [(table_ekey, table_bytes)])
    patch_extra = []
    if args["--bsdiff-patches"] == "1":
        patch_extra = bsdiff_patch(os.path.join(os.path.dirname(os.path.abspath(root)), "bsdiff"), rng, krne, model)
    patch_file_index, patch_file_index_size = loose("patch", max(1, int(args["--loose"]) // 2),
                                                    patch_extra + base_patch_files)

    cdn = ["# CDN Configuration", "",
           "archives = " + " ".join(k.hex() for k in data_keys),
           "archives-index-size = " + " ".join(str(s) for s in data_sizes),
           "archive-group = " + data_group.hex(),
           "file-index = " + file_index.hex(),
           "file-index-size = %d" % file_index_size]
    if patch_keys:
        cdn += ["patch-archives = " + " ".join(k.hex() for k in patch_keys),
                "patch-archives-index-size = " + " ".join(str(s) for s in patch_sizes),
                "patch-archive-group = " + patch_group.hex()]
    cdn += ["patch-file-index = " + patch_file_index.hex(),
            "patch-file-index-size = %d" % patch_file_index_size]
    root_file = table_files[0]
    patch_config = b"# Patch Configuration\n\n"
    keyring = "# Keyring Configuration\n\nkey-%s = %s\n" % (keyring_id.hex(), keyring_key.hex())
    configs = {"cdn": ("\n".join(cdn) + "\n").encode(), "patch": patch_config, "keyring": keyring.encode()}
    patch_config_key = hashlib.md5(configs["patch"]).digest()
    build = ["# Build Configuration", "",
             "root = %s" % root_file[0].hex(),
             "encoding = %s %s" % (table_ckey.hex(), table_ekey.hex()),
             "encoding-size = %d %d" % (len(table), len(table_bytes)),
             "patch-config = %s" % patch_config_key.hex(),
             "install = %s %s" % (manifests["install"][0].hex(), manifests["install"][1].hex()),
             "install-size = %d %d" % manifests["install"][2:],
             "download = %s %s" % (manifests["download"][0].hex(), manifests["download"][1].hex()),
             "download-size = %d %d" % manifests["download"][2:],
             "size = %s %s" % (manifests["size"][0].hex(), manifests["size"][1].hex()),
             "size-size = %d %d" % manifests["size"][2:],
             "build-name = sample-%s" % args["--seed"]] + vfs
    if patch_index:
        build += ["patch-index = %s %s" % (patch_index[0].hex(), patch_index[1].hex()),
                  "patch-index-size = %d %d" % patch_index[2:]]
    configs["build"] = ("\n".join(build) + "\n").encode()
    keys = {}
    for kind in ("build", "cdn", "patch", "keyring"):
        key = hashlib.md5(configs[kind]).digest()
        keys[kind] = key
        tree.put("config", key, configs[kind])
        model.append("config %s %s %d" % (kind, key.hex(), len(configs[kind])))

    region = args["--region"]
    with open(os.path.join(root, "versions"), "w") as f:
        f.write("Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
                "VersionsName!String:0|ProductConfig!HEX:16\n## seqn = 49\n")
        f.write("%s|%s|%s|%s|%s|1.0.0.%s|\n" % (region, keys["build"].hex(), keys["cdn"].hex(),
                                                keys["keyring"].hex(), args["--build-id"], args["--build-id"]))
    with open(os.path.join(root, "cdns"), "w") as f:
        f.write("Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n## seqn = 49\n")
        f.write("%s|%s|cdn.test|http://cdn.test/|%s/configs\n" % (region, cdn_path, cdn_path))
    with open(os.path.join(os.path.dirname(os.path.abspath(root)), "model.txt"), "w") as f:
        f.write("\n".join(model) + "\n")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "build":
        write_build(sys.argv[2:])
    else:
        write_objects()

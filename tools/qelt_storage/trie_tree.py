#!/usr/bin/env python3
"""Builds and damages trie-directory trees for the storage tests.

  trie_tree.py compact ROOT OUTSIDE   stdin: known keys (hex), one a line, whose loose files exist.
      Adds unknown files, folders three deep, a known key in a wrong folder, folders left empty and
      links to OUTSIDE's file and folder; prints the relative paths that compaction must leave.
  trie_tree.py damage ROOT            stdin: "key size" lines of the indexed keys.
      Garbles the tables of one bucket, deletes and lengthens loose files, adds unknown files and a
      ".temp" name; prints the keys the repair must report.
"""
import os
import random
import sys


def trie_path(key):
    return os.path.join(key[:2], key[2:4], key)


def bucket(key):
    x = 0
    for i in range(0, 32, 2):
        x ^= int(key[i:i + 2], 16)
    return (x & 15) ^ (x >> 4)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def listing(root):
    out = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(base, name), root))
    return out


def compact(root, outside, keys):
    rng = random.Random(7)
    expected = set()
    for key in keys:
        p = trie_path(key)
        expected.update({p, os.path.dirname(p), os.path.dirname(os.path.dirname(p))})
    # Root-level entries all stay, links included.
    os.symlink(os.path.join(outside, 'keep.txt'), os.path.join(root, 'root_file_link'))
    os.symlink(outside, os.path.join(root, 'root_dir_link'))
    for name in os.listdir(root):
        if not os.path.isdir(os.path.join(root, name)) or os.path.islink(os.path.join(root, name)):
            expected.add(name)
    # A known key in the wrong folder is kept.
    wrong = os.path.join('ff', 'fe', keys[0])
    write(os.path.join(root, wrong), b'misplaced')
    expected.update({wrong, 'ff/fe', 'ff'})
    for i in range(40):
        name = '%032x' % rng.getrandbits(128)
        write(os.path.join(root, trie_path(name)), b'unknown')
    write(os.path.join(root, '7a', 'notes.txt'), b'x')
    write(os.path.join(root, '7b', '7c', 'short'), b'x')
    write(os.path.join(root, '7b', '7c', keys[0].upper() + '0'), b'x')
    write(os.path.join(root, '3d', '4e', 'deep', 'deeper', 'file'), b'x')
    os.makedirs(os.path.join(root, '6a', '6b', 'empty'))
    os.makedirs(os.path.join(root, '6c'))
    first = keys[0][:2]
    os.makedirs(os.path.join(root, first, 'zz'), exist_ok=True)
    os.symlink(os.path.join(outside, 'keep.txt'), os.path.join(root, first, 'zz', 'file_link'))
    os.symlink(outside, os.path.join(root, first, 'zz', 'dir_link'))
    os.symlink(outside, os.path.join(root, first, 'dir_link'))
    for p in sorted(expected):
        print(p)


def damage(root, entries):
    rng = random.Random(11)
    keys = [k for k, _ in entries]
    garbled = bucket(keys[0])
    reported = set()
    present = {}
    for key, size in entries:
        present[key] = os.path.exists(os.path.join(root, trie_path(key)))
    for name in os.listdir(root):
        if name.endswith('.idx') and int(name[:2], 16) == garbled:
            with open(os.path.join(root, name), 'r+b') as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(64)))
    # The garbled bucket's keys leave the index: their files become unknown.
    for key in keys:
        if bucket(key) == garbled and present[key]:
            reported.add(key)
    others = [k for k in keys if bucket(k) != garbled and present[k]]
    rng.shuffle(others)
    for key in others[:3]:
        os.remove(os.path.join(root, trie_path(key)))
        reported.add(key)
    for key in others[3:6]:
        with open(os.path.join(root, trie_path(key)), 'ab') as f:
            f.write(b'!')
        reported.add(key)
    for key in others[6:8]:
        p = os.path.join(root, trie_path(key))
        os.rename(p, p + '.temp')
    for i in range(3):
        name = '%032x' % rng.getrandbits(128)
        write(os.path.join(root, trie_path(name)), b'stray')
        reported.add(name)
    # Indexed keys that never had a loose file fail verification as well.
    for key in keys:
        if not present[key] and bucket(key) != garbled:
            reported.add(key)
    for key in sorted(reported):
        print(key)
    print('garbled %d' % garbled, file=sys.stderr)


def main():
    mode = sys.argv[1]
    if mode == 'compact':
        keys = [line.strip() for line in sys.stdin if line.strip()]
        compact(sys.argv[2], sys.argv[3], keys)
    elif mode == 'damage':
        entries = []
        for line in sys.stdin:
            parts = line.split()
            if parts:
                entries.append((parts[0], int(parts[1])))
        damage(sys.argv[2], entries)
    else:
        sys.exit('unknown mode')


if __name__ == '__main__':
    main()

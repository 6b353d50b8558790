#!/usr/bin/env python3
"""The versions-row rule, written apart from the C++ for the row-choice test.

    rows_model.py CASES.json

Each case: {"regions": [...], "arch": n, "major": n, "minor": n, "key": text, "fallback": text}.
Prints per case the index of the row taken, or -1.
"""
import json
import re
import sys

PROCESSOR = {1: "(x86-)?", 2: "(arm-)?", 3: "(wasm-)?"}


def choose(case):
    pattern = re.compile(r"macos-" + PROCESSOR.get(case["arch"], "(unknown-)?") + r"([0-9]+)\.([0-9]+)")
    system = (case["major"], case["minor"])
    best = None
    for i, region in enumerate(case["regions"]):
        m = pattern.fullmatch(region)
        if not m:
            continue
        major, minor = int(m.group(2)), int(m.group(3))
        if major >= 1 << 32 or minor >= 1 << 32:
            continue
        if (major, minor) == system:
            return i
        if (major, minor) > system and (best is None or (major, minor) < best[1]):
            best = (i, (major, minor))
    if best:
        return best[0]
    for key in [case["key"]] + ([case["fallback"]] if case["fallback"] else []):
        if key in case["regions"]:
            return case["regions"].index(key)
    return -1


for case in json.load(open(sys.argv[1])):
    print(choose(case))

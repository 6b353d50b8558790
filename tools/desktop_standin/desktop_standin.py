#!/usr/bin/python3 -B
"""A stand-in for the desktop application, for the setup program's launch tests.

Run as the executable of a bundle (<bundle>/Contents/MacOS/<name>), it appends one JSON line to the
file named by PARLON_DESKTOP_RECORD, else to <bundle without its extension>.record.jsonl, for every
start:
  {"event": "start", "pid": <pid>, "arguments": [<argv[1:] byte-exact, as latin-1 text>], "cwd": ...}
and then stays running for PARLON_DESKTOP_LINGER seconds (default 5) or until SIGTERM, so that an
Agent that follows its sessions sees it running.
"""
import json
import os
import signal
import sys
import time


def main():
    here = os.path.realpath(sys.argv[0])
    bundle = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    record = os.environ.get("PARLON_DESKTOP_RECORD") or os.path.splitext(bundle)[0] + ".record.jsonl"
    # Bytes as received: each byte maps to one code point, so a reader can compare them exactly.
    arguments = [os.fsencode(a).decode("latin-1") for a in sys.argv[1:]]
    line = json.dumps({"event": "start", "pid": os.getpid(), "arguments": arguments, "cwd": os.getcwd()},
                      sort_keys=True)
    with open(record, "a") as f:
        f.write(line + "\n")
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    try:
        linger = float(os.environ.get("PARLON_DESKTOP_LINGER", "5"))
    except ValueError:
        linger = 5.0
    time.sleep(max(0.0, linger))


if __name__ == "__main__":
    main()

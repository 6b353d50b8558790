#!/usr/bin/env -S python3 -B
"""A stand-in for the desktop application, the executable of its bundle.

Appends one JSON line to the file named by PARLON_STANDIN_RECORD: {"argv": [arguments after the
program], "pid": its pid, "cwd": its folder}. Then it exits with status 0, or, when
PARLON_STANDIN_WAIT holds a number of seconds, waits that long first ("forever": until a signal).
Without PARLON_STANDIN_RECORD it records nothing.
"""
import json
import os
import signal
import sys
import time


def main():
    record = os.environ.get("PARLON_STANDIN_RECORD")
    if record:
        line = json.dumps({"argv": sys.argv[1:], "pid": os.getpid(), "cwd": os.getcwd()})
        with open(record, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    wait = os.environ.get("PARLON_STANDIN_WAIT", "")
    if wait == "forever":
        signal.pause()
    elif wait:
        time.sleep(float(wait))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs a command as a child subreaper and reports every process it leaves behind.

  leftovers.py COMMAND [ARGS...]

Processes that the command's descendants leave running are reparented to this one instead of to
init, so once the command has ended, whatever still runs below us was left behind by it. They are
listed on standard error and killed. The exit status is the command's, or 3 when it passed but left
processes behind.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields follow the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append((int(entry), cmdline))
    return found


def reap():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("leftovers: cannot become a subreaper", file=sys.stderr)
        return 2
    status = subprocess.call(sys.argv[1:])
    # Killed peers need a moment to be reparented and reaped.
    time.sleep(1)
    reap()
    left = children(os.getpid())
    for pid, cmdline in left:
        print(f"leftovers: left behind: {pid} {cmdline}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(0.2)
    reap()
    if status == 0 and left:
        return 3
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The main job's road: runs scripts/run against the given build folder and checks what each step
left behind (run it under tools/test_support/leftovers.py: nothing may stay running).

    run_test.py BUILD_DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DEADLINE = int(os.environ.get("TEST_WAIT_SECONDS", "1200"))


def run(build):
    env = dict(os.environ, BUILD_DIR=build)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)  # headless: frames and progress lines
    script = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run")], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = script.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        # The script's own clean-up stops the Agent and nginx on TERM; KILL if it does not end.
        os.killpg(script.pid, signal.SIGTERM)
        try:
            out, _ = script.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(script.pid, signal.SIGKILL)
            out, _ = script.communicate()
        sys.stdout.write(out.decode(errors="replace"))
        raise SystemExit("scripts/run did not end within %d s" % DEADLINE)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    return script.returncode, out.decode(errors="replace")


def users_own_copy(folder):
    """A copy of the program as the user may have it running in their own session: a program of a
    bundle of the same name that waits. The runs of scripts/run must not take it for a second copy."""
    macos = os.path.join(folder, "Parlon Setup.app", "Contents", "MacOS")
    os.makedirs(macos)
    program = os.path.join(macos, "Parlon Setup")
    shutil.copy("/bin/sleep", program)
    return subprocess.Popen([program, "3600"], start_new_session=True)


def main():
    folder = tempfile.mkdtemp(prefix="run_test_")
    copy = users_own_copy(folder)
    try:
        status, out = run(os.path.abspath(sys.argv[1]))
    finally:
        copy.kill()
        copy.wait()
        shutil.rmtree(folder, ignore_errors=True)
    sys.stdout.write(out)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    check(status == 0, "scripts/run ended with %d" % status)
    found = dict(re.findall(r"^(log|frames|record): +(.*)$", out, re.M))
    check(re.search(r'^the Agent \(pid \d+\) installed "prl" into ', out, re.M), "no install by the Agent")
    check(re.search(r"^the launcher run made 0 request\(s\) of the world$", out, re.M),
          "the launcher run fetched something")
    check(re.search(r"^stopped the Agent \(pid \d+\)$", out, re.M), "the Agent was not stopped")
    try:
        with open(found.get("record", "")) as f:
            starts = [json.loads(line)["argv"] for line in f]
    except (OSError, ValueError):
        starts = []
    check(len(starts) == 2, "the desktop application started %d time(s), not twice" % len(starts))
    if len(starts) == 2:
        check("--install" in starts[0] and "--mode=setup" in starts[0], "the setup run's start list: %s" % starts[0])
        check("--mode=launcher" in starts[1] and any(a.startswith("--gamepath=") for a in starts[1]),
              "the launcher run's start list: %s" % starts[1])
    check(os.path.isfile(found.get("log", "")), "no log file")
    frames = found.get("frames", "")
    check(os.path.isdir(frames) and any(n.endswith(".png") for n in os.listdir(frames)), "no frames")
    for f in failures:
        print("FAILED: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

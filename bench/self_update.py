#!/usr/bin/env python3
"""Self-update against its reference, same run, same sample world (served by nginx on loopback):

  measured   the program as built (4232) starts in setup mode in fresh folders; the time until the
             restarted 4300 program logs its first state line
  reference  tools/vesk_driver downloads the same "bts" build into a fresh folder, the bundle's
             signature is checked (the manifest's hashes, then openssl cms -verify), and the
             downloaded program is started once; the time until it logs its first state line

    bench/self_update.py [BUILD_DIR] [ROUNDS]

Prints the median of each and their ratio. The restarted programs are ended after their first state
line. Not run by the tests.
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "sample_world", "tests"))
import setup_roads_test as roads  # noqa: E402


def first_state_line(user, timeout=120):
    """Waits for a log of a 4300 program holding a state line; returns the time it was seen."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for log in user.logs():
            if "Parlon Setup 2.0.0.4300 started." in log and "Bootstrapper State: " in log:
                return time.monotonic()
        time.sleep(0.002)
    raise SystemExit("no state line of the 4300 program within %d s" % timeout)


def end_copies(user, program):
    """Ends the restarted copies, then (once they are gone and can start nothing more) the Agents."""
    for pid in user.copies_of(program):
        user.others.add(pid)
    user.stop()
    user.stop()


def measured(world, folder):
    user = roads.User(folder, world)
    replaced = os.path.join(user.setup, "Parlon Setup.app", "Contents", "MacOS", "Parlon Setup")
    start = time.monotonic()
    first = subprocess.Popen([roads.PROGRAM] + user.arguments(), env=user.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        seen = first_state_line(user)
    finally:
        first.wait()
        end_copies(user, replaced)
    return seen - start


def manifest(bundle):
    lines = []
    for base, _, names in os.walk(bundle):
        for n in names:
            path = os.path.join(base, n)
            rel = os.path.relpath(path, bundle)
            if rel.startswith("Contents/_CodeSignature/"):
                continue
            if os.path.islink(path):
                h = hashlib.sha256(os.readlink(path).encode()).hexdigest()
            else:
                with open(path, "rb") as f:
                    h = hashlib.sha256(f.read()).hexdigest()
            lines.append((rel.encode(), "%s  %s\n" % (h, rel)))
    return "".join(l for _, l in sorted(lines)).encode()


def reference(world, folder):
    user = roads.User(folder, world)
    service = os.path.join(world.folder, "service", "bts")
    target = os.path.join(folder, "download")
    bundle = os.path.join(target, "Parlon Setup.app")
    program = os.path.join(bundle, "Contents", "MacOS", "Parlon Setup")
    # The program takes the "prl" row of the versions list and falls back to the "us" row of the CDN
    # list; the driver wants one region in both.
    cdns = os.path.join(folder, "cdns")
    with open(os.path.join(service, "cdns")) as f, open(cdns, "w") as out:
        out.write("".join(l.replace("us|", "prl|", 1) if l.startswith("us|") else l for l in f))
    start = time.monotonic()
    subprocess.run([os.path.join(roads.BUILD, "tools", "vesk_driver", "vesk_driver"), "--storage",
                    os.path.join(target, "data"), "--versions", os.path.join(service, "versions"), "--cdns",
                    cdns, "--region", "prl", "update", target, "OSX"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    content = os.path.join(folder, "manifest.txt")
    with open(content, "wb") as f:
        f.write(manifest(bundle))
    subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    os.path.join(bundle, "Contents", "_CodeSignature", "signature.p7s"), "-content", content,
                    "-CAfile", os.path.join(roads.CA, "ca.pem"), "-purpose", "any", "-out", os.devnull],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(program, 0o755)  # the download keeps no mode bits
    second = subprocess.Popen([program] + user.arguments(), env=user.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        seen = first_state_line(user)
    finally:
        user.others.add(second.pid)
        end_copies(user, program)
        second.wait()
    return seen - start


def main():
    roads.use_build(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    top = tempfile.mkdtemp(prefix="bench_self_update_")
    world = None
    try:
        world = roads.World(top, "--build", "bts=4300")
        roads.trust_the_world()
        times = {"measured": [], "reference": []}
        for i in range(rounds):
            for name, road in (("measured", measured), ("reference", reference)):
                folder = os.path.join(top, "%s-%d" % (name, i))
                os.makedirs(folder)
                times[name].append(road(world, folder))
        m, r = statistics.median(times["measured"]), statistics.median(times["reference"])
        print("load average: %.1f %.1f %.1f" % os.getloadavg())
        print("self-update (4232 start to the 4300's first state line): median %.3f s of %s" %
              (m, ", ".join("%.3f" % t for t in times["measured"])))
        print("reference (download, verify, one exec): median %.3f s of %s" %
              (r, ", ".join("%.3f" % t for t in times["reference"])))
        print("ratio %.2f (goal <= 1.5)" % (m / r))
    finally:
        if world:
            world.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()

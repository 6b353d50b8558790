#!/usr/bin/env python3
"""An install through the program and the stand-in Agent against the engine driver alone, same run,
same sample world (a "prl" of --prl-size, served by nginx on loopback, unthrottled or at --limit-rate per
connection, the pace of a user's link):

  measured   the program as built starts headless in setup mode in a fresh home; it fetches and
             starts the stand-in Agent, which installs "prl" through tools/vesk_driver update; the
             time until the launch request: the program's "Launched <path>" line once the
             installed bundle's signature is checked (or the Agent's "session" event, POST
             /gamesession, when the launch goes through the Agent)
  reference  tools/vesk_driver update of the same build into a fresh folder, with the arguments
             the stand-in gave its driver; the time until it ends

    bench/install_launch.py [BUILD_DIR] [ROUNDS] [--prl-size SIZE] [--agent-pace quick|scripted]
                            [--folder DIR] [--keep-world] [--limit-rate RATE]

The stand-in's own pace ("scripted": a search that answers "searching" once, an update job of five
steps 0.1 s apart) is not the Agent's work; "quick" (the default) takes it out, so that what is
left is the program's road and the engine's work. Rounds alternate which side goes first. Each
side's throughput is the build's bytes (the world's "prl" tree) over its time; the ratio is
reference time over measured time. The measured side is also split at what the logs show (Agent
started, driver started and ended, the program's "Launching client" line), so that a shortfall
can be placed. The world goes under --folder (default a temporary folder; a 1 GiB world takes
about 2 GiB there, each install another 2 GiB while its round runs). Not run by the tests.
"""
import argparse
import json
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

DEADLINE = 1800
# Steps of the measured run: the Agent's start, the search for an unregistered copy and its end,
# its driver's start and end, the update asked for after the install, the program's "launching
# client" line (the install done as the program sees it) and the launch.
SPLIT = ("agent", "search", "searched", "driver", "driven", "update", "installed", "launch")
# The stand-in's scenario for --agent-pace quick: the client search and the update job end at their
# first poll.
QUICK_AGENT = {"register_searching": 0, "driver": {"step_seconds": 0}}
# Another copy of the program on this machine (error 11): the run is tried again.
ANOTHER_COPY = "Error screen: OSTPXNBTS0000000B"


class Follower:
    """Reads files as they grow, whole lines only."""

    def __init__(self):
        self.offsets = {}
        self.rests = {}

    def lines(self, path):
        try:
            with open(path, "rb") as f:
                f.seek(self.offsets.get(path, 0))
                chunk = f.read()
        except OSError:
            return []
        self.offsets[path] = self.offsets.get(path, 0) + len(chunk)
        lines = (self.rests.get(path, b"") + chunk).split(b"\n")
        self.rests[path] = lines.pop()
        return lines


class Watch:
    """The first time each step of a run is seen in the Agent's log and the program's."""

    def __init__(self, user):
        self.user = user
        self.follow = Follower()
        self.seen = {}

    def poll(self, now):
        for line in self.follow.lines(self.user.agent_log):
            try:
                e = json.loads(line)
            except ValueError:
                continue
            kind = e.get("event")
            if kind == "start":
                self.seen.setdefault("agent", now)
            elif kind == "engine" and "argv" in e:
                self.seen.setdefault("driver", now)
                self.seen.setdefault("argv", e["argv"])
            elif kind == "engine" and "result" in e:
                self.seen.setdefault("driven", now)
                self.seen.setdefault("result", e["result"])
            elif kind == "session":
                self.seen.setdefault("launch", now)
        logs = os.path.join(self.user.setup, "Logs")
        try:
            names = [n for n in os.listdir(logs) if n.startswith("parlon-setup-")]
        except OSError:
            names = []
        for n in names:
            for line in self.follow.lines(os.path.join(logs, n)):
                if b"Bootstrapper State: STATE_CHECK_UNREGISTERED_CLIENT" in line:
                    self.seen.setdefault("search", now)
                elif b"Bootstrapper State: STATE_CHECK_CLIENT" in line and "search" in self.seen:
                    self.seen.setdefault("searched", now)
                elif b"Bootstrapper State: STATE_UPDATE_CLIENT" in line:
                    self.seen.setdefault("update", now)
                elif b"Launching client to install " in line:
                    self.seen.setdefault("installed", now)
                elif b" Launched /" in line:
                    self.seen.setdefault("launch", now)


def measured_once(folder, world):
    user = roads.User(folder, world)
    watch = Watch(user)
    err = tempfile.TemporaryFile()
    start = time.monotonic()
    program = subprocess.Popen([roads.PROGRAM] + user.arguments(), env=user.env, stdout=subprocess.DEVNULL,
                               stderr=err)
    try:
        end = start + DEADLINE
        while time.monotonic() < end:
            watch.poll(time.monotonic())
            if "launch" in watch.seen or program.poll() is not None:
                break
            time.sleep(0.002)
        watch.poll(time.monotonic())
        if program.poll() is None and "launch" in watch.seen:
            try:
                program.wait(120)
            except subprocess.TimeoutExpired:
                pass
    finally:
        if program.poll() is None:
            program.kill()
        program.wait()
        user.stop()
    err.seek(0)
    stderr = err.read().decode(errors="replace")
    err.close()
    return user, watch.seen, program.returncode, stderr, start


def measured(folder, world):
    """(seconds, split, driver argument list); tried again while another copy of the program runs."""
    for attempt in range(30):
        here = os.path.join(folder, "try-%d" % attempt)
        os.makedirs(here)
        user, seen, status, stderr, start = measured_once(here, world)
        if "launch" in seen:
            if seen.get("result") != 0 or status != 0:
                raise SystemExit("measured: driver result %s, exit status %s\n%s" %
                                 (seen.get("result"), status, stderr[-2000:]))
            installed = tree_size(user.install)
            if installed < world_size(world):
                raise SystemExit("measured: %d bytes installed of %d" % (installed, world_size(world)))
            split = {k: seen[k] - start for k in SPLIT if k in seen}
            return seen["launch"] - start, split, seen["argv"]
        if ANOTHER_COPY not in stderr:
            raise SystemExit("measured: no launch request (exit status %s)\n%s" % (status, stderr[-2000:]))
        shutil.rmtree(here, ignore_errors=True)
        time.sleep(1)
    raise SystemExit("measured: another copy of the program ran on every try")


def reference(folder, world, argv):
    """The stand-in's driver command, aimed at a fresh folder of this round."""
    install = os.path.join(folder, "Parlon")
    os.makedirs(install)
    # The stand-in's arguments: --storage INSTALL/data ... update INSTALL TAGS --product prl.
    old = argv[argv.index("update") + 1]
    args = [a.replace(old, install) if a.startswith(old) else a for a in argv]
    args[0] = os.path.join(roads.BUILD, "tools", "vesk_driver", "vesk_driver")
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("reference: driver result %d\n%s" % (done.returncode, done.stderr.decode(errors="replace")))
    installed = tree_size(install)
    if installed < world_size(world):
        raise SystemExit("reference: %d bytes installed of %d" % (installed, world_size(world)))
    return seconds


def tree_size(folder):
    """Bytes of the install's files, its "data" storage left out."""
    total = 0
    for top, dirs, names in os.walk(folder):
        if top == folder and "data" in dirs:
            dirs.remove("data")
        total += sum(os.path.getsize(os.path.join(top, n)) for n in names if not os.path.islink(os.path.join(top, n)))
    return total


def world_size(world):
    with open(os.path.join(world.folder, "world.json")) as f:
        return json.load(f)["products"]["prl"]["size"]


def served(top, made_with, serve_options=()):
    """The world a run with --keep-world left in this folder, served again; None when there is none
    made with the same options."""
    folder = os.path.join(top, "world")
    try:
        with open(os.path.join(top, "world-options.json")) as f:
            if json.load(f) != made_with:
                return None
    except (OSError, ValueError):
        return None
    world = roads.World.__new__(roads.World)
    world.folder = folder
    world.serve = subprocess.Popen([roads.PYTHON, "-B", roads.SAMPLE, "serve", *serve_options, folder],
                                   stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = world.serve.stdout.readline()
    if not line:
        world.stop()
        raise SystemExit("the kept world was not served")
    world.info = json.loads(line)
    return world


def settle(folder):
    """The last round's files gone and written back: neither side pays for the other's."""
    shutil.rmtree(folder, ignore_errors=True)
    os.sync()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=3)
    p.add_argument("--prl-size", default="1G")
    p.add_argument("--agent-pace", choices=("quick", "scripted"), default="quick")
    p.add_argument("--folder", help="where the world and the installs go")
    p.add_argument("--keep-world", action="store_true", help="leave the world in --folder, and reuse it")
    p.add_argument("--limit-rate", help="nginx's limit_rate per connection (for instance 16m): a user's link "
                                        "rather than loopback, for both sides")
    args = p.parse_args()
    roads.use_build(args.build)
    if args.folder:
        made_top = not os.path.isdir(args.folder)
        os.makedirs(args.folder, exist_ok=True)
        top = os.path.abspath(args.folder)
    else:
        made_top = True
        top = tempfile.mkdtemp(prefix="bench_install_launch_")
    world = None
    try:
        made = time.monotonic()
        options = ["--prl-size", args.prl_size]
        if args.agent_pace == "quick":
            options += ["--agent-scenario", json.dumps(QUICK_AGENT)]
        # The world names this build's programs: it is kept for the same build and options only.
        made_with = [roads.BUILD] + options
        serve_options = ["--limit-rate", args.limit_rate] if args.limit_rate else []
        world = served(top, made_with, serve_options) if args.keep_world else None
        if world is None:
            world = roads.World(top, *options)
            with open(os.path.join(top, "world-options.json"), "w") as f:
                json.dump(made_with, f)
            if serve_options:
                world.stop()
                world = served(top, made_with, serve_options)
        roads.trust_the_world()
        size = world_size(world)
        print("world of %d bytes of prl (stand-in pace: %s, served %s) ready in %.0f s" %
              (size, args.agent_pace, "at %s per connection" % args.limit_rate if args.limit_rate else "unthrottled",
               time.monotonic() - made), flush=True)
        argv = None
        rows = []
        for i in range(args.rounds):
            load = os.getloadavg()
            order = ("measured", "reference") if i % 2 == 0 else ("reference", "measured")
            row = {"load": load}
            for side in order:
                folder = os.path.join(top, "round-%d-%s" % (i, side))
                settle(folder)
                os.makedirs(folder)
                if side == "reference" and argv is None:
                    # The driver's arguments come from the stand-in: the first round runs the program first.
                    raise SystemExit("no driver arguments yet")
                if side == "measured":
                    row["measured"], row["split"], argv = measured(folder, world)
                else:
                    row["reference"] = reference(folder, world, argv)
                settle(folder)
            rows.append(row)
            m, r, s = row["measured"], row["reference"], row["split"]
            print("round %d (load %.1f %.1f %.1f; %s first): measured %.2f s %.0f MB/s, reference %.2f s %.0f MB/s, "
                  "ratio %.2f" % (i + 1, load[0], load[1], load[2], order[0], m, size / m / 1e6, r, size / r / 1e6,
                                  r / m), flush=True)
            print("  measured split (s from the start): " + ", ".join("%s %.2f" % (k, s[k]) for k in SPLIT if k in s) +
                  "; driver ran %.2f s" % (s["driven"] - s["driver"]), flush=True)
            spans = [("search", "search", "searched"), ("install's end seen", "driven", "update"),
                     ("update after the install", "update", "installed"), ("signature check and launch", "installed",
                                                                           "launch")]
            print("  " + ", ".join("%s %.2f s" % (name, s[b] - s[a]) for name, a, b in spans if a in s and b in s),
                  flush=True)
        m = statistics.median(r["measured"] for r in rows)
        r = statistics.median(r["reference"] for r in rows)
        print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
        print("measured (program start to the launch request): median %.2f s, %.0f MB/s" % (m, size / m / 1e6))
        print("reference (vesk_driver update alone): median %.2f s, %.0f MB/s" % (r, size / r / 1e6))
        print("throughput ratio %.2f (goal >= 0.85)" % (r / m))
        inside = statistics.median(row["split"]["driven"] - row["split"]["driver"] for row in rows)
        print("the driver inside the measured run: median %.2f s, %.0f MB/s (%.2f of the reference's); the road's "
              "cost outside it: median %.2f s" % (inside, size / inside / 1e6, r / inside,
                                                   statistics.median(row["measured"] - (row["split"]["driven"] -
                                                                     row["split"]["driver"]) for row in rows)))
    finally:
        if world:
            world.stop()
        # Only what this run made goes: a folder given may hold other things.
        for name in os.listdir(top):
            if name.startswith("round-") or (not args.keep_world and name in ("world", "world-options.json")):
                path = os.path.join(top, name)
                shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
        if made_top and not args.keep_world:
            try:
                os.rmdir(top)
            except OSError:
                pass


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The setup program's roads, end to end, against the sample world: one row per road.

    e2e.py BUILD_DIR [--rows quick|window|all|NAME,...] [--xvfb] [--catalogue] [--rounds N]
                     [--prl-size SIZE] [--window-manager PROGRAM] [--keep] [--report FILE]

Builds a sample world (tools/sample_world/) of this build's program, the stand-in Agent and the
desktop stand-in ("prl" of --prl-size, default 4M), serves it on loopback (the CDN throttled to
2 MB/s, so that an install lasts long enough to be interrupted), and runs each row's program in a
home of its own (its own session too), headless. A row records its set-up, the screens seen, the
exit status, the error screen's line, the log lines that matter, the files it left and the
processes it left (none of the run's own but the Agent, which is stopped by the pid it logged once
the row's home is done with).

The window rows run the program in a real window on an Xvfb display of the runner's own, with a
session bus: the window is read and worked over AT-SPI as a screen reader does (the install form
confirmed with Continue and Install, an error screen's text and code read, then the window closed
with its own close button), and the display is shot into <home>/shots/<run>/NN-<screen>.png at
each change of screen. Each screen is checked as a screen reader and a keyboard user meet it
(src/GtkUI/tests/a11y_audit.py): its objects and their contrast at each look, the Tab order and
the focus's visibility once per kind of screen in the whole run; what fails fails the row. The
programs in a window run with G_DEBUG=fatal-criticals: a toolkit's complaint ends the program, and
so fails its row. --window-manager runs the display with a window manager (openbox, say), which
frames and places the windows as a desktop does.

Rows: "quick" (the default) is what the suite's e2e_quick case runs, "window" the quick window
rows (the e2e_window case); "all" adds the long ones (the whole setup catalogue and the Agent's with
--catalogue, the reliability rounds, --rounds times, the CDN held for E2E_HELD_SECONDS, default 150,
from a third of the install, the CDN lost at 41 % and at 71 % of the product, which --prl-size 64M
brings in pieces, a repair whose CDN only resets, waited out under the engine's own limits), and
the window rows with --xvfb. The exit
status is 1 when a row failed, and the report (--report, JSON) lists every row.
"""
import argparse
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Debian's Python, which has the packages the world's tools use.
PYTHON = "/usr/bin/python3"
SAMPLE = os.path.join(ROOT, "tools", "sample_world", "sample_world.py")
# The window's tests' assistive client and screenshots, shared with the window rows.
GTK_TESTS = os.path.join(ROOT, "src", "GtkUI", "tests")
PROBE = os.path.join(GTK_TESTS, "atspi_probe.py")
sys.path.insert(0, GTK_TESTS)
import pixels  # noqa: E402
import a11y_audit  # noqa: E402
PR_SET_CHILD_SUBREAPER = 36
INTERRUPTED = 3  # the exit status of a run cut short (a signal, or the window closed mid-work)
SCALE = 4 if os.environ.get("PARLON_SANITIZE") else 1
DEADLINE = int(os.environ.get("TEST_WAIT_SECONDS", "120")) * SCALE
HELD_SECONDS = int(os.environ.get("E2E_HELD_SECONDS", "150"))  # the outage of "cdn held mid-install"
ERROR_LINE = re.compile(r"^Error screen: (OST\w+): (.*)$", re.M)
# Setup codes with placeholders or special roads, and Agent codes of each group, for the quick rows.
QUICK_SETUP_ERRORS = [12, 13, 14, 15, 90, 2000]
QUICK_AGENT_ERRORS = [1, 701, 802, 805, 2101, 2210, 2999]
# The world's "prl" holds a file this deep (its path below the install folder, in bytes): in a
# folder of more than 1023 - 1 - DEEPEST_FILE bytes the engine refuses the install once it began,
# though the form's own check (the storage's index, below 240 bytes) lets the folder through. Every
# other row installs into a folder well below that.
DEEPEST_FILE = 790


def subreaper():
    """Orphans of the rows' programs come to this process, so that what they leave can be found."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def children():
    """(pid, command line) of every live process whose parent is this one."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == me and fields[0] != "Z":
            found.append((int(entry), cmdline))
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def is_agent(cmdline):
    return "MacOS/Agent" in cmdline


def is_desktop_application(cmdline):
    return "Parlon.app/Contents/MacOS/Parlon" in cmdline


def is_desktop_service(cmdline):
    """The accessibility bus and registry that the display's session bus starts for the first
    program that asks: the session's, not the run's (they end with the display)."""
    return "/at-spi" in cmdline.split(" ")[0] or "at-spi2/accessibility.conf" in cmdline


class World:
    """The sample world, built once and served while the rows run."""

    def __init__(self, build, folder, prl_size):
        self.build = build
        self.folder = folder
        self.bundle = os.path.join(build, "Parlon Setup.app")
        self.program = os.path.join(self.bundle, "Contents", "MacOS", "Parlon Setup")
        driver = os.path.join(build, "tools", "vesk_driver", "vesk_driver")
        self.world = os.path.join(folder, "world")
        log = os.path.join(folder, "world-build.log")
        with open(log, "w") as out:
            done = subprocess.run([PYTHON, "-B", SAMPLE, "build", self.world, "--ca",
                                   os.path.join(build, "sample_world_ca"), "--products", "bts,agent,prl",
                                   "--program", self.bundle, "--vesk-driver", driver, "--prl-size", prl_size,
                                   "--deep-file", "prl=%d" % DEEPEST_FILE],
                                  stdout=out, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise SystemExit("the sample world was not built (%s)" % log)
        # The bundle trusts the world's signer, as scripts/run sets it up.
        resources = os.path.join(self.bundle, "Contents", "Resources")
        os.makedirs(resources, exist_ok=True)
        # Written aside and renamed, and only when it differs: programs of other runs of this build
        # read it meanwhile, and a file cut short while they read it would make them trust nothing.
        anchors = os.path.join(resources, "anchors.pem")
        with open(os.path.join(build, "sample_world_ca", "ca.pem"), "rb") as f:
            wanted = f.read()
        try:
            with open(anchors, "rb") as f:
                current = f.read()
        except OSError:
            current = None
        if current != wanted:
            aside = "%s.%d.new" % (anchors, os.getpid())
            with open(aside, "wb") as f:
                f.write(wanted)
            os.replace(aside, anchors)
        self.server = subprocess.Popen([PYTHON, "-B", SAMPLE, "serve", self.world, "--limit-rate", "2m"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=open(os.path.join(folder, "world.err"), "w"))
        OWN.add(self.server.pid)
        line = self.server.stdout.readline()
        if not line:
            raise SystemExit("the sample world was not served")
        self.info = json.loads(line)
        with open(os.path.join(self.world, "world.json")) as f:
            self.state = json.load(f)

    def close(self):
        if self.server.poll() is None:
            self.server.stdin.close()
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def access_lines(self):
        with open(self.info["access_log"]) as f:
            return f.read().splitlines()


class Home:
    """A user's private folders, the program's settings aimed at the world."""

    def __init__(self, world, folder, domain=None):
        self.world = world
        self.dir = folder
        self.env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, ".local", "share"),
                        XDG_CONFIG_HOME=os.path.join(folder, ".config"), XDG_CACHE_HOME=os.path.join(folder, ".cache"),
                        PARLON_STANDIN_RECORD=os.path.join(folder, "desktop.record.jsonl"),
                        PARLON_HEADLESS_FRAMES=os.path.join(folder, "frames"),
                        # A session of its own: the program counts its other copies by session, and
                        # programs of other sessions on a shared machine are not this user's.
                        XDG_RUNTIME_DIR=os.path.join(folder, "runtime"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "net.parlon.bootstrapper")
        for d in (self.env["XDG_DATA_HOME"], config, self.env["XDG_CACHE_HOME"], self.env["PARLON_HEADLESS_FRAMES"],
                  os.path.join(folder, "Applications")):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        domain = domain or world.info["domain"]
        with open(os.path.join(config, "preferences"), "w") as f:
            f.write("VersionServiceDomain = %s\nVersionServiceRegionalAddress = https://cn-%s\n"
                    "LinkServiceHost = %s\nTrustedCertificatesFile = %s\n"
                    % (domain, domain, world.info["link_host"], world.info["ca"]))
        self.install = os.path.join(folder, "Applications", "Parlon")
        self.agent_log = os.path.join(self.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.log.jsonl")
        # The platform data folder the runs keep their logs in (--prldir moves it).
        self.prl = os.path.join(self.env["XDG_DATA_HOME"], "Parlon")
        self.kept_log = None

    def agent_events(self, name):
        try:
            with open(self.agent_log) as f:
                return [e for e in (json.loads(l) for l in f if l.strip()) if e.get("event") == name]
        except (OSError, ValueError):
            return []

    def setup_log(self):
        if self.kept_log is not None:
            return self.kept_log
        logs = []
        for top, _, names in os.walk(self.prl):
            logs += [os.path.join(top, n) for n in names if n.startswith("parlon-") and n.endswith(".log")]
        lines = []
        for path in sorted(logs, key=os.path.getmtime):
            with open(path, errors="replace") as f:
                lines += f.read().splitlines()
        return lines

    def frames(self):
        folder = os.path.join(self.dir, "frames")
        return sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".png"))

    def files(self):
        out = []
        for top, dirs, names in os.walk(self.dir):
            for n in names:
                out.append(os.path.relpath(os.path.join(top, n), self.dir))
        return out

    def stop_agents(self):
        """The Agents this home's runs started: by the pids their log names, and by an Agent's path in
        this home (one that has not written its start yet). One that outlives SIGTERM by 30 s is killed."""
        pids = {e.get("pid") for e in self.agent_events("start")}
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/cmdline" % name, "rb") as f:
                        if self.dir + "/" in f.read().decode(errors="replace"):
                            pids.add(int(name))
                except OSError:
                    continue
        stopped = []
        for pid in pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if not is_agent(f.read().decode(errors="replace")):
                        continue
                os.kill(pid, signal.SIGTERM)
                stopped.append(pid)
            except (OSError, TypeError):
                continue
        for sig, seconds in ((None, 30), (signal.SIGKILL, 10)):
            if sig is not None:
                for p in stopped:
                    try:
                        os.kill(p, sig)
                    except OSError:
                        pass
            end = time.monotonic() + seconds
            while time.monotonic() < end and any(os.path.exists("/proc/%d" % p) for p in stopped):
                reap()
                time.sleep(0.05)
        reap()
        return stopped


# Processes of the runner itself (the world's server): not left behind by a row.
OWN = set()


class Display:
    """An X display of the runner's own (Xvfb) with a session bus, for the rows in a window. The
    accessibility bus comes up through the session bus when the first program asks for it."""

    def __init__(self, folder, window_manager=None):
        self.wm = None
        read, write = os.pipe()
        # -noreset: a program that connects while the server resets after the last client left
        # would find no display and run headless.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        OWN.add(self.xvfb.pid)
        os.close(write)
        line, end = b"", time.monotonic() + DEADLINE
        while not line.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read, 32) if ready else b""
            if not chunk:
                break
            line += chunk
        os.close(read)
        self.bus = None
        if not line.endswith(b"\n"):
            self.close()
            raise SystemExit("Xvfb did not start")
        self.name = ":" + line.decode().strip()
        self.runtime = os.path.join(folder, "runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        session = dict(os.environ, DISPLAY=self.name, XDG_RUNTIME_DIR=self.runtime)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=session)
        OWN.add(self.bus.pid)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            self.close()
            raise SystemExit("no session bus")
        # A toolkit's complaint (a critical) ends the program there: none passes unseen.
        self.env = {"DISPLAY": self.name, "XDG_RUNTIME_DIR": self.runtime, "GDK_BACKEND": "x11",
                    "DBUS_SESSION_BUS_ADDRESS": address, "LANGUAGE": "en_US", "G_DEBUG": "fatal-criticals"}
        # The program's own settings (the folder chooser's size) stay in the run, not the runner's desktop.
        self.env["GSETTINGS_BACKEND"] = "memory"
        if window_manager:
            # The windows framed and placed as on a desktop (--window-manager).
            self.wm = subprocess.Popen([window_manager], env=dict(session, **self.env), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            OWN.add(self.wm.pid)
            end = time.monotonic() + DEADLINE
            while self.wm.poll() is None and time.monotonic() < end and "window id" not in subprocess.run(
                    ["xprop", "-display", self.name, "-root", "_NET_SUPPORTING_WM_CHECK"],
                    capture_output=True, text=True).stdout:
                time.sleep(0.1)

    def close(self):
        for proc in (self.wm, self.bus, self.xvfb):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # The accessibility bus and registry the session bus started end with it; orphans come here.
        end = time.monotonic() + 15
        while time.monotonic() < end:
            reap()
            rest = [(pid, c) for pid, c in children() if is_desktop_service(c)]
            if not rest:
                break
            for pid, _ in rest:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            time.sleep(0.1)

    def window_of(self, pid):
        """The program's main window (760 wide) and its geometry, or None."""
        for wid in xdotool(self.name, "search", "--onlyvisible", "--pid", str(pid)).split():
            g = self.geometry(wid)
            if g.get("WIDTH") == 760:
                return wid, g
        return None

    def geometry(self, wid):
        out = xdotool(self.name, "getwindowgeometry", "--shell", wid)
        return {k: int(v) for k, v in (l.split("=") for l in out.split() if "=" in l) if v.lstrip("-").isdigit()}


def xdotool(display, *args):
    r = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    return r.stdout


class Probe:
    """The window read and worked as a screen reader does (the window tests' AT-SPI client)."""

    def __init__(self, env, app, pid=None):
        self.proc = subprocess.Popen([PYTHON, "-W", "ignore", PROBE, app] + ([str(pid)] if pid else []), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        OWN.add(self.proc.pid)
        ready = self.proc.stdout.readline()
        self.ok = bool(ready) and json.loads(ready).get("ready", False)

    def ask(self, **command):
        try:
            self.proc.stdin.write(json.dumps(command) + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline()
            return json.loads(answer) if answer else None
        except (OSError, ValueError):
            return None

    def rows(self):
        """The screen's objects in order: (role, name, enabled) of the panel that holds the controls."""
        tree = self.ask(op="tree")
        if not isinstance(tree, dict) or not tree.get("children"):
            return []

        def find(n):
            if n.get("role") in ("frame", "panel") and any(c.get("role") not in ("panel", "filler")
                                                           for c in n.get("children", [])):
                return n
            for c in n.get("children", []):
                f = find(c)
                if f:
                    return f
            return None
        view = find({"role": "", "children": tree["children"][0].get("children", [])})
        out = []
        self.bars = []  # the progress bars' fractions, in the same order

        def add(n):
            out.append((n.get("role"), n.get("name", ""), "enabled" in n.get("states", [])))
            if n.get("role") == "progress bar" and "value" in n:
                self.bars.append(n["value"])
            for c in n.get("children", []):
                add(c)
        for c in (view or {}).get("children", []):
            add(c)
        return out

    def press(self, role, name):
        return self.ask(op="press", role=role, name=name) is True

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        OWN.discard(self.proc.pid)


class LogTail:
    """The setup log's lines written since it was made (over every log file of the home)."""

    def __init__(self, home):
        self.home = home
        self.offsets = {path: os.path.getsize(path) for path in self.paths()}

    def paths(self):
        out = []
        for top, _, names in os.walk(self.home.prl):
            out += [os.path.join(top, n) for n in names if n.startswith("parlon-") and n.endswith(".log")]
        return out

    def new_lines(self):
        lines = []
        for path in sorted(self.paths()):
            try:
                with open(path, "rb") as f:
                    f.seek(self.offsets.get(path, 0))
                    data = f.read()
            except OSError:
                continue
            whole = data[:data.rfind(b"\n") + 1]
            self.offsets[path] = self.offsets.get(path, 0) + len(whole)
            lines += whole.decode(errors="replace").splitlines()
        return lines


SCREEN_LINE = re.compile(r"Active screen changed: (\w+)")
# The kinds of screen whose keyboard walk is done (it takes seconds: once in the whole run).
WALKED = set()


class Window:
    """Works one run's window as its user would: a PNG of the display at each screen change, the
    install form confirmed (Continue, then Install), an error screen read (its text and code) and
    closed with the window's own close button. The screens' names come from the log; what is on
    them, and when they change, from the window's objects."""

    SETTLE = 0.3  # seconds from a change to its screenshot: the window paints at its next tick

    def __init__(self, display, home, proc, shots, answer_form=True, close_error=True, close_when=None,
                 chooser=False):
        self.display, self.home, self.proc = display, home, proc
        # On the form, first the folder chooser opened and closed with Escape, then the licence's
        # link followed (no program can show it) and its alert closed with Return.
        self.chooser = chooser
        self.chooser_seen = None  # then what each was: its geometry and the window's, whether it closed
        self.alert_seen = None
        self.place = None  # the window's geometry when it was first seen
        self.wrapped = False  # the program runs under another (its process is not proc)
        self.close_when = close_when
        self.closed_mid = False
        self.shots, self.answer_form, self.close_error = shots, answer_form, close_error
        os.makedirs(shots, exist_ok=True)
        self.tail = LogTail(home)
        self.env = None
        self.probe = None
        self.wid = None
        self.screens = []  # as the log names them
        self.looks = []  # what the window showed, by its heading
        self.changed = None  # when the window last changed, not yet shot
        self.error = None
        self.pressed = set()
        self.closed = False
        self.next_look = 0.0
        self.faults = []  # what the screens' checks found, "screen: fault"
        self.audited = set()  # headings looked at
        self.walked = []  # screens whose keyboard walk was done in this run
        self.bars = []  # at each look with a progress bar: (its fraction, the screen's labels)

    def attach(self, env):
        self.env = env

    def step(self):
        for line in self.tail.new_lines():
            m = SCREEN_LINE.search(line)
            if m:
                self.screens.append(m.group(1))
                self.changed = time.monotonic()
        if self.wid is None:
            found = self.display.window_of(self.proc.pid)
            if not found:
                return
            self.wid, self.place = found
            self.changed = time.monotonic()
        if self.probe is None:
            # The reader is no program under test: the toolkit's complaints do not end it.
            # Its own process's application: another copy's window may stand beside it.
            self.probe = Probe({k: v for k, v in self.env.items() if k != "G_DEBUG"}, "Parlon Setup",
                               None if self.wrapped else self.proc.pid)
        if not self.probe.ok or time.monotonic() < self.next_look:
            return
        self.next_look = time.monotonic() + 0.2
        rows = self.probe.rows()
        if rows and self.probe.bars:
            self.bars.append((self.probe.bars[0], [n for r, n, _ in rows if r == "label"]))
        heading = next((n for r, n, _ in rows[1:] if r == "label"), None) if rows else None
        if heading is not None and (not self.looks or self.looks[-1] != heading):
            self.looks.append(heading)
            self.changed = time.monotonic()
        if self.changed is not None and time.monotonic() - self.changed >= self.SETTLE:
            self.shoot()
            self.changed = None
        if self.changed is None and heading is not None and heading not in self.audited:
            self.audit(heading)
        if self.close_when and not self.closed_mid and self.close_when(rows):
            self.shoot()
            self.closed_mid = self.probe.press("push button", "Close")
        buttons = {n for r, n, enabled in rows if r == "push button" and enabled}
        codes = [(i, n[len("Error code: "):]) for i, (r, n, _) in enumerate(rows) if r == "link" and
                 n.startswith("Error code: ")]
        if codes and self.error is None:
            at, code = codes[0]
            self.error = (code, rows[at - 1][1] if at > 0 else "")
        if codes and self.close_error and not self.closed and self.changed is None:
            # Closed once its picture is taken.
            self.closed = self.probe.press("push button", "Close")
        elif self.answer_form and not codes and self.changed is None:
            if self.chooser and self.chooser_seen is None and "Install" in buttons:
                self.chooser_seen = self.cancel_chooser()
                return
            if self.chooser and self.alert_seen is None and "Install" in buttons:
                self.alert_seen = self.unopened_link()
                return
            # Pressed once the screen is shot: each screen's picture is what the user saw.
            for name in ("Continue", "Install"):
                key = (len(self.looks), name)
                if name in buttons and key not in self.pressed and self.probe.press("push button", name):
                    self.pressed.add(key)

    CHOOSER = "Choose an install folder"

    def cancel_chooser(self):
        """The form's folder chooser opened from its Change link, pictured with the whole display
        and closed with Escape, as a keyboard user does: where it stood, whether it went."""
        seen = {"opened": False, "closed": False}
        if not self.probe.press("link", "Change"):
            return seen

        def shown():
            return xdotool(self.display.name, "search", "--onlyvisible", "--name", self.CHOOSER).split()
        end = time.monotonic() + DEADLINE
        while not shown() and self.proc.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        found = shown()
        if not found:
            return seen
        # Read as a reader meets it (its objects come as it fills itself).
        while '"Choose Folder"' not in json.dumps(self.probe.ask(op="objects")) and time.monotonic() < end:
            time.sleep(0.2)
        time.sleep(self.SETTLE)
        seen.update(opened=True, chooser=self.display.geometry(found[0]), window=self.display.geometry(self.wid))
        try:
            pixels.write_png(os.path.join(self.shots, "%02d-chooser.png" % (len(os.listdir(self.shots)) + 1)),
                             pixels.screenshot(self.display.name, 0, 0, 1280, 1024))
        except AssertionError:
            pass
        xdotool(self.display.name, "windowfocus", "--sync", found[0])
        xdotool(self.display.name, "key", "Escape")
        while shown() and self.proc.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        seen["closed"] = self.proc.poll() is None and not shown()
        self.changed = time.monotonic()  # the form again, shot before Install is pressed
        return seen

    ALERT = '"Copy address"'

    def unopened_link(self):
        """The form's licence link followed when no program can show it: the alert that gives its
        address, pictured with the whole display and closed with Return from the address field, where
        the focus is: where it stood, what had the focus, whether it went."""
        seen = {"opened": False, "closed": False}
        if not self.probe.press("link", "License agreement"):
            return seen

        def shown():
            return [w for w in xdotool(self.display.name, "search", "--onlyvisible", "--pid", str(self.proc.pid)).split()
                    if w != self.wid]
        end = time.monotonic() + DEADLINE
        while not (shown() and self.ALERT in json.dumps(self.probe.ask(op="tree"))) and self.proc.poll() is None \
                and time.monotonic() < end:
            time.sleep(0.1)
        found = shown()
        if not found:
            return seen
        time.sleep(self.SETTLE)
        seen.update(opened=True, alert=self.display.geometry(found[0]), window=self.display.geometry(self.wid),
                    focused=self.probe.ask(op="focused"))
        try:
            pixels.write_png(os.path.join(self.shots, "%02d-alert.png" % (len(os.listdir(self.shots)) + 1)),
                             pixels.screenshot(self.display.name, 0, 0, 1280, 1024))
        except AssertionError:
            pass
        xdotool(self.display.name, "windowfocus", "--sync", found[0])
        xdotool(self.display.name, "key", "Return")
        while shown() and self.proc.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        seen["closed"] = self.proc.poll() is None and not shown()
        self.changed = time.monotonic()
        return seen

    def image(self):
        found = self.display.window_of(self.proc.pid) if self.proc.poll() is None else None
        if not found:
            return None
        g = found[1]
        try:
            return pixels.screenshot(self.display.name, g["X"], g["Y"], g["WIDTH"], g["HEIGHT"])
        except (AssertionError, KeyError):
            return None

    def audit(self, heading):
        """The screen as a reader and a keyboard user meet it; its faults kept under its name."""
        self.audited.add(heading)
        name = self.screens[-1] if self.screens else "screen"
        faults = a11y_audit.settled_screen_faults(lambda: self.probe.ask(op="objects"), self.image,
                                                  lambda: self.proc.poll() is None)
        if faults is None:
            return
        self.faults += ["%s: %s" % (name, f) for f in faults]
        if name in WALKED:
            return

        def press(k):
            xdotool(self.display.name, "windowfocus", "--sync", self.wid)
            xdotool(self.display.name, "key", k)

        def same_screen():
            # The screen as the log names it: a progress screen's heading changes as it goes.
            for line in self.tail.new_lines():
                m = SCREEN_LINE.search(line)
                if m:
                    self.screens.append(m.group(1))
                    self.changed = time.monotonic()
            return self.proc.poll() is None and (self.screens[-1] if self.screens else "screen") == name
        try:
            found = a11y_audit.keyboard_faults(lambda: self.probe.ask(op="objects") or [], press, self.image,
                                               same_screen)
        except a11y_audit.Abandoned:
            return
        WALKED.add(name)
        self.walked.append(name)
        self.faults += ["%s: %s" % (name, f) for f in found]

    def shoot(self):
        found = self.display.window_of(self.proc.pid) if self.proc.poll() is None else None
        if not found:
            return
        g = found[1]
        try:
            image = pixels.screenshot(self.display.name, g["X"], g["Y"], g["WIDTH"], g["HEIGHT"])
        except (AssertionError, KeyError):
            return
        name = self.screens[-1] if self.screens else "screen"
        pixels.write_png(os.path.join(self.shots, "%02d-%s.png" % (len(os.listdir(self.shots)) + 1, name)), image)

    def finish(self):
        for line in self.tail.new_lines():
            m = SCREEN_LINE.search(line)
            if m:
                self.screens.append(m.group(1))
        if self.probe:
            self.probe.close()


def Run(home, args, **kw):
    """A start of the program; again while another copy of it runs on this machine (error 11:
    programs of other users of a shared machine), for as long as the deadline allows."""
    end = time.monotonic() + DEADLINE
    while True:
        run = OneRun(home, args, **kw)
        if run.error is None or run.error[0] != code_text("BTS", 11) or time.monotonic() > end:
            return run
        time.sleep(1)


LEAK_SUMMARY = re.compile(r"-{20,}\nSuppressions used:\n(?:.*\n)*?-{20,}\n\n?")


class OneRun:
    """One start of the program in a home: its exit status, output and what it left."""

    def __init__(self, home, args, kill_when=None, kill_signal=signal.SIGTERM, deadline=DEADLINE, program=None,
                 display=None, answer_form=True, close_error=True, prefix=(), env=None, close_when=None,
                 chooser=False):
        self.args = args
        env = dict(env or home.env)
        if display:
            env.update(display.env)
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        tail = LogTail(home)
        start = time.monotonic()
        proc = subprocess.Popen(list(prefix) + [program or home.world.program] + args, env=env, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL)
        window = None
        if display:
            shots = os.path.join(home.dir, "shots", "%02d" % len(os.listdir(os.path.join(home.dir, "shots")))
                                 if os.path.isdir(os.path.join(home.dir, "shots")) else "00")
            window = Window(display, home, proc, shots, answer_form=answer_form, close_error=close_error,
                            close_when=close_when, chooser=chooser)
            window.wrapped = bool(prefix)
            window.attach(env)
            window.tail = tail
        self.killed = None
        self.timed_out = False
        try:
            while proc.poll() is None:
                if window:
                    window.step()
                if kill_when and self.killed is None and kill_when():
                    proc.send_signal(kill_signal)
                    self.killed = kill_signal
                if time.monotonic() - start > deadline:
                    self.timed_out = True
                    proc.send_signal(signal.SIGTERM)
                    try:
                        proc.wait(15)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                    break
                time.sleep(0.05)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.seconds = time.monotonic() - start
        self.status = proc.returncode
        out.seek(0)
        err.seek(0)
        self.stdout = out.read().decode(errors="replace")
        # Less the leak checker's summary of its suppressions, which a sanitized build adds at exit.
        self.stderr = LEAK_SUMMARY.sub("", err.read().decode(errors="replace"))
        found = ERROR_LINE.findall(self.stderr)
        self.error = found[-1] if found else None
        self.window = window is not None
        self.closed = False
        self.chooser = None
        self.alert = None
        self.place = None
        self.bars = []
        self.closed_mid = bool(window and window.closed_mid)
        # What a reader's questions made the toolkit complain of, and the screens' checks.
        self.a11y = ([] if not window else
                     window.faults + ["stderr: " + l for l in self.stderr.splitlines() if "-CRITICAL **" in l][:5])
        if window:
            window.finish()
            self.screens = window.screens
            self.looks = window.looks
            self.shots = window.shots
            self.closed = window.closed
            self.walked = window.walked
            self.error = self.error or window.error
            self.chooser = window.chooser_seen
            self.alert = window.alert_seen
            self.place = window.place
            self.bars = window.bars
        else:
            self.screens = [m.group(1) for m in map(SCREEN_LINE.search, tail.new_lines()) if m]
        # What it left besides the Agent. The desktop application it launched records its start and
        # ends by itself, later than the program on a loaded machine: it is given that time.
        time.sleep(0.1)
        reap()
        end = time.monotonic() + 15 * SCALE
        while time.monotonic() < end and any(is_desktop_application(c) for _, c in children()):
            time.sleep(0.05)
            reap()
        self.left = [(pid, c) for pid, c in children() if not is_agent(c) and pid not in OWN and
                     not is_desktop_service(c)]
        for pid, _ in self.left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        reap()


class Row:
    def __init__(self, name, quick, body, window=False):
        self.name, self.quick, self.body, self.window = name, quick, body, window


class Report:
    def __init__(self):
        self.rows = []

    def add(self, name, setup, checks, runs, home):
        failures = [what for ok, what in checks if not ok]
        for r in runs:
            failures += ["screen reader and keyboard: " + f for f in getattr(r, "a11y", [])]
        entry = {"row": name, "setup": setup, "passed": not failures, "failures": failures,
                 "runs": [{"args": r.args, "status": r.status, "seconds": round(r.seconds, 1), "error": r.error,
                           "killed": r.killed, "timed_out": r.timed_out, "screens": r.screens,
                           "window": r.window, "shots": getattr(r, "shots", None),
                           "headings": getattr(r, "looks", None), "walked": getattr(r, "walked", None),
                           "left": [c for _, c in r.left]} for r in runs]}
        if home:
            entry["screens"] = home.frames()
            entry["log"] = [l for l in home.setup_log() if re.search(
                r"Bootstrapper State:|Posting exception|Download of|following it|neither asked|Launch", l)][-25:]
            entry["files"] = len(home.files())
        self.rows.append(entry)
        mark = "ok  " if not failures else "FAIL"
        print("%s %-40s %s" % (mark, name, "; ".join(failures)), flush=True)
        return not failures


def complete(text):
    return bool(text) and "{" not in text and not text.rstrip().endswith("?")


def code_text(tag, code):
    return "OSTPXN%s%08X" % (tag, code)


def catalogue_codes(build, tag):
    path = os.path.join(ROOT, "Shared", "OstErrors", "catalogues", ("AgentErrors" if tag == "AGT" else "BootstrapperErrors") + ".json")
    with open(path, encoding="utf-8") as f:
        return [c["code"] for c in json.load(f)["codes"]]


# --- the rows ---

HOMES = []


def new_home(ctx, name, **kw):
    home = Home(ctx.world, os.path.join(ctx.folder, "homes", name), **kw)
    HOMES.append(home)
    return home


def same_tree(a, b):
    """Files of a equal those of b (the install's "data" storage left out)."""
    done = subprocess.run(["diff", "-r", "-x", "data", a, b], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def launches(home, at_least=0):
    """How often the desktop application started in this home, once it has started at_least
    times or a while has passed: it writes its record after the program that launched it ended."""
    end = time.monotonic() + 10 * SCALE
    while True:
        try:
            with open(home.env["PARLON_STANDIN_RECORD"]) as f:
                count = len(f.read().splitlines())
        except OSError:
            count = 0
        if count >= at_least or time.monotonic() > end:
            return count
        time.sleep(0.1)


def installed_checks(ctx, home, run, folder=None):
    prl = ctx.world.state["products"]["prl"]["folder"]
    folder = folder or home.install
    return [(run.status == 0, "exit status %s, error %s" % (run.status, run.error)),
            (not run.timed_out, "did not end within %d s" % DEADLINE),
            (os.path.isdir(folder) and same_tree(prl, folder), "the install in %s differs from the world's prl" % folder),
            (launches(home, 1) >= 1, "the desktop application was not launched"),
            (not run.left, "left processes: %s" % run.left)]


def quiet_checks(run):
    # The stand-in Agent writes nothing to the user's terminal (its port above all).
    noisy = [l for l in (run.stdout + run.stderr).splitlines() if re.fullmatch(r"\d{2,5}", l.strip())]
    return [(not noisy, "printed on the terminal: %s" % noisy)]


def confirmed_folder(home):
    """The install folder of the last handshake the Agent was sent (what the form confirmed)."""
    folders = []
    for e in home.agent_events("request"):
        if e.get("path") != "/install/parlon" or e.get("method") != "POST":
            continue
        try:
            body = json.loads(e.get("body") or "{}")
        except ValueError:
            continue
        if isinstance(body, dict) and body.get("finalized") and body.get("game_dir"):
            folders.append(body["game_dir"])
    return folders[-1] if folders else None


def row_fresh_then_launcher(ctx, window=False):
    home = new_home(ctx, "window-fresh" if window else "fresh")
    if window:
        # The user confirms the Agent's proposed folder on the form.
        setup = "in a window: a setup run on a fresh world through the install form, then a launcher run"
        first = Run(home, ["--mode=setup", "--lang=enUS"], display=ctx.display)
        folder = confirmed_folder(home)
        checks = [(folder is not None, "no install folder was confirmed on the form")]
        checks += installed_checks(ctx, home, first, folder) + quiet_checks(first)
        checks.append(("splash" in first.screens and "install" in first.screens,
                       "the form and the progress were not shown: %s" % first.screens))
        checks.append((len(os.listdir(first.shots)) >= 3, "few screenshots: %s" % os.listdir(first.shots)))
    else:
        setup = "a setup run on a fresh world, then a launcher run in the same home"
        first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
        checks = installed_checks(ctx, home, first) + quiet_checks(first)
    checks.append(("bootstrap" in first.screens, "no bootstrap screen: %s" % first.screens))
    form = [e for e in home.agent_events("request") if e.get("path") == "/install/parlon"]
    starts = len(home.agent_events("start"))
    checks.append((starts == 1, "the Agent started %d times" % starts))
    size = ctx.world.state["products"]["prl"]["size"]
    answered = [e for e in home.agent_events("request") if e.get("path") == "/install" and e.get("method") == "POST"]
    checks.append((bool(answered) and bool(form), "no install request and handshake"))
    before = len(ctx.world.access_lines())
    second = Run(home, ["--mode=launcher", "--lang=enUS"], display=ctx.display if window else None)
    fetched = len(ctx.world.access_lines()) - before
    checks += [(second.status == 0, "the launcher run ended with %s (%s)" % (second.status, second.error)),
               (fetched == 0, "the launcher run fetched %d things" % fetched),
               (len(home.agent_events("start")) == starts, "the launcher run started another Agent, not found"),
               (size > 0, "the world keeps no size of prl")]
    started = launches(home, 2)
    checks.append((started == 2, "the desktop application started %d times" % started))
    home.stop_agents()
    return setup, checks, [first, second], home


def centred(inner, outer):
    """How far the inner window's centre stands from the outer's: (dx, dy)."""
    return (inner["X"] + inner["WIDTH"] // 2 - outer["X"] - outer["WIDTH"] // 2,
            inner["Y"] + inner["HEIGHT"] // 2 - outer["Y"] - outer["HEIGHT"] // 2)


def row_form_dialogs(ctx):
    """In a window, on the install form: the folder chooser opened with Change stands centred on the
    window and is closed with Escape (the toolkit complains of nothing: a complaint ends the
    program); the licence's link, which no program can show here, gives an alert with its address,
    centred on the window, its focus in the address, closed with Return; then the proposed folder is
    installed."""
    home = new_home(ctx, "window-dialogs")
    # An opener that finds no program for the address (xdg-open's status 3), recording what it was given.
    opener = os.path.join(home.dir, "opener")
    os.makedirs(opener)
    with open(os.path.join(opener, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\nexit 3\n" % os.path.join(opener, "calls"))
    os.chmod(os.path.join(opener, "xdg-open"), 0o755)
    env = dict(home.env, PATH=opener + ":" + home.env.get("PATH", os.environ.get("PATH", "/usr/bin:/bin")))
    run = Run(home, ["--mode=setup", "--lang=enUS"], display=ctx.display, chooser=True, env=env)
    # A desktop's frame holds a dialog a title bar lower (and xdotool counts the frame twice).
    near = 2 if ctx.display.wm is None else 48
    seen = run.chooser or {}
    checks = [(seen.get("opened"), "the folder chooser did not open from the form's Change link"),
              (seen.get("closed"), "the folder chooser was not closed with Escape")]
    if seen.get("opened"):
        off = centred(seen["chooser"], seen["window"])
        checks.append((max(map(abs, off)) <= near, "the folder chooser is not centred on the window: %s over %s" % (
            seen["chooser"], seen["window"])))
    alert = run.alert or {}
    try:
        with open(os.path.join(opener, "calls")) as f:
            calls = f.read().splitlines()
    except FileNotFoundError:
        calls = []
    checks += [(len(calls) == 1, "the licence's address was not given to the opener once: %s" % calls),
               (alert.get("opened"), "no alert gave the address of the link no program could show"),
               (alert.get("closed"), "Return in the alert's address field did not close it")]
    if alert.get("opened"):
        off = centred(alert["alert"], alert["window"])
        checks += [(max(map(abs, off)) <= near, "the alert is not centred on the window: %s over %s" % (
            alert["alert"], alert["window"])),
                   ((alert.get("focused") or {}).get("name") == "Address",
                    "the alert's focus is not in the address: %s" % alert.get("focused"))]
    folder = confirmed_folder(home)
    checks.append((folder is not None, "no install folder was confirmed on the form"))
    checks += installed_checks(ctx, home, run, folder)
    home.stop_agents()
    return "in a window: the folder chooser and the unopened link's alert on the form, then the install", \
        checks, [run], home


def row_second_copy(ctx):
    """In a window: a second copy started while the first stands on its install form ends on its
    error screen (another copy runs), and its window opens beside the first's, not exactly over it."""
    first_home, second_home = new_home(ctx, "window-first-copy"), new_home(ctx, "window-second-copy")
    args = ["--mode=setup", "--lang=enUS"]
    second_done = threading.Event()
    firsts = []
    # The first stays on its form (nothing answers it) until the second has ended; then it is closed.
    first = threading.Thread(target=lambda: firsts.append(OneRun(
        first_home, args, display=ctx.display, answer_form=False, close_when=lambda rows: second_done.is_set())))
    first.start()
    try:
        end = time.monotonic() + DEADLINE
        while first.is_alive() and time.monotonic() < end and not any(
                re.search(r"Active screen changed: (interstitial|splash)", l) for l in first_home.setup_log()):
            time.sleep(0.2)
        time.sleep(1)
        second = OneRun(second_home, args, display=ctx.display)
    finally:
        second_done.set()
        first.join()
    first_run = firsts[0] if firsts else None
    a, b = (first_run.place if first_run else None), second.place
    checks = [(second.error is not None and second.error[0] == code_text("BTS", 11),
               "the second copy did not end on its screen for another copy: %s" % (second.error,)),
              (a is not None and b is not None, "a window was not seen: %s, %s" % (a, b)),
              (a is None or b is None or (a["X"], a["Y"]) != (b["X"], b["Y"]),
               "the second copy's window opened exactly over the first's: %s, %s" % (a, b)),
              (first_run is not None and not first_run.timed_out, "the first copy did not end")]
    checks += closed_checks(second, "second copy: ")
    first_home.stop_agents()
    second_home.stop_agents()
    return "in a window: a second copy started beside the first", checks, [r for r in (first_run, second) if r], \
        second_home


def closed_checks(run, what=""):
    """A window's error screen was closed with the window's own close button."""
    if not run.window:
        return []
    return [(run.closed, "%sthe error screen was not closed through the close button" % what)]


def window_checks(run, what=""):
    """In a window: an error screen pictured, then closed with the window's own button. (A run that
    ends by launching may close its window sooner than a picture is taken.)"""
    if not run.window or run.error is None:
        return []
    shots = sorted(os.listdir(run.shots)) if run.shots and os.path.isdir(run.shots) else []
    return [(bool(shots), "%sno screenshot was taken" % what)] + closed_checks(run, what)


def rows_errors(ctx, tag, codes, window=False):
    """--error=N or --agenterror=N through the real state machine: screen text, code, status (in a
    window, the screen read over AT-SPI and closed with the window's close button)."""
    home = new_home(ctx, ("window-errors-" if window else "errors-") + tag)
    checks, runs = [], []
    option = "--error=" if tag == "BTS" else "--agenterror="
    for code in codes:
        run = Run(home, ["--mode=setup", "--lang=enUS", option + str(code)], display=ctx.display if window else None)
        runs.append(run)
        want = code_text(tag, code)
        checks += closed_checks(run, "%s%d: " % (option, code))
        checks.append((run.status == 1, "%s%d: exit status %s" % (option, code, run.status)))
        checks.append((run.error is not None and run.error[0] == want, "%s%d: screen %s" % (option, code, run.error)))
        checks.append((run.error is not None and complete(run.error[1]),
                       "%s%d: incomplete text %r" % (option, code, run.error and run.error[1])))
        checks.append((not run.left, "%s%d: left %s" % (option, code, run.left)))
    home.stop_agents()
    return "%s%s for %d codes of the %s catalogue" % ("in a window: " if window else "", option + "N", len(codes),
                                                      tag), checks, runs, home


def row_data_folder_is_a_file(ctx, window=False):
    home = new_home(ctx, "window-file-for-folder" if window else "file-for-folder")
    with open(os.path.join(home.env["XDG_DATA_HOME"], "Parlon"), "w") as f:
        f.write("a file where the data folder goes\n")
    run = Run(home, ["--mode=setup", "--lang=enUS"], display=ctx.display if window else None)
    checks = closed_checks(run) + [(run.status == 1, "exit status %s" % run.status),
              (run.error is not None and run.error[0] == code_text("BTS", 14), "screen %s" % (run.error,)),
              (run.error is not None and complete(run.error[1]), "text %r" % (run.error,))]
    return "a file named Parlon where the data folder goes", checks, [run], home


def row_versions_offline(ctx, window=False):
    # The version service's port is closed: the versions list cannot be fetched.
    home = new_home(ctx, "window-offline" if window else "offline", domain="versions.localhost:9")
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install],
              display=ctx.display if window else None)
    log = home.setup_log()
    checks = closed_checks(run) + [(run.status == 1, "exit status %s" % run.status),
              (run.error is not None and run.error[0] == code_text("BTS", 79), "screen %s" % (run.error,)),
              (any(re.search(r"Download of https://\S+:9/\S+/versions failed: ", l) for l in log),
               "the log does not name the failed host and why")]
    home.stop_agents()
    return "the version service unreachable", checks, [run], home


def row_again_after(ctx, how):
    """The run interrupted mid-install (the window closed: TERM, or in a window its close button;
    or killed), then setup again: the second run follows the Agent's job to its end instead of
    waiting for a form for ever."""
    if how == "close button":
        return row_closed_in_a_window(ctx)
    home = new_home(ctx, "again-" + how)
    mine = os.path.join(home.dir, "Applications", "notes.txt")
    with open(mine, "w") as f:
        f.write("the user's own file\n")

    def installing():
        return any("argv" in e for e in home.agent_events("engine"))

    sig = {"closed": signal.SIGTERM, "interrupted": signal.SIGINT}.get(how, signal.SIGKILL)
    first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], kill_when=installing,
                kill_signal=sig)
    second = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
    checks = [(first.killed == sig, "the first run was not interrupted mid-install (status %s)" % first.status),
              (sig == signal.SIGKILL or first.status == INTERRUPTED, "the interrupted run ended %s" % first.status)]
    checks += installed_checks(ctx, home, second)
    checks.append((os.path.exists(mine), "the user's own file is gone"))
    home.stop_agents()
    return "setup interrupted mid-install (%s), then run again" % how, checks, [first, second], home


def row_closed_in_a_window(ctx):
    home = new_home(ctx, "window-again-closed")
    mine = os.path.join(home.dir, "Applications", "notes.txt")
    with open(mine, "w") as f:
        f.write("the user's own file\n")

    def installing():
        return any("argv" in e for e in home.agent_events("engine"))

    first = Run(home, ["--mode=setup", "--lang=enUS"], display=ctx.display, close_when=lambda rows: installing())
    folder = confirmed_folder(home)
    second = Run(home, ["--mode=setup", "--lang=enUS"], display=ctx.display)
    checks = [(first.closed_mid, "the window was not closed mid-install (status %s, screens %s)"
               % (first.status, first.screens)),
              (not first.timed_out and first.status == INTERRUPTED, "the closed run ended with %s" % first.status),
              (folder is not None, "no install folder was confirmed on the form")]
    checks += installed_checks(ctx, home, second, folder)
    checks.append((os.path.exists(mine), "the user's own file is gone"))
    home.stop_agents()
    return "in a window: the close button pressed mid-install, then setup again", checks, [first, second], home


def row_bad_command_lines(ctx, window=False):
    home = new_home(ctx, "window-bad-options" if window else "bad-options")
    cases = [["--error=abc"], ["--agenterror=-5"], ["--error=99999999999999999999"], ["--no-such-option=1"],
             [b"--lang=\xff\xfe".decode("utf-8", "surrogateescape")],
             ["--installpath=relative/Parlon"], ["--installpath=/tmp/" + "x" * 2000]]
    checks, runs = [], []
    homes = [home]
    for extra in cases:
        options = ["--mode=setup", "--lang=enUS"]
        if not any(e.startswith("--installpath=") for e in extra):
            options.append("--installpath=" + home.install)
            where = home
        else:
            # A fresh install, so that the folder is asked for.
            where = new_home(ctx, "%s-%d" % (home.dir.rsplit("/", 1)[-1], len(homes)))
            homes.append(where)
        run = Run(where, options + extra, deadline=min(DEADLINE, 60 * SCALE), display=ctx.display if window else None)
        runs.append(run)
        shown = repr(extra)
        checks.append((run.status is not None and run.status >= 0, "%s: ended by signal %s" % (shown, run.status)))
        checks.append((not run.timed_out, "%s: did not end" % shown))
        # A folder given that cannot be sent is refused as the Agent's refusals are: headless, with why.
        refused = run.status == 2 and "The folder given was refused: " in run.stderr
        checks.append((run.status == 0 or refused or (run.error is not None and complete(run.error[1])),
                       "%s: ended %s without a clear screen" % (shown, run.status)))
        # A run that ends on an error screen does not say it succeeded.
        checks.append((run.error is None or run.status == 1, "%s: exit status %s on %s" % (shown, run.status, run.error)))
        checks += window_checks(run, "%s: " % shown)
        checks.append((not run.left, "%s: left %s" % (shown, run.left)))
    for h in homes:
        h.stop_agents()
    return "%scommand lines with bad numbers, unknown options, invalid UTF-8 and bad install paths" % (
        "in a window: " if window else ""), checks, runs, home


def refused_checks(what, run, fragments, absent=()):
    """Headless, a refused --installpath ends at once with status 2, saying why it was refused and
    only that, once."""
    said = [l for l in run.stderr.splitlines() if l.strip()]
    return [(not run.timed_out, "%s: did not end" % what),
            (run.status == 2, "%s: exit status %s" % (what, run.status)),
            (len(said) == 1 and said[0].startswith("The folder given was refused: "),
             "%s: standard error does not say only why the folder was refused: %r" % (what, run.stderr[-500:])),
            (all(f in run.stderr for f in fragments), "%s: the cause %s is not named: %r" % (
                what, fragments, run.stderr[-500:])),
            (not any(a in run.stderr for a in absent), "%s: a wrong cause: %r" % (what, run.stderr[-500:])),
            (not run.left, "%s: left %s" % (what, run.left))]


def row_causes_named(ctx):
    """Each refusal names the cause the system gives, once: a file where the install folder goes
    (the path as given, no product folder appended), a folder that is not a full path, one that no
    folder can be made at (a virtual file system), a volume with room for the product's files but
    not for the storage beside them; empty option values; an install folder given for a product
    installed elsewhere."""
    checks, runs = [], []
    home = new_home(ctx, "cause-file")
    with open(home.install, "w") as f:
        f.write("a file where the install folder goes\n")
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], deadline=min(DEADLINE, 60 * SCALE))
    runs.append(run)
    checks += refused_checks("a file", run, ["A file is in the way: %s is a file" % home.install],
                             ["read-only", "Parlon/parlon"])
    home.stop_agents()
    home = new_home(ctx, "cause-relative")
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=relative/dir"], deadline=min(DEADLINE, 60 * SCALE))
    runs.append(run)
    checks += refused_checks("relative", run, ["relative/dir, is not a full path"], ["permission"])
    checks.append((not home.agent_events("request") or all(
        "relative/dir" not in (e.get("body") or "") for e in home.agent_events("request")),
        "relative: the folder was sent to the Agent"))
    home.stop_agents()
    home = new_home(ctx, "cause-proc")
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=/proc/parlon"], deadline=min(DEADLINE, 60 * SCALE))
    runs.append(run)
    checks += refused_checks("/proc", run, ["A folder can't be made at /proc/parlon"], ["free space"])
    home.stop_agents()
    # Room for the product's files, not for them and the storage the install keeps beside them.
    home = new_home(ctx, "cause-small")
    volume = os.path.join(home.dir, "small")
    os.makedirs(volume)
    size = ctx.world.state["products"]["prl"]["size"] + (2 << 20)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", volume],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        try:
            run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + os.path.join(volume, "Parlon")],
                      deadline=min(DEADLINE, 60 * SCALE))
            runs.append(run)
            checks += refused_checks("small volume", run, ["There isn't enough free space"])
            checks.append((not os.path.exists(os.path.join(volume, "Parlon", "data")),
                           "small volume: the install began"))
            home.stop_agents()
        finally:
            subprocess.run(["umount", "-l", volume], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Empty values, and a mode without one: each named once, on standard error and in the log.
    home = new_home(ctx, "cause-empty")
    run = Run(home, ["--mode", "--lang=", "--prldir=", "--installpath="], deadline=min(DEADLINE, 60 * SCALE))
    runs.append(run)
    log = home.setup_log()
    for option in ("--mode", "--lang", "--prldir", "--installpath"):
        said = "The option %s has no value" % option
        checks += [(run.stderr.count(said) == 1, "%s=: not named once on standard error: %r" % (
                       option, run.stderr[-600:])),
                   (sum(said in l for l in log) == 1, "%s=: not named once in the log" % option)]
    checks.append((not run.left, "empty values: left %s" % run.left))
    home.stop_agents()
    # Installed already: another folder given is not used, and the user hears so once.
    home = new_home(ctx, "cause-installed")
    first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
    elsewhere = os.path.join(home.dir, "elsewhere", "Parlon")
    second = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + elsewhere])
    runs += [first, second]
    checks += installed_checks(ctx, home, first) + [
        (second.status == 0, "installed: the second run ended %s on %s" % (second.status, second.error)),
        (second.stderr.count("is not used") == 1 and home.install in second.stderr and elsewhere in second.stderr,
         "installed: the folder given is not named once as unused: %r" % second.stderr[-500:]),
        (not os.path.exists(elsewhere), "installed: something was put in the folder given"),
        (not second.left, "installed: left %s" % second.left)]
    home.stop_agents()
    return "the causes of refused folders and bad values, named once", checks, runs, None


def row_causes_in_a_window(ctx):
    """In a window, the form says why a folder given was refused, in the system's words and naming
    the path as given: a file where the install folder goes (Install greyed), a folder that is not
    a full path (not sent: the Agent's own is proposed, Install stays on). The user reads it and
    closes the window on the form, which is no interruption."""
    checks, runs = [], []
    cases = [("a file", "A file is in the way: %s is a file", False),
             ("relative", "The folder given, relative/dir, is not a full path", True)]
    for what, notice, installable in cases:
        home = new_home(ctx, "window-cause-" + what.replace(" ", "-"))
        given = "relative/dir" if what == "relative" else home.install
        if what == "a file":
            with open(home.install, "w") as f:
                f.write("a file where the install folder goes\n")
        wanted = notice % home.install if "%s" in notice else notice
        seen = []

        def told(rows):
            labels = [n for r, n, _ in rows if r == "label"]
            buttons = [(n, enabled) for r, n, enabled in rows if r == "push button" and n == "Install"]
            if any(wanted in l for l in labels) and buttons:
                seen.append((labels, buttons[0][1]))
                return True
            return False

        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + given], display=ctx.display,
                  deadline=min(DEADLINE, 60 * SCALE), close_when=told)
        runs.append(run)
        labels = seen[-1][0] if seen else []
        checks += [(bool(seen), "%s: the form never said %r: %s" % (what, wanted, run.screens)),
                   (not seen or seen[-1][1] == installable,
                    "%s: Install is %s" % (what, "greyed" if installable else "not greyed")),
                   (not any("Parlon/parlon" in l for l in labels), "%s: a product folder was appended" % what),
                   (run.closed_mid and not run.timed_out and run.status == 0,
                    "%s: the window was not closed on the form (%s, %s)" % (what, run.status, run.timed_out)),
                   (not run.left, "%s: left %s" % (what, run.left))]
        home.stop_agents()
    return "in a window: the causes of refused folders on the form", checks, runs, None


def row_phases_named(ctx):
    """On a fresh machine each phase is named for what it does, and one stays until the next: the
    missing Agent is installed (not updated), no phase comes back but after a lasting wait for the
    Agent, and the launch is told as a launch, not a transfer. There is no display, so the toolkit
    is not started (nor heard of, with a locale the C library lacks)."""
    home = new_home(ctx, "phases")
    env = dict(home.env, LANG="xx_YY.UTF-8")
    env.pop("LC_ALL", None)
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], env=env)
    phases = [l.split("Phase shown: ", 1)[1] for l in home.setup_log() if "Phase shown: " in l]
    waiting = "Waiting for Parlon Update Agent…"
    others = [p for p in phases if p != waiting]
    collapsed = [p for n, p in enumerate(others) if n == 0 or others[n - 1] != p]
    # The order a fresh setup goes through them (each may be too short to be seen).
    order = ["Starting Parlon Setup…", "Updating Parlon Setup…", "Installing Parlon Update Agent…", "Installing Parlon…",
             "Starting Parlon…"]
    ranks = [order.index(p) if p in order else -1 for p in collapsed]
    lines = [l for l in run.stdout.splitlines() if l.strip()]
    checks = installed_checks(ctx, home, run) + [
        ("Installing Parlon Update Agent…" in phases and "Updating Parlon Update Agent…" not in phases,
         "the missing Agent was not named as installed: %s" % phases),
        (-1 not in ranks and ranks == sorted(set(ranks)) and phases.count(waiting) <= 2,
         "phases came back or out of their order: %s" % phases),
        (bool(lines) and lines[-1] == "Starting Parlon…", "the launch is not told as one: %r" % lines[-3:]),
        ("Locale not supported" not in run.stderr and "Gtk" not in run.stderr,
         "the toolkit spoke without a display: %r" % run.stderr[-300:])]
    home.stop_agents()
    return "a fresh setup names its phases, one at a time", checks, [run], home


def row_headless_questions(ctx):
    """Headless, a question nobody can answer ends the run at once with a clear message and status 2:
    the install form without --installpath, the launcher with nothing installed, the language screen
    without a language. --help and -h print the options; an unknown option is named once."""
    checks, runs = [], []
    cases = [("setup without --installpath", ["--mode=setup", "--lang=enUS"], "--installpath="),
             ("launcher with nothing installed", ["--mode=launcher", "--lang=enUS"], "--installpath="),
             ("setup without a language", ["--mode=setup"], "--lang=")]
    home = None
    for what, options, advice in cases:
        home = new_home(ctx, "questions-%d" % len(runs))
        run = Run(home, options + ["--no-such-option=1"], deadline=min(DEADLINE, 90 * SCALE))
        runs.append(run)
        log = home.setup_log()
        checks += [(not run.timed_out, "%s: did not end within %d s" % (what, min(DEADLINE, 90 * SCALE))),
                   (run.status == 2, "%s: exit status %s" % (what, run.status)),
                   (advice in run.stderr and "without a window" in run.stderr,
                    "%s: standard error does not say what to give: %r" % (what, run.stderr[-400:])),
                   (run.error is None, "%s: an error screen instead: %s" % (what, run.error)),
                   (run.stderr.count("--no-such-option=1") == 1,
                    "%s: the unknown option is not named once on standard error: %r" % (what, run.stderr[-400:])),
                   (sum("Unknown option" in l and "--no-such-option=1" in l for l in log) == 1,
                    "%s: the unknown option is not named once in the log" % what),
                   (not os.path.exists(home.install) or not os.listdir(home.install),
                    "%s: something was installed" % what),
                   (launches(home) == 0, "%s: the desktop application was started" % what),
                   (not run.left, "%s: left %s" % (what, run.left))]
        home.stop_agents()
    for flag in ("--help", "-h"):
        run = OneRun(home, [flag], deadline=30 * SCALE)
        runs.append(run)
        lines = run.stdout.splitlines()
        checks += [(run.status == 0, "%s: exit status %s" % (flag, run.status)),
                   (all(any(l.strip().startswith(o) for l in lines) for o in ("--mode=", "--installpath=", "--lang=",
                                                                              "--headless", "--help")),
                    "%s: the options are not listed: %r" % (flag, run.stdout[:400])),
                   (not run.left, "%s: left %s" % (flag, run.left))]
    return "headless: questions nobody can answer, --help, an unknown option", checks, runs, home


def row_system_language(ctx):
    """--usesystemlang on a German system: the bundle pins no language, so the system's is taken, and
    the run installs in German (its progress lines say so)."""
    home = new_home(ctx, "system-language")
    env = dict(home.env, LANGUAGE="de_DE", LANG="de_DE.UTF-8")
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    run = Run(home, ["--mode=setup", "--usesystemlang", "--installpath=" + home.install], env=env)
    log = home.setup_log()
    checks = installed_checks(ctx, home, run) + [
        (any("Configuration: locale=deDE" in l for l in log), "the run was not in German: %s" %
         [l for l in log if "Configuration:" in l]),
        (any(l.startswith("Progress: ") and " von " in l for l in run.stdout.splitlines()),
         "the progress lines are not German: %r" % run.stdout[-300:])]
    home.stop_agents()
    return "--usesystemlang on a German system", checks, [run], home


def row_partly_translated_languages(ctx):
    """A system language whose screens are partly translated (Japanese) installs in English as a whole,
    Portuguese (EU) asked for by --lang too, said once on standard error; a mode and a language the
    program does not know are each named once on standard error and in the log."""
    home = new_home(ctx, "partly-translated")
    env = dict(home.env, LANGUAGE="", LANG="ja_JP.UTF-8")
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    first = Run(home, ["--mode=bogus", "--usesystemlang", "--installpath=" + home.install], env=env)
    log = home.setup_log()
    english = lambda run: [l for l in run.stdout.splitlines() if l.startswith("Progress: ")]
    checks = installed_checks(ctx, home, first) + [
        (any("Configuration: locale=jaJP" in l and "screens=enUS" in l for l in log),
         "the Japanese system's run did not show English screens: %s" % [l for l in log if "Configuration:" in l]),
        (english(first) and all(" of " in l for l in english(first)),
         "the progress lines are not English: %r" % english(first)[-3:]),
        (first.stderr.count('Unknown value "bogus" of --mode') == 1,
         "the bad mode is not named once on standard error: %r" % first.stderr[-400:]),
        (sum('Unknown value "bogus" of --mode' in l for l in log) == 1, "the bad mode is not named once in the log"),
        (first.stderr.count("not translated into") == 1 and "(--usesystemlang" in first.stderr and
         "they are in English (US)" in first.stderr,
         "--usesystemlang does not say once that the screens are English: %r" % first.stderr[-400:])]
    second = Run(home, ["--mode=setup", "--lang=ptPT", "--installpath=" + home.install])
    lines = english(second)
    checks += [(second.status == 0, "--lang=ptPT: exit status %s, error %s" % (second.status, second.error)),
               (second.stderr.count("not translated into") == 1 and "they are in English (US)" in second.stderr,
                "--lang=ptPT: standard error does not say once that the screens are English: %r" % second.stderr[-400:]),
               (all(not re.search(r"\d,\d", l) for l in lines), "--lang=ptPT: decimal commas in English: %r" % lines[-3:])]
    third = Run(home, ["--mode=setup", "--lang=xxXX", "--installpath=" + home.install])
    log = home.setup_log()
    checks += [(third.status == 0, "--lang=xxXX: exit status %s, error %s" % (third.status, third.error)),
               (third.stderr.count('Unknown language "xxXX" of --lang') == 1,
                "--lang=xxXX: not named once on standard error: %r" % third.stderr[-400:]),
               (sum('Unknown language "xxXX" of --lang' in l for l in log) == 1, "--lang=xxXX: not named once in the log"),
               (not any("locale=xxXX" in l for l in log), "--lang=xxXX: the run took the bad code as its language")]
    checks += [(not r.left, "left %s" % r.left) for r in (second, third)]
    home.stop_agents()
    return "partly translated languages, a bad mode and a bad language", checks, [first, second, third], home


def row_read_only_home(ctx):
    """A home on a read-only volume: the run cannot make its data folder and ends on its error screen,
    and the log that says why is written in the session's runtime folder, which standard error names."""
    home = new_home(ctx, "read-only-home")
    volume = os.path.join(home.dir, "home")
    os.makedirs(volume)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", volume],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return "a read-only home (no volume could be mounted here: not tried)", [(True, "")], [], home
    try:
        env = dict(home.env, HOME=volume)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(volume, os.path.relpath(home.env[name], home.dir))
        # The settings aimed at the world are there; then the volume turns read-only.
        shutil.copytree(home.env["XDG_CONFIG_HOME"], env["XDG_CONFIG_HOME"])
        os.makedirs(env["XDG_DATA_HOME"])
        subprocess.run(["mount", "-o", "remount,ro", volume], check=True)
        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], env=env,
                  deadline=min(DEADLINE, 90 * SCALE))
    finally:
        subprocess.run(["umount", "-l", volume], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    runtime = os.path.join(home.env["XDG_RUNTIME_DIR"], "Parlon")
    logs = sorted(n for n in os.listdir(runtime) if n.startswith("parlon-setup")) if os.path.isdir(runtime) else []
    lines = []
    for n in logs:
        with open(os.path.join(runtime, n), errors="replace") as f:
            lines += f.read().splitlines()
    home.kept_log = lines
    checks = [(not run.timed_out, "did not end within %d s" % min(DEADLINE, 90 * SCALE)),
              (run.status == 1 and run.error is not None and complete(run.error[1]),
               "ended %s on %s" % (run.status, run.error)),
              (run.error is not None and run.error[0] == code_text("BTS", 18) and "read-only file system" in run.error[1],
               "the screen does not give the read-only volume as the cause: %s" % (run.error,)),
              ("The log cannot be written in " in run.stderr and "it is written in " + runtime in run.stderr,
               "standard error does not say where the log is: %r" % run.stderr[-500:]),
              ("(Read-only file system)" in run.stderr,
               "standard error does not give the read-only volume as the cause: %r" % run.stderr[-500:]),
              (bool(logs), "no log in %s" % runtime),
              (any("Posting exception" in l or "Error" in l for l in lines), "the log does not hold the error"),
              (not run.left, "left %s" % run.left)]
    home.stop_agents()
    return "a home on a read-only volume", checks, [run], home


def row_long_path(ctx, window=False):
    # The program run from a folder whose path is longer than 1023 characters.
    home = new_home(ctx, "window-long-path" if window else "long-path")
    folder = home.dir
    while len(folder) < 1100:
        folder = os.path.join(folder, "p" * 200)
    os.makedirs(folder)
    bundle = os.path.join(folder, "Parlon Setup.app")
    shutil.copytree(ctx.world.bundle, bundle, symlinks=True)
    program = os.path.join(bundle, "Contents", "MacOS", "Parlon Setup")
    run = Run(home, ["--mode=setup", "--lang=enUS"], program=program, display=ctx.display if window else None)
    checks = closed_checks(run) + [(run.status == 1, "exit status %s" % run.status),
              (run.error is not None and run.error[0] == code_text("BTS", 90), "screen %s" % (run.error,)),
              (not run.left, "left %s" % run.left)]
    return "the program in a folder of %d characters" % len(folder), checks, [run], home


def row_long_home(ctx, window=False):
    """A home whose path is long enough that a socket address under the data folder would not fit:
    the program and its Agent agree on the pipe all the same, every request after the discovery
    going through it (--transport=1), and the install ends as a fresh one does."""
    home = new_home(ctx, ("window-long-home-" if window else "long-home-") + "h" * 90)
    # The session's runtime folder is short, as a login's is.
    runtime = os.path.join(ctx.folder, "runtime-%d" % len(HOMES))
    os.makedirs(runtime, mode=0o700)
    home.env["XDG_RUNTIME_DIR"] = runtime
    agent = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.app")
    run = Run(home, ["--mode=setup", "--lang=enUS", "--transport=1", "--installpath=" + home.install],
              display=ctx.display if window else None)
    piped = [e for e in home.agent_events("request") if e.get("via") == "pipe"]
    checks = installed_checks(ctx, home, run) + quiet_checks(run) + [
        (len(agent + ".65535.pipe") > 107, "the home is not long enough to matter (%d)" % len(agent)),
        (bool(piped), "no request came through the pipe"),
        (not home.agent_events("failed"), "the Agent could not serve: %s" % home.agent_events("failed"))]
    home.stop_agents()
    return "%sa home of %d characters, requests through the named pipe" % (
        "in a window: " if window else "", len(home.dir)), checks, [run], home


def row_long_folders(ctx, window=False):
    """Folders too long for the storage the setup program or the Agent makes in them (its shared
    index must stay below 256 bytes): a home whose data folder is that long ends on an error that
    names the folder and the setting that moves it (XDG_DATA_HOME), and the run with it set to a
    shorter folder installs; an install folder that long is refused before anything is installed in it."""
    display = ctx.display if window else None
    prefix = "window-" if window else ""
    home = new_home(ctx, prefix + "long-data-" + "d" * max(0, 236 - len(os.path.join(ctx.folder, "homes")) - 11))
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], display=display)
    data = os.path.join(home.env["XDG_DATA_HOME"], "Parlon")
    checks = [(len(home.dir) >= 215, "the home is not long enough to matter (%d)" % len(home.dir)),
              (not run.timed_out, "data folder: did not end within %d s" % DEADLINE),
              (run.status == 1, "data folder: exit status %s" % run.status),
              (run.error is not None and run.error[0] == code_text("BTS", 56), "data folder: screen %s" % (run.error,)),
              (run.error is not None and '"%s"' % data in run.error[1] and "XDG_DATA_HOME" in run.error[1],
               "data folder: the screen names neither the folder nor the option: %r" % (run.error,)),
              (not run.left, "data folder: left %s" % run.left)]
    home.stop_agents()
    moved = os.path.join(ctx.folder, prefix + "moved-data")
    home.env["XDG_DATA_HOME"] = moved
    home.agent_log = os.path.join(moved, "Parlon", "Agent", "Agent.log.jsonl")
    # The home's own install folder is too long as well: one outside it.
    short = os.path.join(ctx.folder, prefix + "short-install", "Parlon")
    again = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + short], display=display)
    checks += [(again.status == 0 and again.error is None,
                "XDG_DATA_HOME: ended %s on %s" % (again.status, again.error)),
               (os.path.isdir(os.path.join(moved, "Parlon", "Agent")), "XDG_DATA_HOME: no Agent in the folder it names"),
               (os.path.isdir(short) and same_tree(ctx.world.state["products"]["prl"]["folder"], short),
                "XDG_DATA_HOME: Parlon was not installed")]
    home.stop_agents()
    other = new_home(ctx, prefix + "long-install")
    folder = os.path.join(other.dir, "i" * max(1, 244 - len(other.dir) - 1))
    refused = Run(other, ["--mode=setup", "--lang=enUS", "--installpath=" + folder], display=display)
    checks += [(len(folder) == 244, "the install folder has %d characters" % len(folder)),
               (not refused.timed_out, "install folder: did not end within %d s" % DEADLINE),
               (refused.status == 2, "install folder: exit status %s" % refused.status),
               ("path is too long" in refused.stderr, "install folder: the refusal does not say why: %r" % (
                   refused.stderr[-300:],)),
               (not os.path.isdir(os.path.join(folder, "data")), "install folder: something was installed in it"),
               (not refused.left, "install folder: left %s" % refused.left)]
    other.stop_agents()
    return "%sa data folder and an install folder too long for their storage" % (
        "in a window: " if window else ""), checks, [run, again, refused], None


def row_moved_folders(ctx, window=False):
    """The platform data folder moved (--prldir), the Agent's folder moved (--agentdir), and both
    under a long home: a fresh setup downloads the Agent into the folder named and starts it from
    there, a launcher run with the same option launches, and one after the install was damaged
    repairs it and launches."""
    display = ctx.display if window else None
    prefix = "window-" if window else ""
    checks, runs = [], []
    for option, long_home in (("prldir", False), ("agentdir", False), ("prldir", True), ("agentdir", True)):
        what = "--%s%s" % (option, " under a long home" if long_home else "")
        home = new_home(ctx, "%smoved-%s%s" % (prefix, option, "-" + "h" * 90 if long_home else ""))
        if long_home:
            runtime = os.path.join(ctx.folder, "runtime-%d" % len(HOMES))
            os.makedirs(runtime, mode=0o700)
            home.env["XDG_RUNTIME_DIR"] = runtime
        moved = os.path.join(ctx.folder, "%smoved-%d" % (prefix, len(HOMES)))
        agent = os.path.join(moved, "Agent") if option == "prldir" else moved
        if option == "prldir":
            home.prl = moved
        home.agent_log = os.path.join(agent, "Agent.log.jsonl")
        given = "--%s=%s" % (option, moved)
        first = Run(home, ["--mode=setup", "--lang=enUS", given, "--installpath=" + home.install], display=display)
        runs.append(first)
        folder = confirmed_folder(home) or home.install
        default_agent = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.app")
        checks += [(ok, "%s: setup: %s" % (what, text)) for ok, text in installed_checks(ctx, home, first, folder)]
        checks += [(os.path.isdir(os.path.join(agent, "Agent.app")), "%s: no Agent in %s" % (what, agent)),
                   (not os.path.exists(default_agent), "%s: an Agent in the default folder" % what),
                   (bool(home.agent_events("start")), "%s: the Agent of %s was not started" % (what, agent))]
        for step in ("launch", "repair"):
            before = launches(home, 1)
            if step == "repair":
                truncate_programs(folder)
            run = Run(home, ["--mode=launcher", "--lang=enUS", given], display=display)
            runs.append(run)
            checks += [(run.status == 0 and run.error is None,
                        "%s: %s: ended %s on %s" % (what, step, run.status, run.error)),
                       (not run.timed_out, "%s: %s: did not end within %d s" % (what, step, DEADLINE)),
                       (launches(home, before + 1) == before + 1, "%s: %s: not launched once" % (what, step)),
                       (same_tree(ctx.world.state["products"]["prl"]["folder"], folder),
                        "%s: %s: the install in %s is not whole" % (what, step, folder)),
                       (not run.left, "%s: %s: left %s" % (what, step, run.left))]
        checks.append((not os.path.exists(default_agent), "%s: an Agent in the default folder at the end" % what))
        home.stop_agents()
    return "%sthe data folder and the Agent's folder moved by their options, also under a long home" % (
        "in a window: " if window else ""), checks, runs, None


def row_files_too_deep(ctx, window=False):
    """An install folder that the form's check lets through but in which the product's deepest file
    would pass the engine's path limit: the engine refuses it once the install began, and the run
    is back on the install form with the folder and why, Install greyed (in a window the user reads
    it and closes the window; headless nobody can answer it: status 2, the reason on standard
    error); nothing of the product is left in it. The next run, given another folder, installs there."""
    display = ctx.display if window else None
    home = new_home(ctx, "window-deep-files" if window else "deep-files")
    folder = os.path.join(home.dir, "f" * (236 - len(home.dir) - 1 - len("/Parlon")), "Parlon")
    why = "paths of Parlon's files"
    seen = []

    def refused_on_form(rows):
        greyed = any(r == "push button" and n == "Install" and not enabled for r, n, enabled in rows)
        told = any(r == "label" and why in n for r, n, _ in rows)
        if greyed and told:
            seen.append(rows)
        return greyed and told

    refused = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + folder], display=display,
                  close_when=refused_on_form if window else None)
    results = [e.get("result") for e in home.agent_events("engine") if "result" in e]
    shown = [l for l in home.setup_log() if "Active screen changed: splash" in l]
    checks = [(len(folder) == 236 and len(folder) + 1 + DEEPEST_FILE >= 1024,
               "the folder (%d bytes) does not make the deepest file too long" % len(folder)),
              (not refused.timed_out, "refused: did not end within %d s" % DEADLINE),
              (results[:1] == [22], "refused: the engine did not refuse the folder (results %s)" % results),
              (bool(home.agent_events("form again")), "refused: the install form was not asked for again"),
              (bool(shown), "refused: the form was not shown (frames %s)" % home.frames()),
              (not os.path.exists(os.path.join(folder, "Parlon.app")), "refused: the product was installed"),
              (launches(home) == 0, "refused: the desktop application was started"),
              (not refused.left, "refused: left %s" % refused.left)]
    if window:
        checks += [(bool(seen), "refused: the form never showed Install greyed with the reason: screens %s" %
                    refused.screens),
                   (refused.closed_mid and refused.status == 0 and refused.error is None,
                    "refused: the window was not closed on the form (%s, %s)" % (refused.status, refused.error))]
    else:
        checks += [(refused.status == 2 and refused.error is None,
                    "refused: ended %s on %s, not on the form" % (refused.status, refused.error)),
                   ("The folder given was refused: " in refused.stderr and why in refused.stderr,
                    "refused: standard error does not say why: %r" % refused.stderr[-400:])]
    again = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], display=display)
    checks += [(a, "another folder: " + b) for a, b in installed_checks(ctx, home, again)]
    home.stop_agents()
    return "%san install folder too short for the product's deepest file, then another" % (
        "in a window: " if window else ""), checks, [refused, again], home


def row_agent_cannot_listen(ctx, window=False):
    """The installed Agent cannot listen (a folder stands where its pipe goes): it ends at once
    with its reason, and the run stops waiting for it, naming the reason in the log and on the
    error screen."""
    home = new_home(ctx, "window-agent-cannot-listen" if window else "agent-cannot-listen")
    agent = place_agent(ctx, home)
    blocker = os.path.join(agent, "Agent.app.pipe")
    os.makedirs(os.path.join(blocker, "kept"))
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install],
              display=ctx.display if window else None)
    log = home.setup_log()
    failed = home.agent_events("failed")
    checks = closed_checks(run) + [
        (bool(failed), "the Agent did not fail to listen"),
        (run.status == 1, "exit status %s" % run.status),
        (not run.timed_out, "did not end within %d s" % DEADLINE),
        (run.error is not None and run.error[0] == code_text("BTS", 92), "screen %s" % (run.error,)),
        (run.error is not None and complete(run.error[1]) and "cannot listen on the pipe" in run.error[1],
         "the screen does not say why: %r" % (run.error,)),
        (any("The Agent ended before it answered: cannot listen on the pipe" in l for l in log),
         "the log does not say why"),
        (not any("Failed to communicate with Agent after launch" in l for l in log),
         "the run waited out the Agent's start"),
        (not run.left, "left %s" % run.left)]
    home.stop_agents()
    return "%san installed Agent that cannot listen on its pipe" % ("in a window: " if window else ""), \
        checks, [run], home


def row_quit_while_agent_starts(ctx, window=False):
    """Quit (the window closed: TERM; in a window its close button) while the Agent has started but
    not yet answered, refusing its status or holding the request unanswered: the run ends without
    waiting out the Agent's start, with nothing left."""
    checks, runs = [], []
    for name, rule in (("refusing", {"status": 503, "text": "starting"}), ("silent", {"action": "stall"})):
        home = new_home(ctx, ("window-quit-agent-" if window else "quit-agent-") + name)
        agent = place_agent(ctx, home)
        scenario_path = os.path.join(agent, "Agent.scenario.json")
        with open(scenario_path) as f:
            scenario = json.load(f)
        # An Agent that runs but never gets ready.
        scenario["rules"] = [dict(rule, method="GET", path="/agent")]
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)

        def started(*_):
            return bool(home.agent_events("start"))

        options = ["--mode=setup", "--lang=enUS", "--installpath=" + home.install]
        if window:
            run = Run(home, options, display=ctx.display, close_when=started)
        else:
            run = Run(home, options, kill_when=started)
        runs.append(run)
        log = home.setup_log()
        checks += [(started(), "%s: the Agent was not started" % name),
                   (run.killed == signal.SIGTERM or run.closed_mid, "%s: the run was not closed" % name),
                   (not run.timed_out, "%s: did not end within %d s" % (name, DEADLINE)),
                   (run.status == INTERRUPTED and run.error is None,
                    "%s: ended with %s on %s" % (name, run.status, run.error)),
                   (not any("Failed to communicate with Agent after launch" in l for l in log),
                    "%s: the run waited out the Agent's start" % name),
                   (not run.left, "%s: left %s" % (name, run.left))]
        home.stop_agents()
    return "%squit while the Agent starts and does not answer" % ("in a window: " if window else ""), \
        checks, runs, None


def row_disk_full(ctx, window=False):
    # The user's data folder on a small volume: the Agent's download does not fit.
    home = new_home(ctx, "window-disk-full" if window else "disk-full")
    data = home.env["XDG_DATA_HOME"]
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", data],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not mounted:
        return "a full disk (no tmpfs could be mounted here: not tried)", [(True, "")], [], home
    try:
        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install],
                  display=ctx.display if window else None)
        home.stop_agents()
        # The log lies on the small volume: read before it goes.
        home.kept_log = home.setup_log()
    finally:
        subprocess.run(["umount", "-l", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    checks = window_checks(run) + [(run.status == 1, "exit status %s" % run.status),
              (not run.timed_out, "did not end within %d s" % DEADLINE),
              (run.error is not None and run.error[0] == code_text("BTS", 12), "screen %s" % (run.error,)),
              (run.error is not None and complete(run.error[1]), "text %r" % (run.error,)),
              (not run.left, "left %s" % run.left)]
    return "%sthe data folder on a 2 MB volume" % ("in a window: " if window else ""), checks, [run], home


def row_install_disk_full(ctx):
    """An install folder whose disk fills once the install began (the form's check passed): the
    Agent's full-disk error names the folder, the room the install still needed and the way out."""
    home = new_home(ctx, "install-disk-full")
    volume = os.path.join(home.dir, "small")
    os.makedirs(volume)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", volume],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not mounted:
        return "an install folder's full disk (no tmpfs could be mounted here: not tried)", [(True, "")], [], home
    folder = os.path.join(volume, "Parlon")
    filled = []

    def writing_files():
        # The product's own files, past the storage the engine opens first: the update has planned
        # its files (and knows what it still needs) once it writes them.
        for top, dirs, files in os.walk(folder):
            if top == folder and "data" in dirs:
                dirs.remove("data")
            if files:
                return True
        return False

    def fill_once_installing():
        # Another program takes the room while the engine writes: all but 1 MiB of it.
        if not filled and any("argv" in e for e in home.agent_events("engine")) and writing_files():
            with open(os.path.join(volume, "filler"), "wb") as f:
                chunk = b"\0" * (1 << 20)
                try:
                    while True:
                        f.write(chunk)
                        f.flush()
                except OSError:
                    pass
                f.truncate(max(f.tell() - (1 << 20), 0))
            filled.append(True)
        return False

    try:
        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + folder], kill_when=fill_once_installing)
        home.stop_agents()
    finally:
        subprocess.run(["umount", "-l", volume], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = [e.get("result") for e in home.agent_events("engine") if "result" in e]
    text = run.error[1] if run.error else ""
    checks = [(bool(filled), "the install never started"),
              (results[-1:] == [10], "the engine did not end with a full disk (results %s)" % results),
              (run.status == 1, "exit status %s" % run.status),
              (not run.timed_out, "did not end within %d s" % DEADLINE),
              (run.error is not None and run.error[0] == code_text("AGT", 2117), "screen %s" % (run.error,)),
              (volume in text, "the screen does not name the folder: %r" % text),
              ("Required: " in text and "Available: " in text, "the screen does not say the room needed: %r" % text),
              ("choose another" in text, "the screen does not offer another folder: %r" % text),
              (complete(text), "text %r" % text),
              (not run.left, "left %s" % run.left)]
    return "the install folder's disk filled during the install", checks, [run], home


def row_read_only_folder(ctx, window=False):
    """An install folder on a read-only volume: the Agent's impediment is shown on the form (in a
    window the user reads it, sees Install greyed and closes the window; headless nobody can, and
    the run ends at once with status 2, saying why the folder was refused)."""
    home = new_home(ctx, "window-read-only" if window else "read-only")
    volume = os.path.join(home.dir, "ro")
    os.makedirs(volume)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", volume],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not mounted:
        return "a read-only install folder (no volume could be mounted here: not tried)", [(True, "")], [], home
    seen = []

    def refused(rows):
        # The form again, its Install greyed, with the notice under the folder.
        greyed = any(r == "push button" and n == "Install" and not enabled for r, n, enabled in rows)
        if greyed:
            seen.append(rows)
        return greyed

    try:
        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + os.path.join(volume, "Parlon")],
                  deadline=30 * SCALE, display=ctx.display if window else None, close_when=refused if window else None)
        home.stop_agents()
    finally:
        subprocess.run(["umount", "-l", volume], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    forms = [e for e in home.agent_events("request") if e.get("path") == "/install/parlon"]
    # The confirmed folder refused, the form comes back to the user (behind the interstitial).
    shown = [l for l in home.setup_log() if re.search(r"Active screen changed: (interstitial|splash)", l)]
    # (In a window the user closes the form before the wait sends the refused folder again.)
    checks = [(window or (run.status == 2 and not run.timed_out and "The folder given was refused: " in run.stderr),
               "headless, the run did not end saying the folder was refused: %s %r" % (run.status, run.stderr[-400:])),
              (bool(forms), "the folder was not sent to the Agent"),
              (run.status == 0 or run.error is not None or bool(shown),
               "neither ended nor showed the install form: %s, frames %s" % (run.status, home.frames())),
              (not run.left, "left %s" % run.left)]
    if window:
        texts = [n for r, n, _ in (seen[-1] if seen else []) if r == "label"]
        notice = [t for t in texts if volume in t and t != os.path.join(volume, "Parlon")]
        # The licence that Install accepts stays named and linked on the refusing form.
        licence = [(r, n) for r, n, _ in (seen[-1] if seen else []) if (r, n) in (
            ("label", "Choosing Install accepts the license agreement below."), ("link", "License agreement"))]
        checks += [(bool(seen), "the form never showed Install greyed: screens %s" % run.screens),
                   (bool(notice) and all(complete(t) for t in notice), "no complete notice naming the folder: %s" % texts),
                   (len(licence) == 2, "the refusing form lost its licence line or link: %s" % licence),
                   (run.closed_mid and not run.timed_out and run.status == 0,
                    "the window was not closed (%s, %s)" % (run.status, run.timed_out))]
    return "%san install folder on a read-only volume" % ("in a window: " if window else ""), checks, [run], home


def downloads(lines):
    """(request, range) of the CDN's transfers that arrived whole, in access-log lines."""
    out = []
    for line in lines:
        m = re.match(r'^(\d+) "([^"]*)" "([^"]*)" (\d+) (\d+)$', line)
        if not m or m.group(4) not in ("200", "206") or "/versions" in m.group(2) or "/cdns" in m.group(2):
            continue
        r = re.match(r"^bytes=(\d+)-(\d+)$", m.group(3))
        if r and int(m.group(5)) != int(r.group(2)) - int(r.group(1)) + 1:
            continue  # cut short by the kill
        out.append((m.group(2), m.group(3)))
    return out


def row_agent_killed(ctx, window=False):
    """The Agent killed (-9) mid-install, then setup run again: the install resumes and ends equal
    to the world's, fetching nothing twice that was already fetched whole. (In a window a run that
    ends on an error screen is closed with the window's button, and setup is run again.)"""
    home = new_home(ctx, "window-agent-killed" if window else "agent-killed")
    display = ctx.display if window else None
    mine = os.path.join(home.dir, "Applications", "notes.txt")
    with open(mine, "w") as f:
        f.write("the user's own file\n")
    before = len(ctx.world.access_lines())
    killed = []

    def kill_agent():
        if killed:
            return False
        if not any("argv" in e for e in home.agent_events("engine")):
            return False
        time.sleep(0.5)
        for e in home.agent_events("start"):
            try:
                os.kill(e["pid"], signal.SIGKILL)
                killed.append(e["pid"])
            except OSError:
                pass
        killed.append(len(ctx.world.access_lines()))
        return False  # the program goes on: it finds the Agent gone

    first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], kill_when=kill_agent,
                display=display)
    runs = [first]
    if first.status != 0:
        runs.append(Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], display=display))
    second = runs[-1]
    lines = ctx.world.access_lines()
    middle = killed[-1] if killed else len(lines)
    earlier, later = downloads(lines[before:middle]), downloads(lines[middle:])
    again = sorted(set(earlier) & set(later))
    starts = len(home.agent_events("start"))
    checks = [(bool(killed), "the Agent was not killed mid-install"),
              (starts >= 2, "the Agent was not started again (%d starts)" % starts)]
    # The interrupted run ends installed, or on a clear error screen with exit status 1.
    checks.append((not first.timed_out, "the interrupted run did not end within %d s" % DEADLINE))
    checks.append((first.status == 0 or (first.status == 1 and first.error is not None and complete(first.error[1])),
                   "the interrupted run ended %s on %s" % (first.status, first.error)))
    for n, run in enumerate(runs):
        checks += window_checks(run, "run %d: " % (n + 1))
    checks += installed_checks(ctx, home, second)
    checks.append((not again, "fetched again after the restart: %s" % again[:5]))
    checks.append((os.path.exists(mine), "the user's own file is gone"))
    home.stop_agents()
    return "%sthe Agent killed mid-install, setup run again when the run did not end installed" % (
        "in a window: " if window else ""), checks, runs, home


class Relay:
    """A TCP relay on a port of its own to one of the world's: it can go away (every connection cut,
    the port closed) and come back on the same port, as a CDN host lost for a while; with a rate
    (bytes a second, each connection and way), it is that slow; held, it passes no byte on any
    connection, old or new, until released, as a network that is down for a while; silent, it takes
    connections and requests and answers nothing, as a host that never sends a byte; resetting, it
    takes every new connection and resets it, as a host that only answers with resets; refusing, its
    port is closed to new connections while the open ones stay."""

    def __init__(self, target):
        self.target = target
        self.rate = 0
        self.held = False
        self.silent = False
        self.resetting = False
        self.refusing = False
        self.passed = 0  # bytes handed on from the server to its clients
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.lock = threading.Lock()
        self.open()

    def open(self):
        self.up = True
        self.refusing = False
        self.conns = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        self.thread = threading.Thread(target=self.accept, args=(self.listener,), daemon=True)
        self.thread.start()

    def accept(self, listener):
        while self.up and not self.refusing:
            if not select.select([listener], [], [], 0.1)[0]:
                continue
            try:
                client = listener.accept()[0]
                if self.resetting:
                    # Closed at once with no lingering: the peer gets a reset.
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    client.close()
                    continue
                if self.silent:
                    with self.lock:
                        self.conns.append(client)
                    threading.Thread(target=self.swallow, args=(client,), daemon=True).start()
                    continue
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                continue
            with self.lock:
                self.conns += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b, a is server), daemon=True).start()

    @staticmethod
    def swallow(client):
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass

    def pump(self, a, b, counted=False):
        try:
            while True:
                rate = self.rate
                data = a.recv(max(1024, rate // 10) if rate else 65536)
                if not data:
                    break
                while self.held and self.up:
                    time.sleep(0.05)
                b.sendall(data)
                if counted:
                    with self.lock:
                        self.passed += len(data)
                if rate:
                    time.sleep(len(data) / rate)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def refuse(self):
        """The port closed to new connections; those open stay as they are."""
        self.refusing = True
        self.thread.join()
        self.listener.close()

    def reset(self):
        """From now on every connection is reset, those open too."""
        self.resetting = True
        with self.lock:
            for s in self.conns:
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.shutdown(socket.SHUT_RD)  # wakes its pump; the close sends the reset
                except OSError:
                    pass
                s.close()

    def cut(self):
        if not self.up:
            return
        self.up = False
        self.thread.join()
        self.listener.close()
        with self.lock:
            for s in self.conns:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def payload(folder):
    """The largest file under folder and its size (0 when there is none)."""
    found = []
    for top, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(top, n)
            try:  # the engine's temporary files come and go while it runs
                if not os.path.islink(path):
                    found.append((os.path.getsize(path), path))
            except OSError:
                pass
    return max(found) if found else (0, None)


def prl_bytes_sent(ctx, before):
    """The body bytes of prl the CDN sent after the access log's first before lines."""
    sent = 0
    for line in ctx.world.access_lines()[before:]:
        m = re.match(r'^(\d+) "[A-Z]+ /tpr/prl/\S* [^"]*" "[^"]*" \d+ (\d+)$', line)
        if m and int(m.group(1)) == ctx.world.info["ports"]["cdn"]:
            sent += int(m.group(2))
    return sent


def row_cdn_lost(ctx, window=False, percent=None):
    """The CDN lost mid-install, so that the Agent's job fails, then back and setup run again: the
    job resumes in the same folder and fetches only what was not on disk yet. With a percent the CDN
    goes once that share of the product has come through it (a file in pieces grows out of order):
    the rerun is sent at most what never came and the blocks that were in flight."""
    home = new_home(ctx, "window-cdn-lost" if window else "cdn-lost" if percent is None else "cdn-lost-%d" % percent)
    display = ctx.display if window else None
    relay = relayed_agent(ctx, home)
    total, _ = payload(ctx.world.state["products"]["prl"]["folder"])
    cut = []

    def lose_cdn():
        if cut:
            return False
        if percent is None and payload(home.install)[0] >= total // 2 or \
                percent is not None and relay.passed >= total * percent // 100:
            relay.cut()
            cut.append(relay.passed)
        return False

    try:
        first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], kill_when=lose_cdn,
                    display=display)
    finally:
        if not cut:
            relay.cut()
    kept = payload(home.install)[0]
    relay.open()
    try:
        before = len(ctx.world.access_lines())
        second = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], display=display)
    finally:
        relay.cut()
    sent = prl_bytes_sent(ctx, before)
    # Beyond the bytes not on disk yet: the indexes and the blocks that were in flight at the cut.
    slack = 512 << 10
    if percent is not None:
        # What came through the relay before the cut stands for what was on disk (with the lists).
        kept, slack = min(cut[0] if cut else 0, total - 1), 4 << 20
        print("cdn lost at %d %%: %d of %d bytes came, the rerun was sent %d (aim %d)"
              % (percent, kept, total, sent, total - kept + slack), flush=True)
    checks = [(bool(cut), "the CDN was not lost mid-install (%d of %d bytes on disk)" % (kept, total)),
              (not first.timed_out, "the run without a CDN did not end within %d s" % DEADLINE),
              (first.status == 1 and first.error is not None and complete(first.error[1]),
               "the run without a CDN ended %s on %s" % (first.status, first.error)),
              (0 < kept < total, "%d of %d bytes were on disk after the failed run" % (kept, total))]
    checks += window_checks(first, "run 1: ")
    checks += installed_checks(ctx, home, second)
    checks.append((sent <= total - kept + slack,
                   "the second run was sent %d bytes of prl with %d of %d on disk" % (sent, kept, total)))
    home.stop_agents()
    return "%sthe CDN lost %s, then back and setup run again" % (
        "in a window: " if window else "", "mid-install" if percent is None else "at %d %%" % percent), \
        checks, [first, second], home


def row_cdn_held(ctx, window=False):
    """Every byte of the CDN held for HELD_SECONDS from a third of the install (the relay at 500 KB/s
    a connection otherwise), as a network that is down for a while: the install waits, goes on once
    the bytes flow again and ends complete."""
    home = new_home(ctx, "window-cdn-held" if window else "cdn-held")
    display = ctx.display if window else None
    relay = relayed_agent(ctx, home)
    relay.rate = 500 << 10
    total, _ = payload(ctx.world.state["products"]["prl"]["folder"])
    held = []

    def hold_at_a_third():
        if not held and payload(home.install)[0] >= total * 35 // 100:
            relay.held = True
            held.append(time.monotonic())
            timer = threading.Timer(HELD_SECONDS, lambda: setattr(relay, "held", False))
            timer.daemon = True
            timer.start()
        return False

    before = len(ctx.world.access_lines())
    try:
        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], kill_when=hold_at_a_third,
                  display=display, deadline=DEADLINE + HELD_SECONDS)
    finally:
        relay.cut()
    sent = prl_bytes_sent(ctx, before)
    # Past the product's bytes: the lists and indexes, and the blocks in flight when the hold began
    # if a transfer gave up on it and asked again.
    again = 4 << 20
    print("cdn held %d s: %d bytes sent for %d (aim %d)" % (HELD_SECONDS, sent, total, total + again), flush=True)
    checks = [(bool(held), "the CDN was not held mid-install"),
              (sent <= total + again, "the run was sent %d bytes of prl for %d" % (sent, total)),
              (not run.timed_out, "the run did not end within %d s" % (DEADLINE + HELD_SECONDS)),
              (run.status == 0 and run.error is None, "the run ended %s on %s" % (run.status, run.error)),
              (not held or run.seconds >= HELD_SECONDS, "the run ended after %.1f s, within the hold" % run.seconds)]
    checks += installed_checks(ctx, home, run)
    home.stop_agents()
    return "%severy byte of the CDN held %d s from a third of the install" % (
        "in a window: " if window else "", HELD_SECONDS), checks, [run], home


def row_cdn_silent(ctx, window=False):
    """A CDN that takes every connection and sends nothing from the start: while no byte arrives the
    screen says it waits for the network, and the run ends on the network's error and its advice."""
    home = new_home(ctx, "window-cdn-silent" if window else "cdn-silent")
    relay = relayed_agent(ctx, home)
    relay.silent = True
    # The engine gives up on a silent transfer sooner than its default minute.
    scenario_path = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.scenario.json")
    with open(scenario_path) as f:
        scenario = json.load(f)
    scenario["engine"]["options"] = ["--low-speed-time", "8"]
    with open(scenario_path, "w") as f:
        json.dump(scenario, f)
    tail = LogTail(home)
    try:
        run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install],
                  display=ctx.display if window else None)
    finally:
        relay.cut()
    log = tail.new_lines()
    # The Agent's "none of the servers answered", as the setup program's download error.
    network = [code_text("BTS", c) for c in (70, 74)] + [code_text("AGT", c) for c in (2200, 2213)]
    checks = [(not run.timed_out, "did not end within %d s" % DEADLINE),
              (run.status == 1, "exit status %s" % run.status),
              (run.error is not None and run.error[0] in network, "screen %s" % (run.error,)),
              (run.error is not None and complete(run.error[1]) and "connection" in run.error[1],
               "the screen's text does not speak of the connection: %r" % (run.error and run.error[1],)),
              (any("Progress: Waiting for the network" in l for l in log), "no wait for the network was told")]
    checks += window_checks(run)
    home.stop_agents()
    return "%sa CDN that sends nothing from the start" % ("in a window: " if window else ""), checks, [run], home


def relayed_agent(ctx, home):
    """The world's Agent placed in the home, its engine reading the world's lists through a view of
    them whose CDN is a relay of its own; the relay."""
    relay = Relay(ctx.world.info["ports"]["cdn"])
    view = os.path.join(home.dir, "world-view")
    shutil.copytree(os.path.join(ctx.world.world, "service"), os.path.join(view, "service"))
    shutil.copy(os.path.join(ctx.world.world, "world.json"), view)
    ports = ctx.world.info["ports"]
    for top, _, names in os.walk(os.path.join(view, "service")):
        if "cdns" in names:
            path = os.path.join(top, "cdns")
            with open(path) as f:
                text = f.read()
            for p in (ports["cdn"], ports["config"]):
                text = text.replace("127.0.0.1:%d" % p, "127.0.0.1:%d" % relay.port)
            with open(path, "w") as f:
                f.write(text)
    scenario_path = os.path.join(place_agent(ctx, home), "Agent.scenario.json")
    with open(scenario_path) as f:
        scenario = json.load(f)
    scenario["engine"]["world"] = view
    with open(scenario_path, "w") as f:
        json.dump(scenario, f)
    return relay


def place_agent(ctx, home):
    """The world's Agent as an install leaves it in the home's data folder; its folder."""
    folder = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent")
    shutil.copytree(ctx.world.state["products"]["agent"]["folder"], folder, symlinks=True)
    return folder


def flip_byte(path):
    """One byte in the middle of a file changed, as damage or tampering after signing leaves it."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0x01]))


def row_tampered_agent(ctx, window=False):
    """An installed Agent whose program was changed after it was signed: it is not started, and the
    run ends on the signature screen."""
    home = new_home(ctx, "window-tampered-agent" if window else "tampered-agent")
    agent = place_agent(ctx, home)
    flip_byte(os.path.join(agent, "Agent.app", "Contents", "MacOS", "Agent"))
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install],
              display=ctx.display if window else None)
    log = home.setup_log()
    checks = closed_checks(run) + [
        (run.status == 1, "exit status %s" % run.status),
        (not run.timed_out, "did not end within %d s" % DEADLINE),
        (run.error is not None and run.error[0] == code_text("BTS", 17), "screen %s" % (run.error,)),
        (run.error is not None and complete(run.error[1]), "text %r" % (run.error,)),
        (any("Code sign verification failed for Agent" in l for l in log), "the log does not say the check failed"),
        (not home.agent_events("start"), "the tampered Agent was started"),
        (not run.left, "left %s" % run.left)]
    home.stop_agents()
    return "%san installed Agent with one byte changed after signing" % ("in a window: " if window else ""), \
        checks, [run], home


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


def nobody_ids():
    import pwd
    import grp
    try:
        return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    except KeyError:
        return None


def row_root_agent(ctx):
    """An Agent of root's answers an unprivileged user's run: the run does no work with it and ends
    on the "another user" screen; it starts no Agent of its own."""
    home = new_home(ctx, "root-agent")
    ids = nobody_ids()
    if os.geteuid() != 0 or ids is None or not shutil.which("setpriv"):
        return "an Agent of root for an unprivileged run (not root here, or no nobody: not tried)", \
            [(True, "")], [], home
    # A run as root set the program up in the user's folders (as an elevated copy does) and handed
    # what it made back to the user; the Agent it started still runs as root.
    first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
    started = [e["pid"] for e in home.agent_events("start")]
    for path in (ctx.folder, os.path.dirname(home.dir)):
        os.chmod(path, 0o711)  # what leads to the home may be entered by anybody
    for top, dirs, names in os.walk(home.dir):
        for n in [top] + [os.path.join(top, x) for x in names]:
            os.lchown(n, *ids)
    # The world's certificate authority, where the user can read it.
    ca = os.path.join(home.dir, "ca.pem")
    shutil.copyfile(ctx.world.info["ca"], ca)
    os.lchown(ca, *ids)
    preferences = os.path.join(home.env["XDG_CONFIG_HOME"], "net.parlon.bootstrapper", "preferences")
    with open(preferences) as f:
        text = f.read()
    with open(preferences, "w") as f:
        f.write(text.replace(ctx.world.info["ca"], ca))
    # The program copied where the user may run it (the checkout may be closed to other users).
    bundle = os.path.join(ctx.folder, "nobody", "Parlon Setup.app")
    if not os.path.isdir(bundle):
        # The world's signed program, as the user downloads it.
        shutil.copytree(os.path.join(ctx.world.state["products"]["bts"]["folder"], "Parlon Setup.app"), bundle,
                        symlinks=True)
        libs = os.path.join(ctx.folder, "nobody", "lib")
        os.makedirs(libs)
        listed = subprocess.run(["ldd", ctx.world.program], capture_output=True, text=True).stdout
        for m in re.finditer(r"=> (/\S+)", listed):
            if not re.match(r"/(usr/)?lib(32|64|x32)?/", m.group(1)):
                shutil.copy2(m.group(1), libs)
        for top, dirs, names in os.walk(os.path.join(ctx.folder, "nobody")):
            for n in dirs:
                os.chmod(os.path.join(top, n), 0o755)
        os.chmod(os.path.join(ctx.folder, "nobody"), 0o755)
    env = dict(home.env, LD_LIBRARY_PATH=os.path.join(ctx.folder, "nobody", "lib"))
    run = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install], prefix=NOBODY, env=env,
              program=os.path.join(bundle, "Contents", "MacOS", "Parlon Setup"))
    log = home.setup_log()
    starts = home.agent_events("start")
    checks = [(first.status == 0 and len(started) == 1 and os.path.exists("/proc/%d" % started[0]),
               "root's run did not leave its Agent running (%s, %s)" % (first.status, first.error)),
              (run.status == 1, "exit status %s" % run.status),
              (not run.timed_out, "did not end within %d s" % DEADLINE),
              (run.error is not None and run.error[0] == code_text("BTS", 10), "screen %s" % (run.error,)),
              (run.error is not None and complete(run.error[1]), "text %r" % (run.error,)),
              (any("Agent is running as another user" in l for l in log), "the log does not say why"),
              (len(starts) == 1, "the user's run started an Agent of its own (%d starts)" % len(starts)),
              (not run.left, "left %s" % run.left)]
    home.stop_agents()
    return "an Agent of root found by a run of nobody", checks, [first, run], home


def row_launch_fails(ctx, window=False):
    """The desktop application installed, then its program damaged (so it is not started directly)
    and the Agent failing the launch it is asked for: the launcher run ends on the start screen."""
    home = new_home(ctx, "window-launch-fails" if window else "launch-fails")
    first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
    checks = installed_checks(ctx, home, first)
    home.stop_agents()
    scenario_path = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.scenario.json")
    with open(scenario_path) as f:
        scenario = json.load(f)
    # The Agent's answer to a launch that went wrong: its launch error.
    scenario["rules"] = [{"method": "POST", "path": "/gamesession", "status": 200, "body": {"error": 1}}]
    with open(scenario_path, "w") as f:
        json.dump(scenario, f)
    apps = [n for n in os.listdir(home.install) if n.endswith(".app")]
    macos = os.path.join(home.install, apps[0], "Contents", "MacOS") if apps else None
    if macos and os.path.isdir(macos):
        for n in os.listdir(macos):
            flip_byte(os.path.join(macos, n))
    before = launches(home, 1)
    second = Run(home, ["--mode=launcher", "--lang=enUS"], display=ctx.display if window else None)
    log = home.setup_log()
    time.sleep(1)  # a launch that did happen has written its record by now
    now = launches(home)
    checks += closed_checks(second) + [(bool(apps), "no application bundle was installed"),
               (second.status == 1, "exit status %s" % second.status),
               (not second.timed_out, "did not end within %d s" % DEADLINE),
               (second.error is not None and second.error[0] == code_text("BTS", 93), "screen %s" % (second.error,)),
               (second.error is not None and complete(second.error[1]), "text %r" % (second.error,)),
               (any("Failed to launch Parlon via agent: 1" in l for l in log), "the log does not say why"),
               (now == before, "the damaged application was started"),
               (not second.left, "left %s" % second.left)]
    home.stop_agents()
    return "%sthe desktop application damaged and its launch failed by the Agent" % (
        "in a window: " if window else ""), checks, [first, second], home


def truncate_programs(folder):
    """The application bundles' programs cut to half their size, as a broken copy leaves them."""
    cut = []
    for top, _, names in os.walk(folder):
        if top.endswith(os.path.join("Contents", "MacOS")):
            for n in names:
                path = os.path.join(top, n)
                os.truncate(path, os.path.getsize(path) // 2)
                cut.append(path)
    return cut


def row_damaged_install(ctx, window=False):
    """The desktop application installed, then damaged (its programs truncated) or gone (its folder
    deleted), or its folder unmakeable (a file where it goes). The launcher run does not start it
    directly; the Agent checks the installed build first (an update of it repairs what is damaged
    or missing) and only then starts it: the run ends launched, with the install whole again. When
    the build cannot be repaired, the launch fails: the run ends on the start screen, exit status 1."""
    prl = ctx.world.state["products"]["prl"]["folder"]
    checks, runs = [], []
    for how in ("truncated", "deleted", "a file in its place"):
        name = how.split(" ")[0] if how != "a file in its place" else "file"
        home = new_home(ctx, ("window-damaged-" if window else "damaged-") + name)
        first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
        runs.append(first)
        checks += [(ok, "%s: setup: %s" % (how, what)) for ok, what in installed_checks(ctx, home, first)]
        before = launches(home, 1)
        if how == "truncated":
            damaged = bool(truncate_programs(home.install))
        else:
            shutil.rmtree(home.install)
            damaged = True
            if how == "a file in its place":
                with open(home.install, "w") as f:
                    f.write("not a folder\n")
        tail = LogTail(home)
        second = Run(home, ["--mode=launcher", "--lang=enUS"], display=ctx.display if window else None)
        runs.append(second)
        log = tail.new_lines()
        repairable = how != "a file in its place"
        started = launches(home, before + 1) if repairable else launches(home)
        time.sleep(0 if repairable else 1)  # a launch that did happen has written its record by now
        checked = [e for e in home.agent_events("launch check") if "result" in e]
        checks += [(damaged, "%s: nothing was damaged" % how),
                   (any("code signature check failed" in l and "not launching" in l for l in log),
                    "%s: the damaged application was not refused a direct start" % how),
                   (not second.timed_out, "%s: did not end within %d s" % (how, DEADLINE)),
                   (not second.left, "%s: left %s" % (how, second.left))]
        if repairable:
            checks += [(second.status == 0 and second.error is None,
                        "%s: the launcher run ended %s on %s" % (how, second.status, second.error)),
                       (any(e["result"] == 0 for e in checked), "%s: the Agent did not check the build" % how),
                       (any("Parlon launched successfully." in l for l in log), "%s: no launch logged" % how),
                       (started == before + 1, "%s: the application started %d times, not %d" % (how, started, before + 1)),
                       (os.path.isdir(home.install) and same_tree(prl, home.install),
                        "%s: the install was not repaired" % how)]
        else:
            checks += closed_checks(second, how + ": ") + [
                (second.status == 1, "%s: exit status %s" % (how, second.status)),
                # The Agent's own error: the folder it cannot use, and why.
                (second.error is not None and second.error[0] == code_text("AGT", 2800), "%s: screen %s" % (how, second.error,)),
                (second.error is not None and complete(second.error[1]), "%s: text %r" % (how, second.error,)),
                (second.error is not None and home.install in second.error[1] and "File exists" in second.error[1],
                 "%s: the screen does not name the folder and the cause: %r" % (how, second.error,)),
                (any("Failed to launch Parlon via agent: 2800" in l for l in log), "%s: the log does not say why" % how),
                (not any("Parlon launched successfully." in l for l in log), "%s: a launch was reported" % how),
                (started == before, "%s: the application was started" % how)]
        home.stop_agents()
    return "%sthe desktop application damaged or gone, then a launcher run" % ("in a window: " if window else ""), \
        checks, runs, None


def row_slow_repair(ctx, window=False):
    """The desktop application installed, then its programs and its largest file cut short, and the
    CDN slowed (a relay, 300 KB/s a connection) so that the Agent's repair before the launch outlasts
    its answer to the launch: one launch asked for starts the application once, and the log says
    what the run waits for. Then damaged again and quit (SIGTERM, or the window's close button) while
    the Agent repairs: the program ends within seconds and nothing starts."""
    home = new_home(ctx, "window-slow-repair" if window else "slow-repair")
    display = ctx.display if window else None
    relay = relayed_agent(ctx, home)
    scenario_path = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.scenario.json")
    checks, runs = [], []
    try:
        first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
        runs.append(first)
        checks += installed_checks(ctx, home, first)
        home.stop_agents()
        with open(scenario_path) as f:
            scenario = json.load(f)
        # The Agent answers a launch it still prepares after half a second.
        scenario["launch_answer_seconds"] = 0.5
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        relay.rate = 300 << 10

        def damage():
            truncate_programs(home.install)
            size, path = payload(home.install)
            if path:
                os.truncate(path, min(size, 1000000))
            return path

        for quit_mid in (False, True):
            what = "quit mid-repair" if quit_mid else "repair"
            damaged = damage()
            before = launches(home, 1)
            answered = len(home.agent_events("launch answered while checking"))
            posts = len([e for e in home.agent_events("request") if e.get("path") == "/gamesession"])
            tail = LogTail(home)
            killed_at = []

            def repairing():
                if len(home.agent_events("launch answered while checking")) > answered and not killed_at:
                    killed_at.append(time.monotonic())
                    return True
                return False

            start = time.monotonic()
            run = Run(home, ["--mode=launcher", "--lang=enUS"], display=display,
                      kill_when=repairing if quit_mid and not window else None,
                      close_when=(lambda rows: repairing()) if quit_mid and window else None)
            runs.append(run)
            log = tail.new_lines()
            sent = len([e for e in home.agent_events("request") if e.get("path") == "/gamesession"]) - posts
            checks += [(bool(damaged), "%s: nothing was damaged" % what),
                       (not run.timed_out, "%s: did not end within %d s" % (what, DEADLINE)),
                       (len(home.agent_events("launch answered while checking")) > answered,
                        "%s: the repair did not outlast the Agent's answer" % what),
                       (sent == 1, "%s: %d launches sent to the Agent" % (what, sent)),
                       (any("checks and repairs Parlon before starting it" in l for l in log),
                        "%s: the log does not say what it waits for" % what),
                       (not run.left, "%s: left %s" % (what, run.left))]
            if not quit_mid:
                started = launches(home, before + 1)
                checks += [(run.status == 0 and run.error is None, "repair: ended %s on %s" % (run.status, run.error)),
                           (started == before + 1, "repair: the application started %d times, not once" % (
                               started - before)),
                           (same_tree(ctx.world.state["products"]["prl"]["folder"], home.install),
                            "repair: the install was not repaired")]
                if window:
                    # The bar follows the repair's bytes, from where the repair starts.
                    phase = "Repairing Parlon before it starts…"
                    shown = [b for b in run.bars if phase in b[1] and any(TRANSFER.search(t) for t in b[1])]
                    off = bar_off_bytes(run.bars, phase)
                    checks += [(bool(shown), "repair: the bar was never seen with the repair's bytes"),
                               (not off, "repair: the bar is not the share of the bytes: %s" % off[:3])]
            else:
                ended = (start + run.seconds) - killed_at[0] if killed_at else None
                deadline = time.monotonic() + 10 * SCALE
                while time.monotonic() < deadline and not home.agent_events("launch cancelled"):
                    time.sleep(0.1)
                time.sleep(1)
                checks += [(bool(killed_at), "quit mid-repair: the run was not quit"),
                           (run.status == INTERRUPTED, "quit mid-repair: exit status %s" % run.status),
                           (ended is not None and ended < 10 * SCALE,
                            "quit mid-repair: ended %s s after the quit" % (None if ended is None else round(ended, 1))),
                           (bool(home.agent_events("launch cancelled")), "quit mid-repair: the launch was not cancelled"),
                           (launches(home) == before, "quit mid-repair: the application was started")]
    finally:
        relay.cut()
    home.stop_agents()
    return "%sa repair before the launch that outlasts the Agent's answer, and a quit during it" % (
        "in a window: " if window else ""), checks, runs, home


TRANSFER = re.compile(r"([\d.]+) (B|KB|MB|GB) of ([\d.]+) (B|KB|MB|GB)")
UNITS = {"B": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}


def bar_off_bytes(bars, phase):
    """The looks under the phase's text whose bar is not the share of the bytes its transfer line
    gives (within the line's rounding): (fraction, line)."""
    off = []
    for fraction, labels in bars:
        if phase not in labels:
            continue
        for label in labels:
            m = TRANSFER.search(label)
            if m:
                done, total = float(m.group(1)) * UNITS[m.group(2)], float(m.group(3)) * UNITS[m.group(4)]
                if total > 0 and abs(fraction - done / total) > 0.02:
                    off.append((round(fraction, 3), label))
    return off


# The engine's outage limit in the rows that wait it out, and its own.
OUTAGE_SECONDS = 20
ENGINE_OUTAGE_SECONDS = 300


def row_repair_resets(ctx, window=False, own_limits=False):
    """The desktop application installed, then damaged, and the CDN gone during the repair before
    the launch: its port closed, or every connection reset (a host that is down but for its
    resets); at once, or after the open transfers stalled, so that the engine waits for the network
    (its outage limit shortened to OUTAGE_SECONDS). Each repair ends within that limit on the
    network's error and its advice, the screen having said that it waits for the network, and the
    one launch that failed is one error for the user. With own_limits, the engine keeps its own
    limits (the outage waited for ENGINE_OUTAGE_SECONDS, a stalled transfer cut after a minute) and
    only the resets are tried: they end the repair by the same road."""
    outage_seconds = ENGINE_OUTAGE_SECONDS if own_limits else OUTAGE_SECONDS
    deadline = max(DEADLINE, outage_seconds + 180 * SCALE)
    cases = (("port closed", False), ("every connection reset", False), ("port closed", True),
             ("every connection reset", True))
    if own_limits:
        cases = tuple(c for c in cases if c[0] == "every connection reset")
    home = new_home(ctx, "window-repair-resets" if window else "repair-resets")
    display = ctx.display if window else None
    relay = relayed_agent(ctx, home)
    scenario_path = os.path.join(home.env["XDG_DATA_HOME"], "Parlon", "Agent", "Agent.scenario.json")
    checks, runs = [], []
    try:
        first = Run(home, ["--mode=setup", "--lang=enUS", "--installpath=" + home.install])
        runs.append(first)
        checks += installed_checks(ctx, home, first)
        home.stop_agents()
        with open(scenario_path) as f:
            scenario = json.load(f)
        if not own_limits:
            scenario["engine"]["options"] = ["--low-speed-time", "5", "--wait-limit", str(OUTAGE_SECONDS)]
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        relay.rate = 300 << 10
        for how, stalled in cases:
            what = how + (" after a stall" if stalled else "")
            truncate_programs(home.install)
            size, path = payload(home.install)
            if path:
                os.truncate(path, min(size, 1000000))
            before = launches(home, 1)
            tail = LogTail(home)
            passed = relay.passed
            posts = len([e for e in home.agent_events("request") if e.get("path") == "/gamesession"])
            gone = []

            def outage():
                # Once the repair has fetched a part: the host goes, or answers only with resets.
                if not gone and relay.passed > passed + (512 << 10):
                    gone.append(time.monotonic())
                    # Stalled: the open transfers pass nothing, only new connections meet the outage.
                    relay.held = stalled
                    if how == "port closed" and stalled:
                        relay.refuse()
                    elif how == "port closed":
                        relay.cut()
                    elif stalled:
                        relay.resetting = True
                    else:
                        relay.reset()
                return False

            start = time.monotonic()
            run = Run(home, ["--mode=launcher", "--lang=enUS"], display=display, kill_when=outage, deadline=deadline)
            runs.append(run)
            log = tail.new_lines()
            relay.cut()
            relay.held = relay.resetting = False
            relay.open()
            after = start + run.seconds - gone[0] if gone else None
            network = [code_text("BTS", c) for c in (70, 74, 93)] + [code_text("AGT", c) for c in (2200, 2213)]
            failed = [l for l in log if "Failed to launch Parlon via agent" in l]
            sent = len([e for e in home.agent_events("request") if e.get("path") == "/gamesession"]) - posts
            print("repair, %s: ended %s, %s s after the CDN went, on %s" % (
                what, run.status, after and round(after, 1), run.error), flush=True)
            checks += [(bool(gone), "%s: the CDN did not go during the repair" % what),
                       (not run.timed_out, "%s: did not end within %d s" % (what, deadline)),
                       (after is None or after < outage_seconds + 30 * SCALE,
                        "%s: ended %s s after the CDN went" % (what, after and round(after, 1))),
                       (run.status == 1, "%s: exit status %s" % (what, run.status)),
                       (run.error is not None and run.error[0] in network, "%s: screen %s" % (what, run.error)),
                       (run.error is not None and complete(run.error[1]) and "connection" in run.error[1],
                        "%s: the screen's text does not speak of the connection: %r" % (
                            what, run.error and run.error[1])),
                       (len(failed) == 1, "%s: %d failed launches logged: %s" % (what, len(failed), failed[:4])),
                       (sent == 1, "%s: %d launches asked of the Agent" % (what, sent)),
                       (launches(home) == before, "%s: the damaged application was started" % what),
                       (not run.left, "%s: left %s" % (what, run.left))]
            if stalled:
                checks.append((any("Progress: " in l and "waiting for the network" in l for l in log),
                               "%s: no wait for the network was told" % what))
            checks += window_checks(run, what + ": ")
    finally:
        relay.cut()
    home.stop_agents()
    if own_limits:
        return "every connection to the CDN reset during a repair before the launch, the engine's own limits", \
            checks, runs, home
    return "%sthe CDN gone (its port closed, or every connection reset) during a repair before the launch" % (
        "in a window: " if window else ""), checks, runs, home


def make_rows(args):
    rows = [Row("fresh setup then launcher", True, row_fresh_then_launcher),
            Row("setup errors", True, lambda c: rows_errors(c, "BTS", QUICK_SETUP_ERRORS)),
            Row("agent errors", True, lambda c: rows_errors(c, "AGT", QUICK_AGENT_ERRORS)),
            Row("data folder is a file", True, row_data_folder_is_a_file),
            Row("versions offline", True, row_versions_offline),
            Row("window closed mid-install then again", True, lambda c: row_again_after(c, "closed")),
            Row("interrupted mid-install then again", True, lambda c: row_again_after(c, "interrupted")),
            Row("program killed mid-install then again", False, lambda c: row_again_after(c, "killed")),
            Row("program in a long path", True, row_long_path),
            Row("agent under a long home path", True, row_long_home),
            Row("folders too long for their storage", True, row_long_folders),
            Row("data and agent folders moved", True, row_moved_folders),
            Row("folder too long for the product's files", True, row_files_too_deep),
            Row("agent cannot listen", True, row_agent_cannot_listen),
            Row("quit while the agent starts", True, row_quit_while_agent_starts),
            Row("disk full", False, row_disk_full),
            Row("install folder's disk full", True, row_install_disk_full),
            Row("read-only install folder", False, row_read_only_folder),
            Row("agent killed mid-install then again", False, row_agent_killed),
            Row("cdn lost mid-install then again", True, row_cdn_lost),
            Row("cdn silent from the start", True, row_cdn_silent),
            Row("bad command lines", True, row_bad_command_lines),
            Row("headless questions", True, row_headless_questions),
            Row("causes named", True, row_causes_named),
            Row("phases named", True, row_phases_named),
            Row("read-only home", False, row_read_only_home),
            Row("system language", True, row_system_language),
            Row("partly translated languages", True, row_partly_translated_languages),
            Row("tampered agent", True, row_tampered_agent),
            Row("root agent for nobody", True, row_root_agent),
            Row("launch failed by the agent", True, row_launch_fails),
            Row("damaged or missing install launched", True, row_damaged_install),
            Row("slow repair before the launch", True, row_slow_repair),
            Row("cdn gone during a repair", True, row_repair_resets),
            Row("cdn resetting during a repair under the engine's own limits", False,
                lambda c: row_repair_resets(c, own_limits=True)),
            Row("cdn held mid-install", False, row_cdn_held),
            Row("cdn lost at 41 %", False, lambda c: row_cdn_lost(c, percent=41)),
            Row("cdn lost at 71 %", False, lambda c: row_cdn_lost(c, percent=71))]
    if args.catalogue:
        rows += [Row("whole setup catalogue", False, lambda c: rows_errors(c, "BTS", catalogue_codes(c.build, "BTS"))),
                 Row("whole agent catalogue", False, lambda c: rows_errors(c, "AGT", catalogue_codes(c.build, "AGT")))]
    # In a window on the runner's own display: the quick ones are a ctest case of their own.
    rows += [Row("window: fresh setup then launcher", True, lambda c: row_fresh_then_launcher(c, window=True), True),
             Row("window: setup errors", True, lambda c: rows_errors(c, "BTS", [12, 13], window=True), True),
             Row("window: agent errors", True, lambda c: rows_errors(c, "AGT", [805], window=True), True),
             Row("window: tampered agent", True, lambda c: row_tampered_agent(c, window=True), True),
             Row("window: folder chooser and link alert on the form", True, row_form_dialogs, True),
             Row("window: second copy beside the first", True, row_second_copy, True),
             Row("window: quit while the agent starts", True, lambda c: row_quit_while_agent_starts(c, window=True),
                 True),
             Row("window: data folder is a file", False, lambda c: row_data_folder_is_a_file(c, window=True), True),
             Row("window: versions offline", False, lambda c: row_versions_offline(c, window=True), True),
             Row("window: program in a long path", False, lambda c: row_long_path(c, window=True), True),
             Row("window: read-only install folder", False, lambda c: row_read_only_folder(c, window=True), True),
             Row("window: folder too long for the product's files", False, lambda c: row_files_too_deep(c, window=True),
                 True),
             Row("window: launch failed by the agent", False, lambda c: row_launch_fails(c, window=True), True),
             Row("window: damaged or missing install launched", False,
                 lambda c: row_damaged_install(c, window=True), True),
             Row("window: slow repair before the launch", False, lambda c: row_slow_repair(c, window=True), True),
             Row("window: cdn silent from the start", False, lambda c: row_cdn_silent(c, window=True), True),
             Row("window: data and agent folders moved", False, lambda c: row_moved_folders(c, window=True), True),
             Row("window: cdn gone during a repair", False, lambda c: row_repair_resets(c, window=True), True),
             Row("window: close button mid-install then again", False, lambda c: row_again_after(c, "close button"),
                 True),
             Row("window: disk full", True, lambda c: row_disk_full(c, window=True), True),
             Row("window: causes on the form", True, row_causes_in_a_window, True),
             Row("window: bad command lines", False, lambda c: row_bad_command_lines(c, window=True), True),
             Row("window: agent killed mid-install then again", False, lambda c: row_agent_killed(c, window=True),
                 True)]
    for n in range(1, args.rounds):
        rows += [Row("window closed round %d" % (n + 1), False, lambda c: row_again_after(c, "closed")),
                 Row("program killed round %d" % (n + 1), False, lambda c: row_again_after(c, "killed"))]
    return rows


class Context:
    pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--rows", default="quick")
    p.add_argument("--catalogue", action="store_true")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--prl-size", default="4M")
    p.add_argument("--xvfb", action="store_true", help="also the rows in a window (an Xvfb display of its own)")
    p.add_argument("--window-manager", metavar="PROGRAM", help="the window rows' display has this window manager "
                   "(openbox, say); by default none")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--report")
    args = p.parse_args()
    subreaper()
    # Ended from outside, the world and the rows' Agents still go (through the finally below).
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    build = os.path.abspath(args.build)
    rows = make_rows(args)
    if args.rows == "quick":
        rows = [r for r in rows if r.quick and (args.xvfb or not r.window)]
    elif args.rows == "window":
        rows = [r for r in rows if r.quick and r.window]
    elif args.rows == "all":
        rows = [r for r in rows if args.xvfb or not r.window]
    else:
        wanted = set(args.rows.split(","))
        rows = [r for r in rows if r.name in wanted]
    ctx = Context()
    ctx.build = build
    ctx.folder = tempfile.mkdtemp(prefix="parlon-e2e-")
    report = Report()
    ok = True
    try:
        ok = False
        ctx.world = World(build, ctx.folder, args.prl_size)
        ctx.display = Display(ctx.folder, args.window_manager) if any(r.window for r in rows) else None
        ok = True
        for row in rows:
            try:
                setup, checks, runs, home = row.body(ctx)
            except Exception as e:  # a row that breaks is a failed row, the others still run
                setup, checks, runs, home = "(raised)", [(False, "%s: %s" % (type(e).__name__, e))], [], None
            ok = report.add(row.name, setup, checks, runs, home) and ok
    finally:
        for home in HOMES:
            home.stop_agents()
        if getattr(ctx, "display", None):
            ctx.display.close()
        if getattr(ctx, "world", None):
            ctx.world.close()
        reap()
        if args.report:
            with open(args.report, "w") as f:
                json.dump(report.rows, f, indent=1)
        if args.keep or not ok:
            print("run folder: %s" % ctx.folder)
        else:
            shutil.rmtree(ctx.folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The shell as a user meets it: the built program with a scripted state machine under Xvfb
(driven by xdotool, read by xprop and over AT-SPI), and headless.

shell_test.py PROGRAM
"""
import os
import re
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pixels  # noqa: E402
import a11y_audit  # noqa: E402
import ctypes
import json

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else ""
# Seconds; generous for a loaded machine, and more so under the sanitizers (a file dialog's tree read
# over AT-SPI took over a minute there with every core busy).
DEADLINE = 240 if os.environ.get("PARLON_SANITIZE") else 60
# The exit status of a run quit while its machine still works (a signal, Escape, the close button).
INTERRUPTED = 3


class Guard:
    """Owns a process: ends it (TERM, then KILL) and reaps it on every exit path."""

    def __init__(self, args, **kw):
        self.proc = subprocess.Popen(args, **kw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


def wait_for(check, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Program(Guard):
    """The scripted program; its standard output is collected line by line."""

    def __init__(self, script, env, args=()):
        self.dir = tempfile.mkdtemp(prefix="shell_test_")
        path = os.path.join(self.dir, "script")
        with open(path, "w") as f:
            f.write(script)
        env = dict(env, PARLON_SCRIPT=path, XDG_CONFIG_HOME=self.dir)
        # Under the sanitizers: whole stacks for allocations, so that the suppressions of the GUI
        # libraries' own leaks (the folder dialog's file monitors) find the library that made them.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
            env[name] = ":".join(filter(None, [env.get(name, ""), "fast_unwind_on_malloc=0"]))
        self.err_path = os.path.join(self.dir, "stderr")
        self.err_file = open(self.err_path, "wb")
        super().__init__([PROGRAM, *args], env=env, stdout=subprocess.PIPE, stderr=self.err_file)
        self.lines = []
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._rest = b""

    def read(self):
        try:
            data = self.proc.stdout.read()
        except (ValueError, OSError):
            data = None
        if data:
            self._rest += data
            *whole, self._rest = self._rest.split(b"\n")
            self.lines += [l.decode() for l in whole]
        return self.lines

    def wait_line(self, text):
        return wait_for(lambda: text in self.read(), repr(text))

    def finish(self):
        rc = self.proc.wait(DEADLINE)
        self.read()
        return rc

    def errors(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        self.err_file.close()
        subprocess.run(["rm", "-rf", self.dir])


def xdotool(display, *args):
    r = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    return r.stdout


def send_delete_window(display, wid):
    """What a window manager's close button sends: WM_PROTOCOLS with WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open " + display)
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = int(wid)
        event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def main_loop_waits(pid):
    """The main thread waits in poll: its loop runs."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split(" ")[0] in ("7", "271")
    except OSError:
        return False


def quits_on_signals(test, env, ready):
    """SIGTERM and SIGINT end the run through its normal quit: the machine is asked to quit and the
    program ends with the status of an interrupted run."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        with Program("wait_quit\n", env) as p:
            ready(p)
            p.proc.send_signal(sig)
            p.wait_line("machine: quit seen")
            test.assertEqual(p.finish(), INTERRUPTED, sig)
            test.assertEqual([l for l in p.lines if l.startswith("machine: ")],
                             ["machine: Quit", "machine: quit seen", "machine: ended"], sig)


class UnderXvfb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        read, write = os.pipe()
        # -noreset: by default the server resets when its last client leaves, and a program that
        # connects during the reset finds no display and runs headless.
        cls.xvfb = Guard(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                          "-noreset"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        # The server writes its number, then a newline, then closes its end: read to the newline, as
        # closing our end earlier makes the second write fail and the server exit.
        line, end = b"", time.monotonic() + DEADLINE
        while not line.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read, 32) if ready else b""
            if not chunk:
                break
            line += chunk
        os.close(read)
        number = line.decode().strip() if line.endswith(b"\n") else ""
        if not number:
            cls.xvfb.stop()
            raise AssertionError("Xvfb did not start")
        cls.display = ":" + number
        # A session bus of its own, as a desktop session has: nothing falls back to autolaunching one.
        # Its own runtime folder too, where the accessibility bus puts its socket.
        cls.runtime = tempfile.mkdtemp(prefix="shell_runtime_")
        session = dict(os.environ, DISPLAY=cls.display, XDG_RUNTIME_DIR=cls.runtime)
        cls.bus = Guard(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, env=session)
        address = cls.bus.proc.stdout.readline().decode().strip()
        cls.env = dict(session, NO_AT_BRIDGE="1", GDK_BACKEND="x11", LANGUAGE="en_US",
                       DBUS_SESSION_BUS_ADDRESS=address)
        cls.env.pop("PARLON_HEADLESS_FRAMES", None)

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        cls.xvfb.stop()
        subprocess.run(["rm", "-rf", cls.runtime])

    def window(self, program):
        def find():
            program.read()
            for wid in xdotool(self.display, "search", "--onlyvisible", "--pid", str(program.proc.pid)).split():
                g = self.geometry(wid)
                if g.get("WIDTH") == 760:
                    return wid
            return None
        try:
            return wait_for(find, "the window")
        except AssertionError:
            reachable = subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=self.display),
                                       capture_output=True).returncode == 0
            raise AssertionError("no window (display " + self.display + (" reachable" if reachable else " unreachable") +
                                 "); the program said: " + program.errors()[-3000:] + repr(program.read()))

    def geometry(self, wid):
        out = xdotool(self.display, "getwindowgeometry", "--shell", wid)
        return {k: int(v) for k, v in (l.split("=") for l in out.split() if "=" in l) if v.lstrip("-").isdigit()}

    def test_window_is_undecorated_of_the_screens_size_centred_and_escape_quits_after_the_machine(self):
        with Program("wait_quit\nlinger 1500\n", self.env) as p:
            wid = self.window(p)
            g = wait_for(lambda: (lambda g: g if (g["X"], g["Y"]) == (260, 272) else None)(self.geometry(wid)),
                         "the centred window")
            self.assertEqual((g["WIDTH"], g["HEIGHT"]), (760, 480))
            self.assertEqual(xdotool(self.display, "getwindowname", wid).strip(), "Parlon Setup")
            hints = subprocess.run(["xprop", "-display", self.display, "-id", wid, "_MOTIF_WM_HINTS"],
                                   capture_output=True, text=True).stdout
            values = [int(v, 16) for v in hints.split("=")[1].split(",")]
            self.assertTrue(values[0] & 2 and values[2] == 0, hints)  # decorations given, none
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Escape")
            p.wait_line("machine: quit seen")
            self.assertEqual(p.finish(), INTERRUPTED)
            machine = [l for l in p.lines if l.startswith("machine: ")]
            self.assertEqual(machine, ["machine: Quit", "machine: quit seen", "machine: ended"])

    def test_termination_signals_quit_the_window_normally(self):
        quits_on_signals(self, self.env, self.window)

    def test_a_scale_of_2_keeps_the_fixed_size_window_in_the_work_area(self):
        env = dict(self.env, GDK_SCALE="2")
        with Program("wait_quit\n", env) as p:
            def shown():
                p.read()
                wids = xdotool(self.display, "search", "--onlyvisible", "--pid", str(p.proc.pid)).split()
                return [(w, self.geometry(w)) for w in wids if self.geometry(w).get("WIDTH", 0) > 100][:1]
            [(wid, g)] = wait_for(shown, "the window")
            # 760 by 480 points do not fit 640 by 512: the screen is drawn smaller, whole and inside.
            self.assertGreaterEqual(g["X"], 0, g)
            self.assertGreaterEqual(g["Y"], 0, g)
            self.assertLessEqual(g["X"] + g["WIDTH"], 1280, g)
            self.assertLessEqual(g["Y"] + g["HEIGHT"], 1024, g)
            self.assertAlmostEqual(g["WIDTH"] / g["HEIGHT"], 760 / 480, places=1)
            hints = subprocess.run(["xprop", "-display", self.display, "-id", wid, "WM_NORMAL_HINTS"],
                                   capture_output=True, text=True).stdout
            sizes = re.findall(r"program specified (minimum|maximum) size: (\d+) by (\d+)", hints)
            self.assertEqual(len(sizes), 2, hints)
            self.assertEqual(sizes[0][1:], sizes[1][1:], hints)  # not resizable: nothing to maximise
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Escape")
            self.assertEqual(p.finish(), INTERRUPTED)

    def test_return_presses_each_screens_default_button(self):
        with Program(FORM_WITH_LICENCE, self.env) as p:
            wid = self.window(p)
            wait_for(lambda: "Active screen changed: interstitial" in p.errors(), "the interstitial")
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Return")  # Continue
            wait_for(lambda: "Active screen changed: splash" in p.errors(), "the install form")
            time.sleep(0.3)
            xdotool(self.display, "key", "Return")  # Install, though the focus starts on Change
            p.wait_line("machine: StartInstall")
            xdotool(self.display, "key", "Escape")
            self.assertEqual(p.finish(), INTERRUPTED)  # closed once the install was begun
        with Program("error OSTPXNBTS0000000C No room left.\nwait_quit\n", self.env) as p:
            wid = self.window(p)
            wait_for(lambda: "Active screen changed: error" in p.errors(), "the error screen")
            time.sleep(0.3)
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Return")  # Quit, though the focus starts on the error's text
            p.wait_line("machine: quit seen")
            self.assertEqual(p.finish(), 1)

    def test_close_asks_to_quit_and_the_window_stays_until_the_machine_ends(self):
        with Program("wait_quit\nlinger 1000\n", self.env) as p:
            wid = self.window(p)
            send_delete_window(self.display, wid)
            p.wait_line("machine: quit seen")
            if "machine: ended" not in p.read():
                self.assertIn(wid, xdotool(self.display, "search", "--onlyvisible", "--pid", str(p.proc.pid)).split())
            self.assertEqual(p.finish(), INTERRUPTED)
            self.assertEqual([l for l in p.lines if l.startswith("machine: ")],
                             ["machine: Quit", "machine: quit seen", "machine: ended"])

    def test_an_error_screen_closed_exits_1(self):
        with Program("error OSTPXNBTS0000000C No room left.\ndone\n", self.env) as p:
            wid = self.window(p)
            p.wait_line("machine: ended")
            time.sleep(1)  # the error screen follows at a tick
            send_delete_window(self.display, wid)
            self.assertEqual(p.finish(), 1, p.errors()[-3000:])

    def test_popup_menu_quit(self):
        with Program("wait_quit\n", self.env) as p:
            wid = self.window(p)
            wait_for(lambda: self.geometry(wid)["X"] == 260, "the placed window")
            xdotool(self.display, "mousemove", "500", "500", "click", "3")
            wait_for(lambda: len(xdotool(self.display, "search", "--onlyvisible", "--class", "gui_scripted").split()) > 1
                     or len(xdotool(self.display, "search", "--onlyvisible", "--name", "").split()) > 1, "the menu")
            time.sleep(0.3)  # the menu takes the keyboard once mapped
            xdotool(self.display, "key", "Up", "Return")
            p.wait_line("machine: quit seen")
            self.assertEqual(p.finish(), INTERRUPTED)

    def test_drag_stops_at_the_work_areas_top(self):
        with Program("wait_quit\n", self.env) as p:
            wid = self.window(p)
            wait_for(lambda: self.geometry(wid)["Y"] == 272, "the placed window")
            xdotool(self.display, "mousemove", "360", "292", "mousedown", "1")
            for y in (280, 200, 120, 40, 5):
                xdotool(self.display, "mousemove", "380", str(y))
                time.sleep(0.05)
            xdotool(self.display, "mouseup", "1")
            g = wait_for(lambda: (lambda g: g if g["Y"] == 0 else None)(self.geometry(wid)), "the window at the top")
            self.assertEqual(g["X"], 280)
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Escape")
            self.assertEqual(p.finish(), INTERRUPTED)

    def test_cancelled_folder_dialog_keeps_the_path(self):
        with Program("form /tmp/parlon-games Parlon 0 1\nwait_quit\n", self.env) as p:
            wid = self.window(p)
            wait_for(lambda: self.geometry(wid)["Y"] == 272, "the placed window")
            time.sleep(1)  # the interstitial screen follows the form at a tick
            xdotool(self.display, "mousemove", "640", "592", "click", "1")  # continue
            time.sleep(1)
            xdotool(self.display, "mousemove", "910", "394", "click", "1")  # change folder
            dialog = wait_for(lambda: [w for w in xdotool(self.display, "search", "--onlyvisible", "--name",
                                                          "folder").split() if w != wid], "the folder dialog")[0]
            # A child of the window, centred on it, at its own size from the start.
            transient = subprocess.run(["xprop", "-display", self.display, "-id", dialog, "WM_TRANSIENT_FOR"],
                                       capture_output=True, text=True).stdout
            self.assertEqual(int(transient.split("#")[-1].strip(), 16), int(wid), transient)
            main, chooser = self.geometry(wid), self.geometry(dialog)
            self.assertEqual((chooser["WIDTH"], chooser["HEIGHT"]), (760, 540), chooser)
            self.assertLessEqual(abs(chooser["X"] + 380 - (main["X"] + 380)), 1, (main, chooser))
            self.assertLessEqual(abs(chooser["Y"] + 270 - (main["Y"] + 240)), 1, (main, chooser))
            xdotool(self.display, "windowfocus", "--sync", dialog)
            xdotool(self.display, "key", "Escape")
            wait_for(lambda: not xdotool(self.display, "search", "--onlyvisible", "--name", "folder").split(),
                     "the dialog to close")
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Escape")
            self.assertEqual(p.finish(), 0, p.errors()[-4000:])
            self.assertFalse([l for l in p.lines if "SetInstallationPath" in l], p.lines)


PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_probe.py")
REFERENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference")
PIXEL_TOLERANCE = 0.005  # the share of pixels that may differ, for antialiasing


class Probe(Guard):
    """The assistive client (atspi_probe.py): one JSON question, one JSON answer."""

    def __init__(self, env):
        super().__init__(["/usr/bin/python3", "-W", "ignore", PROBE, "gui_scripted"], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline()
        if not ready or not json.loads(ready).get("ready"):
            raise AssertionError("the program never showed on the accessibility bus")

    def ask(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        super().stop()

    def view(self):
        """The drawing area's object: the panel inside the window that holds the screen's controls."""
        def find(n):
            if n["role"] in ("frame", "panel") and any(c["role"] not in ("panel", "filler") for c in n.get("children", [])):
                return n
            for c in n.get("children", []):
                f = find(c)
                if f:
                    return f
            return None
        window = self.ask(op="tree")["children"][0]
        return find({"role": "", "children": window["children"]})

    def rows(self):
        """The screen as a reader meets it: (role, name, states that matter, value or text), in order;
        a group's children follow it."""
        out = []

        def add(n):
            states = tuple(x for x in ("focusable", "focused", "checked", "invalid-entry") if x in n["states"])
            if "enabled" not in n["states"]:
                states += ("disabled",)
            out.append((n["role"], n["name"], states, n.get("value", n.get("text"))))
            for c in n.get("children", []):
                add(c)
        for c in self.view()["children"]:
            add(c)
        return out

    def until(self, test, what):
        return wait_for(lambda: (lambda r: r if test(r) else None)(self.rows()), what)


class Opener:
    """A recording xdg-open first on PATH: each call's arguments on a line; its exit status chosen."""

    def __init__(self, status=0):
        self.dir = tempfile.mkdtemp(prefix="opener_")
        self.record = os.path.join(self.dir, "record")
        path = os.path.join(self.dir, "xdg-open")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\nexit %d\n" % (self.record, status))
        os.chmod(path, 0o755)

    def env(self, env):
        return dict(env, PATH=self.dir + ":" + env.get("PATH", "/usr/bin:/bin"))

    def calls(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        subprocess.run(["rm", "-rf", self.dir])


# An install form with a licence to accept, until the window quits.
FORM_WITH_LICENCE = "form /tmp/parlon-games Parlon 0 1 https://licence.example.invalid/terms\nwait_quit\n"
S = ("focusable",)
F = ("focusable", "focused")
TITLE = ("label", "Parlon Setup", (), "Parlon Setup")


class OverAtspi(UnderXvfb):
    """Every screen as a screen reader meets it: its objects against a table, the focus order, keys
    and presses, the window's own buttons and links through the opener."""

    def setUp(self):
        self.atspi_env = dict(self.env)
        self.atspi_env.pop("NO_AT_BRIDGE")

    def matches_reference(self, wid, name):
        """The window as the display shows it (with its own buttons) against reference/xvfb_NAME.png;
        PARLON_UPDATE_REFERENCES=1 writes the reference anew."""
        xdotool(self.display, "mousemove", "0", "0")  # no hover looks
        time.sleep(0.5)
        g = self.geometry(wid)
        shot = pixels.screenshot(self.display, g["X"], g["Y"], g["WIDTH"], g["HEIGHT"])
        reference = os.path.join(REFERENCES, "xvfb_" + name + ".png")
        if os.environ.get("PARLON_UPDATE_REFERENCES") == "1":
            pixels.write_png(reference, shot)
        share, diff = pixels.differing(pixels.read_png(reference), shot)
        if share > PIXEL_TOLERANCE:
            out = tempfile.mkdtemp(prefix="shell_shot_")
            pixels.write_png(os.path.join(out, name + ".png"), shot)
            if diff:
                pixels.write_png(os.path.join(out, name + ".diff.png"), diff)
            self.fail("%s: %.2f%% of the pixels differ from %s; the shot is in %s" % (name, share * 100, reference, out))

    def key(self, program, wid, *keys):
        xdotool(self.display, "windowfocus", "--sync", wid)
        for k in keys:
            xdotool(self.display, "key", k)
            time.sleep(0.15)

    def audit(self, probe, program, wid):
        """The screen as a reader and a keyboard user meet it (a11y_audit.py); the focus ends where it was."""
        def shoot():
            g = self.geometry(wid)
            return pixels.screenshot(self.display, g["X"], g["Y"], g["WIDTH"], g["HEIGHT"])
        xdotool(self.display, "mousemove", "0", "0")  # no hover looks
        faults = a11y_audit.settled_screen_faults(lambda: probe.ask(op="objects"), shoot,
                                                  lambda: program.proc.poll() is None)
        self.assertIsNotNone(faults, "the program ended before its screen could be looked at")
        faults += a11y_audit.keyboard_faults(lambda: probe.ask(op="objects"), lambda k: self.key(program, wid, k),
                                             shoot, lambda: program.proc.poll() is None)
        self.assertEqual(faults, [])
        errors = program.errors()
        self.assertNotIn("-CRITICAL **", errors, errors[-3000:])

    def focused_names(self, probe, program, wid, presses):
        names = [probe.ask(op="focused")["name"]]
        for _ in range(presses):
            before = names[-1]
            self.key(program, wid, "Tab")
            names.append(wait_for(lambda: (lambda f: f["name"] if f and f["name"] != before else None)(
                probe.ask(op="focused")), "the focus to move from " + before))
        return names

    def test_language_screen(self):
        with Program("state 1\nwait_quit\n", self.atspi_env) as p:
            wid = self.window(p)
            with Probe(self.atspi_env) as probe:
                rows = probe.until(lambda r: len(r) >= 9, "the language screen")
                self.assertEqual(rows[:3], [TITLE, ("label", "Select a language", (), "Select a language"),
                                            ("grouping", "Select a language", F, None)])
                radios = [r for r in rows if r[0] == "radio button"]
                # The locales the bundle translates throughout, read as shown.
                self.assertEqual([r[1] for r in radios], ["Deutsch", "English (EU)", "English (US)",
                                                          "Español (EU)", "Français"])
                self.assertIn(("radio button", "English (US)", ("focusable", "focused", "checked"), "English (US)"),
                              radios)
                self.assertEqual(rows[-1], ("push button", "Continue", S, "Continue"))
                self.matches_reference(wid, "language")
                self.audit(probe, p, wid)
                self.assertTrue(probe.ask(op="press", role="radio button", name="Français"))
                probe.until(lambda r: ("radio button", "Français", ("focusable", "focused", "checked"), "Français")
                            in r, "French checked")
                # The screen's texts follow the language.
                probe.until(lambda r: r[-1][1] == "Continuer", "the French screen")
                self.assertTrue(probe.ask(op="press", role="push button", name="Continuer"))
                p.wait_line("machine: LocaleSelected frFR")
            self.key(p, wid, "Escape")
            self.assertEqual(p.finish(), INTERRUPTED)

    def test_progress_screens_show_texts_and_a_growing_bar(self):
        script = ("progress 2 0.5\ntransfer 10000000 40000000\nsleep 400\ntransfer 20000000 40000000\nsleep 4000\n"
                  "installing\nsleep 1000\nprogress 10 0.25\nsleep 4000\nprogress 10 0.75\nwait_quit\n")
        with Program(script, self.atspi_env) as p:
            wid = self.window(p)
            with Probe(self.atspi_env) as probe:
                rows = probe.until(lambda r: len(r) == 4 and r[3][1].startswith("20.0 MB"), "the bootstrap progress")
                self.assertEqual(rows[:2], [TITLE, ("label", "Updating Parlon Setup…", (), "Updating Parlon Setup…")])
                # The bar has the focus: a reader announces the screen and follows the bar.
                self.assertEqual(rows[2][:3], ("progress bar", "Progress", F))
                self.assertAlmostEqual(rows[2][3], 0.15, places=3)
                self.assertEqual(rows[3][0], "label")
                self.assertTrue(rows[3][1].startswith("20.0 MB of 40.0 MB"), rows[3])
                self.matches_reference(wid, "bootstrap")
                first = probe.until(lambda r: r[1][1] == "Installing Parlon…", "the install screen")
                self.assertEqual(first[2][:3], ("progress bar", "Progress", F))
                # The bar follows the install: it only grows, through the two values the machine set.
                values = [first[2][3]]
                while values[-1] < 0.67:
                    values.append(probe.until(lambda r: r[2][3] != values[-1], "the bar to grow")[2][3])
                self.assertEqual(values, sorted(values))
                # (The screen starts with an empty bar under the install's name, before the first value.)
                self.assertEqual([round(v, 3) for v in values if v > 0], [0.225, 0.675])
                self.audit(probe, p, wid)
            self.key(p, wid, "Escape")
            self.assertEqual(p.finish(), INTERRUPTED)

    def test_a_link_no_program_can_show_gives_its_address(self):
        opener = Opener(status=3)  # xdg-open's "no method available": no browser
        env = opener.env(self.atspi_env)
        try:
            with Program(FORM_WITH_LICENCE, env) as p:
                wid = self.window(p)
                with Probe(env) as probe:
                    probe.until(lambda r: any(x[1] == "Continue" for x in r), "the interstitial screen")
                    self.assertTrue(probe.ask(op="press", role="push button", name="Continue"))
                    probe.until(lambda r: any(x[1] == "Install" for x in r), "the install form")
                    self.assertTrue(probe.ask(op="press", role="link", name="License agreement"))
                    tree = wait_for(lambda: (lambda t: t if '"Copy address"' in t else None)(
                        json.dumps(probe.ask(op="tree"))), "the notice of the unopened link")
                    self.assertIn('"The link could not be opened"', tree)
                    self.assertIn('"https://licence.example.invalid/terms"', tree)
                    self.assertEqual(opener.calls(), ["https://licence.example.invalid/terms"])
                    self.assertTrue(probe.ask(op="press", role="push button", name="OK"))
                    wait_for(lambda: '"Copy address"' not in json.dumps(probe.ask(op="tree")), "the notice to close")
                self.key(p, wid, "Escape")
                self.assertEqual(p.finish(), 0, p.errors()[-6000:])
        finally:
            opener.close()

    def test_install_form_focus_order_keys_and_links(self):
        opener = Opener()
        env = opener.env(self.atspi_env)
        try:
            with Program(FORM_WITH_LICENCE, env) as p:
                wid = self.window(p)
                with Probe(env) as probe:
                    # The zone's text follows the Agent's progress, which may still read the version check.
                    rows = probe.until(lambda r: any(x[1] == "Continue" for x in r) and
                                       any(x[1] == "Parlon is ready to be installed" for x in r),
                                       "the interstitial screen")
                    self.assertEqual(rows, [TITLE, ("label", "Parlon is ready to be installed", (),
                                                    "Parlon is ready to be installed"),
                                            ("push button", "Continue", F, "Continue")])
                    self.matches_reference(wid, "interstitial")
                    self.audit(probe, p, wid)
                    self.assertTrue(probe.ask(op="press", role="push button", name="Continue"))
                    rows = probe.until(lambda r: any(x[1] == "Install" for x in r), "the install form")
                    required = [x for x in rows if x[1].startswith("Required:")][0]
                    self.assertEqual(rows, [
                        TITLE,
                        ("label", "Install location", (), "Install location"),
                        ("label", "/tmp/parlon-games/Parlon", (), "/tmp/parlon-games/Parlon"),
                        ("link", "Change", F, "Change"),
                        ("label", required[1], (), required[1]),
                        ("label", "Games you install later need room of their own in this folder.", (),
                         "Games you install later need room of their own in this folder."),
                        ("check box", "Start Parlon when I log in", ("focusable", "checked"), "Start Parlon when I log in"),
                        ("label", "Choosing Install accepts the license agreement below.", (),
                         "Choosing Install accepts the license agreement below."),
                        ("link", "License agreement", S, "License agreement"),
                        ("link", "Learn more", S, "Learn more"),
                        ("push button", "Install", S, "Install")])
                    self.matches_reference(wid, "splash")
                    self.audit(probe, p, wid)
                    # Tab goes over every control in reading order, the window's buttons too, and comes back.
                    self.assertEqual(self.focused_names(probe, p, wid, 7), [
                        "Change", "Start Parlon when I log in", "License agreement", "Learn more", "Install",
                        "Minimize", "Close", "Change"])
                    # Space on the check box clears it; Return on each link opens it through the opener.
                    self.key(p, wid, "Tab", "space")
                    probe.until(lambda r: ("check box", "Start Parlon when I log in", F, "Start Parlon when I log in")
                                in r, "unchecked")
                    self.key(p, wid, "Tab", "Return")
                    wait_for(lambda: opener.calls(), "the licence to open")
                    self.key(p, wid, "Tab", "space")
                    wait_for(lambda: len(opener.calls()) == 2, "learn more to open")
                    self.assertEqual(opener.calls()[0], "https://licence.example.invalid/terms")
                    self.assertTrue(opener.calls()[1].endswith("/App/enUS/setup/app"), opener.calls())
                    self.assertIn("Opening the link https://licence.example.invalid/terms", p.errors())
                    # The folder dialog: its buttons say what they do.
                    self.key(p, wid, "shift+Tab", "shift+Tab", "shift+Tab", "Return")
                    dialog = wait_for(lambda: [w for w in xdotool(self.display, "search", "--onlyvisible", "--name",
                                                                  "folder").split() if w != wid], "the dialog")[0]
                    # (Objects come and go while the dialog fills itself: ask until the tree reads whole.)
                    tree = wait_for(lambda: (lambda t: t if '"Choose Folder"' in t else None)(
                        json.dumps(probe.ask(op="tree"))), "the dialog's buttons")
                    self.assertIn('"Cancel"', tree)
                    self.assertNotIn('"Save"', tree)
                    g = self.geometry(dialog)
                    self.assertLessEqual(g["HEIGHT"], 800 - 64)
                    xdotool(self.display, "windowfocus", "--sync", dialog)
                    xdotool(self.display, "key", "Escape")
                    wait_for(lambda: not xdotool(self.display, "search", "--onlyvisible", "--name", "folder").split(),
                             "the dialog to close")
                    # Return on Install: the choice made with Space goes with it.
                    self.key(p, wid, "Tab", "Tab", "Tab", "Tab", "Return")
                    p.wait_line("machine: StartInstall")
                    self.assertIn("machine: SetClientRunOnStartupMode 0", p.read())
                self.key(p, wid, "Escape")
                self.assertEqual(p.finish(), INTERRUPTED, p.errors()[-6000:])  # after Install
        finally:
            opener.close()

    def test_error_screen_its_link_and_the_window_buttons(self):
        opener = Opener(status=3)  # no browser: the failure is logged
        env = opener.env(self.atspi_env)
        try:
            with Program("error OSTPXNBTS0000000C No room left.\nwait_quit\n", env) as p:
                wid = self.window(p)
                with Probe(env) as probe:
                    rows = probe.until(lambda r: any(x[1] == "No room left." for x in r), "the error screen")
                    self.assertEqual(rows, [
                        TITLE, ("label", "Something went wrong", (), "Something went wrong"),
                        ("label", "No room left.", F, "No room left."),
                        ("link", "Error code: OSTPXNBTS0000000C", S, "Error code: OSTPXNBTS0000000C"),
                        ("push button", "Quit", S, "Quit")])
                    self.matches_reference(wid, "error")
                    self.audit(probe, p, wid)
                    self.assertEqual(self.focused_names(probe, p, wid, 5), [
                        "No room left.", "Error code: OSTPXNBTS0000000C", "Quit", "Minimize", "Close", "No room left."])
                    self.key(p, wid, "Tab", "Return")
                    wait_for(lambda: opener.calls(), "the error link to open")
                    self.assertIn("OSTPXNBTS0000000C", opener.calls()[0])
                    wait_for(lambda: "could not be opened: xdg-open ended with status 3" in p.errors(),
                             "the failure in the log")
                    # The window's own buttons: minimise from the keyboard (Tab from the link over Quit),
                    # then close as the menu's Quit.
                    self.key(p, wid, "Tab", "Tab", "Return")
                    wait_for(lambda: "Window minimized" in p.errors(), "the minimise action")
                    self.assertTrue(probe.ask(op="press", role="push button", name="Close"))
                    p.wait_line("machine: quit seen")
                # A run that ended on an error screen exits 1, however its window was closed.
                self.assertEqual(p.finish(), 1)
                self.assertEqual([l for l in p.lines if l.startswith("machine: ")],
                                 ["machine: Quit", "machine: quit seen", "machine: ended"])
        finally:
            opener.close()

    # The other cases run once, in UnderXvfb.
    test_window_is_undecorated_of_the_screens_size_centred_and_escape_quits_after_the_machine = None
    test_close_asks_to_quit_and_the_window_stays_until_the_machine_ends = None
    test_an_error_screen_closed_exits_1 = None
    test_popup_menu_quit = None
    test_drag_stops_at_the_work_areas_top = None
    test_cancelled_folder_dialog_keeps_the_path = None
    test_termination_signals_quit_the_window_normally = None
    test_a_scale_of_2_keeps_the_fixed_size_window_in_the_work_area = None
    test_return_presses_each_screens_default_button = None


class Headless(unittest.TestCase):
    def test_termination_signals_quit_normally(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        quits_on_signals(self, env, lambda p: wait_for(lambda: main_loop_waits(p.proc.pid), "the main loop"))

    def test_frames_keep_the_users_umask_and_an_error_screen_exits_1(self):
        frames = tempfile.mkdtemp(prefix="shell_frames_")
        try:
            env = dict(os.environ, PARLON_HEADLESS_FRAMES=frames)
            env.pop("DISPLAY", None)
            script = ("progress 2 0\ntransfer 0 40000000\nsleep 400\ntransfer 20000000 40000000\n"
                      "progress 3 0\nsleep 400\nerror OSTPXNBTS0000000C No room left.\nsleep 700\ndone\n")
            old = os.umask(0o022)
            try:
                p = Program(script, env)
            finally:
                os.umask(old)
            with p:
                p.wait_line("machine: ended")
                # Nobody can act on the error screen: the run ends by itself once the machine has.
                rc = p.finish()
                err = p.errors()
            self.assertEqual(rc, 1)
            self.assertIn("Error screen: OSTPXNBTS0000000C: No room left.", err)
            self.assertTrue(any(l.startswith("Progress: 20.0 MB of 40.0 MB") for l in p.lines), p.lines)
            for name in ("bootstrap.png", "error.png"):
                mode = stat.S_IMODE(os.stat(os.path.join(frames, name)).st_mode)
                self.assertEqual(mode, 0o644, name)
        finally:
            subprocess.run(["rm", "-rf", frames])


if __name__ == "__main__":
    unittest.main()

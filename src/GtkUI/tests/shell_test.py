#!/usr/bin/python3
"""The shell as a user meets it: the built program with a scripted state machine under Xvfb
(driven by xdotool, read by xprop and over AT-SPI), and headless.

shell_test.py PROGRAM
"""
import os
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import ctypes

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else ""
DEADLINE = 60  # seconds; generous for sanitizer builds on a loaded machine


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
    program ends with status 0."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        with Program("wait_quit\n", env) as p:
            ready(p)
            p.proc.send_signal(sig)
            p.wait_line("machine: quit seen")
            test.assertEqual(p.finish(), 0, sig)
            test.assertEqual([l for l in p.lines if l.startswith("machine: ")],
                             ["machine: Quit", "machine: quit seen", "machine: ended"], sig)


class UnderXvfb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        read, write = os.pipe()
        cls.xvfb = Guard(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                         pass_fds=(write,), stderr=subprocess.DEVNULL)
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
            self.assertEqual(p.finish(), 0)
            machine = [l for l in p.lines if l.startswith("machine: ")]
            self.assertEqual(machine, ["machine: Quit", "machine: quit seen", "machine: ended"])

    def test_termination_signals_quit_the_window_normally(self):
        quits_on_signals(self, self.env, self.window)

    def test_close_asks_to_quit_and_the_window_stays_until_the_machine_ends(self):
        with Program("wait_quit\nlinger 1000\n", self.env) as p:
            wid = self.window(p)
            send_delete_window(self.display, wid)
            p.wait_line("machine: quit seen")
            if "machine: ended" not in p.read():
                self.assertIn(wid, xdotool(self.display, "search", "--onlyvisible", "--pid", str(p.proc.pid)).split())
            self.assertEqual(p.finish(), 0)
            self.assertEqual([l for l in p.lines if l.startswith("machine: ")],
                             ["machine: Quit", "machine: quit seen", "machine: ended"])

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
            self.assertEqual(p.finish(), 0)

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
            self.assertEqual(p.finish(), 0)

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
            xdotool(self.display, "windowfocus", "--sync", dialog)
            xdotool(self.display, "key", "Escape")
            wait_for(lambda: not xdotool(self.display, "search", "--onlyvisible", "--name", "folder").split(),
                     "the dialog to close")
            xdotool(self.display, "windowfocus", "--sync", wid)
            xdotool(self.display, "key", "Escape")
            self.assertEqual(p.finish(), 0, p.errors()[-4000:])
            self.assertFalse([l for l in p.lines if "SetInstallationPath" in l], p.lines)


ATSPI_CLIENT = r"""
import sys, time
import pyatspi

def find(node, pred, depth=0):
    if node is None or depth > 12:
        return []
    found = [node] if pred(node) else []
    for i in range(node.childCount):
        found += find(node.getChildAtIndex(i), pred, depth + 1)
    return found

end = time.monotonic() + 60
radios = []
while time.monotonic() < end and len(radios) < 16:
    desktop = pyatspi.Registry.getDesktop(0)
    for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
        if app is not None and app.name == "gui_scripted":
            radios = find(app, lambda n: n.getRole() == pyatspi.ROLE_RADIO_BUTTON)
            buttons = find(app, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.getState().contains(pyatspi.STATE_SHOWING))
    time.sleep(0.2)
names = sorted(r.name for r in radios)
print("radios", len(radios))
print("names", names)
french = [r for r in radios if "Fran" in r.name]
french[0].queryAction().doAction(0)
end = time.monotonic() + 60
while time.monotonic() < end and not french[0].getState().contains(pyatspi.STATE_CHECKED):
    time.sleep(0.1)
print("checked", french[0].getState().contains(pyatspi.STATE_CHECKED))
confirm = [b for b in buttons if b.queryAction().nActions]
confirm[-1].queryAction().doAction(0)
print("confirmed")
"""


class OverAtspi(UnderXvfb):
    """The language screen's radio buttons pressed by an assistive client."""

    def test_language_radio_buttons(self):
        if True:
            env = dict(self.env)
            env.pop("NO_AT_BRIDGE")
            with Program("state 1\nwait_quit\n", env) as p:
                wid = self.window(p)
                with Guard(["/usr/bin/python3", "-c", ATSPI_CLIENT], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE) as client:
                    out, err = client.proc.communicate(timeout=DEADLINE * 2)
                    self.assertEqual(client.proc.returncode, 0, err.decode())
                self.assertIn("radios 16", out.decode())
                self.assertIn("checked True", out.decode())
                p.wait_line("machine: LocaleSelected frFR")
                xdotool(self.display, "windowfocus", "--sync", wid)
                xdotool(self.display, "key", "Escape")
                self.assertEqual(p.finish(), 0)

    # The other cases run once, in UnderXvfb.
    test_window_is_undecorated_of_the_screens_size_centred_and_escape_quits_after_the_machine = None
    test_close_asks_to_quit_and_the_window_stays_until_the_machine_ends = None
    test_popup_menu_quit = None
    test_drag_stops_at_the_work_areas_top = None
    test_cancelled_folder_dialog_keeps_the_path = None
    test_termination_signals_quit_the_window_normally = None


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

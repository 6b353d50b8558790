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
        super().__init__([PROGRAM, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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

    def __exit__(self, *exc):
        super().__exit__(*exc)
        subprocess.run(["rm", "-rf", self.dir])


def xdotool(display, *args):
    r = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    return r.stdout


class UnderXvfb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        read, write = os.pipe()
        cls.xvfb = Guard(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                         pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        ready, _, _ = select.select([read], [], [], DEADLINE)
        number = os.read(read, 32).decode().strip() if ready else ""
        os.close(read)
        if not number:
            cls.xvfb.stop()
            raise AssertionError("Xvfb did not start")
        cls.display = ":" + number
        cls.env = dict(os.environ, DISPLAY=cls.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        cls.env.pop("PARLON_HEADLESS_FRAMES", None)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def window(self, program):
        def find():
            program.read()
            for wid in xdotool(self.display, "search", "--onlyvisible", "--name", "Parlon Setup").split():
                g = self.geometry(wid)
                if g.get("WIDTH") == 760:
                    return wid
            return None
        return wait_for(find, "the window")

    def geometry(self, wid):
        out = xdotool(self.display, "getwindowgeometry", "--shell", wid)
        return {k: int(v) for k, v in (l.split("=") for l in out.split() if "=" in l) if v.lstrip("-").isdigit()}

    def test_window_is_undecorated_of_the_screens_size_centred_and_escape_quits_after_the_machine(self):
        with Program("wait_quit\nlinger 1500\n", self.env) as p:
            wid = self.window(p)
            g = wait_for(lambda: (lambda g: g if (g["X"], g["Y"]) == (260, 272) else None)(self.geometry(wid)),
                         "the centred window")
            self.assertEqual((g["WIDTH"], g["HEIGHT"]), (760, 480))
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
            self.assertEqual(p.finish(), 0)
            self.assertFalse([l for l in p.lines if "SetInstallationPath" in l], p.lines)


class Headless(unittest.TestCase):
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
                wait_for(lambda: os.path.exists(os.path.join(frames, "bootstrap.png")), "the bootstrap frame")
                time.sleep(0.7)
                p.proc.send_signal(signal.SIGINT)  # the run ends like a quit from the terminal
                rc = p.finish()
                err = p.proc.stderr.read().decode()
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

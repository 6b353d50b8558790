#!/usr/bin/env python3
"""The setup program's own roads with real processes: the program as built (its build, 4232) runs
headless in setup mode against sample worlds whose "bts" is the same program built as 2.0.0.4300,
that program tampered with or signed by a stranger, or this very program claiming 4300; beside a
second copy of itself (also in IGR mode); with a file in place of its data or log folder, or old
logs to prune; and, as root, tools/bootstrap_driver/ in a signed copy of the bundle run as nobody,
with elevated starts recorded or refused, and against an Agent that root runs. Each case checks
the exit status, the log or state lines, the processes that ran and the files left.
Run it under tools/test_support/leftovers.py: nothing may stay running.

    setup_roads_test.py BUILD_DIR
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(os.path.dirname(HERE), "sample_world.py")
STANDIN = os.path.join(os.path.dirname(os.path.dirname(HERE)), "agent_standin", "agent_standin.py")
PYTHON = "/usr/bin/python3"
DEADLINE = int(os.environ.get("TEST_WAIT_SECONDS", "300"))
BUILD = BUNDLE = PROGRAM = CA = ""


def use_build(folder):
    """Takes the programs of this build folder (also for bench/self_update.py)."""
    global BUILD, BUNDLE, PROGRAM, CA
    BUILD = os.path.abspath(folder)
    BUNDLE = os.path.join(BUILD, "Parlon Setup.app")
    PROGRAM = os.path.join(BUNDLE, "Contents", "MacOS", "Parlon Setup")
    CA = os.path.join(BUILD, "sample_world_ca")


def wait_for(check, what, deadline=DEADLINE, step=0.05):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def setup_code(code):
    return "OSTPXNBTS%08X" % code


class World:
    """A sample world built with the given options and served until the context ends."""

    def __init__(self, folder, *options):
        self.folder = os.path.join(folder, "world")
        done = subprocess.run([PYTHON, "-B", SAMPLE, "build", self.folder, "--ca", CA, "--products", "bts,agent,prl",
                               "--program", BUNDLE, "--vesk-driver", os.path.join(BUILD, "tools", "vesk_driver",
                                                                                  "vesk_driver"), *options],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise AssertionError("building the world failed:\n" + done.stdout.decode(errors="replace")[-3000:])
        self.serve = subprocess.Popen([PYTHON, "-B", SAMPLE, "serve", self.folder], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.serve.stdout.readline()
        if not line:
            self.stop()
            raise AssertionError("the world was not served")
        self.info = json.loads(line)

    def stop(self):
        if self.serve.poll() is None:
            self.serve.stdin.close()
            try:
                self.serve.wait(30)
            except subprocess.TimeoutExpired:
                self.serve.kill()
                self.serve.wait()
        self.serve.stdout.close()


class User:
    """One user's private folders and session, aimed at a world; runs the program and owns every
    process the runs leave (the restarted copy, the Agent)."""

    def __init__(self, folder, world=None):
        self.home = os.path.join(folder, "home")
        data = os.path.join(self.home, ".local", "share")
        config = os.path.join(self.home, ".config")
        runtime = os.path.join(folder, "runtime")
        for d in (data, os.path.join(config, "net.parlon.bootstrapper"), os.path.join(self.home, ".cache"),
                  os.path.join(self.home, "Applications")):
            os.makedirs(d, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.record = os.path.join(folder, "desktop.record.jsonl")
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config,
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"), XDG_RUNTIME_DIR=runtime,
                        PARLON_STANDIN_RECORD=self.record)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "PARLON_HEADLESS_FRAMES"):
            self.env.pop(name, None)
        if world:
            i = world.info
            with open(os.path.join(config, "net.parlon.bootstrapper", "preferences"), "w") as f:
                f.write("VersionServiceDomain = %s\nVersionServiceRegionalAddress = https://cn-%s\n"
                        "LinkServiceHost = %s\nTrustedCertificatesFile = %s\n" %
                        (i["domain"], i["domain"], i["link_host"], i["ca"]))
        self.setup = os.path.join(data, "Parlon", "Setup", "prl_2")
        self.install = os.path.join(self.home, "Applications", "Parlon")
        self.agent_log = os.path.join(data, "Parlon", "Agent", "Agent.log.jsonl")
        self.others = set()

    def arguments(self):
        return ["--headless", "--mode=setup", "--lang=enUS", "--installpath=" + self.install]

    def igr(self):
        """The option that runs the program in IGR mode on this user's own data folder."""
        return "--prldir=" + os.path.dirname(os.path.dirname(self.setup))

    def run(self, watch_restart=True, extra=()):
        """Runs the program to its end; returns (status, stderr, the restarted copy's argument list or
        None). The restarted copy is the program of the setup folder; it is followed to its end."""
        replaced = os.path.join(self.setup, "Parlon Setup.app", "Contents", "MacOS", "Parlon Setup")
        err = tempfile.TemporaryFile()
        logs_before = len(self.logs())
        first = subprocess.Popen([PROGRAM] + self.arguments() + list(extra), env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=err)
        seen = {}
        end = time.monotonic() + DEADLINE
        try:
            while time.monotonic() < end:
                running = self.copies_of(replaced) if watch_restart else {}
                for pid, argv in running.items():
                    self.others.add(pid)
                    seen.setdefault(pid, argv)
                if first.poll() is not None and not running:
                    break
                time.sleep(0.01)
            else:
                raise AssertionError("the runs did not end within %d s" % DEADLINE)
        finally:
            if first.poll() is None:
                first.kill()
            first.wait()
        err.seek(0)
        stderr = err.read().decode(errors="replace")
        err.close()
        # Restarts are counted by the logs, one per process: in /proc a child of a copy shows the
        # copy's program too (one forked before its exec, the leak checker's tracer under the
        # sanitizers). The first process seen with the copy's program is the restarted copy.
        made = len(self.logs()) - logs_before
        if made > 2:
            raise AssertionError("the program restarted %d times: %s" % (made - 1, seen))
        return first.returncode, stderr, next(iter(seen.values()), None)

    @staticmethod
    def copies_of(program):
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry) != program:
                    continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    found[int(entry)] = [a.decode() for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
        return found

    def logs(self):
        folder = os.path.join(self.setup, "Logs")
        names = [n for n in os.listdir(folder) if n.startswith("parlon-setup-")] if os.path.isdir(folder) else []
        out = []
        for n in names:
            with open(os.path.join(folder, n), errors="replace") as f:
                out.append(f.read())
        # In the order the processes began: by the time of each log's first line.
        return sorted(out, key=lambda text: text.split("\n", 1)[0][2:28])

    def stop(self):
        """Ends the Agents the runs started (by the pids their log names) and any restarted copy."""
        pids = set(self.others)
        try:
            with open(self.agent_log) as f:
                for line in f:
                    event = json.loads(line)
                    if event.get("event") == "start":
                        pids.add(event["pid"])
        except (OSError, ValueError):
            pass
        # An Agent started just before its starter ended may not have logged its start yet.
        agent = os.path.join(self.home, ".local", "share", "Parlon", "Agent").encode()
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if entry.isdigit() and agent in f.read():
                        pids.add(int(entry))
            except OSError:
                continue
        for pid in pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if b"MacOS/Agent" in cmd or b"Parlon Setup" in cmd:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        for pid in pids:
            # A second request takes the default course.
            try:
                wait_for(lambda: ended(pid), "pid %d to end" % pid, 30)
            except AssertionError:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
                wait_for(lambda: ended(pid), "pid %d to end" % pid, 30)


def trust_the_world():
    """The program trusts the worlds' signer, as scripts/run arranges (written aside, renamed)."""
    anchors = os.path.join(BUNDLE, "Contents", "Resources", "anchors.pem")
    shutil.copyfile(os.path.join(CA, "ca.pem"), anchors + ".new")
    os.replace(anchors + ".new", anchors)


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] == "Z"
    except (OSError, IndexError):
        return True


def states(log):
    return re.findall(r"Bootstrapper State: (\w+)", log)


def respawned(log):
    """The argument list of the log's "Respawning bootstrapper" line."""
    m = re.search(r"Respawning bootstrapper: path=.* elevate=0 arguments=\{(.*)\}\n", log)
    if not m:
        return None
    return [a for a in re.split(r"(?:^|, )\[\d+\]=", m.group(1)) if a != ""] if m.group(1) else []


class Roads(unittest.TestCase):
    def setUp(self):
        # Cleanups run last registered first: the folders go after the processes that use them.
        self.dir = tempfile.mkdtemp(prefix="setup_roads_test_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.program_digest = digest(PROGRAM)

    def road(self, *world_options):
        world = World(self.dir, *world_options)
        self.addCleanup(world.stop)
        trust_the_world()
        user = User(self.dir, world)
        self.addCleanup(user.stop)
        return user

    def test_self_update_restarts_once_into_4300_with_the_same_arguments(self):
        user = self.road("--build", "bts=4300")
        status, err, restarted = user.run()
        logs = user.logs()
        self.assertEqual(status, 0, err)
        self.assertEqual(len(logs), 2, "one log per process")
        first, second = logs
        self.assertIn("Parlon Setup 2.0.0.4232 started.", first)
        self.assertEqual(states(first), ["STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                         "STATE_TRIGGER_RESTART", "STATE_EXITING"])
        self.assertIn("Restart triggered with reason: RESTART_RUN_SETUP", first)
        listed = respawned(first)
        self.assertIsNotNone(restarted, "no restarted copy was seen")
        self.assertEqual(restarted[1:], listed, "the restarted copy's arguments are the logged list, byte for byte")
        session = re.search(r"--session=(\d+)", first).group(1)
        self.assertEqual(listed, ["--cmdver=2", "--installpath=" + user.install, "--lang=enUS", "--locale=enUS",
                                  "--mode=setup", "--processpath=" + BUNDLE, "--region=US", "--session=" + session,
                                  "--headless"])
        self.assertIn("Parlon Setup 2.0.0.4300 started.", second)
        # A fresh machine: the new build downloads the missing Agent and starts it.
        self.assertIn("Agent is missing. Will download Agent.", second)
        self.assertIn("STATE_START_AGENT", states(second))
        self.assertNotIn("Respawning bootstrapper", second)
        self.assertEqual(states(second)[-2:], ["STATE_LAUNCH_CLIENT", "STATE_EXITING"])
        with open(user.record) as f:
            self.assertEqual(len(f.readlines()), 1, "the desktop application started once")
        self.assertEqual(digest(PROGRAM), self.program_digest)

    def test_a_4300_that_fails_its_signature_check_is_not_started(self):
        for what, options in (("a changed byte", ("--tamper", "bts")), ("another signer", ("--foreign-signer", "bts"))):
            with self.subTest(what):
                self.dir = tempfile.mkdtemp(prefix="setup_roads_test_")
                self.addCleanup(shutil.rmtree, self.dir, True)
                user = self.road("--build", "bts=4300", *options)
                status, err, restarted = user.run()
                logs = user.logs()
                self.assertEqual(status, 1, err)
                self.assertIn("Error screen: " + setup_code(17), err)
                self.assertIsNone(restarted)
                self.assertEqual(len(logs), 1)
                self.assertIn("Ostrel code signature check failed on '", logs[0])
                self.assertIn("Removed the setup program that failed its signature check: path=", logs[0])
                self.assertFalse(os.path.exists(os.path.join(user.setup, "Parlon Setup.app")))
                self.assertEqual(states(logs[0])[-1], "STATE_TRIGGER_RESTART")
                # The running program is untouched and still usable: in the same folders, against a
                # world of its own build, the run completes without a restart.
                self.assertEqual(digest(PROGRAM), self.program_digest)
                again = World(os.path.join(self.dir, "again"))
                self.addCleanup(again.stop)
                user = User(self.dir, again)
                self.addCleanup(user.stop)
                for log in os.listdir(os.path.join(user.setup, "Logs")):
                    os.remove(os.path.join(user.setup, "Logs", log))
                status, err, restarted = user.run()
                self.assertEqual(status, 0, err)
                self.assertIsNone(restarted)
                self.assertEqual(states(user.logs()[0])[-2:], ["STATE_LAUNCH_CLIENT", "STATE_EXITING"])

    def test_this_program_served_as_4300_is_not_restarted_into(self):
        user = self.road("--build", "bts=4300", "--program-executable", "4300=" + PROGRAM)
        status, err, restarted = user.run()
        logs = user.logs()
        self.assertEqual(status, 0, err)
        self.assertIsNone(restarted)
        self.assertEqual(len(logs), 1)
        self.assertIn("claims build 4300 but is this program (build 4232); not restarting into it.", logs[0])
        self.assertNotIn("STATE_TRIGGER_RESTART", states(logs[0]))
        self.assertEqual(states(logs[0])[-2:], ["STATE_LAUNCH_CLIENT", "STATE_EXITING"])

    def test_a_second_copy_in_this_session_ends_the_run(self):
        # IGR mode ends the same way without an error screen.
        for what, igr in (("setup mode: error 11", False), ("IGR mode: silently", True)):
            with self.subTest(what):
                user = User(os.path.join(self.dir, "igr" if igr else "plain"))
                self.addCleanup(user.stop)
                macos = os.path.join(user.home, "copy", "Parlon Setup.app", "Contents", "MacOS")
                os.makedirs(macos)
                shutil.copy("/bin/sleep", os.path.join(macos, "Parlon Setup"))
                copy = subprocess.Popen([os.path.join(macos, "Parlon Setup"), "600"], env=user.env)
                try:
                    status, err, _ = user.run(watch_restart=False, extra=[user.igr()] if igr else [])
                finally:
                    copy.kill()
                    copy.wait()
                logs = user.logs()
                self.assertEqual(len(logs), 1, err)
                self.assertIn("Another instance of bootstrapper is running. Shutting down...", logs[0])
                self.assertEqual(states(logs[0]), ["STATE_CHECK_ENVIRONMENT"] + (["STATE_EXITING"] if igr else []))
                if igr:
                    self.assertEqual(status, 0, err)
                    self.assertNotIn("Error screen:", err)
                else:
                    self.assertEqual(status, 1, err)
                    self.assertIn("Error screen: " + setup_code(11), err)
                # Nothing past the check: no Agent, no download.
                self.assertEqual(sorted(os.listdir(os.path.dirname(os.path.dirname(user.setup)))), ["Setup"])

    def test_start_up_folders(self):
        world = World(self.dir)
        self.addCleanup(world.stop)
        trust_the_world()

        # A file where the data folder belongs: error 14 naming it, before any log, the file kept.
        user = User(os.path.join(self.dir, "file"), world)
        self.addCleanup(user.stop)
        data = os.path.dirname(os.path.dirname(user.setup))
        with open(data, "w") as f:
            f.write("not a folder\n")
        status, err, _ = user.run(watch_restart=False)
        self.assertEqual(status, 1, err)
        self.assertIn('Error screen: %s: We can\'t continue because there\'s a file named "Parlon" in your data folder, '
                      'where Parlon keeps the files it shares ("%s").' % (setup_code(14), data), err)
        with open(data) as f:
            self.assertEqual(f.read(), "not a folder\n")
        self.assertEqual(os.listdir(os.path.dirname(data)), ["Parlon"])

        # A file named Logs where the log folder belongs is replaced by the folder; the run goes on.
        user = User(os.path.join(self.dir, "logs"), world)
        self.addCleanup(user.stop)
        logs = os.path.join(user.setup, "Logs")
        os.makedirs(user.setup)
        with open(logs, "w") as f:
            f.write("in the way\n")
        status, err, _ = user.run(watch_restart=False)
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.isdir(logs))
        self.assertEqual(len(user.logs()), 1)
        self.assertEqual(states(user.logs()[0])[-2:], ["STATE_LAUNCH_CLIENT", "STATE_EXITING"])

        # Old and surplus logs: over 14 days old, or beyond the 15 newest of their prefix, letter
        # case ignored; other files are never touched, and this run's own log stays.
        user = User(os.path.join(self.dir, "prune"), world)
        self.addCleanup(user.stop)
        os.makedirs(logs := os.path.join(user.setup, "Logs"))
        day = 24 * 3600
        now = time.time()
        old = {}
        for i in range(19):
            old["parlon-setup-202612%02dT0%05d.log" % (i + 1, i)] = now - 3 * day + i * 60
        old["PARLON-SETUP-old.LOG"] = now - 3 * day - 60  # the oldest of the recent ones
        old["parlon-launcher-20261201T000000.log"] = now - 15 * day
        old["parlon-launcher-20261227T000000.log"] = now - 1 * day
        old["parlon-setup.txt"] = now - 30 * day
        old["other.log"] = now - 30 * day
        for name, when in old.items():
            with open(os.path.join(logs, name), "w") as f:
                f.write("an earlier run\n")
            os.utime(os.path.join(logs, name), (when, when))
        status, err, _ = user.run(watch_restart=False)
        self.assertEqual(status, 0, err)
        # 20 earlier "parlon-setup" files and this run's: the 6 oldest go.
        setups = sorted((n for n in old if n.lower().startswith("parlon-setup") and n.lower().endswith(".log")),
                        key=lambda n: old[n])
        gone = setups[:6] + ["parlon-launcher-20261201T000000.log"]
        left = sorted(os.listdir(logs))
        own = [n for n in left if n not in old]
        self.assertEqual(len(own), 1, left)
        self.assertRegex(own[0], r"^parlon-setup-\d{8}T\d{6}\.log$")
        self.assertEqual(left, sorted(own + [n for n in old if n not in gone]))
        with open(os.path.join(logs, own[0])) as f:
            text = f.read()
        self.assertEqual(sorted(re.findall(r"Removing old/extra log file: (.*)\n", text)), sorted(gone))


NOBODY = 65534
SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"


def own_agents(folder):
    """The pids of the Agents started from a folder below this one (by their command lines)."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if entry.isdigit() and folder.encode() in cmd and b"MacOS/Agent" in cmd:
            pids.append(int(entry))
    return pids


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout:
        process.stdout.close()


def end_agents_under(folder):
    """Ends the Agents that runs started from a folder below this one."""
    for pid in own_agents(folder):
        try:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: ended(pid), "pid %d to end" % pid, 30)
        except AssertionError:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class AsNobody(unittest.TestCase):
    """The driver (the real machine, states on standard output, elevated starts recorded) in a
    signed copy of the bundle, run as nobody."""

    @classmethod
    def setUpClass(cls):
        # The build tree may lie where nobody cannot enter: the project's libraries the programs
        # load go into a folder of nobody's reach, found first through LD_LIBRARY_PATH.
        cls.libs = tempfile.mkdtemp(prefix="elevation_roads_libs_")
        os.chmod(cls.libs, 0o755)
        listed = subprocess.run(["ldd", os.path.join(BUNDLE, "Contents", "MacOS", "bootstrap_driver")],
                                stdout=subprocess.PIPE, check=True).stdout.decode()
        for line in listed.splitlines():
            words = line.split()
            if len(words) >= 3 and words[2].startswith(BUILD + "/"):
                shutil.copy2(words[2], cls.libs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.libs, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="elevation_roads_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.bundle = self.signed_bundle("Parlon Setup.app")
        self.home = os.path.join(self.dir, "nobody")
        self.system = os.path.join(self.dir, "system")  # root's, 0755
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        os.makedirs(self.system)
        for base, dirs, files in os.walk(self.home):
            os.chown(base, NOBODY, NOBODY)
        self.record = os.path.join(self.home, "elevation.record")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_DATA_HOME": self.home + "/.local/share",
                    "XDG_CONFIG_HOME": self.home + "/.config", "XDG_CACHE_HOME": self.home + "/.cache",
                    "XDG_RUNTIME_DIR": self.home + "/run", "PARLON_ELEVATION_RECORD": self.record}
        self.setup = os.path.join(self.home, ".local", "share", "Parlon", "Setup", "prl_2")
        self.addCleanup(end_agents_under, self.home)

    def signed_bundle(self, name, settings=None):
        """A copy of the bundle in this test's folder, its settings changed by the given members,
        trusting the worlds' signer and signed by it."""
        signer = os.path.join(self.dir, "signer")
        sys.path.insert(0, os.path.dirname(HERE))
        import sample_world
        sample_world.make_ca(CA)
        if not os.path.isdir(signer):
            # Signing writes its manifest beside the key: a copy of our own, without the manifests
            # other signings are writing there at this moment.
            shutil.copytree(CA, signer, ignore=shutil.ignore_patterns(".manifest-*"))
        bundle = os.path.join(self.dir, name)
        shutil.copytree(BUNDLE, bundle, symlinks=True, ignore=shutil.ignore_patterns("_CodeSignature"))
        resources = os.path.join(bundle, "Contents", "Resources")
        shutil.copyfile(os.path.join(CA, "ca.pem"), os.path.join(resources, "anchors.pem"))
        if settings:
            with open(os.path.join(resources, "Settings.json")) as f:
                values = json.load(f)
            values.update(settings)
            with open(os.path.join(resources, "Settings.json"), "w") as f:
                json.dump(values, f)
        subprocess.run(["sh", sample_world.FIXTURE, "sign", bundle, signer, "signer"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return bundle

    def driver(self, install, env=None, bundle=None, extra=()):
        program = os.path.join(bundle or self.bundle, "Contents", "MacOS", "bootstrap_driver")
        return self.as_nobody([program, "--headless", "--mode=setup", "--lang=enUS", "--installpath=" + install,
                               *extra], env)

    def as_nobody(self, command, env=None):
        """Runs the command as nobody; returns (status, the driver's states, its output)."""
        done = subprocess.run([SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", *command],
                              env=dict(env or self.env, LD_LIBRARY_PATH=self.libs), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DEADLINE,
                              cwd=self.dir)
        out = done.stdout.decode(errors="replace")
        return done.returncode, re.findall(r"^state: (\w+)$", out, re.M), out + done.stderr.decode(errors="replace")

    def logs(self):
        reader = User.__new__(User)
        reader.setup = self.setup
        return reader.logs()

    def clear_logs(self):
        folder = os.path.join(self.setup, "Logs")
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            os.remove(os.path.join(folder, name))
        if os.path.exists(self.record):
            os.remove(self.record)


@unittest.skipUnless(os.geteuid() == 0, "only root starts runs as another user")
class Elevation(AsNobody):
    """Where the run needs administrator rights: the recorded elevated command, run as pkexec would
    run it, or refused."""

    def recorded(self):
        try:
            with open(self.record, "rb") as f:
                return [[w.decode() for w in line.split(b"\0")[:-1]] for line in f.read().split(b"\n") if line]
        except OSError:
            return []

    def test_writable_folders_need_no_elevation(self):
        _, found, out = self.driver(os.path.join(self.home, "Applications", "Parlon"))
        self.assertEqual(found[:2], ["STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER"], out)
        self.assertEqual(self.recorded(), [])

    def test_an_uncreatable_data_folder_restarts_elevated_then_ends_with_15(self):
        # Nobody can make a folder in /proc, not even root.
        env = dict(self.env, XDG_DATA_HOME="/proc/parlon-roads-data")
        _, found, out = self.driver(os.path.join(self.home, "Applications", "Parlon"), env)
        self.assertEqual(found, ["STATE_TRIGGER_RESTART", "STATE_EXITING"], out)
        commands = self.recorded()
        self.assertEqual(len(commands), 1, commands)
        self.assertIn("--elevated", commands[0])
        self.assertIn("XDG_DATA_HOME=/proc/parlon-roads-data", commands[0])
        done = subprocess.run(commands[0][1:], env={"PATH": "/usr/bin:/bin", "PKEXEC_UID": str(NOBODY)},
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEADLINE, cwd=self.dir)
        err = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 1, err)
        self.assertIn("Error screen: " + setup_code(15), err)
        # Not made elsewhere instead (once it was, relative to the working folder).
        self.assertFalse(os.path.exists(os.path.join(self.dir, "Parlon")))

    def test_a_root_owned_install_folder_restarts_elevated_and_hands_the_files_back(self):
        install = os.path.join(self.system, "Parlon")
        _, found, out = self.driver(install)
        self.assertEqual(found, ["STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART", "STATE_EXITING"], out)
        commands = self.recorded()
        self.assertEqual(len(commands), 1, commands)
        words = commands[0]
        self.assertEqual(words[:2], ["pkexec", "/usr/bin/env"])
        passed = []
        for w in words[2:]:
            if w.startswith("/"):
                break  # the program: the variables come before it
            passed.append(w)
        self.assertEqual(sorted(passed), sorted("%s=%s" % (k, v) for k, v in self.env.items()
                                                if k.startswith("XDG_") or k == "HOME"))
        program = words[2 + len(passed)]
        arguments = words[3 + len(passed):]
        self.assertEqual(os.path.realpath(program),
                         os.path.realpath(os.path.join(self.bundle, "Contents", "MacOS", "Parlon Setup")))
        for a in ("--elevated", "--cmdver=2", "--mode=setup", "--installpath=" + install, "--headless"):
            self.assertIn(a, arguments)
        # The recorded command, run as root as pkexec would run it, takes the run on in the same folders.
        done = subprocess.run(words[1:], env={"PATH": "/usr/bin:/bin", "PKEXEC_UID": str(NOBODY)},
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEADLINE)
        elevated = [l for l in self.logs() if "Running as admin" in l]
        self.assertEqual(len(elevated), 1, done.stderr.decode(errors="replace"))
        self.assertIn("STATE_UPDATE_BOOTSTRAPPER", states(elevated[0]))
        self.assertNotIn("RESTART_ELEVATE", elevated[0])
        strangers = []
        for base, dirs, files in os.walk(self.home):
            for n in dirs + files + ["."]:
                path = os.path.join(base, n)
                if os.lstat(path).st_uid != NOBODY:
                    strangers.append(path)
        self.assertEqual(strangers, [], "files of the elevated run not handed back")

    def test_an_elevation_that_does_not_happen_ends_with_91(self):
        # The back end's answers: the user refused the prompt, or nothing could be started; and the
        # real back end on a machine without pkexec (a PATH that has none).
        empty = os.path.join(self.dir, "no-pkexec")
        os.makedirs(empty)
        install = os.path.join(self.system, "Parlon")
        rows = (("refused", {"PARLON_ELEVATION_ANSWER": "denied"}, 1),
                ("not started", {"PARLON_ELEVATION_ANSWER": "failed"}, 1),
                ("no pkexec", {"PARLON_ELEVATION_RECORD": None, "PATH": empty}, 0))
        for what, change, recorded in rows:
            with self.subTest(what):
                self.clear_logs()
                env = {k: v for k, v in dict(self.env, **change).items() if v is not None}
                status, found, out = self.driver(install, env)
                self.assertEqual(status, 1, out)
                self.assertIn("Error screen: " + setup_code(91), out)
                self.assertEqual(found, ["STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART"], out)
                self.assertEqual(len(self.recorded()), recorded)
                logs = self.logs()
                self.assertEqual(len(logs), 1, out)
                self.assertIn("Restart triggered with reason: RESTART_ELEVATE", logs[0])
                self.assertRegex(logs[0], r"Respawning bootstrapper: path=\S.* elevate=1 arguments=\{.*--elevated")
                self.assertFalse(os.path.exists(install))

    def test_an_elevated_run_still_without_rights_ends_with_35_or_36(self):
        # The recorded command run as nobody again: an elevation that brought no rights. A bundle
        # whose settings make it a tool of the desktop application gets 36.
        install = os.path.join(self.system, "Parlon")
        for what, settings, code in (("the setup program", None, 35), ("a tool", {"IsTovinTool": True}, 36)):
            with self.subTest(what):
                self.clear_logs()
                bundle = self.signed_bundle(os.path.join("tool", "Parlon Setup.app"), settings) if settings else None
                _, found, out = self.driver(install, bundle=bundle)
                self.assertEqual(found, ["STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART", "STATE_EXITING"], out)
                commands = self.recorded()
                self.assertEqual(len(commands), 1, commands)
                status, _, out = self.as_nobody(commands[0][1:], {"PATH": "/usr/bin:/bin", "PKEXEC_UID": str(NOBODY)})
                self.assertEqual(status, 1, out)
                self.assertIn("Error screen: " + setup_code(code), out)
                elevated = [l for l in self.logs() if "Respawning bootstrapper" not in l]
                self.assertEqual(len(elevated), 1, out)
                self.assertEqual(states(elevated[0]), ["STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART"])
                self.assertIn("Restart triggered with reason: RESTART_ELEVATE", elevated[0])
                self.assertNotIn("Another instance of bootstrapper", elevated[0])
                self.assertNotIn("Running as admin", elevated[0])
                self.assertEqual(len(self.recorded()), 1, "the elevated run asked again")
                self.assertFalse(os.path.exists(install))


@unittest.skipUnless(os.geteuid() == 0, "only root starts runs as another user")
class AnotherUsersAgent(AsNobody):
    """An Agent run by root, whose peers the transport trusts and whose reported user id matches its
    peer's, met by nobody's run."""

    def test_an_agent_of_another_user_ends_the_run(self):
        world = World(self.dir)
        self.addCleanup(world.stop)
        config = os.path.join(self.home, ".config", "net.parlon.bootstrapper")
        os.makedirs(config)
        ca = os.path.join(self.home, "ca.pem")
        shutil.copyfile(world.info["ca"], ca)
        i = world.info
        with open(os.path.join(config, "preferences"), "w") as f:
            f.write("VersionServiceDomain = %s\nVersionServiceRegionalAddress = https://cn-%s\n"
                    "LinkServiceHost = %s\nTrustedCertificatesFile = %s\n" % (i["domain"], i["domain"], i["link_host"], ca))
        data = os.path.join(self.home, ".local", "share", "Parlon")
        agents = os.path.join(data, "Agent")
        os.makedirs(agents)
        for base, dirs, files in os.walk(self.home):
            for n in dirs + files + ["."]:
                os.lchown(os.path.join(base, n), NOBODY, NOBODY)
        log = os.path.join(self.dir, "root-agent.log.jsonl")
        agent = subprocess.Popen([PYTHON, "-B", STANDIN, "--bundle", os.path.join(agents, "Agent.app"), "--log", log,
                                  "--no-pipe", "port", "--no-pipe", "plain"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(stop, agent)
        self.assertTrue(agent.stdout.readline().strip().isdigit(), "the Agent did not start")
        # Its port file, root's, grants everybody what the shared folder's check asks of a file.
        os.chmod(os.path.join(agents, "Agent.dat"), 0o777)
        install = os.path.join(self.home, "Applications", "Parlon")
        for what, extra, igr in (("setup mode: error 10", (), False), ("IGR mode: silently", ("--prldir=" + data,), True)):
            with self.subTest(what):
                self.clear_logs()
                status, found, out = self.driver(install, extra=extra)
                # The error ends the run in the state that found it; IGR mode goes on to its end.
                ending = ["STATE_START_AGENT", "STATE_CHECK_AGENT"] + (["STATE_EXITING"] if igr else [])
                self.assertEqual(found[-len(ending):], ending, out)
                if igr:
                    self.assertEqual(status, 0, out)
                    self.assertNotIn("Error screen:", out)
                else:
                    self.assertEqual(status, 1, out)
                    self.assertIn("Error screen: " + setup_code(10), out)
                logs = self.logs()
                self.assertEqual(len(logs), 1, out)
                self.assertIn("Agent is running as another user. We can't safely perform work with agent. "
                              "Shutting down...", logs[0])
                # The run asked root's Agent and started none of its own.
                with open(log) as f:
                    asked = [json.loads(line) for line in f]
                self.assertIn("/agent", [e.get("path") for e in asked if e.get("event") == "request"])
                self.assertEqual(own_agents(self.home), [])
                self.assertFalse(os.path.exists(install))


class SampleWorldCommandLine(unittest.TestCase):
    """Help and bad command lines end with a message, never a traceback."""

    def test_help_and_bad_command_lines(self):
        with tempfile.TemporaryDirectory() as empty:
            cases = [(["serve", "--help"], 0, "serve WORLD"), (["build", "-h"], 0, "serve WORLD"),
                     (["serve", empty], 2, "no world.json"), (["serve", empty, "--geo"], 2, "--geo needs a value"),
                     (["serve", empty, "--bogus", "1"], 2, "unknown option --bogus"),
                     (["build"], 2, "serve WORLD"), (["build", empty, empty], 2, "one WORLD folder")]
            for argv, status, said in cases:
                done = subprocess.run([PYTHON, "-B", SAMPLE] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, status, (argv, done.stderr))
                self.assertIn(said, done.stdout + done.stderr, argv)
                self.assertNotIn("Traceback", done.stderr, argv)
                self.assertEqual(os.listdir(empty), [], argv)


if __name__ == "__main__":
    use_build(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
    if not os.path.isfile(PROGRAM):
        raise SystemExit("no program at " + PROGRAM)
    unittest.main()

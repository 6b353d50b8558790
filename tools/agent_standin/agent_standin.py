#!/usr/bin/env python3
"""A stand-in for the local update Agent, for the Agent client's tests.

Serves HTTP/1.1 on 127.0.0.1 and two named pipes (Unix-domain stream sockets, mode 0600):
  <bundle>.<port>.pipe and <bundle>.pipe
(when such a path is too long for a socket address, a short name derived from it: pipe_address)
and writes the port into <bundle without its extension>.dat (written beside, then renamed). The
first line of standard output is the port, once everything listens. When it cannot listen it ends
at once with status 1, its reason in <bundle without its extension>.failed and on standard error.

Run as the executable of a bundle (<bundle>/Contents/MacOS/Agent) it takes the bundle from its own
path, its scenario from <bundle without extension>.scenario.json when there is one, and logs into
<bundle without extension>.log.jsonl; the options it was started with are logged as received. So
started it prints nothing: its standard output and error go to <bundle without extension>.out.log.

GET /agent gives {"version", "pid", "user_id", "authorization", "session"}; every other request
must carry that token in "Authorization" (else 401). A body whose members are not in the tables
of the request kind, or are mistyped, gets 400.

Pipe messages are framed by a 4-byte length (host order). A request is method NUL path NUL
("name:value" LF)* NUL body NUL; a reply is a 4-byte status (host order) and the body.

A scenario (--scenario, JSON) holds rules, tried in order, matched by method and path ("*" at the
end of a path matches any rest):
  {"method": "GET", "path": "/x", "status": 200, "body": <JSON> | "text": "raw",
   "delay": seconds, "count": times (then the rule is spent), "via": "http" | "pipe",
   "action": "reset" | "cut" (half the body, then a reset) | "rotate" (a new token, 401) | "stall" | "redirect_loop" | "not_json" | "short_pipe_reply" | "trailing_nul",
   "short": bytes of a short pipe reply (default 2)}
and optionally "version", "user_id" (null: left out), "session", "idle" (seconds without a request,
then exit), "outlive_parent" (true: not ended with the thread that started it; else it is), "games" ({uid: state}: GET /game lists them with their "link"s, GET /game/<uid> gives
the state with its "operations", 404 for others, POST /game/<uid> stores "branch" and
"selected_locale" into it). Actions "exit" (answer, then end) and "rotate" act on the Agent; with
--port taken, another port is used.

Jobs (third form), with "jobs": true in the scenario or any of its job members:
  POST /install answers 201 with "response_uri" /install/<uid> and a form whose parts keep their
  errors until a handshake (POST of the url) settles them (licence accepted, an absolute writable
  "game_dir", "finalized"); it proposes "~/Applications/" with the uid as "dirname" (space state 1009,
  the size the world's product and its storage take with an engine, else "required_size", default
  1 MiB). A settled handshake gets 200 and the job's driver runs; else 201 with the corrected form. With "start_delay": s, settled handshakes
  within s seconds of the first one still get 201 with the form (logged as "held"). POST /update (a known game) starts at once.
  With "engine": {"driver": vesk_driver, "world": sample world folder, "options": [more driver
  options]}, an install runs the
  driver's "update" of the product ("instructions_product", else the uid), a task thread per core, into game_dir (storage in
  its "data"), against the world's lists; its progress lines give the figures, its result the end
  (a failure as its own error: 2213 the servers, 2117 a full disk with "error_details" {"filename":
  game_dir, "error_message": the file the driver failed on, "required": the bytes it still needed,
  "available": the bytes free there}, 3001 a missing key, 2800 with
  "error_details" {"filename": game_dir, "cause": "path_too_long"} a folder in which the product's
  files would pass the path limit, 2999 with "error_details" {"error_message"} any other; output in
  <bundle stem>.engine.log). Without an engine, "deepest_file": n (the length of the product's
  longest file path) refuses such a folder the same way once the install began. A job refused for
  its folder answers the next POST /install with its form again, that folder refused on it (2800).
  GET of the url gives the job's figures ("state", "progress", "download_current",
  "download_total", "error"); DELETE stops it (a later POST /update or /install resumes it).
  The driver is scripted: "driver": {"steps": [{figures} | {"pause": s} | {"wait_for": file} |
  {"error": code}],
  "step_seconds": s}; after its steps the job ends with state 1004 (an install creates game_dir
  and makes the game known). DELETE /game/<uid> removes only a folder it installed;
  POST /gamesession starts "game_command" (default sleep) as a real process, GET of its url lists
  the running ones by pid; with an engine, a launch of a game it installed checks the build first
  (the driver's "update" into its folder repairs damaged or missing files; logged as "launch
  check") and only then starts the game's bundle program; without an engine, "launch_check":
  {"steps": [{figures} | {"error": code, "message": text}], "step_seconds": s} scripts the check
  before "game_command" starts. The reply waits for both up to "launch_answer_seconds" (default 5):
  a failed check or start is the reply's "error" (the engine's error, 2150 a program that did not
  start); a longer check is answered with the session's url and the check's figures ("state" 1002),
  which GET of the url gives until the check ends (then its "error" once, or the sessions); a
  launch of the game asked for meanwhile joins it ("launch joined": nothing more starts), and
  DELETE of the url ends the check with nothing started ("launch cancelled"); POST /version gives "version_reply" (default state 1004);
  /backfill ends with 1100; /register answers 1008 ("register_searching" times, default 1), then
  1009 with "result_uri"; POST
  /createshortcut writes a desktop entry into "desktop_dir"; "self_update": [figures] are given by
  GET /agent one per request, then state 1004. Jobs persist in <bundle stem>.jobs.json (written
  beside, renamed); a restarted stand-in resumes them.

Log (--log): one JSON object a line: {"event": "request", "via", "method", "path", "headers",
"body", "status"}, {"event": "closed", "via", "bytes"} when a connection ends, and
{"event": "start", "port", "pid"}. Ends on SIGTERM, or when idle.
"""
import argparse
import ctypes
import http.server
import json
import os
import plistlib
import re
import secrets
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

# Members of the request bodies, by request kind: name -> JSON type.
HANDSHAKE = {
    "game_dir": str, "eula": bool, "language": list, "selected_locale_audio": str, "selected_locale": str,
    "shortcut": str, "authentication_key": str, "finalized": bool, "tome_torrent": str, "tome_path": str,
}
REGISTER = {
    "instructions_url": str, "uid": str, "instructions_patch_url": str, "instructions_product": str,
    "primary_locale_hint": str, "patch_region_hint": str, "install_dir": str,
}
SETTINGS = {"branch": str, "selected_locale": str}
INSTALL_START = {"uid": str, "instructions_patch_url": str, "instructions_product": str, "instructions_dataset": list}
UID_ONLY = {"uid": str}
SESSION = {"uid": str, "launch_arguments": list, "run64bit": bool}
SHORTCUT = {"uid": str, "title": str}
BACKFILL = {"uid": str, "background_download": bool, "paused": bool}


def body_kind(method, path):
    if method not in ("POST", "PUT"):
        return None
    if path.startswith("/register"):
        return REGISTER
    if path == "/install":
        return INSTALL_START
    if path in ("/update", "/version"):
        return UID_ONLY
    if path == "/gamesession":
        return SESSION
    if path == "/createshortcut":
        return SHORTCUT
    if path.startswith("/backfill"):
        return BACKFILL
    if path.startswith("/install") or path.startswith("/update"):
        return HANDSHAKE
    if path.startswith("/game/"):
        return SETTINGS
    return None


def body_error(kind, body):
    """Why the body does not fit its tables, or None."""
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return "not JSON"
    if not isinstance(value, dict):
        return "not an object"
    for name, member in value.items():
        want = kind.get(name)
        if want is None:
            return "unknown member " + name
        if want is bool and not isinstance(member, bool):
            return "mistyped member " + name
        if want is not bool and (not isinstance(member, want) or isinstance(member, bool)):
            return "mistyped member " + name
        if want is list and not all(isinstance(e, str) for e in member):
            return "mistyped member " + name
    return None


class Agent:
    def __init__(self, args):
        self.args = args
        self.scenario = {}
        if args.scenario:
            with open(args.scenario) as f:
                self.scenario = json.load(f)
        self.rules = [dict(r) for r in self.scenario.get("rules", [])]
        self.token = secrets.token_hex(16)
        self.lock = threading.Lock()
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.last_request = time.monotonic()
        self.stop = threading.Event()
        self.jobs = None
        if any(k in self.scenario for k in ("jobs", "driver", "self_update", "game_command", "version_reply", "launch_check")):
            stem = os.path.splitext(args.bundle)[0]
            self.jobs = Jobs(self, stem + ".jobs.json")

    def log(self, **event):
        if self.log_file:
            with self.lock:
                self.log_file.write(json.dumps(event, sort_keys=True) + "\n")
                self.log_file.flush()

    def take_rule(self, method, path, via):
        with self.lock:
            for rule in self.rules:
                if rule.get("method", method) != method:
                    continue
                if rule.get("via", via) != via:
                    continue
                want = rule.get("path", path)
                if want.endswith("*"):
                    if not path.startswith(want[:-1]):
                        continue
                elif want != path:
                    continue
                if "count" in rule:
                    if rule["count"] <= 0:
                        continue
                    rule["count"] -= 1
                return rule
        return None

    def answer(self, method, path, headers, body, via):
        """(status, body bytes, rule) for a request."""
        self.last_request = time.monotonic()
        rule = self.take_rule(method, path, via)
        if rule is not None:
            if rule.get("delay"):
                time.sleep(rule["delay"])
            if "text" in rule:
                data = rule["text"].encode("utf-8")
            elif "body" in rule:
                data = json.dumps(rule["body"], separators=(",", ":")).encode("utf-8")
            else:
                data = b""
            if rule.get("action") == "not_json":
                data = b"this is not JSON {"
            if rule.get("action") == "rotate":
                # A new token from now on; this request is refused with the old one gone.
                self.token = secrets.token_hex(16)
                return 401, b'{"error":401}', rule
            return rule.get("status", 200), data, rule
        if method == "GET" and path == "/agent":
            reply = {
                "version": self.scenario.get("version", "1.0.0.1"),
                "pid": os.getpid(),
                "user_id": self.scenario.get("user_id", str(os.geteuid())),
                "authorization": self.token,
                "session": self.scenario.get("session", "standin-session"),
            }
            if reply["user_id"] is None:
                del reply["user_id"]
            if self.jobs is not None:
                reply = self.jobs.agent_status(reply)
            return 200, json.dumps(reply).encode(), None
        if headers.get("authorization") != self.token:
            return 401, b'{"error":401}', None
        kind = body_kind(method, path)
        if kind is not None and body:
            why = body_error(kind, body)
            if why:
                return 400, json.dumps({"error": 400, "reason": why}).encode(), None
        if method == "GET" and path == "/echo":
            return 200, json.dumps({"headers": headers}).encode(), None
        if self.jobs is not None:
            answered = self.jobs.answer(method, path, body)
            if answered is not None:
                return answered[0], json.dumps(answered[1], separators=(",", ":")).encode(), None
        games = self.scenario.get("games")
        if games is not None:
            if method == "GET" and path == "/game":
                listing = {uid: {"link": "/game/" + uid} for uid in games}
                return 200, json.dumps(listing).encode(), None
            if path.startswith("/game/"):
                uid = path[len("/game/"):]
                with self.lock:
                    state = games.get(uid)
                    if state is None:
                        return 404, b'{"error":404}', None
                    if method == "GET":
                        reply = dict(state)
                        reply.setdefault("operations", [])
                        return 200, json.dumps(reply).encode(), None
                    if method == "POST":
                        state.update(json.loads(body.decode("utf-8")))
                        return 200, b"{}", None
        return 404, b'{"error":404}', None


# What the engine's storage in an install folder ("data") takes once a product is in: the index
# files of its containers, made whole when they are made (about 7.5 MB for the three it keeps), and
# their control files; the product's own files lie beside it.
STORAGE_BYTES = 8 << 20


def home_applications(uid):
    return os.path.join(os.path.expanduser("~"), "Applications", uid)


def applications_folder():
    return os.path.join(os.path.expanduser("~"), "Applications") + "/"


class Jobs:
    """The Agent's long-running jobs, driven by a scripted driver, persisted across restarts."""

    def __init__(self, agent, state_path):
        self.agent = agent
        self.scenario = agent.scenario
        self.state_path = state_path
        self.lock = threading.RLock()
        self.jobs = {}          # url -> job
        self.installed = {}     # uid -> folder this stand-in created
        self.sessions = {}      # uid -> [Popen]
        self.registrations = {}
        self.launches = {}      # uid -> the launch being checked (or failed, until reported)
        self.self_update = list(self.scenario.get("self_update", []))
        self.load()

    # -- persistence --
    def load(self):
        try:
            with open(self.state_path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return
        self.jobs = state.get("jobs", {})
        self.installed = state.get("installed", {})
        games = self.agent.scenario.setdefault("games", {})
        games.update(state.get("games", {}))
        for url, job in self.jobs.items():
            if job["phase"] == "running":
                self.start_driver(url)

    def save(self):
        with self.lock:
            state = {"jobs": self.jobs, "installed": self.installed,
                     "games": self.agent.scenario.get("games", {})}
            tmp = "%s.%d.tmp" % (self.state_path, os.getpid())
            with open(tmp, "w") as f:
                json.dump(state, f)
            os.rename(tmp, self.state_path)

    # -- the form --
    def form(self, job):
        s = job["settings"]
        folder = s.get("game_dir", "")
        size = self.product_size(job)
        refused = folder and folder.rstrip("/") == job.get("refused_folder", "").rstrip("/")
        return {
            "game_dir": {"default": applications_folder(), "dirname": job["uid"], "game_dir": folder,
                         "required_space_info": {"size": size, "state": 1009},
                         "error": 2800 if refused else self.folder_error(folder, size)},
            "eula": {"url": "https://example.invalid/licence", "eula": bool(s.get("eula")),
                     "error": 0 if s.get("eula") else 701},
            "language": {"list": ["enUS", "deDE"], "default": ["enUS"], "language": s.get("language", ["enUS"]),
                         "error": 0},
            "finalized": bool(s.get("finalized")),
        }

    def product_size(self, job):
        """The bytes the install writes into the folder: the world's product and the engine's storage
        beside it ("data") when an engine installs it."""
        engine = self.scenario.get("engine")
        if engine:
            try:
                with open(os.path.join(engine["world"], "world.json")) as f:
                    size = json.load(f)["products"][job.get("product") or job["uid"]]["size"]
                if isinstance(size, int) and size > 0:
                    return size + STORAGE_BYTES
            except (OSError, ValueError, KeyError, TypeError):
                pass
        return self.scenario.get("required_size", 1 << 20)

    @classmethod
    def folder_error(cls, folder, size):
        """The Agent's impediment of an install folder: 800 none chosen, 2800 not a full path, a file
        in the way or one whose storage ("data" in it) would pass the storage's path limit (its shared
        index below 256 bytes), 2123 read-only, 801 too little space for the product; 0 when it can be
        used."""
        if not folder:
            return 800
        if not os.path.isabs(folder):
            return 2800
        if len(os.fsencode(folder.rstrip("/") or "/")) + len("/data/data/shmem") >= 256:
            return 2800
        if not os.path.isdir(cls.existing(folder)):
            return 2800  # a file is in the way
        if not cls.writable(folder):
            return 2123
        probe = cls.existing(folder)
        try:
            st = os.statvfs(probe)
            if st.f_bavail * st.f_frsize < size:
                return 801
        except OSError:
            return 2123
        return 0

    @staticmethod
    def existing(folder):
        probe = folder
        while probe and not os.path.exists(probe):
            probe = os.path.dirname(probe)
        return probe

    @staticmethod
    def writable(folder):
        probe = folder
        while probe and not os.path.exists(probe):
            probe = os.path.dirname(probe)
        return bool(probe) and os.path.isdir(probe) and os.access(probe, os.W_OK)

    def settled(self, job):
        f = self.form(job)
        return f["game_dir"]["error"] == 0 and f["eula"]["error"] == 0 and job["settings"].get("finalized")

    # -- the driver --
    def start_driver(self, url):
        job = self.jobs[url]
        job["phase"] = "running"
        job["generation"] = job.get("generation", 0) + 1
        generation = job["generation"]
        threading.Thread(target=self.drive, args=(url, generation), daemon=True).start()

    def drive(self, url, generation):
        engine = self.scenario.get("engine")
        if engine and self.jobs[url]["kind"] == "install":
            return self.engine_install(url, generation, engine)
        deepest = self.scenario.get("deepest_file")
        if deepest and self.jobs[url]["kind"] == "install":
            with self.lock:
                job = self.jobs[url]
                folder = job["settings"].get("game_dir") or home_applications(job["uid"])
            if files_too_deep(folder, deepest):
                return self.engine_end(url, generation, *folder_refusal(folder))
        driver = self.scenario.get("driver", {})
        steps = driver.get("steps") or [
            {"progress": p, "download_current": [int(p * 1000)], "download_total": [1000]}
            for p in (0.2, 0.4, 0.6, 0.8, 1.0)]
        pace = driver.get("step_seconds", 0.1)
        while True:
            with self.lock:
                job = self.jobs.get(url)
                if job is None or job.get("generation") != generation or job["phase"] != "running":
                    return
                index = job["step"]
                if index >= len(steps):
                    self.finish(job)
                    self.save()
                    return
                step = steps[index]
                if "error" in step:
                    job["phase"] = "failed"
                    job["figures"]["error"] = step["error"]
                    job["step"] = index + 1
                    self.save()
                    return
                if "wait_for" in step:
                    if not os.path.exists(step["wait_for"]):
                        time.sleep(0.02)
                        continue
                elif "pause" not in step:
                    job["figures"].update(step)
                    job["figures"].setdefault("state", job["running_state"])
                    if "state" not in step:
                        job["figures"]["state"] = job["running_state"]
                job["step"] = index + 1
                self.save()
            time.sleep(step.get("pause", 0 if "wait_for" in step else pace))

    @staticmethod
    def engine_argv(engine, product, folder):
        """The engine driver's "update" of the world's product into the folder, or None when the
        world has no such product."""
        world = engine["world"]
        try:
            with open(os.path.join(world, "world.json")) as f:
                tags = " ".join(json.load(f)["products"][product]["tags"])
        except (OSError, ValueError, KeyError):
            return None
        service = os.path.join(world, "service", product)
        return [engine["driver"], "--storage", os.path.join(folder, "data"), "--versions",
                os.path.join(service, "versions"), "--cdns", os.path.join(service, "cdns"),
                "--region", engine.get("region", "us"),
                # The engine's task threads decode and write: one per core this process may use.
                "--threads", str(len(os.sched_getaffinity(0)) or 2)] + \
            [str(o) for o in engine.get("options", [])] + ["update", folder, tags, "--product", product]

    def engine_output_path(self):
        return self.state_path[:-len(".jobs.json")] + ".engine.log"

    def engine_output(self):
        return open(self.engine_output_path(), "ab")

    def engine_install(self, url, generation, engine):
        """Installs the job's product from the sample world with the engine driver's "update": its
        progress lines summed over priorities are the job's figures, its result ends the job."""
        with self.lock:
            job = self.jobs[url]
            uid, product = job["uid"], job.get("product") or job["uid"]
            folder = job["settings"].get("game_dir") or home_applications(uid)
        argv = self.engine_argv(engine, product, folder)
        if argv is None:
            self.agent.log(event="engine", uid=uid, product=product, error="not in the world")
            return self.engine_end(url, generation, 2999, "%s is not in the world" % product)
        with self.lock:
            if not os.path.exists(folder):
                self.installed[uid] = folder
        os.makedirs(folder, exist_ok=True)
        self.agent.log(event="engine", uid=uid, argv=argv)
        errors = self.engine_output()
        said_from = errors.tell()
        try:
            driver = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, preexec_fn=die_with_parent)
        except OSError as e:
            errors.close()
            self.agent.log(event="engine", uid=uid, error=str(e))
            return self.engine_end(url, generation, 2999, "the engine did not start: %s" % e)
        try:
            for current, total, written, size in engine_progress(driver.stdout):
                with self.lock:
                    job = self.jobs.get(url)
                    if job is None or job.get("generation") != generation or job["phase"] != "running":
                        driver.terminate()
                        break
                    job["figures"].update({"state": job["running_state"], "download_current": [current],
                                           "download_total": [total],
                                           "progress": min(0.99, written / size) if size else 0.0})
        finally:
            code = driver.wait()
            errors.close()
        if code == 1:
            # The driver ends with 1 when the engine could not even start the update (its storage, the
            # build's configuration from the CDN): the result it names is the update's.
            code = creation_result(self.engine_output_path(), said_from) or code
        self.agent.log(event="engine", uid=uid, result=code)
        if code == 0:
            make_programs_executable(folder)
        if code == ENGINE_PATH_TOO_LONG:
            return self.engine_end(url, generation, *folder_refusal(folder))
        error, message = engine_error(code)
        if error == 2117:
            return self.engine_end(url, generation, error, *full_disk(folder, self.engine_output_path(), said_from))
        return self.engine_end(url, generation, error, message)

    def engine_end(self, url, generation, error, message="", details=None):
        with self.lock:
            job = self.jobs.get(url)
            if job is None or job.get("generation") != generation or job["phase"] != "running":
                return
            if error:
                job["phase"] = "failed"
                job["figures"]["error"] = error
                job["figures"]["error_details"] = details or ({"error_message": message} if message else {})
                if details and details.get("cause") == "path_too_long":
                    job["refused_folder"] = details["filename"]
            else:
                # Done: every byte the update wanted has arrived, whatever its last report said.
                job["figures"]["download_current"] = list(job["figures"]["download_total"])
                self.finish(job)
                # What it installed is launched as the folder's application bundle.
                game = self.agent.scenario["games"][job["uid"]]
                game["product"] = job.get("product") or job["uid"]
                apps = sorted(n for n in os.listdir(game["install_dir"]) if n.endswith(".app"))
                if apps:
                    game["binaries"] = {"game": {"relative_path": apps[0], "launch_arguments": []}}
            self.save()

    # -- the launch --
    def launch_checked(self, value):
        """A launch of an installed game (with an engine): its build is checked first, an update of
        the installed build repairing what is damaged or missing, and only then is its program
        started. (status, reply), or None for a game this does not apply to."""
        uid = value.get("uid", "")
        with self.lock:
            game = self.agent.scenario.get("games", {}).get(uid)
            game = json.loads(json.dumps(game)) if game else None
        launch = ((game or {}).get("binaries") or {}).get("game")
        if not game or not game.get("install_dir") or not launch:
            return None
        folder = game["install_dir"]
        product = game.get("product") or uid
        argv = self.engine_argv(self.scenario["engine"], product, folder)
        if argv is None:
            return self.launch_refused(uid, 2999, "%s is not in the world" % product)

        def check(record):
            self.agent.log(event="launch check", uid=uid, argv=argv)
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as e:
                # The folder cannot be used: the Agent names it and says why.
                record["details"] = {"filename": folder}
                return 2800, "the install folder %s cannot be made: %s" % (folder, e.strerror or e)
            code = self.run_check(record, argv)
            self.agent.log(event="launch check", uid=uid, result=code)
            if code is None:
                return 0, ""
            error, message = engine_error(code)
            if not error:
                make_programs_executable(folder)
            return error, message

        def start():
            bundle = os.path.join(folder, launch.get("relative_path", ""))
            program = bundle_program(bundle)
            arguments = list(launch.get("launch_arguments") or []) + list(value.get("launch_arguments", []))
            # Not tied to the thread of this request (a death signal would follow its end): the
            # application runs on its own, as one the user started.
            return subprocess.Popen([program] + arguments, stdin=subprocess.DEVNULL, start_new_session=True), program

        return self.launch_after(uid, check, start)

    def launch_scripted(self, value):
        """A launch with a scripted check ("launch_check": {"steps": [{figures} | {"error": code,
        "message": text}], "step_seconds": s}) before "game_command" starts; None without one."""
        script = self.scenario.get("launch_check")
        if not script:
            return None
        uid = value.get("uid", "")

        def check(record):
            self.agent.log(event="launch check", uid=uid, steps=len(script.get("steps", [])))
            for step in script.get("steps", []):
                with self.lock:
                    if record["phase"] == "cancelled":
                        return 0, ""
                    if "error" in step:
                        return step["error"], step.get("message", "")
                    record["figures"].update(step)
                time.sleep(script.get("step_seconds", 0.2))
            return 0, ""

        def start():
            command = self.scenario.get("game_command", ["sleep", "600"])
            # Started from the check's thread, which ends soon: no death signal tied to it; the
            # process stays in the stand-in's group, which its owner ends.
            return subprocess.Popen(command + value.get("launch_arguments", []), stdin=subprocess.DEVNULL), command[0]

        return self.launch_after(uid, check, start)

    def run_check(self, record, argv):
        """Runs the engine's check of a launch, its progress lines as the launch's figures; its exit
        status, or None when the launch was cancelled meanwhile."""
        with self.engine_output() as errors:
            said_from = errors.tell()
            try:
                driver = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, stdin=subprocess.DEVNULL,
                                          preexec_fn=die_with_parent)
            except OSError:
                return 23
            with self.lock:
                record["driver"] = driver
            for current, total, written, size in engine_progress(driver.stdout):
                with self.lock:
                    record["figures"].update({"download_current": [current], "download_total": [total],
                                              "progress": min(0.99, written / size) if size else 0.0})
            code = driver.wait()
        if code == 1:
            code = creation_result(self.engine_output_path(), said_from) or code
        with self.lock:
            return None if record["phase"] == "cancelled" else code

    def launch_after(self, uid, check, start):
        """One launch of a game at a time: a launch asked for while one is being checked joins it
        (nothing more is started), else the check runs and then the program starts. The reply waits
        for both up to "launch_answer_seconds" (default 5); a longer check is answered with the
        session's url, whose GET gives the check's figures ("state" 1002) and then its failure
        ("error") or the sessions, and whose DELETE ends the check before anything starts."""
        with self.lock:
            record = self.launches.get(uid)
            joined = record is not None and record["phase"] == "checking"
            if not joined:
                record = {"phase": "checking", "done": threading.Event(), "error": 0, "message": "",
                          "figures": {"state": 1002, "progress": 0.0, "download_current": [0], "download_total": [0]}}
                self.launches[uid] = record
        if joined:
            self.agent.log(event="launch joined", uid=uid)
        else:
            threading.Thread(target=self.run_launch, args=(uid, record, check, start), daemon=True).start()
        if not record["done"].wait(self.scenario.get("launch_answer_seconds", 5)):
            self.agent.log(event="launch answered while checking", uid=uid)
            with self.lock:
                reply = dict(record["figures"])
            reply["response_uri"] = "/gamesession/" + uid
            return 200, reply
        with self.lock:
            if record["phase"] == "failed":
                if self.launches.get(uid) is record:
                    del self.launches[uid]
                return 200, {"error": record["error"], "error_details": self.launch_details(record)}
        return 200, {"response_uri": "/gamesession/" + uid}

    def run_launch(self, uid, record, check, start):
        try:
            error, message = check(record)
            with self.lock:
                cancelled = record["phase"] == "cancelled"
            if cancelled:
                self.agent.log(event="launch cancelled", uid=uid)
                return
            if not error:
                try:
                    process, program = start()
                except OSError as e:
                    error, message = 2150, "the program did not start: %s" % (e.strerror or e)
            if error:
                self.agent.log(event="launch failed", uid=uid, error=error, message=message)
                with self.lock:
                    record.update(phase="failed", error=error, message=message)
                return
            with self.lock:
                self.sessions.setdefault(uid, []).append(process)
                record["phase"] = "started"
                if self.launches.get(uid) is record:
                    del self.launches[uid]
            self.agent.log(event="session", uid=uid, pid=process.pid, program=program)
        finally:
            record["done"].set()

    def launch_state(self, method, uid):
        """The reply to GET or DELETE of a session's url while its launch is checked or after it
        failed; None otherwise."""
        with self.lock:
            record = self.launches.get(uid)
            if record is None:
                return None
            if method == "DELETE":
                if record["phase"] == "checking":
                    record["phase"] = "cancelled"
                    driver = record.get("driver")
                    if driver is not None and driver.poll() is None:
                        driver.terminate()
                del self.launches[uid]
                return 200, {}
            if record["phase"] == "checking":
                return 200, dict(record["figures"])
            if record["phase"] == "failed":
                del self.launches[uid]  # reported once
                return 200, {"error": record["error"], "error_details": self.launch_details(record)}
        return None

    @staticmethod
    def launch_details(record):
        details = dict(record.get("details") or {})
        if record["message"]:
            details["error_message"] = record["message"]
        return details

    def launch_refused(self, uid, error, message):
        self.agent.log(event="launch failed", uid=uid, error=error, message=message)
        return 200, {"error": error, "error_details": {"error_message": message} if message else {}}

    def finish(self, job):
        job["phase"] = "done"
        job["figures"]["state"] = 1004
        job["figures"]["progress"] = 1.0
        uid = job["uid"]
        games = self.agent.scenario.setdefault("games", {})
        if job["kind"] == "install":
            folder = job["settings"].get("game_dir") or home_applications(uid)
            if not os.path.exists(folder):
                os.makedirs(folder)
                self.installed[uid] = folder
            if not self.scenario.get("engine"):
                with open(os.path.join(folder, ".standin-installed"), "w") as f:
                    f.write(uid + "\n")
            games[uid] = {"installed": True, "playable": True, "install_dir": folder,
                          "current_version": job.get("version", "1.0.0.0"),
                          "local_version": job.get("version", "1.0.0.0")}
        elif uid in games:
            games[uid]["local_version"] = games[uid]["current_version"] = job.get("version", "1.0.0.1")

    def new_job(self, kind, uid, url, settings=None):
        job = {"kind": kind, "uid": uid, "url": url, "phase": "form", "step": 0,
               "settings": settings or {}, "running_state": 1002 if kind == "update" else 1001,
               "figures": {"state": 1000, "progress": 0.0, "download_current": [0], "download_total": [0], "error": 0}}
        self.jobs[url] = job
        return job

    # -- requests --
    def answer(self, method, path, body):
        """(status, reply) or None when the path is not a job's."""
        value = {}
        if body:
            try:
                value = json.loads(body.decode("utf-8"))
            except ValueError:
                value = {}
        if method == "POST" and path == "/gamesession":
            # Outside the lock: the check takes a while and other requests go on meanwhile.
            checked = self.launch_checked(value) if self.scenario.get("engine") else self.launch_scripted(value)
            if checked is not None:
                return checked
        if path.startswith("/gamesession/") and method in ("GET", "DELETE"):
            state = self.launch_state(method, path[len("/gamesession/"):])
            if state is not None:
                return state
        with self.lock:
            games = self.agent.scenario.setdefault("games", {})
            if method == "POST" and path in ("/install", "/update"):
                uid = value.get("uid", "")
                url = "%s/%s" % (path, uid)
                job = self.jobs.get(url)
                if job is not None and job["phase"] == "failed" and job.get("refused_folder"):
                    # Refused for its folder: the same job asks for another one.
                    self.agent.log(event="form again", uid=uid, refused=job["refused_folder"])
                    job["phase"] = "form"
                    job["step"] = 0
                    job["settings"].pop("finalized", None)
                    job.pop("settled_at", None)
                    job["figures"] = {"state": 1000, "progress": 0.0, "download_current": [0],
                                      "download_total": [0], "error": 0}
                    self.save()
                    return 201, {"response_uri": url, "form": self.form(job)}
                if job is not None and job["phase"] in ("stopped", "failed"):
                    job["figures"]["error"] = 0
                    job["figures"].pop("error_details", None)
                    self.start_driver(url)
                    self.save()
                    return 200, {"response_uri": url}
                if job is not None and job["phase"] == "running":
                    return 200, {"response_uri": url}
                if path == "/update":
                    if uid not in games:
                        return 404, {"error": 404}
                    job = self.new_job("update", uid, url)
                    job["version"] = self.scenario.get("update_version", "1.0.0.1")
                    self.start_driver(url)
                    self.save()
                    return 200, {"response_uri": url}
                job = self.new_job("install", uid, url)
                job["product"] = value.get("instructions_product", "")
                self.save()
                return 201, {"response_uri": url, "form": self.form(job)}
            job = self.jobs.get(path)
            if job is not None:
                if method == "POST":
                    job["settings"].update(value)
                    if job["phase"] == "form" and self.settled(job):
                        delay = self.scenario.get("start_delay", 0)
                        first = job.setdefault("settled_at", time.time())
                        if time.time() - first < delay:
                            self.agent.log(event="held", path=path)
                            self.save()
                            return 201, {"form": self.form(job)}
                        self.start_driver(path)
                        self.save()
                        return 200, {}
                    self.save()
                    return 201, {"form": self.form(job)}
                if method == "DELETE":
                    if job["phase"] == "running":
                        job["phase"] = "stopped"
                    self.save()
                    return 200, {}
                if method == "GET":
                    figures = dict(job["figures"])
                    if job["phase"] == "stopped":
                        figures["paused"] = True
                    return 200, figures
            if path.startswith("/game/") and method == "DELETE":
                uid = path[len("/game/"):]
                if uid not in games:
                    return 404, {"error": 404}
                folder = self.installed.pop(uid, None)
                if folder:
                    subprocess.run(["rm", "-rf", "--", folder], check=False)
                del games[uid]
                self.save()
                return 200, {"response_uri": "/uninstall/" + uid}
            if path.startswith("/uninstall/") and method == "GET":
                return 200, {"uninstall_complete": True}
            if path.startswith("/install/") and method == "DELETE":
                return 200, {}
            if path == "/gamesession" and method == "POST":
                uid = value.get("uid", "")
                command = self.scenario.get("game_command", ["sleep", "600"])
                process = subprocess.Popen(command + value.get("launch_arguments", []),
                                           stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
                self.sessions.setdefault(uid, []).append(process)
                self.agent.log(event="session", uid=uid, pid=process.pid)
                return 200, {"response_uri": "/gamesession/" + uid}
            if path.startswith("/gamesession/") and method == "GET":
                uid = path[len("/gamesession/"):]
                running = [p for p in self.sessions.get(uid, []) if p.poll() is None]
                self.sessions[uid] = running
                return 200, {str(p.pid): {"pid": p.pid, "launch_path": "game"} for p in running}
            if path == "/version" and method == "POST":
                return 200, {"response_uri": "/version/" + value.get("uid", "")}
            if path.startswith("/version/") and method == "GET":
                return 200, self.scenario.get("version_reply", {"state": 1004, "playable": True})
            if path == "/backfill" and method == "POST":
                return 200, {"response_uri": "/backfill/" + value.get("uid", "")}
            if path.startswith("/backfill/") and method == "GET":
                return 200, {"state": 1100, "progress": 1.0}
            if path.startswith("/backfill/") and method in ("POST", "DELETE"):
                return 200, {}
            if path == "/register" and method == "POST":
                n = str(len(self.registrations) + 1)
                self.registrations[n] = 0
                self.agent.log(event="register", body=value)
                return 200, {"response_uri": "/register/" + n}
            if path.startswith("/register/") and method == "GET":
                n = path[len("/register/"):]
                if n not in self.registrations:
                    return 404, {"error": 404}
                self.registrations[n] += 1
                if self.registrations[n] <= self.scenario.get("register_searching", 1):
                    return 200, {"status": 1008}
                return 200, {"status": 1009, "result_uri": "/game/registered"}
            if path == "/createshortcut" and method == "POST":
                folder = self.scenario.get("desktop_dir") or os.path.join(os.path.expanduser("~"), "Desktop")
                os.makedirs(folder, exist_ok=True)
                uid = value.get("uid", "")
                safe = "".join(c for c in uid if c.isalnum() or c in "-_") or "game"
                title = value.get("title", "").replace("\n", " ")
                with open(os.path.join(folder, safe + ".desktop"), "w") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=parlon --launch %s\n" % (title, safe))
                return 200, {}
        return None

    def agent_status(self, reply):
        """GET /agent while the Agent updates itself carries the progress figures."""
        if "self_update" not in self.scenario:
            return reply
        with self.lock:
            if self.self_update:
                reply.update(self.self_update.pop(0))
            else:
                reply.update({"state": 1004, "progress": 1.0})
            reply.setdefault("current_version", self.scenario.get("version", "1.0.0.1"))
        return reply


def make_programs_executable(folder):
    """The build keeps no mode bits: the Agent makes the bundles' programs executable."""
    for top, _, files in os.walk(folder):
        if top.endswith(os.sep + os.path.join("Contents", "MacOS")):
            for name in files:
                os.chmod(os.path.join(top, name), 0o755)


def bundle_program(bundle):
    """The program of an application bundle: the executable its Info.plist names, else the only file
    in Contents/MacOS; a path that is no bundle is the program itself."""
    macos = os.path.join(bundle, "Contents", "MacOS")
    if not os.path.isdir(macos):
        return bundle
    try:
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            named = plistlib.load(f).get("CFBundleExecutable")
        if isinstance(named, str) and named and "/" not in named:
            return os.path.join(macos, named)
    except (OSError, ValueError, AttributeError, plistlib.InvalidFileException):
        pass
    names = sorted(os.listdir(macos))
    return os.path.join(macos, names[0]) if names else macos


def engine_progress(lines):
    """The engine driver's progress lines summed over its priorities: (downloaded, to download,
    written, total) at each line."""
    reports = {}  # priority -> (downloaded, to download, written, total)
    for line in lines:
        words = line.decode(errors="replace").split()
        if len(words) != 11 or words[0] != "progress":
            continue
        reports[words[1]] = (int(words[4]), int(words[6]), int(words[8]), int(words[10]))
        yield tuple(sum(r[i] for r in reports.values()) for i in range(4))


# The engine driver's exit status is its result code; the Agent reports each failure as its own
# error: the network's (2213, none of the servers answered), a full disk (2117), a missing key
# (3001), any other with its text (2999).
ENGINE_RESULTS = {1: "unknown failure", 3: "invalid parameter", 5: "not supported", 6: "not found",
                  7: "not available", 8: "data error", 9: "already exists", 10: "disk full", 11: "needs repair",
                  13: "missing encryption key", 14: "truncated", 15: "invalid drive type", 16: "container locked",
                  17: "CDN hosts exhausted", 22: "path too long", 23: "critical failure", 24: "in page error",
                  25: "access denied", 26: "path conflict"}


def creation_result(path, start):
    """The result code of the driver's last "instance creation: N (text)" line in its output from
    start on; None when it wrote none."""
    try:
        with open(path, "rb") as f:
            f.seek(start)
            said = f.read().decode(errors="replace")
    except OSError:
        return None
    found = re.findall(r"^instance creation: (\d+) ", said, re.M)
    return int(found[-1]) if found and int(found[-1]) != 0 else None


# The engine's result for a path that does not fit its buffers (1024 bytes with the NUL).
ENGINE_PATH_TOO_LONG = 22
ENGINE_PATH_LIMIT = 1024


def files_too_deep(folder, deepest):
    """Whether a file path of deepest bytes below the folder would pass the engine's path limit."""
    return len(os.fsencode(folder.rstrip("/") or "/")) + 1 + deepest >= ENGINE_PATH_LIMIT


def folder_refusal(folder):
    """(error, message, details) of an install folder in which the product's files would pass the
    path limit: the folder check's error, naming the folder and the cause."""
    return 2800, "", {"filename": folder, "cause": "path_too_long"}


def full_disk(folder, path, start):
    """(message, details) of an install that filled its disk: the driver's account of the file it
    failed on, the install folder, the bytes it still needed and those free there."""
    try:
        with open(path, "rb") as f:
            f.seek(start)
            said = f.read().decode(errors="replace")
    except OSError:
        said = ""
    failed = re.findall(r"^failed on .*$", said, re.M)
    needed = re.findall(r"^disk full: .*; (\d+) bytes more were needed$", said, re.M)
    details = {"filename": folder}
    if failed:
        details["error_message"] = failed[-1]
    try:
        available = shutil.disk_usage(folder).free
    except OSError:
        available = None
    if needed and available is not None:
        details.update(required=needed[-1], available=str(available))
    return details.get("error_message", ""), details


def engine_error(code):
    """(Agent error, error message) of the driver's exit status; (0, "") for success."""
    if code == 0:
        return 0, ""
    if code in (7, 17):
        return 2213, ""
    if code == 10:
        return 2117, ""
    if code == 13:
        return 3001, ""
    text = ENGINE_RESULTS.get(code, "exit status %d" % code)
    return 2999, "the update failed (%s)" % text


class CountingReader:
    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def readline(self, *a):
        line = self.raw.readline(*a)
        self.count += len(line)
        return line

    def read(self, *a):
        data = self.raw.read(*a)
        self.count += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self.raw, name)


def make_http_handler(agent):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.counter = CountingReader(self.rfile)
            self.rfile = self.counter

        def finish(self):
            try:
                super().finish()
            finally:
                agent.log(event="closed", via="http", bytes=self.counter.count)

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            headers = {k.lower(): v for k, v in self.headers.items()}
            status, data, rule = agent.answer(self.command, self.path, headers, body, "http")
            action = rule.get("action") if rule else None
            agent.log(event="request", via="http", method=self.command, path=self.path, headers=headers,
                      body=body.decode("utf-8", "replace"), status=status, action=action)
            if action == "exit":
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()
                agent.stop.set()
                return
            if action == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()
                return
            if action == "stall":
                agent.stop.wait()
                self.close_connection = True
                return
            if action == "cut":
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()
                return
            if action == "redirect_loop":
                self.send_response(302)
                self.send_header("Location", self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    return Handler


class HTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def serve_pipe_connection(agent, conn):
    total = 0
    try:
        while True:
            head = recv_exactly(conn, 4)
            if head is None:
                return
            (length,) = struct.unpack("=I", head)
            total += 4
            if length == 0:
                continue
            frame = recv_exactly(conn, length)
            if frame is None:
                return
            total += length
            parts = frame.split(b"\0", 3)
            if len(parts) < 4 or not frame.endswith(b"\0"):
                conn.sendall(struct.pack("=I", 4) + struct.pack("=i", 400))
                continue
            method, path, header_text = (p.decode("utf-8", "replace") for p in parts[:3])
            body = parts[3][:-1]
            headers = {}
            for line in header_text.split("\n"):
                if line:
                    name, _, value = line.partition(":")
                    headers[name.lower()] = value
            status, data, rule = agent.answer(method, path, headers, body, "pipe")
            action = rule.get("action") if rule else None
            agent.log(event="request", via="pipe", method=method, path=path, headers=headers,
                      body=body.decode("utf-8", "replace"), status=status, action=action,
                      frame=frame.hex())
            if action == "reset":
                return
            if action == "stall":
                agent.stop.wait()
                return
            reply = struct.pack("=i", status) + data
            if action == "trailing_nul":
                reply += b"\0"
            if action == "short_pipe_reply":
                reply = reply[: rule.get("short", 2)]
            conn.sendall(struct.pack("=I", len(reply)) + reply)
    except OSError:
        pass
    finally:
        agent.log(event="closed", via="pipe", bytes=total)
        conn.close()


# Longest socket address the program's side takes (its sun_path less the terminator, kept to 103).
MAX_PIPE_NAME = 103


def pipe_address(bundle, tail):
    """Where a pipe listens: the bundle's path and the tail (".<port>.pipe" or ".pipe") when that
    fits a socket address, else "prl-" and the 16 hex digits of the path's 64-bit FNV-1a hash and
    the tail, in $XDG_RUNTIME_DIR (or /tmp when that is unset, relative or too long) — derived as
    the program's Agent::PipeAddress derives it."""
    address = bundle + tail
    if len(address.encode()) <= MAX_PIPE_NAME:
        return address
    value = 14695981039346656037
    for byte in bundle.encode():
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    name = "prl-%016x" % value
    folder = os.environ.get("XDG_RUNTIME_DIR", "")
    if not folder.startswith("/"):
        folder = ""
    while len(folder) > 1 and folder.endswith("/"):
        folder = folder[:-1]
    address = folder + "/" + name + tail
    if not folder or len(address.encode()) > MAX_PIPE_NAME:
        address = "/tmp/" + name + tail
    return address


def listen_pipe(agent, path):
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    try:
        srv.bind(path)
    finally:
        os.umask(old)
    os.chmod(path, 0o600)
    srv.listen(16)

    def loop():
        while not agent.stop.is_set():
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve_pipe_connection, args=(agent, conn), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


def fail(agent, args, started_as_bundle, reason):
    """An Agent that cannot serve ends at once, its reason in <bundle stem>.failed (one line, written
    beside and renamed), in its log and on its standard error: its starter stops waiting and says why."""
    stem = os.path.splitext(args.bundle)[0]
    agent.log(event="failed", pid=os.getpid(), reason=reason)
    try:
        tmp = "%s.failed.%d.tmp" % (stem, os.getpid())
        with open(tmp, "w") as f:
            f.write(reason.replace("\n", " ") + "\n")
        os.rename(tmp, stem + ".failed")
    except OSError:
        pass
    if started_as_bundle:
        quiet(stem)
    print("agent_standin: %s" % reason, file=sys.stderr, flush=True)
    os._exit(1)


def quiet(stem):
    """Started as the Agent, the stand-in writes nothing to the user's terminal: what it would
    print goes to <bundle stem>.out.log."""
    try:
        fd = os.open(stem + ".out.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    except OSError:
        fd = os.open(os.devnull, os.O_WRONLY)
    for target in (1, 2):
        os.dup2(fd, target)
    os.close(fd)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)


def die_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--bundle", help="the Agent application's path, e.g. dir/Agent.app")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--scenario")
    p.add_argument("--log")
    p.add_argument("--no-http", action="store_true")
    p.add_argument("--no-pipe", action="append", default=[], choices=["port", "plain"])
    args, unknown = p.parse_known_args()
    started_as_bundle = not args.bundle
    if not args.bundle:
        here = os.path.abspath(sys.argv[0])
        args.bundle = os.path.dirname(os.path.dirname(os.path.dirname(here)))
        stem = os.path.splitext(args.bundle)[0]
        if not args.scenario and os.path.exists(stem + ".scenario.json"):
            args.scenario = stem + ".scenario.json"
        if not args.log:
            args.log = stem + ".log.jsonl"
    agent = Agent(args)
    # An Agent outlives the program that started it; a test's stand-in ends with its starter.
    if not agent.scenario.get("outlive_parent"):
        die_with_parent()

    try:
        server = HTTPServer(("127.0.0.1", args.port), make_http_handler(agent))
    except OSError:
        # The port is taken: the Agent moves to another, as its port file will say.
        server = HTTPServer(("127.0.0.1", 0), make_http_handler(agent))
    port = server.server_address[1]
    if args.no_http:
        server.server_close()
    else:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    pipes = []
    for which, tail in (("port", ".%d.pipe" % port), ("plain", ".pipe")):
        if which not in args.no_pipe:
            path = pipe_address(args.bundle, tail)
            try:
                pipes.append((path, listen_pipe(agent, path)))
            except OSError as e:
                # The Agent cannot serve: it says why where its starter looks, and ends at once.
                for done, _ in pipes:
                    try:
                        os.unlink(done)
                    except OSError:
                        pass
                fail(agent, args, started_as_bundle, "cannot listen on the pipe %s: %s" % (path, e.strerror or e))

    stem = os.path.splitext(args.bundle)[0]
    try:
        os.unlink(stem + ".failed")  # what an earlier start could not do, this one did
    except OSError:
        pass
    tmp = "%s.dat.%d.tmp" % (stem, os.getpid())
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, stem + ".dat")

    signal.signal(signal.SIGTERM, lambda *a: agent.stop.set())
    options = [o for a in unknown for o in a.split("\n") if o]
    agent.log(event="start", port=port, pid=os.getpid(), arguments=sys.argv[1:], options=options)
    if started_as_bundle:
        quiet(stem)
    else:
        print(port, flush=True)

    idle = agent.scenario.get("idle")
    while not agent.stop.wait(0.2):
        if idle and time.monotonic() - agent.last_request > idle:
            break
    agent.stop.set()
    for path, srv in pipes:
        srv.close()
        try:
            os.unlink(path)
        except OSError:
            pass
    os._exit(0)


if __name__ == "__main__":
    main()

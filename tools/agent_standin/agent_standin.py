#!/usr/bin/env python3
"""A stand-in for the local update Agent, for the Agent client's tests.

Serves HTTP/1.1 on 127.0.0.1 and two named pipes (Unix-domain stream sockets, mode 0600):
  <bundle>.<port>.pipe and <bundle>.pipe
and writes the port into <bundle without its extension>.dat (written beside, then renamed). The
first line of standard output is the port, once everything listens.

GET /agent gives {"version", "pid", "user_id", "authorization", "session"}; every other request
must carry that token in "Authorization" (else 401). A body whose members are not in the tables
of the request kind, or are mistyped, gets 400.

Pipe messages are framed by a 4-byte length (host order). A request is method NUL path NUL
("name:value" LF)* NUL body NUL; a reply is a 4-byte status (host order) and the body.

A scenario (--scenario, JSON) holds rules, tried in order, matched by method and path ("*" at the
end of a path matches any rest):
  {"method": "GET", "path": "/x", "status": 200, "body": <JSON> | "text": "raw",
   "delay": seconds, "count": times (then the rule is spent), "via": "http" | "pipe",
   "action": "reset" | "cut" (half the body, then a reset) | "stall" | "redirect_loop" | "not_json" | "short_pipe_reply" | "trailing_nul",
   "short": bytes of a short pipe reply (default 2)}
and optionally "version", "user_id", "session", "idle" (seconds without a request, then exit).

Log (--log): one JSON object a line: {"event": "request", "via", "method", "path", "headers",
"body", "status"}, {"event": "closed", "via", "bytes"} when a connection ends, and
{"event": "start", "port", "pid"}. Ends on SIGTERM, or when idle.
"""
import argparse
import ctypes
import http.server
import json
import os
import secrets
import signal
import socket
import socketserver
import struct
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


def body_kind(method, path):
    if method not in ("POST", "PUT"):
        return None
    if path.startswith("/register"):
        return REGISTER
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
            return rule.get("status", 200), data, rule
        if method == "GET" and path == "/agent":
            reply = {
                "version": self.scenario.get("version", "1.0.0.1"),
                "pid": os.getpid(),
                "user_id": self.scenario.get("user_id", str(os.geteuid())),
                "authorization": self.token,
                "session": self.scenario.get("session", "standin-session"),
            }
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
        return 404, b'{"error":404}', None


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


def die_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True, help="the Agent application's path, e.g. dir/Agent.app")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--scenario")
    p.add_argument("--log")
    p.add_argument("--no-http", action="store_true")
    p.add_argument("--no-pipe", action="append", default=[], choices=["port", "plain"])
    args = p.parse_args()
    die_with_parent()
    agent = Agent(args)

    server = HTTPServer(("127.0.0.1", args.port), make_http_handler(agent))
    port = server.server_address[1]
    if args.no_http:
        server.server_close()
    else:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    pipes = []
    for which, path in (("port", "%s.%d.pipe" % (args.bundle, port)), ("plain", args.bundle + ".pipe")):
        if which not in args.no_pipe:
            pipes.append((path, listen_pipe(agent, path)))

    stem = os.path.splitext(args.bundle)[0]
    tmp = "%s.dat.%d.tmp" % (stem, os.getpid())
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, stem + ".dat")

    signal.signal(signal.SIGTERM, lambda *a: agent.stop.set())
    agent.log(event="start", port=port, pid=os.getpid())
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

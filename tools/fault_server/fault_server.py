#!/usr/bin/env python3
"""A CDN node that misbehaves on purpose, for tests. Shares no code with the downloader.

    fault_server.py ADDRESS PORT ROOT FAULT

serves files under ROOT like a CDN, answering every request with FAULT:
  ok             the object or the asked range, as a CDN would
  503, 503-ra    503, without or with "Retry-After: 1"
  429, 429-ra    429, likewise
  404            404
  reset          the right headers, half the body, then a connection reset
  short          the right headers, half the body, then a clean close
  flip           the right answer with one byte flipped
  bad-range      206 whose Content-Range starts one byte late
  ignore-range   200 with the whole object, whatever the Range header says
  past           206 from the right offset with 100 bytes more than asked
  stall          the headers, then nothing until the client goes
  trickle        the right headers, then the body at one byte a second
  204            204 No Content, whatever was asked
  206-whole      to a request without a range, 206 with the first half of the object
  endless        200 without a length, then bytes until the client goes
  endless-slow   likewise at 64 KiB a second
  429-long       429 with "Retry-After: 86400"
  slow           the right answer at 20 KB a second
  hold           the right answer at 500 KB a second, and while ROOT/../hold exists nothing at all
                 (not even headers) until it is gone
Every request is logged to ROOT/../fault.log as "<client> <path> <range> <no-cache>". The server
prints "ready" when it listens and stops when its standard input closes.
"""
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, ROOT, FAULT = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
LOG = os.path.join(os.path.dirname(os.path.abspath(ROOT)), "fault.log")
HOLD = os.path.join(os.path.dirname(os.path.abspath(ROOT)), "hold")
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range", "")
        with LOCK, open(LOG, "a") as f:
            f.write("%s %s %s %s\n" % (self.client_address[0], self.path, rng or "-",
                                       self.headers.get("Cache-Control", "-")))
        if FAULT == "hold":
            while os.path.exists(HOLD):
                time.sleep(0.05)
        if FAULT == "204":
            self.send_response(204)
            self.end_headers()
            return
        if FAULT in ("endless", "endless-slow"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = bytes(65536 if FAULT == "endless" else 8192)
            try:
                while True:
                    self.wfile.write(chunk)
                    if FAULT == "endless-slow":
                        self.wfile.flush()
                        time.sleep(0.125)
            except OSError:
                return
        if FAULT in ("503", "503-ra", "429", "429-ra", "429-long", "404"):
            self.send_response(int(FAULT[:3]))
            if FAULT.endswith("-ra"):
                self.send_header("Retry-After", "1")
            if FAULT == "429-long":
                self.send_header("Retry-After", "86400")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(ROOT, self.path.lstrip("/"))
        try:
            data = open(path, "rb").read()
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status, start, body = 200, 0, data
        if rng.startswith("bytes=") and FAULT != "ignore-range":
            first, _, last = rng[6:].partition("-")
            start = int(first)
            end = int(last) if last else len(data) - 1
            body = data[start:end + 1]
            status = 206
        if FAULT == "206-whole" and not rng:
            status, body = 206, data[:len(data) // 2]
        if FAULT == "past":
            body = data[start:start + len(body) + 100]
        if FAULT == "flip" and body:
            body = bytes([body[0] ^ 0x01]) + body[1:]
        self.send_response(status)
        if status == 206:
            shown = start + 1 if FAULT == "bad-range" else start
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown, shown + len(body) - 1, len(data)))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if FAULT == "stall":
            while True:
                time.sleep(1)
                try:
                    self.connection.send(b"")
                except OSError:
                    return
        if FAULT in ("slow", "trickle", "hold"):
            step, pause = {"slow": (2000, 0.1), "trickle": (1, 1), "hold": (50000, 0.1)}[FAULT]
            for i in range(0, len(body), step):
                while FAULT == "hold" and os.path.exists(HOLD):
                    time.sleep(0.05)
                try:
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(pause)
            return
        if FAULT in ("reset", "short"):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if FAULT == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        self.wfile.write(body)


def main():
    server = ThreadingHTTPServer((ADDRESS, PORT), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()

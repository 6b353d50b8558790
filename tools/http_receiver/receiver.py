#!/usr/bin/env python3
"""A loopback HTTP receiver for the telemetry tests.

Listens on 127.0.0.1 (a free port, printed as the first line of standard output), records every
connection and request into a log file and answers by the request's path:

  /status/NNN     status NNN, a short body
  /redirect       302 to /final
  /final          200
  /close          closes the connection without answering
  /stall          reads the request and never answers
  /delay/MS       waits MS milliseconds, then 200
  /geo            204 with "X-Geoip-Country: ZZ"
  /geoset/CASE    200; later requests of /geoip get the geo-lookup answer CASE (see GEO_CASES)
  /geoip          the answer set by /geoset (default: like /geo)
  /files/NAME     the file NAME of --dir, 404 when missing
  anything else   the status given by --status (default 200) with a short body
  CONNECT h:p     recorded, answered 502 and closed (a proxy that refuses)

Log lines (one event each, flushed at once):
  CONN <n>
  REQ <n> <method> <target>
  HDR <n> <name>: <value>
  BODY <n> <hex>
  END <n>
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time

REPLY_BODY = b"receiver-reply-body\n"

# Geo-lookup answers: (status, raw header lines); None closes the connection without answering.
GEO_CASES = {
    "cn": (204, [b"X-Geoip-Region: eu", b"X-Geoip-Country: cn"]),
    "cn-first": (204, [b"X-Geoip-Country: cn", b"X-Geoip-Region: eu"]),
    "sea": (204, [b"X-Geoip-Region: sea", b"X-Geoip-Country: sg"]),
    "eu": (204, [b"X-Geoip-Region:  eu \t", b"X-Geoip-Country: de"]),
    "none": (204, []),
    "200": (200, [b"X-Geoip-Region: eu", b"X-Geoip-Country: de"]),
    "case": (204, [b"x-geoip-country: de", b"X-GEOIP-REGION: eu"]),
    "nul": (204, [b"X-Geoip-Country: d\0e"]),
    "evil": (204, [b"X-Geoip-Region: evil.example/x?", b"X-Geoip-Country: de"]),
    "reset": None,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--dir")
    args = p.parse_args()

    log = open(args.log, "a", buffering=1)
    lock = threading.Lock()
    counter = [0]
    geo_mode = [None]

    def record(line):
        with lock:
            log.write(line + "\n")
            log.flush()

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    sys.stdout.write("%d\n" % srv.getsockname()[1])
    sys.stdout.flush()

    def read_request(f):
        line = f.readline()
        if not line:
            return None
        line = line.decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            h = f.readline()
            if not h:
                return None
            h = h.decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            headers.append((name.strip(), value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = f.read(length) if length else b""
        return line, headers, body

    def answer(conn, status, body=REPLY_BODY, extra=()):
        reason = {200: "OK", 204: "No Content", 302: "Found"}.get(status, "Status")
        if status == 204:
            body = b""
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(body))
        for name, value in extra:
            head += "%s: %s\r\n" % (name, value)
        conn.sendall(head.encode() + b"\r\n" + body)

    def serve(conn):
        with lock:
            counter[0] += 1
            n = counter[0]
        record("CONN %d" % n)
        try:
            if ctx is not None:
                conn = ctx.wrap_socket(conn, server_side=True)
            f = conn.makefile("rb")
            while True:
                req = read_request(f)
                if req is None:
                    return
                line, headers, body = req
                parts = line.split(" ")
                method, target = parts[0], parts[1] if len(parts) > 1 else ""
                record("REQ %d %s %s" % (n, method, target))
                for name, value in headers:
                    record("HDR %d %s: %s" % (n, name, value))
                record("BODY %d %s" % (n, body.hex()))
                record("END %d" % n)
                path = target.split("?")[0]
                if method == "CONNECT":
                    answer(conn, 502)
                    return
                if path == "/close":
                    return
                if path == "/stall":
                    time.sleep(3600)
                    return
                if path == "/redirect":
                    answer(conn, 302, extra=[("Location", "/final")])
                elif path == "/final":
                    answer(conn, 200)
                elif path == "/geo" or (path == "/geoip" and geo_mode[0] is None):
                    answer(conn, 204, extra=[("X-Geoip-Country", "ZZ")])
                elif path.startswith("/geoset/"):
                    geo_mode[0] = path[len("/geoset/"):]
                    answer(conn, 200)
                elif path == "/geoip":
                    case = GEO_CASES.get(geo_mode[0], (404, []))
                    if case is None:
                        return
                    status, lines = case
                    reason = b"No Content" if status == 204 else b"Status"
                    head = b"HTTP/1.1 %d %s\r\nContent-Length: 0\r\n" % (status, reason)
                    conn.sendall(head + b"".join(l + b"\r\n" for l in lines) + b"\r\n")
                elif path.startswith("/files/") and args.dir:
                    name = os.path.basename(path[len("/files/"):])
                    try:
                        with open(os.path.join(args.dir, name), "rb") as fh:
                            data = fh.read()
                        answer(conn, 200, data, [("Content-Type", "application/x-ns-proxy-autoconfig")])
                    except OSError:
                        answer(conn, 404)
                elif path.startswith("/status/"):
                    answer(conn, int(path[len("/status/"):]))
                elif path.startswith("/delay/"):
                    time.sleep(int(path[len("/delay/"):]) / 1000.0)
                    answer(conn, 200)
                else:
                    answer(conn, args.status)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        os._exit(0)

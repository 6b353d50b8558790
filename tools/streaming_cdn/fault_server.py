#!/usr/bin/env python3
"""A loopback HTTP server for the streaming tests: files with byte ranges, and the faults a real
CDN does not make. Prints its port as the first line of standard output. The first path segment
chooses the behaviour; the rest names a file of --dir:

  /ok/NAME        the file, honouring one "Range: bytes=a-b" (206) or whole (200)
  /short/NAME     like /ok, one byte short (a consistent, shorter answer)
  /flip/NAME      like /ok, with the first byte of the body changed
  /whole/NAME     200 and the whole file, whatever the Range asks
  /status/NNN/..  status NNN, a short body
  /stall/..       reads the request and never answers
  /loop/N         302 to /loop/N+1, without end
  /tofile/..      302 to a file:// URL
  /cookie/NAME    like /ok, but 403 unless a Cookie header came
  /length/TEXT    200 with "Content-Length: TEXT" and no body (for HEAD requests)

Every request is appended to --log as one line: "<method> <target> | <header>: <value> | ...".
"""
import argparse
import os
import re
import socket
import sys
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    lock = threading.Lock()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    sys.stdout.write("%d\n" % srv.getsockname()[1])
    sys.stdout.flush()

    def answer(conn, status, body=b"", headers=()):
        reason = {200: "OK", 206: "Partial Content", 302: "Found", 403: "Forbidden", 404: "Not Found"}.get(status, "X")
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(body))
        for h in headers:
            head += h + "\r\n"
        conn.sendall(head.encode() + b"\r\n" + body)

    def serve(conn):
        f = conn.makefile("rb")
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                method, target, _ = line.decode("latin-1").split(" ", 2)
                headers = {}
                seen = []
                while True:
                    h = f.readline().decode("latin-1").rstrip("\r\n")
                    if not h:
                        break
                    name, _, value = h.partition(":")
                    headers[name.strip().lower()] = value.strip()
                    seen.append("%s: %s" % (name.strip(), value.strip()))
                n = int(headers.get("content-length", "0") or 0)
                if n:
                    f.read(n)
                with lock:
                    with open(args.log, "a") as log:
                        log.write(" | ".join(["%s %s" % (method, target)] + seen) + "\n")
                parts = target.lstrip("/").split("/", 1)
                kind = parts[0]
                rest = parts[1] if len(parts) > 1 else ""
                if kind == "stall":
                    time.sleep(3600)
                    return
                if kind == "status":
                    answer(conn, int(rest.split("/")[0]), b"status body\n")
                    continue
                if kind == "length":
                    conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n" % rest).encode())
                    continue
                if kind == "loop":
                    n = int(rest) if rest.isdigit() else 0
                    answer(conn, 302, b"", ["Location: /loop/%d" % (n + 1)])
                    continue
                if kind == "tofile":
                    answer(conn, 302, b"", ["Location: file:///etc/hostname"])
                    continue
                if kind == "cookie" and "cookie" not in headers:
                    answer(conn, 403, b"no cookie\n")
                    continue
                path = os.path.join(args.dir, rest)
                if not rest or ".." in rest.split("/") or not os.path.isfile(path):
                    answer(conn, 404, b"missing\n")
                    continue
                with open(path, "rb") as fh:
                    data = fh.read()
                m = re.match(r"bytes=(\d+)-(\d+)$", headers.get("range", ""))
                if kind == "whole" or not m:
                    answer(conn, 200, data)
                    continue
                a, b = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
                if a >= len(data):
                    answer(conn, 416, b"")
                    continue
                body = data[a:b + 1]
                if kind == "short":
                    body = body[:-1]
                    b -= 1
                if kind == "flip" and body:
                    body = bytes([body[0] ^ 0x55]) + body[1:]
                answer(conn, 206, body, ["Content-Range: bytes %d-%d/%d" % (a, b, len(data))])
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()

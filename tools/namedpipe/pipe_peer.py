#!/usr/bin/env python3
"""A peer of the length-prefixed pipe protocol on a Unix-domain socket, written from the wire format:
each message is a 4-byte little-endian length and that many bytes.

  pipe_peer.py server PATH   answers every message m with b"re:" + m; a message b"cut" is answered
                             with a length of 1000 and 10 bytes, then the connection is closed;
                             ends after its first connection closes
  pipe_peer.py client PATH   sends a message of length 0, then b"hello" with its length written one
                             byte at a time, and prints the reply
"""
import os
import socket
import struct
import sys
import time


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def serve(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # Bound and listening under another name first: once PATH is there, connecting to it works.
    staging = path + ".bind"
    listener.bind(staging)
    listener.listen(1)
    os.rename(staging, path)
    conn, _ = listener.accept()
    while True:
        header = read_exactly(conn, 4)
        if header is None:
            break
        (length,) = struct.unpack("<I", header)
        message = read_exactly(conn, length) if length else b""
        if message is None:
            break
        if length == 0:
            continue
        if message == b"cut":
            conn.sendall(struct.pack("<I", 1000) + b"x" * 10)
            break
        reply = b"re:" + message
        conn.sendall(struct.pack("<I", len(reply)) + reply)
    conn.close()
    listener.close()


def client(path):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    conn.sendall(struct.pack("<I", 0))
    frame = struct.pack("<I", 5) + b"hello"
    for i in range(4):
        conn.sendall(frame[i:i + 1])
        time.sleep(0.05)
    conn.sendall(frame[4:])
    (length,) = struct.unpack("<I", read_exactly(conn, 4))
    sys.stdout.write(read_exactly(conn, length).decode())
    conn.close()


if __name__ == "__main__":
    {"server": serve, "client": client}[sys.argv[1]](sys.argv[2])

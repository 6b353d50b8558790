"""What the bench scripts need of loopback: a free port, and a wait for a server to listen."""
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(address, port, process, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end and process.poll() is None:
        with socket.socket() as s:
            if s.connect_ex((address, port)) == 0:
                return True
        time.sleep(0.05)
    return False

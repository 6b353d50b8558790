#!/usr/bin/env python3
"""A large file's resume when the part kept from the killed run is damaged, against nginx on loopback:

  tools/vesk_driver update of a build of one file of SIZE MiB (default 512), killed with SIGKILL once
  about half of it is on disk; the kept part (the bytes on disk that are the file's own) then damaged
  at 20, 50 and 80 % of its length, one byte flipped or 4 KiB zeroed; then run again to its end.

    bench/resume_damage.py [BUILD_DIR] [--size MIB] [--kinds blocks-hashes,blocks,plain]

Kinds: "blocks-hashes" block-encoded with each block's decoded MD5 in its header ("b:{16K*=z,ich}"),
"blocks" block-encoded without them ("b:{16K*=z}"), "plain" one plain stream ("n"). Each kind's
killed state is kept aside and every row starts from a copy of it, so the rows of a kind share one
kill. A row without damage shows what the resume itself costs.

Prints per row the rerun's result, whether the folder is the build's byte for byte, the body bytes
nginx sent the rerun (its access log) and the aim: the bytes missing after the kill, the damaged
blocks (16 KiB each; none for a file without block hashes, whose kept part nothing can check bit by
bit) and 64 MiB. Not run by the tests.
"""
import argparse
import filecmp
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from loopback import free_port, wait_listening

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = 16 << 10
SLACK = 64 << 20
CHUNK = 4 << 10
KINDS = {"blocks-hashes": ["--content-hashes", "1"], "blocks": [], "plain": ["--unblocked-from", "1048576"]}


class Nginx:
    def __init__(self, work, root, rate):
        self.work, self.port = work, free_port()
        self.log = os.path.join(work, "access.log")
        with open(os.path.join(work, "nginx.conf"), "w") as conf:
            conf.write("daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log;\n"
                       "events { worker_connections 256; }\n"
                       "http { log_format t '$request $status $body_bytes_sent'; access_log %s t;"
                       " client_body_temp_path %s/b; proxy_temp_path %s/p;"
                       " fastcgi_temp_path %s/f; uwsgi_temp_path %s/u; scgi_temp_path %s/s;\n"
                       "  server { listen 127.0.0.2:%d; root %s; limit_rate %s; } }\n"
                       % (work, work, self.log, work, work, work, work, work, self.port, root, rate))
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", work + "/nginx.conf"])
        if not wait_listening("127.0.0.2", self.port, self.process):
            self.stop()
            raise SystemExit("nginx did not start")

    def lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def settled(self):
        """The log once it has stopped growing (nginx logs a request after its last byte)."""
        seen = self.lines()
        while True:
            time.sleep(0.5)
            now = self.lines()
            if now == seen:
                return now
            seen = now

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def body_bytes(lines):
    return sum(int(line.rsplit(" ", 1)[1]) for line in lines if line.rsplit(" ", 1)[-1].isdigit())


def kept_runs(path, source):
    """The runs of the file at path that hold the source's bytes at the same place, in CHUNK steps."""
    runs = []
    with open(path, "rb") as a, open(source, "rb") as b:
        offset = 0
        while True:
            x = a.read(1 << 20)
            if not x:
                break
            y = b.read(len(x))
            for i in range(0, len(x), CHUNK):
                if x[i:i + CHUNK] == y[i:i + CHUNK]:
                    at = offset + i
                    n = min(CHUNK, len(x) - i)
                    if runs and runs[-1][1] == at:
                        runs[-1][1] = at + n
                    else:
                        runs.append([at, at + n])
            offset += len(x)
    return runs


def place(runs, fraction):
    """The file offset that lies this fraction through the kept bytes."""
    total = sum(e - s for s, e in runs)
    want = int(total * fraction)
    for s, e in runs:
        if want < e - s:
            return s + want
        want -= e - s
    return runs[-1][1] - 1


def same_tree(a, b):
    names = lambda top: sorted(os.path.relpath(os.path.join(d, n), top) for d, _, ns in os.walk(top) for n in ns)
    if names(a) != names(b):
        return False
    return all(filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in names(a))


class World:
    def __init__(self, work, driver, kind, size):
        self.work, self.driver, self.kind, self.size = work, driver, kind, size
        self.src = os.path.join(work, "src")
        os.makedirs(self.src)
        rng = random.Random(91)
        with open(os.path.join(self.src, "large.bin"), "wb") as f:
            for _ in range(size // (64 << 20)):
                f.write(rng.randbytes(64 << 20))
            f.write(rng.randbytes(size % (64 << 20)))
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "cdn_tree", "write_cdn_tree.py"), "build",
                        work + "/root", "tpr/product", "--archives", "1", "--patch-archives", "0", "--from", self.src,
                        "--tags", "Linux:1"] + KINDS[kind], check=True, stdout=subprocess.DEVNULL)
        self.install, self.storage = work + "/install", work + "/storage"

    def command(self, nginx):
        return [self.driver, "--storage", self.storage, "--versions", self.work + "/root/versions",
                "--cdns", self.work + "/root/cdns", "--region", "xx",
                "--host", "http://cdn.test:%d/" % nginx.port, "--resolve", "cdn.test=127.0.0.2",
                "update", self.install, "Linux"]

    def on_disk(self):
        try:
            st = os.stat(self.install + "/large.bin")
        except FileNotFoundError:
            return 0
        return min(st.st_size, st.st_blocks * 512)


def drive(command, log, stop=None):
    """Runs the driver to its end, or kills it with SIGKILL once stop() holds; its status."""
    with open(log, "ab") as out:
        p = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        try:
            end = time.monotonic() + 1800
            while p.poll() is None and time.monotonic() < end:
                if stop is not None and stop():
                    p.send_signal(signal.SIGKILL)
                    break
                time.sleep(0.01)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
        return p.returncode


def damage(path, offset, how):
    """Flips the byte at offset or zeroes the 4 KiB around it; the blocks it touched."""
    with open(path, "r+b") as f:
        if how == "flip":
            f.seek(offset)
            b = f.read(1)
            f.seek(offset)
            f.write(bytes([b[0] ^ 0x01]))
            return [offset // BLOCK]
        offset -= offset % CHUNK
        f.seek(offset)
        f.write(b"\0" * CHUNK)
        return sorted({offset // BLOCK, (offset + CHUNK - 1) // BLOCK})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", type=int, default=512, help="MiB")
    ap.add_argument("--kinds", default="blocks-hashes,blocks,plain")
    ap.add_argument("--rate", default="48m", help="nginx's limit_rate per connection")
    args = ap.parse_args()
    driver = os.path.join(os.path.abspath(args.build), "tools", "vesk_driver", "vesk_driver")
    if not os.access(driver, os.X_OK):
        raise SystemExit("no %s (build the vesk_driver target)" % driver)
    size = args.size << 20
    rows = []
    for kind in args.kinds.split(","):
        work = tempfile.mkdtemp(prefix="bench-resume-damage-")
        nginx = None
        try:
            world = World(work, driver, kind, size)
            nginx = Nginx(work, work + "/root", args.rate)
            log = work + "/driver.log"
            if drive(world.command(nginx), log, lambda: world.on_disk() >= size // 2) != -signal.SIGKILL:
                raise SystemExit("%s: the driver ended before half of the file was on disk" % kind)
            source = world.src + "/large.bin"
            runs = kept_runs(world.install + "/large.bin", source)
            kept = sum(e - s for s, e in runs)
            print("%s: killed with %d of %d bytes kept (%d runs)" % (kind, kept, size, len(runs)), flush=True)
            shutil.copytree(world.install, work + "/killed-install")
            shutil.copytree(world.storage, work + "/killed-storage")
            for fraction, how in [(None, None)] + [(f, h) for f in (0.2, 0.5, 0.8) for h in ("flip", "zero")]:
                shutil.rmtree(world.install)
                shutil.rmtree(world.storage)
                shutil.copytree(work + "/killed-install", world.install)
                shutil.copytree(work + "/killed-storage", world.storage)
                blocks = []
                if fraction is not None:
                    blocks = damage(world.install + "/large.bin", place(runs, fraction), how)
                before = len(nginx.settled())
                status = drive(world.command(nginx), log)
                fetched = body_bytes(nginx.settled()[before:])
                exact = same_tree(world.install, world.src)
                damaged = len(blocks) * BLOCK if kind == "blocks-hashes" else 0
                aim = size - kept + damaged + SLACK
                row = (kind, "none" if how is None else "%s at %d %%" % (how, fraction * 100), status, exact,
                       fetched, aim)
                rows.append(row)
                print("  %-13s %-12s result %s  exact %-5s fetched %11d  aim %11d  %s" % (
                    row + ("met" if status == 0 and exact and fetched <= aim else "MISSED",)), flush=True)
        finally:
            if nginx:
                nginx.stop()
            shutil.rmtree(work, ignore_errors=True)
    print("\n| kind | damage | result | exact | fetched MiB | aim MiB | |\n|---|---|---|---|---|---|---|")
    for kind, what, status, exact, fetched, aim in rows:
        print("| %s | %s | %s | %s | %.1f | %.1f | %s |" % (kind, what, status, "yes" if exact else "NO",
                                                         fetched / 2**20, aim / 2**20,
                                                         "met" if status == 0 and exact and fetched <= aim
                                                         else "missed"))
    return 0 if all(r[2] == 0 and r[3] and r[4] <= r[5] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A fresh install from two CDN nodes, one of them trickling, against the healthy node alone, same run:

  healthy    tools/vesk_driver update of a 2,000-file build (20 archives of 100 files) into fresh
             folders, its host resolving to nginx alone
  trickling  the same, its host resolving to a node that sends the right headers and then a byte a
             second (tools/fault_server, asked first) and to the same nginx

    bench/update_trickle.py [BUILD_DIR] [ROUNDS]

Each round runs one of each, alternating, with the driver's default 60 s low-speed rule. Prints every
time, the medians, and the check: the trickling install within 1.5 times the healthy one plus one
60 s time-out when the trickling node was asked anything. Not run by the tests.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from loopback import free_port, wait_listening

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 60.0


def lines(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def main():
    build_dir = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    driver = os.path.join(build_dir, "tools", "vesk_driver", "vesk_driver")
    if not os.access(driver, os.X_OK):
        raise SystemExit("no %s (build the vesk_driver target)" % driver)
    work = tempfile.mkdtemp(prefix="bench-update-trickle-")
    processes = []
    try:
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "cdn_tree", "write_cdn_tree.py"), "build",
                        work + "/root", "tpr/product", "--archives", "20", "--patch-archives", "0", "--files", "100",
                        "--loose", "2"], check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        with open(work + "/nginx.conf", "w") as conf:
            conf.write("daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log;\n"
                       "events { worker_connections 256; }\n"
                       "http { log_format t '$msec $request'; access_log %s/access.log t;"
                       " client_body_temp_path %s/b; proxy_temp_path %s/p;"
                       " fastcgi_temp_path %s/f; uwsgi_temp_path %s/u; scgi_temp_path %s/s;\n"
                       "  server { listen 127.0.0.2:%d; root %s/root; } }\n" % ((work,) * 8 + (port, work)))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", work + "/nginx.conf"])
        processes.append(nginx)
        # The fault server ends when its standard input closes.
        faulty = subprocess.Popen(["python3", os.path.join(ROOT, "tools", "fault_server", "fault_server.py"),
                                   "127.0.0.3", str(port), work + "/root", "trickle"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        processes.append(faulty)
        if not wait_listening("127.0.0.2", port, nginx) or not wait_listening("127.0.0.3", port, faulty):
            raise SystemExit("the nodes did not start")

        def first_request_after(moment):
            """The time of nginx's first logged request after moment (wall clock), or None."""
            try:
                with open(work + "/access.log") as f:
                    times = [float(line.split()[0]) for line in f]
            except FileNotFoundError:
                return None
            later = [t for t in times if t > moment]
            return min(later) if later else None

        def install(name, addresses):
            for d in ("storage-", "install-"):
                shutil.rmtree(work + "/" + d + name, ignore_errors=True)
            install.wall = time.time()
            start = time.monotonic()
            r = subprocess.run([driver, "--storage", work + "/storage-" + name,
                                "--versions", work + "/root/versions", "--cdns", work + "/root/cdns",
                                "--region", "xx", "--host", "http://cdn.test:%d/" % port,
                                "--resolve", "cdn.test=" + addresses,
                                "update", work + "/install-" + name, "OSX enUS"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.monotonic() - start
            if r.returncode != 0:
                raise SystemExit("%s install failed: %d" % (name, r.returncode))
            return elapsed

        healthy, trickling, asked, rest = [], [], [], []
        for n in range(rounds):
            healthy.append(install("healthy", "127.0.0.2"))
            before = lines(work + "/fault.log")
            trickling.append(install("trickling", "127.0.0.3,127.0.0.2"))
            asked.append(lines(work + "/fault.log") - before)
            # nginx logs a request once answered: its first line dates about when the time-out let go.
            first = first_request_after(install.wall)
            rest.append(install.wall + trickling[-1] - first if first else float("nan"))
            print("round %d: healthy %.2f s, trickling %.2f s (%d requests to the trickling node; the healthy node's "
                  "first answer at %.2f s, then %.2f s more), load %.1f" %
                  (n, healthy[-1], trickling[-1], asked[-1], trickling[-1] - rest[-1], rest[-1],
                   os.getloadavg()[0]), flush=True)
        h, t = statistics.median(healthy), statistics.median(trickling)
        allowed = 1.5 * h + (TIMEOUT if max(asked) > 0 else 0.0)
        print("healthy median %.3f s; trickling median %.3f s; allowed 1.5 x %.3f%s = %.3f s: %s" %
              (h, t, h, " + %.0f" % TIMEOUT if max(asked) > 0 else "", allowed, "met" if t <= allowed else "not met"))
        beside = t - (TIMEOUT if max(asked) > 0 else 0.0)
        print("beside the time-out: %.3f s, %.2f times the healthy install (1.5 allowed)" % (beside, beside / h))
    finally:
        for p in reversed(processes):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

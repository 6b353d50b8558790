#!/usr/bin/env python3
"""The build update's progress accounting, written out on its own: three trackers and the rule of
when the caller is told.

    progress_model.py OPS

OPS holds one operation a line, "<now ns> <op> <arguments>" (sizes in decimal, keys as 32 hex):
    tc P KEY ENC DLTOTAL TOTAL DONE FORCE      track a container file
    tl KEY ENC DEC DLTOTAL TOTAL DOWNLOADED DONE FORCE   track a loose file (priority 0)
    td N / cd N                                track / complete a duplicate loose file
    fp P KEY WRITTEN TOTAL DOWNLOADED TODOWNLOAD    file progress
    mr P KEY ENC DOWNLOADED TODOWNLOAD         make-resident progress
    lm KEY WRITTEN TOTAL DOWNLOADED TODOWNLOAD loose make-resident progress
    rt P KEY ENC PLANNED KEPT                  retry
    lr KEY PLANNED DLTOTAL TOTAL               loose retry
    fc P KEY                                   file complete
After each operation it prints the three sums "written total downloaded toDownload" and 1 when the
caller was told, else 0. Files in flight are keyed on their first 9 bytes; sums wrap at 2^64.
"""
import sys

M = (1 << 64) - 1


class Tracker:
    def __init__(self):
        self.map = {}
        self.wd = self.td = self.dd = self.tdd = self.rd = 0

    def sums(self):
        w = (self.wd + sum(e[0] for e in self.map.values())) & M
        t = (self.td + sum(e[1] for e in self.map.values())) & M
        d = (self.dd + sum(e[2] for e in self.map.values()) + self.rd) & M
        td = (self.tdd + sum(e[3] for e in self.map.values()) + self.rd) & M
        return w, t, d, td

    def complete(self):
        return not self.map and self.wd == self.td


def main():
    trackers = [Tracker(), Tracker(), Tracker()]
    last = 0
    out = []
    for line in open(sys.argv[1]):
        a = line.split()
        if not a:
            continue
        now, op, args = int(a[0]), a[1], a[2:]
        num = lambda i: int(args[i])
        notify_p = None
        if op == "tc":
            t, key, enc, dl, total, done, force = trackers[num(0)], args[1][:18], num(2), num(3), num(4), num(5), num(6)
            if done == 0 and total == enc and not force:
                t.td = (t.td + total) & M
                t.tdd = (t.tdd + dl) & M
            elif total != done:
                t.map[key] = [done, total, 0, (total - done) & M]
            else:
                t.wd = (t.wd + done) & M
                t.td = (t.td + done) & M
        elif op == "tl":
            t = trackers[0]
            key, enc, dec, dl, total, downloaded, done, force = args[0][:18], num(1), num(2), num(3), num(4), num(5), \
                num(6), num(7)
            if force or done != 0 or total != dec:
                if total != done:
                    t.map[key] = [done, dec, 0, (enc - downloaded) & M]
                else:
                    t.wd = (t.wd + done) & M
                    t.td = (t.td + done) & M
            else:
                t.td = (t.td + total) & M
                t.tdd = (t.tdd + dl) & M
        elif op == "td":
            trackers[0].td = (trackers[0].td + num(0)) & M
        elif op == "cd":
            trackers[0].wd = (trackers[0].wd + num(0)) & M
            notify_p = 0
        elif op == "fp":
            p = num(0)
            t, key, prog = trackers[p], args[1][:18], [num(2), num(3), num(4), num(5)]
            if key not in t.map:
                t.td = (t.td - prog[1]) & M
                t.tdd = (t.tdd - prog[3]) & M
            t.map[key] = prog
            notify_p = p
        elif op == "mr":
            p = num(0)
            t, key, dl, tdl = trackers[p], args[1][:18], num(3), num(4)
            e = t.map.get(key)
            if e is not None:
                e[2], e[3] = dl, tdl
                w = max(e[0], (e[1] - tdl + dl) & M)
                if w > e[0]:
                    notify_p = p
                e[0] = w
        elif op == "lm":
            t, key = trackers[0], args[0][:18]
            w, total, dl, tdl = num(1), num(2), num(3), num(4)
            e = t.map.get(key)
            if e is not None:
                e[2], e[3] = dl, tdl
                e[0] = max(e[0], (e[1] + w - total) & M)
            notify_p = 0
        elif op == "rt":
            p = num(0)
            t, key, enc, planned, kept = trackers[p], args[1][:18], num(2), num(3), num(4)
            if key in t.map:
                t.rd = (t.rd + t.map[key][2]) & M
            else:
                t.td = (t.td - enc) & M
                t.tdd = (t.tdd - planned) & M
            t.map[key] = [kept, enc, 0, (enc - kept) & M]
            notify_p = p
        elif op == "lr":
            t, key, planned, dl, total = trackers[0], args[0][:18], num(1), num(2), num(3)
            if key in t.map:
                t.rd = (t.rd + t.map[key][2]) & M
            else:
                t.td = (t.td - total) & M
                t.tdd = (t.tdd - planned) & M
            t.map[key] = [0, total, 0, dl]
            notify_p = 0
        elif op == "fc":
            p = num(0)
            t, key = trackers[p], args[1][:18]
            e = t.map.pop(key, None)
            if e is not None:
                t.wd = (t.wd + e[1]) & M
                t.td = (t.td + e[1]) & M
                t.dd = (t.dd + e[3]) & M
                t.tdd = (t.tdd + e[3]) & M
            notify_p = p
        else:
            raise SystemExit("unknown operation " + op)
        told = 0
        if notify_p is not None and (last == 0 or now - last >= 600000000 or trackers[notify_p].complete()):
            last = now
            told = 1
        out.append(" ".join(" ".join(str(v) for v in t.sums()) for t in trackers) + " %d" % told)
    print("\n".join(out))


if __name__ == "__main__":
    main()

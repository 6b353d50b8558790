#!/usr/bin/env python3
"""An independent model of the setup program's option engine, its own options and the desktop
application's argument lists. Prints seeded random cases with the results the C++ code must give,
as JSON: cmdline_model.py SEED COUNT."""
import json
import random
import re
import sys

BLANK = "\t\n\v\f\r \""
PATTERN = re.compile(rb"--([a-z_-]+)(?:=(.*))?", re.IGNORECASE)

# name: (type, record field)
SETUP = {
    "agentdir": ("s", "agentdir"), "agenterror": ("i", "agenterror"), "clientdir": ("s", "clientdir"),
    "cmdver": ("i", "cmdver"), "crashdelay": ("i", "crashdelay"), "elevated": ("b", "elevated"),
    "error": ("i", "error"), "forceupdate": ("b", "forceupdate"), "game": ("s", "game"),
    "gamepath": ("s", "gamepath"), "installpath": ("s", "installpath"), "lang": ("s", "locale"),
    "locale": ("s", "locale"), "mediadir": ("s", "mediadir"), "metadata": ("s", "metadata"),
    "mode": ("s", "mode"), "patchurl": ("s", "patchurl"), "prldir": ("s", "prldir"),
    "processpath": ("s", "processpath"), "region": ("s", "region"), "selectlang": ("b", "selectlang"),
    "session": ("s", "session"), "setupdir": ("s", "setupdir"), "tomepath": ("s", "tomepath"),
    "transport": ("i", "transport"), "usesystemlang": ("b", "usesystemlang"),
}
SETUP_DEFAULTS = {f: (0 if t == "i" else False if t == "b" else "") for t, f in SETUP.values()}
SETUP_DEFAULTS["transport"] = 2

APP = {n: ("b" if n in ("diskinstall", "encrypted", "install", "torrentinstall") else "s", n)
       for n in ("gamepath", "game", "installlocale", "installregion", "majorinstallver", "diskinstall", "encrypted",
                 "install", "torrentinstall", "runonstartup", "setlanguage", "setregion", "tomepath",
                 "detected-country", "detected-region")}


def trim(text, chars=BLANK):
    return text.strip(chars)


def sanitize(text):
    if "=" not in text:
        return trim(text)
    name, value = text.split("=", 1)
    return trim(name) + "=" + trim(value)


def build_list(entries):
    if len(entries) == 1 and entries[0].startswith("--elevated --"):
        text = entries[0]
        out = []
        pos = 0
        while pos < len(text):
            nxt = text.find("--", pos + 1)
            piece = sanitize(text[pos:] if nxt < 0 else text[pos:nxt])
            if len(piece) > 2:
                out.append(piece)
            if nxt < 0:
                break
            pos = nxt
        return out
    return [sanitize(e) for e in entries]


def parse_value(kind, value):
    """(accepted, parsed value)"""
    v = value.strip('"')
    if kind == "s":
        return (v != "", v)
    if kind == "b":
        return (v == "", True)
    if not re.fullmatch(r"[+-]?[0-9]+", v):
        return (False, None)
    n = int(v)
    if n < -2147483648 or n > 2147483647:
        return (False, None)
    return (True, n)


class Line:
    def __init__(self, vocab, defaults):
        self.vocab = vocab
        self.record = dict(defaults)
        self.active = {}
        self.passthrough = []

    def parse(self, args):
        for a in args:
            m = PATTERN.fullmatch(a.encode("utf-8"))
            if m:
                name = m.group(1).decode()
                if name in self.vocab:
                    kind, field = self.vocab[name]
                    value = m.group(2).decode("utf-8") if m.group(2) is not None else ""
                    ok, parsed = parse_value(kind, value)
                    if ok:
                        self.record[field] = parsed
                        self.active[name] = field
                    continue
            self.passthrough.append(a)

    def set(self, name, value):
        self.record[self.vocab[name][1]] = value
        self.active[name] = self.vocab[name][1]

    def format(self):
        out = []
        for name in sorted(self.active, key=lambda n: n.encode()):
            kind, field = self.vocab[name]
            v = self.record[field]
            if kind == "s":
                out.append("--%s=%s" % (name, v))
            elif kind == "i":
                out.append("--%s=%d" % (name, v))
            elif v:
                out.append("--" + name)
        return out + self.passthrough


def escape(value):
    return value.rstrip("\t \\")


def app_lists(setup, launch):
    def install():
        line = Line(APP, {f: (False if t == "b" else "") for t, f in APP.values()})
        if not launch["clientTool"]:
            line.set("install", True)
            line.set("game", launch["game"])
            line.set("installlocale", launch["locale"])
            if launch["region"]:
                line.set("installregion", launch["region"])
            line.set("torrentinstall", True)
        choices(line)
        if launch["detectedRegion"]:
            line.set("detected-region", launch["detectedRegion"])
        if launch["detectedCountry"]:
            line.set("detected-country", launch["detectedCountry"])
        line.parse(setup.passthrough)
        out = line.format()
        if launch["metadata"]:
            out.append("Client.ExternalMetadata=" + escape(launch["metadata"]))
        return out

    def start():
        line = Line(APP, {f: (False if t == "b" else "") for t, f in APP.values()})
        if not launch["clientTool"]:
            line.set("gamepath", escape(launch["gamepath"]))
            line.set("game", launch["game"])
        choices(line)
        line.parse(setup.passthrough)
        return line.format()

    def choices(line):
        if launch["installContext"]:
            line.set("setlanguage", launch["locale"])
            line.set("runonstartup", "true" if launch["runOnStartup"] else "false")
            if launch["region"]:
                line.set("setregion", launch["region"])
        elif launch["pickedLanguage"]:
            line.set("setlanguage", launch["locale"])

    return install(), start()


VALUES = ["enUS", "deDE", "/tmp/a b", "\"/q uoted\"", "\"\"", "", " ", "x=y", "a--b", "日本", "é\\ ", "tail\\\\",
          "12", "+12", "-2147483648", "2147483647", "2147483648", "-2147483649", "0x10", "12a", " 7", "--", "=",
          "\"5\"", "-", "+", "1 2", "\t3\t", "café"]
NAMES = list(SETUP) + list(APP) + ["LANG", "Lang", "foo", "foo_bar", "x-y", "", "a1", "lang ", " lang", "élan"]


def one_argument(rng):
    name = rng.choice(NAMES)
    if rng.random() < 0.2:
        name = "".join(c.upper() if rng.random() < 0.5 else c for c in name)
    dashes = rng.choice(["--", "--", "--", "-", "", "---", " --", "\"--"])
    form = rng.random()
    if form < 0.3:
        text = dashes + name
    elif form < 0.85:
        sep = rng.choice(["=", "=", " = ", "= ", " =", "=\"", "=="])
        text = dashes + name + sep + rng.choice(VALUES)
    else:
        text = rng.choice(["-x", "plain", "", "\"", "   ", "--", "=", "Client.ExternalMetadata=abc", "--=v"])
    if rng.random() < 0.15:
        text = rng.choice([" ", "\t", "\"", "\n"]) + text + rng.choice([" ", "\t", "\"", "\r\n", ""])
    return text


def one_case(rng):
    if rng.random() < 0.2:
        parts = [one_argument(rng) for _ in range(rng.randint(0, 6))]
        head = "--elevated --" if rng.random() < 0.8 else rng.choice(["--elevated", " --elevated --", "--ELEVATED --"])
        entries = [head + rng.choice(["", " "]).join(parts)]
    else:
        entries = [one_argument(rng) for _ in range(rng.randint(0, 8))]
    setup = Line(SETUP, SETUP_DEFAULTS)
    args = build_list(entries)
    setup.parse(args)
    restart = {"launcher": rng.random() < 0.5, "session": rng.choice(["", "S-1"]), "metadata": rng.choice(["", "{m}"]),
               "locale": rng.choice(["", "frFR"]), "region": rng.choice(["", "EU"]), "elevate": rng.random() < 0.5,
               "processpath": rng.choice(["", "/opt/Parlon Setup.app"])}
    again = Line(SETUP, SETUP_DEFAULTS)
    again.record = dict(setup.record)
    again.active = dict(setup.active)
    again.passthrough = list(setup.passthrough)
    again.set("cmdver", 2)
    for key in ("session", "metadata"):
        if restart[key]:
            again.set(key, restart[key])
    again.set("mode", "launcher" if restart["launcher"] else "setup")
    if setup.record["installpath"]:
        again.set("installpath", setup.record["installpath"])
    if restart["locale"]:
        again.set("locale", restart["locale"])
    if restart["region"]:
        again.set("region", restart["region"])
    if restart["elevate"]:
        again.set("elevated", True)
    if restart["processpath"]:
        again.set("processpath", restart["processpath"])
    launch = {"clientTool": rng.random() < 0.2, "game": rng.choice(["parlon", "parlon_deDE"]),
              "locale": rng.choice(["enUS", "deDE"]), "region": rng.choice(["", "US", "EU"]),
              "installContext": rng.random() < 0.5, "runOnStartup": rng.random() < 0.5,
              "pickedLanguage": rng.random() < 0.5, "detectedCountry": rng.choice(["", "DE"]),
              "detectedRegion": rng.choice(["", "eu"]), "gamepath": rng.choice(["/Apps/Parlon.app", "/a b/ \\\t "]),
              "metadata": rng.choice(["", "{\"k\":1}  ", "eyJ9\\"])}
    install, start = app_lists(setup, launch)
    return {"entries": entries, "args": args, "record": setup.record, "active": sorted(setup.active),
            "passthrough": setup.passthrough, "formatted": setup.format(), "restart": restart,
            "restarted": again.format(), "launch": launch, "install": install, "start": start}


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    json.dump([one_case(rng) for _ in range(count)], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()

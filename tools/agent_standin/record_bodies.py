#!/usr/bin/env python3
"""Bodies of the Agent's records, written from the record tables, with the record a reader must make.

  record_bodies.py records    one JSON line per case: {"record", "case", "body", "result", "expected"}
                              (expected: every field by its JSON key, as the reader must leave it)
  record_bodies.py requests   one JSON line per case: {"kind": "handshake" | "register", "case",
                              "input", "body"} (body: the exact request text)

Each record gets a full body, then every member absent, mistyped and (numbers) out of range, and an
unknown member beside the others. Request bodies are python's sorted, compact json.dumps.
"""
import json
import sys

# Record tables: (JSON key, type, default, sample). Types: text, flag, int32, int64, double, texts.
SAMPLES = {"text": "t\u00e4xt \"q\" \\ /", "flag": True, "int32": -7, "int64": 1 << 40, "double": 0.25,
           "texts": ["a", "\u00df"]}
WRONG = {"text": 5, "flag": 1, "int32": "2", "int64": True, "double": "0.5", "texts": "a"}
RANGE = {"int32": [1e300, 1 << 31, -(1 << 31) - 1], "int64": [1e300, 1 << 63]}
DEFAULTS = {"text": "", "flag": False, "int32": 0, "int64": 0, "double": 0.0, "texts": []}


def members(*rows):
    return [(key, kind, DEFAULTS[kind] if default is None else default) for key, kind, default in rows]


TABLES = {
    "ServerData": members(
        ("install_dir", "text", None), ("local_version", "text", "0.0.0.0"),
        ("current_version", "text", "0.0.0.0"), ("selected_locale", "text", None),
        ("supports_multibox", "flag", None), ("display_locales", "texts", None),
        ("installed_locales", "texts", None), ("playable", "flag", None), ("installed", "flag", None),
        ("needs_rebase", "flag", None), ("last_played", "int64", None),
        ("background_download_available", "flag", None), ("background_download_complete", "flag", None),
        ("update_progress", "double", None), ("download_complete", "flag", None),
        ("patch_application_complete", "flag", None), ("branch", "text", None)),
    "LaunchParameters": members(("relative_path", "text", None), ("relative_path_64", "text", None),
                                ("launch_arguments", "texts", None)),
    "SharedContainerInfo": members(("subpath", "text", None), ("uids", "texts", None)),
    "InstallSystemRequirements": members(("os", "text", None), ("memory", "text", None), ("cpu", "text", None)),
    "EulaInfo": members(("url", "text", None), ("eula", "flag", None), ("error", "int32", None)),
    "TomePathInfo": members(("error", "int32", None), ("tome_path", "text", None), ("tome_dir", "text", None),
                            ("tome_torrent", "text", None)),
    "TomeAuthenticationInfo": members(("url", "texts", None), ("authentication_key", "text", None),
                                      ("error", "int32", None)),
    "RequiredSpaceInfo": members(("size", "int64", None), ("state", "int32", None)),
    "LanguageInfo": members(("list", "texts", None), ("default", "texts", None), ("language", "texts", None),
                            ("error", "int32", None)),
    "InstallPathInfo": members(("default", "text", None), ("dirname", "text", None), ("game_dir", "text", None),
                               ("replace_install", "flag", None), ("warning", "int32", None),
                               ("error", "int32", None)),
    "GameSession": members(("pid", "int32", None), ("launch_path", "text", None)),
}
# A member whose absence or misuse fails the record: nothing after it is read.
REQUIRED = {"LanguageInfo": "list", "GameSession": "pid"}
RESETS = {"EulaInfo", "TomePathInfo", "TomeAuthenticationInfo", "RequiredSpaceInfo", "LanguageInfo",
          "InstallPathInfo"}


def expected_of(record, body, ok):
    out = {}
    for key, kind, default in TABLES[record]:
        out[key] = default
        if ok and key in body:
            value = body[key]
            if kind == "texts":
                out[key] = [v for v in value if isinstance(v, str)]
            else:
                out[key] = value
    if record == "InstallPathInfo":
        space = body.get("required_space_info", {}) if ok else {}
        out["required_space_info"] = {"size": space.get("size", 0), "state": space.get("state", 0)}
    if record == "GameSession":
        arg = body.get("launch_arguments") if ok else None
        out["launch_arguments"] = ([arg if isinstance(arg, str) else ""]) if ok else []
    if record == "ServerData":
        method = body.get("update_method")
        out["update_method"] = {"patch on demand": 0, "client update": 1}.get(method, 2) if isinstance(method, str) else 2
    return out


def full_body(record):
    body = {key: SAMPLES[kind] for key, kind, _ in TABLES[record]}
    if record == "InstallPathInfo":
        body["required_space_info"] = {"size": 123456789012, "state": 3}
    if record == "GameSession":
        body["launch_arguments"] = "--x=1"
    if record == "ServerData":
        body["update_method"] = "client update"
    return body


def record_cases():
    for record, table in TABLES.items():
        required = REQUIRED.get(record)

        def case(name, body, ok=True):
            return {"record": record, "case": name, "body": body, "result": ok, "expected": expected_of(record, body, ok)}

        full = full_body(record)
        yield case("full", full)
        # InstallPathInfo needs its "required_space_info" object, which the table lists apart.
        yield case("empty", {}, required is None and record != "InstallPathInfo")
        yield case("unknown member", dict(full, zz_unknown={"deep": [1]}))
        for key, kind, _ in table:
            absent = {k: v for k, v in full.items() if k != key}
            yield case("absent " + key, absent, key != required)
            wrong = dict(full, **{key: WRONG[kind]})
            # A mistyped member reads as absent; only the required one fails the record.
            yield case("mistyped " + key, dict(wrong), key != required)
            for value in RANGE.get(kind, []):
                yield case("out of range %s %r" % (key, value), dict(full, **{key: value}), key != required)
            if kind == "texts":
                yield case("mixed list " + key, dict(full, **{key: ["x", 1, None, "y"]}))
                only_wrong = dict(full, **{key: [1, 2]})
                yield case("list of numbers " + key, only_wrong, key != required)
        if record == "InstallPathInfo":
            yield case("required space missing", {k: v for k, v in full.items() if k != "required_space_info"}, False)
            yield case("required space a string", dict(full, required_space_info="big"), False)
        if record == "ServerData":
            yield case("update method other text", dict(full, update_method="Client Update"))
            yield case("update method patch on demand", dict(full, update_method="patch on demand"))


def fix_expected(case):
    """Members after a failing required one stay at their (reset) defaults; mistyped ones too."""
    record, body, ok = case["record"], case["body"], case["result"]
    exp = case["expected"]
    for key, kind, default in TABLES[record]:
        if key not in body:
            continue
        value = body[key]
        good = {
            "text": isinstance(value, str),
            "flag": isinstance(value, bool),
            "int32": isinstance(value, (int, float)) and not isinstance(value, bool) and -(1 << 31) <= value < (1 << 31),
            "int64": isinstance(value, (int, float)) and not isinstance(value, bool) and -(1 << 63) <= value < (1 << 63),
            "double": isinstance(value, (int, float)) and not isinstance(value, bool),
            "texts": isinstance(value, list) and (not value or any(isinstance(v, str) for v in value)),
        }[kind]
        if not good or not ok:
            exp[key] = default
        elif kind in ("int32", "int64"):
            exp[key] = int(value)
    return case


def good_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def handshake_body(s):
    body = {}
    if s.get("game_dir"):
        body["game_dir"] = s["game_dir"]
    if s.get("eula"):
        body["eula"] = True
    if s.get("language"):
        languages = [s["language"]] + [l for l in s.get("additional", []) if l != s["language"]]
        body["language"] = languages
    for key in ("selected_locale_audio", "selected_locale", "shortcut", "authentication_key"):
        if s.get(key):
            body[key] = s[key]
    if s.get("finalized"):
        body["finalized"] = True
    if s.get("install_type") == 0:
        body["tome_torrent"] = s.get("source", "")
    elif s.get("install_type") == 1:
        body["tome_path"] = s.get("source", "")
    return dumps(body)


def request_cases():
    odd = "/home/\u00fcser/Sp\u00eble \"neu\"\\\t\n\u0001\u007f\u2028/\U0001F600"
    settings = [
        ("folder and licence", {"game_dir": "/g", "eula": True, "install_type": 2}),
        ("nothing", {"install_type": 2}),
        ("languages repeated", {"language": "deDE", "additional": ["deDE", "frFR", "deDE", "enUS"], "install_type": 2}),
        ("everything torrent", {"game_dir": odd, "eula": True, "language": "enUS", "additional": ["esMX"],
                                "selected_locale_audio": "esMX", "selected_locale": "enUS", "shortcut": "all",
                                "authentication_key": "k\u00e9y", "finalized": True, "install_type": 0,
                                "source": odd}),
        ("disk source", {"install_type": 1, "source": "/media/disc"}),
        ("empty torrent source", {"install_type": 0}),
    ]
    for name, s in settings:
        yield {"kind": "handshake", "case": name, "input": s, "body": handshake_body(s)}
    registers = [
        ("url", {"url": "https://example.invalid/i?a=1&b=\"2\"", "instructions": "", "include_uid": False, "uid": "g"}),
        ("url with uid", {"url": "u", "instructions": "{}", "include_uid": True, "uid": "game\u00e9"}),
        ("instructions", {"url": "", "instructions": dumps({"instructions_patch_url": odd, "install_dir": "/x"}),
                          "include_uid": False, "uid": "g"}),
        ("instructions with uid", {"url": "", "instructions": "{\"b\": 1, \"a\": [true, null]}", "include_uid": True,
                                   "uid": "z"}),
    ]
    for name, r in registers:
        body = {"instructions_url": r["url"]} if r["url"] else json.loads(r["instructions"])
        if r["include_uid"]:
            body["uid"] = r["uid"]
        yield {"kind": "register", "case": name, "input": r, "body": dumps(body)}


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "records"
    cases = (fix_expected(c) for c in record_cases()) if what == "records" else request_cases()
    for c in cases:
        sys.stdout.write(json.dumps(c, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()

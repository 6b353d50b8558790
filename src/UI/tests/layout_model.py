#!/usr/bin/env python3
"""Random screen layouts and the controls the loader must make of them, from this model's own
reading of the layout format. One JSON line per case: {"layout": text, "expected": {...}}.

layout_model.py SEED COUNT
"""
import json
import random
import struct
import sys

TYPES = {"layer": 0, "label": 1, "selector": 2, "image": 3, "button": 4, "checkbox": 5, "listitem": 6,
         "frame": 7, "progress": 8, "status": 9, "link": 10, "radiobutton": 11, "radiobuttonpanel": 12}
SELECTABLE = ("checkbox", "listitem", "radiobutton")

# The string and boolean properties each element type reads (a mistyped one is an error there).
COMMON_STRINGS = ["id", "action", "accessible_name"]
STRINGS = {
    "label": ["text", "face"], "status": ["text", "face"], "link": ["text", "face", "url"],
    "button": ["text", "face"], "checkbox": ["selector", "value"], "listitem": ["selector", "value"],
    "radiobutton": ["selector", "value"],
}
BOOLEANS = {"link": ["visited"], "checkbox": ["checked"], "listitem": ["selected"], "radiobutton": ["selected"],
            "selector": ["multiselect"]}


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Gen:
    def __init__(self, rng):
        self.r = rng

    def coord(self):
        return self.r.choice([self.r.randint(-50, 700), self.r.randint(0, 1200) / 4])

    def size(self):
        return self.r.choice([self.r.randint(0, 300), self.r.randint(0, 800) / 2])

    def ignored(self, kind):
        """A value the loader ignores for a property of the kind."""
        if kind in ("string", "boolean"):
            return self.r.choice([{}, {"x": 1}, [], [1, "a"]])
        return self.r.choice(["7", True, None, {}, {"n": 3}, "x"] + ([] if kind == "number" else [5]))

    def string(self):
        return self.r.choice(["", "a", "ok", "x y", "snow\u2603", "{Key}"])

    def bounds(self, four=True):
        """(JSON value, the numbers the loader takes)."""
        if self.r.random() < 0.1:
            return self.ignored("numbers"), None
        nums = [self.coord(), self.coord(), self.size(), self.size()]
        if not four and self.r.random() < 0.3:
            nums = nums[:self.r.randint(0, 3)]
        value, taken = [], []
        for n in nums:
            while self.r.random() < 0.15:
                value.append(self.r.choice(["s", None, True, [1], {"k": 2}]))
            if isinstance(n, float) and n == int(n) and self.r.random() < 0.5:
                n = int(n)
            value.append(n)
            taken.append(float(n))
        if self.r.random() < 0.2:
            value.append(self.coord())  # a fifth number is not read
        return value, taken


def flip(y, h, height):
    return f32(f32(height - y) - h)


def model_case(rng):
    g = Gen(rng)
    elements = []  # (type, props) of the controls the loader makes, in order
    entries = []
    poison = rng.random() < 0.12
    poisoned = False
    height_value = rng.choice([600, 480.5, 300])
    count = rng.randint(1, 24)
    selector_ids = ["s1", "s2", "s3"]

    for i in range(count):
        if i == 0 and rng.random() < 0.9:
            etype = "frame"
        else:
            etype = rng.choice(list(TYPES) + ["unknown", "bogus"])
        if rng.random() < 0.06:
            entries.append(rng.choice([1, "x", None, [], {}]))
            continue
        props = {}
        info = {"type": etype}
        b, taken = g.bounds(four=False)
        if etype == "frame" and i == 0 and rng.random() < 0.9:
            b = [0, 0, 800, height_value]
            taken = [0.0, 0.0, 800.0, float(height_value)]
        if rng.random() < 0.95:
            props["bounds"] = b
        else:
            taken = None
        info["bounds"] = taken
        # Strings and booleans: valid, ignored, or (once per poisoned layout) mistyped.
        for key in COMMON_STRINGS + STRINGS.get(etype, []):
            roll = rng.random()
            if key == "selector":
                if roll < 0.8:
                    props[key] = rng.choice(selector_ids + ["nowhere", ""])
                elif roll < 0.9:
                    props[key] = g.ignored("string")
                continue
            if key == "id" and etype == "selector" and roll < 0.9:
                props[key] = rng.choice(selector_ids)
                continue
            if roll < 0.6:
                props[key] = g.string()
            elif roll < 0.75:
                props[key] = g.ignored("string")
        for key in ["visible"] + BOOLEANS.get(etype, []):
            roll = rng.random()
            if roll < 0.5:
                props[key] = rng.random() < (0.8 if key == "visible" else 0.5)
            elif roll < 0.6:
                props[key] = g.ignored("boolean")
        # A boolean property that this type does not read never errs.
        if etype == "checkbox" and rng.random() < 0.3:
            props["selected"] = rng.choice([True, 5, None])
        if etype == "radiobutton" and rng.random() < 0.3:
            props["checked"] = rng.choice([True, 5, None])
        roll = rng.random()
        if roll < 0.6:
            props["tab_order"] = rng.choice([0, 1, 2, 3, 5, -1, -5, 2.7, -0.5, 1.0])
        elif roll < 0.7:
            props["tab_order"] = g.ignored("number")
        if etype in SELECTABLE:
            if rng.random() < 0.7:
                ib, _ = g.bounds()
                props["image_bounds"] = ib
            if rng.random() < 0.6:
                lb, _ = g.bounds()
                props["label"] = rng.choice([{"bounds": lb, "text": "t", "color": [1, 0, 0, 1]}, 4, {"text": "only"}])
        poisoned_here = False
        if poison and not poisoned and etype in TYPES and rng.random() < 0.4:
            key = rng.choice(COMMON_STRINGS + STRINGS.get(etype, []) + ["visible"] + BOOLEANS.get(etype, []))
            is_bool = key == "visible" or key in BOOLEANS.get(etype, [])
            props[key] = rng.choice([None, 3, 2.5] + (["yes"] if is_bool else [True, False]))
            poisoned = poisoned_here = True
        member = {etype: props}
        if not poisoned_here and rng.random() < 0.1:
            # A second member: the first in name order decides the type.
            other = rng.choice(["aaa", "zzz"])
            member[other] = {"bounds": [1, 2, 3, 4]}
            if other == "aaa":
                etype = "aaa"
        entries.append(member)
        if etype in TYPES:
            elements.append((etype, props))

    layout = {"screen": entries}
    if rng.random() < 0.05:
        layout["other"] = 1
    text = json.dumps(layout)
    if poisoned:
        return text, {"controls": [], "focus": [], "focused": -1}
    return text, expected(elements)


def num_entries(value):
    if not isinstance(value, list):
        return None
    return [float(v) for v in value if isinstance(v, (int, float)) and not isinstance(v, bool)]


def string_of(props, key, default=""):
    v = props.get(key)
    return v if isinstance(v, str) else default


def bool_of(props, key, default):
    v = props.get(key)
    return v if isinstance(v, bool) else default


def expected(elements):
    controls = []
    for etype, props in elements:
        b = [0.0, 0.0, 0.0, 0.0]
        nums = num_entries(props.get("bounds"))
        if nums is not None:
            for i, n in enumerate(nums[:4]):
                b[i] = f32(n)
        tab = props.get("tab_order")
        tab = int(tab) if isinstance(tab, (int, float)) and not isinstance(tab, bool) else -1
        c = {"type": TYPES[etype], "id": string_of(props, "id"), "bounds": b, "tab": tab,
             "visible": bool_of(props, "visible", True), "selector": -1, "selected": False,
             "etype": etype, "selectorId": string_of(props, "selector"),
             "multi": bool_of(props, "multiselect", False)}
        if etype in SELECTABLE:
            img = [0.0, 0.0, 0.0, 0.0]
            nums = num_entries(props.get("image_bounds"))
            if nums is not None:
                for i, n in enumerate(nums[:4]):
                    img[i] = f32(n)
            img[0] = f32(img[0] + b[0])
            img[1] = f32(img[1] + b[1])
            right = max(f32(b[0] + b[2]), f32(img[0] + img[2]))
            far = max(f32(b[1] + b[3]), f32(img[1] + img[3]))
            if "label" in props:
                lab = props["label"]
                lb = [0.0, 0.0, 0.0, 0.0]
                nums = num_entries(lab.get("bounds")) if isinstance(lab, dict) else None
                if nums is not None:
                    for i, n in enumerate(nums[:4]):
                        lb[i] = f32(n)
                lx, ly = f32(lb[0] + b[0]), f32(lb[1] + b[1])
                right = max(right, f32(lx + lb[2]))
                far = max(far, f32(ly + lb[3]))
            b[2] = f32(right - b[0])
            b[3] = f32(far - b[1])
            key = "checked" if etype == "checkbox" else "selected"
            c["selected"] = bool_of(props, key, False)
        controls.append(c)

    # Selector references, resolved after every element: the last selector of an id wins.
    selectors = {}
    for i, c in enumerate(controls):
        if c["etype"] == "selector":
            selectors[c["id"]] = i
    selection = {}
    for i, c in enumerate(controls):
        if c["etype"] not in ("checkbox", "radiobutton") or not c["selectorId"]:
            continue
        s = selectors.get(c["selectorId"])
        if s is None:
            continue
        c["selector"] = s
        chosen = selection.setdefault(s, [])
        if c["selected"]:
            if not controls[s]["multi"]:
                for j in chosen:
                    controls[j]["selected"] = False
                chosen.clear()
            chosen.append(i)

    # The focus order: before the first entry of an equal or greater order.
    focus = []
    for i, c in enumerate(controls):
        if c["tab"] >= 0:
            at = next((k for k, j in enumerate(focus) if controls[j]["tab"] >= c["tab"]), len(focus))
            focus.insert(at, i)

    # Bottom-up coordinates by the first control's height, cut to an integer.
    if controls:
        height = int(controls[0]["bounds"][3])
        for c in controls[1:]:
            x, y, w, h = c["bounds"]
            c["bounds"] = [x, flip(y, h, float(height)), w, h]
    for c in controls:
        for k in ("etype", "selectorId", "multi"):
            del c[k]
    return {"controls": controls, "focus": focus, "focused": focus[0] if focus else -1}


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    for n in range(count):
        text, exp = model_case(random.Random(seed * 100003 + n))
        print(json.dumps({"layout": text, "expected": exp}))


if __name__ == "__main__":
    main()

"""What a screen reader and a keyboard user need of the window, checked over AT-SPI (the objects of
atspi_probe.py's "objects") and on the display's pixels (pixels.py images of the window).

screen_faults: what one look at a screen shows: every object offers Component; no focused object
is unnamed; descriptions are short; something is focused; a visible caption is the accessible name;
text stands out of its background by 4.5:1.
keyboard_faults: Tab goes over every control, the window's own buttons too, in the order a reader
meets them, and every control shows where the focus is (a change of 3:1 or more around it, over at
least its perimeter).
"""
import time

SHORT = 200  # characters: a description says what precedes, not the whole screen


def is_shortened(name, description):
    """The name is the description shortened in its middle: the description is its whole text."""
    head, cut, tail = name.partition("\u2026")
    return bool(cut) and len(description) > len(name) and description.startswith(head) and description.endswith(tail)
TEXT_CONTRAST = 4.5
FOCUS_CONTRAST = 3.0
BAND = 8  # points each side of a control's edge where its focus indication is looked for
# Roles that hold the window's controls rather than being controls.
CONTAINERS = ("application", "frame", "panel", "filler")
TEXT_ROLES = ("label", "link", "push button", "check box", "radio button")


def luminance(pixel):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = pixel[:3]
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def ratio(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def pixel(image, x, y):
    w, h, rows = image
    if not (0 <= x < w and 0 <= y < h):
        return None
    return tuple(rows[y][4 * x:4 * x + 3])


def text_contrast(image, extents):
    """The text's contrast in a rectangle: its commonest colour (the background) against the colour
    farthest from it in luminance (the glyphs' cores)."""
    x, y, w, h = extents
    counts = {}
    for yy in range(max(0, y), min(image[1], y + h)):
        for xx in range(max(0, x), min(image[0], x + w)):
            p = pixel(image, xx, yy)
            counts[p] = counts.get(p, 0) + 1
    if not counts:
        return None
    background = max(counts, key=counts.get)
    return max(ratio(background, p) for p in counts)


def label(o):
    return "%s %r" % (o["role"], o["name"])


def window_objects(objects):
    """The window's objects: under the first frame, the application itself left out."""
    return [o for o in objects if o["role"] != "application"]


def screen_faults(objects, image):
    return [message for _, message in keyed_faults(objects, image)]


NOTHING_FOCUSED = ("focus",)


def keyed_faults(objects, image):
    """screen_faults with a key each: a contrast fault's is its object's place, the missing focus's
    NOTHING_FOCUSED, None for the rest; a look between two screens shows the keyed ones for a moment."""
    faults = []
    shown = [o for o in window_objects(objects) if "showing" in o["states"]]
    for o in window_objects(objects):
        if not o["component"]:
            faults.append((None, "%s offers no Component" % label(o)))
    focused = [o for o in shown if "focused" in o["states"] and o["role"] not in CONTAINERS]
    if not focused:
        faults.append((NOTHING_FOCUSED, "nothing is focused"))
    for o in shown:
        if "focused" in o["states"] and not o["name"]:
            faults.append((None, "an unnamed %s is focused" % o["role"]))
        if len(o["description"]) > SHORT and not is_shortened(o["name"], o["description"]):
            faults.append((None, "%s has a description of %d characters" % (label(o), len(o["description"]))))
        text = o.get("text")
        # A caption of words is what the object is called; a symbol's name says what it does.
        if text and any(c.isalnum() for c in text) and text != o["name"]:
            faults.append((None, "%s shows %r" % (label(o), text)))
        if image and o["role"] in TEXT_ROLES and "enabled" in o["states"] and o.get("extents") and (text or o["name"]):
            r = text_contrast(image, o["extents"])
            if r is not None and r < TEXT_CONTRAST:
                faults.append((("contrast", o["role"], tuple(o["extents"])), "%s: text contrast %.2f:1" % (label(o), r)))
    return faults


def settled_screen_faults(ask, shoot, alive, deadline=10.0, pause=0.3):
    """screen_faults of a screen that has settled: the focus reaches the reader a moment after the
    controls, and a look taken while the window redraws (the objects read before, the pixels after)
    shows text on a blank background. Looks again until something is focused and every contrast fault
    showed on the same place in the look before; gives None when the program ended or left no objects."""
    end = time.monotonic() + deadline
    before = set()
    while True:
        objects = ask() if alive() else None
        if not isinstance(objects, list):
            return None
        faults = keyed_faults(objects, shoot())
        keys = {k for k, _ in faults if k is not None}
        settled = NOTHING_FOCUSED not in keys and all(k in before for k in keys)
        if settled or time.monotonic() >= end:
            return [message for _, message in faults]
        before = keys
        time.sleep(pause)


def tab_stops(objects):
    """The controls Tab reaches, in reading order: focusable controls, a group's members left to the
    group (the arrows move between them)."""
    stops = []
    for o in window_objects(objects):
        if "focusable" not in o["states"] or "showing" not in o["states"] or o["role"] in CONTAINERS:
            continue
        parent = objects[o["parent"]] if o["parent"] >= 0 else None
        if parent and "focusable" in parent["states"] and parent["role"] not in CONTAINERS:
            continue
        stops.append(o)
    return stops


def key(o):
    return (o["role"], o["name"])


def focused_key(objects):
    for o in window_objects(objects):
        if "focused" in o["states"] and o["role"] not in CONTAINERS:
            return key(o)
    return None


def indication(before, after, extents):
    """Pixels around the control's edge whose colour changed by 3:1 or more, and the perimeter."""
    x, y, w, h = extents
    changed = 0
    for yy in range(y - BAND, y + h + BAND):
        for xx in range(x - BAND, x + w + BAND):
            if x + BAND <= xx < x + w - BAND and y + BAND <= yy < y + h - BAND:
                continue
            a, b = pixel(before, xx, yy), pixel(after, xx, yy)
            if a and b and a != b and ratio(a, b) >= FOCUS_CONTRAST:
                changed += 1
    return changed, 2 * (w + h)


class Abandoned(Exception):
    """The screen changed under the walk: nothing can be said of it."""


def keyboard_faults(ask, press, shoot, same_screen, settle=0.3, deadline=5.0):
    """Tab pressed once per stop (press("Tab")), the focus read over AT-SPI (ask() gives the
    objects) and the window shot (shoot()) at each. Raises Abandoned when same_screen() turns false."""
    objects = ask()
    stops = tab_stops(objects)
    # No control for a moment is a screen drawing its controls, or one that is going away.
    end = time.monotonic() + deadline
    while not stops and time.monotonic() < end:
        if not same_screen():
            raise Abandoned()
        time.sleep(0.05)
        objects = ask()
        stops = tab_stops(objects)
    start = focused_key(objects)
    names = [key(o) for o in stops]
    if not stops:
        if not same_screen():
            raise Abandoned()
        return ["no control can take the focus"]
    if start not in names:
        return ["the focused object %s is not among the controls %s" % (start, names)]
    at = names.index(start)
    expected = names[at + 1:] + names[:at + 1]
    extents = {key(o): o["extents"] for o in stops}
    time.sleep(settle)
    shots = [(start, shoot())]
    seen = []
    for _ in expected:
        before = seen[-1] if seen else start
        press("Tab")
        end = time.monotonic() + deadline
        now = None
        while time.monotonic() < end:
            if not same_screen():
                raise Abandoned()
            objects = ask()
            now = focused_key(objects)
            # A focus on a control the walk did not start with, and controls that are not those it
            # started with, is a new screen under the same name (a progress bar giving way to a
            # button): the walk says nothing of it.
            if now is not None and now not in names and [key(o) for o in tab_stops(objects)] != names:
                raise Abandoned()
            # No focused object for a moment is a screen redrawing its controls: read again.
            if (now is not None and now != before) or len(names) == 1:
                break
            time.sleep(0.05)
        time.sleep(settle)
        seen.append(now)
        shots.append((now, shoot()))
    faults = []
    if seen != expected:
        faults.append("Tab went %s, the reading order is %s" % (seen, expected))
        return faults
    for i in range(len(shots) - 1):
        focused, image = shots[i]
        other = shots[i + 1][1]
        if focused is None or image is None or other is None or len(names) == 1:
            continue
        changed, perimeter = indication(image, other, extents[focused])
        if changed < perimeter:
            faults.append("%s %r shows no focus (%d of %d points change by 3:1)" % (focused + (changed, perimeter)))
    return faults

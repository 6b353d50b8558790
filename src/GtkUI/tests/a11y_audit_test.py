"""The accessibility audit on screens made to fail: each kind of fault it looks for, planted in a
small screen of synthetic objects and pixels, is found, and the same screen without it passes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import a11y_audit  # noqa: E402

WIDTH, HEIGHT = 120, 60
WHITE, BLACK, LIGHT = (255, 255, 255), (0, 0, 0), (235, 235, 235)


def image(fill=WHITE, boxes=()):
    """A WIDTH x HEIGHT RGBA image of one colour with (x, y, w, h, colour) boxes painted over it."""
    rows = [bytearray(bytes(fill) + b"\xff") * WIDTH for _ in range(HEIGHT)]
    for x, y, w, h, colour in boxes:
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                rows[yy][4 * xx:4 * xx + 4] = bytes(colour) + b"\xff"
    return (WIDTH, HEIGHT, rows)


def obj(role, name, parent=0, states=("showing", "enabled", "focusable"), extents=(10, 10, 40, 20), **more):
    o = {"role": role, "name": name, "parent": parent, "states": list(states), "description": "",
         "component": True, "extents": list(extents), "text": name if role in a11y_audit.TEXT_ROLES else ""}
    o.update(more)
    return o


def screen(**install):
    """An application, its frame and two buttons, Install focused; install overrides the Install
    button's fields."""
    return [
        {"role": "application", "name": "setup", "parent": -1, "states": [], "description": "",
         "component": True, "extents": None},
        obj("frame", "Setup", parent=0, states=("showing",), extents=(0, 0, WIDTH, HEIGHT)),
        dict(obj("push button", "Install", parent=1, states=("showing", "enabled", "focusable", "focused"),
                 extents=(10, 20, 40, 20)), **install),
        obj("push button", "Quit", parent=1, extents=(70, 20, 40, 20)),
    ]


# Black captions on white: the contrast holds.
CAPTIONS = image(boxes=[(20, 25, 20, 8, BLACK), (80, 25, 20, 8, BLACK)])


class ScreenFaults(unittest.TestCase):
    def test_a_sound_screen_has_none(self):
        self.assertEqual(a11y_audit.screen_faults(screen(), CAPTIONS), [])

    def test_each_kind_of_fault_is_found(self):
        long_text = "x" * (a11y_audit.SHORT + 1)
        cases = [
            ("no Component", screen(component=False), CAPTIONS, "offers no Component"),
            ("focused without a name", screen(name="", text=""), CAPTIONS, "an unnamed push button is focused"),
            ("long description", screen(description=long_text), CAPTIONS, "has a description of"),
            ("caption is not the name", screen(text="Install now"), CAPTIONS, "shows 'Install now'"),
            ("faint text", screen(), image(boxes=[(20, 25, 20, 8, LIGHT), (80, 25, 20, 8, BLACK)]),
             "text contrast"),
        ]
        for what, objects, pixels, expected in cases:
            with self.subTest(what):
                faults = a11y_audit.screen_faults(objects, pixels)
                self.assertTrue(any(expected in f for f in faults), faults)

    def test_nothing_focused_is_found(self):
        objects = screen()
        objects[2]["states"].remove("focused")
        self.assertIn("nothing is focused", a11y_audit.screen_faults(objects, CAPTIONS))


class FakeWindow:
    """Tab moves the focus through order (names of the screen's buttons); each focused button is drawn
    with a ring of ring_colour around it."""

    def __init__(self, order, ring_colour=BLACK):
        self.objects = screen()
        self.order = order
        self.at = 0
        self.ring_colour = ring_colour

    def buttons(self):
        return {o["name"]: o for o in self.objects if o["role"] == "push button"}

    def ask(self):
        for name, o in self.buttons().items():
            states = [s for s in o["states"] if s != "focused"]
            if name == self.order[self.at]:
                states.append("focused")
            o["states"] = states
        return self.objects

    def press(self, key):
        assert key == "Tab"
        self.at = (self.at + 1) % len(self.order)

    def shoot(self):
        x, y, w, h = self.buttons()[self.order[self.at]]["extents"]
        ring = 3
        boxes = [(x - ring, y - ring, w + 2 * ring, h + 2 * ring, self.ring_colour), (x, y, w, h, WHITE)]
        return image(boxes=boxes)


class KeyboardFaults(unittest.TestCase):
    def walk(self, window):
        return a11y_audit.keyboard_faults(window.ask, window.press, window.shoot, lambda: True, settle=0,
                                          deadline=0.2)

    def test_a_sound_walk_has_none(self):
        self.assertEqual(self.walk(FakeWindow(["Install", "Quit"])), [])

    def test_each_kind_of_fault_is_found(self):
        cases = [
            ("Tab skips a control", FakeWindow(["Install"]), "Tab went"),
            ("focus without a visible ring", FakeWindow(["Install", "Quit"], ring_colour=WHITE), "shows no focus"),
        ]
        for what, window, expected in cases:
            with self.subTest(what):
                faults = self.walk(window)
                self.assertTrue(any(expected in f for f in faults), faults)

    def test_controls_that_change_under_the_walk_abandon_it(self):
        window = FakeWindow(["Install", "Quit"])
        press = window.press

        def press_and_replace(key):
            press(key)
            window.objects[3]["name"] = "Continue"
            window.order = ["Install", "Continue"]
        window.press = press_and_replace
        with self.assertRaises(a11y_audit.Abandoned):
            self.walk(window)

    def test_no_control_or_a_focus_outside_them_is_found(self):
        window = FakeWindow(["Install", "Quit"])
        for o in window.objects:
            o["states"] = [s for s in o["states"] if s != "focusable"]
        self.assertEqual(self.walk(window), ["no control can take the focus"])
        window = FakeWindow(["Install", "Quit"])
        window.objects[2]["states"].remove("focusable")
        self.assertTrue(self.walk(window)[0].startswith("the focused object"))


if __name__ == "__main__":
    unittest.main()

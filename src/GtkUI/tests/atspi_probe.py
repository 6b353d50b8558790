#!/usr/bin/python3
"""An assistive client for the shell's tests: reads the program's accessibility tree over AT-SPI
and presses its controls, one JSON command a line on standard input, one JSON answer a line out.

  {"op": "tree"}                        the window's accessible tree
  {"op": "focused"}                     the focused object (role, name) or null
  {"op": "press", "role": R, "name": N} the first such object's first action; true when done
  {"op": "objects"}                     every object of the window in reading order (depth first):
                                        role, name, description, states, text, its parent's
                                        index, whether it offers Component and its extents
                                        within the window

atspi_probe.py APPLICATION_NAME [PID]     (with PID, only that process's application of the name)
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = sys.argv[1]
PID = int(sys.argv[2]) if len(sys.argv) > 2 else None


def application(deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == APP and (PID is None or app.get_process_id() == PID):
                return app
        time.sleep(0.2)
    return None


def node(acc, depth=0):
    states = acc.get_state_set()
    out = {
        "role": acc.get_role_name(),
        "name": acc.get_name() or "",
        "description": acc.get_description() or "",
        "states": sorted(Atspi.StateType(s).value_nick for s in states.get_states()),
    }
    value = acc.get_value_iface()
    if value is not None:
        out["value"] = value.get_current_value()
    text = acc.get_text_iface()
    if text is not None:
        out["text"] = text.get_text(0, -1)
    action = acc.get_action_iface()
    if action is not None:
        out["actions"] = [action.get_action_name(i) for i in range(action.get_n_actions())]
    if depth < 12:
        out["children"] = [node(c, depth + 1) for c in (acc.get_child_at_index(i) for i in range(acc.get_child_count()))
                           if c is not None]
    return out


def walk(acc, depth=0):
    yield acc
    if depth < 12:
        for i in range(acc.get_child_count()):
            c = acc.get_child_at_index(i)
            if c is not None:
                yield from walk(c, depth + 1)


def flat(app):
    """Every object under the application in reading order, with what a reader asks of it (its
    extents asked both ways, as readers do: a toolkit's complaint shows on the program's stderr)."""
    out = []

    def add(acc, parent, depth):
        states = acc.get_state_set()
        entry = {"role": acc.get_role_name(), "name": acc.get_name() or "", "description": acc.get_description() or "",
                 "states": sorted(Atspi.StateType(s).value_nick for s in states.get_states()), "parent": parent}
        text = acc.get_text_iface()
        if text is not None:
            entry["text"] = text.get_text(0, -1)
        component = acc.get_component_iface()
        entry["component"] = component is not None
        if component is not None:
            r = component.get_extents(Atspi.CoordType.WINDOW)
            entry["extents"] = [r.x, r.y, r.width, r.height]
            component.get_extents(Atspi.CoordType.SCREEN)
        out.append(entry)
        me = len(out) - 1
        if depth < 12:
            for i in range(acc.get_child_count()):
                c = acc.get_child_at_index(i)
                if c is not None:
                    add(c, me, depth + 1)
    add(app, -1, 0)
    return out


def main():
    app = application()
    print(json.dumps({"ready": app is not None}), flush=True)
    if app is None:
        return 1
    for line in sys.stdin:
        command = json.loads(line)
        app.clear_cache()
        op = command["op"]
        try:
            if op == "tree":
                answer = node(app)
            elif op == "focused":
                answer = None
                for acc in walk(app):
                    if acc.get_state_set().contains(Atspi.StateType.FOCUSED) and acc.get_role_name() != "frame":
                        answer = {"role": acc.get_role_name(), "name": acc.get_name()}
            elif op == "objects":
                answer = flat(app)
            elif op == "press":
                answer = False
                for acc in walk(app):
                    if acc.get_role_name() == command["role"] and acc.get_name() == command["name"]:
                        action = acc.get_action_iface()
                        answer = bool(action and action.do_action(0))
                        break
            else:
                answer = {"error": "unknown op " + op}
        except gi.repository.GLib.Error as e:
            answer = {"error": str(e)}
        print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

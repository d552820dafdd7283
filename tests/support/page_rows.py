#!/usr/bin/python3
# Prints the "On this desktop" rows of VoxKite's window as the accessibility bus shows
# them to a screen reader, one row a line (its title, state, note and remedy). With
# --page NAME, presses the navigation item NAME first where no row is showing yet
# (the signed-in settings window shows the rows on its Configuration page).
# Exits 1 when no row came within the limit (seconds, default 20).
import sys
import time

import pyatspi

PANEL = "What works differently on this desktop"


def walk(obj, depth=0):
    if obj is None or depth > 40:
        return
    yield obj
    try:
        children = list(obj)
    except Exception:
        return
    for child in children:
        yield from walk(child, depth + 1)


def voxkite():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "VoxKite":
            yield app


def rows():
    for app in voxkite():
        for obj in walk(app):
            try:
                if obj.name == PANEL:
                    return [" ".join((item.name or "").split()) for item in obj if item.getRoleName() == "list item"]
            except Exception:
                continue
    return None


def press(name):
    for app in voxkite():
        for obj in walk(app):
            try:
                if obj.name == name and obj.getRoleName() in ("push button", "link", "page tab", "menu item"):
                    obj.queryAction().doAction(0)
                    return True
            except Exception:
                continue
    return False


def main(args):
    page = None
    if len(args) >= 2 and args[0] == "--page":
        page, args = args[1], args[2:]
    deadline = time.monotonic() + (float(args[0]) if args else 20.0)
    pressed = False
    while time.monotonic() < deadline:
        found = rows()
        if found:
            print("\n".join(found))
            return 0
        if page and not pressed:
            pressed = press(page)
        time.sleep(0.3)
    print("no rows of VoxKite's window on the accessibility bus", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

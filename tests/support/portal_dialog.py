#!/usr/bin/python3
# Answers the desktop portal's remote desktop dialog (xdg-desktop-portal-gnome) as a
# user would, through the accessibility bus: "cancel" presses Cancel; "allow" ticks
# "Allow remote interaction" (Share stays insensitive until then) and presses Share.
# Exits 0 once pressed, 1 when no dialog came within the limit (seconds, default 20).
import sys
import time

import pyatspi


def find(obj, role, name, depth=0):
    if obj is None or depth > 12:
        return None
    try:
        if obj.getRoleName() == role and (obj.name or "").replace("_", "").startswith(name):
            return obj
        children = list(obj)
    except Exception:
        return None
    for child in children:
        hit = find(child, role, name, depth + 1)
        if hit is not None:
            return hit
    return None


def dialog():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "xdg-desktop-portal-gnome":
            frame = find(app, "frame", "Remote desktop")
            if frame is not None:
                return frame
    return None


def press(obj):
    obj.queryAction().doAction(0)


def main():
    what = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    deadline = time.monotonic() + limit
    frame = None
    while frame is None and time.monotonic() < deadline:
        frame = dialog()
        if frame is None:
            time.sleep(0.2)
    if frame is None:
        print("no remote desktop dialog", file=sys.stderr)
        return 1
    if what == "cancel":
        press(find(frame, "push button", "Cancel"))
        return 0
    box = find(frame, "check box", "Allow remote interaction")
    share = find(frame, "push button", "Share")
    if not box.getState().contains(pyatspi.STATE_CHECKED):
        press(box)
    while not share.getState().contains(pyatspi.STATE_SENSITIVE) and time.monotonic() < deadline:
        time.sleep(0.1)
    press(share)
    return 0


sys.exit(main())

#!/usr/bin/python3
"""Drives a headless GNOME Shell from outside, as a user's mouse would.

    gnome_shell_driver.py OP [ARGS]... [OP [ARGS]...]

  shot FILE            a screenshot of the whole screen (the shell's own Screenshot
                       method; it answers only a few callers by bus name, so this
                       process owns one of them on the private session bus)
  wait NAME [SECONDS]  until the shell's accessibility tree shows NAME (exits 1 if not);
                       "ROLE|NAME" names only an accessible of that role ("label|VoxKite":
                       the application grid's icon, not the dash's)
  click NAME           a left click at the middle of what shows NAME in the shell
  rclick NAME          a right click there
  clickxy X Y          a left click at a point of the screen
  key KEYSYM           a key pressed and released (an X keysym: 0xff1b is Escape)
  scroll X Y STEPS     the wheel turned STEPS notches (down when positive) at a point
  names ROLE           prints the names of the shell's showing accessibles of ROLE
  frames APP           prints the windows (frames) of the application APP on the
                       accessibility bus that show, with their size
  nth N                the next click or rclick takes the Nth match (from 1, top first)
  sleep SECONDS

The pointer moves through mutter's remote-desktop API (relative motion: first to
the bottom right corner, where the shell has no hot corner, then to the point).
"""
import sys
import time

import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
RD = 'org.gnome.Mutter.RemoteDesktop'
SCREEN = (1280, 720)


def call(dest, path, iface, method, args=None, timeout=10000):
    return bus.call_sync(dest, path, iface, method, args, None, 0, timeout, None).unpack()


_session = None


def session():
    global _session
    if _session is None:
        (_session,) = call(RD, '/org/gnome/Mutter/RemoteDesktop', RD, 'CreateSession')
        call(RD, _session, RD + '.Session', 'Start')
    return _session


def pointer(method, args):
    call(RD, session(), RD + '.Session', method, args)


def move_to(x, y):
    pointer('NotifyPointerMotionRelative', GLib.Variant('(dd)', (5000.0, 5000.0)))
    time.sleep(0.05)
    pointer('NotifyPointerMotionRelative', GLib.Variant('(dd)', (x - (SCREEN[0] - 1), y - (SCREEN[1] - 1))))
    time.sleep(0.15)


def click_at(x, y, button=272):
    move_to(x, y)
    pointer('NotifyPointerButton', GLib.Variant('(ib)', (button, True)))
    time.sleep(0.05)
    pointer('NotifyPointerButton', GLib.Variant('(ib)', (button, False)))
    time.sleep(0.2)


def shell_root():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == 'gnome-shell':
            return app
    return None


class TreeChanged(Exception):
    """An accessible went away while the tree was being read (the shell rebuilt it)."""


def walk_showing(role):
    """(name, role, x, y, w, h) of every showing accessible of the shell with a name;
    raises TreeChanged when the shell changed the tree under the walk."""
    found = []

    def walk(a):
        try:
            name, r = a.get_name(), a.get_role_name()
            states = a.get_state_set()
            # The application itself is never "showing"; its windows are.
            if r != 'application' and not states.contains(Atspi.StateType.SHOWING):
                return
            if name and (role is None or r == role):
                e = a.get_extents(Atspi.CoordType.SCREEN)
                if e.width > 0 and e.height > 0:
                    found.append((name, r, e.x, e.y, e.width, e.height))
            children = [a.get_child_at_index(i) for i in range(a.get_child_count())]
        except GLib.Error as e:
            raise TreeChanged(str(e))
        for c in children:
            if c is not None:
                walk(c)
    try:
        root = shell_root()
    except GLib.Error as e:
        raise TreeChanged(str(e))
    if root is not None:
        walk(root)
    return found


def showing(role=None, seconds=10.0):
    """What walk_showing gives, read again while the shell changes the tree (the grid
    and its menus are rebuilt as they open), up to `seconds`; the last partial reading
    after that."""
    until = time.monotonic() + seconds
    while True:
        try:
            return walk_showing(role)
        except TreeChanged as e:
            if time.monotonic() >= until:
                print('gnome_shell_driver: the shell kept changing its tree (%s)' % e, file=sys.stderr)
                return []
            time.sleep(0.1)


def find(name, seconds=20.0, nth=1):
    role, _, name = name.rpartition('|')
    until = time.monotonic() + seconds
    while True:
        left = max(until - time.monotonic(), 0.0)
        matches = sorted((i for i in showing(role or None, left) if i[0] == name), key=lambda i: (i[3], i[2]))
        if len(matches) >= nth:
            return matches[nth - 1]
        if time.monotonic() >= until:
            return None
        time.sleep(0.25)


def frames(app_name, seconds=10.0):
    def read():
        lines = []
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_name() != app_name:
                continue
            for j in range(app.get_child_count()):
                f = app.get_child_at_index(j)
                if f is not None and f.get_state_set().contains(Atspi.StateType.SHOWING):
                    e = f.get_extents(Atspi.CoordType.WINDOW)
                    lines.append('%s\t%r\t%dx%d' % (f.get_role_name(), f.get_name(), e.width, e.height))
        return lines
    # A window that opens or closes meanwhile: read again.
    until = time.monotonic() + seconds
    while True:
        try:
            lines = read()
            break
        except GLib.Error as e:
            if time.monotonic() >= until:
                sys.exit('the windows of %s kept changing (%s)' % (app_name, e))
            time.sleep(0.1)
    for line in lines:
        print(line)


def shot(path):
    call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
         GLib.Variant('(su)', ('org.gnome.Screenshot', 4)))
    ok, written = call('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot', 'org.gnome.Shell.Screenshot',
                       'Screenshot', GLib.Variant('(bbs)', (False, False, path)))
    if not ok:
        sys.exit('no screenshot')
    print('screenshot:', written)


def main(args):
    nth = 1
    while args:
        op = args.pop(0)
        if op == 'shot':
            shot(args.pop(0))
        elif op == 'wait':
            name = args.pop(0)
            seconds = float(args.pop(0)) if args and args[0].replace('.', '').isdigit() else 20.0
            if find(name, seconds) is None:
                sys.exit('the shell shows no "%s"' % name)
        elif op in ('click', 'rclick'):
            name = args.pop(0)
            item = find(name, nth=nth)
            nth = 1
            if item is None:
                sys.exit('the shell shows no "%s"' % name)
            _, _, x, y, w, h = item
            click_at(x + w / 2, y + h / 2, 272 if op == 'click' else 273)
        elif op == 'clickxy':
            click_at(float(args.pop(0)), float(args.pop(0)))
        elif op == 'names':
            role = args.pop(0)
            for item in showing(role):
                print('%s\t%d,%d %dx%d' % (item[0], item[2], item[3], item[4], item[5]))
        elif op == 'scroll':
            move_to(float(args.pop(0)), float(args.pop(0)))
            steps = int(args.pop(0))
            for _ in range(abs(steps)):
                pointer('NotifyPointerAxisDiscrete', GLib.Variant('(ui)', (0, 1 if steps > 0 else -1)))
                time.sleep(0.05)
            time.sleep(0.3)
        elif op == 'key':
            sym = int(args.pop(0), 0)
            for down in (True, False):
                pointer('NotifyKeyboardKeysym', GLib.Variant('(ub)', (sym, down)))
                time.sleep(0.05)
            time.sleep(0.3)
        elif op == 'frames':
            frames(args.pop(0))
        elif op == 'nth':
            nth = int(args.pop(0))
        elif op == 'sleep':
            time.sleep(float(args.pop(0)))
        else:
            sys.exit('unknown step ' + op)
    if _session is not None:
        call(RD, _session, RD + '.Session', 'Stop')


main(sys.argv[1:])

#!/usr/bin/python3
"""Another program on the X selections, written with plain Xlib (no toolkit).

  selection_owner.py own SELECTION TARGET=FILE...
      Owns SELECTION (CLIPBOARD or PRIMARY) offering each TARGET with the bytes of FILE,
      large ones in INCR pieces. Prints "READY" once it owns it and "LOST" when another
      program takes it (then exits); also exits when its standard input closes.
  selection_owner.py dump SELECTION FOLDER
      Reads every target SELECTION's owner lists (receiving INCR pieces too) and
      writes FOLDER/list (one "TARGET<tab>TYPE<tab>FORMAT<tab>LENGTH" line each, in
      the owner's order) and FOLDER/<line number from 0> with its bytes. Exits 1 when
      nobody owns it.
"""
import os
import select
import sys

from Xlib import X, Xatom, display

PIECE = 64 * 1024  # answers larger than this go in INCR pieces
META = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION"}


LOG = open(os.environ["VOXKITE_SELECTION_LOG"], "a") if os.environ.get("VOXKITE_SELECTION_LOG") else None


def client_pid(d, window):
    """The process of the client that made `window` (X-Resource), or None."""
    try:
        from Xlib.ext import res
        spec = [{"client": window, "mask": res.LocalClientPIDMask}]
        for cid in d.res_query_client_ids(spec).ids:
            if cid.spec.mask & res.LocalClientPIDMask and cid.value:
                return cid.value[0]
    except Exception as error:  # noqa: BLE001 - a log aid only
        return "?" + str(error)
    return None


def own(d, selection_name, pairs):
    win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
    selection = d.intern_atom(selection_name)
    targets = []
    for pair in pairs:
        name, path = pair.rsplit("=", 1)
        with open(path, "rb") as f:
            targets.append((d.intern_atom(name), f.read()))
    # A timestamp of our own for the ownership: a zero-length property change.
    win.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"")
    while True:
        e = d.next_event()
        if e.type == X.PropertyNotify:
            stamp = e.time
            break
    win.set_selection_owner(selection, stamp)
    d.flush()
    if d.get_selection_owner(selection) != win:
        print("NOT OWNED", flush=True)
        return 1
    print("READY", flush=True)
    a_targets, a_timestamp, a_incr = d.intern_atom("TARGETS"), d.intern_atom("TIMESTAMP"), d.intern_atom("INCR")
    pending = {}  # (requestor id, property) -> [requestor, type, bytes, offset]
    fd = d.fileno()
    while True:
        if not d.pending_events():
            ready, _, _ = select.select([fd, sys.stdin], [], [])
            if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
                return 0
            if fd not in ready:
                continue
        e = d.next_event()
        if e.type == X.SelectionClear:
            print("LOST", flush=True)
            return 0
        if e.type == X.PropertyNotify and e.state == X.PropertyDelete:
            key = (e.window.id, e.atom)
            if key not in pending:
                continue
            requestor, type_, data, offset = pending[key]
            piece = data[offset:offset + PIECE]
            requestor.change_property(e.atom, type_, 8, piece)
            if piece:
                pending[key][3] = offset + len(piece)
            else:
                del pending[key]
            d.flush()
            continue
        if e.type != X.SelectionRequest:
            continue
        if LOG:
            print("REQUEST %#x %s %s %s" % (e.requestor.id, d.get_atom_name(e.target), d.get_atom_name(e.property)
                                            if e.property else "-", client_pid(d, e.requestor.id)), file=LOG, flush=True)
        prop = e.property if e.property != X.NONE else e.target
        answered = True
        if e.target == a_targets:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [a_targets, a_timestamp] + [t for t, _ in targets])
        elif e.target == a_timestamp:
            e.requestor.change_property(prop, Xatom.INTEGER, 32, [stamp])
        else:
            found = [data for t, data in targets if t == e.target]
            if not found:
                answered = False
            elif len(found[0]) > PIECE:
                e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
                pending[(e.requestor.id, prop)] = [e.requestor, e.target, found[0], 0]
                e.requestor.change_property(prop, a_incr, 32, [len(found[0])])
            else:
                e.requestor.change_property(prop, e.target, 8, found[0])
        from Xlib.protocol import event as xevent
        notify = xevent.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
                                        property=prop if answered else X.NONE)
        e.requestor.send_event(notify)
        d.flush()


def convert(d, win, selection, target, prop):
    win.convert_selection(selection, target, prop, X.CurrentTime)
    d.flush()
    while True:
        e = d.next_event()
        if e.type == X.SelectionNotify:
            break
    if e.property == X.NONE:
        return None
    reply = win.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 24)
    win.delete_property(prop)
    d.flush()
    if reply is None:
        return None
    if reply.property_type == d.intern_atom("INCR"):
        data = b""
        type_, fmt = None, 8
        while True:
            e = d.next_event()
            if e.type != X.PropertyNotify or e.atom != prop or e.state != X.PropertyNewValue:
                continue
            piece = win.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 24)
            win.delete_property(prop)
            d.flush()
            if piece is None or len(piece.value) == 0:
                return type_, fmt, data
            type_, fmt = piece.property_type, piece.format
            data += piece.value if isinstance(piece.value, bytes) else bytes(piece.value)
    value = reply.value
    if reply.format == 32:
        value = b"".join(int(v).to_bytes(8, "little") for v in value)
    elif reply.format == 16:
        value = b"".join(int(v).to_bytes(2, "little") for v in value)
    elif not isinstance(value, bytes):
        value = bytes(value, "latin-1") if isinstance(value, str) else bytes(value)
    return reply.property_type, reply.format, value


def dump(d, selection_name, folder):
    win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
    selection = d.intern_atom(selection_name)
    if d.get_selection_owner(selection) == X.NONE:
        return 1
    prop = d.intern_atom("VOXKITE_DUMP")
    listed = convert(d, win, selection, d.intern_atom("TARGETS"), prop)
    if listed is None:
        return 1
    atoms = [int.from_bytes(listed[2][i:i + 8], "little") for i in range(0, len(listed[2]), 8)]
    os.makedirs(folder, exist_ok=True)
    lines = []
    for atom in atoms:
        name = d.get_atom_name(atom)
        if name in META:
            continue
        answer = convert(d, win, selection, atom, prop)
        if answer is None:
            continue
        type_, fmt, data = answer
        with open(os.path.join(folder, str(len(lines))), "wb") as f:
            f.write(data)
        lines.append("%s\t%s\t%d\t%d\n" % (name, d.get_atom_name(type_) if type_ else "-", fmt, len(data)))
    with open(os.path.join(folder, "list"), "w") as f:
        f.writelines(lines)
    return 0


def main():
    d = display.Display()
    if sys.argv[1] == "own":
        return own(d, sys.argv[2], sys.argv[3:])
    return dump(d, sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    sys.exit(main())

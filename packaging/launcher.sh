#!/bin/sh
# Starts VoxKite from its installation folder. When this system lacks a library the
# program needs, the system's loader would end it before it runs a line of its own,
# naming only a file: this says which package brings it, in one sentence. Then the
# command launcher (VoxKite.bin) runs, which hands a desktop command to the running
# program or becomes the program (VoxKite-main). A desktop key runs this for every
# press, so the common case forks nothing: the folder comes from the path we were
# started by unless that path is a link.
case $0 in
  */*) self=$0 ;;
  *) self=$(command -v "$0") ;;
esac
[ -L "$self" ] && self=$(readlink -f "$self")
here=${self%/*}
program="$here/VoxKite-main"
# The program's libraries with the Debian packages that bring them, as
# "file:package" pairs (filled in when the package is made).
libraries="@LIBRARIES@"
# Says why the program cannot start: on standard error and, where nobody reads that
# (a start from the menu), on the desktop with what a bare one has: a notification
# when a notification service answers, else a dialog.
say() {
  echo "$1" >&2
  [ -t 2 ] && return
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || return
  if command -v gdbus >/dev/null 2>&1 &&
    gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
      --object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.Notify \
      VoxKite 0 dialog-error "VoxKite can't start" "$1" '[]' '{"urgency": <byte 2>}' 0 >/dev/null 2>&1; then
    return
  fi
  if command -v notify-send >/dev/null 2>&1 && notify-send -u critical "VoxKite can't start" "$1" >/dev/null 2>&1; then
    return
  fi
  # The dialog stays after this launcher has ended.
  if command -v zenity >/dev/null 2>&1; then
    zenity --error --title "VoxKite" --text "$1" >/dev/null 2>&1 &
  elif command -v kdialog >/dev/null 2>&1; then
    kdialog --title "VoxKite" --error "$1" >/dev/null 2>&1 &
  elif command -v xmessage >/dev/null 2>&1; then
    xmessage -center "$1" >/dev/null 2>&1 &
  fi
}
missing=""
for pair in $libraries; do
  file=${pair%%:*}
  if [ ! -e "/usr/lib/x86_64-linux-gnu/$file" ] && [ ! -e "/lib/x86_64-linux-gnu/$file" ]; then
    missing="$missing $pair"
  fi
done
if [ -n "$missing" ]; then
  # A library kept elsewhere (LD_LIBRARY_PATH, /etc/ld.so.conf) is the loader's to find.
  trace=$(LD_TRACE_LOADED_OBJECTS=1 "$program" 2>&1)
  files="" packages=""
  for pair in $missing; do
    case "$trace" in
      *"${pair%%:*} => not found"*)
        files="${files:+$files, }${pair%%:*}"
        case "$packages " in *" ${pair#*:} "*) ;; *) packages="$packages ${pair#*:}" ;; esac ;;
    esac
  done
  if [ -n "$packages" ]; then
    what=it
    case "$files" in *", "*) what=them ;; esac
    say "VoxKite can't start because this system lacks $files: install $what with \"sudo apt install$packages\"."
    exit 127
  fi
fi
exec "$here/VoxKite.bin" "$@"

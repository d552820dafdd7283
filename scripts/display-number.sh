# Sourced by scripts/test-session and scripts/private-display: the display number of a
# new X server, unique on the whole machine.
#
# An X server left to choose (-displayfd) takes the first number whose socket is free
# in its own network namespace. One started in a private network (scripts/private-network)
# then takes the number of a server outside it, and the two share every file named
# after that number: the socket file /tmp/.X11-unix/X<n> and the keyboard map the server
# compiles on each layout change (/var/lib/xkb/server-<n>.xkm, or /tmp/ for a server
# that is not root), so that one server loads the other's layout.
#
# A number is claimed under a machine-wide lock: one that no socket file and no live
# claim holds. The claim is a folder /tmp/.voxkite-x<n> naming the claiming shell's
# process; a claim whose process is gone is taken over, so a killed run frees its
# numbers for the next one.

# claim_display_number: sets display_number; returns 1 when none is free.
claim_display_number() {
  local lock n claim owner
  exec {lock}>/tmp/.voxkite-x-numbers.lock
  flock "$lock"
  display_number=
  for n in $(seq 20 999); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    claim=/tmp/.voxkite-x$n
    if [ -d "$claim" ]; then
      owner=$(cat "$claim/pid" 2>/dev/null)
      if [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null; then continue; fi
      rm -rf "$claim"
    fi
    mkdir "$claim" && echo $$ > "$claim/pid" && display_number=$n && break
  done
  flock -u "$lock"
  exec {lock}>&-
  [ -n "$display_number" ]
}

# release_display_number: gives the claimed number back (after its server has ended).
release_display_number() {
  [ -n "${display_number:-}" ] || return 0
  if [ "$(cat "/tmp/.voxkite-x$display_number/pid" 2>/dev/null)" = "$$" ]; then rm -rf "/tmp/.voxkite-x$display_number"; fi
  display_number=
}

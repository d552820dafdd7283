# Sourced by the session scripts (test-session, compositor, private-display,
# private-bus): what a session starts is ended with it, also what no pid of ours names.
#
# A compositor runs the commands of its configuration double-forked (sway's `exec`),
# and a killed compositor or bus leaves its children (XWayland, swaybg, a command
# started through the bus) to the init process. The session script is made a child
# subreaper (prctl PR_SET_CHILD_SUBREAPER): every orphan below it becomes its child
# instead, so that at the end every process under the script can be found by its
# parent's process id and ended by its own.

# become_reaper "$@" (first thing in the script): runs the script again, in the same
# process, with the subreaper flag set (the flag survives exec). Without python3 the
# script runs on as it is, ending only the processes below it that keep their parent.
become_reaper() {
  [ "${VOXKITE_REAPER_PID:-}" = "$$" ] && return 0
  command -v python3 >/dev/null 2>&1 || return 0
  VOXKITE_REAPER_PID=$$ exec python3 -c '
import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
os.execv(sys.argv[1], sys.argv[1:])
' "$BASH" "$0" "$@"
}

# descendants [PID...]: the live processes below this shell, one pid a line; the
# subtrees of the PIDs given are left out. Zombies are left out: they have ended,
# and the shell reaps them.
descendants() {
  local snapshot
  snapshot=$(ps -e -o pid=,ppid=,stat=,comm=) || return 0
  awk -v root=$$ -v self="$BASHPID" -v skip=" $* " '
    { parent[$1] = $2; state[$1] = $3; comm[$1] = $4; kids[$2] = kids[$2] " " $1 }
    END {
      queue = root
      while (queue != "") {
        n = split(queue, now, " "); queue = ""
        for (i = 1; i <= n; i++) {
          m = split(kids[now[i]], next_, " ")
          for (j = 1; j <= m; j++) {
            c = next_[j]
            if (index(skip, " " c " ")) continue
            # The subshell this runs in (in "< <(descendants)"), and the ps that made
            # the snapshot.
            if (c == self || (parent[c] == root && comm[c] == "ps")) continue
            if (state[c] !~ /^Z/) print c
            queue = queue " " c
          }
        }
      }
    }' <<<"$snapshot"
}

# describe PID...: "pid user command" of each, for a report.
describe() {
  [ $# -gt 0 ] && ps -o pid=,user=,args= -p "$(IFS=,; echo "$*")" 2>/dev/null
}

# end_descendants: ends every process below this shell, TERM first and KILL for what
# is still there after 3 s; returns once none is left (at most ~6 s).
end_descendants() {
  local round left
  for round in $(seq 60); do
    mapfile -t left < <(descendants)
    [ ${#left[@]} -eq 0 ] && return 0
    if [ "$round" -le 30 ]; then kill -TERM "${left[@]}" 2>/dev/null; else kill -KILL "${left[@]}" 2>/dev/null; fi
    sleep 0.1
  done
  return 1
}

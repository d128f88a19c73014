# Shared by the daemon's timing scripts (sourced): private paths for one run
# of rmsd and the daemon, their removal at exit, and a bounded wait.
#   am_paths PREFIX KEYBYTE   sets work (a new temporary directory), key (a
#                             shared-memory key of this process) and pids
#   wait_for SECONDS COMMAND...
#   am_start_rmsd BIN         starts rmsd on $work/rms.sock and waits for it
am_paths() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  key=$(printf "0x$2%04xfe" $(( $$ & 0xFFFF )))
  pids=()
  trap am_cleanup EXIT
}
am_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ipcrm -M "$key" 2>/dev/null || true
  ipcrm -S "$key" 2>/dev/null || true
  rm -rf "$work"
}
wait_for() {
  local limit=$(( $1 * 20 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}
am_start_rmsd() {
  env -i PATH="$PATH" RMS_SOCKET="$work/rms.sock" "$1/rmsd" 2> "$work/rmsd.log" &
  pids+=($!)
  wait_for 20 test -S "$work/rms.sock" || { echo "rmsd did not come up" >&2; exit 1; }
}

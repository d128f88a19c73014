#!/usr/bin/env bash
# How long the daemon takes to stop: SIGTERM while its worker is in a
# register wait (the real 10 s one; RMS_WAIT_MS is not set), until the
# process has ended. rmsd and the daemon run on private paths (temporary
# directory, socket, shared-memory key) and are removed afterwards.
#
# Usage: bench/stop_time.sh [BUILD_DIR [RUNS]]   defaults: build/, 10
# Prints each run's time and the median, in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build}/bin
runs=${2:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/am-stop.XXXXXX")
key=$(printf '0x6d%04xfe' $(( $$ & 0xFFFF )))
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ipcrm -M "$key" 2>/dev/null || true
  ipcrm -S "$key" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 20 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}
printf 'alarm_sms_sender_type=1\nalarminfo=1\nalarm1=Hot;1;t;{$1}>50;1;1;Hot;5550001;0\n' > "$work/am.conf"
printf '#!/bin/sh\nexit 0\n' > "$work/sender.sh"
chmod +x "$work/sender.sh"

env -i PATH="$PATH" RMS_SOCKET="$work/rms.sock" "$bin/rmsd" 2> "$work/rmsd.log" &
pids+=($!)
wait_for 20 test -S "$work/rms.sock" || { echo "rmsd did not come up" >&2; exit 1; }

times=()
for run in $(seq 1 "$runs"); do
  env -i PATH="$PATH" RMS_SOCKET="$work/rms.sock" ALARM_MANAGER_CONFIG="$work/am.conf" \
    ALARM_MANAGER_SENDER="$work/sender.sh" ALARM_MANAGER_SHM_KEY="$key" ALARM_MANAGER_START_DELAY_MS=0 \
    "$bin/alarm_manager" > "$work/daemon.out" 2> "$work/daemon.log" < /dev/null &
  daemon=$!
  pids+=("$daemon")
  wait_for 20 grep -qs "alarm manager startted" "$work/daemon.out" || { echo "the daemon did not start" >&2; exit 1; }
  sleep 1  # well inside the worker's first 10 s register wait
  started=$(date +%s.%N)
  kill -TERM "$daemon"
  wait "$daemon" || true
  ended=$(date +%s.%N)
  times+=("$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')")
  echo "run $run: stopped in ${times[-1]} s"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "median stop time over %d runs: %s s\n", NR, t[int((NR + 1) / 2)] }'

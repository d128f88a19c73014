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
. bench/daemon_paths.sh
am_paths am-stop 6d
printf 'alarm_sms_sender_type=1\nalarminfo=1\nalarm1=Hot;1;t;{$1}>50;1;1;Hot;5550001;0\n' > "$work/am.conf"
printf '#!/bin/sh\nexit 0\n' > "$work/sender.sh"
chmod +x "$work/sender.sh"

am_start_rmsd "$bin"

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

#!/usr/bin/env bash
# How long a reload takes: SIGHUP while the worker is in a register wait (the
# real 10 s one; RMS_WAIT_MS is not set) until the daemon says READY=1 on
# its notification socket, which it does once the configuration has been
# read again and the new tables run. The configuration holds 200 alarms
# (the most it may), so the figure includes reading and compiling all of
# them. rmsd and the daemon run on private paths (temporary directory,
# sockets, shared-memory key) and are removed afterwards.
#
# Usage: bench/reload_time.sh [BUILD_DIR [RUNS]]   defaults: build/, 10
# Prints each run's time and the median, in milliseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build}/bin
runs=${2:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/am-reload.XXXXXX")
key=$(printf '0x6e%04xfe' $(( $$ & 0xFFFF )))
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
{
  printf 'alarm_sms_sender_type=1\nalarminfo=200\n'
  for n in $(seq 1 200); do
    printf 'alarm%d=Alarm %d;1;t;{$%d}>50 && {$%d}<900;1;3;Alarm %d {$%d};5550001,5550002;0\n' \
      "$n" "$n" "$n" $((n + 200)) "$n" "$n"
  done
} > "$work/am.conf"
printf '#!/bin/sh\nexit 0\n' > "$work/sender.sh"
chmod +x "$work/sender.sh"

env -i PATH="$PATH" RMS_SOCKET="$work/rms.sock" "$bin/rmsd" 2> "$work/rmsd.log" &
pids+=($!)
wait_for 20 test -S "$work/rms.sock" || { echo "rmsd did not come up" >&2; exit 1; }

# Starts the daemon with the notification socket, waits for its READY=1,
# then times runs of SIGHUP -> READY=1 (each a second into a register wait).
python3 - "$bin/alarm_manager" "$work" "$key" "$runs" <<'PY'
import os, signal, socket, subprocess, sys, time
binary, work, key, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
path = os.path.join(work, "notify.sock")
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
sock.settimeout(30)
env = {"PATH": os.environ["PATH"], "RMS_SOCKET": os.path.join(work, "rms.sock"),
       "ALARM_MANAGER_CONFIG": os.path.join(work, "am.conf"),
       "ALARM_MANAGER_SENDER": os.path.join(work, "sender.sh"), "ALARM_MANAGER_SHM_KEY": key,
       "ALARM_MANAGER_START_DELAY_MS": "0", "NOTIFY_SOCKET": path}
with open(os.path.join(work, "daemon.log"), "wb") as log:
    daemon = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
try:
    def until_ready():
        while sock.recv(512) != b"READY=1":
            pass
    until_ready()
    times = []
    for run in range(1, runs + 1):
        time.sleep(1)  # well inside the worker's 10 s register wait
        start = time.monotonic()
        daemon.send_signal(signal.SIGHUP)
        until_ready()
        times.append((time.monotonic() - start) * 1000)
        print("run %d: reloaded in %.1f ms" % (run, times[-1]))
    times.sort()
    print("median reload time over %d runs (200 alarms): %.1f ms" % (len(times), times[(len(times) - 1) // 2]))
finally:
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(30)
PY

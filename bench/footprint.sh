#!/usr/bin/env bash
# Footprint of alarm_manager: stripped program size, and resident memory of
# the running daemon watching 200 alarms (VmRSS / VmHWM of /proc/PID/status),
# natively and, when an armhf build and qemu-arm are there, for 32-bit ARM
# under the emulator.
#
# Usage: bench/footprint.sh [NATIVE_BUILD_DIR [ARMHF_BUILD_DIR]]
#   defaults: $AM_BENCH_BUILD_DIR or build/, and $AM_ARMHF_BUILD_DIR or
#   build-armhf/ (made by scripts/test-arm). Each needs bin/alarm_manager,
#   bin/rmsd and bin/rmsctl.
#
# Each run starts rmsd and the daemon on private paths (temporary directory,
# socket, shared-memory key) with a generated configuration of 200 alarms
# "{$N}>5" over registers 1 to 200, measures once the daemon has started and
# again after every alarm has been sent once (all 200 registers set to 10 in
# one write; the sender is a script that only counts), then stops both and
# removes the segment.
#
# Under qemu-arm, /proc/PID/status describes the emulator process: the ARM
# program plus qemu itself (its code, translation cache and heap). The line
# "guest" adds up only the mappings of the 32-bit guest address space
# (qemu maps it at host address 0 when it can), which is close to what the
# program holds on the device.
set -euo pipefail
cd "$(dirname "$0")/.."

native_build=${1:-${AM_BENCH_BUILD_DIR:-build}}
armhf_build=${2:-${AM_ARMHF_BUILD_DIR:-build-armhf}}
alarms=200

work=$(mktemp -d "${TMPDIR:-/tmp}/am-footprint.XXXXXX")
pids=()
keys=()
cleanup() {
  local p k
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for k in "${keys[@]}"; do ipcrm -M "$k" 2>/dev/null || true; ipcrm -S "$k" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Configuration of $alarms alarms, one register each.
{
  echo "alarm_sms_sender_type=1"
  echo "alarminfo=$alarms"
  for n in $(seq 1 "$alarms"); do
    echo "alarm$n=alarm $n;1;register $n above 5;{\$$n}>5;1;3;register $n is {\$$n} at {Time};5550100;0"
  done
} > "$work/alarm_manager.conf"

# The sender: counts its calls, one line each.
cat > "$work/sender.sh" <<'EOF'
#!/bin/sh
echo "$1" >> "$FOOTPRINT_SENT_LOG"
EOF
chmod +x "$work/sender.sh"

build_type() { sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true; }

# stripped_size STRIP_PROGRAM BINARY
stripped_size() {
  "$1" -o "$work/stripped" "$2"
  stat -c %s "$work/stripped"
}

# status_kb PID FIELD
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# Resident kB of the mappings below 4 GiB (the guest of qemu-arm at base 0).
guest_rss_kb() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); low = (length(r[2]) <= 8 || r[2] == "100000000") }
    /^Rss:/ { if (low) sum += $2 }
    END { print sum + 0 }' "/proc/$1/smaps"
}

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 20 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# The tests' key scheme: 0x6d, the low 16 bits of the process id, then the
# first sequence byte that neither a segment nor this run uses yet.
private_key() {
  local key i
  for i in $(seq 1 255); do
    key=$(printf '0x6d%04x%02x' $(( $$ & 0xFFFF )) "$i")
    if ! ipcs -m | awk '{print $1}' | grep -qix "$key" && [[ " ${keys[*]} " != *" $key "* ]]; then
      echo "$key"; return
    fi
  done
  echo "no free shared-memory key" >&2; exit 1
}

sent_count() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
all_sent() { [ "$(sent_count "$1")" -ge "$alarms" ]; }

# measure LABEL BUILD_DIR [EMULATOR...]
measure() {
  local label=$1 dir=$2; shift 2
  local run=("$@")
  local bin=$dir/bin
  local case_dir=$work/$label
  mkdir -p "$case_dir"
  local key; key=$(private_key); keys+=("$key")
  local sock=$case_dir/rms.sock sent=$case_dir/sent.log

  RMS_SOCKET=$sock "${run[@]}" "$bin/rmsd" 2> "$case_dir/rmsd.log" &
  local rmsd_pid=$!; pids+=("$rmsd_pid")
  wait_for 20 test -S "$sock" || { echo "$label: rmsd did not come up" >&2; cat "$case_dir/rmsd.log" >&2; return 1; }

  ALARM_MANAGER_CONFIG=$work/alarm_manager.conf ALARM_MANAGER_START_DELAY_MS=0 ALARM_MANAGER_SHM_KEY=$key \
  RMS_SOCKET=$sock ALARM_MANAGER_SENDER=$work/sender.sh FOOTPRINT_SENT_LOG=$sent \
    "${run[@]}" "$bin/alarm_manager" > "$case_dir/daemon.out" 2> "$case_dir/daemon.log" < /dev/null &
  local pid=$!; pids+=("$pid")
  if ! wait_for 60 grep -qs "alarm manager startted" "$case_dir/daemon.out"; then
    echo "$label: the daemon did not start" >&2; cat "$case_dir/daemon.out" "$case_dir/daemon.log" >&2; return 1
  fi
  sleep 1
  local rss_idle hwm_idle guest_idle
  rss_idle=$(status_kb "$pid" VmRSS); hwm_idle=$(status_kb "$pid" VmHWM); guest_idle=$(guest_rss_kb "$pid")

  local set_args=()
  for n in $(seq 1 "$alarms"); do set_args+=("$n=10"); done
  RMS_SOCKET=$sock "${run[@]}" "$bin/rmsctl" set "${set_args[@]}"
  if ! wait_for 50 all_sent "$sent"; then
    echo "$label: only $(sent_count "$sent") of $alarms alarms were sent" >&2; return 1
  fi
  sleep 1
  local rss_sent hwm_sent guest_sent
  rss_sent=$(status_kb "$pid" VmRSS); hwm_sent=$(status_kb "$pid" VmHWM); guest_sent=$(guest_rss_kb "$pid")

  kill -TERM "$pid"; wait "$pid" || true
  kill -TERM "$rmsd_pid"; wait "$rmsd_pid" || true
  pids=()
  ipcrm -M "$key" 2>/dev/null || true
  ipcrm -S "$key" 2>/dev/null || true

  printf '%-28s %10s %10s\n' "$label" "VmRSS kB" "VmHWM kB"
  printf '  %-26s %10s %10s\n' "started, $alarms alarms" "$rss_idle" "$hwm_idle"
  printf '  %-26s %10s %10s\n' "after $alarms sends" "$rss_sent" "$hwm_sent"
  if [ ${#run[@]} -gt 0 ]; then
    printf '  %-26s %10s %10s\n' "guest only (started/sent)" "$guest_idle" "$guest_sent"
  fi
}

echo "== stripped size of alarm_manager (bytes)"
printf '%-28s %10s  %s\n' "x86-64 ($(build_type "$native_build"))" \
  "$(stripped_size strip "$native_build/bin/alarm_manager")" "$native_build/bin/alarm_manager"
armhf_ok=
if [ -x "$armhf_build/bin/alarm_manager" ] && command -v qemu-arm > /dev/null && \
   command -v arm-linux-gnueabihf-strip > /dev/null; then
  armhf_ok=1
  printf '%-28s %10s  %s\n' "armhf ($(build_type "$armhf_build"))" \
    "$(stripped_size arm-linux-gnueabihf-strip "$armhf_build/bin/alarm_manager")" "$armhf_build/bin/alarm_manager"
else
  echo "armhf: not measured (no $armhf_build/bin/alarm_manager, qemu-arm or cross binutils; run scripts/test-arm)"
fi

echo
echo "== resident memory of the running daemon"
measure "x86-64" "$native_build"
if [ -n "$armhf_ok" ]; then
  measure "armhf under qemu-arm" "$armhf_build" qemu-arm
fi

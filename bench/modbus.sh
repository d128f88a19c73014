#!/usr/bin/env bash
# Figures of rmsd's Modbus polling against a local simulated device
# (pymodbus): requests per poll against the minimum, rmsd's CPU while
# polling 1000 registers every 100 ms, and the latency from a change on the
# device to the start of the SMS sender (median, p90) against the poll
# period. Prints numbers; asserts nothing.
# Uses the build in AM_BENCH_BUILD_DIR (scripts/bench sets it), else build/.
# Usage: bench/modbus.sh [SAMPLES]   (latency samples per period, default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${AM_BENCH_BUILD_DIR:-$PWD/build}
if [ ! -x "$build/bin/rmsd" ] || [ ! -x "$build/bin/alarm_manager" ]; then
  scripts/deps
  scripts/build >/dev/null
  build=$PWD/build
fi
exec /usr/bin/python3 bench/modbus_bench.py "$build/bin" "${1:-30}"

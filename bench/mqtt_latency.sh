#!/usr/bin/env bash
# Figures of the daemon's MQTT publishing over loopback against a private
# broker (Debian's mosquitto, a configuration in a temporary directory):
# the latency from a register change to the event at a subscriber (median,
# p90), the latency from the change to the start of the SMS sender with
# MQTT on and off, and the daemon's CPU per 1,000 events with MQTT on and
# off. rmsd, the daemon and the broker run on private paths and are removed
# afterwards. Prints numbers; asserts nothing.
# Uses the build in AM_BENCH_BUILD_DIR (scripts/bench sets it), else build/.
# Usage: bench/mqtt_latency.sh [SAMPLES [EVENTS]]   defaults: 30 latency samples, 1000 events
set -euo pipefail
cd "$(dirname "$0")/.."
build=${AM_BENCH_BUILD_DIR:-$PWD/build}
if [ ! -x "$build/bin/rmsd" ] || [ ! -x "$build/bin/alarm_manager" ] || [ ! -x "$build/bin/rmsctl" ]; then
  scripts/deps
  scripts/build >/dev/null
  build=$PWD/build
fi
exec /usr/bin/python3 bench/mqtt_bench.py "$build/bin" "${1:-30}" "${2:-1000}"

#!/usr/bin/env bash
# Footprint of alarm_manager and rmsd: stripped program sizes, and memory on
# a polling job (PSS, private and private dirty memory from
# /proc/PID/smaps_rollup), natively and, when an armhf build and qemu-arm
# are there, for 32-bit ARM under the emulator. Prints figures; asserts
# nothing.
#
# Usage: bench/footprint.sh [NATIVE [ARMHF]]
#        bench/footprint.sh --packaged       (what scripts/package ships)
#   NATIVE, ARMHF: a build directory (programs in bin/) or the package trees
#   of scripts/package (build-pkg-ARCH/pkg). Defaults: $AM_BENCH_BUILD_DIR or
#   build/, and $AM_ARMHF_BUILD_DIR or build-armhf/ (made by scripts/test-arm).
#   AM_FOOTPRINT_SECONDS: length of the job (default 30).
#   AM_FOOTPRINT_SMAPS_DIR: a directory that receives /proc/PID/smaps of each
#   program at the end of the job (where the memory lies).
#   AM_FOOTPRINT_RESULT: a file that receives the figures (JSON).
#   AM_FOOTPRINT_BEFORE: such a file of an earlier run; the closing table
#   then shows each figure that changed as "before -> now".
#
# The figures end with a Markdown table: the stripped size of every program
# on both architectures, and PSS, private and private dirty memory of the
# daemon and rmsd (natively and the armhf guest).
#
# The job (bench/footprint.py): a simulated Modbus TCP device (pymodbus) with
# 1000 holding registers that rmsd polls every 100 ms, and 10 alarms of the
# daemon over them, raised and cleared while it runs. Everything runs on
# private paths (temporary directory, socket, shared-memory key) with a clean
# environment; each step waits for the one before (rmsd's first answer from
# the device, the daemon's start line), and at the end the programs and the
# device are stopped and the segment and semaphore removed.
#
# Under qemu-arm the process is the emulator: the ARM program plus qemu's own
# code, heap and translation cache ("qemu" lines). The "guest" lines add up
# only the mappings of the 32-bit guest address space (qemu maps the guest at
# host address 0 when it can), which is close to what the program holds on
# the device.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --packaged ]; then
  native=build-pkg-$(dpkg --print-architecture)/pkg
  armhf=build-pkg-armhf/pkg
else
  native=${1:-${AM_BENCH_BUILD_DIR:-build}}
  armhf=${2:-${AM_ARMHF_BUILD_DIR:-build-armhf}}
fi
exec /usr/bin/python3 bench/footprint.py "$native" "$armhf" "${AM_FOOTPRINT_SECONDS:-30}"

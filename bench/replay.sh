#!/usr/bin/env bash
# alarmctl replay over long generated histories (bench/replay_bench.py): a
# day at one row per second over 100 registers with 200 alarms, a year at
# one row a day, and a 10 MB history; rows per second and peak memory.
# AM_REPLAY_BENCH_SIZES replaces the sizes (for example "day 10M 1G"; 1G
# takes minutes). Asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${AM_BENCH_BUILD_DIR:-build}
# shellcheck disable=SC2086
exec /usr/bin/python3 bench/replay_bench.py "$build" ${AM_REPLAY_BENCH_SIZES:-day year 10M}

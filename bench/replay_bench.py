#!/usr/bin/env python3
"""alarmctl replay over long histories: rows per second and peak memory.

The history is one row per second over 100 registers (1..100), every
register changing in every row, generated here and piped into
`alarmctl replay -` with 200 alarms over those registers (two registers
each, an interval of one minute and three sends). It prints, per history,
its rows and bytes, the replay's wall time, rows per second, its peak
resident memory (VmHWM, from the kernel's accounting of the ended child),
the number of messages, and the generator's own CPU time (part of the
wall time on a machine with few cores). Asserts nothing.

Usage: bench/replay_bench.py BUILD_DIR SIZE...   SIZE: day (86400 rows),
year (a row a day for a year: the simulated clock crosses the idle days
between them), or a byte count with an optional K, M or G suffix (10M, 1G).
"""
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

REGISTERS = 100
ALARMS = 200
PATTERN_ROWS = 3600  # the values repeat after an hour


def config_text():
    lines = ["alarm_sms_sender_type=1", "alarminfo=%d" % ALARMS]
    for n in range(1, ALARMS + 1):
        a = 1 + (n - 1) % REGISTERS
        b = 1 + n % REGISTERS
        lines.append("alarm%d=Alarm %d;1;d;{$%d}>900 & {$%d}>%d;1;3;alarm %d at {$%d} and {$%d};5550%03d;0"
                     % (n, n, a, b, 100 + n, n, a, b, n % 1000))
    return "\n".join(lines) + "\n"


def payloads():
    out = []
    for k in range(PATTERN_ROWS):
        cells = []
        for r in range(REGISTERS):
            period = 600 + 37 * r
            value = int(500 + 450 * math.sin(2 * math.pi * (k + 13 * r) / period) + (k * 7 + r * 3) % 5)
            cells.append(str(value))
        out.append("," + ",".join(cells) + "\n")
    return out


def generate(limit_rows, limit_bytes, step, out):
    """Writes the history, a row every step seconds, to out; returns (rows, bytes)."""
    header = "time," + ",".join(str(r) for r in range(1, REGISTERS + 1)) + "\n"
    tod = ["T%02d:%02d:%02d.000Z" % (s // 3600, s // 60 % 60, s % 60) for s in range(86400)]
    rows_text = payloads()
    start = int(time.mktime((2026, 12, 1, 0, 0, 0, 0, 0, 0)) // 86400)
    out.write(header.encode())
    written = len(header)
    rows = 0
    day = -1
    prefix = ""
    while rows < limit_rows and written < limit_bytes:
        chunk = []
        for _ in range(1000):
            if rows >= limit_rows or written >= limit_bytes:
                break
            second = rows * step
            if second // 86400 != day:
                day = second // 86400
                prefix = time.strftime("%Y-%m-%d", time.gmtime((start + day) * 86400))
            line = prefix + tod[second % 86400] + rows_text[rows % PATTERN_ROWS]
            chunk.append(line)
            written += len(line)
            rows += 1
        out.write("".join(chunk).encode())
    out.flush()
    return rows, written


def parse_size(text):
    """(rows, bytes, seconds from row to row)"""
    if text == "day":
        return 86400, float("inf"), 1
    if text == "year":
        return 366, float("inf"), 86400
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1].upper(), 1)
    digits = text[:-1] if scale != 1 else text
    return float("inf"), int(digits) * scale, 1


class PeakWatch(threading.Thread):
    """Follows VmHWM of a running process (/proc/PID/status) until it ends:
    the resource usage wait4 reports would count the forked interpreter's
    memory before the exec as well."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.path = "/proc/%d/status" % pid
        self.peak_kb = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                with open(self.path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            except (OSError, ValueError):
                return
            time.sleep(0.02)


def run(alarmctl, conf, size):
    limit_rows, limit_bytes, step = parse_size(size)
    read_end, write_end = os.pipe()
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "ALARM_MANAGER_CONFIG": conf}
    count_path = conf + ".count"
    with open(count_path, "wb") as count_out:
        wc = subprocess.Popen(["wc", "-l"], stdin=subprocess.PIPE, stdout=count_out)
        began = time.monotonic()
        replay = subprocess.Popen([alarmctl, "replay", "-", "--config", conf], stdin=read_end, stdout=wc.stdin,
                                  env=env)
        os.close(read_end)
        watch = PeakWatch(replay.pid)
        watch.start()
        gen_cpu = time.process_time()
        with os.fdopen(write_end, "wb", buffering=1 << 20) as out:
            rows, written = generate(limit_rows, limit_bytes, step, out)
        gen_cpu = time.process_time() - gen_cpu
        # The last reading comes once the replay has read its input to the
        # end and is done: it stays a zombie, its status readable, until waited for.
        while True:
            with open("/proc/%d/stat" % replay.pid) as f:
                if f.read().split(") ")[1][0] == "Z":
                    break
            time.sleep(0.02)
        watch.done.set()
        watch.join()
        _, status, _ = os.wait4(replay.pid, 0)
        replay.returncode = os.waitstatus_to_exitcode(status)
        elapsed = time.monotonic() - began
        wc.stdin.close()
        wc.wait()
    with open(count_path) as f:
        sends = int(f.read().strip() or 0)
    os.unlink(count_path)
    print("%-6s %10d rows %8.1f MB  %7.1f s  %9.0f rows/s  VmHWM %6.1f MB  %8d messages  "
          "generator CPU %.1f s  exit %d"
          % (size, rows, written / 1e6, elapsed, rows / elapsed, watch.peak_kb / 1024.0, sends, gen_cpu,
             replay.returncode), flush=True)
    return replay.returncode == 0


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    alarmctl = os.path.join(sys.argv[1], "bin", "alarmctl")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "replay.conf")
        with open(conf, "w") as f:
            f.write(config_text())
        for size in sys.argv[2:]:
            ok = run(alarmctl, conf, size) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

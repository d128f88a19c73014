"""Driver of bench/modbus.sh: runs a simulated device, rmsd and the daemon
on private paths and prints the figures."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE = os.path.join(ROOT, "tests", "support", "modbus_device.py")
LIMIT = {"holding": 125, "input": 125, "coils": 2000, "discrete": 2000}


def wait_until(check, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.002)
    raise RuntimeError("timed out")


class Device:
    def __init__(self, work):
        self.out = open(os.path.join(work, "device.out"), "w+")
        self.proc = subprocess.Popen([sys.executable, DEVICE, "tcp", "127.0.0.1", "0", "--size", "65536"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        words = self.proc.stdout.readline().split()
        self.port = int(words[1])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def reads(self):
        return int(self.command("count").split()[1])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(20)


class Rmsd:
    def __init__(self, bindir, work, map_text, extra_env=None):
        self.bindir = bindir
        self.socket = os.path.join(work, "rms.sock")
        self.log = os.path.join(work, "rmsd.log")
        with open(os.path.join(work, "rmsd.map"), "w") as f:
            f.write(map_text)
        env = dict(os.environ, RMS_SOCKET=self.socket, RMSD_MAP=os.path.join(work, "rmsd.map"))
        env.update(extra_env or {})
        self.env = env
        self.proc = subprocess.Popen([os.path.join(bindir, "rmsd")], env=env, stderr=open(self.log, "w"))
        wait_until(lambda: "is up" in open(self.log).read())

    def get(self, addr):
        out = subprocess.run([os.path.join(self.bindir, "rmsctl"), "get", str(addr)], env=self.env,
                             capture_output=True, text=True).stdout
        return int(out.split("=")[1]) if "=" in out else -1

    def cpu_seconds(self):
        fields = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


def minimum_requests(blocks):
    """The fewest requests that read every block: per unit and table, windows
    of the protocol's size, each starting at the first address not yet read."""
    total = 0
    groups = {}
    for unit, table, first, count in blocks:
        groups.setdefault((unit, table), []).append((first, first + count))
    for (unit, table), spans in groups.items():
        spans.sort()
        covered = 0
        for first, end in spans:
            while end > covered:
                start = max(first, covered)
                covered = start + LIMIT[table]
                total += 1
    return total


def requests_per_poll(bindir):
    print("-- requests of one poll (counted by the device) against the minimum")
    cases = [
        ("one block of 10", [(1, "holding", 0, 10)]),
        ("4 nearby holding blocks", [(1, "holding", 0, 10), (1, "holding", 12, 5), (1, "holding", 20, 30),
                                     (1, "holding", 60, 10)]),
        ("1000 registers in 20 blocks of 50", [(1, "holding", i * 50, 50) for i in range(20)]),
        ("mixed tables and units", [(1, "holding", 0, 10), (1, "holding", 300, 250), (1, "input", 0, 5),
                                    (1, "input", 10, 5), (1, "coils", 0, 8), (1, "coils", 16, 8),
                                    (2, "holding", 0, 4)]),
        ("blocks 100 registers apart", [(1, "holding", i * 110, 10) for i in range(10)]),
    ]
    for name, blocks in cases:
        work = tempfile.mkdtemp()
        device = Device(work)
        local = 1000
        lines = []
        for unit, table, first, count in blocks:
            lines.append("tcp://127.0.0.1:%d %d %s %d %d %d 3600000" % (device.port, unit, table, first, count, local))
            local += count
        rmsd = Rmsd(bindir, work, "\n".join(lines) + "\n")
        measured = device.reads()
        print("   %-36s requests %3d   minimum %3d" % (name, measured, minimum_requests(blocks)))
        rmsd.stop()
        device.stop()
        shutil.rmtree(work)


def cpu_while_polling(bindir, seconds=10.0):
    print("-- rmsd CPU while polling 1000 holding registers every 100 ms (%.0f s)" % seconds)
    work = tempfile.mkdtemp()
    device = Device(work)
    rmsd = Rmsd(bindir, work, "tcp://127.0.0.1:%d 1 holding 0 1000 1000 100 65000\n" % device.port)
    reads0, cpu0, t0 = device.reads(), rmsd.cpu_seconds(), time.monotonic()
    # Every value changes at every poll half the time: a counter on the device.
    end = t0 + seconds
    value = 0
    while time.monotonic() < end:
        value = (value + 1) % 65536
        device.command("set holding 0 " + " ".join([str(value)] * 100))
        time.sleep(0.2)
    reads1, cpu1, t1 = device.reads(), rmsd.cpu_seconds(), time.monotonic()
    polls = (reads1 - reads0) / 8.0
    print("   CPU %.2f %% of one core; %.1f polls/s (8 requests each); %.2f ms CPU per poll"
          % (100.0 * (cpu1 - cpu0) / (t1 - t0), polls / (t1 - t0), 1000.0 * (cpu1 - cpu0) / max(polls, 1)))
    rmsd.stop()
    device.stop()
    shutil.rmtree(work)


def latency(bindir, period, samples):
    work = tempfile.mkdtemp()
    device = Device(work)
    rmsd = Rmsd(bindir, work, "tcp://127.0.0.1:%d 1 holding 0 1 40001 %d\n" % (device.port, period))
    sent = os.path.join(work, "sent.log")
    sender = os.path.join(work, "sender.sh")
    with open(sender, "w") as f:
        f.write("#!/bin/sh\ndate +%%s%%N >> '%s'\n" % sent)
    os.chmod(sender, 0o755)
    config = os.path.join(work, "am.conf")
    with open(config, "w") as f:
        f.write("alarm_sms_sender_type=1\nalarminfo=1\nalarm1=Tank;1;t;{$40001}>900;0;1;Tank {$40001};5550100;0\n")
    # The tests' key scheme: 0x6d, the low 16 bits of the process id, a sequence byte.
    key = str(0x6D000000 | ((os.getpid() & 0xFFFF) << 8) | 1)
    env = dict(rmsd.env, ALARM_MANAGER_CONFIG=config, ALARM_MANAGER_SENDER=sender, ALARM_MANAGER_SHM_KEY=key,
               ALARM_MANAGER_START_DELAY_MS="0")
    daemon_out = os.path.join(work, "daemon.out")
    daemon = subprocess.Popen([os.path.join(bindir, "alarm_manager")], env=env, stdout=open(daemon_out, "w"),
                              stderr=subprocess.DEVNULL)
    wait_until(lambda: "startted" in open(daemon_out).read())
    lat = []
    for i in range(samples):
        device.command("set holding 0 950")
        changed = time.time_ns()
        wait_until(lambda: os.path.exists(sent) and len(open(sent).read().split()) > i)
        started = int(open(sent).read().split()[i])
        lat.append((started - changed) / 1e6)
        device.command("set holding 0 0")
        wait_until(lambda: rmsd.get(40001) == 0)
        time.sleep(period / 1000.0 * ((i * 7) % 10) / 10.0)  # spread the change over the period
    daemon.terminate()
    daemon.wait(30)
    subprocess.run(["ipcrm", "-M", key], stderr=subprocess.DEVNULL)
    subprocess.run(["ipcrm", "-S", key], stderr=subprocess.DEVNULL)  # the one-daemon lock
    rmsd.stop()
    device.stop()
    shutil.rmtree(work)
    lat.sort()
    p90 = lat[min(len(lat) - 1, int(0.9 * len(lat)))]
    print("   period %4d ms: median %6.1f ms   p90 %6.1f ms   max %6.1f ms   (goal: within %d ms)"
          % (period, statistics.median(lat), p90, lat[-1], period + 10))


def main():
    bindir, samples = sys.argv[1], int(sys.argv[2])
    requests_per_poll(bindir)
    cpu_while_polling(bindir)
    print("-- latency from a change on the device to the start of the SMS sender (%d samples each)" % samples)
    for period in (50, 100, 500):
        latency(bindir, period, samples)


if __name__ == "__main__":
    main()

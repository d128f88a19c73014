"""Driver of bench/footprint.sh: stripped sizes of alarm_manager and rmsd,
and their memory on a polling job, natively and under qemu-arm. Prints
figures; asserts nothing.

The job: a simulated Modbus TCP device (pymodbus) with 1000 holding
registers, which rmsd polls every 100 ms into local registers 1000-1999, and
10 alarms of the daemon over ten of them; for the job's length the device's
values move so that the alarms are raised and cleared again (the sender
only counts). At the end, /proc/PID/smaps_rollup of each program gives PSS,
private memory (Private_Clean + Private_Dirty) and the dirty part alone.
Private_Clean holds the pages of files (the program, its libraries) that no
other process maps at that moment, so that figure moves with what else runs
on the host; the dirty part (heap, stacks, tables, the libraries' relocated
data) does not.

Under qemu-arm the process is the emulator: the ARM program plus qemu's own
code, heap and translation cache. The "guest" figures add up only the
mappings that lie in the 32-bit guest address space (qemu maps the guest at
host address 0 when it can, its own mappings lie far above 4 GiB), which is
close to what the program holds on the device; "qemu" is the whole process.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE = os.path.join(ROOT, "tests", "support", "modbus_device.py")
REGISTERS = 1000
FIRST_LOCAL = 1000
STATUS = 65000
ALARMS = 10
PROGRAMS = ("alarm_manager", "rmsd")
# Programs whose stripped size is shown (memory is measured for PROGRAMS).
SIZED = PROGRAMS + ("rmsctl", "alarmctl")


def wait_until(what, check, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def locate(where, name):
    """The program NAME of a build directory (bin/) or of the package trees
    that scripts/package stages (build-pkg-ARCH/pkg)."""
    for sub in ("bin", "alarm-manager/usr/sbin", "alarm-manager/usr/bin", "rmsd/usr/bin", "rmsd/usr/sbin"):
        path = os.path.join(where, sub, name)
        if os.access(path, os.X_OK):
            return path
    return None


def stripped_size(strip, path, work):
    out = os.path.join(work, "stripped")
    subprocess.run([strip, "--remove-section=.comment", "--remove-section=.note", "-o", out, path], check=True)
    return os.path.getsize(out)


def memory_kib(pid, guest_only):
    """(PSS, private, private dirty) in KiB: the whole process from
    smaps_rollup, or with guest_only the mappings below 4 GiB from smaps."""
    if not guest_only:
        fields = {}
        for line in read_text("/proc/%d/smaps_rollup" % pid).splitlines()[1:]:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                fields[parts[0][:-1]] = int(parts[1])
        dirty = fields.get("Private_Dirty", 0)
        return fields.get("Pss", 0), fields.get("Private_Clean", 0) + dirty, dirty
    pss = private = dirty = 0
    low = False
    for line in read_text("/proc/%d/smaps" % pid).splitlines():
        head = line.split()[0] if line else ""
        if "-" in head and not head.endswith(":"):
            low = int(head.split("-")[1], 16) <= 1 << 32
        elif low and head == "Pss:":
            pss += int(line.split()[1])
        elif low and head in ("Private_Clean:", "Private_Dirty:"):
            private += int(line.split()[1])
            dirty += int(line.split()[1]) if head == "Private_Dirty:" else 0
    return pss, private, dirty


class Device:
    def __init__(self, work):
        self.proc = subprocess.Popen([sys.executable, DEVICE, "tcp", "127.0.0.1", "0", "--size", str(REGISTERS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "device.log"), "w"), text=True)
        words = self.proc.stdout.readline().split()
        if len(words) != 2 or words[0] != "ready":
            raise RuntimeError("the simulated device did not start")
        self.port = int(words[1])

    def set(self, addr, value):
        self.proc.stdin.write("set holding %d %d\n" % (addr, value))
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(20)


def private_key():
    """The tests' key scheme: 0x6d, the low 16 bits of the process id, then a
    sequence byte that no segment uses yet."""
    keys = set()
    for table in ("/proc/sysvipc/shm", "/proc/sysvipc/sem"):
        keys |= {int(line.split()[0]) for line in read_text(table).splitlines()[1:] if line.split()}
    for seq in range(1, 256):
        key = 0x6D000000 | ((os.getpid() & 0xFFFF) << 8) | seq
        if key not in keys and key - (1 << 32) not in keys:
            return key
    raise RuntimeError("no free shared-memory key")


def run_job(label, rmsd, daemon, emulator, seconds, work):
    case = os.path.join(work, label.replace(" ", "-"))
    os.makedirs(case)
    device = Device(case)
    procs = []
    key = private_key()
    try:
        with open(os.path.join(case, "rmsd.map"), "w") as f:
            f.write("tcp://127.0.0.1:%d 1 holding 0 %d %d 100 %d\n" % (device.port, REGISTERS, FIRST_LOCAL, STATUS))
        sent = os.path.join(case, "sent.log")
        sender = os.path.join(case, "sender.sh")
        with open(sender, "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> '%s'\n" % sent)
        os.chmod(sender, 0o755)
        with open(os.path.join(case, "am.conf"), "w") as f:
            f.write("alarm_sms_sender_type=1\nalarminfo=%d\n" % ALARMS)
            for n in range(1, ALARMS + 1):
                reg = FIRST_LOCAL + n * 97
                f.write("alarm%d=alarm %d;1;register %d above 500;{$%d}>500;1;3;register %d is {$%d} at {Time};"
                        "5550100;0\n" % (n, n, reg, reg, reg, reg))
        env = {"PATH": "/usr/bin:/bin", "RMS_SOCKET": os.path.join(case, "rms.sock"),
               "RMSD_MAP": os.path.join(case, "rmsd.map"), "ALARM_MANAGER_CONFIG": os.path.join(case, "am.conf"),
               "ALARM_MANAGER_SENDER": sender, "ALARM_MANAGER_SHM_KEY": str(key),
               "ALARM_MANAGER_START_DELAY_MS": "0"}
        rmsd_log = os.path.join(case, "rmsd.log")
        procs.append(subprocess.Popen(emulator + [rmsd], env=env, stdin=subprocess.DEVNULL,
                                      stderr=open(rmsd_log, "w")))
        wait_until("rmsd's first poll", lambda: " is up" in read_text(rmsd_log))
        daemon_out = os.path.join(case, "daemon.out")
        procs.append(subprocess.Popen(emulator + [daemon], env=env, stdin=subprocess.DEVNULL,
                                      stdout=open(daemon_out, "w"), stderr=open(os.path.join(case, "daemon.log"), "w")))
        wait_until("the daemon's start", lambda: "startted" in read_text(daemon_out))
        # The job: every second one more register of an alarm goes above its
        # limit, every fifth second all of them fall back again.
        end = time.monotonic() + seconds
        tick = 0
        while time.monotonic() < end:
            n = tick % ALARMS + 1
            device.set(n * 97, 0 if tick % 5 == 4 else 600 + tick)
            tick += 1
            time.sleep(max(0.0, min(1.0, end - time.monotonic())))
        for proc in procs:
            if proc.poll() is not None:
                raise RuntimeError("%s: a program ended during the job (see %s)" % (label, case))
        figures = {}
        keep = os.environ.get("AM_FOOTPRINT_SMAPS_DIR")
        for name, proc in zip(("rmsd", "alarm_manager"), procs):
            if keep:
                shutil.copyfile("/proc/%d/smaps" % proc.pid, os.path.join(keep, "%s-%s.smaps" % (label, name)))
            figures[name] = [memory_kib(proc.pid, False)]
            if emulator:
                figures[name].append(memory_kib(proc.pid, True))
        sends = len(read_text(sent).splitlines())
        return figures, sends
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        device.stop()
        subprocess.run(["ipcrm", "-M", str(key)], stderr=subprocess.DEVNULL)
        subprocess.run(["ipcrm", "-S", str(key)], stderr=subprocess.DEVNULL)


def table(now, before):
    """The figures as a Markdown table, each "before -> now" when there are
    figures of an earlier run."""
    def cell(key, index=None):
        def pick(figures):
            value = figures.get(key)
            if value is None:
                return None
            return value if index is None else value[index]
        value, old = pick(now), pick(before) if before else None
        if value is None:
            return "-"
        if old is None or old == value:
            return "{:,}".format(value)
        return "{:,} -> {:,}".format(old, value)
    lines = ["| | " + " | ".join(SIZED) + " |", "|---" * (len(SIZED) + 1) + "|"]
    for label in ("x86-64", "armhf"):
        lines.append("| stripped, %s (B) | " % label + " | ".join(cell("size %s %s" % (label, name)) for name in SIZED) + " |")
    for label in ("x86-64", "armhf (guest)"):
        for index, what in enumerate(("PSS", "private", "dirty")):
            lines.append("| %s: %s (KiB) | " % (label, what) +
                         " | ".join(cell("memory %s %s" % (label, name), index) if name in PROGRAMS else ""
                                    for name in SIZED) + " |")
    return "\n".join(lines)


def main():
    native, armhf, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    result_path, before_path = os.environ.get("AM_FOOTPRINT_RESULT"), os.environ.get("AM_FOOTPRINT_BEFORE")
    before = None
    if before_path:
        with open(before_path) as f:
            before = json.load(f)
    results = {}
    work = tempfile.mkdtemp(prefix="am-footprint.")
    try:
        cases = [("x86-64", native, "strip", [])]
        qemu = shutil.which("qemu-arm")
        arm_strip = shutil.which("arm-linux-gnueabihf-strip")
        if all(locate(armhf, p) for p in PROGRAMS) and qemu and arm_strip:
            cases.append(("armhf", armhf, arm_strip, [qemu]))
        else:
            print("armhf: not measured (no programs in %s, qemu-arm or cross binutils)" % armhf)
        print("== stripped size (bytes)")
        for label, where, strip, _ in cases:
            for name in SIZED:
                path = locate(where, name)
                if path is None:
                    if name in PROGRAMS:
                        raise SystemExit("no %s in %s" % (name, where))
                    continue
                size = stripped_size(strip, path, work)
                results["size %s %s" % (label, name)] = size
                print("   %-8s %-14s %8d   %s" % (label, name, size, path))
        print("== memory after %.0f s polling %d registers every 100 ms (Modbus TCP), %d alarms (KiB)"
              % (seconds, REGISTERS, ALARMS))
        print("   %-20s %-14s %8s %8s %8s" % ("", "", "PSS", "private", "dirty"))
        for label, where, _, emulator in cases:
            figures, sends = run_job(label, locate(where, "rmsd"), locate(where, "alarm_manager"), emulator,
                                     seconds, work)
            for name in PROGRAMS:
                rows = figures[name]
                print("   %-20s %-14s %8d %8d %8d" % (label + (" (qemu)" if emulator else ""), name, *rows[0]))
                if emulator:
                    print("   %-20s %-14s %8d %8d %8d" % (label + " (guest)", name, *rows[1]))
                results["memory %s %s" % (label + (" (guest)" if emulator else ""), name)] = list(rows[-1])
            print("   %-20s %d alarms sent during the job" % (label, sends))
        print("== as a table%s" % (" (before -> now)" if before else ""))
        print(table(results, before))
        if result_path:
            with open(result_path, "w") as f:
                json.dump(results, f, indent=1, sort_keys=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

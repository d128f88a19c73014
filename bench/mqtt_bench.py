"""Driver of bench/mqtt_latency.sh: runs a broker, rmsd and the daemon on
private paths, changes registers with rmsctl and prints the figures."""
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PREFIX = "alarm_manager/bench"
SENDER_TEXT = "#!/bin/sh\ndate +%%s%%N >> '%s'\n"


def wait_until(check, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.001)
    raise RuntimeError("timed out")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, work):
        self.port = free_port()
        self.log = os.path.join(work, "broker.log")
        config = os.path.join(work, "mosquitto.conf")
        with open(config, "w") as f:
            f.write("persistence false\nlog_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
                    "log_type information\nlistener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
            if os.geteuid() == 0:
                f.write("user %s\n" % pwd.getpwuid(0).pw_name)
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", config], stderr=open(self.log, "w"),
                                     stdout=subprocess.DEVNULL)
        wait_until(lambda: " running" in read(self.log))

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


class Subscriber:
    """mosquitto_sub stamping each message with its arrival (%U)."""

    def __init__(self, work, port, topics, name):
        self.out = os.path.join(work, name + ".out")
        args = ["/usr/bin/mosquitto_sub", "-p", str(port), "-h", "127.0.0.1", "-q", "1", "-F", "%U %t %p"]
        for topic in topics:
            args += ["-t", topic]
        self.proc = subprocess.Popen(args, stdout=open(self.out, "w"), stderr=subprocess.DEVNULL)

    def lines(self, part=""):
        return [line for line in read(self.out).splitlines() if part in line]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


def cpu_seconds(pid):
    fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Rig:
    """rmsd and the daemon with one alarm record, MQTT on when a port is given."""

    def __init__(self, bindir, work, record, port=None):
        self.bindir = bindir
        self.work = work
        self.sent = os.path.join(work, "sent.log")
        self.env = {"PATH": os.environ["PATH"], "RMS_SOCKET": os.path.join(work, "rms.sock")}
        rmsd_log = os.path.join(work, "rmsd.log")
        self.rmsd = subprocess.Popen([os.path.join(bindir, "rmsd")], env=self.env, stderr=open(rmsd_log, "w"))
        wait_until(lambda: os.path.exists(self.env["RMS_SOCKET"]))
        sender = os.path.join(work, "sender.sh")
        with open(sender, "w") as f:
            f.write(SENDER_TEXT % self.sent)
        os.chmod(sender, 0o755)
        config = os.path.join(work, "am.conf")
        with open(config, "w") as f:
            f.write("alarm_sms_sender_type=1\nalarminfo=1\nalarm1=%s\n" % record)
            if port is not None:
                f.write("mqtt_host=127.0.0.1\nmqtt_port=%d\nmqtt_topic=%s\nmqtt_qos=1\n" % (port, PREFIX))
        # The tests' key scheme: 0x6d, the low 16 bits of the process id, a sequence byte.
        self.key = str(0x6D000000 | ((os.getpid() & 0xFFFF) << 8) | 1)
        env = dict(self.env, ALARM_MANAGER_CONFIG=config, ALARM_MANAGER_SENDER=sender,
                   ALARM_MANAGER_SHM_KEY=self.key, ALARM_MANAGER_START_DELAY_MS="0")
        out = os.path.join(work, "daemon.out")
        self.daemon = subprocess.Popen([os.path.join(bindir, "alarm_manager")], env=env, stdout=open(out, "w"),
                                       stderr=open(os.path.join(work, "daemon.log"), "w"))
        wait_until(lambda: "startted" in read(out))

    def set(self, addr, value):
        subprocess.run([os.path.join(self.bindir, "rmsctl"), "set", "%d=%d" % (addr, value)], env=self.env,
                       check=True, stdout=subprocess.DEVNULL)

    def sends(self):
        return [int(word) for word in read(self.sent).split()]

    def stop(self):
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(30)
        subprocess.run(["ipcrm", "-M", self.key], stderr=subprocess.DEVNULL)
        subprocess.run(["ipcrm", "-S", self.key], stderr=subprocess.DEVNULL)  # the one-daemon lock
        self.rmsd.terminate()
        self.rmsd.wait(20)


def stats(values):
    values = sorted(values)
    return statistics.median(values), values[min(len(values) - 1, int(0.9 * len(values)))]


def latency(bindir, mqtt, samples):
    """Change 40001 over the threshold and back, samples times: the
    times from before the change to the sender's start and, with MQTT,
    to the event's arrival at a subscriber."""
    work = tempfile.mkdtemp()
    broker = sub = None
    if mqtt:
        broker = Broker(work)
        sub = Subscriber(work, broker.port, [PREFIX + "/#"], "sub")
    rig = Rig(bindir, work, "Tank;1;t;{$40001}>900;0;1;Tank {$40001};5550100;0", broker.port if mqtt else None)
    if mqtt:
        wait_until(lambda: sub.lines(PREFIX + "/status online"))
    to_send, to_event = [], []
    for i in range(samples):
        changed = time.time_ns()
        rig.set(40001, 950)
        wait_until(lambda: len(rig.sends()) > i)
        to_send.append((rig.sends()[i] - changed) / 1e6)
        if mqtt:
            wait_until(lambda: len(sub.lines(PREFIX + "/events ")) > i)
            arrived = sub.lines(PREFIX + "/events ")[i].split()[0]
            to_event.append((int(arrived.replace(".", "")) - changed) / 1e6)
        rig.set(40001, 0)
        if mqtt:
            wait_until(lambda: len(sub.lines('"active": false')) > i + 1)
        else:
            time.sleep(0.1)
        time.sleep(0.01 * ((i * 7) % 10))  # spread the changes
    rig.stop()
    for part in (sub, broker):
        if part is not None:
            part.stop()
    shutil.rmtree(work)
    return to_send, to_event


def cpu_per_events(bindir, mqtt, events):
    """A change alarm without a limit sends once per change: events
    changes, each waited for; the daemon's CPU over them."""
    work = tempfile.mkdtemp()
    broker = sub = None
    if mqtt:
        broker = Broker(work)
        sub = Subscriber(work, broker.port, [PREFIX + "/events"], "sub")
    rig = Rig(bindir, work, "Count;1;c;{$40002};0;0;Count {$40002};5550100;0", broker.port if mqtt else None)
    rig.set(40002, 0)
    time.sleep(0.5)
    base = len(rig.sends())
    cpu0 = cpu_seconds(rig.daemon.pid)
    broker0 = broker.cpu_seconds() if mqtt else 0.0
    t0 = time.monotonic()
    for value in range(1, events + 1):
        rig.set(40002, value)
        wait_until(lambda: len(rig.sends()) >= base + value)
    got = events
    if mqtt:
        wait_until(lambda: len(sub.lines()) >= base + events, timeout=60)
        got = len(sub.lines()) - base
    cpu = cpu_seconds(rig.daemon.pid) - cpu0
    broker_cpu = (broker.cpu_seconds() - broker0) if mqtt else 0.0
    seconds = time.monotonic() - t0
    rig.stop()
    for part in (sub, broker):
        if part is not None:
            part.stop()
    shutil.rmtree(work)
    return cpu, broker_cpu, got, seconds


def main():
    bindir, samples, events = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    print("-- latency from a register change (rmsctl set) over loopback, %d samples each" % samples)
    send_off, _ = latency(bindir, False, samples)
    send_on, event_on = latency(bindir, True, samples)
    print("   change -> event at a subscriber (MQTT on):  median %6.1f ms   p90 %6.1f ms" % stats(event_on))
    print("   change -> SMS sender start, MQTT off:       median %6.1f ms   p90 %6.1f ms" % stats(send_off))
    print("   change -> SMS sender start, MQTT on:        median %6.1f ms   p90 %6.1f ms" % stats(send_on))
    print("-- daemon CPU per 1,000 events (a change alarm sent on every change; %d changes each)" % events)
    for mqtt in (False, True):
        cpu, broker_cpu, got, seconds = cpu_per_events(bindir, mqtt, events)
        extra = ("; %d events at the subscriber; the broker: %.0f ms CPU per 1,000"
                 % (got, 1e6 * broker_cpu / max(got, 1))) if mqtt else ""
        print("   MQTT %-3s: %.0f ms CPU per 1,000 sends over %.1f s%s"
              % ("on" if mqtt else "off", 1e6 * cpu / events, seconds, extra))


if __name__ == "__main__":
    main()

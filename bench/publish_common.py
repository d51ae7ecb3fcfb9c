"""What the publish benchmarks share: a mosquitto of their own on 127.0.0.1,
the simulated reader on a pty, a counting subscriber, and CPU from
/proc/PID/task/*/schedstat."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PUB = "/usr/bin/mosquitto_pub"
MOSQUITTO_SUB = "/usr/bin/mosquitto_sub"
# An id: the run, then the line's number in the run.
ID = re.compile(r"^(.*?)[-:/.](\d+)$")
# Without an id: the reader's own sequence number of a REC_ID line.
REC_ID = re.compile(r" REC_ID (\d+) ")


def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far, in seconds (0 once it is gone)."""
    total = 0
    task = f"/proc/{pid}/task"
    try:
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total / 1e9


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, timeout=5.0):
    """SIGTERM, then SIGKILL after `timeout` s; returns the exit status."""
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class Broker:
    """mosquitto on 127.0.0.1 on a free port, with a configuration of its own
    (anonymous, no persistence, queues large enough for the runs)."""

    def __init__(self, folder):
        self.port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n"
                    "allow_anonymous true\n"
                    "persistence false\n"
                    "max_queued_messages 0\n"
                    "max_inflight_messages 0\n"
                    "log_dest none\n")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("mosquitto did not start")
                time.sleep(0.05)

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def close(self):
        stop(self.proc)


class Subscriber:
    """mosquitto_sub at QoS 1 on `topic`, counting the messages as they come:
    all of them, and per topic the distinct ids and the largest line number
    of each run (an id is RUN-NUMBER, RUN:NUMBER or the like; a message
    without one, from the pipe, counts by its REC_ID sequence number)."""

    def __init__(self, broker, topic):
        self.proc = subprocess.Popen(
            [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
             "-t", topic, "-v"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()  # guards the counts below
        self.messages = 0
        self.ids = {}  # topic -> set of ids
        self.runs = {}  # topic -> {run: [count, largest number]}
        self.seqs = {}  # (topic, run) -> REC_ID sequence numbers seen
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            topic, _, payload = raw.decode(errors="replace").rstrip("\n").partition(" ")
            run, number, seq = "", None, None
            try:
                obj = json.loads(payload)
                rec = REC_ID.search(obj.get("text", ""))
                seq = int(rec.group(1)) if rec else None
                ident = obj.get("id")
                parts = ID.match(ident) if isinstance(ident, str) else None
                if parts:
                    run, number = parts.group(1), int(parts.group(2))
                else:
                    number = seq
            except (ValueError, AttributeError, TypeError):
                pass
            with self.lock:
                self.messages += 1
                if seq is not None:
                    self.seqs.setdefault((topic, run), set()).add(seq)
                if number is None:
                    continue
                key = (run, number)
                seen = self.ids.setdefault(topic, set())
                if key in seen:
                    continue
                seen.add(key)
                entry = self.runs.setdefault(topic, {}).setdefault(run, [0, 0])
                entry[0] += 1
                entry[1] = max(entry[1], number)

    def count(self):
        with self.lock:
            return self.messages

    def lost(self):
        """Line numbers missing below the largest seen, over every run of every
        topic, and the number of distinct lines."""
        with self.lock:
            missing = sum(top - count for runs in self.runs.values()
                          for count, top in runs.values())
            distinct = sum(len(s) for s in self.ids.values())
        return missing, distinct

    def sequence_gaps(self):
        """REC_ID sequence numbers missing between the smallest and the
        largest seen, over every run of every topic."""
        with self.lock:
            return sum(max(s) - min(s) + 1 - len(s) for s in self.seqs.values())

    def rec_id_lines(self):
        """Distinct REC_ID lines delivered (by sequence number within each run
        of each topic)."""
        with self.lock:
            return sum(len(s) for s in self.seqs.values())

    def wait_quiet(self, quiet=2.0, deadline=60.0):
        """Waits until no message came for `quiet` s (at most `deadline` s)."""
        end = time.monotonic() + deadline
        last = self.count()
        last_change = time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.2)
            now = self.count()
            if now != last:
                last, last_change = now, time.monotonic()
            elif time.monotonic() - last_change >= quiet:
                return

    def close(self):
        stop(self.proc)
        self.thread.join(5)


class SimReader:
    """tarvex-reader-sim on a pty of its own, its automatic mode at the
    line rate (--rate 0 --baud-pace) once an agent starts it."""

    def __init__(self, sim, tags=40):
        self.proc = subprocess.Popen([sim, "--rate", "0", "--baud-pace", "--tags", str(tags)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready:
            raise RuntimeError("tarvex-reader-sim printed no path")
        self.path = self.proc.stdout.readline().decode().strip()

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def close(self):
        stop(self.proc)


def state_folder(prefix):
    return tempfile.mkdtemp(prefix=prefix)

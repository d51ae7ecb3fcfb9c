#!/usr/bin/env python3
"""Many readers into one broker: N readers at the line rate, each with its own
tarvex-cli publish, into one mosquitto of the script's own on 127.0.0.1,
with one QoS 1 subscriber counting.

    bench/publish_scale.py build/cli/tarvex-cli build/sim/tarvex-reader-sim \\
        [--readers 1,10,30] [--seconds 30] [--feeder sim|lines] [--agent publish|pipe]

Readers (--feeder):
  sim    tarvex-reader-sim --rate 0 --baud-pace, one a reader, each on a pty
         of its own; its automatic mode started by the agent (M_AUTO).
  lines  one process writing numbered REC_ID lines at the line rate to the
         master side of every reader's pty (the agents with --start ''):
         the readers' own cost kept small when many share the machine.

For each N: the readers and agents are started, the script waits until every
reader's lines arrive, two seconds more, then counts for --seconds: lines
the readers sent a second (--feeder lines only), messages delivered a
second (at the subscriber), the broker's CPU, the agents' CPU (summed, and
per agent), the readers' CPU. Then the readers end
first, the script waits until the subscriber has had nothing for two
seconds, and the agents are stopped. Lost: line numbers missing below the
largest one seen, per agent run (by the message's id; by the REC_ID sequence
number with --agent pipe), and REC_ID sequence numbers missing within each
stream (what the reader sent and no message carried); with --feeder lines
also the REC_ID lines written in all and not delivered (any lost, and
those the agents had not read when the readers ended).
"""

import argparse
import multiprocessing
import os
import pty
import subprocess
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from publish_common import (MOSQUITTO_PUB, Broker, SimReader, Subscriber,  # noqa: E402
                            cpu_seconds, load_average, state_folder, stop)

LINE_RATE = 115200 / 11  # bytes a second at 8N2


class LineFeeder:
    """One child process writing numbered REC_ID lines at the line rate to
    each of `count` ptys (one write a line; a pty whose reader lags is
    skipped until it has room, never waited on). `sent()` counts the lines
    written so far, over all ptys."""

    def __init__(self, count):
        self.masters, self.slaves, self.paths = [], [], []
        for _ in range(count):
            master, slave = pty.openpty()
            tty.setraw(slave)
            attrs = termios.tcgetattr(slave)
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            os.set_blocking(master, False)
            self.masters.append(master)
            self.slaves.append(slave)
            self.paths.append(os.ttyname(slave))
        self.pid = None
        self.seq = multiprocessing.RawArray("q", count)  # lines written, per pty

    def sent(self):
        return sum(self.seq)

    def start(self):
        self.pid = os.fork()
        if self.pid != 0:
            return
        try:
            for fd in self.slaves:
                os.close(fd)
            start = time.monotonic()
            sent = [0] * len(self.masters)
            seq = self.seq
            while True:
                due = (time.monotonic() - start) * LINE_RATE
                for i, master in enumerate(self.masters):
                    while sent[i] < due:
                        n = seq[i] + 1
                        line = f"\r\n:{n % 100000000:08d} REC_ID {n} UE0040000{n:08X} 0001;".encode()
                        try:
                            written = os.write(master, line)
                        except BlockingIOError:
                            break  # this reader's agent lags: its turn again next time
                        seq[i] = n
                        sent[i] += len(line)
                        if written < len(line):
                            # The rest of the line when there is room (rare).
                            rest = line[written:]
                            while rest:
                                try:
                                    rest = rest[os.write(master, rest):]
                                except BlockingIOError:
                                    time.sleep(0.001)
                time.sleep(0.01)
        finally:
            os._exit(0)

    def cpu(self):
        return cpu_seconds(self.pid) if self.pid else 0.0

    def stop_writing(self):
        if self.pid:
            try:
                os.kill(self.pid, 15)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.pid = None

    def close(self):
        self.stop_writing()
        for fd in self.masters + self.slaves:
            os.close(fd)
        self.masters, self.slaves = [], []


def wait_opened(pids, paths, deadline=30.0):
    """Waits until each process in `pids` has the pty of the same index open
    (at most `deadline` s)."""
    end = time.monotonic() + deadline
    pending = dict(zip(pids, paths))
    while pending and time.monotonic() < end:
        for pid, path in list(pending.items()):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                fds = []
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                        del pending[pid]
                        break
                except OSError:
                    pass
        time.sleep(0.05)
    time.sleep(0.2)  # and has set it up


def start_agent(kind, cli, path, broker, state, name, start):
    err = open(os.path.join(state, name + ".err"), "wb")
    if kind == "publish":
        return [subprocess.Popen(
            [cli, "-p", path, "publish", "--broker", f"mqtt://127.0.0.1:{broker.port}",
             "--client-id", f"scale-{name}", "--host", "scale", "--prefix", "scale",
             "--state-dir", os.path.join(state, name)] + start,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)]
    # listen's --start takes no empty command: without it, it starts nothing.
    start = [] if start == ["--start", ""] else start
    listen = subprocess.Popen([cli, "-p", path, "listen", "--json"] + start,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    pub = subprocess.Popen([MOSQUITTO_PUB, "-l", "-q", "1", "-h", "127.0.0.1", "-p",
                            str(broker.port), "-i", f"scale-{name}",
                            "-t", f"scale/scale/{name}/lines"],
                           stdin=listen.stdout, stdout=subprocess.DEVNULL, stderr=err)
    listen.stdout.close()
    return [listen, pub]


def run_scale(n, a, state):
    broker = Broker(state)
    sub = Subscriber(broker, "scale/+/+/lines")
    sims, feeder, agents = [], None, []
    try:
        if a.feeder == "sim":
            sims = [SimReader(a.sim) for _ in range(n)]
            paths = [s.path for s in sims]
            start = ["--start", "M_AUTO 100", "--stop", "M_AUTO 0"]
        else:
            feeder = LineFeeder(n)
            paths = feeder.paths
            start = ["--start", ""]
        for i, path in enumerate(paths):
            agents.append(start_agent(a.agent, a.cli, path, broker, state, f"r{n}-{i}", start))
        if feeder:
            # Every agent has its port open before the first line: one that
            # opens later empties the port's queue, and the feeder, not its
            # ancestor, holding the pty would make it refuse the port as busy.
            wait_opened([group[0].pid for group in agents], paths)
            feeder.start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with sub.lock:
                topics = len(sub.runs)
            if topics >= n:
                break
            time.sleep(0.1)
        time.sleep(2.0)
        for i, group in enumerate(agents):
            for p in group:
                if p.poll() is not None:
                    with open(os.path.join(state, f"r{n}-{i}.err"), errors="replace") as f:
                        said = f.read()[-400:]
                    raise RuntimeError(f"agent {i} ended early ({p.args[0]}, "
                                       f"status {p.returncode}): {said}")
        load = load_average()

        def readers_cpu():
            return feeder.cpu() if feeder else sum(s.cpu() for s in sims)

        def offered():
            return feeder.sent() if feeder else 0

        def agents_cpu():
            return sum(cpu_seconds(p.pid) for group in agents for p in group)

        c0, b0, r0, m0, o0 = agents_cpu(), broker.cpu(), readers_cpu(), sub.count(), offered()
        wall0 = time.monotonic()
        time.sleep(a.seconds)
        wall = time.monotonic() - wall0
        c1, b1, r1, m1, o1 = agents_cpu(), broker.cpu(), readers_cpu(), sub.count(), offered()
        # The readers end first; what the agents read still goes out.
        for s in sims:
            s.close()
        if feeder:
            # Its lines still in the ptys are read and delivered; the
            # ptys stay open until the end.
            feeder.stop_writing()
        total_sent = offered()
        sub.wait_quiet(quiet=3.0)
        missing, distinct = sub.lost()
        gaps = sub.sequence_gaps()
        result = {
            "n": n, "load": load, "rate": (m1 - m0) / wall,
            "offered": (o1 - o0) / wall if feeder else None,
            "total_sent": total_sent if feeder else None,
            "rec_id_lines": sub.rec_id_lines(),
            "broker": 100 * (b1 - b0) / wall, "agents": 100 * (c1 - c0) / wall,
            "readers": 100 * (r1 - r0) / wall, "distinct": distinct,
            "missing": missing, "gaps": gaps, "messages": sub.count(),
        }
    finally:
        for group in agents:
            for p in group:
                stop(p)
        for s in sims:
            s.close()
        if feeder:
            feeder.close()
        sub.close()
        broker.close()
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("sim")
    ap.add_argument("--readers", default="1,10,30")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--feeder", choices=["sim", "lines"], default="sim")
    ap.add_argument("--agent", choices=["publish", "pipe"], default="publish")
    a = ap.parse_args()
    state = state_folder("tarvex-publish-scale-")
    os.environ["XDG_STATE_HOME"] = state
    os.environ["XDG_CONFIG_HOME"] = state
    print(f"agent {a.agent}, readers {a.feeder}, {a.seconds:g} s counted; CPU in % of one core")
    print("readers  sent/s  delivered/s  per reader  broker  agents  per agent  readers' CPU"
          "  lines  lost(id)  lost(seq)  not delivered  load")
    for n in [int(x) for x in a.readers.split(",")]:
        r = run_scale(n, a, state)
        sent = f"{r['offered']:6.0f}" if r["offered"] is not None else "     -"
        undelivered = (str(r["total_sent"] - r["rec_id_lines"]) if r["total_sent"] is not None
                       else "-")
        print(f"{r['n']:7d}  {sent}  {r['rate']:11.1f}  {r['rate'] / n:10.1f}  {r['broker']:6.2f}"
              f"  {r['agents']:6.2f}  {r['agents'] / n:9.2f}  {r['readers']:12.2f}"
              f"  {r['distinct']:5d}  {r['missing']:8d}  {r['gaps']:9d}  {undelivered:>13s}  {r['load']}",
              flush=True)


if __name__ == "__main__":
    sys.exit(main())

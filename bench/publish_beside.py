#!/usr/bin/env python3
"""tarvex-cli publish beside the pipe `tarvex-cli listen --json | mosquitto_pub
-l -q 1`, each carrying the simulated reader's automatic mode at the line rate
to a mosquitto of the script's own on 127.0.0.1, with a QoS 1 subscriber.

    bench/publish_beside.py build/cli/tarvex-cli build/sim/tarvex-reader-sim \\
        [--rounds 3] [--seconds 20] [--only publish|pipe]

Each round runs both once, one after the other, the order swapped every
round, so that the machine's drift falls on both alike. A run: the
simulated reader (--rate 0 --baud-pace) on a pty of its own, the agent
started on it (its --start begins the stream), two seconds to settle, then
`--seconds` counted. The CPU of the whole pipeline is the sum over the
threads of its processes of /proc/PID/task/*/schedstat across the counted
time: for publish tarvex-cli alone, for the pipe tarvex-cli and
mosquitto_pub. The broker's CPU over the same time is told beside it, and so
are the messages the subscriber took a second. Both keep the journal (the
default). Prints one line a run and, per round, publish's CPU as a ratio to
the pipe's.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from publish_common import (MOSQUITTO_PUB, Broker, SimReader, Subscriber,  # noqa: E402
                            cpu_seconds, load_average, state_folder, stop)

START = ["--start", "M_AUTO 100", "--stop", "M_AUTO 0"]


def start_publish(cli, path, broker, state, name, more):
    return [subprocess.Popen(
        [cli, "-p", path, "publish", "--broker", f"mqtt://127.0.0.1:{broker.port}",
         "--client-id", f"bench-{name}", "--host", "bench", "--prefix", "beside",
         "--state-dir", state] + START + more,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]


def start_pipe(cli, path, broker, state, name, more):
    listen = subprocess.Popen([cli, "-p", path, "listen", "--json"] + START,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    pub = subprocess.Popen([MOSQUITTO_PUB, "-l", "-q", "1", "-h", "127.0.0.1", "-p",
                            str(broker.port), "-i", f"bench-{name}",
                            "-t", f"beside/bench/{name}/lines"],
                           stdin=listen.stdout, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    listen.stdout.close()
    return [listen, pub]


def run_one(kind, a, broker, sub, state):
    sim = SimReader(a.sim)
    procs = (start_publish if kind == "publish" else start_pipe)(
        a.cli, sim.path, broker, os.path.join(state, kind), f"{kind}-{time.monotonic_ns()}",
        a.agent_option)
    try:
        # The stream is running once messages come; then a little longer.
        deadline = time.monotonic() + 15
        first = sub.count()
        while sub.count() == first and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(2.0)
        if any(p.poll() is not None for p in procs):
            raise RuntimeError(f"{kind}: a process ended early")
        before = sum(cpu_seconds(p.pid) for p in procs)
        broker_before = broker.cpu()
        sim_before = sim.cpu()
        count_before = sub.count()
        wall0 = time.monotonic()
        time.sleep(a.seconds)
        wall = time.monotonic() - wall0
        after = sum(cpu_seconds(p.pid) for p in procs)
        broker_after = broker.cpu()
        sim_after = sim.cpu()
        count_after = sub.count()
    finally:
        # The agent first (its --stop ends the stream), then the reader.
        stop(procs[0])
        for p in procs[1:]:
            stop(p)
        sim.close()
    return {
        "cpu": 100 * (after - before) / wall,
        "broker": 100 * (broker_after - broker_before) / wall,
        "sim": 100 * (sim_after - sim_before) / wall,
        "rate": (count_after - count_before) / wall,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("sim")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--only", choices=["publish", "pipe"])
    ap.add_argument("--agent-option", action="append", default=[],
                    help="one more option for publish (repeat for more)")
    a = ap.parse_args()
    state = state_folder("tarvex-publish-beside-")
    os.environ["XDG_STATE_HOME"] = state
    os.environ["XDG_CONFIG_HOME"] = state
    broker = Broker(state)
    sub = Subscriber(broker, "beside/+/+/lines")
    kinds = [a.only] if a.only else ["pipe", "publish"]
    ratios = []
    try:
        for r in range(a.rounds):
            order = kinds if r % 2 == 0 else list(reversed(kinds))
            cpu = {}
            for kind in order:
                load = load_average()
                got = run_one(kind, a, broker, sub, state)
                cpu[kind] = got["cpu"]
                print(f"round {r + 1} {kind:8s} {got['cpu']:6.2f} % of a core, broker "
                      f"{got['broker']:5.2f} %, simulated reader {got['sim']:5.2f} %, "
                      f"{got['rate']:6.1f} messages/s delivered (load {load})", flush=True)
            if "pipe" in cpu and "publish" in cpu and cpu["pipe"] > 0:
                ratios.append(cpu["publish"] / cpu["pipe"])
        sub.wait_quiet()
        missing, distinct = sub.lost()
        print(f"subscriber: {sub.count()} messages, {distinct} distinct lines, "
              f"{missing} missing below the largest number of a run")
    finally:
        sub.close()
        broker.close()
    if ratios:
        print("publish / pipe, per round: " + "  ".join(f"{x:5.2f}" for x in ratios))


if __name__ == "__main__":
    sys.exit(main())

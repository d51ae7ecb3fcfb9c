#!/usr/bin/env python3
"""Where one `tarvex-cli publish` spends its CPU: per thread, the CPU and the
context switches over --seconds at the line rate (the simulated reader's
automatic mode, a mosquitto of the script's own, a QoS 1 subscriber).

    bench/publish_threads.py build/cli/tarvex-cli build/sim/tarvex-reader-sim [--seconds 10]

CPU from /proc/PID/task/*/schedstat, switches (voluntary and not) from
/proc/PID/task/*/status, both across the counted time.
"""

import argparse
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from publish_common import (Broker, SimReader, Subscriber, load_average,  # noqa: E402
                            state_folder, stop)


def threads(pid):
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            comm = open(task + "/comm").read().strip()
            run = int(open(task + "/schedstat").read().split()[0])
            status = open(task + "/status").read()
        except OSError:
            continue
        switches = sum(int(status.split(key)[1].split()[0])
                       for key in ("\nvoluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"))
        out[task.rsplit("/", 1)[1]] = (comm, run, switches)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("sim")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--agent-option", action="append", default=[],
                    help="one more option for publish (repeat for more)")
    a = ap.parse_args()
    state = state_folder("tarvex-publish-threads-")
    os.environ["XDG_STATE_HOME"] = state
    os.environ["XDG_CONFIG_HOME"] = state
    broker = Broker(state)
    sub = Subscriber(broker, "threads/+/+/lines")
    sim = SimReader(a.sim)
    agent = subprocess.Popen(
        [a.cli, "-p", sim.path, "publish", "--broker", f"mqtt://127.0.0.1:{broker.port}",
         "--client-id", "threads", "--host", "bench", "--prefix", "threads", "--state-dir", state,
         "--start", "M_AUTO 100", "--stop", "M_AUTO 0", *a.agent_option],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while sub.count() == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(2.0)
        load = load_average()
        count = sub.count()
        before = threads(agent.pid)
        t0 = time.monotonic()
        time.sleep(a.seconds)
        after = threads(agent.pid)
        wall = time.monotonic() - t0
        print(f"{(sub.count() - count) / wall:.1f} messages/s delivered (load {load})")
        total = 0.0
        for tid in sorted(after):
            if tid not in before:
                continue
            comm, run, switches = after[tid]
            cpu = 100 * (run - before[tid][1]) / 1e9 / wall
            total += cpu
            print(f"  {comm:16s} {cpu:5.2f} % of a core, "
                  f"{(switches - before[tid][2]) / wall:6.1f} switches/s")
        print(f"  all              {total:5.2f} %")
    finally:
        stop(agent)
        sim.close()
        sub.close()
        broker.close()


if __name__ == "__main__":
    sys.exit(main())

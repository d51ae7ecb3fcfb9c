#!/usr/bin/env python3
"""tarvex-cli listen --json beside cat, tio and picocom, each reading the same
numbered REC_ID stream at the line rate from the master side of its own pty.

    bench/cli_beside.py PATH-TO-tarvex-cli [--rounds 3] [--seconds 20]

Each round runs every program once, one after another, in an order turned by
one place each round, so that the machine's drift falls on all alike. A
program's CPU is the sum over its threads of /proc/PID/task/*/schedstat
across the stream (the stream starts once it has had a second to open and
set up the port). Prints one line a run and, per round, each program's CPU
as a ratio to cat's in that round.
"""

import argparse
import os
import pty
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from publish_common import cpu_seconds  # noqa: E402

LINE_RATE = 115200 / 11  # bytes a second at 8N2


def stream(master, seconds):
    """Writes numbered REC_ID lines at the line rate for `seconds` from a
    child process; returns its pid."""
    pid = os.fork()
    if pid != 0:
        return pid
    try:
        start = time.monotonic()
        sent = 0
        seq = 0
        while True:
            now = time.monotonic() - start
            if now >= seconds:
                break
            due = now * LINE_RATE
            if sent >= due:
                time.sleep(min(0.01, (sent - due) / LINE_RATE + 0.001))
                continue
            seq += 1
            line = f"\r\n:{seq % 100000000:08d} REC_ID {seq} UE0040000{seq % 0x100000000:08X};".encode()
            os.write(master, line)
            sent += len(line)
    finally:
        os._exit(0)


def run_one(name, argv_for, seconds, logdir):
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    # The reader's side is raw at 115200, as the programs set it.
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    # A terminal of its own for the programs that want one on standard input.
    term_master, term_slave = pty.openpty()
    devnull = os.open(os.devnull, os.O_RDWR)
    log = os.path.join(logdir, name + ".log")
    proc = subprocess.Popen(argv_for(path, log), stdin=term_slave, stdout=devnull,
                            stderr=devnull, close_fds=True, start_new_session=True)
    os.close(term_slave)
    time.sleep(1.0)  # open and set up the port
    before = cpu_seconds(proc.pid)
    wall0 = time.monotonic()
    child = stream(master, seconds)
    # Keep the program's terminal drained.
    while True:
        done, _ = os.waitpid(child, os.WNOHANG)
        if done:
            break
        try:
            os.set_blocking(term_master, False)
            os.read(term_master, 65536)
        except OSError:
            pass
        time.sleep(0.05)
    time.sleep(0.2)  # the last lines
    after = cpu_seconds(proc.pid)
    wall = time.monotonic() - wall0
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    for fd in (master, slave, term_master, devnull):
        os.close(fd)
    logged = os.path.getsize(log) if os.path.exists(log) else 0
    return 100 * (after - before) / wall, logged


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    state = tempfile.mkdtemp(prefix="tarvex-beside-")
    os.environ["XDG_STATE_HOME"] = state
    os.environ["XDG_CONFIG_HOME"] = state
    programs = [
        ("cat", lambda p, log: ["cat", p]),
        ("tarvex-cli", lambda p, log: [a.cli, "-p", p, "listen", "--json"]),
        ("tarvex-cli-nojournal", lambda p, log: [a.cli, "-p", p, "--no-journal", "listen", "--json"]),
        ("tio", lambda p, log: ["tio", "--mute", "-b", "115200", "-s", "2", "--log",
                                "--log-file", log, p]),
        ("picocom", lambda p, log: ["picocom", "-q", "--nolock", "-b", "115200", "-p", "2",
                                    "--logfile", log, p]),
    ]
    ratios = {name: [] for name, _ in programs}
    for r in range(a.rounds):
        order = programs[r % len(programs):] + programs[:r % len(programs)]
        cpu = {}
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        for name, argv_for in order:
            cpu[name], logged = run_one(name, argv_for, a.seconds, state)
            print(f"round {r + 1} {name:22s} {cpu[name]:6.2f} % of a core (load {load})"
                  + (f", {logged} bytes logged" if logged else ""), flush=True)
        for name in cpu:
            ratios[name].append(cpu[name] / cpu["cat"] if cpu["cat"] > 0 else float("nan"))
    print("ratio to cat, per round:")
    for name, rs in ratios.items():
        print(f"  {name:22s} " + "  ".join(f"{x:5.2f}" for x in rs))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Tarvex beside CuteCom: the whole program's cost at the line rate.

Each program runs on its own pseudo-terminal under its own xvfb-run (so the
X server's CPU is the program's alone), is connected the way an operator
connects it (Tarvex: "ARM Connect" clicked on COM1, mapped to the pty in a
private settings folder; CuteCom: its "Open" button, on a session that names
the pty and 2 stop bits), and is then fed the same numbered REC_ID lines at
115200 8N2 (10,473 bytes/s). Printed per program and run:

  start    time from the program's start to its window mapped (ms)
  idle     CPU of the process and of its X server, connected, no traffic (%)
  stream   the same while the stream runs (% of one core)
  rss      the process's resident memory at the end of the stream (KiB)

The programs take turns (Tarvex, CuteCom, then CuteCom, Tarvex, ...) and the
whole is repeated, so that a shared machine's noise shows as a range; the
figure is the ratio Tarvex / CuteCom of process + X server within each pair.

Needs: xvfb-run (xvfb, xauth), xdotool, and CuteCom
(apt-get install xvfb xauth xdotool cutecom). Without CuteCom or xdotool
it says so and exits 0 (skipped). CI does not run it.

  bench/peer_bench.py [--tarvex build/tarvex] [--runs 4] [--stream 20]
                      [--idle 10] [--settle 12] [--only tarvex|cutecom] [--markdown]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

LINE_BYTES_PER_SECOND = 115200 / 11  # 8 data bits, no parity, 2 stop bits
SCREEN = "-screen 0 1280x1024x24 -nolisten tcp"


def numbered_line(seq):
    return ("\r\n:%08u REC_ID %u UE0040000%08X;" % (seq, seq, seq)).encode()


def cpu_ns(pid):
    """CPU time of all live threads of pid, in ns (scheduler's own clock)."""
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # the thread ended meanwhile
    except FileNotFoundError:
        return None
    return total


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(ppid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == ppid:
            out.append((int(d), comm))
    return out


def holds_open(pid, path):
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                    return True
            except OSError:
                pass
    except FileNotFoundError:
        pass
    return False


def wait_for(condition, timeout, step=0.02):
    """Polls condition until true; returns its value or None at time-out."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)  # an X window or an open file has no event to wait on
    return None


class Program:
    """One program on its own pty, under its own xvfb-run."""

    def __init__(self, name, argv, title, config, click, work):
        self.name, self.title, self.click = name, title, click
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.home = tempfile.mkdtemp(prefix="peer-%s." % name, dir=work)
        config(self.home, self.path)
        stamp = os.path.join(self.home, "started")
        env = dict(os.environ, XDG_CONFIG_HOME=self.home, HOME=self.home,
                   XDG_RUNTIME_DIR=self.home)
        env.pop("DISPLAY", None)
        # bash stamps the time just before exec'ing the program itself.
        self.xvfb_run = subprocess.Popen(
            ["xvfb-run", "-a", "-s", SCREEN, "bash", "-c",
             'echo "$$ $EPOCHREALTIME" >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@"',
             stamp] + argv,
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        got = wait_for(lambda: os.path.exists(stamp), 20)
        if not got:
            raise RuntimeError("%s: xvfb-run did not start it" % name)
        with open(stamp) as f:
            pid, started = f.read().split()
        self.pid, self.started = int(pid), float(started)
        xs = [p for p, comm in children(self.xvfb_run.pid) if comm == "Xvfb"]
        if not xs:
            raise RuntimeError("%s: no Xvfb under xvfb-run" % name)
        self.xpid = xs[0]
        with open("/proc/%d/environ" % self.pid, "rb") as f:
            penv = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
        self.xenv = dict(os.environ, DISPLAY=penv[b"DISPLAY"].decode(),
                         XAUTHORITY=penv.get(b"XAUTHORITY", b"").decode())
        self.window = None
        self.shown_ms = None
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()

    def _drain(self):
        # Whatever the program writes to the port goes; nothing waits on it.
        while True:
            try:
                if not os.read(self.master, 4096):
                    return
            except OSError:
                return

    def xdotool(self, *args):
        r = subprocess.run(["xdotool"] + list(args), env=self.xenv,
                           capture_output=True, text=True)
        return r.stdout.split()

    def wait_shown(self):
        def shown():
            ids = self.xdotool("search", "--onlyvisible", "--name", self.title)
            return ids[0] if ids else None
        self.window = wait_for(shown, 30)
        if not self.window:
            raise RuntimeError("%s: no window shown" % self.name)
        self.shown_ms = (time.time() - self.started) * 1000

    def connect(self):
        x, y = self.click
        self.xdotool("mousemove", "--window", self.window, str(x), str(y), "click", "1")
        if not wait_for(lambda: holds_open(self.pid, self.path), 10):
            raise RuntimeError("%s: did not open %s" % (self.name, self.path))
        # Both must run the line as the reader does: 115200 baud, 2 stop bits.
        def line_set():
            attrs = termios.tcgetattr(self.slave)
            return attrs[4] == termios.B115200 and attrs[2] & termios.CSTOPB
        if not wait_for(line_set, 10):
            raise RuntimeError("%s: the port is not at 115200 8N2" % self.name)

    def cpu(self):
        return cpu_ns(self.pid), cpu_ns(self.xpid)

    def stop(self):
        for pid in (self.pid,):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.xvfb_run.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.xvfb_run.pid, signal.SIGKILL)
            self.xvfb_run.wait()
        os.close(self.slave)
        os.close(self.master)
        shutil.rmtree(self.home, ignore_errors=True)


def tarvex_config(home, path):
    os.makedirs(os.path.join(home, "tarvex"))
    name = os.path.join(home, "tarvex", "tarvex.conf")
    with open(name, "w") as f:
        f.write("[ports]\nCOM1=%s\n" % path)
    os.chmod(name, 0o600)


def cutecom_config(home, path):
    os.makedirs(os.path.join(home, "CuteCom"))
    with open(os.path.join(home, "CuteCom", "CuteCom5.conf"), "w") as f:
        f.write("[sessions]\n1\\BaudRate=115200\n1\\DataBits=8\n1\\Device=%s\n"
                "1\\FlowControl=0\n1\\OpenMode=3\n1\\Parity=0\n1\\StopBits=2\n"
                "1\\autoReconnect=false\n1\\name=Default\n1\\showCtrlCharacters=false\n"
                "1\\showTimestamp=false\nsize=1\n" % path)


def stream(fd, seconds):
    """Writes numbered lines paced at the line rate; returns lines written."""
    start = time.monotonic()
    sent = seq = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            return seq
        due = start + sent / LINE_BYTES_PER_SECOND
        if due > now:
            time.sleep(due - now)  # the line's time on the wire
        line = numbered_line(seq)
        os.write(fd, line)
        sent += len(line)
        seq += 1


def measure(setup, args, work):
    p = Program(work=work, **setup)
    try:
        p.wait_shown()
        p.connect()
        time.sleep(args.settle)  # let the connection settle before counting
        c0, t0 = p.cpu(), time.monotonic()
        time.sleep(args.idle)
        c1, t1 = p.cpu(), time.monotonic()
        perf = None
        if args.perf:  # a profile of the stream, for `perf report -i FILE`
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf", "-p",
                                     str(p.pid), "-o", "%s.%s" % (args.perf, p.name)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = stream(p.master, args.stream)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        c2, t2 = p.cpu(), time.monotonic()
        rss = rss_kib(p.pid)
        pct = lambda a, b, dt: 100.0 * (b - a) / 1e9 / dt
        return {
            "start": p.shown_ms,
            "idle_p": pct(c0[0], c1[0], t1 - t0), "idle_x": pct(c0[1], c1[1], t1 - t0),
            "stream_p": pct(c1[0], c2[0], t2 - t1), "stream_x": pct(c1[1], c2[1], t2 - t1),
            "rss": rss, "lines": lines,
        }
    finally:
        p.stop()


def span(values, fmt):
    lo, hi = min(values), max(values)
    return (fmt % lo) if fmt % lo == fmt % hi else (fmt + "–" + fmt) % (lo, hi)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tarvex", default=os.path.join(here, "..", "build", "tarvex"))
    ap.add_argument("--cutecom", default="/usr/bin/cutecom")
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--stream", type=float, default=20.0, help="seconds of stream")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds idle, connected")
    ap.add_argument("--settle", type=float, default=12.0,
                    help="seconds from the connecting click to the idle count (Tarvex's text "
                         "cursor rests 10 s after the last input)")
    ap.add_argument("--only", choices=["tarvex", "cutecom"])
    ap.add_argument("--perf", metavar="FILE", help="perf record the stream into FILE.<program>")
    ap.add_argument("--markdown", action="store_true", help="also print a table for docs")
    args = ap.parse_args()

    missing = [t for t in ("xvfb-run", "xdotool") if not shutil.which(t)]
    if args.only != "tarvex" and not os.access(args.cutecom, os.X_OK):
        missing.append("cutecom")
    if missing:
        print("skipped: %s missing (apt-get install %s)" % (
            ", ".join(missing), " ".join("xvfb xauth" if m == "xvfb-run" else m for m in missing)))
        return 0
    if not os.access(args.tarvex, os.X_OK):
        print("no Tarvex program at %s (build it: cmake --build build --target tarvex)" % args.tarvex)
        return 1

    programs = {
        # "ARM Connect" is at 803,87 (86 x 28) on the ARM page, below the tabs.
        "tarvex": dict(name="tarvex", argv=[os.path.abspath(args.tarvex)], title="^Tarvex$",
                       config=tarvex_config, click=(848, 126)),
        # CuteCom's "Open" button, top left of its window.
        "cutecom": dict(name="cutecom", argv=[args.cutecom], title="^CuteCom",
                        config=cutecom_config, click=(50, 43)),
    }
    names = [args.only] if args.only else ["tarvex", "cutecom"]
    work = tempfile.mkdtemp(prefix="peer-bench.")
    results = {n: [] for n in names}
    print("%-8s %3s %8s %7s %7s %7s %8s %8s %8s %9s %6s" % (
        "program", "run", "start/ms", "idle/%", "idle X", "idle+X", "stream/%", "stream X",
        "stream+X", "rss/KiB", "lines"), flush=True)
    try:
        for run in range(args.runs):
            order = names if run % 2 == 0 else names[::-1]
            for n in order:
                r = measure(programs[n], args, work)
                results[n].append(r)
                print("%-8s %3d %8.0f %7.3f %7.3f %7.3f %8.2f %8.2f %8.2f %9d %6d" % (
                    n, run + 1, r["start"], r["idle_p"], r["idle_x"], r["idle_p"] + r["idle_x"],
                    r["stream_p"], r["stream_x"], r["stream_p"] + r["stream_x"], r["rss"],
                    r["lines"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    rows = []
    for n in names:
        rs = results[n]
        rows.append((n, span([r["stream_p"] for r in rs], "%.2f"),
                     span([r["stream_x"] for r in rs], "%.2f"),
                     span([r["stream_p"] + r["stream_x"] for r in rs], "%.2f"),
                     span([r["idle_p"] + r["idle_x"] for r in rs], "%.3f"),
                     span([r["idle_p"] for r in rs], "%.3f"),
                     span([r["rss"] / 1024 for r in rs], "%.1f"),
                     span([r["start"] for r in rs], "%.0f")))
    if len(names) == 2:
        tot = lambda r: r["stream_p"] + r["stream_x"]
        ratios = [tot(a) / tot(b) for a, b in zip(results["tarvex"], results["cutecom"])]
        idle = lambda r: r["idle_p"] + r["idle_x"]
        rows.append(("ratio T/C", "", "", span(ratios, "%.2f"), "", "", "", ""))
        print("idle+X Tarvex - CuteCom per run (points of a core): %s" % span(
            [idle(a) - idle(b) for a, b in zip(results["tarvex"], results["cutecom"])], "%.3f"))
    head = ("program", "stream: process %", "stream: X %", "stream: process+X %",
            "idle: process+X %", "idle: process %", "RSS MiB", "start→shown ms")
    width = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(head)]
    for r in [head] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, width)))
    if args.markdown:
        print()
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for r in rows:
            print("| " + " | ".join(r) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

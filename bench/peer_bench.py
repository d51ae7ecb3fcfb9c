#!/usr/bin/python3
"""Tarvex beside CuteCom: the whole program's cost at the line rate.

Each program runs on its own pseudo-terminal under its own xvfb-run (so the
X server's CPU is the program's alone), is connected the way an operator
connects it (Tarvex: "ARM Connect" clicked on COM1, mapped to the pty in a
private settings folder; CuteCom: its "Open" button, on a session that names
the pty and 2 stop bits), and is then fed the same numbered REC_ID lines at
115200 8N2 (10,473 bytes/s), in each arrival pattern asked for (--pattern):

  line     one write a line (39-45 bytes)
  5ms      a write every 5 ms, about 52 bytes (a USB adapter's packets)
  1ms      a write every 1 ms, about 10 bytes (a UART's FIFO)
  byte     one byte a write, each when due (a UART with a one-byte trigger);
           bytes that fall due together (the feeder slept longer than a
           byte's time) are written one after another
  sim      Tarvex only: the simulated reader itself (tarvex-reader-sim
           --rate 0 --tags 40 --baud-pace), started by a click on "AUTO ON"

Printed per program, run and pattern:

  start    time from the program's start to its window mapped (ms)
  idle     CPU of the process and of its X server, connected, no traffic (%)
  stream   the same while the stream runs (% of one core)
  rss      the process's resident memory at the end of the stream (KiB)
  B/s      the bytes the feeder wrote a second (the line rate is 10473)
  wake-ups each thread's voluntary context switches a second during the
           stream (/proc/PID/task/*/status), busiest first

The programs take turns (Tarvex, CuteCom, then CuteCom, Tarvex, ...) and the
whole is repeated, so that a shared machine's noise shows as a range; the
figure is the ratio Tarvex / CuteCom of process + X server within each pair.

Needs: xvfb-run (xvfb, xauth), xdotool, and CuteCom
(apt-get install xvfb xauth xdotool cutecom). Without CuteCom or xdotool
it says so and exits 0 (skipped). CI does not run it.

  bench/peer_bench.py [--tarvex build/tarvex] [--runs 4] [--stream 20]
                      [--idle 10] [--settle 12] [--only tarvex|cutecom]
                      [--pattern line,5ms,1ms,byte,sim] [--markdown]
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


def thread_wakeups(pid):
    """{(tid, name): voluntary context switches} of the live threads of pid."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                name, switches = "?", 0
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith("voluntary_ctxt_switches:"):
                        switches = int(line.split()[1])
            out[(int(tid), name)] = switches
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return out


def wakeups_per_second(before, after, seconds):
    """[(name, wake-ups a second)] of the threads alive at both ends, busiest first."""
    rates = [(name, (after[key] - before[key]) / seconds)
             for key, name in ((k, k[1]) for k in after) if key in before]
    return sorted(rates, key=lambda r: -r[1])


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

    def __init__(self, name, argv, title, config, click, work, device=None, **_):
        self.name, self.title, self.click = name, title, click
        if device:  # another program plays the reader on its own terminal
            self.master = self.slave = None
            self.path = device
        else:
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
        def environ():
            # Read while bash exec's the program, the environment can come back empty.
            with open("/proc/%d/environ" % self.pid, "rb") as f:
                env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
            return env if b"DISPLAY" in env else None
        penv = wait_for(environ, 10)
        if not penv:
            raise RuntimeError("%s: no DISPLAY in its environment" % name)
        self.xenv = dict(os.environ, DISPLAY=penv[b"DISPLAY"].decode(),
                         XAUTHORITY=penv.get(b"XAUTHORITY", b"").decode())
        self.window = None
        self.shown_ms = None
        if self.master is not None:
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
        if self.slave is None:
            return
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
        if self.slave is not None:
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


# Bytes a write in each timed pattern: the writes fall due every `period`
# seconds and carry what the line would have delivered since the last one.
PERIODS = {"5ms": 0.005, "1ms": 0.001}


def stream(fd, seconds, pattern):
    """Writes numbered lines at the line rate in `pattern`; returns (lines, bytes)."""
    start = time.monotonic()
    sent = seq = 0
    pending = b""
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            return seq, sent
        if pattern == "line":
            due = start + sent / LINE_BYTES_PER_SECOND
            if due > now:
                time.sleep(due - now)  # the line's time on the wire
            line = numbered_line(seq)
            os.write(fd, line)
            sent += len(line)
            seq += 1
            continue
        if pattern == "byte":
            due_bytes = int((now - start) * LINE_BYTES_PER_SECOND) + 1
            if due_bytes <= sent:
                time.sleep((sent + 1) / LINE_BYTES_PER_SECOND - (now - start))
                continue
            for _ in range(due_bytes - sent):  # each byte its own write
                if not pending:
                    pending = numbered_line(seq)
                    seq += 1
                os.write(fd, pending[:1])
                pending = pending[1:]
                sent += 1
            continue
        period = PERIODS[pattern]
        slot = int((now - start) / period) + 1
        time.sleep(max(0.0, start + slot * period - time.monotonic()))
        want = int(slot * period * LINE_BYTES_PER_SECOND) - sent
        while len(pending) < want:
            pending += numbered_line(seq)
            seq += 1
        if want > 0:
            os.write(fd, pending[:want])
            pending = pending[want:]
            sent += want


def start_sim(args, work):
    """The simulated reader at the line rate; returns (process, its terminal's path)."""
    sim = subprocess.Popen([args.sim, "--rate", "0", "--tags", "40", "--baud-pace"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           start_new_session=True)
    path = sim.stdout.readline().strip()
    if not path:
        raise RuntimeError("tarvex-reader-sim gave no terminal")
    return sim, path


def io_wchar(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


# "AUTO ON" (M_AUTO 100) on the first command page, below the connection
# controls: 584,3 (65 x 22) on that page.
AUTO_ON = (618, 216)


def measure(setup, args, work, patterns):
    """Starts the program once, measures it idle, then streams each pattern in
    turn; returns a dict with the idle figures and one entry per pattern."""
    sim = None
    if patterns == ["sim"]:
        sim, device = start_sim(args, work)
        setup = dict(setup, device=device)
    p = Program(work=work, **setup)
    pct = lambda a, b, dt: 100.0 * (b - a) / 1e9 / dt
    try:
        p.wait_shown()
        p.connect()
        time.sleep(args.settle)  # let the connection settle before counting
        c0, t0 = p.cpu(), time.monotonic()
        time.sleep(args.idle)
        c1, t1 = p.cpu(), time.monotonic()
        out = {"start": p.shown_ms, "idle_p": pct(c0[0], c1[0], t1 - t0),
               "idle_x": pct(c0[1], c1[1], t1 - t0)}
        for pattern in patterns:
            if pattern == "sim":
                p.xdotool("mousemove", "--window", p.window, str(AUTO_ON[0]), str(AUTO_ON[1]),
                          "click", "1")
                time.sleep(3)  # the stream settles
                w0 = io_wchar(sim.pid)
            perf = None
            if args.perf:  # a profile of the stream, for `perf report -i FILE`
                perf = subprocess.Popen(["perf", "record", "-q", "-F", str(args.perf_hz), "--call-graph", "dwarf",
                                         "-p", str(p.pid), "-o",
                                         "%s.%s.%s" % (args.perf, p.name, pattern)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            c1, k1, t1 = p.cpu(), thread_wakeups(p.pid), time.monotonic()
            if pattern == "sim":
                time.sleep(args.stream)
                lines, sent = 0, io_wchar(sim.pid) - w0
            else:
                lines, sent = stream(p.master, args.stream, pattern)
            c2, k2, t2 = p.cpu(), thread_wakeups(p.pid), time.monotonic()
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait()
            out[pattern] = {
                "stream_p": pct(c1[0], c2[0], t2 - t1), "stream_x": pct(c1[1], c2[1], t2 - t1),
                "rss": rss_kib(p.pid), "lines": lines, "rate": sent / (t2 - t1),
                "wakeups": wakeups_per_second(k1, k2, t2 - t1),
            }
            time.sleep(2)  # what the program still holds goes before the next pattern
        return out
    finally:
        p.stop()
        if sim:
            sim.terminate()
            sim.wait()


def span(values, fmt):
    lo, hi = min(values), max(values)
    return (fmt % lo) if fmt % lo == fmt % hi else (fmt + "–" + fmt) % (lo, hi)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tarvex", default=os.path.join(here, "..", "build", "tarvex"))
    ap.add_argument("--sim", default=os.path.join(here, "..", "build", "sim", "tarvex-reader-sim"))
    ap.add_argument("--cutecom", default="/usr/bin/cutecom")
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--stream", type=float, default=20.0, help="seconds of stream, each pattern")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds idle, connected")
    ap.add_argument("--settle", type=float, default=12.0,
                    help="seconds from the connecting click to the idle count (Tarvex's text "
                         "cursor rests 10 s after the last input)")
    ap.add_argument("--only", choices=["tarvex", "cutecom"])
    ap.add_argument("--pattern", default="line",
                    help="arrival patterns, comma-separated: line, 5ms, 1ms, byte, sim "
                         "(sim: Tarvex only, a start of its own)")
    ap.add_argument("--threads", type=int, default=4,
                    help="threads shown with their wake-ups, busiest first")
    ap.add_argument("--perf", metavar="FILE",
                    help="perf record each stream into FILE.<program>.<pattern>")
    ap.add_argument("--perf-hz", type=int, default=499, help="perf's samples a second")
    ap.add_argument("--markdown", action="store_true", help="also print a table for docs")
    args = ap.parse_args()
    patterns = args.pattern.split(",")
    unknown = [x for x in patterns if x not in ("line", "byte", "sim") and x not in PERIODS]
    if unknown:
        ap.error("unknown pattern: %s" % ", ".join(unknown))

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
    if "sim" in patterns and not os.access(args.sim, os.X_OK):
        print("no simulated reader at %s (build it: cmake --build build --target "
              "tarvex-reader-sim)" % args.sim)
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
    # One start per program and run streams every fed pattern in turn; the
    # simulated reader needs a start of its own, and only Tarvex can start it.
    fed = [x for x in patterns if x != "sim"]
    starts = [(n, fed) for n in names] if fed else []
    if "sim" in patterns and "tarvex" in names:
        starts.append(("tarvex", ["sim"]))
    work = tempfile.mkdtemp(prefix="peer-bench.")
    results = {(n, x): [] for n in names for x in patterns}
    idle = {n: [] for n in names}
    print("%-8s %3s %-5s %8s %7s %8s %8s %8s %9s %6s  %s" % (
        "program", "run", "feed", "start/ms", "idle+X", "stream/%", "stream X", "stream+X",
        "rss/KiB", "B/s", "wake-ups a second, busiest threads"), flush=True)
    try:
        for run in range(args.runs):
            order = starts if run % 2 == 0 else starts[::-1]
            for n, pats in order:
                r = measure(programs[n], args, work, pats)
                if pats != ["sim"]:
                    idle[n].append(r)
                for x in pats:
                    m = r[x]
                    results[(n, x)].append(m)
                    busy = ", ".join("%s %.0f" % w for w in m["wakeups"][:args.threads])
                    print("%-8s %3d %-5s %8.0f %7.3f %8.2f %8.2f %8.2f %9d %6.0f  %s" % (
                        n, run + 1, x, r["start"], r["idle_p"] + r["idle_x"], m["stream_p"],
                        m["stream_x"], m["stream_p"] + m["stream_x"], m["rss"], m["rate"], busy),
                        flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    tot = lambda r: r["stream_p"] + r["stream_x"]
    head = ("program", "feed", "B/s", "stream: process %", "stream: X %", "stream: process+X %",
            "busiest thread, wake-ups/s", "idle: process+X %", "RSS MiB", "start→shown ms")
    rows = []
    for x in patterns:
        for n in names:
            rs = results[(n, x)]
            if not rs:
                continue
            busiest = [r["wakeups"][0] for r in rs if r["wakeups"]]
            names_seen = sorted({b[0] for b in busiest})
            ids = idle[n] if x != "sim" else []
            rows.append((n, x, span([r["rate"] for r in rs], "%.0f"),
                         span([r["stream_p"] for r in rs], "%.2f"),
                         span([r["stream_x"] for r in rs], "%.2f"),
                         span([tot(r) for r in rs], "%.2f"),
                         "%s %s" % ("/".join(names_seen), span([b[1] for b in busiest], "%.0f"))
                         if busiest else "-",
                         span([i["idle_p"] + i["idle_x"] for i in ids], "%.3f") if ids else "",
                         span([r["rss"] / 1024 for r in rs], "%.1f"),
                         span([i["start"] for i in ids], "%.0f") if ids else ""))
        if len(names) == 2 and results[("tarvex", x)] and results[("cutecom", x)]:
            ratios = [tot(a) / tot(b) for a, b in zip(results[("tarvex", x)],
                                                         results[("cutecom", x)])]
            rows.append(("ratio T/C", x, "", "", "", span(ratios, "%.2f"), "", "", "", ""))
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

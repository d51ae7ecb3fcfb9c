// The whole program under a reply stream: a real TFormMain (offscreen unless
// a display is asked for) connected to a pty peer through its own bridge and
// worker.
//
//   tarvex-window-bench            full run (about 40 s)
//   tarvex-window-bench --short    correctness only: no line lost, order kept
//   tarvex-window-bench --paced    only the stream at the line rate (to profile)
//   tarvex-window-bench --long-line only measure 7, the 4 MiB lines (to profile)
//   tarvex-window-bench --click    only measure 2 ("Send string" -> first byte)
//   --journal (with any of them)   the journal window open on "Lines" throughout
//   --journal-tags                 the journal window open on "Tags" (its chart in view)
//   --journal-closed               the journal window opened, then closed
//   --no-journal-file              [journal] enabled=false: no journal file

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/reply_streamer.h"
#include "bench/bench_clock.h"
#include "tests/support/process_stats.h"
#include "window/main/cursor_blink_rest.h"
#include "window/journal/journal.h"
#include "window/journal/journal_window.h"
#include "window/main/tform_main.h"

using namespace tarvex::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when the received log last painted, and how many lines it had
// been handed by then.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(TFormMain& w) : w_(w) { w.MemoARMRec->viewport()->installEventFilter(this); }
    Clock::time_point last() const { return last_; }
    uint64_t lines() const { return lines_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            last_ = Clock::now();
            lines_ = w_.rec_lines_total();
        }
        return false;
    }

private:
    TFormMain& w_;
    Clock::time_point last_{};
    uint64_t lines_ = 0;
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs the event loop for `time`, sleeping while there is nothing to do.
void run_for(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds or `timeout` passes, looking at
// `done` after every event and at least every 2 ms.
template <typename Done> bool spin_until(Done done, std::chrono::milliseconds timeout) {
    QTimer tick;
    tick.start(2);
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Posts an event every 50 ms and notes how long each waits to be handled.
// Posts still queued when it goes are dropped with its receiver.
class Responsiveness {
public:
    Responsiveness() {
        timer_.setInterval(50);
        QObject::connect(&timer_, &QTimer::timeout, &receiver_, [this] {
            const auto posted = Clock::now();
            QMetaObject::invokeMethod(
                &receiver_, [this, posted] { delays_.push_back(ms_since(posted)); },
                Qt::QueuedConnection);
        });
        timer_.start();
    }
    const std::vector<double>& delays() const { return delays_; }

private:
    std::vector<double> delays_;
    QObject receiver_;
    QTimer timer_;
};

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The application, timing the events its thread handles at the top (not
// those sent while it handles another) while a TurnWatch is set: the work
// of each turn of the window's event loop, event by event.
class TimedApplication;

class TurnWatch {
public:
    explicit TurnWatch(const TFormMain& w) : w_(w) {}
    void restart() { longest_ = busy_ = took_ = 0, turns_ = 0; }
    // The longest event in which the received log took lines, the sum of
    // those events, and of every event.
    double longest_ms() const { return longest_; }
    double took_ms() const { return took_; }
    int turns() const { return turns_; }
    double busy_ms() const { return busy_; }

private:
    friend class TimedApplication;
    const TFormMain& w_;
    double longest_ = 0, busy_ = 0, took_ = 0;
    int turns_ = 0;
};

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    void watch(TurnWatch* turns) { turns_ = turns; }
    bool notify(QObject* receiver, QEvent* event) override {
        if (!turns_ || inside_)
            return QApplication::notify(receiver, event);
        inside_ = true;
        const uint64_t lines = turns_->w_.rec_lines_total();
        const auto began = Clock::now();
        const bool done = QApplication::notify(receiver, event);
        const double ms = ms_since(began);
        inside_ = false;
        turns_->busy_ += ms;
        if (turns_->w_.rec_lines_total() != lines) {
            turns_->longest_ = std::max(turns_->longest_, ms);
            turns_->took_ += ms;
            ++turns_->turns_;
        }
        return done;
    }

private:
    TurnWatch* turns_ = nullptr;
    bool inside_ = false;
};

struct LongLineResult {
    bool ok = false;
    double longest_turn_ms = 0, turns_ms = 0, busy_ms = 0, cpu_ms = 0, last_piece_ms = 0;
    int turns = 0;
};

// A reply of 4 MiB (":00000001 " and hex digits), ended by ";" or not
// (then a line break after it drops what the link still holds of it),
// written from another thread while the window's event loop runs. The
// link hands it on in pieces of its longest line. Measures the events of
// the window's thread in which the received log took pieces (from the
// bridge's wake-up to the end of the event), and from the first byte to
// 400 ms after the last piece (the journal's and the log's deferred work
// included) the time that thread spent in events and its CPU time.
LongLineResult long_line(TFormMain& w, ReplyStreamer& peer, TurnWatch& turns, bool ended) {
    constexpr std::size_t kBytes = std::size_t{4} << 20;
    constexpr std::size_t kPiece = std::size_t{1} << 20; // the link's longest line
    std::string bytes = ":00000001 ";
    static constexpr char kHex[] = "0123456789ABCDEF";
    while (bytes.size() < kBytes)
        bytes += kHex[bytes.size() % 16];
    if (ended)
        bytes += ';';
    // Without its ";" the last piece stays with the link.
    const uint64_t pieces = ended ? kBytes / kPiece : kBytes / kPiece - 1;
    run_for(600ms); // the journal's and the log's work from before is done
    LongLineResult r;
    const uint64_t before = w.rec_lines_total();
    turns.restart();
    const double cpu0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    std::thread writer([&] { peer.write_all(bytes); });
    r.ok = spin_until([&] { return w.rec_lines_total() - before >= pieces; }, 20s);
    r.last_piece_ms = ms_since(t0);
    writer.join();
    run_for(400ms);
    r.cpu_ms = thread_cpu_ms() - cpu0;
    r.longest_turn_ms = turns.longest_ms();
    r.turns_ms = turns.took_ms();
    r.turns = turns.turns();
    r.busy_ms = turns.busy_ms();
    r.ok = r.ok && w.rec_lines_total() - before == pieces;
    if (!ended)
        peer.write_all("\r\n");
    return r;
}

// Measure 7: `runs` lines of each kind, printed one run a line.
bool long_lines(TimedApplication& app, TFormMain& w, ReplyStreamer& peer, int runs) {
    TurnWatch turns(w);
    app.watch(&turns);
    bool ok = true;
    for (const bool ended : {false, true}) {
        std::vector<double> longest, took, busy, cpu;
        for (int i = 0; i < runs; ++i) {
            const LongLineResult r = long_line(w, peer, turns, ended);
            std::printf("%-48s run %d: longest %.1f ms, %d events %.1f ms; all events %.1f ms, "
                        "thread CPU %.1f ms; last piece at %.1f ms%s\n",
                        ended ? "7b. 4 MiB line with \";\", window's thread"
                              : "7a. 4 MiB line without \";\", window's thread",
                        i + 1, r.longest_turn_ms, r.turns, r.turns_ms, r.busy_ms, r.cpu_ms,
                        r.last_piece_ms, r.ok ? "" : " (pieces MISSING)");
            longest.push_back(r.longest_turn_ms);
            took.push_back(r.turns_ms);
            busy.push_back(r.busy_ms);
            cpu.push_back(r.cpu_ms);
            ok = ok && r.ok;
        }
        std::printf("%-48s medians: longest %.1f ms, events taking pieces %.1f ms, all events "
                    "%.1f ms, thread CPU %.1f ms\n",
                    ended ? "7b. with \";\"" : "7a. without \";\"", percentile(longest, 50),
                    percentile(took, 50), percentile(busy, 50), percentile(cpu, 50));
    }
    app.watch(nullptr);
    return ok;
}

struct StreamResult {
    int64_t sent = -1;
    uint64_t received = 0;
    double seconds = 0, cpu_percent = 0, loop_p99 = 0;
    bool ordered = false;
};

// A stream from a child process for `seconds` at `rate` bytes/s (0: flat
// out) while the window's event loop runs; then waits for every line.
StreamResult stream(TFormMain& w, ReplyStreamer& peer, double seconds, double rate) {
    StreamResult r;
    const uint64_t before = w.rec_lines_total();
    Responsiveness loop;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    peer.stream_in_child(seconds, rate);
    run_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    // The CPU share is that of the stream's time, not of the wait below.
    const double busy = cpu_seconds() - c0;
    const double streamed = std::chrono::duration<double>(Clock::now() - t0).count();
    r.sent = peer.wait_child();
    uint64_t seen = 0;
    auto progress = Clock::now();
    spin_until(
        [&] {
            const uint64_t now = w.rec_lines_total() - before;
            if (now != seen) {
                seen = now;
                progress = Clock::now();
            }
            return (r.sent >= 0 && now >= static_cast<uint64_t>(r.sent)) ||
                   Clock::now() - progress > 2s;
        },
        600s);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_percent = busy / streamed * 100;
    r.received = w.rec_lines_total() - before;
    r.loop_p99 = percentile(loop.delays(), 99);
    // What the received log still shows must be the stream's last lines, in
    // order: each one numbered one more than the line before.
    const QStringList shown =
        w.MemoARMRec->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    r.ordered = true;
    int64_t previous = -1;
    for (const QString& line : shown) {
        const int64_t n = line_number(line.toLatin1().toStdString());
        if (previous >= 0 && n != previous + 1)
            r.ordered = false;
        previous = n;
    }
    // (The log may have just emptied itself on the stream's last line.)
    if (r.sent > 0 && !shown.isEmpty() && previous != r.sent - 1)
        r.ordered = false;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    bool short_mode = false, paced_only = false, click_only = false, journal_window = false,
         journal_file = true;
    bool journal_closed = false, journal_tags = false, long_line_only = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--journal")) {
            journal_window = true;
        } else if (!std::strcmp(argv[i], "--journal-tags")) {
            journal_window = journal_tags = true;
        } else if (!std::strcmp(argv[i], "--journal-closed")) {
            journal_window = journal_closed = true;
        } else if (!std::strcmp(argv[i], "--no-journal-file")) {
            journal_file = false;
        } else if (!std::strcmp(argv[i], "--short")) {
            short_mode = true;
        } else if (!std::strcmp(argv[i], "--paced")) {
            paced_only = true;
        } else if (!std::strcmp(argv[i], "--long-line")) {
            long_line_only = true;
        } else if (!std::strcmp(argv[i], "--click")) {
            click_only = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--short | --paced | --long-line | --click] "
                         "[--journal | --journal-tags | --journal-closed] [--no-journal-file]\n",
                         argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A private settings file that maps COM1 to the peer, and a private
    // journal folder.
    QTemporaryDir config, state;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    ReplyStreamer peer;
    QDir().mkpath(config.path() + QStringLiteral("/tarvex"));
    QFile ini(config.path() + QStringLiteral("/tarvex/tarvex.conf"));
    if (!ini.open(QIODevice::WriteOnly) ||
        ini.write(QByteArray("[ports]\nCOM1=") + QByteArray::fromStdString(peer.path()) + "\n" +
                  (journal_file ? "" : "[journal]\nenabled=false\n")) < 0)
        return 1;
    ini.close();

    TimedApplication app(argc, argv);
    TFormMain w;
    w.show();
    if (journal_window)
        w.journal().show_window();
    if (journal_tags) // "Tags" with its chart in view
        w.journal().window()->tabs()->setCurrentIndex(1);
    if (journal_closed) {
        run_for(200ms);
        w.journal().window()->close();
    }
    w.SpeedButtonARMClick(nullptr);
    if (!spin_until(
            [&] { return w.MemoARM_info->toPlainText().contains(QStringLiteral("ARM Open")); },
            5s)) {
        std::fprintf(stderr, "could not connect to %s\n", peer.path().c_str());
        return 1;
    }

    std::printf("%-48s %s\n", "measure (window included)", "result");
    if (paced_only) {
        const StreamResult paced = stream(w, peer, 10, kLineBytesPerSecond);
        std::printf("%-48s %.2f %% of a core; lost %lld\n",
                    "4b. CPU, stream at the line rate (10 s)", paced.cpu_percent,
                    static_cast<long long>(paced.sent - static_cast<int64_t>(paced.received)));
        return paced.received == static_cast<uint64_t>(paced.sent) ? 0 : 1;
    }
    if (long_line_only)
        return long_lines(app, w, peer, 5) ? 0 : 1;
    bool ok = true;
    if (!click_only) {
        const StreamResult flood = stream(w, peer, short_mode ? 0.5 : 10, 0);
        std::printf("%-48s %.0f lines/s; sent %lld, received %llu, lost %lld, order %s\n",
                    "1. flat-out stream into the received log",
                    flood.received / std::max(flood.seconds, 1e-9), static_cast<long long>(flood.sent),
                    static_cast<unsigned long long>(flood.received),
                    static_cast<long long>(flood.sent - static_cast<int64_t>(flood.received)),
                    flood.ordered ? "kept" : "BROKEN");
        ok = flood.sent > 0 && flood.received == static_cast<uint64_t>(flood.sent) && flood.ordered;
    }

    if (!short_mode) {
        // 2. Request -> first byte at the peer, the request made by the
        // "Send string" button.
        // The first byte's moment is taken by a thread of its own blocked on
        // the peer, not by the window's thread once its turn is over.
        std::vector<double> send, turn;
        for (int i = 0; i < 200; ++i) {
            run_for(std::chrono::milliseconds(1 + (i * 7919) % 30));
            peer.drain();
            std::atomic<Clock::rep> at{0};
            std::thread watch([&] {
                if (peer.wait_readable(1s))
                    at = Clock::now().time_since_epoch().count();
            });
            const auto t0 = Clock::now();
            w.SpeedButtonARMSendClick(nullptr);
            // The click's turn of the event loop ends: its command is
            // posted to the worker then.
            QCoreApplication::sendPostedEvents();
            turn.push_back(ms_since(t0));
            watch.join();
            if (at.load() == 0)
                break;
            send.push_back(std::chrono::duration<double, std::milli>(
                               Clock::time_point(Clock::duration(at.load())) - t0)
                               .count());
        }
        std::printf("%-48s p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples)\n",
                    "2. \"Send string\" -> first byte at the peer", percentile(send, 50),
                    percentile(send, 99), send.empty() ? 0.0 : *std::max_element(send.begin(), send.end()),
                    send.size());
        std::printf("%-48s p50 %.1f ms, p99 %.1f ms\n", "2'. the click's turn on the window's thread",
                    percentile(turn, 50), percentile(turn, 99));
        ok = ok && send.size() == 200;
        if (click_only) {
            w.close();
            return ok ? 0 : 1;
        }

        // 3. ";" at the peer after a quiet spell (no line for 100 ms or
        // more) -> line in the received log, and then on screen (the log's
        // next repaint).
        std::vector<double> recv;
        std::vector<double> shown;
        const PaintWatch painted(w);
        for (int i = 0; i < 200; ++i) {
            run_for(std::chrono::milliseconds(100 + (i * 7919) % 30));
            const uint64_t before = w.rec_lines_total();
            const auto t0 = Clock::now();
            peer.write_all(numbered_line(static_cast<uint32_t>(i)));
            if (!spin_until([&] { return w.rec_lines_total() != before; }, 1s))
                break;
            recv.push_back(ms_since(t0));
            if (!spin_until([&] { return painted.lines() != before; }, 1s))
                break;
            shown.push_back(std::chrono::duration<double, std::milli>(painted.last() - t0).count());
        }
        std::printf("%-48s p50 %.1f ms, p99 %.1f ms (%zu samples)\n",
                    "3. \";\" at the peer -> line in the received log", percentile(recv, 50),
                    percentile(recv, 99), recv.size());
        std::printf("%-48s p50 %.1f ms, p99 %.1f ms (%zu samples)\n",
                    "3'. \";\" at the peer -> the log repainted", percentile(shown, 50),
                    percentile(shown, 99), shown.size());
        ok = ok && recv.size() == 200;

        // 4a. Idle connection, and the worker thread's wake-ups meanwhile.
        run_for(200ms); // the last reply's batch is over
        const long w0 = tarvex::test::thread_wakeups("arm_com");
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        run_for(10s);
        const double idle_s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%-48s %.3f %% of a core; worker wake-ups %.2f/s\n",
                    "4a. CPU, idle connection (10 s)", (cpu_seconds() - c0) / idle_s * 100,
                    static_cast<double>(tarvex::test::thread_wakeups("arm_com") - w0) / idle_s);
        // The same once the command box's text cursor rests, as it does in
        // the program after a spell without input (here a short one).
        {
            tarvex::CursorBlinkRest rest(&app, 1000);
            if (!spin_until([&] { return rest.resting(); }, 5s))
                std::printf("4a'. the text cursor did not rest\n");
            run_for(200ms);
            const double c1 = cpu_seconds();
            const auto t1 = Clock::now();
            run_for(10s);
            std::printf("%-48s %.3f %% of a core\n", "4a'. the same, text cursor resting",
                        (cpu_seconds() - c1) /
                            std::chrono::duration<double>(Clock::now() - t1).count() * 100);
        }

        // 4b and 6. A stream at the line rate.
        const StreamResult paced = stream(w, peer, 10, kLineBytesPerSecond);
        std::printf("%-48s %.2f %% of a core; lost %lld\n",
                    "4b. CPU, stream at the line rate (10 s)", paced.cpu_percent,
                    static_cast<long long>(paced.sent - static_cast<int64_t>(paced.received)));
        std::printf("%-48s p99 %.1f ms\n", "6. posted event wait under that stream",
                    paced.loop_p99);
        ok = ok && paced.received == static_cast<uint64_t>(paced.sent) && paced.ordered;

        ok = long_lines(app, w, peer, 5) && ok;
    }

    w.close();
    std::printf("%s: %s\n", short_mode ? "window bench (short)" : "window bench",
                ok ? "no line lost, order kept" : "FAILED");
    return ok ? 0 : 1;
}

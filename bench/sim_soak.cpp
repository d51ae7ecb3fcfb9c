// The whole program against the simulated reader for a long time: a real
// TFormMain (offscreen), COM1 on tarvex-reader-sim pacing its output at the
// line rate, the reader in auto mode streaming numbered REC_ID lines.
//
//   tarvex-soak SIMULATOR MINUTES
//   SOAK_JOURNAL_WINDOW=1   with the journal window open on "Lines"
//   SOAK_RING=N             the journal's ring of lines holds N lines (at
//                           least; default its usual 100,000)
//   SOAK_SETTLE_MIN=N       look for flat memory N minutes after the ring
//                           is full (default 1)
//
// Every reply is looked at as it lands in the received log (every line of
// each batch the log takes, not only its last): the lines looked at must be
// as many as the window handed the log, REC_ID lines must come numbered 1,
// 2, 3, ... without a gap, and their count must equal the total the
// reader's END line gives when the stream is stopped.
// Resident memory is sampled every 10 s. It grows while the journal's ring
// of lines fills; from the settling minute after the ring first dropped its
// oldest lines (then it holds all it ever will) it must not grow: the
// highest sample of the second half of that time within RSS_SLACK_KIB
// (default 1024) of the highest of the first half. The process's CPU
// time (all threads; the simulator is another process) is printed per
// minute. The journal is written to a temporary folder. Exits 0 on a pass.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "link/reply_lines.h"
#include "tests/support/process_stats.h"
#include "tests/window/run_until.h"
#include "window/journal/journal.h"
#include "window/journal/journal_model.h"
#include "window/journal/journal_window.h"
#include "window/main/tform_main.h"

namespace {

// Checks four times less often than the window tests: the soak measures CPU.
template <typename Done> bool run_until(Done done, int ms) {
    return tarvex::run_until(done, ms, 50);
}

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIMULATOR MINUTES\n", argv[0]);
        return 2;
    }
    const double minutes = std::atof(argv[2]);
    const long slack = qEnvironmentVariableIsSet("RSS_SLACK_KIB")
                           ? qEnvironmentVariableIntValue("RSS_SLACK_KIB")
                           : 1024;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config, state;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    const bool journal_window = qEnvironmentVariableIntValue("SOAK_JOURNAL_WINDOW") != 0;
    const std::size_t settle_samples =
        qEnvironmentVariableIsSet("SOAK_SETTLE_MIN")
            ? 6 * static_cast<std::size_t>(qEnvironmentVariableIntValue("SOAK_SETTLE_MIN"))
            : 6;
    QApplication app(argc, argv);

    QProcess sim;
    sim.start(QString::fromLocal8Bit(argv[1]),
              {QStringLiteral("--baud-pace"), QStringLiteral("--rate"), QStringLiteral("0"),
               QStringLiteral("--tags"), QStringLiteral("5")});
    if (!sim.waitForStarted(5000) || !sim.waitForReadyRead(5000)) {
        std::fprintf(stderr, "the simulated reader did not start\n");
        return 1;
    }
    const QByteArray device = sim.readLine().trimmed();
    QDir().mkpath(config.path() + QStringLiteral("/tarvex"));
    QFile ini(config.path() + QStringLiteral("/tarvex/tarvex.conf"));
    if (!ini.open(QIODevice::WriteOnly) || ini.write("[ports]\nCOM1=" + device + "\n") < 0)
        return 1;
    ini.close();

    TFormMain w;
    if (qEnvironmentVariableIsSet("SOAK_RING"))
        w.journal().lines().set_capacity(qEnvironmentVariableIntValue("SOAK_RING"));
    w.show();
    w.SpeedButtonARMClick(nullptr);
    if (!run_until(
            [&] { return w.MemoARM_info->toPlainText().contains(QStringLiteral("ARM Open")); },
            5000)) {
        std::fprintf(stderr, "could not connect to %s\n", device.constData());
        return 1;
    }

    uint64_t recs = 0, gaps = 0, expected = 1, looked = 0;
    long long end_count = -1;
    const auto look_at = [&](const std::string& line) {
        ++looked;
        const std::string keyword = tarvex::get_field(line, 2);
        if (keyword == "REC_ID") {
            const uint64_t seq = std::stoull(tarvex::get_field(line, 3));
            if (seq != expected)
                ++gaps;
            expected = seq + 1;
            ++recs;
        } else if (keyword == "END") {
            end_count = std::strtoll(tarvex::get_field(line, 3).c_str(), nullptr, 10);
        }
    };
    // The log takes its lines in batches, one change each, and its 20-row
    // rule may empty it right after one: each change is read from the
    // first line not yet looked at to its end, not from its last line.
    int looked_at = 0; // lines of the log looked at since it was last empty
    QObject::connect(w.MemoARMRec, &QPlainTextEdit::textChanged, &w, [&] {
        const QTextDocument* doc = w.MemoARMRec->document();
        if (doc->isEmpty()) {
            looked_at = 0;
            return;
        }
        for (QTextBlock b = doc->findBlockByNumber(looked_at); b.isValid(); b = b.next())
            look_at(b.text().toLatin1().toStdString());
        looked_at = doc->blockCount();
    });

    if (journal_window)
        w.journal().show_window();
    std::printf("soak: %.1f min, simulated reader on %s at the line rate%s, journal ring %d "
                "lines\n",
                minutes, device.constData(), journal_window ? ", journal window open" : "",
                w.journal().lines().capacity());
    w.SEND_STRING_COMA(QStringLiteral("M_AUTO 100"));
    std::vector<long> samples;
    // The sample at which the ring was first seen to have dropped lines.
    std::size_t ring_full = SIZE_MAX;
    QTimer sampler;
    double cpu_then = cpu_seconds();
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        samples.push_back(tarvex::test::rss_kib());
        const tarvex::JournalModel& ring = w.journal().lines();
        if (ring_full == SIZE_MAX && ring.total() > static_cast<uint64_t>(ring.rowCount()))
            ring_full = samples.size() - 1;
        if (samples.size() % 6 == 0) {
            const double cpu = cpu_seconds();
            std::printf("  %4zu min: %llu REC_ID lines, RSS %ld KiB, CPU %.2f %% of a core, "
                        "journal ring %d lines\n",
                        samples.size() / 6, static_cast<unsigned long long>(recs), samples.back(),
                        (cpu - cpu_then) / 60.0 * 100.0, w.journal().lines().rowCount());
            cpu_then = cpu;
        }
        std::fflush(stdout);
    });
    sampler.start(10000);
    run_until([] { return false; }, static_cast<int>(minutes * 60000));
    sampler.stop();

    w.SEND_STRING_COMA(QStringLiteral("M_AUTO 0"));
    run_until([&] { return end_count >= 0; }, 10000);
    w.close();
    sim.terminate();
    sim.waitForFinished(3000);

    // Memory after the ring is full and the settling minutes (six samples
    // each) must not grow: the highest sample of the second half of that
    // time within the slack of the highest of the first half. (The ring
    // drops its oldest lines a chunk at a time, and the allocator hands
    // memory back and takes it again: resident memory swings by a few MiB
    // around a level that stays put. A leak raises the level.)
    const std::size_t settle = ring_full == SIZE_MAX ? SIZE_MAX : ring_full + settle_samples;
    const bool judged = samples.size() >= settle + 4 && settle != SIZE_MAX;
    long low = 0, high = 0, first_high = 0, second_high = 0;
    if (judged) {
        const auto from = samples.begin() + static_cast<long>(settle);
        const auto middle = from + static_cast<long>((samples.size() - settle) / 2);
        low = *std::min_element(from, samples.end());
        high = *std::max_element(from, samples.end());
        first_high = *std::max_element(from, middle);
        second_high = *std::max_element(middle, samples.end());
    }
    const bool all_looked_at = looked == w.rec_lines_total();
    const bool whole =
        end_count >= 0 && recs == static_cast<uint64_t>(end_count) && gaps == 0 && all_looked_at;
    const bool flat = judged && second_high - first_high <= slack;
    if (ring_full == SIZE_MAX)
        std::printf("soak: the journal's ring never filled: run longer or set SOAK_RING\n");
    else
        std::printf("soak: the journal's ring full at %.1f min, RSS then %ld KiB\n",
                    static_cast<double>(ring_full + 1) / 6.0, samples[ring_full]);
    std::printf("soak: RSS from %zu min after the ring was full: %ld..%ld KiB over %zu samples; "
                "highest %ld KiB in the first half, %ld KiB in the second (slack %ld)\n",
                settle_samples / 6, low, high, judged ? samples.size() - settle : 0, first_high,
                second_high, slack);
    std::printf("soak: the received log took %llu lines, %llu looked at\n",
                static_cast<unsigned long long>(w.rec_lines_total()),
                static_cast<unsigned long long>(looked));
    std::printf("soak: %llu REC_ID lines received, reader sent %lld, gaps %llu; memory %s: %s\n",
                static_cast<unsigned long long>(recs), end_count,
                static_cast<unsigned long long>(gaps), flat ? "flat" : "NOT flat",
                whole && flat ? "PASS" : "FAIL");
    return whole && flat ? 0 : 1;
}

// The bridge between the worker and the window: order kept across threads,
// nothing waits on the window's thread, a burst arrives as one batch, the
// captions follow the worker's events, and a command's bytes.

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <vector>
#include <thread>

#include "tests/window/temp_config_main.h"
#include "window/ports/arm_bridge.h"
#include "window/ports/command_bytes.h"

using tarvex::ArmBridge;
using tarvex::FlagColour;
using tarvex::Log;

namespace {

// Records every change as text, in the order the window sees them.
struct Recorder : tarvex::ArmTarget {
    QStringList seen;
    std::atomic<int> add_calls = 0; // read by a pushing thread too
    std::vector<int64_t> arrived;   // the stamps handed with the lines, in order
    static QString name(Log log) { return QString::number(static_cast<int>(log)); }
    void clear_log(Log log) override { seen << "clear " + name(log); }
    void add_lines(Log log, const QStringList& lines, std::span<const int64_t> at) override {
        ++add_calls;
        for (const QString& l : lines)
            seen << "add " + name(log) + " " + l;
        arrived.insert(arrived.end(), at.begin(), at.end());
    }
    void set_uid(const QString& uid) override { seen << "uid " + uid; }
    void flags_changed() override { seen << "flags"; }
    void port_failed(const QString& device, int error, const QString& /*holder*/) override {
        seen << "failed " + device + " " + QString::number(error);
    }
    void connection_opened(const QString& device) override { seen << "opened " + device; }
    void connection_ended() override { seen << "ended"; }
};

// Runs what this turn of the event loop left posted.
void end_of_turn() {
    QCoreApplication::sendPostedEvents();
}

} // namespace

class ArmBridgeTest : public QObject {
    Q_OBJECT
private slots:
    void eventsFromTheWorkerArriveInOrderWithoutTheWindowWaiting();
    void aBurstOfLinesArrivesAsOneBatch();
    void eachLineKeepsTheMomentItArrivedThroughTheBatch();
    void eventsPushedWhileTheWindowDrainsAllArriveInOrder();
    void aStreamWaitsForItsFrameButWhatSomeoneWaitsForDoesNot_data();
    void aStreamWaitsForItsFrameButWhatSomeoneWaitsForDoesNot();
    void aStreamIsTakenOnceAFrameWhileItLasts();
    void aRequestMadeWhileTheLastOneGoesOutKeepsTheSendFlagRed();
    void requestsOfOneTurnMakeOneCommandWithTheLatestText_data();
    void requestsOfOneTurnMakeOneCommandWithTheLatestText();
    void aTurnsCommandIsPostedBeforeTheTimersDueAfterIt();
    void aReplacedConnectionsReportsLeaveTheNewStateAlone_data();
    void aReplacedConnectionsReportsLeaveTheNewStateAlone();
    void aFailedPortTurnsOnlyTheWantedConnectionBlack();
    void commandBytesAreLatin1AndTheFirstCharacterAboveFfIsNamed_data();
    void commandBytesAreLatin1AndTheFirstCharacterAboveFfIsNamed();
};

void ArmBridgeTest::aRequestMadeWhileTheLastOneGoesOutKeepsTheSendFlagRed() {
    Recorder target;
    ArmBridge bridge(target);
    tarvex::Mailbox& box = bridge.mailbox();
    // Two requests before the worker looks coalesce: one take turns it black.
    bridge.set_command_text(QStringLiteral("VERSION"));
    bridge.request_send();
    end_of_turn();
    bridge.request_send();
    end_of_turn();
    auto taken = box.take_command();
    QVERIFY(taken);
    QCOMPARE(taken->bytes, std::string("VERSION"));
    bridge.events().push(tarvex::CommandTaken{taken->request});
    bridge.drain();
    QCOMPARE(bridge.send_flag(), FlagColour::Black);
    QCOMPARE(target.seen, QStringList{"flags"});

    // A request between the worker's take and its event: still pending, and
    // an edit of the command box reaches the waiting request.
    bridge.request_send();
    end_of_turn();
    taken = box.take_command();
    bridge.request_send();
    end_of_turn();
    bridge.set_command_text(QStringLiteral("GET_TEMPERATURE"));
    bridge.events().push(tarvex::CommandTaken{taken->request});
    bridge.drain();
    QCOMPARE(bridge.send_flag(), FlagColour::Red);
    QCOMPARE(bridge.queued_command(), QStringLiteral("GET_TEMPERATURE"));
    taken = box.take_command();
    bridge.events().push(tarvex::CommandTaken{taken->request});
    bridge.drain();
    QCOMPARE(bridge.send_flag(), FlagColour::Black);
    QVERIFY(!bridge.queued_command());
}

// The requests of one turn (a click, an Enter, a page button) make one
// frame with the turn's last text, also when a worker blocked on its mailbox
// would take a command the moment it is posted.
void ArmBridgeTest::requestsOfOneTurnMakeOneCommandWithTheLatestText_data() {
    QTest::addColumn<bool>("worker_waits");
    QTest::addColumn<int>("gap_us");
    QTest::newRow("worker not yet looking") << false << 0;
    QTest::newRow("worker waiting, no gap") << true << 0;
    QTest::newRow("worker waiting, 200 us between requests") << true << 200;
}

void ArmBridgeTest::requestsOfOneTurnMakeOneCommandWithTheLatestText() {
    QFETCH(bool, worker_waits);
    QFETCH(int, gap_us);
    Recorder target;
    ArmBridge bridge(target);
    tarvex::Mailbox& box = bridge.mailbox();
    std::atomic<bool> stop = false;
    std::mutex mutex; // guards taken
    std::vector<std::string> taken;
    std::thread worker;
    if (worker_waits) {
        worker = std::thread([&] {
            while (!stop) {
                pollfd p{box.wake_fd(), POLLIN, 0};
                ::poll(&p, 1, 1000);
                box.clear_wake();
                if (auto command = box.take_command()) {
                    std::lock_guard lock(mutex);
                    taken.push_back(command->bytes);
                }
            }
        });
    }
    bridge.request_send(QStringLiteral("GET_TEMPERATURE"));
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    bridge.request_send(QStringLiteral("VERSION"));
    QCOMPARE(bridge.send_flag(), FlagColour::Red);
    QCOMPARE(bridge.queued_command(), QStringLiteral("VERSION"));
    end_of_turn();
    if (worker_waits) {
        const auto count = [&] {
            std::lock_guard lock(mutex);
            return taken.size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::size_t{1}, 2000);
        // A second frame would have been posted by now; none is.
        QTest::qWait(50);
        stop = true;
        box.wake();
        worker.join();
    } else if (auto command = box.take_command()) {
        taken.push_back(command->bytes);
    }
    QCOMPARE(taken, std::vector<std::string>{"VERSION"});
    QVERIFY(!box.take_command());
    // The next turn's request is a command of its own.
    bridge.request_send();
    end_of_turn();
    QVERIFY(box.take_command());
}

// The event loop may deliver several due timers in one pass before it
// looks at what was posted: the command of a click made in the first of
// them is in the mailbox before the next one runs, with the turn's last text.
void ArmBridgeTest::aTurnsCommandIsPostedBeforeTheTimersDueAfterIt() {
    Recorder target;
    ArmBridge bridge(target);
    QTimer click, after;
    click.setSingleShot(true);
    after.setSingleShot(true);
    std::optional<tarvex::Mailbox::Command> seen;
    bool ran = false;
    connect(&click, &QTimer::timeout, this, [&] {
        bridge.request_send(QStringLiteral("GET_TEMPERATURE"));
        bridge.request_send(QStringLiteral("VERSION"));
    });
    connect(&after, &QTimer::timeout, this, [&] {
        seen = bridge.mailbox().pending();
        ran = true;
    });
    click.start(0);
    after.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(ran, 5000);
    QVERIFY(seen);
    QCOMPARE(seen->bytes, std::string("VERSION"));
    end_of_turn();
    QVERIFY(bridge.mailbox().take_command());
    QVERIFY(!bridge.mailbox().take_command()); // one command for the turn
}

// Reports of a connection the operator has replaced (opened late, failed,
// ended) reach the status log but not the new connection's state.
void ArmBridgeTest::aReplacedConnectionsReportsLeaveTheNewStateAlone_data() {
    QTest::addColumn<int>("report");
    QTest::newRow("opened") << 0;
    QTest::newRow("failed") << 1;
    QTest::newRow("ended") << 2;
}

void ArmBridgeTest::aReplacedConnectionsReportsLeaveTheNewStateAlone() {
    QFETCH(int, report);
    Recorder target;
    ArmBridge bridge(target);
    const uint64_t old_connection = bridge.want_connection();
    QVERIFY(bridge.drop_connection());
    bridge.want_connection();
    bridge.events().push(tarvex::LineAdded{Log::Info, "ARM Error COM1"});
    switch (report) {
    case 0:
        bridge.events().push(tarvex::PortOpened{old_connection, "/dev/ttyUSB0"});
        break;
    case 1:
        bridge.events().push(tarvex::PortFailed{old_connection, "/dev/ttyUSB0", 5});
        break;
    default:
        bridge.events().push(tarvex::ConnectionEnded{old_connection});
    }
    bridge.drain();
    QCOMPARE(target.seen, QStringList{"add 2 ARM Error COM1"});
    QCOMPARE(bridge.run_flag(), FlagColour::Red);
}

void ArmBridgeTest::aFailedPortTurnsOnlyTheWantedConnectionBlack() {
    Recorder target;
    ArmBridge bridge(target);
    const uint64_t old_connection = bridge.want_connection();
    const uint64_t connection = bridge.want_connection(); // reconnected at once
    QCOMPARE(bridge.run_flag(), FlagColour::Red);
    // The old worker, making way, loses its port: the new red stands.
    bridge.events().push(tarvex::PortFailed{old_connection, "/dev/ttyUSB0", 5});
    bridge.drain();
    QCOMPARE(bridge.run_flag(), FlagColour::Red);
    bridge.events().push(tarvex::PortFailed{connection, "/dev/ttyUSB0", 5});
    bridge.drain();
    QCOMPARE(bridge.run_flag(), FlagColour::Black);
    QVERIFY(!bridge.drop_connection()); // a click on black connects, it does not turn blue
    QCOMPARE(target.seen, QStringList({"failed /dev/ttyUSB0 5", "flags"}));

    // Asked to stop (blue): a failure now leaves it blue.
    const uint64_t third = bridge.want_connection();
    QVERIFY(bridge.drop_connection());
    bridge.events().push(tarvex::PortFailed{third, "/dev/ttyUSB0", 5});
    bridge.drain();
    QCOMPARE(bridge.run_flag(), FlagColour::Blue);
}

void ArmBridgeTest::eventsFromTheWorkerArriveInOrderWithoutTheWindowWaiting() {
    Recorder target;
    ArmBridge bridge(target);
    const uint64_t connection = bridge.want_connection();
    bridge.request_send(QStringLiteral("VERSION"));
    end_of_turn(); // the request goes to the mailbox

    std::string long_piece(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < long_piece.size(); ++i)
        long_piece[i] = static_cast<char>(i * 7 % 256);
    QStringList expected;
    bool worker_saw_window_state = false;
    tarvex::Mailbox& box = bridge.mailbox();
    tarvex::EventSink& events = bridge.events();
    // The window's thread joins the worker without running its event loop:
    // had any call waited on the window, this would hang.
    std::thread worker([&] {
        const auto command = box.take_command();
        worker_saw_window_state = box.wanted(connection) && command && command->bytes == "VERSION";
        events.push(tarvex::LogCleared{Log::Info});
        events.push(tarvex::PortOpened{connection, "/dev/ttyUSB0"});
        if (command)
            events.push(tarvex::CommandTaken{command->request});
        for (int i = 0; i < 300; ++i) {
            const Log log = i % 3 == 0 ? Log::Rec : Log::Send;
            events.push(tarvex::LineAdded{log, "line " + std::to_string(i)});
            if (i % 50 == 0)
                events.push(tarvex::UidFound{"E0 " + std::to_string(i)});
        }
        // A reply's bytes are characters U+0000..U+00FF.
        events.push(tarvex::LineAdded{Log::Rec, "\xE9\xFF;"});
        // So are those of a piece of a megabyte line, every byte value.
        events.push(tarvex::LineAdded{Log::Rec, long_piece, 0, 0, true});
        events.push(tarvex::PortFailed{connection, "/dev/ttyUSB0", 5});
        events.push(tarvex::ConnectionEnded{connection});
    });
    worker.join();
    expected << "clear 2" << "opened /dev/ttyUSB0";
    for (int i = 0; i < 300; ++i)
        expected << QStringLiteral("add %1 line %2").arg(i % 3 == 0 ? 1 : 0).arg(i);
    expected << QStringLiteral("add 1 \u00E9\u00FF;");
    QString long_text;
    for (const char c : long_piece)
        long_text += QChar(static_cast<unsigned char>(c));
    expected << QStringLiteral("add 1 ") + long_text;
    // All of it arrives as one batch, and of a batch's UIDs only the last is
    // shown (the others would be replaced unseen), with the next change that
    // is not a line.
    expected << QStringLiteral("uid E0 250");
    // The captions repaint once, after the batch, as the flags stand then.
    expected << "failed /dev/ttyUSB0 5"
             << "ended" << "flags";

    QVERIFY(worker_saw_window_state);
    QVERIFY(target.seen.isEmpty()); // nothing touched the window from the worker
    QTRY_COMPARE_WITH_TIMEOUT(target.seen.size(), expected.size(), 2000);
    QCOMPARE(target.seen, expected);
    QCOMPARE(bridge.run_flag(), FlagColour::Black);
    QCOMPARE(bridge.send_flag(), FlagColour::Black);
}

// The worker pushes while the window's thread drains, as in a stream: the
// queue hand-over between the two (what ThreadSanitizer watches here).
void ArmBridgeTest::eventsPushedWhileTheWindowDrainsAllArriveInOrder() {
    Recorder target;
    ArmBridge bridge(target);
    const uint64_t connection = bridge.want_connection();
    constexpr int kLines = 20000;
    std::thread worker([&] {
        for (int i = 0; i < kLines; ++i) {
            // Half way, go on only once the window has taken a batch.
            if (i == kLines / 2)
                while (target.add_calls.load() == 0)
                    std::this_thread::yield();
            bridge.events().push(tarvex::LineAdded{Log::Rec, std::to_string(i)});
        }
        bridge.events().push(tarvex::ConnectionEnded{connection});
    });
    QTRY_VERIFY_WITH_TIMEOUT(!target.seen.isEmpty() && target.seen.last() == "ended", 20000);
    worker.join();
    QCOMPARE(target.seen.size(), kLines + 1);
    for (int i = 0; i < kLines; ++i)
        QCOMPARE(target.seen[i], QStringLiteral("add 1 %1").arg(i));
}

// A line that arrived `ms` milliseconds after `base` (steady clock, ns).
tarvex::LineAdded stamped(Log log, const std::string& text, int64_t base, int64_t ms) {
    return tarvex::LineAdded{log, text, 0, base + ms * 1000000};
}

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// While lines come faster than 20 a second the bridge takes them once a
// stream frame; what someone may be waiting for is taken at once (or a
// batch time after the batch before), not a frame later. The stream frame
// here is far longer than the wait for it, so that nothing but a wake-up
// can have taken the last event.
void ArmBridgeTest::aStreamWaitsForItsFrameButWhatSomeoneWaitsForDoesNot_data() {
    QTest::addColumn<int>("streamed");    // lines 4 ms apart after the first
    QTest::addColumn<int>("last_log");    // the last event: a line of this log, or -1
    QTest::addColumn<int>("last_gap_ms"); // its time after the stream's last line
    QTest::newRow("a reply after a quiet spell") << 0 << int(Log::Rec) << 1000;
    QTest::newRow("the first reply after a stream ends") << 30 << int(Log::Rec) << 60;
    QTest::newRow("a reply 50 ms after the stream's last") << 30 << int(Log::Rec) << 50;
    QTest::newRow("a sent frame during a reply stream") << 30 << int(Log::Send) << 4;
    QTest::newRow("a status line during a reply stream") << 30 << int(Log::Info) << 4;
    QTest::newRow("the port lost during a reply stream") << 30 << -1 << 4;
}

void ArmBridgeTest::aStreamWaitsForItsFrameButWhatSomeoneWaitsForDoesNot() {
    QFETCH(int, streamed);
    QFETCH(int, last_log);
    QFETCH(int, last_gap_ms);
    Recorder target;
    ArmBridge bridge(target, nullptr, std::chrono::seconds(60));
    const uint64_t connection = bridge.want_connection();
    const int64_t base = steady_now_ns();
    // The stream's first line comes after a quiet spell: taken at once.
    bridge.events().push(stamped(Log::Rec, "0", base, 0));
    QTRY_COMPARE_WITH_TIMEOUT(target.seen.size(), 1, 10000);
    QStringList expected{"add 1 0"};
    for (int i = 1; i <= streamed; ++i) {
        bridge.events().push(stamped(Log::Rec, std::to_string(i), base, 4 * i));
        expected << QStringLiteral("add 1 %1").arg(i);
    }
    // The rest of the stream waits for its frame.
    QTest::qWait(100);
    QCOMPARE(target.seen.size(), 1);
    if (last_log >= 0) {
        const Log log = static_cast<Log>(last_log);
        bridge.events().push(stamped(log, "last", base, 4 * streamed + last_gap_ms));
        expected << "add " + Recorder::name(log) + " last";
    } else {
        bridge.events().push(tarvex::PortFailed{connection, "/dev/ttyUSB0", 5});
        expected << "failed /dev/ttyUSB0 5" << "flags";
    }
    // Long before the stream's next frame (a minute), and in order.
    QTRY_COMPARE_WITH_TIMEOUT(target.seen.size(), expected.size(), 10000);
    QCOMPARE(target.seen, expected);
}

// At a stream frame of 100 ms a reply stream is taken about 10 times a
// second; every line arrives, once and in order.
void ArmBridgeTest::aStreamIsTakenOnceAFrameWhileItLasts() {
    Recorder target;
    ArmBridge bridge(target);
    constexpr int kLines = 300; // 4 ms apart: 1.2 s
    std::atomic<bool> done = false;
    QElapsedTimer streaming;
    streaming.start();
    const int64_t base = steady_now_ns();
    std::thread worker([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            // Stamped as the reader sent them, however late this thread runs.
            bridge.events().push(stamped(Log::Rec, std::to_string(i), base, 4 * i));
            next += std::chrono::milliseconds(4);
            std::this_thread::sleep_until(next); // the reader's pace, not a wait for an event
        }
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done && target.seen.size() == kLines, 20000);
    const qint64 ms = streaming.elapsed();
    worker.join();
    for (int i = 0; i < kLines; ++i)
        QCOMPARE(target.seen[i], QStringLiteral("add 1 %1").arg(i));
    // Timers never fire early: at most one batch a frame, the first at once;
    // a slow machine only makes fewer.
    const int frames = int(ms / ArmBridge::kStreamFrame.count()) + 1;
    QVERIFY2(target.add_calls.load() <= frames,
             qPrintable(QStringLiteral("%1 batches in %2 ms").arg(target.add_calls.load()).arg(ms)));
}

void ArmBridgeTest::aBurstOfLinesArrivesAsOneBatch() {
    Recorder target;
    ArmBridge bridge(target);
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            bridge.events().push(tarvex::LineAdded{Log::Rec, "x;"});
    });
    worker.join();
    QTRY_COMPARE_WITH_TIMEOUT(target.seen.size(), 1000, 2000);
    QCOMPARE(target.add_calls.load(), 1);
}

// Lines that waited together in the queue are handed on with their own
// moments of arrival, not the moment the window took them.
void ArmBridgeTest::eachLineKeepsTheMomentItArrivedThroughTheBatch() {
    Recorder r;
    ArmBridge bridge(r);
    bridge.events().push(tarvex::LineAdded{Log::Rec, "a;", 1000, 1});
    bridge.events().push(tarvex::LineAdded{Log::Rec, "b;", 13000, 2});
    bridge.events().push(tarvex::LineAdded{Log::Info, "s", 14000, 3});
    QTRY_COMPARE_WITH_TIMEOUT(r.seen.size(), 3, 5000);
    QCOMPARE(r.arrived, (std::vector<int64_t>{1000, 13000, 14000}));
}

void ArmBridgeTest::commandBytesAreLatin1AndTheFirstCharacterAboveFfIsNamed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("refused");
    QTest::newRow("ASCII") << "VERSION " << QByteArray("VERSION ") << 0u;
    QTest::newRow("Latin-1 keeps its byte") << QString::fromUtf8("A\u00E9\u00FF")
                                            << QByteArray("A\xE9\xFF") << 0u;
    QTest::newRow("Cyrillic Io would be a frame start")
        << QString::fromUtf8("X \u0401") << QByteArray("X ") << 0x0401u;
    QTest::newRow("L with cedilla would be a frame end")
        << QString::fromUtf8("\u013B\u0401") << QByteArray() << 0x013Bu;
    QTest::newRow("beyond the basic plane is one character")
        << QString::fromUtf8("a\U0001F600") << QByteArray("a") << 0x1F600u;
}

void ArmBridgeTest::commandBytesAreLatin1AndTheFirstCharacterAboveFfIsNamed() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(uint, refused);
    const tarvex::CommandBytes got = tarvex::command_bytes(text);
    QCOMPARE(QByteArray::fromStdString(got.bytes), bytes);
    QCOMPARE(static_cast<uint>(got.refused), refused);
}

TARVEX_TEST_MAIN(ArmBridgeTest)
#include "arm_bridge_test.moc"

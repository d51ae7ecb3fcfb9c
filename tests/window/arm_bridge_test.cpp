// The bridge between the worker and the window: order kept across threads,
// nothing waits on the window's thread, a burst arrives as one batch.

#include <QTest>
#include <thread>

#include "window/arm_bridge.h"
#include "tests/window/temp_config_main.h"

using tarvex::ArmBridge;
using tarvex::FlagColour;
using tarvex::Log;

namespace {

// Records every change as text, in the order the window sees them.
struct Recorder : tarvex::ArmTarget {
    QStringList seen;
    int add_calls = 0;
    static QString name(Log log) { return QString::number(static_cast<int>(log)); }
    void clear_log(Log log) override { seen << "clear " + name(log); }
    void add_lines(Log log, const QStringList& lines) override {
        ++add_calls;
        for (const QString& l : lines)
            seen << "add " + name(log) + " " + l;
    }
    void set_uid(const QString& uid) override { seen << "uid " + uid; }
    void flags_changed() override { seen << "flags"; }
    void port_failed(const QString& device, int error) override {
        seen << "failed " + device + " " + QString::number(error);
    }
    void connection_opened(const QString& device) override { seen << "opened " + device; }
    void connection_ended() override { seen << "ended"; }
};

} // namespace

class ArmBridgeTest : public QObject {
    Q_OBJECT
private slots:
    void changesFromTheWorkerArriveInOrderWithoutTheWindowWaiting();
    void aBurstOfLinesArrivesAsOneBatch();
    void aRequestMadeWhileTheLastOneGoesOutIsKept();
};

void ArmBridgeTest::aRequestMadeWhileTheLastOneGoesOutIsKept() {
    Recorder target;
    ArmBridge bridge(target);
    // Two requests before the worker looks coalesce: one take turns it black.
    bridge.set_command_text(QStringLiteral("VERSION"));
    bridge.request_send();
    bridge.request_send();
    QCOMPARE(bridge.command_text(), std::u16string(u"VERSION"));
    bridge.set_send_flag_black();
    QCOMPARE(bridge.send_flag(), FlagColour::Black);
    // A request between the worker's take and its "taken": still pending.
    bridge.request_send();
    QCOMPARE(bridge.command_text(), std::u16string(u"VERSION"));
    bridge.set_command_text(QStringLiteral("GET_TEMPERATURE"));
    bridge.request_send();
    bridge.set_send_flag_black();
    QCOMPARE(bridge.send_flag(), FlagColour::Red);
    QCOMPARE(bridge.command_text(), std::u16string(u"GET_TEMPERATURE"));
    bridge.set_send_flag_black();
    QCOMPARE(bridge.send_flag(), FlagColour::Black);
}

void ArmBridgeTest::changesFromTheWorkerArriveInOrderWithoutTheWindowWaiting() {
    Recorder target;
    ArmBridge bridge(target);
    bridge.set_run_flag(FlagColour::Red);
    bridge.set_send_flag(FlagColour::Red);
    bridge.set_command_text(QStringLiteral("VERSION"));
    bridge.set_port_caption(QStringLiteral("COM4"));

    QStringList expected;
    bool worker_saw_window_state = false;
    // The window's thread joins the worker without running its event loop:
    // had any call waited on the window, this would hang.
    std::thread worker([&] {
        worker_saw_window_state = bridge.run_flag_red() && bridge.send_flag_red() &&
                                  bridge.command_text() == u"VERSION" &&
                                  bridge.port_caption() == u"COM4";
        bridge.clear_log(Log::Info);
        bridge.port_opened("/dev/ttyUSB0");
        bridge.set_send_flag_black();
        for (int i = 0; i < 300; ++i) {
            const Log log = i % 3 == 0 ? Log::Rec : Log::Send;
            bridge.add_line(log, u"line " + QString::number(i).toStdU16String());
            if (i % 50 == 0)
                bridge.set_uid(u"E0 " + QString::number(i).toStdU16String());
        }
        bridge.port_failed("/dev/ttyUSB0", 5);
        bridge.set_run_flag_black();
        bridge.connection_ended();
    });
    worker.join();
    expected << "clear 2" << "opened /dev/ttyUSB0";
    for (int i = 0; i < 300; ++i) {
        expected << QStringLiteral("add %1 line %2").arg(i % 3 == 0 ? 1 : 0).arg(i);
        // All of it arrives as one batch, and of a batch's UIDs only the
        // last is shown: the others would be replaced unseen.
        if (i == 250)
            expected << QStringLiteral("uid E0 %1").arg(i);
    }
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

void ArmBridgeTest::aBurstOfLinesArrivesAsOneBatch() {
    Recorder target;
    ArmBridge bridge(target);
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            bridge.add_line(Log::Rec, u"x;");
    });
    worker.join();
    QTRY_COMPARE_WITH_TIMEOUT(target.seen.size(), 1000, 2000);
    QCOMPARE(target.add_calls, 1);
}

TARVEX_TEST_MAIN(ArmBridgeTest)
#include "arm_bridge_test.moc"

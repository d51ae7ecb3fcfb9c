// The connection's state in words: what the connect button's tool tip says
// after each sequence of clicks and worker reports, and which endings count
// as the device going away.

#include <QTest>
#include <cerrno>

#include "window/ports/connection_state.h"

using tarvex::ConnectionState;

// Each data row is a list of event names replayed in order on a fresh ConnectionState, with a
// fixed clock in place of the real time. After the last event the row's text is compared with the
// state's own, and its flag with what the latest ended() returned. Rows share no state, so one
// that needs an open port has to start with its own connect and open.
class ConnectionStateTest : public QObject {
    Q_OBJECT
private slots:
    void eventsGiveTheStateInWords_data();
    void eventsGiveTheStateInWords();
};

void ConnectionStateTest::eventsGiveTheStateInWords_data() {
    // Events, one a string: "connect" (COM1, resolved to /dev/ttyUSB0),
    // "stop", "open" (/dev/ttyUSB0), "fail <errno>", "end", "wait".
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("device_went_away"); // what the last "end" returned

    // The errno goes into the event as decimal text, so with EIO being 5 on Linux the event reads
    // "fail 5".
    const QString eio = QString::number(EIO);
    const QString enoent = QString::number(ENOENT);
    QTest::newRow("at start") << QStringList{} << "not connected" << false;
    QTest::newRow("asked to connect") << QStringList{"connect"}
                                      << "connecting to COM1 (/dev/ttyUSB0)" << false;
    QTest::newRow("port open") << QStringList{"connect", "open"}
                               << "connected to COM1 (/dev/ttyUSB0) since 09:41:07" << false;
    QTest::newRow("asked to stop") << QStringList{"connect", "open", "stop"} << "stopping"
                                   << false;
    QTest::newRow("stopped") << QStringList{"connect", "open", "stop", "end"} << "not connected"
                             << false;
    QTest::newRow("device pulled")
        << QStringList{"connect", "open", "fail " + eio, "end"}
        << "lost COM1: /dev/ttyUSB0 went away (unplugged or failed)." << true;
    QTest::newRow("device pulled, waiting for it")
        << QStringList{"connect", "open", "fail " + eio, "end", "wait"}
        << "lost COM1: /dev/ttyUSB0 went away (unplugged or failed). Reconnects when it returns."
        << true;
    // No "open" comes before the failure, so the text speaks of a failed open and the end does not
    // count as a loss.
    QTest::newRow("first open fails")
        << QStringList{"connect", "fail " + enoent, "end"}
        << "could not open COM1: No such device: /dev/ttyUSB0." << false;
    QTest::newRow("device pulled after the operator's stop")
        << QStringList{"connect", "open", "stop", "fail " + eio, "end"} << "not connected"
        << false;
    // The only "end" comes after the second "connect", so it must neither return true nor disturb
    // the connecting text.
    QTest::newRow("stop and connect again: the old worker's end is not this connection's")
        << QStringList{"connect", "open", "stop", "connect", "end"}
        << "connecting to COM1 (/dev/ttyUSB0)" << false;
    QTest::newRow("stop and connect again, then the new worker opens")
        << QStringList{"connect", "open", "stop", "connect", "end", "open"}
        << "connected to COM1 (/dev/ttyUSB0) since 09:41:07" << false;
    // The flag stays true here because "connect" changes the text but not the result kept from the
    // earlier "end".
    QTest::newRow("a new attempt forgets the loss")
        << QStringList{"connect", "open", "fail " + eio, "end", "wait", "connect"}
        << "connecting to COM1 (/dev/ttyUSB0)" << true;
    // The first "end" returns true and the second overwrites it with false, while the text still
    // tells of the loss.
    QTest::newRow("one loss is reported once")
        << QStringList{"connect", "open", "fail " + eio, "end", "end"}
        << "lost COM1: /dev/ttyUSB0 went away (unplugged or failed)." << false;
}

void ConnectionStateTest::eventsGiveTheStateInWords() {
    QFETCH(QStringList, events);
    QFETCH(QString, text);
    QFETCH(bool, device_went_away);

    ConnectionState state([] { return QTime(9, 41, 7); });
    const QString device = QStringLiteral("/dev/ttyUSB0");
    // Stays false in rows without an "end".
    bool went_away = false;
    for (const QString& e : events) {
        if (e == "connect")
            state.connecting(QStringLiteral("COM1"), device);
        else if (e == "stop")
            state.stopping();
        else if (e == "open")
            state.opened(device);
        else if (e.startsWith("fail "))
            state.failed(device, e.mid(5).toInt());
        else if (e == "end")
            went_away = state.ended();
        else if (e == "wait")
            state.set_waiting(true);
        else
            QFAIL(qPrintable("unknown event " + e));
    }
    QCOMPARE(state.text(), text);
    QCOMPARE(went_away, device_went_away);
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(ConnectionStateTest)
#include "connection_state_test.moc"

// The window with the real connection worker and a pty playing the reader:
// connect, send, receive, disconnect, reconnect at once, a command's bytes on
// the wire, and closing the window while connected, also while the reader
// takes no bytes. (The failed opens are in window_fault_test.)

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include "link/frame_writer.h"
#include "link/serial_port.h"
#include "tests/window/window_rig.h"
#include "window/main/tag_pages.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

// Checks the whole path of a command: from a click or call in the window, through the worker, to
// the bytes at the pty, and back from there into the logs and the UID box. Qt Test runs init
// before each row and cleanup after it, so a row starts with its own opened rig, and a slot ending
// in _data supplies the rows of the test it is named after. What a click changes itself is
// compared at once, while what the worker does later is usually awaited with a time limit, since
// its reports reach the window through the event loop.
class ConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void connectSendReceiveAndDisconnect();
    void requestsMadeWhileDisconnectedGoOutOnceInTheFirstPass_data();
    void requestsMadeWhileDisconnectedGoOutOnceInTheFirstPass();
    void reconnectingAtOnceOpensTheSamePortAgain();
    void commandBytesOnTheWire_data();
    void commandBytesOnTheWire();
    void closingWhileConnectedStopsAndReleasesThePort_data();
    void closingWhileConnectedStopsAndReleasesThePort();

private:
    WindowRig rig;
};

void ConnectionTest::init() {
    QVERIFY(rig.open_on_pty());
}

// Runs after a failed row too, and after the closing test, which has by then reset rig.w itself.
void ConnectionTest::cleanup() {
    rig.close();
}

void ConnectionTest::connectSendReceiveAndDisconnect() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    // The caption's colour is the connection's state: red while connected, blue once disconnected.
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::red));
    QVERIFY(rig.w->MemoARMSend->document()->isEmpty()); // placeholders gone
    QVERIFY(rig.w->MemoARMRec->document()->isEmpty());

    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    // 19 bytes are one whole frame: the start byte 0x01, nine for ":00000001", a space, seven for
    // "VERSION" and the ";". The sent log shows the same text without the start byte.
    QCOMPARE(at_reader(*rig.peer, 19, 2000ms), frame("VERSION"));
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), QStringList{":00000001 VERSION;"}, 2000);
    // Black means that the request has been dealt with; it is red while one waits.
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);

    // Two replies in one write must come apart into two log lines. The UID box takes the fourth
    // field of REC_ID without its first letter and sets the other 16 characters in pairs.
    QVERIFY(rig.peer->write("\r\n:00000001 VERSION 2.1;\r\n:00000001 REC_ID 1 XE0040000C2656D07;"));
    QTRY_COMPARE_WITH_TIMEOUT(
        lines(rig.w->MemoARMRec),
        QStringList({":00000001 VERSION 2.1;", ":00000001 REC_ID 1 XE0040000C2656D07;"}), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.w->pages()->Edit_UID()->text(),
                              QStringLiteral("E0 04 00 00 C2 65 6D 07"), 2000);

    // The same button disconnects. Its caption changes within the click, but the stop line comes
    // from the worker later and has to be waited for.
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::blue));
    QTRY_COMPARE_WITH_TIMEOUT(
        rig.status(), QStringList({kStartLine, kOpenLine, kStopLine}),
        2000);
}

void ConnectionTest::requestsMadeWhileDisconnectedGoOutOnceInTheFirstPass_data() {
    QTest::addColumn<bool>("by_button");
    QTest::addColumn<QString>("command");
    QTest::newRow("Send string clicked twice") << false << "VERSION";
    QTest::newRow("a command button") << true << "GET_TEMPERATURE";
}

void ConnectionTest::requestsMadeWhileDisconnectedGoOutOnceInTheFirstPass() {
    QFETCH(bool, by_button);
    QFETCH(QString, command);
    if (by_button) {
        // Besides making the request, this puts the command into the send box, as the next line
        // checks.
        rig.w->SEND_STRING_COMA(command);
        QCOMPARE(rig.w->ComboBoxARMSend->currentText(), command);
    } else {
        // No command is chosen first, so the box still holds its initial VERSION. Two clicks
        // before a connection must leave one request, not two.
        QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
        QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    }
    QCOMPARE(caption(rig.w->SpeedButtonARMSend), QColor(Qt::red));

    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    const std::string expected = frame(command.toLatin1().constData());
    // Asking for one byte more than the frame makes the read last until its time is up, so a
    // second frame would show. For VERSION that is 20 bytes asked for and 19 expected.
    QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 500ms), expected); // and nothing after it
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend),
                              QStringList{QStringLiteral(":00000001 %1;").arg(command)}, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);
}

void ConnectionTest::reconnectingAtOnceOpensTheSamePortAgain() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(at_reader(*rig.peer, 19, 2000ms), frame("VERSION"));
    // The log must hold a line before the reconnect; otherwise the later wait for an empty log
    // would succeed at once and prove nothing about the new worker.
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), QStringList{":00000001 VERSION;"}, 2000);

    // Stop and connect again before the worker has left its loop.
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::red));
    // The new worker clears the sent log when it starts, after the old one
    // has closed the port; then it opens the port again.
    QTRY_VERIFY_WITH_TIMEOUT(rig.w->MemoARMSend->document()->isEmpty(), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringList({kStartLine, kOpenLine}),
                              2000);

    // Numbering starts again: the new connection has the port.
    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    // The frame is equal to the one of the first connection, number 00000001 included. Had the
    // count gone on, the digits would differ.
    QCOMPARE(at_reader(*rig.peer, 19, 2000ms), frame("VERSION"));
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::red));
}

void ConnectionTest::commandBytesOnTheWire_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("wire"); // empty: refused
    QTest::addColumn<QString>("refusal"); // the status line after the open line
    // Characters up to U+00FF go out as one byte each, so U+00E9 and U+00FF become E9 and FF.
    QTest::newRow("Latin-1 goes out as its bytes")
        << QString::fromUtf8("A éÿ") << QByteArray("\x01:00000001 A \xE9\xFF;") << QString();
    // Cut down to eight bits, U+0401 would become 01, the byte that starts a frame, so the whole
    // command has to be refused.
    QTest::newRow("Cyrillic Io is refused, not sent as a frame start")
        << QString::fromUtf8("VERSION Ё") << QByteArray()
        << QStringLiteral("ARM Error command character U+0401");
    // In the same way U+013B would be cut to 3B, which is ";" and would end the frame early.
    QTest::newRow("L with cedilla is refused, not sent as a frame end")
        << QString::fromUtf8("M_AUTO Ļ") << QByteArray()
        << QStringLiteral("ARM Error command character U+013B");
}

void ConnectionTest::commandBytesOnTheWire() {
    QFETCH(QString, command);
    QFETCH(QByteArray, wire);
    QFETCH(QString, refusal);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    rig.w->SEND_STRING_COMA(command);
    // The caption turns black for a refused command as well, so this wait serves both kinds of
    // row.
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);
    // For a refused command wire is empty, so this asks for one byte and expects none within 300
    // ms.
    QCOMPARE(QByteArray::fromStdString(at_reader(*rig.peer, wire.size() + 1, 300ms)), wire);
    QStringList expected{kStartLine, kOpenLine};
    if (!refusal.isEmpty())
        expected << refusal;
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), expected, 2000);
    if (wire.isEmpty()) {
        QVERIFY(rig.w->MemoARMSend->document()->isEmpty());
        QCOMPARE(rig.w->ComboBoxARMSend->currentText(), command); // kept for mending
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend),
                                  QStringList{":00000001 " + command + ";"}, 2000);
    }
}

void ConnectionTest::closingWhileConnectedStopsAndReleasesThePort_data() {
    QTest::addColumn<bool>("wedged");
    QTest::newRow("idle") << false;
    QTest::newRow("the reader takes no bytes") << true;
}

void ConnectionTest::closingWhileConnectedStopsAndReleasesThePort() {
    QFETCH(bool, wedged);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    if (wedged) {
        // The longest commands while the reader reads nothing, until one
        // waits in the worker's write for room that does not come.
        bool waiting = false;
        // Each round waits up to 300 ms for the caption to turn black. The first round in which it
        // stays red shows that the worker is stuck in its write; the limit of 40 rounds ends the
        // loop if that never happens.
        for (int i = 0; !waiting && i < 40; ++i) {
            rig.w->SEND_STRING_COMA(QString(static_cast<qsizetype>(tarvex::kMaxCommandLength),
                                            QLatin1Char('W')));
            waiting = !QTest::qWaitFor(
                [&] { return caption(rig.w->SpeedButtonARMSend) == QColor(Qt::black); }, 300);
        }
        QVERIFY2(waiting, "the reader's queue never filled");
    }
    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.w->close());
    QVERIFY2(timer.elapsed() < 1000, "closing waits at most a second");
    // Compared without a wait: the stop line must be in the log by the time close() returns. It
    // also has to be read before the reset below destroys the window.
    QCOMPARE(rig.status().last(), kStopLine);
    rig.w.reset();

    tarvex::SerialPort port;
    QCOMPARE(port.open(rig.peer->path()), 0); // nobody holds it any more
}

TARVEX_TEST_MAIN(ConnectionTest)
#include "connection_test.moc"

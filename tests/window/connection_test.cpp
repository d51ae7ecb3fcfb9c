// The window with the real connection worker and a pty playing the reader:
// connect, send, receive, disconnect, reconnect at once, and closing the
// window while connected. (The failed opens are in window_fault_test.)

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include "link/serial_port.h"
#include "tests/window/window_rig.h"
#include "window/tag_pages.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

std::string frame(const char* command_text) {
    return std::string("\x01:00000001 ") + command_text + ";";
}

} // namespace

class ConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void connectSendReceiveAndDisconnect();
    void requestsMadeWhileDisconnectedGoOutOnceInTheFirstPass_data();
    void requestsMadeWhileDisconnectedGoOutOnceInTheFirstPass();
    void reconnectingAtOnceOpensTheSamePortAgain();
    void closingWhileConnectedStopsAndReleasesThePort();

private:
    WindowRig rig;
};

void ConnectionTest::init() {
    QVERIFY(rig.open_on_pty());
}

void ConnectionTest::cleanup() {
    rig.close();
}

void ConnectionTest::connectSendReceiveAndDisconnect() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::red));
    QVERIFY(rig.w->MemoARMSend->document()->isEmpty()); // placeholders gone
    QVERIFY(rig.w->MemoARMRec->document()->isEmpty());

    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(rig.peer->read(19, 2000ms), frame("VERSION"));
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), QStringList{":00000001 VERSION;"}, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);

    QVERIFY(rig.peer->write("\r\n:00000001 VERSION 2.1;\r\n:00000001 REC_ID 1 XE0040000C2656D07;"));
    QTRY_COMPARE_WITH_TIMEOUT(
        lines(rig.w->MemoARMRec),
        QStringList({":00000001 VERSION 2.1;", ":00000001 REC_ID 1 XE0040000C2656D07;"}), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.w->pages()->Edit_UID()->text(),
                              QStringLiteral("E0 04 00 00 C2 65 6D 07"), 2000);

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
        rig.w->SEND_STRING_COMA(command);
        QCOMPARE(rig.w->ComboBoxARMSend->currentText(), command);
    } else {
        QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
        QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    }
    QCOMPARE(caption(rig.w->SpeedButtonARMSend), QColor(Qt::red));

    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    const std::string expected = frame(command.toLatin1().constData());
    QCOMPARE(rig.peer->read(expected.size() + 1, 500ms), expected); // and nothing after it
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend),
                              QStringList{QStringLiteral(":00000001 %1;").arg(command)}, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);
}

void ConnectionTest::reconnectingAtOnceOpensTheSamePortAgain() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(rig.peer->read(19, 2000ms), frame("VERSION"));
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
    QCOMPARE(rig.peer->read(19, 2000ms), frame("VERSION"));
    QCOMPARE(caption(rig.w->SpeedButtonARM), QColor(Qt::red));
}

void ConnectionTest::closingWhileConnectedStopsAndReleasesThePort() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.w->close());
    QVERIFY2(timer.elapsed() < 1000, "closing waits at most one pass");
    QCOMPARE(rig.status().last(), kStopLine);
    rig.w.reset();

    tarvex::SerialPort port;
    QCOMPARE(port.open(rig.peer->path()), 0); // nobody holds it any more
}

TARVEX_TEST_MAIN(ConnectionTest)
#include "connection_test.moc"

// The window with the real connection worker and a pty playing the reader:
// connect, send, receive, disconnect, reconnect at once, a failed open, and
// closing the window while connected.

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QToolButton>

#include "tests/support/pty_pair.h"
#include "link/serial_port.h"
#include "window/settings_file.h"
#include "window/tag_pages.h"
#include "tests/window/temp_config_main.h"
#include "window/tform_main.h"

using tarvex::test::PtyPair;
using namespace std::chrono_literals;

namespace {

const QString kOpenLine = QStringLiteral("ARM Open COM1: baud=115200 parity=N data=8 stop=2");

void map_port(const QString& port, const QString& device) {
    const auto settings = tarvex::open_settings();
    settings->setValue(QStringLiteral("ports/") + port, device);
    QVERIFY(tarvex::save_settings(*settings));
}

QStringList lines(const QPlainTextEdit* memo) {
    return memo->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The status log's lines without their "[time]" stamps.
QStringList status(const TFormMain& w) {
    QStringList out;
    for (const QString& line : lines(w.MemoARM_info))
        out << line.mid(line.indexOf(']') + 1);
    return out;
}

QColor caption(const QToolButton* button) {
    return button->palette().color(QPalette::ButtonText);
}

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
    void aFailedOpenTurnsTheCaptionBlackAndSaysWhy();
    void closingWhileConnectedStopsAndReleasesThePort();

private:
    // Connects on COM1 and waits for the open line.
    void connect_com1();

    std::unique_ptr<PtyPair> peer;
    std::unique_ptr<TFormMain> w;
};

void ConnectionTest::init() {
    peer = std::make_unique<PtyPair>();
    QVERIFY(peer->ok());
    map_port(QStringLiteral("COM1"), QString::fromStdString(peer->path()));
    w = std::make_unique<TFormMain>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

void ConnectionTest::cleanup() {
    w.reset();
    peer.reset();
}

void ConnectionTest::connect_com1() {
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::red));
    QTRY_COMPARE_WITH_TIMEOUT(status(*w), QStringList({"arm port service start..", kOpenLine}),
                              3000);
}

void ConnectionTest::connectSendReceiveAndDisconnect() {
    connect_com1();
    QVERIFY(w->MemoARMSend->document()->isEmpty()); // placeholders gone
    QVERIFY(w->MemoARMRec->document()->isEmpty());

    QTest::mouseClick(w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(peer->read(19, 2000ms), frame("VERSION"));
    QTRY_COMPARE_WITH_TIMEOUT(lines(w->MemoARMSend), QStringList{":00000001 VERSION;"}, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(w->SpeedButtonARMSend), QColor(Qt::black), 2000);

    QVERIFY(peer->write("\r\n:00000001 VERSION 2.1;\r\n:00000001 REC_ID 1 XE0040000C2656D07;"));
    QTRY_COMPARE_WITH_TIMEOUT(
        lines(w->MemoARMRec),
        QStringList({":00000001 VERSION 2.1;", ":00000001 REC_ID 1 XE0040000C2656D07;"}), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(w->pages()->Edit_UID()->text(),
                              QStringLiteral("E0 04 00 00 C2 65 6D 07"), 2000);

    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::blue));
    QTRY_COMPARE_WITH_TIMEOUT(
        status(*w), QStringList({"arm port service start..", kOpenLine, "arm port service stop"}),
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
        w->SEND_STRING_COMA(command);
        QCOMPARE(w->ComboBoxARMSend->currentText(), command);
    } else {
        QTest::mouseClick(w->SpeedButtonARMSend, Qt::LeftButton);
        QTest::mouseClick(w->SpeedButtonARMSend, Qt::LeftButton);
    }
    QCOMPARE(caption(w->SpeedButtonARMSend), QColor(Qt::red));

    connect_com1();
    const std::string expected = frame(command.toLatin1().constData());
    QCOMPARE(peer->read(expected.size() + 1, 500ms), expected); // and nothing after it
    QTRY_COMPARE_WITH_TIMEOUT(lines(w->MemoARMSend),
                              QStringList{QStringLiteral(":00000001 %1;").arg(command)}, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(caption(w->SpeedButtonARMSend), QColor(Qt::black), 2000);
}

void ConnectionTest::reconnectingAtOnceOpensTheSamePortAgain() {
    connect_com1();
    QTest::mouseClick(w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(peer->read(19, 2000ms), frame("VERSION"));
    QTRY_COMPARE_WITH_TIMEOUT(lines(w->MemoARMSend), QStringList{":00000001 VERSION;"}, 2000);

    // Stop and connect again before the worker has left its loop.
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::red));
    // The new worker clears the sent log when it starts, after the old one
    // has closed the port; then it opens the port again.
    QTRY_VERIFY_WITH_TIMEOUT(w->MemoARMSend->document()->isEmpty(), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(status(*w), QStringList({"arm port service start..", kOpenLine}),
                              2000);

    // Numbering starts again: the new connection has the port.
    QTest::mouseClick(w->SpeedButtonARMSend, Qt::LeftButton);
    QCOMPARE(peer->read(19, 2000ms), frame("VERSION"));
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::red));
}

void ConnectionTest::aFailedOpenTurnsTheCaptionBlackAndSaysWhy() {
    map_port(QStringLiteral("COM2"), QStringLiteral("/dev/no-such-tty"));
    QTest::mouseClick(w->SpeedButtonARMPort, Qt::LeftButton);
    QCOMPARE(w->SpeedButtonARMPort->toolTip(), QStringLiteral("COM2 opens /dev/no-such-tty"));

    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(
        status(*w),
        QStringList({"arm port service start..", "ARM Error COM2", "arm port service stop"}), 2000);
    QCOMPARE(caption(w->SpeedButtonARM), QColor(Qt::black));
    QVERIFY2(w->SpeedButtonARM->toolTip().contains(QStringLiteral("No such device")),
             qPrintable(w->SpeedButtonARM->toolTip()));
    QCOMPARE(w->SpeedButtonARM->accessibleDescription(), w->SpeedButtonARM->toolTip());
}

void ConnectionTest::closingWhileConnectedStopsAndReleasesThePort() {
    connect_com1();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(w->close());
    QVERIFY2(timer.elapsed() < 1000, "closing waits at most one pass");
    QCOMPARE(status(*w).last(), QStringLiteral("arm port service stop"));
    w.reset();

    tarvex::SerialPort port;
    QCOMPARE(port.open(peer->path()), 0); // nobody holds it any more
}

TARVEX_TEST_MAIN(ConnectionTest)
#include "connection_test.moc"

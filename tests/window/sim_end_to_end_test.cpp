// The window against the simulated reader program on its pseudo-terminal: a
// UID read from a tag is sent back to it and answered, and a long inventory
// stream reaches the received log whole and in order.

#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <csignal>
#include <memory>
#include <sys/prctl.h>

#include "tests/window/window_rig.h"
#include "window/main/tag_pages.h"

using namespace tarvex::test;

namespace {

// The fields of a reply line, without its final ";".
QStringList fields(const QString& line) {
    return line.chopped(1).split(' ');
}

bool is_reply(const QString& line, const char* keyword) {
    const QStringList f = fields(line);
    return line.endsWith(';') && f.size() >= 2 && f[1] == QLatin1String(keyword);
}

// "E004000089025CC1" as the UID box shows it: "E0 04 00 00 89 02 5C C1".
QString spaced(const QString& hex) {
    QStringList bytes;
    for (int i = 0; i < hex.size(); i += 2)
        bytes << hex.mid(i, 2);
    return bytes.join(' ');
}

} // namespace

class SimEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void aUidReadFromATagIsSentBackAndAnswered();
    void aThousandLineInventoryReachesTheReceivedLogWholeAndInOrder();

private:
    // Starts the simulator with `args`, maps COM1 to its terminal in the
    // settings file, opens the window and connects.
    void start(const QStringList& args);
    // Stops the simulator with SIGTERM; it must exit with status 0.
    void stop_simulator();
    QAbstractButton* button(const char* name) const;

    std::unique_ptr<QProcess> sim;
    WindowRig rig;
};

void SimEndToEndTest::start(const QStringList& args) {
    sim = std::make_unique<QProcess>();
    sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Gone with this test program, however it ends.
    sim->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    sim->start(QStringLiteral(TARVEX_READER_SIM), args);
    QVERIFY2(sim->waitForStarted(5000), qPrintable(sim->errorString()));
    QElapsedTimer timer;
    timer.start();
    while (!sim->canReadLine() && sim->state() == QProcess::Running && timer.elapsed() < 5000)
        sim->waitForReadyRead(100);
    QVERIFY2(sim->canReadLine(), "the simulator printed no device path");
    const QString device = QString::fromLocal8Bit(sim->readLine()).trimmed();
    QVERIFY2(device.startsWith('/'), qPrintable(device));

    QVERIFY(map_port(QStringLiteral("COM1"), device));
    QVERIFY(rig.open());
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
}

void SimEndToEndTest::stop_simulator() {
    sim->terminate();
    QVERIFY(sim->waitForFinished(3000));
    QCOMPARE(sim->exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim->exitCode(), 0);
}

void SimEndToEndTest::cleanup() {
    rig.close(); // the port is closed before the simulator goes
    if (sim && sim->state() != QProcess::NotRunning) {
        sim->terminate();
        if (!sim->waitForFinished(3000)) {
            sim->kill();
            sim->waitForFinished(3000);
        }
    }
    sim.reset();
}

QAbstractButton* SimEndToEndTest::button(const char* name) const {
    auto* b = rig.w->findChild<QAbstractButton*>(QString::fromLatin1(name));
    if (!b)
        qFatal("no button %s", name);
    return b;
}

void SimEndToEndTest::aUidReadFromATagIsSentBackAndAnswered() {
    start({"--seed", "7", "--rate", "0"});
    if (QTest::currentTestFailed())
        return;
    const QString default_uid = rig.w->pages()->Edit_UID()->text();

    button("sbGET_SNGL_UID")->click();
    QString rec_id;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QString& line : lines(rig.w->MemoARMRec))
                if (is_reply(line, "REC_ID"))
                    rec_id = line;
            return !rec_id.isEmpty();
        }(),
        3000);
    const QStringList rec = fields(rec_id);
    QCOMPARE(rec.size(), 5);
    QCOMPARE(rec[3].size(), 17);
    const QString uid = spaced(rec[3].mid(1));
    QTRY_COMPARE_WITH_TIMEOUT(rig.w->pages()->Edit_UID()->text(), uid, 2000);
    QVERIFY(uid != default_uid);

    button("sbRD_CURRENT_UID")->click();
    const QString sent_tail = QStringLiteral(" RD_CURRENT_UID  20 %1;").arg(uid);
    QString sent;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QString& line : lines(rig.w->MemoARMSend))
                if (line.endsWith(sent_tail))
                    sent = line;
            return !sent.isEmpty();
        }(),
        3000);
    // The simulator found the tag by that UID: its bytes from 20 are unwritten.
    const QString number = sent.section(' ', 0, 0);
    QTRY_VERIFY2_WITH_TIMEOUT(
        lines(rig.w->MemoARMRec).contains(number + " DATA 20 00 00 00 00 00 00 00 00;"),
        qPrintable(lines(rig.w->MemoARMRec).join('\n')), 3000);
    stop_simulator();
}

void SimEndToEndTest::aThousandLineInventoryReachesTheReceivedLogWholeAndInOrder() {
    start({"--tags", "10", "--rate", "0"});
    if (QTest::currentTestFailed())
        return;
    // Every line as it lands in the received log, which empties itself
    // every 20 rows; one change may bring several lines.
    QStringList landed;
    int held = rig.w->MemoARMRec->document()->isEmpty()
                   ? 0
                   : rig.w->MemoARMRec->document()->blockCount();
    QObject recording; // the recording stops with this scope
    connect(rig.w->MemoARMRec, &QPlainTextEdit::textChanged, &recording, [&] {
        const QTextDocument* doc = rig.w->MemoARMRec->document();
        if (doc->isEmpty()) {
            held = 0;
            return;
        }
        for (QTextBlock b = doc->findBlockByNumber(held); b.isValid(); b = b.next())
            landed << b.text();
        held = doc->blockCount();
    });
    rig.w->findChild<QComboBox*>(QStringLiteral("ComboBoxEPC_INVENTORY_TIME_N"))
        ->setCurrentText(QStringLiteral("100"));
    const uint64_t before = rig.w->rec_lines_total();

    button("BitBtnEPC_INVENTORY_N_TIME")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!landed.isEmpty() && is_reply(landed.last(), "END"), 15000);
    QVERIFY2(is_reply(landed.first(), "OK"), qPrintable(landed.first()));
    const QStringList ok = fields(landed.first());
    QCOMPARE(ok.size(), 4);
    QCOMPARE(ok[2], QStringLiteral("TROV_EPC_INVENTORY_N_TIME"));
    bool numeric = false;
    const qulonglong announced = ok[3].toULongLong(&numeric);
    QVERIFY(numeric);
    QCOMPARE(announced, 1000ULL); // 100 cycles over 10 tags
    const QString number = ok[0];
    const QString end = number + QStringLiteral(" END %1;").arg(announced);
    QCOMPARE(landed.last(), end);
    QTest::qWait(200); // nothing follows the END line
    QCOMPARE(rig.w->rec_lines_total() - before, announced + 2);

    // The stream's lines in between, numbered 1, 2, 3, ... without a gap.
    QCOMPARE(static_cast<qulonglong>(landed.size()), announced + 2);
    for (qsizetype i = 1; i + 1 < landed.size(); ++i) {
        const QStringList f = fields(landed[i]);
        QVERIFY2(f.size() == 5 && f[0] == number && f[1] == QLatin1String("REC_ID") &&
                     f[2] == QString::number(i),
                 qPrintable(landed[i]));
    }
    // What the log shows at the end is the tail of the stream, in order.
    const QStringList shown = lines(rig.w->MemoARMRec);
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown, landed.mid(landed.size() - shown.size()));
    stop_simulator();
}

TARVEX_TEST_MAIN(SimEndToEndTest)
#include "sim_end_to_end_test.moc"

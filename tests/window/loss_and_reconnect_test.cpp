// What the operator sees of a failure and of a reconnection: the reason in
// words on a status line after the worker's own (and in the journal), both
// logs kept by an automatic reconnection, and a stream that ran at the loss
// either said to be not resumed or started again. The real connection
// worker; ptys play the reader, reached through a symbolic link that goes
// and comes back as an unplugged adapter would.

#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "settings/inventory_resume.h"
#include "tests/support/holding_child.h"
#include "tests/window/window_rig.h"
#include "window/journal/journal.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// An invalid QVariant removes the key, so a test can put the program back on what it does when
// nothing is stored. The QVERIFY in here returns only from this helper: a failed save marks the
// test as failed, but the caller runs on.
void set_setting(const QString& key, const QVariant& value) {
    const auto settings = tarvex::open_settings();
    if (value.isValid())
        settings->setValue(key, value);
    else
        settings->remove(key);
    QVERIFY(tarvex::save_settings(*settings));
}

// Reads what the reader end has been sent as frames, 0x01 left out, until
// `count` frames have come or 2 s pass.
QStringList frames_at(PtyPair& reader, int count) {
    // The reads below wait without running the event loop, so whatever the window has already
    // posted must be delivered first.
    QCoreApplication::sendPostedEvents();
    QStringList out;
    std::string pending;
    while (out.size() < count) {
        // One byte at a time, so each byte has its own 2 s and the test for ";" below can compare
        // a whole read. On a timeout the unfinished frame in `pending` is dropped, not returned.
        const std::string got = reader.read(1, 2000ms);
        if (got.empty())
            break;
        // Skipped wherever it comes, even inside a frame.
        if (got == "\x01")
            continue;
        pending += got;
        if (got == ";") {
            out << QString::fromLatin1(pending.data(), qsizetype(pending.size()));
            pending.clear();
        }
    }
    // May hold fewer frames than asked for; callers compare the whole list, so a shortfall fails
    // there. A count of 0 returns at once without reading.
    return out;
}

} // namespace

// Qt Test runs init() and cleanup() around every data row, so each row has its own directory, link
// and window. Each _data slot is matched to its test by name.
class LossAndReconnectTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void aFailureSaysWhyAfterTheWorkersLinesAndInTheJournal_data();
    void aFailureSaysWhyAfterTheWorkersLinesAndInTheJournal();
    void anAutomaticReconnectionKeepsTheLogsAndTellsOfTheStream_data();
    void anAutomaticReconnectionKeepsTheLogsAndTellsOfTheStream();
    void resumeAfterReconnectIsOffUnlessTurnedOn_data();
    void resumeAfterReconnectIsOffUnlessTurnedOn();

private:
    void plug();
    void pull();
    // The journal's status lines, without their stamps.
    QStringList journal_status() const;

    std::unique_ptr<QTemporaryDir> dir;
    // The name the program knows the device by. It stays the same while the pty behind it changes
    // from one plug() to the next.
    QString link;
    WindowRig rig;
};

// Both reconnect settings are removed because a row before this one may have stored true for them.
void LossAndReconnectTest::init() {
    dir = std::make_unique<QTemporaryDir>();
    link = dir->filePath(QStringLiteral("reader"));
    set_setting(QStringLiteral("ports/COM1"), link);
    set_setting(QStringLiteral("ports/reconnect"), QVariant());
    set_setting(QStringLiteral("inventory/resume_after_reconnect"), QVariant());
}

// The window closes first, so the link does not vanish under a connection that is still open.
void LossAndReconnectTest::cleanup() {
    rig.close();
    dir.reset();
}

// Makes a new pty each time, so only the link ties the returned device to the old one. QFile::link
// does not replace an existing name: a second plug() needs a pull() before it.
void LossAndReconnectTest::plug() {
    rig.peer = std::make_unique<PtyPair>();
    QVERIFY(rig.peer->ok());
    QVERIFY(QFile::link(QString::fromStdString(rig.peer->path()), link));
}

// The link goes before the pty hangs up, so an attempt to reconnect after the hang-up finds no
// device under the name until plug() is called.
void LossAndReconnectTest::pull() {
    QVERIFY(QFile::remove(link));
    rig.peer->close_master();
}

QStringList LossAndReconnectTest::journal_status() const {
    rig.w->journal().flush();
    const tarvex::JournalModel& lines = rig.w->journal().lines();
    QStringList out;
    for (int row = 0; row < lines.rowCount(); ++row)
        if (lines.entry(row).log == tarvex::Log::Info) {
            const QString text = lines.entry(row).text();
            // The stamp ends at the first "]". An entry without one is kept whole, as indexOf then
            // gives -1 and mid starts at 0.
            out << text.mid(text.indexOf(']') + 1);
        }
    return out;
}

void LossAndReconnectTest::aFailureSaysWhyAfterTheWorkersLinesAndInTheJournal_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("worker_lines");
    QTest::addColumn<QString>("reason"); // %1: the device
    const QString error = QStringLiteral("ARM Error COM1");
    QTest::newRow("no such device") << "missing" << QStringList{kStartLine, error, kStopLine}
                                    << "could not open COM1: No such device: %1.";
    QTest::newRow("not a serial port") << "file" << QStringList{kStartLine, error, kStopLine}
                                       << "could not open COM1: %1 is not a serial port.";
    // The one row with an open line: the connection has to stand before it can be lost.
    QTest::newRow("device went away") << "pulled"
                                      << QStringList{kStartLine, kOpenLine, error, kStopLine}
                                      << "lost COM1: %1 went away (unplugged or failed).";
    QTest::newRow("held by another process")
        << "held" << QStringList{kStartLine, error, kStopLine}
        << "could not open COM1: %1 is busy: held by PID %2 (holder).";
}

void LossAndReconnectTest::aFailureSaysWhyAfterTheWorkersLinesAndInTheJournal() {
    QFETCH(QString, fault);
    QFETCH(QStringList, worker_lines);
    QFETCH(QString, reason);
    // A regular file takes the link's own path. For "missing" nothing is put there at all.
    if (fault == "file") {
        QFile regular(link);
        QVERIFY(regular.open(QIODevice::WriteOnly));
    } else if (fault == "pulled" || fault == "held") {
        plug();
    }
    // A program that has the device open without a lock, as cat would.
    std::unique_ptr<tarvex::test::HoldingChild> holder;
    if (fault == "held") {
        holder = std::make_unique<tarvex::test::HoldingChild>(rig.peer->path(), "holder");
        QVERIFY(holder->ok());
    }
    QVERIFY(rig.open());
    if (fault == "pulled") {
        QVERIFY2(rig.connect_com1(), qPrintable(rig.all_status().join(" | ")));
        pull();
    } else {
        QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    }
    // Each arg() fills the lowest marker left: the link goes into %1, then the holder's PID into
    // %2, which only the "held" reason has.
    const QString note = fault == "held" ? reason.arg(link).arg(holder->pid()) : reason.arg(link);
    // The whole list is compared, so the note must come after the stop line, once, with nothing
    // behind it.
    QTRY_COMPARE_WITH_TIMEOUT(rig.all_status(), worker_lines + QStringList{note}, 3000);
    QCOMPARE(rig.w->SpeedButtonARM->toolTip(), note); // the same words as the tool tip
    QTRY_COMPARE_WITH_TIMEOUT(journal_status().filter(note), QStringList{note}, 2000);
    // Everything the journal has after the stop line must be the note alone.
    QCOMPARE(journal_status().mid(journal_status().indexOf(kStopLine) + 1), QStringList{note});
}

void LossAndReconnectTest::anAutomaticReconnectionKeepsTheLogsAndTellsOfTheStream_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QStringList>("notes"); // after the reconnection
    // The last frame is always the VERSION the test itself sends as a probe; any before it are
    // what the program sent again unasked.
    QTest::addColumn<QStringList>("first_frames"); // on the returned device
    const QString ok = QStringLiteral(":00000001 OK M_AUTO 100;");
    const QString tag = QStringLiteral(":00000001 REC_ID 1 UE004000089025CC1 0001;");
    QTest::newRow("no stream") << "VERSION" << QStringList{":00000001 VERSION SIM-1.0;"} << false
                               << QStringList{} << QStringList{":00000001 VERSION;"};
    QTest::newRow("a stream running, not resumed")
        << "M_AUTO 100" << QStringList{ok, tag} << false
        << QStringList{"stream M_AUTO 100 was running at the loss: not resumed"}
        << QStringList{":00000001 VERSION;"};
    // Numbers start again at 1 on the new connection: the resent command takes 00000001, as it did
    // the first time, and the probe gets 00000002.
    QTest::newRow("a stream running, started again")
        << "M_AUTO 100" << QStringList{ok, tag} << true
        << QStringList{"stream M_AUTO 100 was running at the loss: started again"}
        << QStringList{":00000001 M_AUTO 100;", ":00000002 VERSION;"};
    QTest::newRow("a stream that ended before the loss")
        << "M_AUTO 100" << QStringList{ok, tag, ":00000001 END 1;"} << true << QStringList{}
        << QStringList{":00000001 VERSION;"};
    QTest::newRow("a stream the reader refused")
        << "M_AUTO 100" << QStringList{":00000001 ERROR BAD_PARAMETER M_AUTO;"} << true
        << QStringList{} << QStringList{":00000001 VERSION;"};
    // With no reply, the command does not count as a running stream, so even with resuming on
    // there is neither a note nor a second sending.
    QTest::newRow("an inventory sent but not answered")
        << "TROV_EPC_INVENTORY_TIME 20 5 15" << QStringList{} << true << QStringList{}
        << QStringList{":00000001 VERSION;"};
}

void LossAndReconnectTest::anAutomaticReconnectionKeepsTheLogsAndTellsOfTheStream() {
    QFETCH(QString, command);
    QFETCH(QStringList, replies);
    QFETCH(bool, resume);
    QFETCH(QStringList, notes);
    QFETCH(QStringList, first_frames);
    set_setting(QStringLiteral("ports/reconnect"), true);
    set_setting(QStringLiteral("inventory/resume_after_reconnect"), resume);
    plug();
    QVERIFY(rig.open());
    QVERIFY2(rig.connect_com1(), qPrintable(rig.all_status().join(" | ")));
    rig.w->SEND_STRING_COMA(command);
    QCOMPARE(frames_at(*rig.peer, 1), QStringList{":00000001 " + command + ";"});
    for (const QString& reply : replies)
        QVERIFY(rig.peer->write("\r\n" + reply.toStdString()));
    const QStringList sent{":00000001 " + command + ";"};
    // Both logs must have caught up before the loss: the replies decide whether a stream counts as
    // running, and these same lines are compared again after the reconnection.
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMRec), replies, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), sent, 2000);

    pull();
    // Wait until the loss has been noticed. Plugging in sooner could bring the link back before
    // the program had seen it gone.
    QTRY_VERIFY_WITH_TIMEOUT(rig.w->SpeedButtonARM->toolTip().endsWith("Reconnects when it returns."),
                             3000);
    plug();
    // Only the new connection's two lines are expected: unlike the two logs, the status lines of
    // the first connection are not kept.
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringList({kStartLine, kOpenLine}), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.notes(), notes, 2000);
    // The picture of the loss stays: both logs as they were (plus what the
    // new connection sends). The command sent again goes out first; one
    // clicked before the worker took it would take its place, as every
    // request waiting does.
    const QStringList resent = first_frames.mid(0, first_frames.size() - 1);
    // Where nothing is to be resent this is a read of 0 frames and passes at once. The proof is
    // then the next read: the first frame on the new device must be the probe, numbered 1.
    QCOMPARE(frames_at(*rig.peer, int(resent.size())), resent);
    rig.w->SEND_STRING_COMA(QStringLiteral("VERSION"));
    QCOMPARE(frames_at(*rig.peer, 1), QStringList{first_frames.last()});
    // With a resumed stream the log reads M_AUTO 100, M_AUTO 100, VERSION: the old line first,
    // then both new frames.
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), sent + first_frames, 2000);
    // The new pty is never made to answer, so the received log must be exactly what it was before
    // the loss.
    QCOMPARE(lines(rig.w->MemoARMRec), replies);
    QTRY_COMPARE_WITH_TIMEOUT(journal_status().filter(QStringLiteral("stream ")), notes, 2000);

    // The operator's own connection starts afresh, as ever.
    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton);
    // The click on a connected button disconnects; the stop line must be there before connecting
    // again.
    QTRY_COMPARE_WITH_TIMEOUT(rig.status().last(), kStopLine, 2000);
    QVERIFY2(rig.connect_com1(), qPrintable(rig.all_status().join(" | ")));
    QCOMPARE(lines(rig.w->MemoARMSend), QStringList{});
    QCOMPARE(lines(rig.w->MemoARMRec), QStringList{});
    QCOMPARE(rig.notes(), QStringList{});
}

// An invalid QVariant stands for a key that is not there. Case and surrounding spaces do not
// matter, and a word that is not known counts as off.
void LossAndReconnectTest::resumeAfterReconnectIsOffUnlessTurnedOn_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("on");
    QTest::newRow("missing") << QVariant() << false;
    QTest::newRow("true") << QVariant("true") << true;
    QTest::newRow("On, spaced") << QVariant(" On ") << true;
    QTest::newRow("1") << QVariant("1") << true;
    QTest::newRow("yes") << QVariant("yes") << true;
    QTest::newRow("false") << QVariant("false") << false;
    QTest::newRow("0") << QVariant("0") << false;
    QTest::newRow("anything else") << QVariant("sometimes") << false;
}

void LossAndReconnectTest::resumeAfterReconnectIsOffUnlessTurnedOn() {
    QFETCH(QVariant, stored);
    QFETCH(bool, on);
    set_setting(QStringLiteral("inventory/resume_after_reconnect"), stored);
    // Read through settings opened anew, so the value has gone through the save. No window is
    // needed.
    QCOMPARE(tarvex::read_resume_after_reconnect(*tarvex::open_settings()), on);
}

TARVEX_TEST_MAIN(LossAndReconnectTest)
#include "loss_and_reconnect_test.moc"

// The write-enable code from the operator's change in the window to the
// wire: stored owner-only, sent unchanged in the frame, masked in the log.
// Also a received UID going out with the next LOAD_CONTROL_UID.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <sys/stat.h>

#include "tests/window/window_rig.h"
#include "window/journal/journal.h"
#include "window/main/tag_pages.h"
#include "window/main/write_enable_code.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

// Qt Test runs each private slot against its own window, settings file and pty, which init() makes
// and cleanup() takes down. A case follows one command through the command box, the frame on the
// pty and the send log, where the frame must hold the real code and the other two the mask.
class WriteEnableCodeTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void codeChangedInTheWindowIsStoredAndSentButMaskedInTheLog();
    void receivedUidGoesOutWithLoadControlUid();
    void commandBoxNeverShowsTheCodeYetSendsIt_data();
    // Run once per row of the _data slot of the same name, with init() and cleanup() around each
    // row, so the frame counter starts at 00000001 in every row.
    void commandBoxNeverShowsTheCodeYetSendsIt();

private:
    // Kept out of the private slots, since Qt Test would otherwise take it for a test case.
    void click(const char* name);

    WindowRig rig;
};

void WriteEnableCodeTest::init() {
    // A code stored by an earlier case would replace the default 381 that the cases expect. The
    // file must go before open_on_pty(), which writes the COM1 mapping into a new one.
    QFile::remove(tarvex::open_settings()->fileName());
    QVERIFY(rig.open_on_pty());
}

void WriteEnableCodeTest::cleanup() {
    rig.close();
}

void WriteEnableCodeTest::click(const char* name) {
    // Looked up as QAbstractButton, so that push buttons and tool buttons are both found by object
    // name.
    auto* button = rig.w->findChild<QAbstractButton*>(QString::fromLatin1(name));
    QVERIFY(button);
    // The button's page is brought to the front first, so that the click lands on a visible
    // button.
    rig.w->PageControlSRV->setCurrentWidget(button->parentWidget());
    QTest::mouseClick(button, Qt::LeftButton);
}

void WriteEnableCodeTest::codeChangedInTheWindowIsStoredAndSentButMaskedInTheLog() {
    auto* wr_en = rig.w->findChild<QPushButton*>(QStringLiteral("BitBtnARM_WR_EN"));
    QCOMPARE(wr_en->contextMenuPolicy(), Qt::ActionsContextMenu);
    QCOMPARE(wr_en->actions().size(), 1);
    // The action is triggered directly, which spares the test a popup menu.
    wr_en->actions().first()->trigger();
    // A QPointer turns null if the dialog is deleted when it closes, so the check after OK can
    // accept a deleted dialog as well as a hidden one.
    QPointer<tarvex::WriteEnableCodeDialog> dialog = rig.w->findChild<tarvex::WriteEnableCodeDialog*>();
    QVERIFY(dialog && dialog->isVisible());
    QLineEdit* code = dialog->code_box();
    QCOMPARE(code->echoMode(), QLineEdit::Password);
    // With no code in the settings file, the dialog starts from the default.
    QCOMPARE(code->text(), QStringLiteral("381"));
    QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);

    code->selectAll();
    // A space parts the fields of a frame and a semicolon ends it, so either one inside a code
    // would break the command: "42 7;" must leave 427.
    QTest::keyClicks(code, QStringLiteral("42 7;"));
    QCOMPARE(code->text(), QStringLiteral("427")); // separators cannot be typed
    // An empty code must not be accepted, so OK stays disabled until something is typed.
    code->clear();
    QVERIFY(!ok->isEnabled());
    QTest::keyClicks(code, QStringLiteral("A1b2"));
    QVERIFY(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(!dialog || !dialog->isVisible());

    const auto settings = tarvex::open_settings();
    QCOMPARE(settings->value(QStringLiteral("reader/write_enable_code")).toString(),
             QStringLiteral("A1b2"));
    struct stat file {};
    QCOMPARE(::stat(QFile::encodeName(settings->fileName()).constData(), &file), 0);
    // The mask drops the file type bits: 0100600 & 0777 gives 0600, read and write for the owner
    // alone.
    QCOMPARE(file.st_mode & 0777, 0600u);

    // The window has been open since before the change, so the frame below also shows that a new
    // code is used without a restart.
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    click("BitBtnARM_WR_EN");
    QCOMPARE(rig.w->ComboBoxARMSend->currentText(), QStringLiteral("ARM_WR_EN *** "));
    // The hex escape ends at the colon, which is no hex digit, so the frame starts with the single
    // byte 0x01.
    const std::string expected = "\x01:00000001 ARM_WR_EN A1b2 ;";
    // One byte more than expected is asked for, so that anything sent after the frame makes the
    // comparison fail.
    QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 1000ms), expected);
    // The log line comes from the worker's thread by way of the event loop, so it is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend),
                              QStringList{QStringLiteral(":00000001 ARM_WR_EN *** ;")}, 2000);
}

void WriteEnableCodeTest::receivedUidGoesOutWithLoadControlUid() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    // The X before the UID is dropped and its 16 digits are shown in pairs: E0040102030405AB
    // becomes E0 04 01 and so on.
    QVERIFY(rig.peer->write(":00000001 REC_ID 1 XE0040102030405AB;"));
    // The click has to wait for this: the command is built from the box, which is filled only once
    // the reply has passed through the worker.
    QTRY_COMPARE_WITH_TIMEOUT(rig.w->pages()->Edit_UID()->text(),
                              QStringLiteral("E0 04 01 02 03 04 05 AB"), 2000);
    click("sbLOAD_CONTROL_UID");
    const std::string expected = "\x01:00000001 LOAD_CONTROL_UID E0 04 01 02 03 04 05 AB;";
    QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 1000ms), expected);
}

// Entry i of `frames` answers step i, so the two lists must be equally long. `box` is the text
// expected after each step, while `sent_log` is compared once, at the end.
void WriteEnableCodeTest::commandBoxNeverShowsTheCodeYetSendsIt_data() {
    QTest::addColumn<QStringList>("steps"); // "button", "send", or text typed then sent
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("frames"); // as the reader receives them, without 0x01
    QTest::addColumn<QStringList>("sent_log");
    QTest::newRow("the button")
        << QStringList{"button"} << "ARM_WR_EN *** " << QStringList{":00000001 ARM_WR_EN 381 ;"}
        << QStringList{":00000001 ARM_WR_EN *** ;"};
    QTest::newRow("the button, then Send string with its masked text")
        << QStringList{"button", "send"} << "ARM_WR_EN *** "
        << QStringList{":00000001 ARM_WR_EN 381 ;", ":00000002 ARM_WR_EN 381 ;"}
        << QStringList{":00000001 ARM_WR_EN *** ;", ":00000002 ARM_WR_EN *** ;"};
    // Typed without the button's trailing space, so the frame ends in "381;" and not "381 ;".
    QTest::newRow("the masked text typed") << QStringList{"ARM_WR_EN ***"} << "ARM_WR_EN ***"
                                           << QStringList{":00000001 ARM_WR_EN 381;"}
                                           << QStringList{":00000001 ARM_WR_EN ***;"};
    QTest::newRow("the keyword alone typed") << QStringList{"ARM_WR_EN"} << "ARM_WR_EN"
                                             << QStringList{":00000001 ARM_WR_EN 381;"}
                                             << QStringList{":00000001 ARM_WR_EN ***;"};
    // The keyword is recognised in lower case too, and 777 goes out in place of the stored 381.
    QTest::newRow("a code typed goes out as typed, masked in the box")
        << QStringList{"arm_wr_en 777"} << "arm_wr_en ***"
        << QStringList{":00000001 arm_wr_en 777;"} << QStringList{":00000001 arm_wr_en ***;"};
    // Asterisks stand for the code only after the write-enable keyword; here they are sent
    // literally.
    QTest::newRow("another command typed stays as it is")
        << QStringList{"VERSION ***"} << "VERSION ***" << QStringList{":00000001 VERSION ***;"}
        << QStringList{":00000001 VERSION ***;"};
}

void WriteEnableCodeTest::commandBoxNeverShowsTheCodeYetSendsIt() {
    QFETCH(QStringList, steps);
    QFETCH(QString, box);
    QFETCH(QStringList, frames);
    QFETCH(QStringList, sent_log);
    QComboBox* command = rig.w->ComboBoxARMSend;
    const QStringList items{QStringLiteral("VERSION"), QStringLiteral("GET_TEMPERATURE")};
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    for (qsizetype i = 0; i < steps.size(); ++i) {
        if (steps[i] == "button") {
            click("BitBtnARM_WR_EN");
        } else {
            // "send" types nothing, so the masked text left by the button is what gets sent.
            if (steps[i] != "send") {
                command->lineEdit()->selectAll();
                QTest::keyClicks(command->lineEdit(), steps[i]);
            }
            QTest::mouseClick(rig.w->SpeedButtonARMSend, Qt::LeftButton);
        }
        const std::string expected = "\x01" + frames[i].toStdString();
        QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 1000ms), expected);
        QCOMPARE(command->currentText(), box);
        QStringList list;
        for (int item = 0; item < command->count(); ++item)
            list << command->itemText(item);
        // Neither the code nor the masked command may be added to the drop-down list.
        QCOMPARE(list, items);
    }
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), sent_log, 2000);
    const tarvex::JournalModel& journal = rig.w->journal().lines();
    // Lines reach the model in batches on a timer; without the flush the loop could miss the
    // newest rows and pass without having checked them.
    rig.w->journal().flush();
    for (int row = 0; row < journal.rowCount(); ++row)
        QVERIFY2(!journal.entry(row).text().contains(QStringLiteral("381")) &&
                     !journal.entry(row).text().contains(QStringLiteral("777")),
                 qPrintable(journal.entry(row).text()));
}

TARVEX_TEST_MAIN(WriteEnableCodeTest)
#include "write_enable_code_test.moc"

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
#include "window/main/tag_pages.h"
#include "window/main/write_enable_code.h"

using namespace tarvex::test;
using namespace std::chrono_literals;

class WriteEnableCodeTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void codeChangedInTheWindowIsStoredAndSentButMaskedInTheLog();
    void receivedUidGoesOutWithLoadControlUid();

private:
    void click(const char* name);

    WindowRig rig;
};

void WriteEnableCodeTest::init() {
    QFile::remove(tarvex::open_settings()->fileName());
    QVERIFY(rig.open_on_pty());
}

void WriteEnableCodeTest::cleanup() {
    rig.close();
}

void WriteEnableCodeTest::click(const char* name) {
    auto* button = rig.w->findChild<QAbstractButton*>(QString::fromLatin1(name));
    QVERIFY(button);
    rig.w->PageControlSRV->setCurrentWidget(button->parentWidget());
    QTest::mouseClick(button, Qt::LeftButton);
}

void WriteEnableCodeTest::codeChangedInTheWindowIsStoredAndSentButMaskedInTheLog() {
    auto* wr_en = rig.w->findChild<QPushButton*>(QStringLiteral("BitBtnARM_WR_EN"));
    QCOMPARE(wr_en->contextMenuPolicy(), Qt::ActionsContextMenu);
    QCOMPARE(wr_en->actions().size(), 1);
    wr_en->actions().first()->trigger();
    QPointer<tarvex::WriteEnableCodeDialog> dialog = rig.w->findChild<tarvex::WriteEnableCodeDialog*>();
    QVERIFY(dialog && dialog->isVisible());
    QLineEdit* code = dialog->code_box();
    QCOMPARE(code->echoMode(), QLineEdit::Password);
    QCOMPARE(code->text(), QStringLiteral("381"));
    QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);

    code->selectAll();
    QTest::keyClicks(code, QStringLiteral("42 7;"));
    QCOMPARE(code->text(), QStringLiteral("427")); // separators cannot be typed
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
    QCOMPARE(file.st_mode & 0777, 0600u);

    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    click("BitBtnARM_WR_EN");
    QCOMPARE(rig.w->ComboBoxARMSend->currentText(), QStringLiteral("ARM_WR_EN A1b2 "));
    const std::string expected = "\x01:00000001 ARM_WR_EN A1b2 ;";
    QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 1000ms), expected);
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend),
                              QStringList{QStringLiteral(":00000001 ARM_WR_EN *** ;")}, 2000);
}

void WriteEnableCodeTest::receivedUidGoesOutWithLoadControlUid() {
    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QVERIFY(rig.peer->write(":00000001 REC_ID 1 XE0040102030405AB;"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.w->pages()->Edit_UID()->text(),
                              QStringLiteral("E0 04 01 02 03 04 05 AB"), 2000);
    click("sbLOAD_CONTROL_UID");
    const std::string expected = "\x01:00000001 LOAD_CONTROL_UID E0 04 01 02 03 04 05 AB;";
    QCOMPARE(at_reader(*rig.peer, expected.size() + 1, 1000ms), expected);
}

TARVEX_TEST_MAIN(WriteEnableCodeTest)
#include "write_enable_code_test.moc"

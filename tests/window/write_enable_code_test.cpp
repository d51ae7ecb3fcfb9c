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

#include "tests/support/pty_pair.h"
#include "window/settings_file.h"
#include "window/tag_pages.h"
#include "window/tform_main.h"
#include "window/write_enable_code.h"

using tarvex::test::PtyPair;
using namespace std::chrono_literals;

namespace {

QStringList lines(const QPlainTextEdit* memo) {
    return memo->toPlainText().split('\n', Qt::SkipEmptyParts);
}

} // namespace

class WriteEnableCodeTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void codeChangedInTheWindowIsStoredAndSentButMaskedInTheLog();
    void receivedUidGoesOutWithLoadControlUid();

private:
    // Connects on COM1 (the pty) and waits until the port is open.
    void connect_com1();
    void click(const char* name);

    std::unique_ptr<PtyPair> peer;
    std::unique_ptr<TFormMain> w;
};

void WriteEnableCodeTest::init() {
    QFile::remove(tarvex::open_settings()->fileName());
    peer = std::make_unique<PtyPair>();
    QVERIFY(peer->ok());
    const auto settings = tarvex::open_settings();
    settings->setValue(QStringLiteral("ports/COM1"), QString::fromStdString(peer->path()));
    QVERIFY(tarvex::save_settings(*settings));
    w = std::make_unique<TFormMain>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

void WriteEnableCodeTest::cleanup() {
    w.reset();
    peer.reset();
}

void WriteEnableCodeTest::connect_com1() {
    QTest::mouseClick(w->SpeedButtonARM, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w->MemoARM_info->toPlainText().contains(QStringLiteral("ARM Open")),
                             3000);
}

void WriteEnableCodeTest::click(const char* name) {
    auto* button = w->findChild<QAbstractButton*>(QString::fromLatin1(name));
    QVERIFY(button);
    w->PageControlSRV->setCurrentWidget(button->parentWidget());
    QTest::mouseClick(button, Qt::LeftButton);
}

void WriteEnableCodeTest::codeChangedInTheWindowIsStoredAndSentButMaskedInTheLog() {
    auto* wr_en = w->findChild<QPushButton*>(QStringLiteral("BitBtnARM_WR_EN"));
    QCOMPARE(wr_en->contextMenuPolicy(), Qt::ActionsContextMenu);
    QCOMPARE(wr_en->actions().size(), 1);
    wr_en->actions().first()->trigger();
    QPointer<tarvex::WriteEnableCodeDialog> dialog = w->findChild<tarvex::WriteEnableCodeDialog*>();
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

    connect_com1();
    click("BitBtnARM_WR_EN");
    QCOMPARE(w->ComboBoxARMSend->currentText(), QStringLiteral("ARM_WR_EN A1b2 "));
    const std::string expected = "\x01:00000001 ARM_WR_EN A1b2 ;";
    QCOMPARE(peer->read(expected.size() + 1, 1000ms), expected);
    QTRY_COMPARE_WITH_TIMEOUT(lines(w->MemoARMSend),
                              QStringList{QStringLiteral(":00000001 ARM_WR_EN *** ;")}, 2000);
}

void WriteEnableCodeTest::receivedUidGoesOutWithLoadControlUid() {
    connect_com1();
    QVERIFY(peer->write(":00000001 REC_ID 1 XE0040102030405AB;"));
    QTRY_COMPARE_WITH_TIMEOUT(w->pages()->Edit_UID()->text(),
                              QStringLiteral("E0 04 01 02 03 04 05 AB"), 2000);
    click("sbLOAD_CONTROL_UID");
    const std::string expected = "\x01:00000001 LOAD_CONTROL_UID E0 04 01 02 03 04 05 AB;";
    QCOMPARE(peer->read(expected.size() + 1, 1000ms), expected);
}

int main(int argc, char** argv) {
    // Keep the settings file of these tests out of the user's configuration.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    WriteEnableCodeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "write_enable_code_test.moc"

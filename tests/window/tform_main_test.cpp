// The main window without a connection: the port selector, the received
// log's 20-row rule, the double click on the logs, and keyboard access.

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "tests/window/temp_config_main.h"
#include "window/tform_main.h"

using tarvex::Log;

namespace {

// A line that wraps onto two rows of `memo`: short words filling about one
// and a half rows.
QString two_row_line(const QPlainTextEdit* memo) {
    const QFontMetrics metrics(memo->font());
    const int width = memo->viewport()->width();
    QString line;
    while (metrics.horizontalAdvance(line) < width * 3 / 2)
        line += QStringLiteral("ab ");
    return line.trimmed() + QLatin1Char(';');
}

QStringList short_lines(int n) {
    QStringList lines;
    for (int i = 1; i <= n; ++i)
        lines << QStringLiteral(":%1 OK;").arg(i, 8, 10, QLatin1Char('0'));
    return lines;
}

} // namespace

class TFormMainTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void portSelectorCyclesThroughTenPortsBackToCom1();
    void receivedLogKeepsTwentyRowsAndTheNextReplyEmptiesIt_data();
    void receivedLogKeepsTwentyRowsAndTheNextReplyEmptiesIt();
    void operatorEditsAreCountedTheSameWay_data();
    void operatorEditsAreCountedTheSameWay();
    void doubleClickOnEitherLogClearsBothButNotTheStatusLog_data();
    void doubleClickOnEitherLogClearsBothButNotTheStatusLog();
    void tabMovesThroughTheControlsInLayoutOrder();

private:
    std::unique_ptr<TFormMain> w;
};

void TFormMainTest::init() {
    w = std::make_unique<TFormMain>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
}

void TFormMainTest::cleanup() {
    w.reset();
}

void TFormMainTest::portSelectorCyclesThroughTenPortsBackToCom1() {
    QCOMPARE(w->SpeedButtonARMPort->text(), QStringLiteral("COM1"));
    QStringList captions;
    for (int i = 0; i < 10; ++i) {
        QTest::mouseClick(w->SpeedButtonARMPort, Qt::LeftButton);
        captions << w->SpeedButtonARMPort->text();
        QCOMPARE(w->SpeedButtonARMPort->property("Tag").toString(), captions.last().mid(3));
        QCOMPARE(QString::fromStdU16String(w->bridge().port_caption()), captions.last());
    }
    QCOMPARE(captions, QStringList({"COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
                                    "COM10", "COM1"}));
}

void TFormMainTest::receivedLogKeepsTwentyRowsAndTheNextReplyEmptiesIt_data() {
    QTest::addColumn<int>("short_count");
    QTest::addColumn<bool>("wrapping_last"); // one more reply, two rows long
    QTest::addColumn<int>("blocks_left");
    QTest::newRow("20 replies stay") << 20 << false << 20;
    QTest::newRow("the 21st empties the log") << 21 << false << 0;
    QTest::newRow("18 and a two-row reply make 20 rows") << 18 << true << 19;
    QTest::newRow("19 and a two-row reply make 21 rows") << 19 << true << 0;
}

void TFormMainTest::receivedLogKeepsTwentyRowsAndTheNextReplyEmptiesIt() {
    QFETCH(int, short_count);
    QFETCH(bool, wrapping_last);
    QFETCH(int, blocks_left);

    QStringList lines = short_lines(short_count);
    if (wrapping_last)
        lines << two_row_line(w->MemoARMRec);
    // As the worker does it: from the bridge, replies after a cleared log.
    w->bridge().clear_log(Log::Rec);
    for (const QString& line : lines)
        w->bridge().add_line(Log::Rec, line.toStdU16String());
    QTRY_VERIFY_WITH_TIMEOUT(w->MemoARMRec->toPlainText() == lines.join('\n') ||
                                 w->MemoARMRec->document()->isEmpty(),
                             2000);
    QCOMPARE(w->MemoARMRec->document()->isEmpty() ? 0 : w->MemoARMRec->blockCount(), blocks_left);
    if (blocks_left > 0)
        QCOMPARE(w->MemoARMRec->toPlainText(), lines.join('\n'));
}

void TFormMainTest::operatorEditsAreCountedTheSameWay_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("kept");
    QTest::newRow("20 lines") << short_lines(20).join('\n') << true;
    QTest::newRow("20 lines and a final line break") << short_lines(20).join('\n') + '\n' << true;
    QTest::newRow("21 lines") << short_lines(21).join('\n') << false;
    QTest::newRow("20 lines with an empty one inside")
        << short_lines(10).join('\n') + "\n\n" + short_lines(10).join('\n') << false;
}

void TFormMainTest::operatorEditsAreCountedTheSameWay() {
    QFETCH(QString, text);
    QFETCH(bool, kept);
    w->MemoARMRec->setPlainText(text);
    QCOMPARE(w->MemoARMRec->toPlainText(), kept ? text : QString());
    // A reply after a kept 20 rows is the 21st.
    if (kept) {
        w->bridge().add_line(Log::Rec, u"ONE_MORE;");
        QTRY_VERIFY_WITH_TIMEOUT(w->MemoARMRec->document()->isEmpty(), 2000);
    }
}

void TFormMainTest::doubleClickOnEitherLogClearsBothButNotTheStatusLog_data() {
    QTest::addColumn<QString>("memo");
    QTest::newRow("sent log") << "MemoARMSend";
    QTest::newRow("received log") << "MemoARMRec";
}

void TFormMainTest::doubleClickOnEitherLogClearsBothButNotTheStatusLog() {
    QFETCH(QString, memo);
    QCOMPARE(w->MemoARMSend->toPlainText(), QStringLiteral("MemoARMSend"));
    QCOMPARE(w->MemoARMRec->toPlainText(), QStringLiteral("MemoARMRec"));
    auto* target = w->findChild<QPlainTextEdit*>(memo);
    QVERIFY(target);
    QTest::mouseDClick(target->viewport(), Qt::LeftButton);
    QVERIFY(w->MemoARMSend->document()->isEmpty());
    QVERIFY(w->MemoARMRec->document()->isEmpty());
    QCOMPARE(w->MemoARM_info->toPlainText(), QStringLiteral("MemoARM_info"));
}

void TFormMainTest::tabMovesThroughTheControlsInLayoutOrder() {
    const QList<QWidget*> order{w->SpeedButtonARMSend, w->ComboBoxARMSend, w->MemoARMSend,
                                w->MemoARMRec,         w->MemoARM_info,    w->SpeedButtonARMPort,
                                w->SpeedButtonARM};
    QApplication::setActiveWindow(w.get());
    w->SpeedButtonARMSend->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), w->SpeedButtonARMSend);
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        while (focus && !order.contains(focus))
            focus = focus->parentWidget(); // the combo box's line edit
        QCOMPARE(focus, order[i]);
    }
    for (QWidget* control : order)
        QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
    QCOMPARE(w->SpeedButtonARM->accessibleName(), QStringLiteral("ARM Connect"));
}

TARVEX_TEST_MAIN(TFormMainTest)
#include "tform_main_test.moc"

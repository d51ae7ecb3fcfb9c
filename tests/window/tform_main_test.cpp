// The main window without a connection: the port selector, the received
// log's 20-row rule, the double click on the logs (only the left button's),
// and keyboard access.

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QImage>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/window/window_rig.h"
#include "window/main/look_cached_scroll_bar.h"
#include "window/main/tag_pages.h"

using tarvex::Log;
using namespace tarvex::test;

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

// Rows the received log's own layout gives its last line.
int laid_out_rows(const QPlainTextEdit* memo) {
    const QTextBlock block = memo->document()->lastBlock();
    memo->document()->documentLayout()->blockBoundingRect(block);
    return block.layout()->lineCount();
}

// Rows the received log shows, each block laid out by the log itself; the
// empty row after a final line break is not one.
int count_rows(const QPlainTextEdit* memo) {
    const QTextDocument* doc = memo->document();
    if (doc->isEmpty())
        return 0;
    int rows = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        doc->documentLayout()->blockBoundingRect(b);
        rows += b.layout()->lineCount();
    }
    return doc->lastBlock().length() <= 1 ? rows - 1 : rows;
}

// One reply through the bridge, taken by the window now; returns the time
// the window's thread took for it.
qint64 take_reply(TFormMain& w, const QString& line) {
    w.bridge().events().push(tarvex::LineAdded{Log::Rec, line.toLatin1().toStdString()});
    QElapsedTimer taken;
    taken.start();
    w.bridge().drain();
    return taken.elapsed();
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
    void aReplyCountsTheRowsTheLogShowsIt_data();
    void aReplyCountsTheRowsTheLogShowsIt();
    void aBatchLeavesTheLogAsItsLinesOneByOneWould_data();
    void theUidBoxShowsTheLatestUidOfAStreamUnlessChangedMeanwhile_data();
    void theUidBoxShowsTheLatestUidOfAStreamUnlessChangedMeanwhile();
    void aBatchLeavesTheLogAsItsLinesOneByOneWould();
    void aMebibyteReplyIsTakenAndEmptiesTheLog_data();
    void aMebibyteReplyIsTakenAndEmptiesTheLog();
    void afterAStreamTheLogAndItsScrollBarShowItsEnd_data();
    void afterAStreamTheLogAndItsScrollBarShowItsEnd();
    void afterTheRuleEmptiesTheLogItStartsAtItsFirstRow_data();
    void afterTheRuleEmptiesTheLogItStartsAtItsFirstRow();
    void aReplyStreamPaintsTenTimesASecondAndLeavesTheLogAsUnpaced_data();
    void aReplyStreamPaintsTenTimesASecondAndLeavesTheLogAsUnpaced();
    void theReceivedLogsScrollBarLooksAsAPlainOne();

private:
    WindowRig rig;
};

void TFormMainTest::init() {
    QVERIFY(rig.open());
}

void TFormMainTest::cleanup() {
    rig.close();
}

void TFormMainTest::portSelectorCyclesThroughTenPortsBackToCom1() {
    QCOMPARE(rig.w->SpeedButtonARMPort->text(), QStringLiteral("COM1"));
    QStringList captions;
    for (int i = 0; i < 10; ++i) {
        QTest::mouseClick(rig.w->SpeedButtonARMPort, Qt::LeftButton);
        captions << rig.w->SpeedButtonARMPort->text();
        QCOMPARE(rig.w->SpeedButtonARMPort->property("Tag").toString(), captions.last().mid(3));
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
        lines << two_row_line(rig.w->MemoARMRec);
    // As the worker does it: from the bridge, replies after a cleared log.
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    for (const QString& line : lines)
        rig.w->bridge().events().push(tarvex::LineAdded{Log::Rec, line.toLatin1().toStdString()});
    QTRY_VERIFY_WITH_TIMEOUT(rig.w->MemoARMRec->toPlainText() == lines.join('\n') ||
                                 rig.w->MemoARMRec->document()->isEmpty(),
                             2000);
    QCOMPARE(rig.w->MemoARMRec->document()->isEmpty() ? 0 : rig.w->MemoARMRec->blockCount(), blocks_left);
    if (blocks_left > 0)
        QCOMPARE(rig.w->MemoARMRec->toPlainText(), lines.join('\n'));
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
    rig.w->MemoARMRec->setPlainText(text);
    QCOMPARE(rig.w->MemoARMRec->toPlainText(), kept ? text : QString());
    // A reply after a kept 20 rows is the 21st.
    if (kept) {
        rig.w->bridge().events().push(tarvex::LineAdded{Log::Rec, "ONE_MORE;"});
        QTRY_VERIFY_WITH_TIMEOUT(rig.w->MemoARMRec->document()->isEmpty(), 2000);
    }
}

void TFormMainTest::doubleClickOnEitherLogClearsBothButNotTheStatusLog_data() {
    QTest::addColumn<QString>("memo");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("clears");
    QTest::newRow("left on the sent log") << "MemoARMSend" << Qt::LeftButton << true;
    QTest::newRow("left on the received log") << "MemoARMRec" << Qt::LeftButton << true;
    // Neither clears nor pastes the X selection (where the platform has
    // one, Qt pastes it on a middle click into an editable text).
    QTest::newRow("middle on the sent log") << "MemoARMSend" << Qt::MiddleButton << false;
    QTest::newRow("middle on the received log") << "MemoARMRec" << Qt::MiddleButton << false;
}

void TFormMainTest::doubleClickOnEitherLogClearsBothButNotTheStatusLog() {
    QFETCH(QString, memo);
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, clears);
    if (QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(QStringLiteral("SELECTED"), QClipboard::Selection);
    QCOMPARE(rig.w->MemoARMSend->toPlainText(), QStringLiteral("MemoARMSend"));
    QCOMPARE(rig.w->MemoARMRec->toPlainText(), QStringLiteral("MemoARMRec"));
    auto* target = rig.w->findChild<QPlainTextEdit*>(memo);
    QVERIFY(target);
    // As a real double click comes: a click, then the second press.
    QTest::mouseClick(target->viewport(), button);
    QTest::mouseDClick(target->viewport(), button);
    QCOMPARE(rig.w->MemoARMSend->toPlainText(), clears ? QString() : QStringLiteral("MemoARMSend"));
    QCOMPARE(rig.w->MemoARMRec->toPlainText(), clears ? QString() : QStringLiteral("MemoARMRec"));
    QCOMPARE(rig.w->MemoARM_info->toPlainText(), QStringLiteral("MemoARM_info"));
}

void TFormMainTest::tabMovesThroughTheControlsInLayoutOrder() {
    const QList<QWidget*> order{rig.w->SpeedButtonARMSend, rig.w->ComboBoxARMSend, rig.w->MemoARMSend,
                                rig.w->MemoARMRec,         rig.w->MemoARM_info,    rig.w->SpeedButtonARMPort,
                                rig.w->SpeedButtonARM};
    QApplication::setActiveWindow(rig.w.get());
    rig.w->SpeedButtonARMSend->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), rig.w->SpeedButtonARMSend);
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        while (focus && !order.contains(focus))
            focus = focus->parentWidget(); // the combo box's line edit
        QCOMPARE(focus, order[i]);
    }
    for (QWidget* control : order)
        QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName()));
    QCOMPARE(rig.w->SpeedButtonARM->accessibleName(), QStringLiteral("ARM Connect"));
}

void TFormMainTest::aReplyCountsTheRowsTheLogShowsIt_data() {
    QTest::addColumn<QChar>("glyph");
    QTest::addColumn<int>("rows"); // about how many rows the reply fills
    QTest::addColumn<int>("extra"); // characters beyond that
    // Narrow, wide and accented characters, at and about a row's end and
    // over several rows; the line that certainly fits is counted from the
    // font, any other is laid out, and both must agree with the layout.
    for (const QChar glyph : {QChar(u'i'), QChar(u'm'), QChar(u'W'), QChar(u'0'), QChar(u'\u00e9')}) {
        for (const int rows : {1, 3, 20, 21}) {
            for (const int extra : {-1, 0, 1}) {
                QTest::addRow("U+%04X, %d rows %+d", glyph.unicode(), rows, extra)
                    << glyph << rows << extra;
            }
        }
    }
}

void TFormMainTest::aReplyCountsTheRowsTheLogShowsIt() {
    QFETCH(QChar, glyph);
    QFETCH(int, rows);
    QFETCH(int, extra);
    const QFontMetricsF metrics(rig.w->MemoARMRec->font());
    const qreal row = rig.w->MemoARMRec->viewport()->width() - 2 * rig.w->MemoARMRec->document()->documentMargin();
    const int per_row = static_cast<int>(row / metrics.horizontalAdvance(glyph));
    const QString line = QString(rows * per_row + extra - 1, glyph) + QLatin1Char(';');

    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    take_reply(*rig.w, line);
    if (rig.w->MemoARMRec->document()->isEmpty()) {
        // Only a reply of more than 20 rows empties the log: lay it out to see.
        rig.w->MemoARMRec->setPlainText(line);
        QVERIFY(rig.w->MemoARMRec->document()->isEmpty());
        return;
    }
    QCOMPARE(rig.w->MemoARMRec->toPlainText(), line);
    QCOMPARE(rig.w->rec_rows(), laid_out_rows(rig.w->MemoARMRec));
}

void TFormMainTest::aBatchLeavesTheLogAsItsLinesOneByOneWould_data() {
    QTest::addColumn<QStringList>("lines"); // "2" a two-row line, "long" one of 30 rows
    const QStringList s5 = short_lines(5);
    QTest::newRow("short lines past 20 twice") << short_lines(45);
    QTest::newRow("a two-row line among short ones")
        << s5 + QStringList{"2"} + short_lines(14) + QStringList{"2"} + s5;
    QTest::newRow("an empty line among short ones") << s5 + QStringList{""} + s5;
    QTest::newRow("an empty line that a clear leaves out") << s5 + QStringList{""} + short_lines(16);
    QTest::newRow("a line longer than 20 rows among short ones")
        << s5 + QStringList{"long"} + short_lines(3);
    QTest::newRow("a two-row line that makes 21 rows") << short_lines(19) + QStringList{"2"} + s5;
}

// The lines of one batch go in together; what the log holds and counts
// must be what it would be had each come on its own.
void TFormMainTest::aBatchLeavesTheLogAsItsLinesOneByOneWould() {
    QFETCH(QStringList, lines);
    QPlainTextEdit* memo = rig.w->MemoARMRec;
    const QFontMetrics metrics(memo->font());
    for (QString& line : lines) {
        if (line == QLatin1String("2"))
            line = two_row_line(memo);
        else if (line == QLatin1String("long"))
            line = QString(memo->viewport()->width() * 30 / metrics.horizontalAdvance('W'), 'W') +
                   QLatin1Char(';');
    }
    const auto push = [&](const QStringList& batch) {
        for (const QString& line : batch)
            rig.w->bridge().events().push(tarvex::LineAdded{Log::Rec, line.toLatin1().toStdString()});
        rig.w->bridge().drain();
    };
    const auto fill = [&] {
        memo->clear();
        push(short_lines(3));
    };
    fill();
    for (const QString& line : lines)
        push({line});
    const QString one_by_one = memo->toPlainText();
    const int one_by_one_rows = rig.w->rec_rows();
    fill();
    push(lines);
    QCOMPARE(memo->toPlainText(), one_by_one);
    QCOMPARE(rig.w->rec_rows(), one_by_one_rows);
    QCOMPARE(rig.w->rec_rows(), count_rows(memo));
}

void TFormMainTest::theUidBoxShowsTheLatestUidOfAStreamUnlessChangedMeanwhile_data() {
    QTest::addColumn<QString>("meanwhile"); // what changes the box between two REC_IDs' batches
    QTest::addColumn<QString>("shown");     // what the box shows once the stream is over
    QTest::newRow("nothing") << "" << "22 22";
    QTest::newRow("the operator types") << "type" << "11 11x";
    QTest::newRow("a UID put in from elsewhere") << "put" << "33 33";
}

// The first UID of a stream is shown at once, the latest one soon after;
// a UID the operator or the journal window puts in meanwhile stays.
void TFormMainTest::theUidBoxShowsTheLatestUidOfAStreamUnlessChangedMeanwhile() {
    QFETCH(QString, meanwhile);
    QFETCH(QString, shown);
    QLineEdit* box = rig.w->pages()->Edit_UID();
    QTest::qWait(300); // a quiet spell
    const auto found = [&](const char* uid) {
        rig.w->bridge().events().push(tarvex::UidFound{uid});
        rig.w->bridge().drain();
    };
    found("11 11");
    QCOMPARE(box->text(), QStringLiteral("11 11"));
    found("22 22");
    if (meanwhile == QLatin1String("type")) {
        box->setFocus();
        box->end(false);
        QTest::keyClick(box, Qt::Key_X);
    } else if (meanwhile == QLatin1String("put")) {
        box->setText(QStringLiteral("33 33"));
    }
    QTest::qWait(300); // the pace's 100 ms are over
    QTRY_COMPARE(box->text(), shown);
}

void TFormMainTest::aMebibyteReplyIsTakenAndEmptiesTheLog_data() {
    QTest::addColumn<QString>("line");
    constexpr int kMiB = 1 << 20;
    QTest::newRow("without spaces") << QString(kMiB, QLatin1Char('7')) + QLatin1Char(';');
    // A reader at the wrong baud rate: any character the link passes on
    // (U+0010..U+00FF) but the ";" that would end the line.
    QString noise(kMiB, Qt::Uninitialized);
    QRandomGenerator random(14);
    for (QChar& c : noise) {
        do
            c = QChar(static_cast<char16_t>(random.bounded(0x10, 0x100)));
        while (c == QLatin1Char(';'));
    }
    QTest::newRow("noise") << noise + QLatin1Char(';');
}

void TFormMainTest::aMebibyteReplyIsTakenAndEmptiesTheLog() {
    QFETCH(QString, line);
    const QStringList before = short_lines(5);
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    for (const QString& reply : before)
        take_reply(*rig.w, reply);
    QCOMPARE(rig.w->MemoARMRec->toPlainText(), before.join('\n'));
    const uint64_t total = rig.w->rec_lines_total();

    const qint64 ms = take_reply(*rig.w, line);
    qInfo("a reply of %lld characters took the window's thread %lld ms",
          static_cast<long long>(line.size()), static_cast<long long>(ms));
    QCOMPARE(rig.w->rec_lines_total(), total + 1);
    // Far more than 20 rows: the reply that takes the log past them empties it.
    QVERIFY(rig.w->MemoARMRec->document()->isEmpty());
    QCOMPARE(rig.w->rec_rows(), 0);
    // And the log goes on as before.
    take_reply(*rig.w, before.first());
    QCOMPARE(rig.w->MemoARMRec->toPlainText(), before.first());
    QCOMPARE(rig.w->rec_rows(), 1);
}

void TFormMainTest::afterAStreamTheLogAndItsScrollBarShowItsEnd_data() {
    QTest::addColumn<int>("batches");
    QTest::addColumn<int>("lines_each");
    QTest::newRow("one batch") << 1 << 10;
    QTest::newRow("batches faster than the frames") << 12 << 3;
    QTest::newRow("batches across many clears") << 40 << 7;
}

// Repaints are paced while lines stream; none may stay held once they stop.
void TFormMainTest::afterAStreamTheLogAndItsScrollBarShowItsEnd() {
    QFETCH(int, batches);
    QFETCH(int, lines_each);
    QPlainTextEdit* memo = rig.w->MemoARMRec;
    QStringList last;
    for (int b = 0; b < batches; ++b) {
        last = short_lines(lines_each);
        for (QString& line : last)
            line.replace(QLatin1String("OK"), QStringLiteral("B%1").arg(b));
        for (const QString& line : last)
            rig.w->bridge().events().push(tarvex::LineAdded{Log::Rec, line.toLatin1().toStdString()});
        rig.w->bridge().drain();
        QTest::qWait(5);
    }
    QTRY_VERIFY_WITH_TIMEOUT(memo->viewport()->updatesEnabled() &&
                                 memo->verticalScrollBar()->updatesEnabled(),
                             1000);
    QVERIFY(memo->toPlainText().endsWith(last.join('\n')));
    QCOMPARE(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
}

void TFormMainTest::afterTheRuleEmptiesTheLogItStartsAtItsFirstRow_data() {
    QTest::addColumn<int>("batch");     // lines a drain takes at a time
    QTest::addColumn<int>("after");     // lines that come after the one that empties it
    QTest::addColumn<bool>("scrolled"); // the operator scrolled up a little before
    QTest::newRow("one line at a time, three after") << 1 << 3 << false;
    QTest::newRow("one line at a time, eight after") << 1 << 8 << false;
    QTest::newRow("in batches of four, three after") << 4 << 3 << false;
    QTest::newRow("all in one batch, five after") << 26 << 5 << false;
    QTest::newRow("scrolled up, one line at a time") << 1 << 3 << true;
    QTest::newRow("paced by the bridge, one line at a time") << -1 << 3 << false;
    QTest::newRow("paced by the bridge, two lines at a time") << -2 << 6 << false;
}

void TFormMainTest::afterTheRuleEmptiesTheLogItStartsAtItsFirstRow() {
    QFETCH(int, batch);
    QFETCH(int, after);
    QFETCH(bool, scrolled);
    QPlainTextEdit* memo = rig.w->MemoARMRec;
    const auto first_row_top = [memo] {
        return memo->cursorRect(QTextCursor(memo->document()->begin())).top();
    };
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    take_reply(*rig.w, QStringLiteral(":00000000 OK;"));
    QTRY_VERIFY_WITH_TIMEOUT(memo->viewport()->updatesEnabled(), 1000);
    const int top = first_row_top(); // the log as it starts
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});

    const QStringList lines = short_lines(20 + 1 + after);
    const bool paced = batch < 0; // the bridge takes them on its own
    batch = std::abs(batch);
    for (qsizetype i = 0; i < lines.size(); i += batch) {
        const uint64_t total = rig.w->rec_lines_total();
        for (const QString& line : lines.mid(i, batch))
            rig.w->bridge().events().push(tarvex::LineAdded{Log::Rec, line.toLatin1().toStdString()});
        if (paced)
            QTRY_COMPARE_WITH_TIMEOUT(rig.w->rec_lines_total(),
                                      total + uint64_t(lines.mid(i, batch).size()), 2000);
        else
            rig.w->bridge().drain();
        if (scrolled && i + batch == 20) // all 20 rows in: the view shows the last ones
            memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum() - 1);
        QTest::qWait(1); // a turn of the event loop between drains
    }
    QTRY_VERIFY_WITH_TIMEOUT(memo->viewport()->updatesEnabled() &&
                                 memo->verticalScrollBar()->updatesEnabled(),
                             1000);
    QCOMPARE(memo->toPlainText(), lines.mid(21).join('\n'));
    QCOMPARE(first_row_top(), top);
    QCOMPARE(memo->verticalScrollBar()->value(), 0);
    // What the screen shows of the log is what the log paints afresh: no
    // row of the old text is left standing above the new lines.
    QWidget* viewport = memo->viewport();
    const auto first_differing_row = [&] {
        const QImage painted = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QPoint at = viewport->mapTo(rig.w.get(), QPoint(0, 0));
        const QImage shown = rig.w->screen()
                                 ->grabWindow(rig.w->winId(), at.x(), at.y(), viewport->width(),
                                              viewport->height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        if (shown.size() != painted.size())
            return -2;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (shown.pixel(x, y) != painted.pixel(x, y))
                    return y;
        return -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(first_differing_row(), -1, 1000);
}

namespace {

// Counts the paint events a widget gets.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TFormMainTest::aReplyStreamPaintsTenTimesASecondAndLeavesTheLogAsUnpaced_data() {
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("apart_ms"); // between two replies
    QTest::newRow("REC_ID replies at the line rate") << 300 << 4;
    QTest::newRow("REC_ID replies 30 a second") << 45 << 33;
}

// While replies stream faster than 20 a second, the received log, its
// scroll bar and the UID box paint about 10 times a second, not once a
// reply; what the log then holds is what it holds had each reply been
// handed over on its own.
void TFormMainTest::aReplyStreamPaintsTenTimesASecondAndLeavesTheLogAsUnpaced() {
    QFETCH(int, lines);
    QFETCH(int, apart_ms);
    QPlainTextEdit* memo = rig.w->MemoARMRec;
    QStringList replies;
    for (int i = 0; i < lines; ++i)
        replies << QStringLiteral(":%1 REC_ID 0 UE00400000%2;").arg(i, 8, 10, QLatin1Char('0')).arg(i, 6, 10, QLatin1Char('0'));
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    QTest::qWait(300); // a quiet spell
    const PaintCount log_paints(memo->viewport());
    const PaintCount bar_paints(memo->verticalScrollBar());
    const PaintCount uid_paints(rig.w->pages()->Edit_UID());
    const uint64_t before = rig.w->rec_lines_total();
    std::atomic<bool> done = false;
    QElapsedTimer streaming;
    streaming.start();
    const int64_t base = steady_now_ns();
    std::thread reader([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < lines; ++i) {
            // Stamped as the reader sent them, however late this thread runs.
            const int64_t at = base + int64_t(i) * apart_ms * 1000000;
            rig.w->bridge().events().push(
                tarvex::LineAdded{Log::Rec, replies[i].toStdString(), 0, at});
            rig.w->bridge().events().push(tarvex::UidFound{"E0 " + std::to_string(i)});
            next += std::chrono::milliseconds(apart_ms);
            std::this_thread::sleep_until(next); // the reader's pace, not a wait for an event
        }
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done && rig.w->rec_lines_total() == before + uint64_t(lines), 20000);
    // The last frame's repaints.
    QTRY_VERIFY_WITH_TIMEOUT(memo->viewport()->updatesEnabled() &&
                                 memo->verticalScrollBar()->updatesEnabled(),
                             2000);
    QTest::qWait(150);
    const qint64 ms = streaming.elapsed();
    reader.join();
    // Timers never fire early: at most one frame each 100 ms, and the first
    // at once; a slow machine only makes fewer.
    const int frames = int(ms / 100) + 2;
    const auto paints = QStringLiteral("%1, %2, %3 paints in %4 ms")
                            .arg(log_paints.count)
                            .arg(bar_paints.count)
                            .arg(uid_paints.count)
                            .arg(ms);
    QVERIFY2(log_paints.count >= 1 && log_paints.count <= frames, qPrintable(paints));
    QVERIFY2(bar_paints.count <= frames, qPrintable(paints));
    QVERIFY2(uid_paints.count <= frames, qPrintable(paints));
    QCOMPARE(rig.w->pages()->Edit_UID()->text(), QStringLiteral("E0 %1").arg(lines - 1));

    const QString paced = memo->toPlainText();
    const int paced_rows = rig.w->rec_rows();
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    for (const QString& reply : replies)
        take_reply(*rig.w, reply);
    QCOMPARE(paced, memo->toPlainText());
    QCOMPARE(paced_rows, rig.w->rec_rows());
}

// The received log's scroll bar copies a picture of its look once it has
// drawn it: the picture is what a plain scroll bar in its place shows.
void TFormMainTest::theReceivedLogsScrollBarLooksAsAPlainOne() {
    QPlainTextEdit* memo = rig.w->MemoARMRec;
    auto* bar = dynamic_cast<tarvex::LookCachedScrollBar*>(memo->verticalScrollBar());
    QVERIFY(bar);
    QVERIFY(bar->keeps_looks()); // the style paints every pixel of it
    rig.w->bridge().events().push(tarvex::LogCleared{Log::Rec});
    for (const QString& line : short_lines(13))
        rig.w->bridge().events().push(tarvex::LineAdded{Log::Rec, line.toStdString(), 0, 0});
    QTRY_VERIFY_WITH_TIMEOUT(rig.w->rec_rows() == 13 && bar->maximum() > 0, 5000);
    QScrollBar plain(Qt::Vertical);
    plain.setStyle(bar->style());
    plain.setPalette(bar->palette());
    plain.resize(bar->size());
    plain.setRange(bar->minimum(), bar->maximum());
    plain.setSingleStep(bar->singleStep());
    plain.setPageStep(bar->pageStep());
    plain.setValue(bar->value());
    // On a colour no style paints, so that a pixel left alone would show.
    const auto pixels = [](QScrollBar& b) {
        QImage image(b.size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        b.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    const QImage expected = pixels(plain);
    QCOMPARE(pixels(*bar), expected);
    const int drawn = bar->drawn();
    QCOMPARE(pixels(*bar), expected);
    // Copied, not drawn again; under the mouse (where an earlier row may
    // have left it) the bar draws itself each time, as a plain one does.
    const bool mouse_away = !bar->underMouse() && QGuiApplication::mouseButtons() == Qt::NoButton;
    QCOMPARE(bar->drawn(), mouse_away ? drawn : drawn + 1);
}

TARVEX_TEST_MAIN(TFormMainTest)
#include "tform_main_test.moc"

// The journal window as an operator works it: a line of any length shown cut
// but copied and saved whole, the Tags find box in either UID form, Tags
// saved in the order shown, highlighted lines, Escape, private copies, and
// views that rest while the window is hidden.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

#include "tests/window/temp_config_main.h"
#include "window/journal/journal.h"
#include "window/journal/journal_highlight.h"
#include "window/journal/journal_line.h"
#include "window/journal/journal_model.h"
#include "window/journal/journal_window.h"
#include "settings/settings_file.h"
#include "window/journal/tag_find.h"
#include "window/journal/tag_table.h"
#include "window/main/tform_main.h"

using tarvex::Journal;
using tarvex::JournalModel;
using tarvex::JournalSettings;
using tarvex::JournalWindow;
using tarvex::Log;
using tarvex::TagTable;

namespace {

// A journal without a file, and its window shown.
struct Rig {
    // Tests keep the JournalWindow pointer they get from this journal and go on using it after
    // close(), so it must stay valid, and be the same window, for as long as the Rig lives.
    Journal journal{JournalSettings{false, 0}, QString(), {}};
    // Sets the size on every call. A test that closes the window and wants its own size kept calls
    // journal.show_window() for the second showing instead.
    JournalWindow* window() {
        JournalWindow* jw = journal.show_window();
        jw->resize(800, 400);
        return jw;
    }
    // The flush comes at once, so callers read the models right after this without waiting for a
    // batch to be handed on.
    void add(Log log, const QStringList& lines) {
        journal.add(log, lines);
        journal.flush();
    }
};

// Starts `save` (a save_lines or save_tags of `jw`) and waits for its end.
// Returns the error, empty when the file was written.
template <typename Save> QString saved(JournalWindow* jw, Save save) {
    // The spy has to exist before save() runs, or a save that ends inside the call would go
    // unseen. For the same reason isEmpty() is asked first: wait() looks for a further signal and
    // would sit out its 5 seconds after one that had already come.
    QSignalSpy done(jw, &JournalWindow::saveFinished);
    save();
    if (done.isEmpty() && !done.wait(5000))
        return QStringLiteral("no end of the save");
    // The second argument of the first saveFinished carries the error text.
    return done.at(0).at(1).toString();
}

// A file that cannot be opened reads as empty, so a missing file fails a comparison with expected
// content instead of stopping the test here.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Uses lstat, so a symbolic link is described as a link and not as the file it points to. If the
// call fails the struct stays zeroed, and S_ISREG of mode 0 is false.
struct stat stat_of(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// The lines of "Lines" as shown, column `column`.
QStringList shown(JournalWindow* jw, int column = JournalModel::Text) {
    // Reads the model the view holds at this moment, so the result has the direction choice and
    // the cut applied, and is empty while the view has no rows.
    QStringList out;
    const QAbstractItemModel* m = jw->lines_view()->model();
    for (int row = 0; row < m->rowCount(); ++row)
        out << m->index(row, column).data().toString();
    return out;
}

// Milliseconds a synchronous repaint of the view's visible rows takes.
double paint_ms(QTableView* view) {
    QElapsedTimer t;
    t.start();
    // repaint() paints before it returns, where update() would just queue the work and leave the
    // timer with next to nothing to measure.
    view->viewport()->repaint();
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

} // namespace

// Qt Test calls the slot ending in _data first to fill a table, then runs the slot of the same
// name once per row. The class has no fields: a test builds its own Rig, settings or main window,
// so rows do not build on each other.
class JournalWindowTest : public QObject {
    Q_OBJECT
private slots:
    void aLongLineIsShownCutButCopiedAndSavedWhole_data();
    void aLongLineIsShownCutButCopiedAndSavedWhole();
    void tagFindTakesEitherUidForm_data();
    void tagFindTakesEitherUidForm();
    void savedTagsFollowTheSortShown_data();
    void savedTagsFollowTheSortShown();
    void theHighlightMarksFailuresAndShowsThemAlone_data();
    void theHighlightMarksFailuresAndShowsThemAlone();
    void theHighlightSettingIsReadAsWritten_data();
    void theHighlightSettingIsReadAsWritten();
    void anUnusableHighlightIsSaidOnceAndTheDefaultUsed();
    void escapeClosesTheJournalWindow_data();
    void escapeClosesTheJournalWindow();
    void aFormulaInALineIsSavedAndCopiedAsText();
    void savedCopiesAreOwnerOnlyAndReplaceNothingInPlace_data();
    void savedCopiesAreOwnerOnlyAndReplaceNothingInPlace();
    void theSaveDialogStartsInDocumentsThenWhereTheLastSaveWent();
    void hiddenViewsRestAndComeBackFollowingAndSorted();
};

void JournalWindowTest::aLongLineIsShownCutButCopiedAndSavedWhole_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("cut");
    // The two sides of the limit. Whether to cut goes by the line's length before escaping: this
    // one is expected whole although its tabs make the escaped text longer than 4,096 characters.
    QTest::newRow("4,096 characters: whole") << 4096 << false << false;
    QTest::newRow("4,097 characters: cut") << 4097 << false << true;
    QTest::newRow("1 MiB") << (1 << 20) << false << true;
    QTest::newRow("4 MiB") << (4 << 20) << false << true;
    QTest::newRow("4 MiB, hex shown") << (4 << 20) << true << true;
}

void JournalWindowTest::aLongLineIsShownCutButCopiedAndSavedWhole() {
    QFETCH(int, length);
    QFETCH(bool, hex);
    QFETCH(bool, cut);
    // Noise as a reader at the wrong speed sends it: every byte 0x10..0xFF
    // but ";", a tab among them (escaped as \x09 in the text).
    QString line(length, Qt::Uninitialized);
    // 7 and 0xF0 share no factor, so each run of 240 characters takes in every value from 0x10 to
    // 0xFF. i = 0 gives 0x10, i = 1 gives 0x17, and i = 109 gives 763 % 240 = 43, which is 0x3B or
    // ";", and becomes the tab. That leaves the ";" at the end as the one in the line.
    for (int i = 0; i < length - 1; ++i) {
        char16_t c = static_cast<char16_t>(0x10 + (i * 7) % 0xF0);
        line[i] = QChar(c == u';' ? u'\t' : c);
    }
    // Writes the last character, which the loop leaves out; the string was created uninitialized,
    // so every position must be set before it is used.
    line[length - 1] = QLatin1Char(';');
    Rig rig;
    JournalWindow* jw = rig.window();
    // Set before the lines arrive, so the time taken below includes the work for the Hex column
    // where it is shown.
    jw->findChild<QCheckBox*>(QStringLiteral("CheckBoxJournalHex"))->setChecked(hex);
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    QElapsedTimer taken;
    // Started after the window is exposed, so that the first showing is not counted as time for
    // the line.
    taken.start();
    // The short line takes row 0 and the long one row 1, which is why index 1 is used for the
    // model, the journal and the saved file below.
    rig.add(Log::Rec, {QStringLiteral(":00000001 OK;"), line});
    const double add_ms = static_cast<double>(taken.nsecsElapsed()) / 1e6;
    QApplication::processEvents();

    const QString text = shown(jw).at(1);
    // The model answers for the Hex column even while the view hides it, so the hex cut is checked
    // in the rows without "hex shown" too.
    const QString hex_text = shown(jw, JournalModel::Hex).at(1);
    const QString tail = QStringLiteral("… (%1 bytes)").arg(length);
    if (cut) {
        // The cut is made in the escaped text, not in the raw line, so what is shown has exactly
        // kShownChars characters before the tail. For 4,097 characters the tail reads "… (4097
        // bytes)".
        QCOMPARE(text, tarvex::escape_journal_text(line).left(JournalModel::kShownChars) + tail);
        QVERIFY(hex_text.endsWith(tail));
        QVERIFY(hex_text.size() <= JournalModel::kShownChars + tail.size());
        // Where the hex stops within the limit is left open: without its tail it must be a
        // beginning of the full hex.
        QVERIFY(tarvex::bytes_in_hex(line).startsWith(hex_text.chopped(tail.size())));
    } else {
        QCOMPARE(text, tarvex::escape_journal_text(line));
    }
    // Copied and saved whole.
    jw->lines_view()->selectRow(1);
    jw->lines_view()->setFocus();
    QTest::keyClick(jw->lines_view(), Qt::Key_C, Qt::ControlModifier);
    // Built with the time the journal itself stored for the entry, so the copy can be compared in
    // full, time included.
    const QString whole = tarvex::journal_line(rig.journal.lines().entry(1).ms, Log::Rec, line);
    QCOMPARE(QApplication::clipboard()->text(), whole + QLatin1Char('\n'));
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/lines.log");
    QCOMPARE(saved(jw, [&] { jw->save_lines(path); }), QString());
    // The file has no heading, so the second line of the text is row 1.
    QCOMPARE(QString::fromUtf8(read_all(path)).split(QLatin1Char('\n')).at(1), whole);
    // The whole line is found, also past what is shown of it.
    jw->find_box()->setText(tarvex::escape_journal_text(line.right(20)));
    // selectRow(1) above left row 1 current. Without this reset the row check after find() would
    // pass even if find() moved nothing.
    jw->lines_view()->setCurrentIndex({});
    QVERIFY(jw->find(true));
    QCOMPARE(jw->lines_view()->currentIndex().row(), 1);

    // What a repaint of the view with the line in it takes (a figure, no
    // limit here): the line stays in view and the view repaints.
    jw->lines_view()->scrollToBottom();
    double worst = 0;
    for (int i = 0; i < 5; ++i)
        worst = std::max(worst, paint_ms(jw->lines_view()));
    qInfo("%d-character line%s: added and handed to the view in %.1f ms, slowest of 5 repaints "
          "%.1f ms",
          length, hex ? " with hex" : "", add_ms, worst);
}

void JournalWindowTest::tagFindTakesEitherUidForm_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("found"); // empty: none
    QTest::newRow("as the UID box shows it") << "E0 04 00 00 B7 FD 0B 63"
                                             << "E0 04 00 00 B7 FD 0B 63";
    // The letter in front is dropped and the digits are compared without regard to spaces:
    // E0040000B7FD0B63 is the UID E0 04 00 00 B7 FD 0B 63.
    QTest::newRow("as the reply in Lines carries it") << "UE0040000B7FD0B63"
                                                      << "E0 04 00 00 B7 FD 0B 63";
    // What is typed is longer than the UID, so a plain "UID contains the typed text" would miss
    // it. The extra FFFF must not prevent the match.
    QTest::newRow("the reply's field with more after the UID") << "UE0040000B7FD0B63FFFF"
                                                               << "E0 04 00 00 B7 FD 0B 63";
    QTest::newRow("without spaces, lower case") << "e0040000b7fd0b63"
                                                << "E0 04 00 00 B7 FD 0B 63";
    QTest::newRow("a part") << "B7 FD"
                            << "E0 04 00 00 B7 FD 0B 63";
    // The line added in the test has "U" before these digits; an "x" in front has to find the same
    // tag.
    QTest::newRow("another tag's reply field") << "x300833B2DDD90140"
                                               << "30 08 33 B2 DD D9 01 40";
    // Differs from a tag that was read in the last digit alone, 64 for 63, so a match on the first
    // digits would show up as a failure.
    QTest::newRow("a UID never read") << "UE0040000B7FD0B64"
                                      << "";
    QTest::newRow("only spaces") << "   "
                                 << "";
}

void JournalWindowTest::tagFindTakesEitherUidForm() {
    QFETCH(QString, typed);
    QFETCH(QString, found);
    Rig rig;
    // The Tags rows come from these received lines. The second has a further field after its UID,
    // which must not become part of the tag.
    rig.add(Log::Rec, {QStringLiteral(":00000001 REC_ID 1 UE0040000C2656D01;"),
                       QStringLiteral(":00000002 REC_ID 2 UE0040000B7FD0B63 0001;"),
                       QStringLiteral(":00000003 REC_ID 3 U300833B2DDD90140;")});
    JournalWindow* jw = rig.window();
    jw->tabs()->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    // Sent to the window, not to the box: with Tags in front, Ctrl+F has to bring the focus to the
    // tags' find box and not to the one for the lines.
    QTest::keyClick(jw, Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(jw->tag_find_box()->hasFocus());
    QTest::keyClicks(jw->tag_find_box(), typed);
    QTest::keyClick(jw->tag_find_box(), Qt::Key_Return);
    const QModelIndex current = jw->tags_view()->currentIndex();
    // No current row gives a null QString, which Qt compares as equal to the empty text in the
    // table.
    QCOMPARE(current.isValid() ? current.siblingAtColumn(TagTable::Uid).data().toString()
                               : QString(),
             found);
    const auto* note = jw->findChild<QLabel*>(QStringLiteral("LabelJournalTagFindNote"));
    // The note is expected in just one case: something other than spaces was typed and no tag was
    // found. An empty search counts as no search, so it gets no note.
    QCOMPARE(note->text().isEmpty(), !found.isEmpty() || typed.trimmed().isEmpty());
}

void JournalWindowTest::savedTagsFollowTheSortShown_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::addColumn<QStringList>("uids");
    // A: read once, first; B: three times; C: twice, last.
    const QString a = QStringLiteral("E0 04 00 00 00 00 00 03");
    const QString b = QStringLiteral("E0 04 00 00 00 00 00 01");
    const QString c = QStringLiteral("E0 04 00 00 00 00 00 02");
    QTest::newRow("most read first (as opened)")
        << int(TagTable::Count) << Qt::DescendingOrder << QStringList{b, c, a};
    QTest::newRow("least read first")
        << int(TagTable::Count) << Qt::AscendingOrder << QStringList{a, c, b};
    // Gives the same order of tags as the first row, so the order in the file cannot tell the two
    // apart; the check of the sorted column in the test does.
    QTest::newRow("by UID") << int(TagTable::Uid) << Qt::AscendingOrder << QStringList{b, c, a};
    QTest::newRow("latest first seen first")
        << int(TagTable::FirstSeen) << Qt::DescendingOrder << QStringList{c, b, a};
}

void JournalWindowTest::savedTagsFollowTheSortShown() {
    QFETCH(int, column);
    QFETCH(Qt::SortOrder, order);
    QFETCH(QStringList, uids);
    Rig rig;
    const QString a = QStringLiteral("E0 04 00 00 00 00 00 03");
    const QString b = QStringLiteral("E0 04 00 00 00 00 00 01");
    const QString c = QStringLiteral("E0 04 00 00 00 00 00 02");
    // Reads in order of time: a first seen at 1000, b at 2000, c at 3000, with counts 1, 3 and 2.
    // Latest first seen first is therefore c, b, a.
    rig.journal.tags().add({{a, 1000}, {b, 2000}, {b, 2100}, {c, 3000}, {b, 3100}, {c, 3200}});
    JournalWindow* jw = rig.window();
    jw->tabs()->setCurrentIndex(1);
    // The row "as opened" clicks nothing, so it checks the sort the window starts with. The others
    // click 5 pixels inside the column's heading, as an operator would.
    if (column != TagTable::Count || order != Qt::DescendingOrder)
        QTest::mouseClick(jw->tags_view()->horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(jw->tags_view()->columnViewportPosition(column) + 5, 5));
    // A click on the column already sorted by turns the order round, so one more click gives the
    // wanted order whichever way the first one left it.
    if (jw->tags_view()->horizontalHeader()->sortIndicatorOrder() != order)
        QTest::mouseClick(jw->tags_view()->horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(jw->tags_view()->columnViewportPosition(column) + 5, 5));
    QCOMPARE(jw->tags_view()->horizontalHeader()->sortIndicatorSection(), column);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/tags.csv");
    QCOMPARE(saved(jw, [&] { jw->save_tags(path); }), QString());
    const QStringList records = QString::fromUtf8(read_all(path)).split(QStringLiteral("\r\n"));
    QCOMPARE(records.size(), 5); // header, three tags, nothing after the last CRLF
    QCOMPARE(records[0], QStringLiteral("uid,count,first_seen,last_seen,reads_per_s,age_s"));
    QStringList saved_uids;
    // The UID is the first field and has spaces but no comma, so cutting at the first comma is
    // enough.
    for (int i = 1; i <= 3; ++i)
        saved_uids << records[i].section(QLatin1Char(','), 0, 0);
    QCOMPARE(saved_uids, uids);
}

void JournalWindowTest::theHighlightMarksFailuresAndShowsThemAlone_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("marked");
    QTest::newRow("a write refused") << ":00000007 ERROR LOCKED WR_SNGL_UID;" << true;
    QTest::newRow("a write done") << ":00000005 OK WR_SNGL_UID;" << false;
    QTest::newRow("a bad parameter") << ":00000008 BAD_PARAMETER;" << true;
    // The pattern matches whole words: ERROR with letters on both sides does not count.
    QTest::newRow("ERROR inside a word") << ":00000009 NOERRORS 0;" << false;
    QTest::newRow("another case") << ":0000000A error locked;" << false;
}

void JournalWindowTest::theHighlightMarksFailuresAndShowsThemAlone() {
    QFETCH(QString, line);
    QFETCH(bool, marked);
    Rig rig;
    // A sent line without a failure at row 0, as the control: it must stay unmarked, and must be
    // gone when highlighted lines are shown alone.
    rig.add(Log::Send, {QStringLiteral(":00000005 WR_SNGL_UID 1 2;")});
    rig.add(Log::Rec, {line});
    JournalWindow* jw = rig.window();
    const QAbstractItemModel* m = jw->lines_view()->model();
    QCOMPARE(m->index(1, JournalModel::Text).data(Qt::BackgroundRole).isValid(), marked);
    // The mark is also given as words for a screen reader, since a background colour says nothing
    // there.
    QCOMPARE(m->index(1, JournalModel::Direction).data(Qt::AccessibleTextRole).toString(),
             marked ? QStringLiteral("received, highlighted") : QStringLiteral("received"));
    QVERIFY(!m->index(0, JournalModel::Text).data(Qt::BackgroundRole).isValid());
    auto* show = jw->findChild<QComboBox*>(QStringLiteral("ComboBoxJournalDirection"));
    show->setCurrentIndex(show->findText(QStringLiteral("Highlighted")));
    QCOMPARE(shown(jw), marked ? QStringList{line} : QStringList{});
}

void JournalWindowTest::theHighlightSettingIsReadAsWritten_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("problem");
    const QString fallback = QString::fromLatin1(tarvex::kDefaultHighlight);
    QTest::newRow("absent") << QByteArray("[journal]\nenabled=true\n") << fallback << false;
    QTest::newRow("a word") << QByteArray("[journal]\nhighlight=NAK\n") << "NAK" << false;
    // Empty is a choice of its own and differs from an absent key: the pattern stays empty, with
    // no fallback and no problem reported.
    QTest::newRow("empty: nothing marked") << QByteArray("[journal]\nhighlight=\n") << "" << false;
    // Three levels of writing: four backslashes in this source are two in the file, and QSettings
    // reads those as one, so the pattern gets \bERROR\b|\bNAK.
    QTest::newRow("backslashes doubled in quotes")
        << QByteArray("[journal]\nhighlight=\"\\\\bERROR\\\\b|\\\\bNAK\"\n") << "\\bERROR\\b|\\bNAK"
        << false;
    // QSettings takes an unquoted comma in an INI value as a list separator and would give "A{1"
    // and "2}", so the reader has to put the parts together again.
    QTest::newRow("a comma") << QByteArray("[journal]\nhighlight=A{1,2}\n") << "A{1,2}" << false;
    // The open parenthesis makes the expression invalid, so the default is used and the problem is
    // told.
    QTest::newRow("no pattern") << QByteArray("[journal]\nhighlight=(ERROR\n") << fallback << true;
}

void JournalWindowTest::theHighlightSettingIsReadAsWritten() {
    QFETCH(QByteArray, ini);
    QFETCH(QString, pattern);
    QFETCH(bool, problem);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/tarvex.conf");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(ini) == ini.size());
    // Closed before QSettings opens the path, so that what is still buffered is in the file by
    // then.
    f.close();
    QSettings settings(path, QSettings::IniFormat);
    const tarvex::JournalHighlight h = tarvex::read_journal_highlight(settings);
    QCOMPARE(h.pattern.pattern(), pattern);
    QVERIFY(h.pattern.isValid());
    QCOMPARE(!h.problem.isEmpty(), problem);
}

void JournalWindowTest::anUnusableHighlightIsSaidOnceAndTheDefaultUsed() {
    {
        // Written and saved before the main window is built, because the window takes the setting
        // from the file.
        const auto settings = tarvex::open_settings();
        settings->setValue(QStringLiteral("journal/highlight"), QStringLiteral("(ERROR"));
        QVERIFY(tarvex::save_settings(*settings));
    }
    TFormMain w;
    {
        const auto settings = tarvex::open_settings();
        // Taken out again before the checks below, since a failed check leaves the function at
        // once and the bad pattern would stay for the tests that follow.
        settings->remove(QStringLiteral("journal/highlight"));
        QVERIFY(tarvex::save_settings(*settings));
    }
    const auto said = [&w] {
        return w.MemoARM_info->toPlainText()
            .split(QLatin1Char('\n'))
            .filter(QStringLiteral("Journal highlight (ERROR not used"))
            .size();
    };
    QTRY_COMPARE(said(), 1);
    // Gives a second message time to appear; the wait above ends as soon as there is one.
    QTest::qWait(50);
    QCOMPARE(said(), 1);
    QCOMPARE(w.journal().lines().highlight().pattern(),
             QString::fromLatin1(tarvex::kDefaultHighlight));
}

void JournalWindowTest::escapeClosesTheJournalWindow_data() {
    QTest::addColumn<QString>("focus");
    QTest::newRow("from the lines") << "TableJournalLines";
    QTest::newRow("from the find box") << "EditJournalFind";
    QTest::newRow("from the tags' find box") << "EditJournalTagFind";
}

void JournalWindowTest::escapeClosesTheJournalWindow() {
    QFETCH(QString, focus);
    Rig rig;
    JournalWindow* jw = rig.window();
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    auto* target = jw->findChild<QWidget*>(focus);
    QVERIFY(target);
    // The tags' find box is on the second tab and can take the focus only when that tab is in
    // front.
    if (focus == QLatin1String("EditJournalTagFind"))
        jw->tabs()->setCurrentIndex(1);
    jw->activateWindow();
    target->setFocus();
    // The key goes straight to the focused widget, so the test also covers that a table or an edit
    // box does not keep Escape to itself.
    QTest::keyClick(target, Qt::Key_Escape);
    QTRY_VERIFY(!jw->isVisible());
}

// A received formula goes to a saved or copied tab-separated text as text
// for a spreadsheet, with a "'" before it.
void JournalWindowTest::aFormulaInALineIsSavedAndCopiedAsText() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/lines.log");
    Rig rig;
    rig.add(Log::Rec, {QStringLiteral("=HYPERLINK(\"http://x\";\"y\")")});
    JournalWindow* jw = rig.window();
    QCOMPARE(saved(jw, [&] { jw->save_lines(path); }), QString());
    // The fields are time, direction and text, split by tabs. Comparing the end alone leaves out
    // the time, which differs from run to run.
    QVERIFY2(read_all(path).endsWith("\t<\t'=HYPERLINK(\"http://x\";\"y\")\n"), read_all(path));
}

void JournalWindowTest::savedCopiesAreOwnerOnlyAndReplaceNothingInPlace_data() {
    QTest::addColumn<QString>("before"); // what is at the path before
    QTest::newRow("nothing") << "nothing";
    QTest::newRow("someone's 0644 file") << "file";
    QTest::newRow("a link to someone's file") << "link";
}

void JournalWindowTest::savedCopiesAreOwnerOnlyAndReplaceNothingInPlace() {
    QFETCH(QString, before);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/copy.log");
    const QString other = dir.path() + QStringLiteral("/notes.txt");
    QFile notes(other);
    QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("notes\n") == 6);
    notes.close();
    // Set explicitly, because the mode of a new file depends on the umask of whoever runs the
    // test.
    QVERIFY(::chmod(QFile::encodeName(other).constData(), 0644) == 0);
    // With a hard link or a symbolic link at the path, writing into what is there would change
    // notes.txt as well. Its content and mode, checked below, thus show whether the save put a new
    // file in place.
    if (before == QLatin1String("file"))
        QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) ==
                0); // the same file under a second name
    else if (before == QLatin1String("link"))
        QVERIFY(QFile::link(other, path));

    Rig rig;
    rig.add(Log::Send, {QStringLiteral(":00000001 VERSION;")});
    JournalWindow* jw = rig.window();
    QCOMPARE(saved(jw, [&] { jw->save_lines(path); }), QString());
    const struct stat st = stat_of(path);
    QVERIFY(S_ISREG(st.st_mode));
    // The mask keeps the permission bits together with set-uid, set-gid and sticky. 0600 must come
    // out even where a 0644 file was at the path before.
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QVERIFY(read_all(path).endsWith("\t>\t:00000001 VERSION;\n"));
    // The other file is as it was, content and mode.
    QCOMPARE(read_all(other), QByteArray("notes\n"));
    QCOMPARE(int(stat_of(other).st_mode & 07777), 0644);
    // Nothing else left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void JournalWindowTest::theSaveDialogStartsInDocumentsThenWhereTheLastSaveWent() {
    Rig rig;
    JournalWindow* jw = rig.window();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString first =
        QFileInfo(documents).isDir() ? documents : QDir::homePath(); // no documents folder
    // The suggestion is a full path with a file name; here just its folder is compared. The Rig is
    // new, so no save of this window has come before.
    QCOMPARE(QFileInfo(jw->save_suggestion()).absolutePath(), QFileInfo(first).absoluteFilePath());
    QVERIFY(jw->save_suggestion().endsWith(QStringLiteral(".log")));
    QTemporaryDir dir;
    QCOMPARE(saved(jw, [&] { jw->save_lines(dir.path() + QStringLiteral("/a.log")); }), QString());
    // The save was made from Lines and the suggestion is now asked for Tags: both tabs share the
    // last folder, while the name follows the tab in front.
    jw->tabs()->setCurrentIndex(1);
    QCOMPARE(QFileInfo(jw->save_suggestion()).absolutePath(), dir.path());
    QVERIFY(QFileInfo(jw->save_suggestion()).fileName().startsWith(QStringLiteral("tarvex-tags-")));
    // A save that failed does not move it.
    QVERIFY(
        !saved(jw, [&] { jw->save_tags(QStringLiteral("/nonexistent-folder/t.csv")); }).isEmpty());
    QCOMPARE(QFileInfo(jw->save_suggestion()).absolutePath(), dir.path());
}

// While hidden, the views hold nothing, so lines streaming in cost them
// nothing; shown again, they show every line, follow the stream and keep
// the sort the operator chose.
void JournalWindowTest::hiddenViewsRestAndComeBackFollowingAndSorted() {
    Rig rig;
    JournalWindow* jw = rig.window();
    jw->resize(600, 300);
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    int n = 0;
    // n runs on across calls, so the numbers continue: 0 to 299, then 300 to 599. Every third line
    // carries the UID ending in 1 and the rest the one ending in 2.
    const auto add = [&](int count) {
        QStringList lines;
        for (int i = 0; i < count; ++i, ++n)
            lines << QStringLiteral(":%1 REC_ID %1 UE00400000000000%2;")
                         .arg(n, 8, 10, QLatin1Char('0'))
                         .arg(n % 3 == 0 ? 1 : 2);
        rig.add(Log::Rec, lines);
        QApplication::processEvents();
    };
    add(300);
    QVERIFY(jw->following());
    jw->close();
    QVERIFY(!jw->views_attached());
    add(300);
    QCOMPARE(jw->lines_view()->model()->rowCount(), 0);
    QCOMPARE(jw->tags_view()->model()->rowCount(), 0);
    QVERIFY(jw->lines_view()->isColumnHidden(JournalModel::Hex));

    // Called on the journal and not through rig.window(), which would set the size back to 800 by
    // 400.
    rig.journal.show_window();
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    QVERIFY(jw->views_attached());
    // 300 lines from before the close and 300 that came while the window was hidden.
    QCOMPARE(jw->lines_view()->model()->rowCount(), 600);
    QVERIFY(jw->lines_view()->isColumnHidden(JournalModel::Hex));
    QScrollBar* bar = jw->lines_view()->verticalScrollBar();
    // The bar at its end means the view follows the stream again after the new lines were taken
    // in.
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(jw->tags_view()->model()->rowCount(), 2);
    // Of 600 lines, 200 have a number divisible by 3, which leaves 400 for the other tag. It must
    // be on top, as most read first is the sort in force.
    QCOMPARE(jw->tags_view()->model()->index(0, TagTable::Count).data().toString(),
             QStringLiteral("400"));
    QVERIFY(jw->totals()->text().contains(QStringLiteral("600")));

    // Scrolled up when hidden: shown again at the same lines.
    bar->setValue(50);
    // The text of the top line is kept, not its row number, so the check below is about what the
    // operator sees. rowAt(0) is the row at the upper edge of the view.
    const QString top = shown(jw).at(jw->lines_view()->rowAt(0));
    jw->close();
    // These lines must neither move the view nor turn following back on, since the operator had
    // scrolled away from the end.
    add(100);
    rig.journal.show_window();
    QVERIFY(!jw->following());
    QCOMPARE(shown(jw).at(jw->lines_view()->rowAt(0)), top);
}

TARVEX_TEST_MAIN(JournalWindowTest)
#include "journal_window_test.moc"

// The journal window's frame and "Lines" side: where the record goes (the
// folder, today's file, "Open folder" through a stand-in for the desktop),
// Find's "not found" note going with what it answered, and the hex of sent
// frames as well as received lines, in a column as wide as what it shows.

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "tests/window/temp_config_main.h"
#include "window/journal/journal.h"
#include "window/journal/journal_line.h"
#include "window/journal/journal_model.h"
#include "window/journal/journal_window.h"

using tarvex::Journal;
using tarvex::JournalModel;
using tarvex::JournalSettings;
using tarvex::JournalWindow;
using tarvex::Log;

// Builds a Journal for each test, opens its window and reads the labels, buttons and table there.
// Lines go in through add, and flush hands them on, so it comes before the model or the file is
// looked at; the file is written by another thread and is waited for. Settings with a false first
// value keep the journal in memory only, which the tests of Find and of the hex column use. The
// opener given to the window records the folder's address instead of starting a file manager.
class JournalPlaceTest : public QObject {
    Q_OBJECT
private slots:
    void theWindowNamesTheFolderAndTodaysFileAndOpensTheFolder();
    void withTheFileOffThereIsNoFolderToOpen();
    void notFoundNoteGoesWhenWhatItAnsweredChanges_data();
    void notFoundNoteGoesWhenWhatItAnsweredChanges();
    void hexShowsSentFramesAndReceivedLinesInAColumnAsWideAsThem_data();
    void hexShowsSentFramesAndReceivedLinesInAColumnAsWideAsThem();
};

void JournalPlaceTest::theWindowNamesTheFolderAndTodaysFileAndOpensTheFolder() {
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/journal");
    Journal journal(JournalSettings{true, 0}, folder, {});
    JournalWindow* jw = journal.show_window();
    QList<QUrl> opened;
    // Returning true tells the window that the desktop took the request. The list is captured by
    // reference and is read after the click.
    jw->set_folder_opener([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    const QString today = QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".log");
    // Before the first line: the name the first line will take.
    QCOMPARE(jw->journal_place()->text(),
             QStringLiteral("Journal folder: %1    Today's file: %2").arg(folder, today));
    journal.add(Log::Send, {QStringLiteral(":00000001 VERSION;")});
    journal.flush();
    // flush does not wait for the disk, so the file may appear a little later.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(folder + QLatin1Char('/') + today), 2000);
    journal.add(Log::Rec, {QStringLiteral(":00000001 VERSION SIM-1.0;")});
    journal.flush();
    // The label reads the same before and after the file exists; the full path of the file is in
    // the tool tip.
    QCOMPARE(jw->journal_place()->text(),
             QStringLiteral("Journal folder: %1    Today's file: %2").arg(folder, today));
    QCOMPARE(jw->journal_place()->toolTip(), folder + QLatin1Char('/') + today);
    QVERIFY(jw->open_folder_button()->isEnabled());
    QTest::mouseClick(jw->open_folder_button(), Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(folder)});

    // The desktop may refuse: the window says so.
    jw->set_folder_opener([](const QUrl&) { return false; });
    // The opener now returns false, and the note must name the folder so that the operator can go
    // there by hand.
    QTest::mouseClick(jw->open_folder_button(), Qt::LeftButton);
    const auto* note = jw->findChild<QLabel*>(QStringLiteral("LabelJournalSaveNote"));
    QCOMPARE(note->text(), QStringLiteral("Could not open %1 in a file manager").arg(folder));
}

void JournalPlaceTest::withTheFileOffThereIsNoFolderToOpen() {
    // With the file off this path is never created, so a folder that cannot exist does no harm
    // here.
    Journal journal(JournalSettings{false, 0}, QStringLiteral("/nonexistent/journal"), {});
    JournalWindow* jw = journal.show_window();
    int calls = 0;
    jw->set_folder_opener([&calls](const QUrl&) { return ++calls > 0; });
    QVERIFY(jw->journal_place()->text().startsWith(QStringLiteral("The journal file is off")));
    QVERIFY(!jw->open_folder_button()->isEnabled());
    // A disabled button ignores the click, so the opener is not called and the count stays at
    // zero.
    QTest::mouseClick(jw->open_folder_button(), Qt::LeftButton);
    QCOMPARE(calls, 0);
}

void JournalPlaceTest::notFoundNoteGoesWhenWhatItAnsweredChanges_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("the text") << "text";
    QTest::newRow("the Show choice") << "show";
    QTest::newRow("the tab") << "tab";
}

void JournalPlaceTest::notFoundNoteGoesWhenWhatItAnsweredChanges() {
    QFETCH(QString, change);
    Journal journal(JournalSettings{false, 0}, QString(), {});
    journal.add(Log::Send, {QStringLiteral(":00000001 VERSION;")});
    journal.add(Log::Rec, {QStringLiteral(":00000001 VERSION SIM-1.0;")});
    journal.flush();
    JournalWindow* jw = journal.show_window();
    jw->find_box()->setText(QStringLiteral("TEMPERATURE"));
    // Neither of the two lines holds the word, so the search fails and leaves its note.
    QVERIFY(!jw->find(true));
    QCOMPARE(jw->find_note()->text(), QStringLiteral("“TEMPERATURE” not found"));
    // Each row changes one thing the answer depended on. Backspace turns the text into
    // "TEMPERATUR", since setText leaves the cursor at the end; index 2 shows received lines only;
    // tab 1 is the tags.
    if (change == "text")
        QTest::keyClick(jw->find_box(), Qt::Key_Backspace);
    else if (change == "show")
        jw->findChild<QComboBox*>(QStringLiteral("ComboBoxJournalDirection"))->setCurrentIndex(2);
    else
        jw->tabs()->setCurrentIndex(1);
    QCOMPARE(jw->find_note()->text(), QString());
    // The description goes with the text, or a screen reader would still announce the old answer.
    QCOMPARE(jw->find_note()->accessibleDescription(), QString());
    // A find that fails again says so again.
    jw->tabs()->setCurrentIndex(0);
    jw->find_box()->setText(QStringLiteral("NOWHERE"));
    QVERIFY(!jw->find(true));
    QCOMPARE(jw->find_note()->text(), QStringLiteral("“NOWHERE” not found"));
}

void JournalPlaceTest::hexShowsSentFramesAndReceivedLinesInAColumnAsWideAsThem_data() {
    QTest::addColumn<int>("reply_length");
    QTest::addColumn<bool>("elided");
    // The lengths are targets, not exact: the fixed start of the reply has 15 characters already
    // and leftJustified does not cut it, so 14 gives ":00000001 DATA ;", which is 16 long, while
    // 400 gives exactly 400.
    QTest::newRow("a short reply: whole") << 14 << false;
    QTest::newRow("a long reply: elided, whole in the tool tip") << 400 << true;
}

void JournalPlaceTest::hexShowsSentFramesAndReceivedLinesInAColumnAsWideAsThem() {
    QFETCH(int, reply_length);
    QFETCH(bool, elided);
    Journal journal(JournalSettings{false, 0}, QString(), {});
    const QString reply = QStringLiteral(":00000001 DATA ").leftJustified(reply_length - 1, 'A') +
                          QLatin1Char(';');
    journal.add(Log::Info, {QStringLiteral("[09:00:00]arm port service start..")});
    journal.add(Log::Send, {QStringLiteral(":00000001 RD;")});
    journal.add(Log::Rec, {reply});
    journal.flush();
    JournalWindow* jw = journal.show_window();
    // A fixed size makes the outcome depend on the reply: 16 characters need 47 in hex and fit,
    // 400 need 1199 and do not.
    jw->resize(860, 400);
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    jw->findChild<QCheckBox*>(QStringLiteral("CheckBoxJournalHex"))->setChecked(true);
    QTableView* view = jw->lines_view();
    const QAbstractItemModel* model = view->model();
    // Reads through the view's model, so the rows are those on screen.
    const auto hex = [model](int row) {
        return model->index(row, JournalModel::Hex).data().toString();
    };
    QCOMPARE(hex(0), QString()); // a status line has no bytes
    // The 13 characters of the sent text, two digits each. The hex starts at the ":", as the log's
    // text does, without the frame's start byte.
    QCOMPARE(hex(1), QStringLiteral("3A 30 30 30 30 30 30 30 31 20 52 44 3B"));
    QCOMPARE(hex(2), tarvex::bytes_in_hex(reply));
    // The tool tip carries the whole hex even where the cell is cut short.
    QCOMPARE(model->index(2, JournalModel::Hex).data(Qt::ToolTipRole).toString(), hex(2));
    QCOMPARE(model->index(1, JournalModel::Hex).data(Qt::ToolTipRole).toString(), hex(1));

    const int width = view->columnWidth(JournalModel::Hex);
    const int needed = view->fontMetrics().horizontalAdvance(hex(2));
    const int view_width = view->viewport()->width();
    // Both directions are checked: the short reply must get the room it needs, and the long one
    // must get less than that.
    QVERIFY2((width < needed) == elided, qPrintable(QStringLiteral("%1 of %2").arg(width).arg(needed)));
    QVERIFY(width <= std::max(needed + 40, view_width / 2 + 1) || !elided);
    // Every column fits beside the others: nothing scrolls sideways.
    int total = 0;
    for (int c = 0; c < JournalModel::ColumnCount; ++c)
        total += view->columnWidth(c);
    // One pixel is allowed for rounding. A hidden column has width zero and adds nothing to the
    // sum.
    QVERIFY2(total <= view_width + 1, qPrintable(QStringLiteral("%1 > %2").arg(total).arg(view_width)));
    QCOMPARE(view->textElideMode(), Qt::ElideRight);
}

TARVEX_TEST_MAIN(JournalPlaceTest)
#include "journal_place_test.moc"

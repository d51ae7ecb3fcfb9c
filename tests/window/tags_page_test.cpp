// "Tags" as the field reads: the summary and the Reads/s and Last seen
// columns after a scripted stream on a fake clock, stale tags dimmed and
// named for a screen reader, the chart's points, the [tags] and [inventory]
// settings, and "Start" / "Stop" putting the configured frames on the wire
// of a pty playing the reader.

#include <QAccessible>
#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "settings/inventory_settings.h"
#include "settings/tags_settings.h"
#include "tests/window/window_rig.h"
#include "window/journal/journal.h"
#include "window/journal/journal_window.h"
#include "window/journal/rate_chart.h"
#include "window/journal/tag_table.h"
#include "window/journal/tags_page.h"

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// Fixed start of the fake clock, in milliseconds. Results do not depend on when the tests run.
constexpr int64_t kT0 = 1'765'800'000'000;

// A read of UID `uid` at kT0 + `at` ms.
struct Read {
    QString uid;
    int64_t at;
};

// Reads of `uid` every `every` ms from `from` up to and with `to`.
std::vector<Read> stream(const QString& uid, int64_t from, int64_t to, int64_t every) {
    // Both ends count: from 0 to 20'000 every 100 ms gives 201 reads, not 200. `every` must be
    // above zero, or the loop would not end.
    std::vector<Read> reads;
    for (int64_t at = from; at <= to; at += every)
        reads.push_back({uid, at});
    return reads;
}

// A tag table on a fake clock and the page over it, shown.
struct PageRig {
    int64_t now = kT0;
    // The lambda reads `now` through the rig at each call, so assigning `now` moves the table's
    // clock. The rig must therefore stay where it was built. The page uses the table and is
    // declared after it, so it is destroyed first.
    TagTable table{nullptr, [this] { return now; }};
    TagsPage page{table, {}};

    PageRig() {
        page.resize(800, 500);
        page.show();
    }
    // Feeds `reads` in one batch, as the journal does, then refreshes at
    // kT0 + `at`.
    void feed(const std::vector<Read>& reads, int64_t at) {
        std::vector<TagRead> batch;
        for (const Read& r : reads)
            batch.push_back({r.uid, kT0 + r.at});
        // The batch is added while the clock still has its old value, and only then does `now`
        // move on. A test that cares when a batch was handed over sets `now` before calling feed.
        table.add(batch);
        now = kT0 + at;
        page.refresh();
    }
    // The column `column` of the row whose UID is `uid`, as the view shows it.
    QVariant cell(const QString& uid, int column, int role = Qt::DisplayRole) const {
        // Looks the row up by its UID in the view's own model, so the result does not depend on
        // how the rows are sorted. An unknown UID gives an invalid QVariant.
        const QAbstractItemModel* m = page.view()->model();
        for (int row = 0; row < m->rowCount(); ++row)
            if (m->index(row, TagTable::Uid).data().toString() == uid)
                return m->index(row, column).data(role);
        return {};
    }
};

std::vector<Read> concat(std::vector<Read> a, const std::vector<Read>& b) {
    // Appends without merging by time: all the reads of `a` come before those of `b`, so the
    // caller has to sort.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// QVector<Read> travels through the test data as a QVariant, for which Read must be a known
// metatype. The macro specialises a Qt template and has to be at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Read)

class TagsPageTest : public QObject {
    Q_OBJECT
private slots:
    void summaryAndColumnsFollowAScriptedStream_data();
    void summaryAndColumnsFollowAScriptedStream();
    void staleTagsAreDimmedAndSaidToBeStale_data();
    void staleTagsAreDimmedAndSaidToBeStale();
    void theChartHoldsTheLastMinuteOfPoints();
    void eachRefreshAddsThePointShownInTheSummary();
    void readsOnTheirWayDoNotShowAsADrop();
    void ageTextFitsTheColumn_data();
    void ageTextFitsTheColumn();
    void tagsAndInventorySettingsAreReadAsWritten_data();
    void tagsAndInventorySettingsAreReadAsWritten();
    void startAndStopPutTheConfiguredFramesOnTheWire();
    void theChartIsSavedAsPngBesideTheCsv_data();
    void theChartIsSavedAsPngBesideTheCsv();
};

// In the first row A has 201 reads and B 41, together 242. The summary's rate covers the last
// second, 10 + 2 = 12.0. The column's rate fits ten seconds with both ends counted: 101 reads of A
// make 10.1 and 21 of B make 2.1. In the second row B was last read 14.8 s ago, which shows as 14
// s, cut and not rounded.
void TagsPageTest::summaryAndColumnsFollowAScriptedStream_data() {
    QTest::addColumn<QVector<Read>>("reads");
    QTest::addColumn<int>("at");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("a_row"); // Reads/s, Last seen of tag A
    QTest::addColumn<QStringList>("b_row"); // and of tag B
    const auto v = [](const std::vector<Read>& r) { return QVector<Read>(r.begin(), r.end()); };
    // A every 100 ms, B every 500 ms, for 20 s; asked at the last read.
    QTest::newRow("two tags streaming")
        << v(concat(stream("A", 0, 20'000, 100), stream("B", 0, 20'000, 500))) << 20'000
        << "Distinct tags: 2    Reads: 242    Reads/s: 12.0    Elapsed: 0:20"
        << QStringList{"10.1", "0.0 s"} << QStringList{"2.1", "0.0 s"};
    // B stops at 5 s; asked at 19.8 s.
    QTest::newRow("one tag quiet")
        << v(concat(stream("A", 0, 19'800, 100), stream("B", 0, 5000, 500))) << 19'800
        << "Distinct tags: 2    Reads: 210    Reads/s: 10.0    Elapsed: 0:19"
        << QStringList{"10.1", "0.0 s"} << QStringList{"0.0", "14 s"};
    // Nothing read since 2 s; asked at 74 s.
    QTest::newRow("the stream ended a minute ago")
        << v(concat(stream("A", 0, 2000, 100), stream("B", 1000, 2000, 1000))) << 74'000
        << "Distinct tags: 2    Reads: 23    Reads/s: 0.0    Elapsed: 1:14"
        << QStringList{"0.0", "72 s"} << QStringList{"0.0", "72 s"};
}

void TagsPageTest::summaryAndColumnsFollowAScriptedStream() {
    QFETCH(QVector<Read>, reads);
    QFETCH(int, at);
    QFETCH(QString, summary);
    QFETCH(QStringList, a_row);
    QFETCH(QStringList, b_row);
    PageRig rig;
    std::vector<Read> sorted(reads.begin(), reads.end());
    // concat puts all of A before B, while a reader delivers reads in the order of time. The
    // stable sort keeps A before B where both were read at the same instant.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Read& x, const Read& y) { return x.at < y.at; });
    rig.feed(sorted, at);
    QCOMPARE(rig.page.totals()->text(), summary);
    QCOMPARE(rig.page.totals()->accessibleName(), QStringLiteral("Summary"));
    // The name for a screen reader stays "Summary" and the changing numbers go into the
    // description, which therefore has to follow the text at each refresh.
    QCOMPARE(rig.page.totals()->accessibleDescription(), summary);
    QCOMPARE((QStringList{rig.cell("A", TagTable::ReadsPerSecond).toString(),
                          rig.cell("A", TagTable::LastSeen).toString()}),
             a_row);
    QCOMPARE((QStringList{rig.cell("B", TagTable::ReadsPerSecond).toString(),
                          rig.cell("B", TagTable::LastSeen).toString()}),
             b_row);
    const QAbstractItemModel* m = rig.page.view()->model();
    QCOMPARE(m->headerData(TagTable::ReadsPerSecond, Qt::Horizontal).toString(),
             QStringLiteral("Reads/s"));
    QCOMPARE(m->headerData(TagTable::LastSeen, Qt::Horizontal).toString(),
             QStringLiteral("Last seen"));
}

// The limit itself counts as stale: with 5.0 s, a tag quiet for 4900 ms is fresh and one quiet for
// 5000 ms is not.
void TagsPageTest::staleTagsAreDimmedAndSaidToBeStale_data() {
    QTest::addColumn<double>("stale_after");
    QTest::addColumn<int>("quiet_ms"); // since B's last read
    QTest::addColumn<bool>("stale");
    QTest::newRow("quiet for less than the stale time") << 5.0 << 4900 << false;
    QTest::newRow("quiet for the stale time") << 5.0 << 5000 << true;
    QTest::newRow("quiet for long") << 5.0 << 600'000 << true;
    QTest::newRow("a stale time of its own") << 0.5 << 700 << true;
    QTest::newRow("a stale time of its own, not yet") << 30.0 << 20'000 << false;
}

void TagsPageTest::staleTagsAreDimmedAndSaidToBeStale() {
    QFETCH(double, stale_after);
    QFETCH(int, quiet_ms);
    QFETCH(bool, stale);
    PageRig rig;
    rig.page.set_stale_after(stale_after);
    // A read now, B quiet_ms ago.
    rig.feed({{"B", 0}, {"A", quiet_ms}}, quiet_ms);
    QCOMPARE(rig.cell("B", TagTable::Uid, TagTable::StaleRole).toBool(), stale);
    QCOMPARE(rig.cell("A", TagTable::Uid, TagTable::StaleRole).toBool(), false);
    const QColor dimmed = QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
    // Goes through each column, as the whole row has to be dimmed and spoken as stale and not just
    // the UID.
    for (int column = 0; column < TagTable::ColumnCount; ++column) {
        const QVariant fg = rig.cell("B", column, Qt::ForegroundRole);
        // Comparing with `stale` tests both ways: a stale cell must have the dimmed colour, and a
        // fresh one must not.
        QCOMPARE(fg.isValid() && fg.value<QColor>() == dimmed, stale);
        QVERIFY(!rig.cell("A", column, Qt::ForegroundRole).isValid());
        // What a screen reader says of the cell.
        const QString spoken = rig.cell("B", column, Qt::AccessibleTextRole).toString();
        QCOMPARE(spoken.endsWith(QStringLiteral(", stale")), stale);
        QCOMPARE(rig.cell("B", column, Qt::AccessibleDescriptionRole)
                     .toString()
                     .startsWith(QStringLiteral("Stale: not seen for")),
                 stale);
        // For a fresh tag the model offers no accessible text, and Qt then falls back to the
        // displayed one.
        QVERIFY(rig.cell("A", column, Qt::AccessibleTextRole).toString().isEmpty());
    }
}

void TagsPageTest::theChartHoldsTheLastMinuteOfPoints() {
    RateChart chart;
    chart.resize(600, 200);
    chart.show();
    QCOMPARE(chart.accessibleName(), QStringLiteral("Reads per second chart"));
    // A point a second for 70 s: reads/s is the second's number, tags half of it.
    for (int s = 0; s <= 70; ++s)
        chart.add_point(int64_t{s} * 1000, s, static_cast<std::size_t>(s / 2));
    const QList<QPointF> reads = chart.reads_series()->points();
    const QList<QPointF> tags = chart.tags_series()->points();
    // The points at 0 to 70 s are 71. The newest is at 70 s, so those older than 60 s before it
    // are dropped, while the one exactly 60 s old is kept.
    QCOMPARE(reads.size(), 61); // 10 s .. 70 s
    QCOMPARE(tags.size(), 61);
    for (int i = 0; i < reads.size(); ++i) {
        // x counts back from the newest point: the first kept one, at 10 s, is at -60 and the last
        // at 0.
        QCOMPARE(reads[i].x(), double(i - 60)); // seconds ago
        QCOMPARE(reads[i].y(), double(10 + i));
        QCOMPARE(tags[i].x(), double(i - 60));
        // Whole-number division, as when the points were added: the second at 11 s holds 5 tags,
        // not 5.5.
        QCOMPARE(tags[i].y(), double((10 + i) / 2));
    }
    chart.clear_points();
    QCOMPARE(chart.reads_series()->count(), 0);
}

void TagsPageTest::eachRefreshAddsThePointShownInTheSummary() {
    PageRig rig;
    // Showing the page may already have added a point, so the new ones are counted from here.
    const int before = rig.page.chart()->reads_series()->count();
    rig.feed(stream("A", 0, 3000, 50), 3000); // 20 reads a second
    // B's reads from 3050 to 4000 ms are 20. A's last read, at 3000 ms, is exactly one second old
    // at the refresh and no longer counts, so the rate is 20.0 and not 21.0.
    rig.feed(stream("B", 3050, 4000, 50), 4000);
    const QList<QPointF> reads = rig.page.chart()->reads_series()->points();
    const QList<QPointF> tags = rig.page.chart()->tags_series()->points();
    QCOMPARE(reads.size(), before + 2);
    QCOMPARE(reads.last().x(), 0.0);
    QCOMPARE(reads.last().y(), 20.0);
    QCOMPARE(tags.last().y(), 2.0);
    // The point from the first refresh keeps its value of one tag after B has appeared.
    QCOMPARE(tags[tags.size() - 2].y(), 1.0);
    // "Clear" ends the session and empties the chart.
    QTest::mouseClick(rig.page.clear_button(), Qt::LeftButton);
    QCOMPARE(rig.page.chart()->reads_series()->count(), 0);
    // Only the start of the summary is compared; what it shows after the two counts is left open
    // here.
    QVERIFY(rig.page.totals()->text().startsWith(QStringLiteral("Distinct tags: 0    Reads: 0")));
}

void TagsPageTest::readsOnTheirWayDoNotShowAsADrop() {
    PageRig rig;
    // The longest wait for a batch that still counts as a running stream. The table's clock stands
    // still at the last batch until this time has passed.
    rig.table.set_batch_gap_ms(600);
    // 100 reads a second, handed over at 2 s; 400 ms later the next batch
    // is still on its way: the rate stays as of the batch.
    rig.now = kT0 + 2000;
    rig.feed(stream("A", 1010, 2000, 10), 2400);
    // Only 400 of the 600 ms are over, so the table still answers for 2000 ms. If it had moved on
    // to 2400 ms, the last second would hold just the reads from 1410 to 2000 ms, and 100 reads a
    // second would show as about 60.
    QCOMPARE(rig.table.now_ms(), kT0 + 2000);
    QVERIFY2(qAbs(rig.table.snapshot().reads_per_s_1s - 100) < 2,
             qPrintable(QString::number(rig.table.snapshot().reads_per_s_1s)));
    // No batch for longer than the gap: the stream has stopped.
    rig.now = kT0 + 3500;
    rig.page.refresh();
    // 1500 ms after the batch the wait is over and the table follows the real clock again. The
    // last second then holds no reads, so the rate is 0.0.
    QCOMPARE(rig.table.now_ms(), kT0 + 3500);
    QCOMPARE(rig.table.snapshot().reads_per_s_1s, 0.0);
}

// Ages below ten seconds have one decimal, longer ones are cut to whole units, so 14'900 ms gives
// 14 s. A negative age, from a read stamped later than the clock, shows as 0.0 s.
void TagsPageTest::ageTextFitsTheColumn_data() {
    QTest::addColumn<qlonglong>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("a fifth of a second") << 200LL << "0.2 s";
    QTest::newRow("just below ten seconds") << 9949LL << "9.9 s";
    QTest::newRow("fourteen seconds") << 14'900LL << "14 s";
    QTest::newRow("five minutes") << 300'000LL << "5 min";
    QTest::newRow("three hours") << 10'800'000LL << "3 h";
    QTest::newRow("never below zero") << -5LL << "0.0 s";
}

void TagsPageTest::ageTextFitsTheColumn() {
    QFETCH(qlonglong, ms);
    QFETCH(QString, text);
    QCOMPARE(age_text(ms), text);
}

// A null QString leaves the key out of the file, which is not the same as a blank value. Blanks
// around a value are dropped. A time that is zero, negative or no number falls back to 5.0, and a
// command of blanks only to M_AUTO 100.
void TagsPageTest::tagsAndInventorySettingsAreReadAsWritten_data() {
    QTest::addColumn<QString>("stale_after");
    QTest::addColumn<QString>("start");
    QTest::addColumn<double>("want_stale");
    QTest::addColumn<QString>("want_start");
    QTest::newRow("missing") << QString() << QString() << 5.0 << "M_AUTO 100";
    QTest::newRow("set") << "12"
                         << "M_AUTO 250" << 12.0 << "M_AUTO 250";
    QTest::newRow("fractions and blanks") << " 0.5 "
                                          << "  M_AUTO 50 " << 0.5 << "M_AUTO 50";
    QTest::newRow("zero, and a blank command") << "0"
                                               << "   " << 5.0 << "M_AUTO 100";
    QTest::newRow("not a number") << "soon"
                                  << "M_AUTO 1" << 5.0 << "M_AUTO 1";
    QTest::newRow("negative") << "-3"
                              << "M_AUTO 1" << 5.0 << "M_AUTO 1";
}

void TagsPageTest::tagsAndInventorySettingsAreReadAsWritten() {
    QFETCH(QString, stale_after);
    QFETCH(QString, start);
    QFETCH(double, want_stale);
    QFETCH(QString, want_start);
    QTemporaryDir dir;
    QSettings settings(dir.path() + QStringLiteral("/t.conf"), QSettings::IniFormat);
    if (!stale_after.isNull())
        settings.setValue(QStringLiteral("tags/stale_after"), stale_after);
    if (!start.isNull())
        settings.setValue(QStringLiteral("inventory/start"), start);
    // Writes the values out before the second QSettings object opens the same path and hands them
    // to the functions under test.
    settings.sync();
    QSettings read(dir.path() + QStringLiteral("/t.conf"), QSettings::IniFormat);
    QCOMPARE(read_tags_settings(read).stale_after_s, want_stale);
    QCOMPARE(read_inventory_settings(read).start, want_start);
    // The stop command is not written in any row, so its default is expected in each.
    QCOMPARE(read_inventory_settings(read).stop, QStringLiteral("M_AUTO 0"));
}

void TagsPageTest::startAndStopPutTheConfiguredFramesOnTheWire() {
    remove_settings();
    {
        // The commands are saved, and this settings object closed at the end of the block, before
        // the window is opened.
        const auto settings = open_settings();
        settings->setValue(QStringLiteral("inventory/start"), QStringLiteral("M_AUTO 250"));
        settings->setValue(QStringLiteral("inventory/stop"), QStringLiteral("M_AUTO 0"));
        QVERIFY(save_settings(*settings));
    }
    WindowRig rig;
    QVERIFY(rig.open_on_pty());
    QTest::keyClick(rig.w.get(), Qt::Key_J, Qt::ControlModifier);
    JournalWindow* jw = nullptr;
    // The journal window has no pointer in the rig, so it is looked for among the application's
    // top-level windows after Ctrl+J has opened it.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<JournalWindow*>(top))
            jw = found;
    QVERIFY(jw);
    jw->tabs()->setCurrentIndex(1);
    TagsPage* page = jw->tags_page();
    QVERIFY(!page->start_button()->isEnabled()); // no connection yet
    QVERIFY(!page->stop_button()->isEnabled());

    QVERIFY2(rig.connect_com1(), qPrintable(rig.status().join(" | ")));
    QTRY_VERIFY_WITH_TIMEOUT(page->start_button()->isEnabled(), 2000);
    QVERIFY(page->stop_button()->isEnabled());
    QTest::mouseClick(page->start_button(), Qt::LeftButton);
    // A frame is the byte 1, a colon, an eight-digit number, the command and a semicolon. The hex
    // escape ends at the colon because that is not a hex digit; a digit or a letter from a to f
    // directly after it would be taken into the escape.
    const std::string start = "\x01:00000001 M_AUTO 250;";
    QCOMPARE(at_reader(*rig.peer, start.size(), 2000ms), start);
    // The window's list of sent commands shows the frame without its leading byte.
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend), QStringList{":00000001 M_AUTO 250;"},
                              2000);
    // The reply, so that the next command goes out.
    QVERIFY(rig.peer->write("\r\n:00000001 OK M_AUTO;\r\n"));
    // The caption turning black is the sign that the reply has been taken in. Clicking "Stop"
    // before that would try to send while the first command is still open.
    QTRY_COMPARE_WITH_TIMEOUT(caption(rig.w->SpeedButtonARMSend), QColor(Qt::black), 2000);
    QTest::mouseClick(page->stop_button(), Qt::LeftButton);
    // The frame number goes up by one with each command sent, whichever button it came from.
    const std::string stop = "\x01:00000002 M_AUTO 0;";
    QCOMPARE(at_reader(*rig.peer, stop.size(), 2000ms), stop);
    QTRY_COMPARE_WITH_TIMEOUT(lines(rig.w->MemoARMSend),
                              QStringList({":00000001 M_AUTO 250;", ":00000002 M_AUTO 0;"}), 2000);

    QTest::mouseClick(rig.w->SpeedButtonARM, Qt::LeftButton); // disconnect
    QTRY_VERIFY_WITH_TIMEOUT(!page->start_button()->isEnabled(), 2000);
    QVERIFY(!page->stop_button()->isEnabled());
    // A click while disabled sends nothing.
    QTest::mouseClick(page->start_button(), Qt::LeftButton);
    // Waits 200 ms for even one byte; an empty result means that nothing reached the reader.
    QCOMPARE(at_reader(*rig.peer, 1, 200ms), std::string());
    rig.close();
}

void TagsPageTest::theChartIsSavedAsPngBesideTheCsv_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("png");
    QTest::newRow("a .csv name") << "tags.csv"
                                 << "tags.png";
    QTest::newRow("upper case") << "TAGS.CSV"
                                << "TAGS.png";
    QTest::newRow("no .csv") << "tags"
                             << "tags.png";
}

void TagsPageTest::theChartIsSavedAsPngBesideTheCsv() {
    QFETCH(QString, name);
    QFETCH(QString, png);
    QTemporaryDir dir;
    Journal journal{JournalSettings{false, 0}, QString(), {}};
    JournalWindow* jw = journal.show_window();
    jw->resize(800, 500);
    // The window has to be on screen before the chart is saved, since the image is compared with
    // the chart's size as laid out.
    QVERIFY(QTest::qWaitForWindowExposed(jw));
    jw->tabs()->setCurrentIndex(1);
    journal.add(Log::Rec, {QStringLiteral(":00000001 REC_ID 1 UE004000089025CC1 0001;")});
    // Hands the added line on to the tag table at once, so that the refresh below already finds
    // the tag.
    journal.flush();
    jw->tags_page()->refresh();
    const QString path = dir.path() + QLatin1Char('/') + name;
    QCOMPARE(chart_png_path(path), dir.path() + QLatin1Char('/') + png);
    // The spy is set up before the save begins, so that the signal cannot be missed however early
    // it comes.
    QSignalSpy done(jw, &JournalWindow::saveFinished);
    jw->save_tags(path);
    QVERIFY(done.wait(5000));
    QCOMPARE(done.at(0).at(1).toString(), QString());
    QVERIFY(QFileInfo(path).size() > 0);
    const QImage image(dir.path() + QLatin1Char('/') + png);
    QVERIFY(!image.isNull());
    // The image is in device pixels: on a screen with ratio 2, a chart of 400 by 200 gives an
    // image of 800 by 400.
    QCOMPARE(image.size(), jw->tags_page()->chart()->size() * jw->devicePixelRatio());
    // Owner only, as the CSV.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther;
    // Masks out the owner's bits, so only rights of the group and of others make this fail.
    QCOMPARE(QFileInfo(dir.path() + QLatin1Char('/') + png).permissions() & others,
             QFileDevice::Permissions());
}

TARVEX_TEST_MAIN(TagsPageTest)
#include "tags_page_test.moc"

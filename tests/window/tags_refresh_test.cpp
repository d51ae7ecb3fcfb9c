// How "Tags" keeps up with the time without telling every row: a refresh
// tells the views of the rows named (in runs), the page names the rows in
// view (every row while sorted by reads per second, whose order the time
// changes), a row out of view reads as of the last refresh when it comes
// into view, a batch of reads refreshes the rows in view at once, and the
// summary line gets the room its text needs.

#include <QAbstractItemModel>
#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPoint>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <set>

#include "tests/window/temp_config_main.h"
#include "window/journal/tag_table.h"
#include "window/journal/tags_page.h"

using namespace tarvex;

namespace {

constexpr int64_t kT0 = 1'765'800'000'000;

// The rows (first, last) of the notices in `spy` (of dataChanged) that
// cover the Reads/s column.
QList<QPoint> rate_notices(const QSignalSpy& spy) {
    QList<QPoint> told;
    for (const QList<QVariant>& args : spy) {
        const auto first = args.at(0).value<QModelIndex>();
        const auto last = args.at(1).value<QModelIndex>();
        if (first.column() <= TagTable::ReadsPerSecond && last.column() >= TagTable::ReadsPerSecond)
            told << QPoint(first.row(), last.row());
    }
    return told;
}

// The rows of `model` the notices in `spy` cover in the Reads/s column.
std::set<int> rows_told(const QSignalSpy& spy) {
    std::set<int> rows;
    for (const QPoint& run : rate_notices(spy))
        for (int row = run.x(); row <= run.y(); ++row)
            rows.insert(row);
    return rows;
}

// A tag table on a fake clock and the page over it, shown.
struct PageRig {
    int64_t now = kT0;
    TagTable table{nullptr, [this] { return now; }};
    TagsPage page{table, {}};

    PageRig() {
        page.resize(800, 500);
        page.show();
    }
    // The rows of the view's model now in view.
    std::set<int> rows_in_view() const {
        const QTableView* view = page.view();
        std::set<int> rows;
        const int top = view->rowAt(0);
        int bottom = view->rowAt(view->viewport()->height() - 1);
        if (bottom < 0)
            bottom = view->model()->rowCount() - 1;
        for (int row = top; top >= 0 && row <= bottom; ++row)
            rows.insert(row);
        return rows;
    }
};

// `n` tags T0.. read once each, 10 ms apart from kT0.
std::vector<TagRead> one_read_each(int n) {
    std::vector<TagRead> reads;
    for (int i = 0; i < n; ++i)
        reads.push_back({QStringLiteral("T%1").arg(i), kT0 + 10 * i});
    return reads;
}

} // namespace

class TagsRefreshTest : public QObject {
    Q_OBJECT
private slots:
    void refreshTellsTheNamedRowsInRuns_data();
    void refreshTellsTheNamedRowsInRuns();
    void theRowsInViewAreToldAndTheRestReadAsOfTheRefresh();
    void aBatchOfReadsRefreshesTheRowsInView();
    void sortedByReadsPerSecondTheOrderFollowsTheTime();
    void theSummaryGetsTheRoomItsTextNeeds();
};

void TagsRefreshTest::refreshTellsTheNamedRowsInRuns_data() {
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QList<QPoint>>("runs"); // (first, last)
    QTest::newRow("none") << QList<int>{} << QList<QPoint>{};
    QTest::newRow("one") << QList<int>{3} << QList<QPoint>{{3, 3}};
    QTest::newRow("out of order, repeated, neighbours and rows that are not there")
        << QList<int>{5, 1, 2, 9, 2, 99, -1, 10}
        << QList<QPoint>{{1, 2}, {5, 5}, {9, 9}};
    QTest::newRow("every row") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}
                               << QList<QPoint>{{0, 9}};
}

void TagsRefreshTest::refreshTellsTheNamedRowsInRuns() {
    QFETCH(QList<int>, rows);
    QFETCH(QList<QPoint>, runs);
    int64_t now = kT0;
    TagTable table(nullptr, [&now] { return now; });
    table.add(one_read_each(10));
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    QSignalSpy totals(&table, &TagTable::totalsChanged);
    now = kT0 + 7000;
    table.refresh(std::vector<int>(rows.begin(), rows.end()));
    QCOMPARE(rate_notices(changed), runs);
    // Each run is also told that its staleness may have changed (the UID,
    // count and first seen columns, without their sort value).
    QCOMPARE(changed.size(), 3 * runs.size());
    for (const QList<QVariant>& args : changed) {
        const auto roles = args.at(2).value<QList<int>>();
        if (args.at(0).value<QModelIndex>().column() != TagTable::ReadsPerSecond) {
            QVERIFY(roles.contains(TagTable::StaleRole));
            QVERIFY(!roles.contains(TagTable::SortRole));
        }
    }
    QCOMPARE(totals.size(), 1);
    QCOMPARE(table.now_ms(), kT0 + 7000);
    // A row not told reads as of the refresh all the same: T8, read at
    // kT0 + 80, is stale 6.92 s later.
    QCOMPARE(table.index(8, TagTable::LastSeen).data().toString(), QStringLiteral("6.9 s"));
    QVERIFY(table.index(8, TagTable::Uid).data(TagTable::StaleRole).toBool());
}

void TagsRefreshTest::theRowsInViewAreToldAndTheRestReadAsOfTheRefresh() {
    PageRig rig;
    rig.table.add(one_read_each(300));
    const QAbstractItemModel* shown = rig.page.view()->model();
    QCOMPARE(shown->rowCount(), 300);
    const std::set<int> in_view = rig.rows_in_view();
    QVERIFY(!in_view.empty());
    QVERIFY(in_view.size() < 300); // the table is taller than its view

    QSignalSpy changed(shown, &QAbstractItemModel::dataChanged);
    rig.now = kT0 + 6000;
    rig.page.refresh();
    QCOMPARE(rows_told(changed), in_view);

    // The last row, out of view until now: stale, dimmed and said so, its
    // age as of the refresh.
    rig.page.view()->scrollToBottom();
    const QModelIndex last = shown->index(shown->rowCount() - 1, TagTable::LastSeen);
    QVERIFY(rig.rows_in_view().count(last.row()) == 1);
    QCOMPARE(last.siblingAtColumn(TagTable::Uid).data().toString(), QStringLiteral("T299"));
    QCOMPARE(last.data().toString(), QStringLiteral("3.0 s")); // read at kT0 + 2990
    rig.table.set_stale_after_ms(3000);
    QVERIFY(last.data(TagTable::StaleRole).toBool());
    QCOMPARE(last.data(Qt::ForegroundRole).value<QColor>(),
             QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text));
    QCOMPARE(last.data(Qt::AccessibleTextRole).toString(), QStringLiteral("3.0 s, stale"));
    QCOMPARE(last.data(Qt::AccessibleDescriptionRole).toString(),
             QStringLiteral("Stale: not seen for 3.0 s"));
}

void TagsRefreshTest::aBatchOfReadsRefreshesTheRowsInView() {
    PageRig rig;
    rig.table.add(one_read_each(300));
    rig.page.view()->scrollToBottom();
    const QAbstractItemModel* shown = rig.page.view()->model();
    QSignalSpy changed(shown, &QAbstractItemModel::dataChanged);
    // A read of the first tag only; the rows in view (the last ones) learn
    // of the new time with it, without a refresh of the page's own.
    rig.now = kT0 + 8000;
    rig.table.add({{QStringLiteral("T0"), kT0 + 8000}});
    const std::set<int> in_view = rig.rows_in_view();
    QVERIFY(!in_view.empty());
    QVERIFY(in_view.count(0) == 0);
    const std::set<int> told = rows_told(changed);
    for (const int row : in_view)
        QVERIFY2(told.count(row) == 1, qPrintable(QString::number(row)));
    QCOMPARE(shown->index(shown->rowCount() - 1, TagTable::LastSeen).data().toString(),
             QStringLiteral("5.0 s"));
}

void TagsRefreshTest::sortedByReadsPerSecondTheOrderFollowsTheTime() {
    PageRig rig;
    QTableView* view = rig.page.view();
    view->sortByColumn(TagTable::ReadsPerSecond, Qt::DescendingOrder);
    const QAbstractItemModel* shown = view->model();
    // 80 tags, each read at a pace of its own for a while of its own
    // within the first 15 s; batches every 500 ms, then refreshes only,
    // until 30 s. Rates rise and fall: the order changes over time.
    const auto reads_of = [](int tag, int64_t from, int64_t to) {
        std::vector<TagRead> reads;
        const int64_t every = 50 * (tag % 9 + 1);
        const int64_t start = (tag * 733) % 9000;
        const int64_t stop = start + 1000 * (tag % 6 + 1);
        for (int64_t at = start; at <= stop; at += every)
            if (at >= from && at < to)
                reads.push_back({QStringLiteral("T%1").arg(tag), kT0 + at});
        return reads;
    };
    QStringList first_order;
    bool reordered = false;
    for (int64_t t = 500; t <= 30'000; t += 500) {
        std::vector<TagRead> batch;
        for (int tag = 0; tag < 80; ++tag)
            for (const TagRead& r : reads_of(tag, t - 500, t))
                batch.push_back(r);
        std::sort(batch.begin(), batch.end(),
                  [](const TagRead& a, const TagRead& b) { return a.ms < b.ms; });
        rig.now = kT0 + t;
        if (!batch.empty())
            rig.table.add(batch);
        rig.page.refresh();
        QStringList order;
        double before = 1e300;
        for (int row = 0; row < shown->rowCount(); ++row) {
            const QModelIndex rate = shown->index(row, TagTable::ReadsPerSecond);
            const double value = rate.data(TagTable::SortRole).toDouble();
            QVERIFY2(value <= before, qPrintable(QStringLiteral("at %1 ms, row %2: %3 after %4")
                                                     .arg(t)
                                                     .arg(row)
                                                     .arg(value)
                                                     .arg(before)));
            before = value;
            order << rate.siblingAtColumn(TagTable::Uid).data().toString();
        }
        if (t == 15'000)
            first_order = order;
        else if (t > 15'000 && order != first_order)
            reordered = true; // by the time alone: no reads since 15 s
    }
    QVERIFY(reordered);
}

void TagsRefreshTest::theSummaryGetsTheRoomItsTextNeeds() {
    PageRig rig;
    rig.page.resize(rig.page.minimumSizeHint());
    QVERIFY(QTest::qWaitForWindowExposed(&rig.page));
    const QLabel* totals = rig.page.totals();
    const int before = totals->width();
    // 20,000 tags read over more than an hour: a longer summary line.
    std::vector<TagRead> reads;
    for (int i = 0; i < 20'000; ++i)
        reads.push_back({QStringLiteral("T%1").arg(i), kT0 + int64_t{i} * 200});
    rig.now = kT0 + 20'000 * 200;
    rig.table.add(reads);
    rig.page.refresh();
    QVERIFY(totals->text().contains(QStringLiteral("Elapsed: 1:06:")));
    QTRY_VERIFY_WITH_TIMEOUT(totals->width() >=
                                 totals->fontMetrics().horizontalAdvance(totals->text()),
                             10000);
    QVERIFY(totals->width() > before);
}

TARVEX_TEST_MAIN(TagsRefreshTest)
#include "tags_refresh_test.moc"

/*
 * Builds the "Tags" page and keeps its table, summary line and chart in step with a tag table
 * owned elsewhere. The view looks at the table through a sorting proxy, so row numbers from the
 * view have to be mapped before they are used on the table. A timer and the table's own signals
 * both lead to tick(), which has the table take a new time, restarts the timer and at intervals
 * adds a chart point. The summary follows from the table's totalsChanged. Timer refreshes need the
 * page visible and attached; detaching swaps the proxy for an empty model, and code that maps view
 * indexes checks attached_ first.
 */
#include "window/journal/tags_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <vector>

#include "window/journal/rate_chart.h"
#include "window/journal/tag_find.h"
#include "window/journal/tag_table.h"
#include "window/journal/widget_helpers.h"

namespace tarvex {

namespace {


// The records of `csv` (RFC 4180: a CRLF outside quotes ends one), each with
// its CRLF.
QList<QByteArray> csv_records(const QByteArray& csv) {
    // Splits by tracking whether the scan is inside quotes. A doubled quote flips the state twice
    // and so leaves it as it was, which is why no case for escaped quotes is needed.
    QList<QByteArray> records;
    bool quoted = false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < csv.size(); ++i) {
        if (csv[i] == '"')
            quoted = !quoted;
        else if (!quoted && csv[i] == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') {
            // The record keeps its CRLF, so records can later be joined in another order with
            // nothing put between them.
            records << csv.mid(start, i + 2 - start);
            // Steps onto the LF, which the loop's own increment then passes. For "ab", CR, LF,
            // "cd" the CR is at 2: the record is bytes 0 to 3, i becomes 3 and the next record
            // starts at 4.
            start = ++i + 1;
        }
    }
    // A last record without a line end is kept too; text that ends in CRLF leaves start at the
    // size and adds no empty record.
    if (start < csv.size())
        records << csv.mid(start);
    return records;
}

// Holds the summary line without a layout: the line's text changes with
// every refresh, and a label in the page's layout would have the page, and
// the tabs around it, laid out and painted whole each time. The page lays
// the holder out anew only when the text no longer fits.
class SummaryHolder : public QWidget {
public:
    SummaryHolder(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
        // The holder becomes the label's parent, so the label moves, hides and is deleted with it.
        label_->setParent(this);
    }
    // The hints are the label's own, so that the page's layout gives the holder the room the text
    // needs when it next asks.
    QSize sizeHint() const override { return label_->sizeHint(); }
    QSize minimumSizeHint() const override { return label_->minimumSizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // There is no layout inside the holder, so the label has to be fitted to it by hand at
        // each resize.
        label_->setGeometry(rect());
    }

private:
    QLabel* label_;
};

} // namespace

// Whole seconds, rounded down, with negative times shown as 0:00. 3723000 ms gives s = 3723: 3723
// / 3600 = 1, 3723 / 60 % 60 = 2 and 3723 % 60 = 3, so "1:02:03". Below an hour the minutes are
// not padded.
QString elapsed_text(int64_t ms) {
    const int64_t s = std::max<int64_t>(0, ms) / 1000;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The blank model gets the table's column count and no rows, so swapping it in keeps the header's
// sections. The chart is made late in the body: nothing called before that may touch chart_,
// though the lambdas may, as they run on later events.
TagsPage::TagsPage(TagTable& tags, UidChosen uid_chosen, QWidget* parent)
    : QWidget(parent), tags_(tags), uid_chosen_(std::move(uid_chosen)),
      blank_(0, TagTable::ColumnCount) {
    setObjectName(QStringLiteral("TabSheetJournalTags"));

    totals_ = new QLabel(this);
    totals_->setObjectName(QStringLiteral("LabelJournalTotals"));
    totals_place_ = new SummaryHolder(totals_, this);
    describe(totals_, QStringLiteral("Summary"),
             QStringLiteral("Distinct tags, reads, reads per second now, elapsed"));

    start_ = new QPushButton(QStringLiteral("&Start"), this);
    start_->setObjectName(QStringLiteral("ButtonJournalInventoryStart"));
    stop_ = new QPushButton(QStringLiteral("St&op"), this);
    stop_->setObjectName(QStringLiteral("ButtonJournalInventoryStop"));
    // Gives the buttons their texts with an empty sender; until set_inventory() is called with a
    // real one, a click does nothing.
    set_inventory(QStringLiteral("M_AUTO 100"), QStringLiteral("M_AUTO 0"), {});
    set_connected(false);
    // The command is read from the member at the click, so a later set_inventory() takes effect
    // without connecting again.
    connect(start_, &QPushButton::clicked, this, [this] {
        if (send_)
            send_(start_command_);
    });
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (send_)
            send_(stop_command_);
    });
    clear_ = new QPushButton(QStringLiteral("&Clear"), this);
    clear_->setObjectName(QStringLiteral("ButtonJournalClearTags"));
    describe(clear_, QStringLiteral("Clear"), QStringLiteral("Forget every tag and read"));
    connect(clear_, &QPushButton::clicked, this, [this] {
        // Clearing the table brings the summary up to date through totalsChanged. The chart is not
        // connected to the table and has to be emptied separately; its clock runs on.
        tags_.clear();
        chart_->clear_points();
    });

    auto* find_label = new QLabel(QStringLiteral("Fin&d UID:"), this);
    find_ = new QLineEdit(this);
    find_->setObjectName(QStringLiteral("EditJournalTagFind"));
    find_->setClearButtonEnabled(true);
    find_->setPlaceholderText(QStringLiteral("E0 04 00 00 B7 FD 0B 63 or UE0040000B7FD0B63"));
    find_label->setBuddy(find_);
    describe(find_, QStringLiteral("Find UID"),
             QStringLiteral("A UID as the UID box shows it, or as a REC_ID reply carries it; "
                            "Enter selects the next tag that has it"));
    connect(find_, &QLineEdit::returnPressed, this, [this] { find_tag(true); });
    next_ = new QPushButton(QStringLiteral("N&ext"), this);
    next_->setObjectName(QStringLiteral("ButtonJournalTagFindNext"));
    describe(next_, QStringLiteral("Find next UID"),
             QStringLiteral("Select the next tag with the UID (F3)"));
    connect(next_, &QPushButton::clicked, this, [this] { find_tag(true); });
    find_note_ = new QLabel(this);
    find_note_->setObjectName(QStringLiteral("LabelJournalTagFindNote"));
    describe(find_note_, QStringLiteral("Find UID result"), QString());

    sorted_.setSourceModel(&tags_);
    // Sorting goes by the raw values. By the displayed text, an age of "14 s" would come before "2
    // s".
    sorted_.setSortRole(TagTable::SortRole);
    // The proxy sorts again when the table reports changed rows, so rows whose sort value changed
    // must be reported or they stay in their old place.
    sorted_.setDynamicSortFilter(true);
    view_ = new QTableView(this);
    view_->setObjectName(QStringLiteral("TableJournalTags"));
    describe(view_, QStringLiteral("Tags"),
             QStringLiteral("UID, count, reads per second, time since last seen and first seen "
                            "of each tag; stale tags are dimmed; double click or Enter puts the "
                            "UID into the UID box"));
    // Uniform rows: one text line each, no row numbers, whole rows selected.
    view_->verticalHeader()->setVisible(false);
    // A fixed height spares the view from measuring the contents of rows.
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 4);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setWordWrap(false);
    view_->setTabKeyNavigation(false); // Tab leaves the table
    view_->horizontalHeader()->setHighlightSections(false);
    view_->setModel(&sorted_);
    // Enabling sorting sorts at once by whatever the header indicates, so the wanted first order,
    // highest count on top, is set after it.
    view_->setSortingEnabled(true);
    view_->sortByColumn(TagTable::Count, Qt::DescendingOrder);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Widths are measured from sample texts in the view's own font, so they follow the font size.
    const QFontMetrics metrics = view_->fontMetrics();
    view_->setColumnWidth(
        TagTable::Uid, metrics.horizontalAdvance(QStringLiteral("E0 04 00 00 C2 65 6D 01")) + 24);
    view_->setColumnWidth(TagTable::Count, metrics.horizontalAdvance(QStringLiteral("0000000000")));
    const int stamp =
        metrics.horizontalAdvance(QStringLiteral("2026-12-15T09:00:30.123+01:00")) + 16;
    view_->setColumnWidth(TagTable::FirstSeen, stamp);
    const int number = metrics.horizontalAdvance(QStringLiteral("Last seen")) + 24;
    view_->setColumnWidth(TagTable::ReadsPerSecond, number);
    view_->setColumnWidth(TagTable::LastSeen, number);
    // FirstSeen is the last column and takes the width the others leave.
    view_->horizontalHeader()->setStretchLastSection(true);
    // The index given is the proxy's and may be in any column: it is mapped to the table and moved
    // to the UID column. While detached it would belong to the blank model, which the proxy cannot
    // map.
    connect(view_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        if (!attached_)
            return;
        const QModelIndex uid = sorted_.mapToSource(index).siblingAtColumn(TagTable::Uid);
        if (uid.isValid() && uid_chosen_)
            uid_chosen_(uid.data().toString());
    });
    connect(&tags_, &TagTable::totalsChanged, this, &TagsPage::update_totals);
    connect(&tags_, &TagTable::readsAdded, this, &TagsPage::reads_added);
    // The table may already hold reads from before the page was made.
    update_totals();

    chart_ = new RateChart(this);
    chart_->setMinimumHeight(220);
    // Started before the first chart point can be added, since every point's time is read from it.
    chart_clock_.start();
    refresh_timer_.setInterval(kRefreshMs);
    connect(&refresh_timer_, &QTimer::timeout, this, [this] { tick(kRefreshMs); });

    auto* top = new QHBoxLayout;
    top->addWidget(find_label);
    top->addWidget(find_, 2);
    top->addWidget(next_);
    top->addSpacing(12);
    top->addWidget(start_);
    top->addWidget(stop_);
    auto* summary = new QHBoxLayout;
    // The holder, not the label, goes into the layout and takes the spare width, which makes it
    // rare for the text to outgrow it.
    summary->addWidget(totals_place_, 1);
    summary->addWidget(clear_);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("SplitterJournalTags"));
    split->addWidget(view_);
    split->addWidget(chart_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(find_note_);
    layout->addLayout(summary);
    layout->addWidget(split, 1);
}

void TagsPage::set_inventory(const QString& start, const QString& stop, Send send) {
    // Both commands and the sender are replaced together; an empty `send` leaves the buttons
    // without effect.
    start_command_ = start;
    stop_command_ = stop;
    send_ = std::move(send);
    describe(start_, QStringLiteral("Start inventory"),
             QStringLiteral("Send %1 through the open connection").arg(start));
    // The tooltip is copied from the description just set, so the two cannot differ; describe()
    // has to come first.
    start_->setToolTip(start_->accessibleDescription());
    describe(stop_, QStringLiteral("Stop inventory"),
             QStringLiteral("Send %1 through the open connection").arg(stop));
    stop_->setToolTip(stop_->accessibleDescription());
}

void TagsPage::set_connected(bool open) {
    start_->setEnabled(open);
    stop_->setEnabled(open);
}

void TagsPage::set_stale_after(double seconds) {
    // Fractions of a millisecond are cut off: 2.5 s gives 2500 ms, 1.2345 s gives 1234 ms.
    tags_.set_stale_after_ms(static_cast<int64_t>(seconds * 1000));
}

void TagsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    update_refreshing();
    // Rates and ages stood still while the page was hidden; this brings them up to now without
    // waiting for the first timeout. A detached page has no running timer and is left alone.
    if (refresh_timer_.isActive())
        refresh();
}

void TagsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    update_refreshing();
}

void TagsPage::update_refreshing() {
    // The one place that decides whether the timer runs. It reads attached_ and the visibility, so
    // it has to be called after either has changed.
    if (attached_ && isVisible())
        refresh_timer_.start();
    else
        refresh_timer_.stop();
}

void TagsPage::tick(int next_ms) {
    // The table takes the new time first, because a chart point is computed at the table's last
    // refresh.
    refresh_table();
    // The next refresh `next_ms` from now, unless reads come first.
    refresh_timer_.start(next_ms);
    // With kChartEvery at 2, the 2nd, 4th and 6th ticks add a point: about one a second at 500 ms
    // a tick.
    if (++ticks_ % kChartEvery == 0)
        add_chart_point();
}

// While batches come every 500 ms, each restarts the timer at 600 ms and it never runs out. Once
// they stop, it fires after 600 ms and goes on at 500 ms.
void TagsPage::reads_added() {
    // The rows in view are repainted for the new reads: their rates and
    // ages go with them, in the same paint.
    if (!refresh_timer_.isActive())
        return;
    // New rows have the view lay itself out after this turn of the event
    // loop, and paint again: it does so now, once with the rest.
    view_->doItemsLayout();
    // The next batch comes kRefreshMs after the first read since this one:
    // the clock's refresh waits a little longer.
    tick(kRefreshMs + kBatchSlackMs);
}

void TagsPage::refresh() {
    refresh_table();
    add_chart_point();
    // Counting starts over, so the next chart point comes a full kChartEvery ticks after this one
    // and not right behind it.
    ticks_ = 0;
}

void TagsPage::refresh_table() {
    // Sorted by reads per second, the time changes the order: every row is
    // told. Otherwise the rows in view (the view asks for any other row as
    // it is when it comes into view).
    if (sorted_.sortColumn() == TagTable::ReadsPerSecond) {
        tags_.refresh(); // ages and rates, then the summary through totalsChanged
        return;
    }
    std::vector<int> rows;
    // rowAt() gives -1 when there is no row at that height. That is so for an empty table and for
    // the blank model while detached, and then no index is mapped.
    const int top = view_->rowAt(0);
    if (top >= 0) {
        int bottom = view_->rowAt(view_->viewport()->height() - 1);
        // The rows end above the bottom of the view: with 3 rows in a tall view, bottom becomes 2.
        if (bottom < 0)
            bottom = sorted_.rowCount() - 1;
        for (int row = top; row <= bottom; ++row)
            rows.push_back(sorted_.mapToSource(sorted_.index(row, 0)).row());
    }
    // Called with an empty list too, so that the time and the summary move on even if no row is in
    // view.
    tags_.refresh(std::move(rows));
}

void TagsPage::add_chart_point() {
    // The values are those at the table's last refresh, so refresh_table() has to run before this.
    const record::RateSnapshot now = tags_.snapshot();
    chart_->add_point(chart_clock_.elapsed(), now.reads_per_s_1s, now.distinct);
}

void TagsPage::update_totals() {
    if (!attached_)
        return; // brought up to date when shown
    const record::RateSnapshot now = tags_.snapshot();
    const QString text =
        QStringLiteral("Distinct tags: %1    Reads: %2    Reads/s: %3    Elapsed: %4")
            .arg(tags_.distinct())
            .arg(tags_.reads())
            .arg(QString::fromStdString(record::decimal_text(now.reads_per_s_1s)))
            .arg(elapsed_text(now.elapsed_ms));
    // Most calls may find the same text; returning here spares a repaint and a change announced to
    // a screen reader.
    if (text == totals_->text())
        return;
    totals_->setText(text);
    totals_->setAccessibleDescription(text);
    if (totals_->fontMetrics().horizontalAdvance(text) > totals_->contentsRect().width())
        totals_place_->updateGeometry(); // the text outgrew its place
}

void TagsPage::set_attached(bool on) {
    if (on == attached_)
        return;
    // Set before the calls below, since update_refreshing() and update_totals() both read it.
    attached_ = on;
    update_refreshing();
    if (!on) {
        // The stand-in has the same columns: the widths stay.
        set_view_model(view_, &blank_);
        // The view has already left the proxy, so it does not have to follow the proxy losing its
        // rows.
        sorted_.setSourceModel(nullptr);
        return;
    }
    // The reverse order of detaching: the proxy has its rows again before the view sees it.
    sorted_.setSourceModel(&tags_);
    set_view_model(view_, &sorted_);
    const QHeaderView* header = view_->horizontalHeader();
    // The header kept its sort indicator while detached; the order is applied anew from it.
    view_->sortByColumn(header->sortIndicatorSection(), header->sortIndicatorOrder());
    update_totals();
}

bool TagsPage::find_tag(bool forward) {
    const QString key = tag_find_key(find_->text());
    // While detached, the view's current index belongs to the blank model, so the search is
    // treated as having no rows.
    const int rows = attached_ ? sorted_.rowCount() : 0;
    if (key.isEmpty() || rows == 0) {
        find_note_->clear();
        return false;
    }
    const QModelIndex current = view_->currentIndex();
    // Without a current row the start lies just outside the table: -1 makes the first step forward
    // row 0, and `rows` makes the first step back the last row.
    int row = current.isValid() ? current.row() : (forward ? -1 : rows);
    // One full round that ends on the current row, so a sole match that is already selected is
    // still found. With 5 rows and row 3 current, the order is 4, 0, 1, 2, 3.
    for (int step = 0; step < rows; ++step) {
        row = forward ? (row + 1) % rows : (row - 1 + rows) % rows;
        const QModelIndex at = sorted_.index(row, TagTable::Uid);
        if (!tag_matches(at.data().toString(), key))
            continue;
        // The current index is where the next search sets out from; selecting and scrolling alone
        // would not move the search on.
        view_->setCurrentIndex(at);
        view_->selectRow(row);
        view_->scrollTo(at);
        find_note_->clear();
        return true;
    }
    set_note(find_note_, QStringLiteral("No tag with “%1”").arg(find_->text().trimmed()));
    return false;
}

QByteArray TagsPage::csv_in_order_shown() const {
    // The CSV is reckoned at the clock's time now, while the order is that of the view, so its
    // rates can be slightly newer than those the rows were sorted by.
    const QList<QByteArray> records = csv_records(tags_.to_csv());
    // The header, then the tags in the order shown; the table's CSV holds
    // them in the table's order, one record each.
    if (!attached_ || records.size() != tags_.rowCount() + 1)
        return tags_.to_csv();
    QByteArray bytes = records.value(0);
    // Record 0 is the header, so table row r is record r + 1: if the first row shown is table row
    // 7, records[8] comes first. The size check above keeps this index in range.
    for (int row = 0; row < sorted_.rowCount(); ++row)
        bytes += records[sorted_.mapToSource(sorted_.index(row, 0)).row() + 1];
    return bytes;
}

} // namespace tarvex

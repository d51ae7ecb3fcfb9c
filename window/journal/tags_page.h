#pragma once
// The journal window's "Tags" page: find a UID, "Start" and "Stop" of an
// inventory, the summary (distinct tags, reads, reads per second now,
// elapsed), "Clear", the table of distinct tags (sortable; a double click
// hands the UID on; stale tags dimmed) and the chart of the last minute.
// While the window is hidden the page's view is detached from the tag
// table and nothing is refreshed; while shown, rates, ages and the summary
// are refreshed twice a second (with each batch of reads, or by the clock
// when none came) and the chart once; only the rows in view are told,
// unless the rows are sorted by reads per second.

#include <QByteArray>
#include <QElapsedTimer>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimer>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tarvex {

class RateChart;
class TagTable;

class TagsPage : public QWidget {
    Q_OBJECT
public:
    // Called with a UID when a row is double-clicked (activated).
    using UidChosen = std::function<void(const QString& uid)>;
    // Sends a command through the open connection, as the command box would.
    using Send = std::function<void(const QString& command)>;
    // How often rates, ages and the summary are refreshed while shown: with
    // each batch of reads the journal hands the table (kRefreshMs apart while
    // the window is shown), or kRefreshMs after the last refresh when none
    // came; the chart takes a point every kChartEvery refreshes.
    static constexpr int kRefreshMs = 500;
    static constexpr int kBatchSlackMs = 100;
    static constexpr int kChartEvery = 2;
    // Shows `tags`, which must outlive the page.
    TagsPage(TagTable& tags, UidChosen uid_chosen, QWidget* parent = nullptr);

    // Selects the next (or previous) row, in the order shown, from the
    // current one and around the end, whose UID holds what the find box
    // names (either UID form, see tag_find_key()). Returns whether one was
    // found.
    bool find_tag(bool forward);
    // Attaches the view to the tag table (true) or to a blank stand-in with
    // the same columns (false), keeping the sort.
    void set_attached(bool on);
    bool attached() const { return attached_; }

    // The commands of "Start" and "Stop", and how they are sent.
    void set_inventory(const QString& start, const QString& stop, Send send);
    // "Start" and "Stop" are enabled while a connection is open.
    void set_connected(bool open);
    // Tags without a read for `seconds` are stale.
    void set_stale_after(double seconds);
    // Refreshes rates, ages, the summary and adds a point to the chart now
    // (the timer does this while the page is shown, see kRefreshMs).
    void refresh();
    // The table as CSV with the rows in the order shown (in the order first
    // seen while detached).
    QByteArray csv_in_order_shown() const;

    QLineEdit* find_box() const { return find_; }
    QPushButton* find_next_button() const { return next_; }
    QPushButton* clear_button() const { return clear_; }
    QTableView* view() const { return view_; }
    QLabel* totals() const { return totals_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    RateChart* chart() const { return chart_; }

private:
    void update_totals();
    void update_refreshing();
    // Refreshes the table (and every kChartEvery-th time the chart); the
    // next refresh comes `next_ms` later unless reads come first.
    void tick(int next_ms);
    // New reads came (the table's readsAdded).
    void reads_added();
    // Rates, ages and the summary as of now (see TagTable::refresh).
    void refresh_table();
    void add_chart_point();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TagTable& tags_;
    UidChosen uid_chosen_;
    QSortFilterProxyModel sorted_;
    QStandardItemModel blank_; // the stand-in while detached
    bool attached_ = true;
    Send send_;
    QString start_command_;
    QString stop_command_;
    QTimer refresh_timer_;
    int ticks_ = 0;
    QElapsedTimer chart_clock_; // the chart's steady time

    QLabel* totals_ = nullptr;
    QWidget* totals_place_ = nullptr; // holds totals_, see SummaryHolder
    QLineEdit* find_ = nullptr;
    QPushButton* next_ = nullptr;
    QLabel* find_note_ = nullptr;
    QPushButton* clear_ = nullptr;
    QTableView* view_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    RateChart* chart_ = nullptr;
};

// "0:07", "12:30", "1:02:03": a session's elapsed time.
QString elapsed_text(int64_t ms);

} // namespace tarvex

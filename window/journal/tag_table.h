#pragma once
// The journal window's "Tags": one row per distinct UID read from REC_ID
// replies (the UID text the UID box receives), with how often, its reads
// per second, how long ago it was last seen and when it was first seen: a
// table model over record/'s tag tally. Rates and ages are those of the
// last refresh() (or add/clear); a tag not seen for the stale time is drawn
// dimmed and said to be stale to a screen reader.

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "record/tag_tally.h"

namespace tarvex {

// The UID text of a received REC_ID line, exactly as the UID box gets it
// (the link's rule); nothing for any other line. The one place that knows
// the link's string type.
std::optional<QString> reply_uid(const QString& line);

// One read of a tag: its UID text and when (ms since the epoch).
struct TagRead {
    QString uid;
    int64_t ms = 0;
};

class TagTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Uid, Count, ReadsPerSecond, LastSeen, FirstSeen, ColumnCount };
    // Role of the value a column sorts by: the UID text, the count, the
    // reads per second, the time in ms since the epoch (LastSeen: of the
    // last read, so that the youngest age sorts last in ascending order).
    static constexpr int SortRole = Qt::UserRole;
    // Role holding true for a row whose tag is stale.
    static constexpr int StaleRole = Qt::UserRole + 1;
    // ms since the epoch, now.
    using WallClock = std::function<int64_t()>;

    // `clock` gives the time ages and rates are reckoned at (default: the
    // system clock).
    explicit TagTable(QObject* parent = nullptr, WallClock clock = {});

    // Takes the time from the clock and tells the views that the rates and
    // ages of every row changed (the totals too).
    void refresh();
    // The same, telling the views of the rows `rows` only (any order; rows
    // out of range are left out). The other rows change all the same: a
    // view asking for them gets them as of the new time. For a view that
    // shows a few rows of many and whose order the time does not change.
    void refresh(std::vector<int> rows);
    // Reads reach the table in batches up to `ms` apart (the journal's
    // hand-over): until that long after the last batch, refresh() reckons
    // at the batch's time, so that reads still on their way do not show as
    // a drop of the rate. Default 0: always at the clock's time.
    void set_batch_gap_ms(int64_t ms) { batch_gap_ms_ = std::max<int64_t>(0, ms); }
    // Tags without a read for `ms` or more are stale (default 5000).
    void set_stale_after_ms(int64_t ms);
    int64_t stale_after_ms() const { return stale_after_ms_; }
    // Whether the tag of `row` is stale at the last refresh.
    bool stale(int row) const;
    // The time of the last refresh (or add, or clear), ms since the epoch.
    int64_t now_ms() const { return now_ms_; }
    // The session's totals and rates at now_ms().
    record::RateSnapshot snapshot() const { return tally_.rates().snapshot(now_ms_); }

    // Counts `reads`, in order; empty UIDs are not tags and are skipped. New
    // UIDs become rows at the end in one insertion; the changed rows are
    // reported at once.
    void add(const std::vector<TagRead>& reads);
    // Forgets every tag and read.
    void clear();

    // Distinct tags, and reads of them all.
    int distinct() const { return static_cast<int>(tally_.distinct()); }
    uint64_t reads() const { return tally_.reads(); }
    // The read count of `uid`; 0 for a UID never seen.
    uint64_t count(const QString& uid) const;

    // The table as CSV (RFC 4180: CRLF line ends, a field with a comma,
    // quote or line break in quotes, quotes doubled; a field beginning with
    // "=", "+", "-", "@", a tab or a CR gets a leading "'"): the header
    // uid,count,first_seen,last_seen,reads_per_s,age_s and one record per
    // tag, in the order first seen, times as in the journal, rates and ages
    // at the clock's time now.
    QByteArray to_csv() const;
    // The rows (row i of the model is tally().rows()[i]), for CSV in
    // another order (record::tags_csv).
    const record::TagTally& tally() const { return tally_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    // The totals changed (after add or clear).
    void totalsChanged();
    // add() counted reads (after the views were told of them).
    void readsAdded();

private:
    // Takes the time from the clock (see set_batch_gap_ms).
    void take_time();
    // Tells the views that the rates, ages and staleness of the rows
    // `first`..`last` changed.
    void announce_time(int first, int last);

    record::TagTally tally_;
    std::size_t shown_rows_ = 0; // rows the views have been told of
    WallClock clock_;
    int64_t now_ms_ = 0;
    int64_t last_batch_ms_ = 0; // clock time of the last add() that counted reads
    int64_t batch_gap_ms_ = 0;
    int64_t stale_after_ms_ = 5000;
};

// An age for the "Last seen" column: "0.2 s" below 10 s, "14 s" below two
// minutes, "5 min" below two hours, else "3 h".
QString age_text(int64_t ms);

} // namespace tarvex

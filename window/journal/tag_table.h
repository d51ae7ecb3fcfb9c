#pragma once
// The journal window's "Tags": one row per distinct UID read from REC_ID
// replies (the UID text the UID box receives), with how often and when it
// was first and last seen: a table model over record/'s tag tally.

#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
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
    enum Column { Uid, Count, FirstSeen, LastSeen, ColumnCount };
    // Role of the value a column sorts by: the UID text, the count, the
    // time in ms since the epoch.
    static constexpr int SortRole = Qt::UserRole;

    explicit TagTable(QObject* parent = nullptr);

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
    // uid,count,first_seen,last_seen and one record per tag, in the order
    // first seen, times as in the journal.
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

private:
    record::TagTally tally_;
    std::size_t shown_rows_ = 0; // rows the views have been told of
};

} // namespace tarvex

/*
 * Keeps a table of tags, one row per distinct UID, with a read count and the first and last read
 * times, and serves it to Qt views and as CSV. Batches of reads enter through add(), which finds a
 * UID's row in a hash and either updates that row or appends one. The row vector, the hash and the
 * running total must change together, because the hash stores positions in the vector. Rows are
 * only appended or cleared all at once, so a stored position stays valid until clear().
 */
#include "window/tag_table.h"

#include <climits>

#include "link/reply_lines.h"
#include "window/journal_line.h"

namespace tarvex {

// Latin-1 maps each character to one byte and back, so byte values survive the trip through the
// std::string parser. A line without a UID gives nullopt.
std::optional<QString> reply_uid(const QString& line) {
    // A reply line's characters are its bytes (U+0000..U+00FF).
    const std::optional<std::string> uid = rec_id_uid(line.toLatin1().toStdString());
    if (!uid)
        return std::nullopt;
    return QString::fromLatin1(uid->data(), static_cast<qsizetype>(uid->size()));
}

namespace {

QByteArray csv_field(const QString& text) {
    QByteArray field = text.toUtf8();
    // A comma, quote or line break would split the field, so such text is wrapped in quotes with
    // inner quotes doubled: a"b becomes "a""b".
    if (field.contains(',') || field.contains('"') || field.contains('\r') ||
        field.contains('\n')) {
        field.replace("\"", "\"\"");
        field = '"' + field + '"';
    }
    return field;
}

} // namespace

TagTable::TagTable(QObject* parent) : QAbstractTableModel(parent) {}

// Existing rows are updated in place while new tags collect in `fresh`, so a batch causes at most
// one dataChanged and one row insertion. Reads with an empty UID are skipped and not counted.
void TagTable::add(const std::vector<TagRead>& reads) {
    int first_changed = INT_MAX;
    int last_changed = -1;
    std::vector<Tag> fresh;
    uint64_t counted = 0;
    for (const auto& [uid, ms] : reads) {
        if (uid.isEmpty())
            continue;
        ++counted;
        const auto known = row_of_.constFind(uid);
        if (known != row_of_.cend()) {
            const int row = *known;
            if (row < static_cast<int>(rows_.size())) {
                Tag& tag = rows_[static_cast<std::size_t>(row)];
                ++tag.count;
                tag.last = ms;
                first_changed = std::min(first_changed, row);
                last_changed = std::max(last_changed, row);
            } else {
                // The UID first appeared earlier in this same batch. With 3 stored rows, the
                // second new tag was given row 4, so it sits at fresh[4 - 3], index 1.
                Tag& tag = fresh[static_cast<std::size_t>(row) - rows_.size()];
                ++tag.count;
                tag.last = ms;
            }
            continue;
        }
        // The future row number is recorded now so that a repeat later in the batch finds this
        // entry instead of adding a duplicate.
        row_of_.insert(uid, static_cast<int>(rows_.size() + fresh.size()));
        fresh.push_back({uid, 1, ms, ms});
    }
    if (counted == 0)
        return;
    reads_ += counted;
    // One range spans the lowest to the highest changed row, and may include unchanged rows
    // between them.
    if (last_changed >= 0)
        emit dataChanged(index(first_changed, Count), index(last_changed, LastSeen));
    if (!fresh.empty()) {
        const int first = static_cast<int>(rows_.size());
        // Qt takes an inclusive last row, hence the -1, and needs this call before the vector
        // grows.
        beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
        for (Tag& tag : fresh)
            rows_.push_back(std::move(tag));
        endInsertRows();
    }
    emit totalsChanged();
}

void TagTable::clear() {
    beginResetModel();
    rows_.clear();
    row_of_.clear();
    reads_ = 0;
    endResetModel();
    emit totalsChanged();
}

// An unknown UID counts as 0.
uint64_t TagTable::count(const QString& uid) const {
    const auto row = row_of_.constFind(uid);
    return row == row_of_.cend() ? 0 : rows_[static_cast<std::size_t>(*row)].count;
}

QByteArray TagTable::to_csv() const {
    QByteArray csv = "uid,count,first_seen,last_seen\r\n";
    for (const Tag& tag : rows_) {
        csv += csv_field(tag.uid) + ',' + QByteArray::number(tag.count) + ',' +
               csv_field(journal_stamp(tag.first)) + ',' + csv_field(journal_stamp(tag.last)) +
               "\r\n";
    }
    return csv;
}

// A valid parent means a child of a cell; a flat table has none.
int TagTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TagTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Tag& tag = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case Uid:
            return tag.uid;
        case Count:
            return QString::number(tag.count);
        case FirstSeen:
            return journal_stamp(tag.first);
        case LastSeen:
            return journal_stamp(tag.last);
        default:
            return {};
        }
    }
    // Sorting gets raw numbers, since as text "10" would come before "9".
    if (role == SortRole) {
        switch (index.column()) {
        case Uid:
            return tag.uid;
        case Count:
            return QVariant::fromValue<qulonglong>(tag.count);
        case FirstSeen:
            return QVariant::fromValue<qlonglong>(tag.first);
        case LastSeen:
            return QVariant::fromValue<qlonglong>(tag.last);
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole && index.column() == Count)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant TagTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    switch (section) {
    case Uid:
        return QStringLiteral("UID");
    case Count:
        return QStringLiteral("Count");
    case FirstSeen:
        return QStringLiteral("First seen");
    case LastSeen:
        return QStringLiteral("Last seen");
    default:
        return {};
    }
}

} // namespace tarvex

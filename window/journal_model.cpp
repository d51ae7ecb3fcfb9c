/*
 * Keeps the newest journal entries in memory and serves them to Qt views as a flat table. Batches
 * are added at the end; once the rows outgrow a margin over the capacity, the oldest are removed
 * from the front, and views are told of each change. Cell texts are not stored: data() formats
 * them from an entry's time, direction and UTF-8 text when a view asks.
 */
#include "window/journal_model.h"

#include "window/journal_line.h"

namespace tarvex {

QString direction_words(Log log) {
    switch (log) {
    case Log::Send:
        return QStringLiteral("sent");
    case Log::Rec:
        return QStringLiteral("received");
    case Log::Info:
        break;
    }
    return QStringLiteral("status");
}

JournalEntry::JournalEntry(int64_t ms_, Log log_, const QString& text)
    : ms(ms_), log(log_), utf8(text.toUtf8()) {
    utf8.squeeze(); // the conversion leaves room for three bytes a character
}

JournalModel::JournalModel(int capacity, QObject* parent)
    : QAbstractTableModel(parent), capacity_(std::max(1, capacity)) {}

void JournalModel::append(std::vector<JournalEntry>&& batch) {
    if (batch.empty())
        return;
    // The row range announced to Qt includes its last row: 3 entries added to 10 rows are rows 10
    // to 12.
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
    for (JournalEntry& e : batch)
        rows_.push_back(std::move(e));
    endInsertRows();
    // Counts the entries ever appended; neither the trim below nor clear() lowers it.
    total_ += batch.size();
    batch.clear();

    // The margin of a sixteenth spares a removal on every append: with capacity 1000 the rows may
    // grow to 1062, and the 1063rd makes 63 go at once, back to 1000. Below capacity 16 the margin
    // is 0.
    const auto bound = static_cast<std::size_t>(capacity_ + capacity_ / 16);
    if (rows_.size() <= bound)
        return;
    const int drop = static_cast<int>(rows_.size()) - capacity_;
    beginRemoveRows({}, 0, drop - 1);
    rows_.erase(rows_.begin(), rows_.begin() + drop);
    endRemoveRows();
    rows_.shrink_to_fit();
}

void JournalModel::clear() {
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    endResetModel();
}

int JournalModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant JournalModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const JournalEntry& e = entry(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case Time:
            // Skips the 11 characters of the date and its "T", then takes 12, which leaves out the
            // offset; the tool tip has the whole stamp.
            return journal_stamp(e.ms).mid(11, 12); // 09:00:30.123
        case Direction:
            return QString(direction_mark(e.log));
        case Text:
            return escape_journal_text(e.text());
        case Hex:
            return e.log == Log::Rec ? bytes_in_hex(e.text()) : QString();
        default:
            return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == Time)
        return journal_stamp(e.ms);
    if ((role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) && index.column() == Direction)
        return direction_words(e.log);
    return {};
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return {};
    switch (section) {
    case Time:
        return QStringLiteral("Time");
    case Direction:
        return QStringLiteral("Dir");
    case Text:
        return QStringLiteral("Text");
    case Hex:
        return QStringLiteral("Received bytes (hex)");
    default:
        return {};
    }
}

} // namespace tarvex

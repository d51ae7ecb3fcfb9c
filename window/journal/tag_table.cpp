#include "window/journal/tag_table.h"

#include <climits>

#include "link/reply_lines.h"
#include "window/journal/journal_line.h"

namespace tarvex {

namespace {

// A UID text's bytes (one character per byte, as reply lines hold them).
std::string bytes_of(const QString& uid) {
    const QByteArray latin1 = uid.toLatin1();
    return {latin1.constData(), static_cast<std::size_t>(latin1.size())};
}

QString text_of(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

std::optional<QString> reply_uid(const QString& line) {
    // A reply line's characters are its bytes (U+0000..U+00FF).
    const std::optional<std::string> uid = rec_id_uid(bytes_of(line));
    if (!uid)
        return std::nullopt;
    return text_of(*uid);
}

TagTable::TagTable(QObject* parent) : QAbstractTableModel(parent) {}

void TagTable::add(const std::vector<TagRead>& reads) {
    const std::size_t known = tally_.distinct();
    std::size_t first_changed = SIZE_MAX;
    std::size_t last_changed = 0;
    bool counted = false;
    // New rows are counted into the tally before the model announces them:
    // the insertion below tells the view of the rows already there.
    for (const auto& [uid, ms] : reads) {
        const std::optional<std::size_t> row = tally_.add(bytes_of(uid), ms);
        if (!row)
            continue;
        counted = true;
        if (*row < known) {
            first_changed = std::min(first_changed, *row);
            last_changed = std::max(last_changed, *row);
        }
    }
    if (!counted)
        return;
    if (first_changed != SIZE_MAX)
        emit dataChanged(index(static_cast<int>(first_changed), Count),
                         index(static_cast<int>(last_changed), LastSeen));
    if (tally_.distinct() > known) {
        // The rows are in the tally already; views learn of them now.
        beginInsertRows({}, static_cast<int>(known), static_cast<int>(tally_.distinct()) - 1);
        shown_rows_ = tally_.distinct();
        endInsertRows();
    }
    emit totalsChanged();
}

void TagTable::clear() {
    beginResetModel();
    tally_.clear();
    shown_rows_ = 0;
    endResetModel();
    emit totalsChanged();
}

uint64_t TagTable::count(const QString& uid) const {
    return tally_.count(bytes_of(uid));
}

QByteArray TagTable::to_csv() const {
    const std::string csv = tally_.to_csv();
    return QByteArray(csv.data(), static_cast<qsizetype>(csv.size()));
}

int TagTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_rows_);
}

int TagTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const record::TagRow& tag = tally_.rows()[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case Uid:
            return text_of(tag.uid);
        case Count:
            return QString::number(tag.count);
        case FirstSeen:
            return journal_stamp(tag.first_ms);
        case LastSeen:
            return journal_stamp(tag.last_ms);
        default:
            return {};
        }
    }
    if (role == SortRole) {
        switch (index.column()) {
        case Uid:
            return text_of(tag.uid);
        case Count:
            return QVariant::fromValue<qulonglong>(tag.count);
        case FirstSeen:
            return QVariant::fromValue<qlonglong>(tag.first_ms);
        case LastSeen:
            return QVariant::fromValue<qlonglong>(tag.last_ms);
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

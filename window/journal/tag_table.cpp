/*
 * A table model of distinct UIDs over a tally that holds the counts and times, together with the
 * parsing that takes a UID out of a reply line. add() counts a batch of reads and then tells the
 * views; the refresh() overloads move the time on and announce the cells that depend on it. data()
 * works out rates, ages and staleness against the one stored now_ms_, so cells drawn between two
 * updates agree. shown_rows_ is the number of rows views have been told of, and rowCount() reports
 * it rather than the tally's size.
 */
#include "window/journal/tag_table.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <chrono>
#include <climits>

#include "link/reply_lines.h"
#include "window/journal/journal_line.h"

namespace tarvex {

namespace {

// A UID text's bytes (one character per byte, as reply lines hold them).
std::string bytes_of(QStringView uid) {
    const QByteArray latin1 = uid.toLatin1();
    return {latin1.constData(), static_cast<std::size_t>(latin1.size())};
}

// The length is passed along, so a zero byte within the UID does not end the text.
QString text_of(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Where the field that starts at `from` ends (at its " " or ";"); -1 when
// no delimiter follows.
qsizetype field_end(QStringView line, qsizetype from) {
    // The nearer delimiter wins: the semicolon is looked for only in front of the space. `from`
    // must not lie beyond the end of the line, or sliced() is out of range.
    const qsizetype space = line.indexOf(u' ', from);
    const QStringView field = space < 0 ? line.sliced(from) : line.sliced(from, space - from);
    const qsizetype semicolon = field.indexOf(u';');
    return semicolon >= 0 ? from + semicolon : space;
}

} // namespace

std::optional<QString> reply_uid(const QString& line) {
    // The second field is looked at in place: another line, however long,
    // is not copied. Of a REC_ID line only its first four fields (all that
    // the UID comes from) are handed to the link's rule as bytes.
    const QStringView text(line);
    const qsizetype first = field_end(text, 0);
    constexpr QStringView kRecId = u"REC_ID";
    const qsizetype second = first + 1 + kRecId.size();
    // The order of the tests matters: a missing first delimiter or a line that is too short must
    // be ruled out before sliced() and text[second] reach into it. In ": REC_ID 1 X;" `first` is 1
    // and `second` is 8, the space after the name.
    if (first < 0 || second >= text.size() || text.sliced(first + 1, kRecId.size()) != kRecId ||
        (text[second] != u' ' && text[second] != u';'))
        return std::nullopt;
    qsizetype last = second; // the last delimiter that ends one of the four
    for (int field = 3; field <= 4 && last + 1 < text.size(); ++field) {
        const qsizetype end = field_end(text, last + 1);
        // A field without a delimiter is not handed on; `last` stays at the end of the field
        // before it.
        if (end < 0)
            break;
        last = end;
    }
    // The slice includes the delimiter at `last`, so the last field handed over is a terminated
    // one.
    const std::optional<std::string> uid = rec_id_uid(bytes_of(text.first(last + 1)));
    if (!uid)
        return std::nullopt;
    return text_of(*uid);
}

// Each unit runs to twice the next one before it gives way: 119,999 ms is "119 s", 120,000 ms is
// "2 min" and 7,200,000 ms is "2 h". Division cuts off, so an age is never rounded up. A negative
// age, as after the clock was set back, counts as 0.
QString age_text(int64_t ms) {
    ms = std::max<int64_t>(0, ms);
    if (ms < 10'000)
        return QStringLiteral("%1 s").arg(
            QString::fromStdString(record::decimal_text(static_cast<double>(ms) / 1000)));
    if (ms < 120'000)
        return QStringLiteral("%1 s").arg(ms / 1000);
    if (ms < 7'200'000)
        return QStringLiteral("%1 min").arg(ms / 60'000);
    return QStringLiteral("%1 h").arg(ms / 3'600'000);
}

TagTable::TagTable(QObject* parent, WallClock clock)
    : QAbstractTableModel(parent), clock_(std::move(clock)) {
    // Without a clock given, the system's wall clock in milliseconds is used. This must come
    // before the first call of clock_ below.
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    now_ms_ = clock_();
}

// Within batch_gap_ms_ of the last counted batch the time stands still at that batch, so rates and
// ages do not drift between batches that follow closely. After a longer gap the clock itself is
// taken and ages grow.
void TagTable::take_time() {
    const int64_t now = clock_();
    now_ms_ = now - last_batch_ms_ <= batch_gap_ms_ ? last_batch_ms_ : now;
}

void TagTable::announce_time(int first, int last) {
    // With the time alone the rates and ages change (a view sorted by them
    // sorts anew), and whether a tag is stale (its dimming, what a screen
    // reader says; no sort order depends on that).
    emit dataChanged(index(first, ReadsPerSecond), index(last, LastSeen));
    const QList<int> stale_roles = {Qt::ForegroundRole, Qt::AccessibleTextRole,
                                    Qt::AccessibleDescriptionRole, StaleRole};
    emit dataChanged(index(first, Uid), index(last, Count), stale_roles);
    emit dataChanged(index(first, FirstSeen), index(last, FirstSeen), stale_roles);
}

void TagTable::refresh() {
    take_time();
    // Without rows the last index would be -1.
    if (shown_rows_ > 0)
        announce_time(0, static_cast<int>(shown_rows_) - 1);
    emit totalsChanged();
}

// Takes the rows by value because it filters, sorts and strips them in place. With ten rows shown,
// {7, 3, 4, 3, 12} becomes {3, 4, 7} and gives two notices, 3 to 4 and 7 alone.
void TagTable::refresh(std::vector<int> rows) {
    take_time();
    const int count = static_cast<int>(shown_rows_);
    std::erase_if(rows, [count](int row) { return row < 0 || row >= count; });
    std::sort(rows.begin(), rows.end());
    // unique() drops only neighbouring duplicates, so the sort has to come first.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // One notice per run of neighbouring rows.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        announce_time(rows[i], rows[j]);
        i = j + 1;
    }
    emit totalsChanged();
}

void TagTable::set_stale_after_ms(int64_t ms) {
    // At least 1, since with 0 a tag read this very moment, of age 0, would already be stale. The
    // refresh covers all rows, as a new limit can change any of them.
    stale_after_ms_ = std::max<int64_t>(1, ms);
    refresh();
}

bool TagTable::stale(int row) const {
    // The range is checked before the rates are asked, so any row number may be passed. An age
    // equal to the limit is already stale.
    return row >= 0 && static_cast<std::size_t>(row) < shown_rows_ &&
           tally_.rates().tag_age_ms(static_cast<std::size_t>(row), now_ms_) >= stale_after_ms_;
}

void TagTable::add(const std::vector<TagRead>& reads) {
    const std::size_t known = tally_.distinct();
    // SIZE_MAX means that no row known before was read again.
    std::size_t first_changed = SIZE_MAX;
    std::size_t last_changed = 0;
    bool counted = false;
    now_ms_ = clock_();
    // New rows are counted into the tally before the model announces them:
    // the insertion below tells the view of the rows already there.
    for (const auto& [uid, ms] : reads) {
        const std::optional<std::size_t> row = tally_.add(bytes_of(uid), ms);
        if (!row)
            continue;
        counted = true;
        // Rows from `known` up are new and are announced by the insertion instead; this relies on
        // the tally appending new tags at its end.
        if (*row < known) {
            first_changed = std::min(first_changed, *row);
            last_changed = std::max(last_changed, *row);
        }
    }
    // A batch in which the tally took no read emits nothing and does not move last_batch_ms_.
    if (!counted)
        return;
    last_batch_ms_ = now_ms_;
    // One notice spans the lowest to the highest changed row: reads of rows 2 and 7 announce 2 to
    // 7, with the rows between them repainted needlessly but harmlessly. It goes out while
    // rowCount() still has the old value, which covers these rows.
    if (first_changed != SIZE_MAX)
        emit dataChanged(index(static_cast<int>(first_changed), 0),
                         index(static_cast<int>(last_changed), ColumnCount - 1));
    if (tally_.distinct() > known) {
        // The rows are in the tally already; views learn of them now.
        beginInsertRows({}, static_cast<int>(known), static_cast<int>(tally_.distinct()) - 1);
        // Must change between begin and end, so that views see the old row count before the
        // insertion and the new one after it.
        shown_rows_ = tally_.distinct();
        endInsertRows();
    }
    emit totalsChanged();
    emit readsAdded();
}

void TagTable::clear() {
    beginResetModel();
    tally_.clear();
    shown_rows_ = 0;
    now_ms_ = clock_();
    // Forgets the last batch, so that take_time() does not hold the time at a batch that was
    // cleared.
    last_batch_ms_ = 0;
    endResetModel();
    emit totalsChanged();
}

uint64_t TagTable::count(const QString& uid) const {
    return tally_.count(bytes_of(uid));
}

QByteArray TagTable::to_csv() const {
    // Reads the clock anew instead of using now_ms_, so the export is as of this call and the time
    // the views show does not move.
    const std::string csv = tally_.to_csv(clock_());
    return QByteArray(csv.data(), static_cast<qsizetype>(csv.size()));
}

int TagTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_rows_);
}

int TagTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TagTable::data(const QModelIndex& index, int role) const {
    // Checked against the announced rows, so a row that add() has counted but not yet inserted
    // stays out of reach.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    const record::TagRow& tag = tally_.rows()[row];
    const record::TagRates& rates = tally_.rates();
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Uid:
            return text_of(tag.uid);
        case Count:
            return QString::number(tag.count);
        case ReadsPerSecond:
            return QString::fromStdString(
                record::decimal_text(rates.tag_reads_per_s(row, now_ms_)));
        case LastSeen:
            return age_text(rates.tag_age_ms(row, now_ms_));
        case FirstSeen:
            return journal_stamp(tag.first_ms);
        default:
            return {};
        }
    // Gives numbers as numbers, so that a count of 10 sorts after 9, which as text it would not.
    // "Last seen" sorts by its time stamp rather than its age: ascending order puts the tag unseen
    // for longest first, and the passing of time alone never reorders it.
    case SortRole:
        switch (index.column()) {
        case Uid:
            return text_of(tag.uid);
        case Count:
            return QVariant::fromValue<qulonglong>(tag.count);
        case ReadsPerSecond:
            return rates.tag_reads_per_s(row, now_ms_);
        case LastSeen:
            return QVariant::fromValue<qlonglong>(tag.last_ms);
        case FirstSeen:
            return QVariant::fromValue<qlonglong>(tag.first_ms);
        default:
            return {};
        }
    case Qt::ToolTipRole:
        if (index.column() == LastSeen)
            return journal_stamp(tag.last_ms);
        return {};
    case StaleRole:
        return stale(index.row());
    // An empty value leaves the view its normal text colour; only stale rows get the palette's
    // disabled one.
    case Qt::ForegroundRole:
        if (stale(index.row()))
            return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
        return {};
    case Qt::AccessibleTextRole:
        // The cell's text, and for a stale tag that it is stale.
        if (stale(index.row()))
            return data(index, Qt::DisplayRole).toString() + QStringLiteral(", stale");
        return {};
    case Qt::AccessibleDescriptionRole:
        if (stale(index.row()))
            return QStringLiteral("Stale: not seen for %1")
                .arg(age_text(rates.tag_age_ms(row, now_ms_)));
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == Count || index.column() == ReadsPerSecond ||
            index.column() == LastSeen)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}
QVariant TagTable::headerData(int section, Qt::Orientation orientation, int role) const {
    // Row headers get an empty value, in place of the row numbers the base class would give.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    switch (section) {
    case Uid:
        return QStringLiteral("UID");
    case Count:
        return QStringLiteral("Count");
    case ReadsPerSecond:
        return QStringLiteral("Reads/s");
    case LastSeen:
        return QStringLiteral("Last seen");
    case FirstSeen:
        return QStringLiteral("First seen");
    default:
        return {};
    }
}

} // namespace tarvex

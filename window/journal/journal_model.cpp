/*
 * Holds the newest journal lines in memory as a table model and formats its cells on demand. An
 * entry stores its text in one of two forms that share the same space, UTF-8 bytes or, above
 * kKeptChars, the QString itself, and wide_ tells which one is alive. append() marks the lines
 * that match the highlight, inserts them, drops the oldest rows beyond the capacity, and then cuts
 * older long lines to their heads while the whole ones together exceed kWholeLongChars.
 */
#include "window/journal/journal_model.h"

#include <QColor>

#include "window/journal/journal_highlight.h"
#include "window/journal/journal_line.h"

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

// 100,000 of them: the marks share the padding after the direction.
static_assert(sizeof(JournalEntry) <= 16 + sizeof(QByteArray));
static_assert(sizeof(QString) == sizeof(QByteArray));

namespace {
// Longer texts are counted as this many characters: 2,000,000,000 becomes 1,073,741,823.
constexpr uint32_t kMaxLength = (uint32_t{1} << 30) - 1;

uint32_t length_of(qsizetype length) {
    return static_cast<uint32_t>(std::min<qsizetype>(length, kMaxLength));
}
} // namespace

JournalEntry::JournalEntry(int64_t ms_, Log log_, const QString& text)
    : ms(ms_), log(log_), length(length_of(text.size())) {
    if (text.size() > JournalModel::kKeptChars) {
        wide_ = true;
        new (&wide_text_) QString(text);
    } else {
        // set_utf8() assigns to utf8_, so an empty array must be constructed there first.
        new (&utf8_) QByteArray();
        set_utf8(text.toUtf8());
    }
}

JournalEntry::JournalEntry(int64_t ms_, Log log_, qsizetype length_, QByteArray utf8)
    : ms(ms_), log(log_), length(length_of(length_)) {
    new (&utf8_) QByteArray();
    set_utf8(std::move(utf8));
}

JournalEntry::JournalEntry(const JournalEntry& other)
    : ms(other.ms), log(other.log), highlighted(other.highlighted), length(other.length),
      wide_(other.wide_) {
    if (wide_)
        new (&wide_text_) QString(other.wide_text_);
    else
        new (&utf8_) QByteArray(other.utf8_);
}

// The source keeps its wide_, and its moved-from member is still alive, so its destructor destroys
// the right one.
JournalEntry::JournalEntry(JournalEntry&& other) noexcept
    : ms(other.ms), log(other.log), highlighted(other.highlighted), length(other.length),
      wide_(other.wide_) {
    if (wide_)
        new (&wide_text_) QString(std::move(other.wide_text_));
    else
        new (&utf8_) QByteArray(std::move(other.utf8_));
}

JournalEntry& JournalEntry::operator=(const JournalEntry& other) {
    if (this != &other) {
        // Copying comes first: should it throw, this entry is still whole.
        JournalEntry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JournalEntry& JournalEntry::operator=(JournalEntry&& other) noexcept {
    // destroy() would otherwise end the very text about to be moved.
    if (this == &other)
        return *this;
    destroy();
    ms = other.ms;
    log = other.log;
    highlighted = other.highlighted;
    length = other.length;
    wide_ = other.wide_;
    if (wide_)
        new (&wide_text_) QString(std::move(other.wide_text_));
    else
        new (&utf8_) QByteArray(std::move(other.utf8_));
    return *this;
}

JournalEntry::~JournalEntry() {
    destroy();
}

// Leaves wide_ as it was and no member alive: the caller must construct one at once or be the
// destructor.
void JournalEntry::destroy() {
    if (wide_)
        wide_text_.~QString();
    else
        utf8_.~QByteArray();
}

// Also turns a wide entry into a UTF-8 one. `length` is left alone, so after keep_head() it still
// gives the full line's count.
void JournalEntry::set_utf8(QByteArray text) {
    if (wide_) {
        wide_text_.~QString();
        wide_ = false;
        new (&utf8_) QByteArray();
    }
    utf8_ = std::move(text);
    utf8_.squeeze(); // the conversion leaves room for three bytes a character
}

QString JournalEntry::text() const {
    return wide_ ? wide_text_ : QString::fromUtf8(utf8_);
}

QString JournalEntry::text_head(qsizetype count) const {
    if (static_cast<qsizetype>(length) <= count)
        return text();
    if (wide_)
        return wide_text_.left(count);
    // UTF-8 takes at most three bytes for each UTF-16 unit: these bytes hold
    // the first `count` whole units.
    const qsizetype bytes = std::min(utf8_.size(), 3 * count + 3);
    // With `count` 4 and ten "€" (30 bytes), 15 bytes decode to five characters and left() keeps
    // four.
    return QString::fromUtf8(utf8_.constData(), bytes).left(count);
}

void JournalEntry::keep_head(qsizetype count) {
    if (static_cast<qsizetype>(length) <= count)
        return;
    set_utf8(text_head(count).toUtf8());
}

QString shown_text(const JournalEntry& e, bool hex) {
    constexpr int kShown = JournalModel::kShownChars;
    // The limit applies to the line's own characters, so one that fits is shown whole even when
    // escaping makes it longer. The count comes from `length`, which keep_head() does not change.
    const bool cut = static_cast<int>(e.length) > (hex ? kShown / 3 : kShown);
    // Hex takes three characters a byte ("3A "), less the last space.
    QString shown =
        hex ? bytes_in_hex(e.text_head(kShown / 3)) : escape_journal_text(e.text_head(kShown));
    if (cut) {
        if (!hex)
            shown.truncate(kShown); // escaping lengthened it
        shown += QStringLiteral("… (%1 bytes)").arg(static_cast<uint>(e.length));
    }
    return shown;
}

JournalModel::JournalModel(int capacity, QObject* parent)
    : QAbstractTableModel(parent), capacity_(std::max(1, capacity)),
      highlight_(QString::fromLatin1(kDefaultHighlight)) {
    highlight_.optimize();
}

// An empty pattern would match every line, so it is ruled out first; this is how an empty setting
// marks nothing. Only the first kHighlightChars characters are searched.
bool JournalModel::matches(const JournalEntry& e) const {
    return !highlight_.pattern().isEmpty() && highlight_.isValid() &&
           highlight_.match(e.text_head(kHighlightChars)).hasMatch();
}

void JournalModel::append(std::vector<JournalEntry>&& batch) {
    if (batch.empty())
        return;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        JournalEntry& e = batch[i];
        e.highlighted = matches(e);
        if (e.length > static_cast<uint32_t>(kKeptChars)) {
            // total_ counts the lines ever appended, so total_ + i is a line number that stays
            // valid when rows are dropped: with total_ at 1000, the third line of a batch is
            // number 1002.
            whole_long_.push_back({total_ + i, e.length});
            whole_long_chars_ += e.length;
        }
    }
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
    for (JournalEntry& e : batch)
        rows_.push_back(std::move(e));
    endInsertRows();
    total_ += batch.size();
    batch.clear();
    // A sixteenth of slack makes removals rarer and larger: with a capacity of 100,000, nothing
    // goes until there are more than 106,250 rows, and then the count returns to 100,000.
    drop_past(static_cast<std::size_t>(capacity_ + capacity_ / 16));
    keep_heads_of_older_long_lines();
}

void JournalModel::keep_heads_of_older_long_lines() {
    // The newest long line stays whole whatever its size. Older ones are cut, oldest first, until
    // the total fits.
    while (whole_long_.size() > 1 && whole_long_chars_ > kWholeLongChars) {
        const auto [number, length] = whole_long_.front();
        whole_long_.pop_front();
        whole_long_chars_ -= length;
        // With total_ at 1000 and 300 rows, row 0 is number 700: number 750 is row 50, and 650 has
        // been dropped already.
        const uint64_t first = total_ - rows_.size(); // the number of row 0
        if (number >= first)
            rows_[static_cast<std::size_t>(number - first)].keep_head(kKeptChars);
    }
}

void JournalModel::drop_past(std::size_t bound) {
    if (rows_.size() <= bound)
        return;
    // Goes down to capacity_, not to `bound`, so `bound` must not be below capacity_.
    const int drop = static_cast<int>(rows_.size()) - capacity_;
    beginRemoveRows({}, 0, drop - 1);
    rows_.erase(rows_.begin(), rows_.begin() + drop);
    endRemoveRows();
    rows_.shrink_to_fit();
}

// total_ is not reset: with no rows left, the next line appended becomes row 0 under the next
// number.
void JournalModel::clear() {
    beginResetModel();
    rows_.clear();
    rows_.shrink_to_fit();
    whole_long_.clear();
    whole_long_chars_ = 0;
    endResetModel();
}

void JournalModel::set_capacity(int capacity) {
    capacity_ = std::max(1, capacity);
    drop_past(static_cast<std::size_t>(capacity_));
}

void JournalModel::set_highlight(const QRegularExpression& pattern) {
    highlight_ = pattern;
    highlight_.optimize();
    for (JournalEntry& e : rows_)
        e.highlighted = matches(e);
    // With no rows the last index would be row -1.
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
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
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Time:
            // Skips the ten characters of the date and the T.
            return journal_stamp(e.ms).mid(11, 12); // 09:00:30.123
        case Direction:
            return QString(direction_mark(e.log));
        case Text:
            return shown_text(e);
        case Hex:
            return e.log != Log::Info ? shown_text(e, true) : QString();
        default:
            return {};
        }
    case Qt::ToolTipRole:
        if (index.column() == Time)
            return journal_stamp(e.ms);
        // The column may be narrower than its bytes: the tool tip has them all.
        if (index.column() == Hex)
            return e.log != Log::Info ? shown_text(e, true) : QVariant();
        // The other columns share the accessible text: words for the direction, nothing for the
        // text. The word "highlighted" says what the colours show.
        [[fallthrough]];
    case Qt::AccessibleTextRole:
        if (index.column() == Direction)
            return e.highlighted ? direction_words(e.log) + QStringLiteral(", highlighted")
                                 : direction_words(e.log);
        return {};
    case Qt::BackgroundRole:
        // A pale red under dark text: readable in light and dark themes.
        return e.highlighted ? QVariant(QColor(0xFF, 0xD0, 0xC8)) : QVariant();
    case Qt::ForegroundRole:
        return e.highlighted ? QVariant(QColor(0x60, 0x00, 0x00)) : QVariant();
    default:
        return {};
    }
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
        return QStringLiteral("Bytes (hex)");
    default:
        return {};
    }
}

} // namespace tarvex

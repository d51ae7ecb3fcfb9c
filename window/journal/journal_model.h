#pragma once
// The journal window's "Lines": the last lines of this run, in a ring of
// bounded size, as a table of time, direction, text and received bytes in
// hex. Lines come in batches: one row insertion per batch, and the oldest
// rows go in chunks, so that a view is told little and often enough.

#include <QAbstractTableModel>
#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <cstdint>
#include <deque>
#include <vector>

#include "window/ports/arm_bridge.h" // Log

namespace tarvex {

// One line. Kept as UTF-8 (a received line is mostly ASCII): about half
// the memory of a QString, which counts with 100,000 lines. A line longer
// than JournalModel::kKeptChars is kept as the string it came as, shared
// with it: taking one costs no conversion and no copy, and keep_head()
// turns it into UTF-8.
struct JournalEntry {
    JournalEntry(int64_t ms, Log log, const QString& text);
    // The same for a text of `length` characters already in UTF-8.
    JournalEntry(int64_t ms, Log log, qsizetype length, QByteArray utf8);
    JournalEntry(const JournalEntry& other);
    JournalEntry(JournalEntry&& other) noexcept;
    JournalEntry& operator=(const JournalEntry& other);
    JournalEntry& operator=(JournalEntry&& other) noexcept;
    ~JournalEntry();

    // The text as the log shows it (received lines one byte per character);
    // of a line cut by keep_head() its first characters only (the journal
    // file has it whole).
    QString text() const;
    // The first `count` characters of the text (all when it is shorter),
    // decoding no more of it than they need.
    QString text_head(qsizetype count) const;
    // Keeps only the first `count` characters of the text, in UTF-8;
    // `length` stays the line's.
    void keep_head(qsizetype count);

    int64_t ms = 0; // when the line reached the window, ms since the epoch
    Log log = Log::Info;
    // The text matches the highlight pattern.
    bool highlighted : 1 = false;
    // Characters of the line (a received line: its bytes), at most 2^30 - 1;
    // the text kept may be shorter.
    uint32_t length : 30 = 0;

private:
    void set_utf8(QByteArray text);
    void destroy();

    bool wide_ : 1 = false; // wide_text_ holds the text, else utf8_
    union {
        QByteArray utf8_;
        QString wide_text_;
    };
};

class JournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Time, Direction, Text, Hex, ColumnCount };
    // The size the ring may not fall below once it has been reached.
    static constexpr int kDefaultCapacity = 100000;
    // A line longer than this many characters is shown cut to them (its
    // hex to as many characters), followed by "… (N bytes)".
    static constexpr int kShownChars = 4096;
    // The highlight pattern is looked for in this many characters of a line
    // at most: a megabyte of noise is no reply to mark, and it is not
    // decoded again for it.
    static constexpr int kHighlightChars = 65536;
    // Lines longer than kKeptChars characters are kept whole, the newest
    // first, while they hold at most kWholeLongChars characters together
    // (the newest always); each older one keeps its first kKeptChars
    // characters, so that a stream of megabyte lines (the pieces of one
    // without an end) does not fill the ring's memory.
    static constexpr int kKeptChars = kHighlightChars;
    static constexpr uint64_t kWholeLongChars = uint64_t{1} << 20;

    // Keeps at least the last `capacity` lines and at most capacity plus a
    // sixteenth of it: the oldest go a chunk at a time. Lines are marked by
    // kDefaultHighlight until set_highlight().
    explicit JournalModel(int capacity = kDefaultCapacity, QObject* parent = nullptr);

    // Appends `batch` as one row insertion, each line marked when it matches
    // the highlight pattern, then drops the oldest rows if the ring is past
    // its bound.
    void append(std::vector<JournalEntry>&& batch);
    // Empties the ring.
    void clear();
    // A new bound (at least 1) for the lines kept; the oldest lines past it
    // go at once.
    void set_capacity(int capacity);

    // Lines whose text (its first kHighlightChars characters) `pattern`
    // matches are marked (coloured, and shown by the "Highlighted" choice);
    // an invalid or empty pattern marks none.
    // Marks the lines already kept again.
    void set_highlight(const QRegularExpression& pattern);
    const QRegularExpression& highlight() const { return highlight_; }

    int capacity() const { return capacity_; }
    const JournalEntry& entry(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // Lines appended since start, including those the ring has dropped.
    uint64_t total() const { return total_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // Display: time of day with ms, the direction mark, the text with
    // control characters escaped as in the file, the bytes in hex (sent
    // frames as the sent log shows them, and received lines); text and hex
    // cut after kShownChars characters. Tool tip: the full time stamp, the
    // hex as the cell holds it, and the direction in words; accessible
    // text: the direction in words. Highlighted lines: a background and a
    // text colour of their own, and "highlighted" after the direction.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    bool matches(const JournalEntry& e) const;
    void drop_past(std::size_t bound);
    void keep_heads_of_older_long_lines();

    int capacity_;
    std::deque<JournalEntry> rows_;
    uint64_t total_ = 0;
    struct LongLine {
        uint64_t number; // counted as total_ counts
        uint32_t length;
    };
    std::deque<LongLine> whole_long_; // lines over kKeptChars kept whole, oldest first
    uint64_t whole_long_chars_ = 0;   // their lengths together
    QRegularExpression highlight_; // empty pattern: nothing highlighted
};

// "sent", "received" or "status".
QString direction_words(Log log);

// What a line shows in "Lines": its text escaped as in the journal file;
// beyond kShownChars characters, cut there and followed by
// "… (N bytes)" with N the line's length. `hex`: its bytes in hex instead,
// cut after kShownChars characters of hex the same way.
QString shown_text(const JournalEntry& e, bool hex = false);

} // namespace tarvex

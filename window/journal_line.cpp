/*
 * Turns a journal entry into one line of text: local time with milliseconds and offset, a tab, a
 * direction mark, a tab, and the escaped text. journal_line joins what the stamp, mark and escape
 * functions return; these can also be called alone, as can the function that shows a line's
 * characters as hex bytes. The only state kept between calls is the stamp cache of each thread.
 */
#include "window/journal_line.h"

#include <ctime>

namespace tarvex {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes two digits for the low byte; higher bits of the argument are dropped.
void append_hex(QString& out, unsigned byte) {
    out += QLatin1Char(kHex[(byte >> 4) & 0xF]);
    out += QLatin1Char(kHex[byte & 0xF]);
}

bool is_control(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

QChar direction_mark(Log log) {
    switch (log) {
    case Log::Send:
        return QLatin1Char('>');
    case Log::Rec:
        return QLatin1Char('<');
    case Log::Info:
        break;
    }
    return QLatin1Char('-');
}

QString journal_stamp(int64_t ms) {
    // Lines come in bursts within one second: the part up to the seconds
    // and the offset are worked out once per second (per thread).
    static thread_local int64_t cached_second = INT64_MIN;
    static thread_local QString cached_head; // "2026-12-15T09:00:30"
    static thread_local QString cached_tail; // "+01:00"
    // Division truncates toward zero, so a time before 1970 needs the borrow below: ms = -1 gives
    // second 0 and milli -1, which become -1 and 999.
    int64_t second = ms / 1000;
    int64_t milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    if (second != cached_second) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        ::localtime_r(&t, &local);
        char head[32];
        std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
        const long offset = local.tm_gmtoff;
        // The sign is taken off first so that it is written once: -12600 s gives 210 minutes,
        // hence "-03:30".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        cached_head = QString::fromLatin1(head);
        cached_tail = QStringLiteral("%1%2:%3")
                          .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                          .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                          .arg(minutes % 60, 2, 10, QLatin1Char('0'));
        cached_second = second;
    }
    QString stamp;
    stamp.reserve(cached_head.size() + 4 + cached_tail.size());
    stamp += cached_head;
    stamp += QLatin1Char('.');
    stamp += QLatin1Char(static_cast<char>('0' + milli / 100));
    stamp += QLatin1Char(static_cast<char>('0' + milli / 10 % 10));
    stamp += QLatin1Char(static_cast<char>('0' + milli % 10));
    stamp += cached_tail;
    return stamp;
}

// Doubling the backslash keeps a literal \x0A in the text apart from an escaped line break: the
// first becomes \\x0A, the second \x0A.
QString escape_journal_text(const QString& text) {
    bool plain = true;
    for (const QChar c : text)
        if (c == QLatin1Char('\\') || is_control(c.unicode())) {
            plain = false;
            break;
        }
    if (plain)
        return text; // shared, no copy
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\')) {
            out += QStringLiteral("\\\\");
        } else if (is_control(c.unicode())) {
            out += QStringLiteral("\\x");
            // Two digits are enough, as is_control accepts nothing above 0x9F.
            append_hex(out, c.unicode());
        } else {
            out += c;
        }
    }
    return out;
}

QString journal_line(int64_t ms, Log log, const QString& text) {
    const QString escaped = escape_journal_text(text);
    QString line = journal_stamp(ms);
    line.reserve(line.size() + 3 + escaped.size());
    line += QLatin1Char('\t');
    line += direction_mark(log);
    line += QLatin1Char('\t');
    line += escaped;
    return line;
}

QString bytes_in_hex(const QString& line) {
    QString out;
    out.reserve(line.size() * 3);
    for (const QChar c : line) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        // Only the low byte is shown, so U+0141 reads 41 just as "A" does.
        append_hex(out, c.unicode() & 0xFF);
    }
    return out;
}

} // namespace tarvex

/*
 * Converts between Qt's strings and the UTF-8 that record's line functions take and return, so the
 * rules for stamps, escapes and whole lines stay in record. Stamps and hex pairs come back through
 * Latin-1.
 */
#include "window/journal/journal_line.h"

#include "record/journal_line.h"

namespace tarvex {

namespace {

// Copies nothing: the bytes must outlive the view, as a temporary does until the end of the full
// expression it stands in.
std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

QString from_utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QChar direction_mark(Log log) {
    return QLatin1Char(record::direction_mark(log));
}

QString journal_stamp(int64_t ms) {
    const std::string stamp = record::journal_stamp(ms);
    return QString::fromLatin1(stamp.data(), static_cast<qsizetype>(stamp.size()));
}

QString escape_journal_text(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\' || u < 0x20 || (u >= 0x7F && u <= 0x9F))
            return from_utf8(record::escape_journal_text(view(text.toUtf8())));
    }
    return text; // shared, no copy
}

QString journal_line(int64_t ms, Log log, const QString& text) {
    return from_utf8(record::journal_line(ms, log, view(text.toUtf8())));
}

QString export_journal_line(int64_t ms, Log log, const QString& text) {
    return from_utf8(record::export_journal_line(ms, log, view(text.toUtf8())));
}

// Works on characters, not on UTF-8: U+00E9 gives E9, where its UTF-8 form would give C3 A9.
QString bytes_in_hex(const QString& line) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(line.size()));
    for (const QChar c : line)
        bytes += static_cast<char>(c.unicode() & 0xFF); // above U+00FF: the low 8 bits
    const std::string hex = record::bytes_in_hex(bytes);
    return QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size()));
}

} // namespace tarvex

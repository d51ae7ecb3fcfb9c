/*
 * Turns what was typed into a search key and tests UIDs against it. Both sides lose their spaces
 * and go to upper case, so "b7 fd" finds "E0 04 00 00 B7 FD 0B 63".
 */
#include "window/journal/tag_find.h"

#include "window/journal/tag_table.h"

namespace tarvex {

namespace {

QString without_spaces(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            out += c;
    return out.toUpper();
}

bool is_hex_digit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c.toUpper() >= QLatin1Char('A') && c.toUpper() <= QLatin1Char('F'));
}

} // namespace

QString tag_find_key(const QString& typed) {
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return {};
    const bool one_word = !text.contains(QLatin1Char(' ')) && !text.contains(QLatin1Char('\t'));
    // A word that passes this test but that reply_uid() refuses falls through and is searched for
    // as typed.
    if (one_word && (!is_hex_digit(text[0]) || text.size() >= 17)) {
        // The fourth field of a REC_ID reply, read as the UID box reads it.
        if (const std::optional<QString> uid =
                reply_uid(QStringLiteral(": REC_ID 1 ") + text + QLatin1Char(';')))
            return without_spaces(*uid);
    }
    return without_spaces(text);
}

// The empty key is refused first, since every string contains an empty one.
bool tag_matches(const QString& uid, const QString& key) {
    return !key.isEmpty() && without_spaces(uid).contains(key);
}

} // namespace tarvex

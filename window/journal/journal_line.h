#pragma once
// One line of the journal: when, which way, and the text, as the journal
// file, the journal window and its "Save…" write it:
//   2026-12-15T09:00:30.123+01:00 <TAB> D <TAB> text
// with local time to the millisecond and its UTC offset, and D one of ">"
// (sent frame), "<" (received line) or "-" (status line). The window's
// view of record/journal_line.h, in Qt's strings.

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "link/link_events.h" // Log

namespace tarvex {

// The direction mark of a log: ">" for Log::Send, "<" for Log::Rec, "-" for
// Log::Info.
QChar direction_mark(Log log);

// Local time of `ms` (milliseconds since the epoch) with milliseconds and
// the UTC offset in force then: "2026-12-15T09:00:30.123+01:00".
QString journal_stamp(int64_t ms);

// `text` made safe for one journal line: a backslash becomes "\\"; the
// control characters U+0000..U+001F (tab, CR and LF among them), U+007F and
// U+0080..U+009F become "\xNN" (two upper-case hex digits); every other
// character stays as it is. Received bytes 0xA0..0xFF, which a received
// line holds as U+00A0..U+00FF, therefore stay Latin-1 characters (written
// as UTF-8 in a file), and no escaped text holds a tab or a line break.
QString escape_journal_text(const QString& text);

// The whole line without its line break: stamp, tab, direction mark, tab,
// escaped text.
QString journal_line(int64_t ms, Log log, const QString& text);

// journal_line() for a save or a copy (record::export_journal_line): text
// beginning with "=", "+", "-" or "@" gets a "'" before it, so that a
// spreadsheet takes it as text, never as a formula.
QString export_journal_line(int64_t ms, Log log, const QString& text);

// The received bytes of a line (one byte per character, as received lines
// hold them) as upper-case hex pairs separated by spaces: "3A 30 3B".
// Characters above U+00FF give their low 8 bits.
QString bytes_in_hex(const QString& line);

} // namespace tarvex

#pragma once
// One line of the journal: when, which way, and the text, as the journal
// file, the journal window and its "Save…" write it:
//   2026-12-15T09:00:30.123+01:00 <TAB> D <TAB> text
// with local time to the millisecond and its UTC offset, and D one of ">"
// (sent frame), "<" (received line) or "-" (status line). Texts here are
// UTF-8; journal_text() makes one from the bytes the link delivers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link_events.h" // Log

namespace tarvex::record {

// The direction mark of a log: '>' for Log::Send, '<' for Log::Rec, '-' for
// Log::Info.
char direction_mark(Log log);

// Local time of `ms` (milliseconds since the epoch) with milliseconds and
// the UTC offset in force then: "2026-12-15T09:00:30.123+01:00".
std::string journal_stamp(int64_t ms);

// The UTF-8 text of a line of `log` as the link delivers it: sent frames
// and received lines hold one character per byte (a byte 0xE9 is "é"),
// status lines are in the locale's encoding and are taken as UTF-8.
std::string journal_text(Log log, std::string_view link_bytes);

// `bytes` read one character per byte (ISO 8859-1), as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at the start of `s` (1..4);
// 0 when there is none (a stray, overlong or surrogate sequence, or one past
// U+10FFFF). `s` must not be empty.
std::size_t utf8_length(std::string_view s);

// `utf8` made safe for one journal line: a backslash becomes "\\"; the
// control characters U+0000..U+001F (tab, CR and LF among them), U+007F and
// U+0080..U+009F become "\xNN" (two upper-case hex digits of the code
// point); every other character stays as it is. A byte that is not part of
// well-formed UTF-8 becomes "\xNN" of the byte, so the result is always
// well-formed UTF-8 without a tab or a line break.
std::string escape_journal_text(std::string_view utf8);

// The whole line without its line break: stamp, tab, direction mark, tab,
// escaped text.
std::string journal_line(int64_t ms, Log log, std::string_view utf8);

// journal_line() for a tab-separated export (a save, a copy): the same,
// but escaped text that begins with "=", "+", "-" or "@" gets a "'" before
// it, so that a spreadsheet opening the export takes the text column as
// text, never as a formula. The journal file itself is written with
// journal_line(), byte for byte what came.
std::string export_journal_line(int64_t ms, Log log, std::string_view utf8);

// `bytes` as upper-case hex pairs separated by spaces: "3A 30 3B"; empty
// for no bytes.
std::string bytes_in_hex(std::string_view bytes);

} // namespace tarvex::record

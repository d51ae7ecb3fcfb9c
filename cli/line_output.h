#pragma once
// How tarvex-cli prints the lines of a run: plain (each received line's
// text) or JSON Lines (every line, one object each).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/link_events.h"

namespace tarvex::cli {

// The most bytes of one line that plain and JSON output print; a longer
// line is cut there and its full length said.
inline constexpr std::size_t kPrintedLineBytes = 64 * 1024;

// The number a line carries: its first field is ":" and 1 to 18 digits
// (":00000001 OK VERSION;" -> 1). Returns nothing for any other line.
std::optional<uint64_t> line_number(std::string_view text);

// A received line for plain output: its text as the journal writes it
// (record's escape_journal_text: a backslash as "\\", the control bytes
// 0x00-0x1F, 0x7F and 0x80-0x9F as "\xNN", bytes 0xA0-0xFF as the Latin-1
// characters they stand for, in UTF-8), and a line break. A line longer
// than kPrintedLineBytes is printed up to there, then " [cut: N bytes]"
// with N its whole length.
std::string plain_line(std::string_view text);

// Bytes from the reader (one character per byte) as plain output shows
// them, without a line break: for a tag's UID in the table and the CSV.
std::string shown_text(std::string_view bytes);

// One JSON object and a line break for a line of `log` at `stamp` (a
// journal time stamp): "time", "dir" (">" sent, "<" received, "-" status),
// "text", then "number" when the line carries one and "uid" for a received
// REC_ID line (the UID box's text). The text is made UTF-8 as the journal
// makes it (record's journal_text); a status line's without its clock
// (without_clock). A line longer than kPrintedLineBytes gives its text up to
// there, then "cut": true and "bytes": its length; a piece of an overlong
// received line as the link hands it on (`cut`) gives "cut": true and no
// "uid".
std::string json_line(std::string_view stamp, Log log, std::string_view text, bool cut = false);

// A status object of the program's own, and a line break:
// {"time":STAMP,"dir":"-","text":TEXT,"event":EVENT} with ,"status":N
// before the brace when `status` >= 0 (the exit status it brings).
std::string json_status(std::string_view stamp, std::string_view event, std::string_view utf8,
                        int status = -1);

// A status line's text without the time of day the link puts first
// ("[14:03:27]arm port service start" -> "arm port service start"): JSON
// has its "time" for that.
std::string_view without_clock(std::string_view status_line);

// `text` as a JSON string, quotes included, from UTF-8: the control
// characters (C0, DEL, C1) as \u00XX, and each byte that is not part of
// well-formed UTF-8 as \uFFFD, so that the result is always valid UTF-8.
std::string json_string(std::string_view utf8);

} // namespace tarvex::cli

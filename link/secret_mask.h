#pragma once
// Keeps the reader's write-enable code out of everything that shows or
// keeps a command: the sent log, the journal, the journal window and what
// is saved from it, the command-line program's output. The one rule for
// all of them.

#include <string>
#include <string_view>

namespace tarvex {

// `text` as it may be shown or kept. `text` is a frame text (":" + number +
// " " + command, as link/frame_writer.h makes it, the ";" included or not),
// a bare command, or a received line (which may echo a command anywhere in
// it). Where ARM_WR_EN, in any case, stands as a word (no letter, digit or
// "_" right before or after it), every later word is replaced by "***":
//   ":00000007   arm_wr_en  381 7;"          -> ":00000007   arm_wr_en  *** ***;"
//   "ERROR UNKNOWN_COMMAND ARM_WR_EN=381;"   -> "ERROR UNKNOWN_COMMAND ARM_WR_EN=***;"
// Words are parted by spaces, ";", "=", ":", "," and control characters
// (the reader parts them by spaces; the rest is masked as well), which stay
// as they are. Any other text is returned unchanged.
std::string mask_secrets(std::string_view text);

// The command to send for `command` (a bare command, no frame) when the
// write-enable code is kept as a setting rather than typed: when the first
// word, after any spaces, is ARM_WR_EN in any case and every later word is
// "***" or there is none (what the operator sees of a masked command, or the
// keyword alone), returns "ARM_WR_EN " + `code` with the keyword as written.
// Returns `command` unchanged otherwise, and when `code` is empty.
std::string with_write_code(std::string_view command, std::string_view code);

} // namespace tarvex

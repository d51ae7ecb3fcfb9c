#pragma once
// A command typed in a shell or a script (UTF-8) as the link sends it: one
// byte per character, U+0000..U+00FF.

#include <string>
#include <string_view>

namespace tarvex::cli {

struct CommandText {
    std::string bytes;     // one byte per character
    std::string problem;   // empty when the command can be sent; else why not
};

// The bytes of `utf8`. The problem is set when the text is not UTF-8, holds
// a character above U+00FF (named "U+XXXX"), or is longer than a frame
// holds (kMaxCommandLength characters); such a command is not to be sent.
CommandText command_text(std::string_view utf8);

// command_text(utf8) for a command to be sent: the problem is also set when
// it holds a ";" or a control character below U+0020 (link's
// unsendable_at), which would put another frame, or a broken one, on the
// line.
CommandText command_to_send(std::string_view utf8);

// The command as it may be shown: the write-enable code masked by the
// link's one masking function.
std::string shown_command(std::string_view bytes);

} // namespace tarvex::cli

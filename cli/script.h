#pragma once
// A command script for "tarvex-cli run": one item a line.
//   COMMAND              sent, and its reply waited for, as "send" does
//   # comment            (after any spaces) ignored, as are blank lines
//   on-error continue    a refused command does not stop the script from
//                        here on ("on-error stop", the default, again does)
//   wait MS              waits MS milliseconds (lines received are printed)
//   expect REGEX         passes when a line received since the last command
//                        went out, or within the timeout, matches REGEX
//                        (ECMAScript, searched in the line): the rest of the
//                        line, spaces included (blanks at its ends dropped)
//   expect -t SEC REGEX  the same within SEC seconds
// "wait", "expect" and "on-error" are lower case; a reader's keywords are
// upper case. A command line is sent as written from its first character
// that is not a blank up to a "#" (a comment, blanks before it dropped) or
// the line's end, trailing spaces included (a CR before the line break is
// dropped).

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::cli {

struct ScriptItem {
    enum class Kind { Command, Wait, Expect, OnError };
    Kind kind = Kind::Command;
    int line = 0;                   // 1-based line number in the file
    std::string bytes;              // Command: the bytes to send
    long wait_ms = 0;               // Wait
    std::string pattern;            // Expect: the REGEX as written (UTF-8)
    std::regex regex;               // Expect: compiled, over the line's bytes
    std::optional<double> seconds;  // Expect: SEC; none for the timeout
    bool continue_on_error = false; // OnError: continue (true) or stop
};

struct Script {
    std::vector<ScriptItem> items;
    std::string error; // not empty when malformed: "LINE: what is wrong"
};

// Parses the whole text of a script. Returns the items in order, or an error
// naming the first malformed line (a command that cannot be sent, a wait
// without a whole number of milliseconds, an expect without a valid REGEX or
// whose -t SEC is not a number of seconds above 0, an on-error with neither
// stop nor continue).
Script parse_script(std::string_view text);

} // namespace tarvex::cli

#pragma once
// Incoming reply lines: assembling bytes into lines, splitting fields, and
// taking the tag UID from a REC_ID line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// The line under assembly. A line ends with ";"; any byte 0x00..0x0F (start
// byte, CR, LF, ...) discards what has been assembled so far. Every other
// byte is kept as it came. A line holds at most kMaxLine bytes before its
// ";": past that it is handed on in pieces of kMaxLine bytes, each one (the
// last, which ends with ";", too) said to be cut, so that a stream without
// a terminator never holds more than that.
class ReplyAssembler {
public:
    static constexpr std::size_t kMaxLine = std::size_t{1} << 20;

    // Takes one received byte. Returns the completed line, ";" included, when
    // b is ";"; a piece of kMaxLine bytes when b would make the line longer
    // than that (b then starts the next piece); otherwise nothing.
    std::optional<std::string> take(uint8_t b);

    // True when the text take() returned last is a piece of a line longer
    // than kMaxLine bytes rather than a whole line.
    bool cut() const { return cut_; }

    void clear() {
        rec_line.clear();
        cutting_ = false;
    }
    // The bytes assembled so far (of the current piece).
    const std::string& pending() const { return rec_line; }

private:
    std::string rec_line;
    bool cutting_ = false; // rec_line continues a line handed on in pieces
    bool cut_ = false;
};

// The n-th field of a line, counting from 1. Each space or ";" ends a field;
// two delimiters in a row make an empty field and characters after the last
// delimiter form none. Returns an empty string when there is no field n.
std::string get_field(std::string_view line, int n);
// The same field as a view into `line` (empty when there is none): nothing
// of the line is copied.
std::string_view field_view(std::string_view line, int n);

// For a line whose second field is exactly "REC_ID": the UID text built from
// the fourth field, its first character skipped, as pairs of characters
// separated by single spaces ("xE0040000C2656D01" -> "E0 04 00 00 C2 65 6D
// 01"). At most eight pairs are built; a shorter field gives the pairs that
// are there, a last odd character standing alone, and an empty or
// one-character field gives an empty text. Returns nothing for other lines.
std::optional<std::string> rec_id_uid(std::string_view line);

// True when the reader refused a command: the line's second field (the
// first word after the number) is exactly "ERROR".
bool is_refusal(std::string_view line);

} // namespace tarvex

#pragma once
// Incoming reply lines: assembling bytes into lines, splitting fields, and
// taking the tag UID from a REC_ID line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// The line under assembly. A line ends with ";"; any byte 0x00..0x0F (start
// byte, CR, LF, ...) discards what has been assembled so far. Every other
// byte is kept as it came. There is no length limit.
class ReplyAssembler {
public:
    // Takes one received byte. Returns the completed line, ";" included, when
    // b is ";"; otherwise nothing.
    std::optional<std::string> take(uint8_t b);

    void clear() { rec_line.clear(); }
    // The bytes assembled so far.
    const std::string& pending() const { return rec_line; }

private:
    std::string rec_line;
};

// The n-th field of a line, counting from 1. Each space or ";" ends a field;
// two delimiters in a row make an empty field and characters after the last
// delimiter form none. Returns an empty string when there is no field n.
std::string get_field(std::string_view line, int n);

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

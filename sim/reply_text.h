#pragma once
// Reply lines on the wire: the control bytes before each line, and making
// text taken from a command safe to repeat inside a reply.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::sim {

// Sent before every reply line; the receiver drops whatever partial line it
// holds when it sees either byte.
inline constexpr std::string_view kLineLead = "\r\n";

// Longest piece of a command repeated in an error reply.
inline constexpr std::size_t kMaxEchoLength = 32;

// The bytes that carry `line` (which ends with ";"): kLineLead, then the line.
std::string wire_line(std::string_view line);

// `raw` made fit to be one field of a reply: every byte outside 0x21..0x7E
// and every ";" becomes "?", and the result is cut to kMaxEchoLength bytes.
// Returns "?" for an empty `raw`.
std::string echo_token(std::string_view raw);

} // namespace tarvex::sim

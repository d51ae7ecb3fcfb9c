#pragma once
// Outgoing frames: 0x01, then ":" + sequence number + " " + command + ";".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex {

// Longest command text that fits a frame: 10000 characters of frame text
// minus ":", eight digits, " " and ";".
inline constexpr std::size_t kMaxCommandLength = 9989;
// Start byte plus the longest frame text.
inline constexpr std::size_t kFrameBufferSize = 10001;

// Where `command` holds a byte no command text may hold: ";" (it would end
// the frame there, and what follows would be read as a frame of its own) or
// a byte below 0x20 (0x01 starts a frame, the others empty or part the
// reader's line). Returns the position of the first such byte, or
// std::string_view::npos when there is none.
std::size_t unsendable_at(std::string_view command);

// The frame text for command number `number` (already counted): the number in
// decimal, zero-padded to eight digits (longer numbers in full), the command
// bytes exactly as given, trailing spaces included. Nothing follows the ";".
std::string frame_text(int32_t number, std::string_view command);

// Fills out[0] with 0x01 and out[1..] with the bytes of `text`. Returns the byte count (text length + 1), or 0 without touching
// `out` when the frame would not fit `out_size` bytes.
std::size_t frame_bytes(std::string_view text, uint8_t* out, std::size_t out_size);

} // namespace tarvex

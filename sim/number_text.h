#pragma once
// Numbers in command parameters and replies: decimal and hexadecimal tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::sim {

// Parses a token of hexadecimal digits (either case, leading zeros allowed).
// Returns the value, or nothing when the token is empty, holds any other
// character, or its value exceeds `max`.
std::optional<uint32_t> parse_hex(std::string_view token, uint32_t max);

// Parses a token of decimal digits (leading zeros allowed). Returns the value,
// or nothing when the token is empty, holds any other character, or its value
// exceeds `max`.
std::optional<uint32_t> parse_dec(std::string_view token, uint32_t max);

// Two upper-case hexadecimal digits.
std::string hex_byte(uint8_t value);
// Four upper-case hexadecimal digits.
std::string hex_word(uint16_t value);

} // namespace tarvex::sim

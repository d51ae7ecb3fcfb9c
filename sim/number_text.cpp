/*
 * Turns digit text into bounded 32-bit values, and bytes or words back into fixed-width
 * hexadecimal. Both parsers share one digit loop and differ only in base; a word is written as two
 * bytes, high byte first.
 */
#include "sim/number_text.h"

namespace tarvex::sim {

namespace {

std::optional<uint32_t> parse_digits(std::string_view token, uint32_t max, uint32_t base) {
    if (token.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : token) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        // Testing after each digit keeps value at or below max before the next multiply, so the
        // 64-bit arithmetic cannot wrap however long the token is. With max 255, hex "100" is
        // refused at 256.
        if (value > max)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace

std::optional<uint32_t> parse_hex(std::string_view token, uint32_t max) {
    return parse_digits(token, max, 16);
}

std::optional<uint32_t> parse_dec(std::string_view token, uint32_t max) {
    return parse_digits(token, max, 10);
}

std::string hex_byte(uint8_t value) {
    return {kHexDigits[value >> 4], kHexDigits[value & 0x0F]};
}

std::string hex_word(uint16_t value) {
    return hex_byte(static_cast<uint8_t>(value >> 8)) + hex_byte(static_cast<uint8_t>(value));
}

} // namespace tarvex::sim

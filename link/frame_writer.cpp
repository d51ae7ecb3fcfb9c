/*
 * Builds a command's frame in two steps, text first and then bytes, with a separate check for
 * characters that would break it.
 */
#include "link/frame_writer.h"

#include <string>

namespace tarvex {

std::string frame_text(int32_t number, std::string_view command) {
    std::string digits = std::to_string(number);
    // Number 42 with command "AB" gives ":00000042 AB;", 13 characters: 8 digits, 2 of command and
    // 3 fixed.
    if (digits.size() < 8)
        digits.insert(0, 8 - digits.size(), '0');
    std::string text;
    text.reserve(digits.size() + command.size() + 3);
    text += ':';
    text += digits;
    text += ' ';
    text += command;
    text += ';';
    return text;
}

std::size_t unsendable_at(std::string_view command) {
    for (std::size_t i = 0; i < command.size(); ++i)
        if (command[i] == ';' || static_cast<unsigned char>(command[i]) < 0x20)
            return i;
    return std::string_view::npos;
}

std::size_t frame_bytes(std::string_view text, uint8_t* out, std::size_t out_size) {
    // The start byte needs room too: 13 characters of text take 14 bytes.
    if (text.size() + 1 > out_size)
        return 0;
    out[0] = 0x01;
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i + 1] = static_cast<uint8_t>(text[i]);
    return text.size() + 1;
}

} // namespace tarvex

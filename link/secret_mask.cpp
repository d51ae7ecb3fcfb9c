#include "link/secret_mask.h"

#include <utility>

namespace tarvex {

namespace {

bool parts_words(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == ';' || c == 0x7F;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr std::string_view kKeyword = "ARM_WR_EN";

// Where the command's first word starts and ends, after any spaces.
std::pair<std::size_t, std::size_t> first_word(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    std::size_t end = pos;
    while (end < text.size() && !parts_words(text[end]))
        ++end;
    return {pos, end};
}

bool is_keyword(std::string_view word) {
    if (word.size() != kKeyword.size())
        return false;
    for (std::size_t i = 0; i < kKeyword.size(); ++i)
        if (upper(word[i]) != kKeyword[i])
            return false;
    return true;
}

} // namespace

std::string with_write_code(std::string_view command, std::string_view code) {
    const auto [pos, end] = first_word(command, 0);
    if (code.empty() || !is_keyword(command.substr(pos, end - pos)))
        return std::string(command);
    std::size_t i = end;
    while (i < command.size()) {
        if (command[i] == ' ') {
            ++i;
            continue;
        }
        if (command.substr(i, 3) != "***" || (i + 3 < command.size() && command[i + 3] != ' '))
            return std::string(command);
        i += 3;
    }
    std::string out(command.substr(pos, end - pos));
    out += ' ';
    out += code;
    return out;
}

std::string mask_secrets(std::string_view text) {
    std::size_t pos = 0;
    // A frame's number field: ":" and digits, then a space or the end.
    if (!text.empty() && text[0] == ':') {
        std::size_t end = 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end > 1 && (end == text.size() || text[end] == ' '))
            pos = end;
    }
    const auto [word_pos, word_end] = first_word(text, pos);
    if (!is_keyword(text.substr(word_pos, word_end - word_pos)))
        return std::string(text);

    std::string out(text.substr(0, word_end));
    std::size_t i = word_end;
    while (i < text.size()) {
        if (parts_words(text[i])) {
            out += text[i++];
            continue;
        }
        while (i < text.size() && !parts_words(text[i]))
            ++i;
        out += "***";
    }
    return out;
}

} // namespace tarvex

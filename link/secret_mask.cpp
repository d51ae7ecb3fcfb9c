#include "link/secret_mask.h"

#include <utility>

namespace tarvex {

namespace {

bool parts_words(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == ';' || c == 0x7F;
}

// What parts the words after the keyword: besides the command's own
// separators the spellings "ARM_WR_EN=381", "ARM_WR_EN:381" and
// "ARM_WR_EN,381" that a reader may echo.
bool parts_masked_words(char c) {
    return parts_words(c) || c == '=' || c == ':' || c == ',';
}

// A character that continues a word: the keyword stands alone only between
// two characters that do not.
bool in_word(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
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

// Where the first ARM_WR_EN that stands as a word ends; npos when there is
// none.
std::size_t keyword_end(std::string_view text) {
    for (std::size_t at = text.find_first_of("Aa"); at != std::string_view::npos;
         at = text.find_first_of("Aa", at + 1)) {
        const std::size_t end = at + kKeyword.size();
        if (end <= text.size() && is_keyword(text.substr(at, kKeyword.size())) &&
            (at == 0 || !in_word(text[at - 1])) && (end == text.size() || !in_word(text[end])))
            return end;
    }
    return std::string_view::npos;
}

// `text` up to `word_end`, then each later word as "***".
std::string masked_after(std::string_view text, std::size_t word_end) {
    std::string out(text.substr(0, word_end));
    std::size_t i = word_end;
    while (i < text.size()) {
        if (parts_masked_words(text[i])) {
            out += text[i++];
            continue;
        }
        while (i < text.size() && !parts_masked_words(text[i]))
            ++i;
        out += "***";
    }
    return out;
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
    const std::size_t end = keyword_end(text);
    return end == std::string_view::npos ? std::string(text) : masked_after(text, end);
}

} // namespace tarvex

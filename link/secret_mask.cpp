#include "link/secret_mask.h"

namespace tarvex {

namespace {

bool parts_words(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == ';' || c == 0x7F;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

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
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    std::size_t word_end = pos;
    while (word_end < text.size() && !parts_words(text[word_end]))
        ++word_end;
    constexpr std::string_view keyword = "ARM_WR_EN";
    if (word_end - pos != keyword.size())
        return std::string(text);
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (upper(text[pos + i]) != keyword[i])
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

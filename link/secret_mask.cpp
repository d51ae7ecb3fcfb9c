#include "link/secret_mask.h"

namespace tarvex {

std::string mask_secrets(std::string_view text) {
    std::string out(text);
    // ":NNNNNNNN ARM_WR_EN <code> ;" — find the keyword as the second field.
    const std::size_t first_space = text.find(' ');
    if (first_space == std::string_view::npos)
        return out;
    constexpr std::string_view keyword = "ARM_WR_EN";
    const std::size_t kw = first_space + 1;
    if (text.substr(kw, keyword.size()) != keyword)
        return out;
    std::size_t pos = kw + keyword.size();
    if (pos >= text.size() || text[pos] != ' ')
        return out;
    // The code runs from after the spaces to the next space or ";".
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != ';')
        ++end;
    if (end > pos)
        out.replace(pos, end - pos, "***");
    return out;
}

} // namespace tarvex

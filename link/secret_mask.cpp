#include "link/secret_mask.h"

namespace tarvex {

std::u16string mask_secrets(std::u16string_view text) {
    std::u16string out(text);
    // ":NNNNNNNN ARM_WR_EN <code> ;" — find the keyword as the second field.
    const std::size_t first_space = text.find(u' ');
    if (first_space == std::u16string_view::npos)
        return out;
    constexpr std::u16string_view keyword = u"ARM_WR_EN";
    const std::size_t kw = first_space + 1;
    if (text.substr(kw, keyword.size()) != keyword)
        return out;
    std::size_t pos = kw + keyword.size();
    if (pos >= text.size() || text[pos] != u' ')
        return out;
    // The code runs from after the spaces to the next space or ";".
    while (pos < text.size() && text[pos] == u' ')
        ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != u' ' && text[end] != u';')
        ++end;
    if (end > pos)
        out.replace(pos, end - pos, u"***");
    return out;
}

} // namespace tarvex

/*
 * Builds the bytes of a reply line and masks command text so that repeating it cannot end the
 * reply early.
 */
#include "sim/reply_text.h"

namespace tarvex::sim {

std::string wire_line(std::string_view line) {
    std::string out;
    out.reserve(kLineLead.size() + line.size());
    out += kLineLead;
    out += line;
    return out;
}

std::string echo_token(std::string_view raw) {
    if (raw.empty())
        return "?";
    std::string out;
    for (char c : raw.substr(0, kMaxEchoLength)) {
        // Unsigned, so bytes from 0x80 up compare above 0x7E even where char is signed.
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x21 || b > 0x7E || c == ';') ? '?' : c;
    }
    return out;
}

} // namespace tarvex::sim

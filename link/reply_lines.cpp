/*
 * Builds lines from single bytes and picks fields out of finished ones. take() keeps its state
 * between calls, so bytes must come in order, and cut() speaks only of the text returned last. The
 * UID and refusal checks read their fields through field_view(), whose result is valid only while
 * the line's storage lives.
 */
#include "link/reply_lines.h"

#include <algorithm>

namespace tarvex {

std::optional<std::string> ReplyAssembler::take(uint8_t b) {
    if (b <= 0x0F) {
        clear();
        return std::nullopt;
    }
    if (b == ';') {
        std::string line;
        line.reserve(rec_line.size() + 1);
        line += rec_line;
        line += ';';
        rec_line.clear();
        cut_ = cutting_;
        cutting_ = false;
        // Give back what a freak long line took; normal lines stay cheap.
        if (rec_line.capacity() > 65536)
            rec_line.shrink_to_fit();
        return line;
    }
    // Tested after ';', so exactly kMaxLine bytes and their ';' still come out whole; one more
    // ordinary byte cuts the line.
    if (rec_line.size() >= kMaxLine) {
        std::string piece = std::move(rec_line);
        rec_line = std::string();
        rec_line += static_cast<char>(b);
        cut_ = true;
        cutting_ = true;
        return piece;
    }
    rec_line += static_cast<char>(b);
    return std::nullopt;
}

std::string_view field_view(std::string_view line, int n) {
    std::size_t start = 0;
    for (int counter = 1; start <= line.size(); ++counter) {
        const std::size_t end = line.find_first_of(" ;", start);
        if (end == std::string_view::npos)
            break;
        if (counter == n)
            return line.substr(start, end - start);
        // For "7 ERROR;" start moves from 0 to 2, and the ';' at 7 ends field 2.
        start = end + 1;
    }
    return {};
}

std::string get_field(std::string_view line, int n) {
    return std::string(field_view(line, n));
}

std::optional<std::string> rec_id_uid(std::string_view line) {
    if (field_view(line, 2) != "REC_ID")
        return std::nullopt;
    const std::string_view field = field_view(line, 4);
    // Characters 2..17 of the field, counting from 1.
    const std::size_t end = std::min<std::size_t>(field.size(), 17);
    std::string uid;
    // "xE00" has end 4: i = 1 gives "E0", i = 3 a lone "0", so the text is "E0 0".
    for (std::size_t i = 1; i < end; i += 2) {
        if (!uid.empty())
            uid += ' ';
        uid += field[i];
        if (i + 1 < end)
            uid += field[i + 1];
    }
    return uid;
}

bool is_refusal(std::string_view line) {
    return field_view(line, 2) == "ERROR";
}

} // namespace tarvex

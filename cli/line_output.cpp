#include "cli/line_output.h"

#include "cli/command_text.h"
#include "link/reply_lines.h"

namespace tarvex::cli {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_control(unsigned char b) {
    return b < 0x20 || (b >= 0x7F && b <= 0x9F);
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3
                                   : (b & 0xF8) == 0xF0   ? 4
                                                          : 0;
        if (n == 0 || i + n > s.size())
            return false;
        uint32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (cont & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

void append_json_escape(std::string& out, unsigned code) {
    out += "\\u00";
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

} // namespace

std::optional<uint64_t> line_number(std::string_view text) {
    if (text.empty() || text.front() != ':')
        return std::nullopt;
    uint64_t n = 0;
    std::size_t i = 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (i > 18)
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == 1 || i >= text.size() || (text[i] != ' ' && text[i] != ';'))
        return std::nullopt;
    return n;
}

std::string plain_line(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (is_control(b)) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else if (b >= 0xA0) {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        } else {
            out += ch;
        }
    }
    out += '\n';
    return out;
}

std::string json_string(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            append_json_escape(out, b);
        } else if (b == 0xC2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls.
            append_json_escape(out, static_cast<unsigned char>(utf8[++i]) & 0xFF);
        } else {
            out += static_cast<char>(b);
        }
    }
    out += '"';
    return out;
}

std::string json_line(std::string_view stamp, Log log, std::string_view text) {
    const bool as_utf8 = log == Log::Info && is_utf8(text);
    std::string out;
    out.reserve(text.size() + 96);
    out += "{\"time\":\"";
    out += stamp;
    out += "\",\"dir\":\"";
    out += log == Log::Send ? '>' : log == Log::Rec ? '<' : '-';
    out += "\",\"text\":";
    out += json_string(as_utf8 ? std::string(text) : latin1_to_utf8(text));
    if (log != Log::Info) {
        if (const std::optional<uint64_t> n = line_number(text)) {
            out += ",\"number\":";
            out += std::to_string(*n);
        }
    }
    if (log == Log::Rec) {
        if (const std::optional<std::string> uid = rec_id_uid(text)) {
            out += ",\"uid\":";
            out += json_string(latin1_to_utf8(*uid));
        }
    }
    out += "}\n";
    return out;
}

} // namespace tarvex::cli

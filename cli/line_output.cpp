/*
 * Formats the lines of a run as plain text or as JSON objects, one to a line. Bytes from the link
 * stand for one character each and are made UTF-8 before they are escaped or quoted. json_line
 * draws on the helpers here for the number, the clock and the quoting, and takes the number and
 * UID from the line as handed in, not from the shortened text. Nothing is kept between calls.
 */
#include "cli/line_output.h"

#include "link/reply_lines.h"
#include "record/journal_line.h"

namespace tarvex::cli {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Fits codes up to 0xFF only, as the first two hex digits are fixed at 00; 0x1B gives 001B.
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
        // Digits start at i = 1, so a nineteenth one is refused here. Eighteen always fit in 64
        // bits, and n cannot overflow.
        if (i > 18)
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // An i still at 1 means no digit followed the colon. The field must also be closed, so ":12"
    // and ":12x" carry no number while ":12;" gives 12.
    if (i == 1 || i >= text.size() || (text[i] != ' ' && text[i] != ';'))
        return std::nullopt;
    return n;
}

std::string plain_line(std::string_view text) {
    const bool cut = text.size() > kPrintedLineBytes;
    // Cut before escaping, so no escape is split, but the printed text can grow past the limit.
    std::string out =
        record::escape_journal_text(record::latin1_to_utf8(text.substr(0, kPrintedLineBytes)));
    if (cut)
        out += " [cut: " + std::to_string(text.size()) + " bytes]";
    out += '\n';
    return out;
}

std::string shown_text(std::string_view bytes) {
    return record::escape_journal_text(record::latin1_to_utf8(bytes));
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
        } else if (b < 0x80) {
            out += static_cast<char>(b);
        } else if (const std::size_t n = record::utf8_length(utf8.substr(i)); n == 0) {
            // Not UTF-8 (a device path's byte 0xFF): the replacement character.
            out += "\\uFFFD";
        } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls.
            append_json_escape(out, static_cast<unsigned char>(utf8[++i]) & 0xFF);
        } else {
            out.append(utf8.substr(i, n));
            // The loop's own step takes the sequence's last byte, so only n - 1 are skipped here.
            i += n - 1;
        }
    }
    out += '"';
    return out;
}

std::string_view without_clock(std::string_view status_line) {
    if (!status_line.starts_with('['))
        return status_line;
    // A bracket that is never closed is no clock, and the line stays whole.
    const std::size_t close = status_line.find(']');
    return close == std::string_view::npos ? status_line : status_line.substr(close + 1);
}

std::string json_status(std::string_view stamp, std::string_view event, std::string_view utf8,
                        int status) {
    // The stamp goes in unescaped, so it must hold nothing that JSON has to escape.
    std::string out = "{\"time\":\"";
    out += stamp;
    out += "\",\"dir\":\"-\",\"text\":";
    out += json_string(utf8);
    out += ",\"event\":";
    out += json_string(event);
    if (status >= 0) {
        out += ",\"status\":";
        out += std::to_string(status);
    }
    out += "}\n";
    return out;
}

std::string json_line(std::string_view stamp, Log log, std::string_view text, bool cut) {
    std::string out;
    out.reserve(text.size() + 96);
    out += "{\"time\":\"";
    out += stamp;
    out += "\",\"dir\":\"";
    out += log == Log::Send ? '>' : log == Log::Rec ? '<' : '-';
    out += "\",\"text\":";
    const std::string_view shown = log == Log::Info ? without_clock(text) : text;
    const bool shortened = shown.size() > kPrintedLineBytes;
    out += json_string(record::journal_text(log, shown.substr(0, kPrintedLineBytes)));
    // Tested before the caller's cut flag, so a line that meets both conditions gets the "cut" key
    // once, with its length.
    if (shortened) {
        out += ",\"cut\":true,\"bytes\":";
        out += std::to_string(shown.size());
    } else if (cut) {
        out += ",\"cut\":true";
    }
    if (log != Log::Info) {
        if (const std::optional<uint64_t> n = line_number(text)) {
            out += ",\"number\":";
            out += std::to_string(*n);
        }
    }
    // A cut piece may hold only part of a UID, so none is given. A line shortened just for
    // printing still gets one, as the whole text is searched.
    if (log == Log::Rec && !cut) {
        if (const std::optional<std::string> uid = rec_id_uid(text)) {
            out += ",\"uid\":";
            out += json_string(record::latin1_to_utf8(*uid));
        }
    }
    out += "}\n";
    return out;
}

} // namespace tarvex::cli

/*
 * Assembles the text of a journal line from a time stamp, a direction mark and an escaped message.
 * journal_line() and export_journal_line() share these three steps, and the escaping leans on
 * utf8_length() to tell characters from stray bytes. Frame bytes have to pass through
 * journal_text() first, or those above 0x7F reach the escaping raw and mostly end up as "\xNN".
 * The only state is the stamp cache, held per thread, so callers on different threads need no
 * lock.
 */
#include "record/journal_line.h"

#include <climits>
#include <ctime>

namespace tarvex::record {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, unsigned byte) {
    out += kHex[(byte >> 4) & 0xF];
    out += kHex[byte & 0xF];
}

void append_escaped(std::string& out, unsigned value) {
    out += "\\x";
    append_hex(out, value);
}

} // namespace

std::size_t utf8_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Past the end this is false, so a sequence cut short gives 0 and nothing beyond s is read.
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned c = b(0);
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the 0 at the
    // end, like a continuation byte standing first.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        // E0 9F BF would spell U+07FF, which fits two bytes; ED A0 80 would be U+D800.
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F))
            return 0; // overlong, or a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F))
            return 0; // overlong, or past U+10FFFF
        return 4;
    }
    return 0;
}

char direction_mark(Log log) {
    switch (log) {
    case Log::Send:
        return '>';
    case Log::Rec:
        return '<';
    case Log::Info:
        break;
    }
    return '-';
}

std::string journal_stamp(int64_t ms) {
    // Lines come in bursts within one second: the part up to the seconds
    // and the offset are worked out once per second (per thread).
    static thread_local int64_t cached_second = INT64_MIN;
    static thread_local std::string cached_head; // "2026-12-15T09:00:30"
    static thread_local std::string cached_tail; // "+01:00"
    int64_t second = ms / 1000;
    int64_t milli = ms % 1000;
    // Division truncates toward zero: -1 ms gives second 0 and milli -1, turned here into second
    // -1 and milli 999.
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    if (second != cached_second) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        ::localtime_r(&t, &local);
        char head[64];
        std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
        const long offset = local.tm_gmtoff;
        // The sign is written separately, so the digits come from the magnitude: an offset of
        // -12600 s is 210 minutes, "-03:30".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        cached_head = head;
        cached_tail.clear();
        cached_tail += offset < 0 ? '-' : '+';
        cached_tail += static_cast<char>('0' + minutes / 60 / 10 % 10);
        cached_tail += static_cast<char>('0' + minutes / 60 % 10);
        cached_tail += ':';
        cached_tail += static_cast<char>('0' + minutes % 60 / 10);
        cached_tail += static_cast<char>('0' + minutes % 10);
        cached_second = second;
    }
    std::string stamp;
    stamp.reserve(cached_head.size() + 4 + cached_tail.size());
    stamp += cached_head;
    stamp += '.';
    stamp += static_cast<char>('0' + milli / 100);
    stamp += static_cast<char>('0' + milli / 10 % 10);
    stamp += static_cast<char>('0' + milli % 10);
    stamp += cached_tail;
    return stamp;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // 0xE9 becomes C3 A9: the top two bits go into the first byte, the low six into the
            // second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string journal_text(Log log, std::string_view link_bytes) {
    if (log == Log::Info)
        return std::string(link_bytes);
    return latin1_to_utf8(link_bytes);
}

std::string escape_journal_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 8);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // Doubling the backslash keeps a literal "\x09" in the text apart from an escaped tab.
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            append_escaped(out, c);
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(utf8.substr(i));
        if (n == 0) {
            append_escaped(out, c); // not UTF-8: the byte itself
            ++i;
            continue;
        }
        // Behind 0xC2 the second byte equals the code point: C2 85 is U+0085, written "\x85".
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            append_escaped(out, static_cast<unsigned char>(utf8[i + 1])); // U+0080..U+009F
        } else {
            out.append(utf8.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string journal_line(int64_t ms, Log log, std::string_view utf8) {
    std::string line = journal_stamp(ms);
    line.reserve(line.size() + 3 + utf8.size());
    line += '\t';
    line += direction_mark(log);
    line += '\t';
    // Escaping leaves no line feed inside, so one entry stays one line; write_batch() relies on
    // that when it works out entries from the lines written.
    line += escape_journal_text(utf8);
    return line;
}

std::string export_journal_line(int64_t ms, Log log, std::string_view utf8) {
    std::string line = journal_stamp(ms);
    const std::string text = escape_journal_text(utf8);
    line.reserve(line.size() + 4 + text.size());
    line += '\t';
    line += direction_mark(log);
    line += '\t';
    // Looks at the escaped text, where a leading tab or CR is already a backslash; "-5" goes out
    // as "'-5".
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
        line += '\''; // text to a spreadsheet, not a formula
    line += text;
    return line;
}

std::string bytes_in_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        // out is empty only before the first byte, so no space leads or trails.
        if (!out.empty())
            out += ' ';
        append_hex(out, static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace tarvex::record

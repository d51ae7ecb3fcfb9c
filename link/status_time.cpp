#include "link/status_time.h"

#include <langinfo.h>

namespace tarvex {

std::u16string time_of_day(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    const char* format = nl_langinfo(T_FMT);
    if (format == nullptr || *format == '\0')
        format = "%H:%M:%S";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    // The locale's text is ASCII or UTF-8; widen it byte by byte only for
    // ASCII and decode the rest so "14.03.27" and "14:03:27 μμ" both survive.
    std::u16string out;
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        char32_t cp = c;
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (c >= 0x80)
            cp = c & (extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07);
        ++i;
        for (; extra > 0 && i < n; --extra, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(buf[i]) & 0x3F);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::u16string status_line(std::u16string_view message) {
    std::u16string line = u"[";
    line += time_of_day(std::time(nullptr));
    line += u"]";
    line += message;
    return line;
}

} // namespace tarvex

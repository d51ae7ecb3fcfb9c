/*
 * Stamps status messages with the current local time, formatted by the locale that main() sets.
 */
#include "link/status_time.h"

#include <langinfo.h>

namespace tarvex {

std::string time_of_day(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    const char* format = nl_langinfo(T_FMT);
    if (format == nullptr || *format == '\0')
        format = "%H:%M:%S";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    // strftime returns 0 when the result does not fit buf; the time is then empty.
    return std::string(buf, n);
}

std::string status_line(std::string_view message) {
    std::string line = "[";
    line += time_of_day(std::time(nullptr));
    line += "]";
    line += message;
    return line;
}

} // namespace tarvex

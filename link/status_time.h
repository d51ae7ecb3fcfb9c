#pragma once
// Status log lines: "[" + time of day + "]" + message.

#include <ctime>
#include <string>
#include <string_view>

namespace tarvex {

// The time of day of `t` in the current locale's time format (nl_langinfo
// T_FMT: 14:03:27 in the C locale), without date or time zone, in the
// locale's encoding.
std::string time_of_day(std::time_t t);

// "[" + time_of_day(now) + "]" + message, no space after "]".
std::string status_line(std::string_view message);

} // namespace tarvex

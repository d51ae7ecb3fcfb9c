/*
 * Works out which local day a moment belongs to, names the journal's day files after such days,
 * and finds or removes files by the day read back from their names. A day is held as a plain count
 * from 1970-01-01, so ages and rollovers are integer arithmetic, and the two civil conversions
 * bridge to year, month and day. Both folder walks let day_of_file_name() alone decide what counts
 * as a day file.
 */
#include "record/journal_days.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarvex::record {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count with the year before, which puts the leap day last. 1970-01-01
    // becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t y;
    unsigned m;
    unsigned d;
};

Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term is for the final day of an
    // era: doe 146096 gives 145999 / 365 = 399, where without it 146000 / 365 would be 400,
    // outside the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::tm local_tm(int64_t ms) {
    // Rounds down before 1970 as well: -1 ms is second -1, where plain division would give 0, the
    // next day in UTC.
    const std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

} // namespace

std::string journal_folder() {
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0])
            return {};
        base = std::string(home) + "/.local/state";
    }
    return base + "/tarvex/journal";
}

int64_t local_day(int64_t ms) {
    const std::tm local = local_tm(ms);
    return days_from_civil(int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon + 1),
                           static_cast<unsigned>(local.tm_mday));
}

int64_t next_local_midnight(int64_t ms) {
    // Steps by a calendar day, as adding 24 hours misses midnight when the clocks change; the
    // conversion carries 31 December over to 1 January.
    const Civil next = civil_from_days(local_day(ms) + 1);
    std::tm midnight{};
    midnight.tm_year = static_cast<int>(next.y - 1900);
    midnight.tm_mon = static_cast<int>(next.m) - 1;
    midnight.tm_mday = static_cast<int>(next.d);
    midnight.tm_isdst = -1; // whatever is in force then
    const std::time_t t = std::mktime(&midnight);
    if (t == static_cast<std::time_t>(-1))
        return ms + 24 * 3600 * 1000; // no such local time: a day on
    return static_cast<int64_t>(t) * 1000;
}

std::string day_text(int64_t day) {
    const Civil c = civil_from_days(day);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
    return text;
}

std::string day_file_name(int64_t day, int instance) {
    std::string name = day_text(day);
    if (instance > 1)
        name += "-" + std::to_string(instance);
    return name + ".log";
}

std::optional<int64_t> day_of_file_name(std::string_view name) {
    // YYYY-MM-DD, then "-N" (N from 2, no leading zero) or nothing, ".log".
    if (name.size() < 14)
        return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!is_digit(name[i]))
            return std::nullopt;
    if (name[4] != '-' || name[7] != '-')
        return std::nullopt;
    std::string_view rest = name.substr(10);
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".log")
        return std::nullopt;
    rest.remove_suffix(4);
    if (!rest.empty()) {
        // Refuses a lone "-" and a leading zero, and stops at nine digits, so N fits a 32-bit int.
        if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0' || rest.size() > 10)
            return std::nullopt;
        for (const char c : rest.substr(1))
            if (!is_digit(c))
                return std::nullopt;
        if (rest == "-1")
            return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (name[i] - '0');
        return v;
    };
    const int y = number(0, 4);
    const auto m = static_cast<unsigned>(number(5, 2));
    const auto d = static_cast<unsigned>(number(8, 2));
    if (m < 1 || m > 12 || d < 1)
        return std::nullopt;
    const int64_t day = days_from_civil(y, m, d);
    // Only a real date survives the way there and back: 2026-02-30 returns as 2 March. The year
    // needs no look, since d is at most 99 and cannot reach the same month of another year.
    const Civil back = civil_from_days(day);
    if (back.m != m || back.d != d)
        return std::nullopt; // 2026-02-30 and the like
    return day;
}

int remove_old_day_files(int dir_fd, int keep_days, int64_t today) {
    if (keep_days <= 0 || dir_fd < 0)
        return 0;
    // A fresh open has its own read position, and closedir() ends it without closing the caller's
    // dir_fd. prune_at_start() runs newest_day_file() on the same descriptor first; with a shared
    // position this walk would start at the end.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return 0;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return 0;
    }
    // With keep_days 7 and today 100, oldest is 93: day 92 goes, day 93 stays.
    const int64_t oldest = today - keep_days;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::optional<int64_t> day = day_of_file_name(entry->d_name);
        // A name is removed, never followed: a link goes, not its target.
        if (day && *day < oldest && *day < today && ::unlinkat(dir_fd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

std::optional<int64_t> newest_day_file(int dir_fd) {
    if (dir_fd < 0)
        return std::nullopt;
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    std::optional<int64_t> newest;
    // readdir() promises no order, so the whole folder is read.
    while (const dirent* entry = ::readdir(dir)) {
        const std::optional<int64_t> day = day_of_file_name(entry->d_name);
        if (day && (!newest || *day > *newest))
            newest = day;
    }
    ::closedir(dir);
    return newest;
}

} // namespace tarvex::record

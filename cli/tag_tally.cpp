/*
 * Tallies reads by UID and turns millisecond times into local text; add() finds a tag through a
 * map of positions in tags_, which stay valid because tags are only appended.
 */
#include "cli/tag_tally.h"

#include <cstdio>
#include <ctime>

namespace tarvex::cli {

void TagTally::add(std::string_view uid, int64_t ms) {
    if (uid.empty())
        return;
    ++reads_;
    // The size before the append is the new tag's position; for a known UID the map keeps its old
    // one.
    auto [it, fresh] = index_.try_emplace(std::string(uid), tags_.size());
    if (fresh)
        tags_.push_back({std::string(uid), 0, ms, ms});
    TallyTag& tag = tags_[it->second];
    ++tag.count;
    tag.last = ms;
}

std::string journal_stamp(int64_t ms) {
    // The part up to the seconds and the offset once per second.
    static thread_local int64_t cached_second = INT64_MIN;
    static thread_local std::string head; // "2026-12-15T09:00:30"
    static thread_local std::string tail; // "+01:00"
    int64_t second = ms / 1000;
    int64_t milli = ms % 1000;
    // Division rounds toward zero, so a time before the epoch needs a borrow: -1 ms gives second 0
    // and milli -1, then second -1 and milli 999.
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    if (second != cached_second) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        ::localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
        head = buf;
        const long offset = local.tm_gmtoff;
        // The sign is printed apart from the size: -5400 s gives 90 minutes, then "-01:30".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
        tail = buf;
        cached_second = second;
    }
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(milli));
    return head + frac + tail;
}

} // namespace tarvex::cli

/*
 * Turns read stamps into rates on a session clock that starts at 0 and never runs backwards. add()
 * moves that clock through advance(), then files the read under the new session time, both in the
 * shared time queues and in the tag's ring of ten one-second counters. The queries go through
 * session_time(), which looks ahead of the last stamp without moving the clock, so they are const
 * and may be asked for any moment between reads.
 */
#include "record/tag_rates.h"

#include <algorithm>

namespace tarvex::record {

namespace {

constexpr int64_t kMinSpanMs = 100;

// Drops the times before `from` (they are in order).
void drop_before(std::deque<int64_t>& times, int64_t from) {
    while (!times.empty() && times.front() < from)
        times.pop_front();
}

} // namespace

int64_t TagRates::session_time(int64_t now_ms) const {
    // A `now_ms` behind the last stamp gives the session time of that stamp.
    return t_ + std::max<int64_t>(0, now_ms - last_stamp_);
}

int64_t TagRates::advance(int64_t ms) {
    if (!started_) {
        started_ = true;
        start_ms_ = ms;
        t_ = 0;
    } else if (ms > last_stamp_) {
        // Stamps 1000, 1500, 1200, 1300 give session times 0, 500, 500, 600.
        t_ += ms - last_stamp_;
    }
    // A step back is no time; later stamps count on from this one.
    last_stamp_ = ms;
    return t_;
}

void TagRates::add(std::size_t row, int64_t ms) {
    const int64_t t = advance(ms);
    ++reads_;
    read_times_.push_back(t);
    // Keeps the queue to one long window of reads; rate() caps its window at kLongMs and so never
    // needs older ones.
    drop_before(read_times_, t - kLongMs);
    if (row >= tags_.size()) {
        Tag tag;
        tag.first_t = t;
        tag.head_second = t / 1000;
        tags_.push_back(tag);
        new_times_.push_back(t);
        row = tags_.size() - 1;
    }
    drop_before(new_times_, t - kLongMs);

    Tag& tag = tags_[row];
    const int64_t second = t / 1000;
    // The seconds since the last read had none; ten or more clear them all.
    for (int64_t s = tag.head_second + 1; s <= second && s <= tag.head_second + 10; ++s)
        tag.per_second[static_cast<std::size_t>(s % 10)] = 0;
    // With the last read in second 12 and this one in second 15, slots 3, 4 and 5 have just been
    // cleared, so the count below starts from zero and not from what second 5 left there.
    tag.head_second = std::max(tag.head_second, second);
    ++tag.per_second[static_cast<std::size_t>(second % 10)];
    tag.last_t = t;
}

void TagRates::clear() {
    *this = TagRates();
}

int64_t TagRates::elapsed_ms(int64_t now_ms) const {
    return started_ ? session_time(now_ms) : 0;
}

double TagRates::rate(const std::deque<int64_t>& times, int64_t window_ms, int64_t now_ms) const {
    if (!started_)
        return 0;
    window_ms = std::clamp<int64_t>(window_ms, kMinSpanMs, kLongMs);
    const int64_t now = session_time(now_ms);
    const int64_t from = now - window_ms; // reads after this count
    // The times never decrease, so a binary search finds the first one inside the window; a read
    // exactly `window_ms` old is outside it.
    const auto first = std::upper_bound(times.begin(), times.end(), from);
    const auto count = static_cast<double>(times.end() - first);
    // Reads at 0, 200 and 400 asked for at 400 over 1000 ms give 3 reads over 400 ms, 7.5 per
    // second. The lower bound keeps the very first read, at time 0, from dividing by zero.
    const int64_t span = std::clamp<int64_t>(now, kMinSpanMs, window_ms);
    return count * 1000.0 / static_cast<double>(span);
}

double TagRates::reads_per_s(int64_t window_ms, int64_t now_ms) const {
    return rate(read_times_, window_ms, now_ms);
}

double TagRates::new_tags_per_s(int64_t window_ms, int64_t now_ms) const {
    return rate(new_times_, window_ms, now_ms);
}

double TagRates::tag_reads_per_s(std::size_t row, int64_t now_ms) const {
    if (row >= tags_.size())
        return 0;
    const Tag& tag = tags_[row];
    const int64_t now = session_time(now_ms);
    const int64_t now_second = now / 1000;
    // The whole seconds now_second-9 .. now_second that the slots still hold.
    uint64_t count = 0;
    // Slots are cleared only by the tag's next read, so the sum must stop at head_second and skip
    // seconds that have left the window: with the head at 12 and now in second 15, it takes
    // seconds 6 to 12.
    for (int64_t s = std::max({now_second - 9, tag.head_second - 9, int64_t{0}});
         s <= tag.head_second; ++s)
        count += tag.per_second[static_cast<std::size_t>(s % 10)];
    const int64_t window_start = (now_second - 9) * 1000;
    // The current second is only partly over: at 15500 the window starts at 6000, so an older
    // tag's count is divided by 9.5 s, not 10.
    const int64_t span =
        std::clamp<int64_t>(now - std::max(window_start, tag.first_t), 1000, kLongMs);
    return static_cast<double>(count) * 1000.0 / static_cast<double>(span);
}

int64_t TagRates::tag_age_ms(std::size_t row, int64_t now_ms) const {
    if (row >= tags_.size())
        return 0;
    return session_time(now_ms) - tags_[row].last_t;
}

RateSnapshot TagRates::snapshot(int64_t now_ms) const {
    RateSnapshot s;
    s.reads = reads_;
    s.distinct = tags_.size();
    s.reads_per_s_1s = reads_per_s(kShortMs, now_ms);
    s.reads_per_s_10s = reads_per_s(kLongMs, now_ms);
    s.new_tags_per_s_1s = new_tags_per_s(kShortMs, now_ms);
    s.new_tags_per_s_10s = new_tags_per_s(kLongMs, now_ms);
    s.elapsed_ms = elapsed_ms(now_ms);
    return s;
}

} // namespace tarvex::record

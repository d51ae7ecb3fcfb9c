#pragma once
// How the field reads: reads per second and new tags per second over the
// last second and the last ten, each tag's reads per second over its last
// ten seconds and the time since it was last seen, and the session these
// belong to (from the first read after the start or a clear, to now).
//
// Everything is reckoned from the stamps the reads carry (ms since the
// epoch), never from a clock of its own. Stamps are wall-clock times and
// may step backwards (the clock was set): such a step counts as no time at
// all, so a rate is never negative and an age never less than zero; time
// goes on from the new stamp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tarvex::record {

// The totals and rates at one moment.
struct RateSnapshot {
    uint64_t reads = 0;       // reads in this session
    std::size_t distinct = 0; // distinct tags in this session
    double reads_per_s_1s = 0;
    double reads_per_s_10s = 0;
    double new_tags_per_s_1s = 0;
    double new_tags_per_s_10s = 0;
    int64_t elapsed_ms = 0; // since the session's first read; 0 before it
};

class TagRates {
public:
    static constexpr int64_t kShortMs = 1000;
    static constexpr int64_t kLongMs = 10000;

    // Counts one read of the tag in row `row` of the session's tally (rows
    // numbered from 0 in the order first seen) at `ms`. A row one past the
    // last known is a new tag; a row further on is taken as that one (rows
    // come in order). The first read of a session starts it.
    void add(std::size_t row, int64_t ms);
    // Ends the session: every read and tag is forgotten; the next read
    // starts a new one.
    void clear();

    // Whether a read has come since the start or the last clear.
    bool started() const { return started_; }
    // The stamp of the session's first read; 0 before it.
    int64_t start_ms() const { return start_ms_; }
    // Time since the session's first read, at `now_ms`; 0 before it. Never
    // negative.
    int64_t elapsed_ms(int64_t now_ms) const;
    // Reads per second over the last `window_ms` (kShortMs or kLongMs; a
    // wider one is taken as kLongMs) at `now_ms`: the reads in that window
    // over its length, or over the time since the session's first read
    // when that is shorter (at least 100 ms). 0 before the first read.
    double reads_per_s(int64_t window_ms, int64_t now_ms) const;
    // The same for tags seen for the first time.
    double new_tags_per_s(int64_t window_ms, int64_t now_ms) const;
    // The tag in `row`: its reads per second over its last kLongMs (whole
    // seconds; over the time since it was first seen when that is shorter,
    // at least one second), and the ms since its last read, at `now_ms`.
    // Both 0 for a row never seen.
    double tag_reads_per_s(std::size_t row, int64_t now_ms) const;
    int64_t tag_age_ms(std::size_t row, int64_t now_ms) const;
    // Distinct tags and reads in this session.
    std::size_t distinct() const { return tags_.size(); }
    uint64_t reads() const { return reads_; }

    // All of the above at `now_ms`.
    RateSnapshot snapshot(int64_t now_ms) const;

private:
    // One tag: reads in each of its last ten whole seconds (of session
    // time), a slot per second modulo ten.
    struct Tag {
        int64_t first_t = 0;
        int64_t last_t = 0;
        int64_t head_second = 0; // the second of the last read
        std::array<uint32_t, 10> per_second{};
    };

    // Session time (ms from the first read, steps back counted as none) at
    // the stamp `ms`, without moving the clock.
    int64_t session_time(int64_t now_ms) const;
    // Moves the session clock to `ms` and returns the session time.
    int64_t advance(int64_t ms);
    double rate(const std::deque<int64_t>& times, int64_t window_ms, int64_t now_ms) const;

    bool started_ = false;
    int64_t start_ms_ = 0;
    int64_t last_stamp_ = 0; // the latest stamp taken
    int64_t t_ = 0;          // session time at last_stamp_
    uint64_t reads_ = 0;
    std::deque<int64_t> read_times_; // session times of the reads of the last kLongMs
    std::deque<int64_t> new_times_;  // and of the tags first seen then
    std::vector<Tag> tags_;
};

} // namespace tarvex::record

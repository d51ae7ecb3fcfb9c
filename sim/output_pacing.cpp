/*
 * Paces output in two ways: lines against a schedule computed from a start time and a count, and
 * bytes against a refilling budget. The budget grows only in allowance(), so callers ask there
 * first and then report what they wrote to spent().
 */
#include "sim/output_pacing.h"

#include <algorithm>
#include <cstdint>

namespace tarvex::sim {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

void LinePacer::restart(SimClock::time_point now) {
    start_ = now;
    count_ = 0;
}

SimClock::time_point LinePacer::next_due() const {
    if (rate_ == 0)
        return start_;
    // Computed from the count, not by adding intervals, so rounding does not build up: at rate 3,
    // after 3 lines the next is due at exactly 1 s, not 999,999,999 ns.
    const auto ns = static_cast<int64_t>(count_ * 1'000'000'000ULL / rate_);
    return start_ + duration_cast<SimClock::duration>(nanoseconds(ns));
}

void LinePacer::sent(SimClock::time_point now) {
    ++count_;
    if (rate_ != 0 && next_due() + seconds(1) < now)
        restart(now);
}

std::size_t BytePacer::allowance(SimClock::time_point now) {
    if (rate_ == 0)
        return SIZE_MAX;
    if (!started_) {
        started_ = true;
        last_ = now;
        budget_ = static_cast<double>(burst_);
    }
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    budget_ = std::min(static_cast<double>(burst_), budget_ + elapsed * rate_);
    return static_cast<std::size_t>(budget_);
}

void BytePacer::spent(std::size_t n) {
    if (rate_ != 0)
        budget_ -= static_cast<double>(n);
}

SimClock::duration BytePacer::wait_for_byte() const {
    if (rate_ == 0 || budget_ >= 1.0)
        return SimClock::duration::zero();
    const double secs = (1.0 - budget_) / rate_;
    // The cast truncates, so one tick is added to avoid waking just before the byte is allowed.
    return duration_cast<SimClock::duration>(std::chrono::duration<double>(secs)) +
           SimClock::duration(1);
}

} // namespace tarvex::sim

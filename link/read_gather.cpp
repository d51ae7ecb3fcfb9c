#include "link/read_gather.h"

#include <algorithm>

namespace tarvex {

void ReadGather::read(std::size_t count, Clock::time_point now) {
    gathering_ = false;
    read_again_ = false;
    if (count >= kBigRead) {
        read_again_ = true;
        fast_ = true;
        return;
    }
    if (count == 0)
        return; // nothing had come: wait on the port
    // The end of a backlog: the next piece may follow at once.
    if (fast_) {
        fast_ = false;
        return;
    }
    if (gather_ > Clock::duration::zero()) {
        gathering_ = true;
        gather_end_ = now + gather_after(now);
    }
}

ReadGather::Clock::duration ReadGather::gather_after(Clock::time_point now) const {
    if (stream_gather_ <= gather_ || stream_gather_ >= stream_gap_ || !last_line_)
        return gather_;
    // A line read when this gather ends arrived by then: less than the gap
    // after the last line only if the gather ends before the gap does.
    return now + stream_gather_ < *last_line_ + stream_gap_ ? stream_gather_ : gather_;
}

bool ReadGather::read_due(Clock::time_point now) const {
    return read_again_ || (gathering_ && now >= gather_end_);
}

int ReadGather::wait_ms(Clock::time_point now, int idle_ms) const {
    if (read_again_)
        return 0;
    if (!gathering_)
        return idle_ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(gather_end_ - now).count();
    const int ms = static_cast<int>(std::max<long long>(left, 0));
    return idle_ms >= 0 ? std::min(ms, idle_ms) : ms;
}

} // namespace tarvex

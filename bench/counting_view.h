#pragma once
// A window stand-in for the benchmarks: the mailbox the window posts into,
// and a received log that only counts numbered lines, checks their order
// and notes when the last one came.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <variant>

#include "bench/reply_streamer.h"
#include "link/link_events.h"
#include "link/mailbox.h"

namespace tarvex::bench {

class CountingView : public EventSink {
public:
    using Clock = std::chrono::steady_clock;

    void push(LinkEvent event) override {
        if (auto* taken = std::get_if<CommandTaken>(&event)) {
            taken_ = taken->request;
            return;
        }
        auto* added = std::get_if<LineAdded>(&event);
        if (!added)
            return;
        if (added->log == Log::Info) {
            std::lock_guard lock(mutex_);
            last_info_ = added->line;
            return;
        }
        if (added->log != Log::Rec)
            return;
        const int64_t n = line_number(added->line);
        if (n != next_.load())
            out_of_order_.fetch_add(1);
        if (n < 0 || added->line != numbered_line(static_cast<uint32_t>(n)).substr(2))
            garbled_.fetch_add(1);
        next_ = n + 1;
        // The time first: whoever sees the count move reads this line's time.
        last_line_ns_ = Clock::now().time_since_epoch().count();
        lines_.fetch_add(1);
    }

    // Returns the request's number.
    uint64_t request_send(const std::string& text) { return mailbox.post_command(text); }
    // The number of the last request the worker took, 0 before the first.
    uint64_t taken() const { return taken_.load(); }
    void restart_count() {
        lines_ = 0;
        out_of_order_ = 0;
        garbled_ = 0;
        next_ = 0;
    }
    uint64_t lines() const { return lines_.load(); }
    uint64_t out_of_order() const { return out_of_order_.load(); }
    // Lines that are not a numbered line exactly.
    uint64_t garbled() const { return garbled_.load(); }
    Clock::time_point last_line() const {
        return Clock::time_point(Clock::duration(last_line_ns_.load()));
    }
    std::string last_info() const {
        std::lock_guard lock(mutex_);
        return last_info_;
    }

    Mailbox mailbox;

private:
    mutable std::mutex mutex_; // guards last_info_
    std::string last_info_;
    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> lines_{0};
    std::atomic<uint64_t> out_of_order_{0};
    std::atomic<uint64_t> garbled_{0};
    std::atomic<int64_t> next_{0};
    std::atomic<Clock::rep> last_line_ns_{0};
};

} // namespace tarvex::bench

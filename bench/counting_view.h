#pragma once
// A window stand-in for the benchmarks: flags and command box like the real
// one, and a received log that only counts numbered lines, checks their
// order and notes when the last one came.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "link/arm_view.h"
#include "bench/reply_streamer.h"

namespace tarvex::bench {

class CountingView : public ArmView {
public:
    using Clock = std::chrono::steady_clock;

    bool run_flag_red() const override { return run_red.load(); }
    void set_run_flag_black() override { run_red = false; }
    bool send_flag_red() const override { return send_red.load(); }
    void set_send_flag_black() override { send_red = false; }
    std::u16string command_text() const override {
        std::lock_guard lock(mutex_);
        return command_;
    }
    std::u16string port_caption() const override { return u"COM1"; }
    void clear_log(Log) override {}
    void add_line(Log log, const std::u16string& line) override {
        if (log == Log::Info) {
            std::lock_guard lock(mutex_);
            last_info_ = line;
            return;
        }
        if (log != Log::Rec)
            return;
        const int64_t n = line_number(line);
        if (n != next_.load())
            out_of_order_.fetch_add(1);
        next_ = n + 1;
        // The time first: whoever sees the count move reads this line's time.
        last_line_ns_ = Clock::now().time_since_epoch().count();
        lines_.fetch_add(1);
    }
    void set_uid(const std::u16string&) override {}
    void port_failed(const std::string&, int) override {}

    void request_send(const std::u16string& text) {
        {
            std::lock_guard lock(mutex_);
            command_ = text;
        }
        send_red = true;
    }
    void restart_count() {
        lines_ = 0;
        out_of_order_ = 0;
        next_ = 0;
    }
    uint64_t lines() const { return lines_.load(); }
    uint64_t out_of_order() const { return out_of_order_.load(); }
    Clock::time_point last_line() const {
        return Clock::time_point(Clock::duration(last_line_ns_.load()));
    }
    std::u16string last_info() const {
        std::lock_guard lock(mutex_);
        return last_info_;
    }

    std::atomic<bool> run_red{true};
    std::atomic<bool> send_red{false};

private:
    mutable std::mutex mutex_; // guards command_ and last_info_
    std::u16string command_;
    std::u16string last_info_;
    std::atomic<uint64_t> lines_{0};
    std::atomic<uint64_t> out_of_order_{0};
    std::atomic<int64_t> next_{0};
    std::atomic<Clock::rep> last_line_ns_{0};
};

} // namespace tarvex::bench

#pragma once
// Pacing of what the simulated reader sends: streamed lines per second, and
// bytes per second as a real serial line would carry them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvex::sim {

using SimClock = std::chrono::steady_clock;

// Bytes per second of 115200 baud with 8 data bits, no parity and 2 stop
// bits (11 bits a byte).
inline constexpr uint32_t kLineBytesPerSecond = 10473;

// Spaces streamed lines `rate` a second. A rate of 0 means no spacing: every
// line is due at once.
class LinePacer {
public:
    explicit LinePacer(uint32_t rate) : rate_(rate) {}

    // A stream starts: its first line is due at `now`.
    void restart(SimClock::time_point now);
    // True when the next line may be sent at `now`.
    bool due(SimClock::time_point now) const { return rate_ == 0 || now >= next_due(); }
    // The time the next line is due (the restart time for rate 0).
    SimClock::time_point next_due() const;
    // One line was sent at `now`. When the schedule has fallen more than a
    // second behind (the line was not taking the lines), it starts over at
    // `now` instead of sending the backlog in a burst.
    void sent(SimClock::time_point now);

private:
    uint32_t rate_;
    SimClock::time_point start_{};
    uint64_t count_ = 0; // lines sent since start_
};

// A byte budget refilled at `bytes_per_second`, holding at most `burst`
// bytes. A rate of 0 means no limit.
class BytePacer {
public:
    BytePacer(uint32_t bytes_per_second, std::size_t burst)
        : rate_(bytes_per_second), burst_(burst) {}

    // Returns the bytes that may be written at `now` (SIZE_MAX without a limit).
    std::size_t allowance(SimClock::time_point now);
    // `n` bytes (at most the last allowance) were written.
    void spent(std::size_t n);
    // Returns how long after the last allowance() call one more byte becomes
    // allowed; zero without a limit or when a byte is already allowed.
    SimClock::duration wait_for_byte() const;

private:
    uint32_t rate_;
    std::size_t burst_;
    double budget_ = 0;
    SimClock::time_point last_{};
    bool started_ = false;
};

} // namespace tarvex::sim

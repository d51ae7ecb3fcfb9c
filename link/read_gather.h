#pragma once
// When the connection worker reads its port next.
//
// A reader's bytes reach the port in small pieces: a USB adapter's packet
// every few milliseconds, a UART's FIFO every ten bytes, or byte by byte.
// Waking for each piece costs more than the piece is worth. After a small
// read the worker therefore gathers: it leaves the port alone for a short,
// bounded time (it still wakes at once for a command or a stop) and then
// reads what has come meanwhile. Bytes wait at most that time.
//
// A big read means the bytes come faster than a line delivers them: the
// worker reads again at once, and the small read that follows (the end of
// the backlog) waits on the port as it comes instead of gathering.

#include <chrono>
#include <cstddef>

namespace tarvex {

class ReadGather {
public:
    using Clock = std::chrono::steady_clock;

    // A read of at least this many bytes is big. At the line rate a gather
    // of a few milliseconds brings well under a hundred.
    static constexpr std::size_t kBigRead = 1024;

    // `gather`: how long to leave the port alone after a small read; zero
    // turns gathering off (every read waits on the port).
    explicit ReadGather(Clock::duration gather) : gather_(gather) {}

    // Notes a read that took `count` bytes (0: nothing had come) at `now`.
    void read(std::size_t count, Clock::time_point now);

    // True when the next read is due without a wait: after a big read, or
    // once the gather time has passed.
    bool read_due(Clock::time_point now) const;

    // Whether the wait before the next read watches the port: false while
    // gathering.
    bool watch_port() const { return !gathering_; }

    // The wait's time-out for poll(), in ms: while gathering, until the
    // gather ends (rounded up, 0 once due); otherwise `idle_ms` (-1: none).
    int wait_ms(Clock::time_point now, int idle_ms) const;

private:
    const Clock::duration gather_;
    bool gathering_ = false;  // until gather_end_
    bool read_again_ = false; // the last read was big
    bool fast_ = false;       // the last read that took bytes was big
    Clock::time_point gather_end_{};
};

} // namespace tarvex

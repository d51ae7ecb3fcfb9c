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
// While lines stream, the gather may be longer (the stream gather): only
// when every line it could hold would come less than the stream gap after
// the line before it, so a line after a pause in the stream (one someone
// may wait for) is never held longer than the ordinary gather.
//
// A big read means the bytes come faster than a line delivers them: the
// worker reads again at once, and the small read that follows (the end of
// the backlog) waits on the port as it comes instead of gathering.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarvex {

class ReadGather {
public:
    using Clock = std::chrono::steady_clock;

    // A read of at least this many bytes is big. At the line rate a gather
    // of a few milliseconds brings well under a hundred.
    static constexpr std::size_t kBigRead = 1024;

    // `gather`: how long to leave the port alone after a small read; zero
    // turns gathering off (every read waits on the port). `stream_gather`:
    // the longer gather while lines stream, used only when longer than
    // `gather` and shorter than `stream_gap`, the pause after which a line
    // is no longer part of a stream.
    explicit ReadGather(Clock::duration gather, Clock::duration stream_gather = {},
                        Clock::duration stream_gap = {})
        : gather_(gather), stream_gather_(stream_gather), stream_gap_(stream_gap) {}

    // Notes that the read at `at` completed a line. Called before read()
    // for the same read.
    void line(Clock::time_point at) { last_line_ = at; }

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

    // How long the gather that the read at `now` starts lasts: the stream
    // gather when a line it may hold comes less than the stream gap after
    // the last line (the gather ends before the gap since that line does),
    // else the ordinary gather.
    Clock::duration gather_after(Clock::time_point now) const;

private:
    const Clock::duration gather_;
    const Clock::duration stream_gather_;
    const Clock::duration stream_gap_;
    bool gathering_ = false;  // until gather_end_
    bool read_again_ = false; // the last read was big
    bool fast_ = false;       // the last read that took bytes was big
    Clock::time_point gather_end_{};
    std::optional<Clock::time_point> last_line_; // the read that completed the last line
};

} // namespace tarvex

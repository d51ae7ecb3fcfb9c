#include "sim/sim_loop.h"

#include "sim/output_pacing.h"
#include "sim/pty_peer.h"
#include "sim/reader_model.h"
#include "sim/reply_text.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>

namespace tarvex::sim {

namespace {

using std::chrono::milliseconds;

// Streamed lines wait while this much output is still unsent: enough to keep
// a fast line busy, little enough under baud pacing that a reply to a stop
// is not held up behind many queued lines.
constexpr std::size_t kStreamBacklog = 4096;
constexpr std::size_t kPacedStreamBacklog = 128;
// Input waits while this much output is still unsent.
constexpr std::size_t kInputBacklog = 1 << 20;
// Most streamed lines made in one pass of the loop.
constexpr int kLinesPerPass = 256;
// Longest wait, and the wait between looks while no one has the terminal open.
constexpr milliseconds kIdleWait{200};
constexpr milliseconds kClosedWait{20};
// Largest burst of bytes the baud pacing lets out at once.
constexpr std::size_t kBaudBurst = 64;

// Bytes queued for the terminal.
class Outbox {
public:
    void add(const std::string& bytes) { buf_ += bytes; }
    std::size_t size() const { return buf_.size() - off_; }
    const char* data() const { return buf_.data() + off_; }
    void drop(std::size_t n) {
        off_ += n;
        if (off_ == buf_.size() || off_ > (1u << 16)) {
            buf_.erase(0, off_);
            off_ = 0;
        }
    }
    void clear() {
        buf_.clear();
        off_ = 0;
    }

private:
    std::string buf_;
    std::size_t off_ = 0;
};

timespec to_timespec(SimClock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::max(d, SimClock::duration::zero()))
                        .count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

} // namespace

int run_sim_loop(PtyPeer& pty, const SimOptions& options, const volatile std::sig_atomic_t* stop,
                 const sigset_t* wait_mask) {
    ReaderModel model(ModelOptions{options.tags, options.seed, options.write_code});
    LinePacer lines(options.rate);
    BytePacer bytes(options.baud_pace ? kLineBytesPerSecond : 0, kBaudBurst);
    Outbox out;
    uint64_t stream_starts = model.stream_starts();
    const std::size_t stream_backlog = options.baud_pace ? kPacedStreamBacklog : kStreamBacklog;
    bool opened = false; // the other side has the terminal open (seen since the last close)

    while (*stop == 0) {
        auto now = SimClock::now();
        if (model.stream_starts() != stream_starts) {
            stream_starts = model.stream_starts();
            lines.restart(now);
        }
        auto move_lines = [&] {
            for (const std::string& line : model.take_lines())
                out.add(wire_line(line));
        };
        move_lines();
        for (int i = 0; i < kLinesPerPass && model.stream_ready() && out.size() < stream_backlog &&
                        lines.due(now);
             ++i) {
            model.pump_stream();
            lines.sent(now);
            move_lines();
        }

        std::size_t allowed = 0;
        if (opened && out.size() > 0) {
            allowed = std::min(out.size(), bytes.allowance(now));
            const std::size_t put = allowed > 0 ? pty.write_some(out.data(), allowed) : 0;
            bytes.spent(put);
            out.drop(put);
            allowed = std::min(out.size(), bytes.allowance(now));
        }

        SimClock::duration wait = kIdleWait;
        if (model.stream_ready()) {
            if (out.size() < stream_backlog)
                wait = std::min(wait, lines.next_due() - now);
        }
        if (out.size() > 0 && allowed == 0 && options.baud_pace)
            wait = std::min(wait, bytes.wait_for_byte());

        pollfd p{pty.fd(), 0, 0};
        if (out.size() < kInputBacklog)
            p.events |= POLLIN;
        if (out.size() > 0 && allowed > 0)
            p.events |= POLLOUT;
        const timespec ts = to_timespec(wait);
        const int rc = ::ppoll(&p, 1, &ts, wait_mask);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }

        if (p.revents & POLLIN) {
            char buf[4096];
            for (int reads = 0; reads < 16; ++reads) {
                const long got = pty.read_some(buf, sizeof buf);
                if (got <= 0)
                    break;
                opened = true;
                model.feed(std::string_view(buf, static_cast<std::size_t>(got)));
            }
        }
        if (p.revents & (POLLHUP | POLLERR)) {
            if (opened) {
                opened = false;
                if (options.exit_on_close)
                    return 0;
                model.line_closed();
                model.take_lines();
                out.clear();
                pty.make_raw();
            }
            // No one has the terminal open: the master reports a hang-up at
            // once, so look again after a short sleep.
            const timespec pause = to_timespec(kClosedWait);
            ::ppoll(nullptr, 0, &pause, wait_mask);
            continue;
        }
        opened = true;
    }
    return 0;
}

} // namespace tarvex::sim

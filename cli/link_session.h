#pragma once
// One connection of tarvex-cli to the reader, on the link's own worker
// (TARMCOM), mailbox and event queue. The calling thread blocks in poll()
// on two descriptors: the event queue's wake-up descriptor, readable when an
// event arrives, and a signalfd for SIGINT, SIGTERM and SIGHUP. The
// construction blocks those in the calling thread, and so in the worker it
// starts; a program with threads of its own blocks them before starting
// any. Nothing waits a fixed time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/connection_worker.h"
#include "link/event_queue.h"
#include "link/mailbox.h"

namespace tarvex::cli {

using Clock = std::chrono::steady_clock;

enum class Outcome {
    Done,      // open, sent, or the deadline came
    Matched,   // a received line matched
    Lost,      // the port did not open, failed or went away
    Signalled, // SIGINT, SIGTERM or SIGHUP came (signal() says which)
    Stopped,   // the line observer asked to stop (its output is gone)
};

class LinkSession {
public:
    // Told of every line of the connection, in order: its log, its text
    // (sent frames and received lines masked; one byte per character for
    // both), the moment it arrived (ms since the epoch: a received line's
    // read, not the time it was taken from the queue) and whether it is a
    // piece of an overlong received line (LineAdded::cut). Returns false to
    // end the run (Outcome::Stopped).
    using LineObserver =
        std::function<bool(Log log, const std::string& text, int64_t ms, bool cut)>;
    // Told of the same lines, in the same order, on the worker's thread the
    // moment the worker makes each one: nothing the observer does (an
    // output that stalls) holds it back. For the journal; it must neither
    // block nor throw.
    using LineFeed = std::function<void(Log log, const std::string& text, int64_t ms)>;

    // `port` is the name the status lines show ("COM1" or a device path) and
    // `resolve` maps it to the device to open.
    LinkSession(std::string port, PortResolver resolve, LineObserver observer);
    // Ends the connection (as close()) if it is still open.
    ~LinkSession();
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // `idle` is called each time the session is about to block (all lines
    // so far handed to the observer): the moment to flush output.
    void set_idle(std::function<void()> idle) { idle_ = std::move(idle); }

    // Sets the feed; before open(), or it is not used.
    void set_feed(LineFeed feed) { tee_.feed = std::move(feed); }
    // The number the first command's frame carries (1 to 99999999; the
    // default 1). Takes effect at open().
    void set_first_number(int32_t number) { first_number_ = number; }

    // `fd` (standard output) is watched while the session waits: an error
    // or hang-up on it (a pipe whose reader went away) calls `gone` and ends
    // the wait as the observer's false does (Outcome::Stopped), even when
    // nothing is being written.
    void watch_output(int fd, std::function<void()> gone) {
        output_fd_ = fd;
        output_gone_ = std::move(gone);
    }

    // While lines stream, the queue is taken at most once every `gap` (0,
    // the default: as each event comes): fewer wake-ups for a program that
    // only prints, each line up to `gap` later (its stamp stays the moment it
    // was read).
    void set_batch_gap(std::chrono::milliseconds gap) { batch_gap_ = gap; }

    // The signalfd of the quit signals (readable while one is pending).
    int signal_fd() const { return signal_fd_; }

    // Empty when the descriptors were made; else why not.
    const std::string& setup_error() const { return setup_error_; }

    // Starts the worker and waits until the port is open; after close(), a
    // new connection on the same port. Returns Done when
    // it is, Lost when it could not be opened or set up (error() and device()
    // say why), Signalled when a signal came first.
    Outcome open();

    // Sends `bytes` (checked beforehand: every one sendable) and waits until
    // its frame has gone out whole. Returns Done (sent_number() is the
    // frame's number), Lost or Signalled.
    Outcome send(const std::string& bytes);

    // Passes lines to the observer until `until` (none: no deadline) and,
    // when `match` is given, until it returns true for a received line.
    // Returns Matched, Done at the deadline, Lost, Signalled or Stopped.
    Outcome pump(std::optional<Clock::time_point> until,
                 const std::function<bool(const std::string& line)>& match = {});

    // Waits, with the connection closed, until `fd` is readable (Matched),
    // `until` passes (Done) or a signal comes (Signalled).
    Outcome wait_readable(int fd, std::optional<Clock::time_point> until);

    // Ends the connection: asks the worker to stop and passes every line
    // until the connection has ended (its stop line included), ignoring
    // signals meanwhile. Safe to call twice.
    void close();

    uint64_t sent_number() const { return sent_number_; }
    int signal() const { return signal_; }
    int error() const { return error_; }
    const std::string& device() const { return device_; }
    // For a port that failed busy: the process seen holding it ("PID 4242
    // (cat)"); empty when none was seen.
    const std::string& holder() const { return holder_; }

private:
    enum class Step { None, Opened, Taken, Matched, Lost, Ended, Stopped };
    // Handles the oldest pending event. Returns what it meant to the waiter.
    Step handle(const LinkEvent& event, const std::function<bool(const std::string&)>* match);
    // Blocks until an event or a signal comes or `until` passes. Returns
    // false on a signal (with signal_ set) or at the deadline.
    bool wait_events(std::optional<Clock::time_point> until, bool take_signals);
    // Runs events until one gives a step other than None, or the deadline
    // or a signal. Returns that step; None at the deadline, Stopped... as
    // handle says.
    Step run(std::optional<Clock::time_point> until, bool take_signals,
             const std::function<bool(const std::string&)>* match, bool* signalled);

    // What the worker pushes into: the feed first, then the queue.
    struct Tee final : EventSink {
        explicit Tee(EventQueue& q) : queue(q) {}
        void push(LinkEvent event) override;
        EventQueue& queue;
        LineFeed feed;
    };

    std::string port_;
    PortResolver resolve_;
    LineObserver observer_;
    std::function<void()> idle_;
    std::string setup_error_;
    int signal_fd_ = -1;
    int32_t first_number_ = 1;
    std::chrono::milliseconds batch_gap_{0};
    Clock::time_point next_take_{}; // when a resting queue is taken next
    int output_fd_ = -1;
    std::function<void()> output_gone_;
    bool output_seen_gone_ = false; // the last wait_events ended on it
    Mailbox mailbox_;
    EventQueue queue_;
    Tee tee_{queue_};
    std::deque<LinkEvent> pending_; // taken from the queue, not yet handled
    int64_t batch_ms_ = 0;          // when pending_ was taken
    static constexpr std::chrono::milliseconds kSignalLook{50};
    Clock::time_point next_signal_look_{}; // when a busy wait looks for a signal next
    std::unique_ptr<TARMCOM> worker_;
    uint64_t connection_ = 0;
    uint64_t request_ = 0;          // the command request waited for
    std::optional<uint64_t> sent_in_request_; // its frame's number, once logged
    uint64_t sent_number_ = 0;
    bool opened_ = false;
    bool ended_ = false;
    int signal_ = 0;
    bool signalled_now_ = false; // the last wait_events ended on a signal
    int error_ = 0;
    std::string device_;
    std::string holder_;
};

} // namespace tarvex::cli

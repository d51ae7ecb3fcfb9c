/*
 * Turns the events a connection's worker thread produces into outcomes that one calling thread can
 * wait for. The worker pushes through Tee into queue_; wait_events() moves whole batches from
 * there to pending_, handle() gives each event its meaning as a Step, and run() repeats the two
 * until a step, a signal or the deadline. open(), send(), pump() and close() differ in which steps
 * they end on. Events left over when one of them returns stay in pending_ for the next, so lines
 * keep their order across calls. send() and pump() return Lost at once unless open() has succeeded
 * and the connection has not ended.
 */
#include "cli/link_session.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/line_output.h"

namespace tarvex::cli {

namespace {

// Wall-clock time, for stamps shown to people; deadlines use the steady Clock instead, which a
// change of the system time does not move.
int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The part below a millisecond is cut off: 5 s and 250999999 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The mask and the signalfd must be made from the same set: a signal in the signalfd's set but not
// blocked would take its default action, and one blocked but not in it would never be seen.
sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

} // namespace

// Runs on the worker's thread. The feed is served before the queue because push() moves the event
// away, and it is read without a lock, which is why it has to be set before the worker starts. A
// wall_ms of 0 means the line carries no stamp, so the present moment stands in.
void LinkSession::Tee::push(LinkEvent event) {
    if (feed)
        if (const auto* line = std::get_if<LineAdded>(&event))
            feed(line->log, line->line, line->wall_ms != 0 ? line->wall_ms : now_ms());
    queue.push(std::move(event));
}

LinkSession::LinkSession(std::string port, PortResolver resolve, LineObserver observer)
    : port_(std::move(port)), resolve_(std::move(resolve)), observer_(std::move(observer)) {
    // Blocked before the worker's thread starts, so that it inherits the
    // mask: the signals then only ever reach the signalfd.
    const sigset_t set = quit_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Non-blocking, because wait_events() and wait_readable() read it without polling first, just
    // to find out whether a signal is pending.
    signal_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0 || queue_.wake_fd() < 0 || mailbox_.wake_fd() < 0)
        setup_error_ = std::string("cannot make the wake-up descriptors: ") + std::strerror(errno);
}

// close() still passes the last lines to the observer, so whatever the observer and the idle
// callback refer to must outlive the session.
LinkSession::~LinkSession() {
    close();
    if (signal_fd_ >= 0)
        ::close(signal_fd_);
}

// Returns true only with something in pending_. False means a signal, the deadline, standard
// output gone or a failed poll(); the two flags cleared here tell the first and third from the
// others.
bool LinkSession::wait_events(std::optional<Clock::time_point> until, bool take_signals) {
    signalled_now_ = false;
    output_seen_gone_ = false;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // A blocked wait wakes for a signal; while events keep coming, a
        // signal is looked for every kSignalLook.
        if (take_signals && now >= next_signal_look_) {
            next_signal_look_ = now + kSignalLook;
            signalfd_siginfo info{};
            // A full structure read means a signal was pending; with none, the non-blocking read
            // fails and the wait goes on.
            if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                signal_ = static_cast<int>(info.ssi_signo);
                signalled_now_ = true;
                return false;
            }
        }
        // Checked before pending_, so that a steady stream of events cannot carry a wait past its
        // deadline. What is pending then stays there for the next call.
        if (until && now >= *until)
            return false;
        if (!pending_.empty())
            return true;
        // Between batches of a stream the queue rests for the batch gap;
        // signals and standard output are watched meanwhile.
        const bool resting = take_signals && batch_gap_.count() > 0 && now < next_take_;
        if (!resting) {
            std::vector<LinkEvent> batch = queue_.take();
            if (!batch.empty()) {
                batch_ms_ = now_ms();
                // With a gap of 200 ms, a batch taken at 1000 ms keeps the queue untouched until
                // 1200 ms, while the events of that batch are handled without delay.
                next_take_ = now + batch_gap_;
                for (LinkEvent& e : batch)
                    pending_.push_back(std::move(e));
                return true;
            }
        }
        if (idle_)
            idle_();
        int timeout = -1;
        if (until) {
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and a busy
            // loop until the deadline. The cap of 1 << 30 ms (about 12 days) keeps the value
            // within an int; a longer wait simply goes round the loop again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
            timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
        // The nearer moment wins: 500 ms to the deadline and 120 ms of rest give a timeout of 120.
        if (resting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_take_ - now);
            timeout = timeout < 0 ? static_cast<int>(left.count())
                                  : std::min(timeout, static_cast<int>(left.count()));
        }
        // Standard output is asked for no event: only an error or a
        // hang-up, which poll() always reports, wakes the wait.
        pollfd p[3] = {{resting ? -1 : queue_.wake_fd(), POLLIN, 0},
                       {signal_fd_, POLLIN, 0},
                       {take_signals ? output_fd_ : -1, 0, 0}};
        // Without take_signals only the queue's entry is passed. After EINTR the revents are still
        // the zeros set above, so the loop just starts over.
        if (::poll(p, take_signals ? 3 : 1, timeout) < 0 && errno != EINTR)
            return false;
        if (take_signals && (p[2].revents & (POLLERR | POLLHUP))) {
            output_seen_gone_ = true;
            if (output_gone_)
                output_gone_();
            return false;
        }
        // Otherwise the signalfd, readable until it is read, would make poll() return at once
        // again and again until the 50 ms had passed.
        if (take_signals && (p[1].revents & POLLIN))
            next_signal_look_ = {}; // take it at once
        // Cleared before the next pass takes the queue; in the other order, the wake-up of an
        // event pushed between the two could be lost.
        if (p[0].revents & POLLIN)
            queue_.clear_wake();
    }
}

// Events of the port and the connection count only when they carry the current connection's
// number, so a late one from an earlier connection has no effect. Lines are passed on whatever
// their connection.
LinkSession::Step LinkSession::handle(const LinkEvent& event,
                                      const std::function<bool(const std::string&)>* match) {
    if (const auto* line = std::get_if<LineAdded>(&event)) {
        // Only the first sent line of a request is taken for its frame. A line without a readable
        // number gives 0, which still marks the frame as sent.
        if (line->log == Log::Send && request_ != 0 && !sent_in_request_)
            sent_in_request_ = line_number(line->line).value_or(0);
        // The observer sees the line before it is matched, so the matching line is shown too, and
        // an observer that asks to stop outweighs a match.
        if (!observer_(line->log, line->line, line->wall_ms != 0 ? line->wall_ms : batch_ms_,
                       line->cut))
            return Step::Stopped;
        if (line->log == Log::Rec && match && *match && (*match)(line->line))
            return Step::Matched;
    } else if (const auto* taken = std::get_if<CommandTaken>(&event)) {
        if (taken->request == request_)
            return Step::Taken;
    } else if (const auto* failed = std::get_if<PortFailed>(&event)) {
        // ended_ stays false here: the failure comes ahead of ConnectionEnded, which close() still
        // waits for.
        if (failed->connection == connection_) {
            error_ = failed->error;
            device_ = failed->device;
            holder_ = failed->holder;
            return Step::Lost;
        }
    } else if (const auto* opened = std::get_if<PortOpened>(&event)) {
        if (opened->connection == connection_) {
            device_ = opened->device;
            opened_ = true;
            return Step::Opened;
        }
    } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
        if (ended->connection == connection_) {
            ended_ = true;
            return Step::Ended;
        }
    }
    return Step::None;
}

LinkSession::Step LinkSession::run(std::optional<Clock::time_point> until, bool take_signals,
                                   const std::function<bool(const std::string&)>* match,
                                   bool* signalled) {
    *signalled = false;
    for (;;) {
        if (!wait_events(until, take_signals)) {
            if (output_seen_gone_)
                return Step::Stopped;
            // Only a signal taken in this wait: one taken earlier (the one
            // that ended a listen, say) does not turn a later time-out into
            // a signal.
            *signalled = signalled_now_;
            return Step::None;
        }
        // Taken out before it is handled, so that an event which ends the run is not seen twice.
        // If the third of ten pending lines matches, the other seven wait for the next call.
        const LinkEvent event = std::move(pending_.front());
        pending_.pop_front();
        const Step step = handle(event, match);
        if (step != Step::None)
            return step;
    }
}

Outcome LinkSession::open() {
    if (!setup_error_.empty())
        return Outcome::Lost;
    // Must come before the flags are reset: with ended_ already cleared, close() would wait for an
    // end that may have been handled before.
    close(); // a connection before this one
    opened_ = false;
    ended_ = false;
    error_ = 0;
    connection_ = mailbox_.want_connection();
    worker_ = std::make_unique<TARMCOM>(mailbox_, tee_, connection_, port_, resolve_);
    // One less than the wanted number, as the worker counts up before it uses it: a first number
    // of 1 sets 0. Set before start(), while no other thread can be reading it.
    worker_->NumCommand = first_number_ - 1;
    worker_->start();
    for (;;) {
        bool signalled = false;
        switch (run(std::nullopt, true, nullptr, &signalled)) {
        case Step::Opened:
            return Outcome::Done;
        // The worker is kept; the next open(), close() or the destructor ends it.
        case Step::Lost:
        case Step::Ended:
            return Outcome::Lost;
        case Step::Stopped:
            return Outcome::Stopped;
        case Step::None:
            if (signalled)
                return Outcome::Signalled;
            break;
        case Step::Taken:
        case Step::Matched:
            break;
        }
    }
}

Outcome LinkSession::send(const std::string& bytes) {
    if (!opened_ || ended_)
        return Outcome::Lost;
    // A command whose wait a signal cut short (inventory's start, say): its
    // frame's line and its taking come first, or its number would pass for
    // this command's.
    while (request_ != 0) {
        // Signals are not taken here: one that comes meanwhile stays pending in the signalfd and
        // is reported by the wait for the new command.
        bool signalled = false;
        switch (run(std::nullopt, false, nullptr, &signalled)) {
        case Step::Taken:
        case Step::None: // poll() failed
            request_ = 0;
            break;
        case Step::Lost:
        case Step::Ended:
            request_ = 0;
            return Outcome::Lost;
        case Step::Stopped:
            return Outcome::Stopped;
        case Step::Opened:
        case Step::Matched:
            break;
        }
    }
    sent_in_request_.reset();
    // The worker may take the command before request_ is assigned, which does no harm: its events
    // are handled only by this thread, in the run() below.
    request_ = mailbox_.post_command(bytes);
    for (;;) {
        bool signalled = false;
        switch (run(std::nullopt, true, nullptr, &signalled)) {
        case Step::Taken:
            request_ = 0;
            // The frame's line is logged before CommandTaken, so by now its number is known if the
            // frame went out: a line numbered 7 makes sent_number() 7.
            if (sent_in_request_) {
                sent_number_ = *sent_in_request_;
                return Outcome::Done;
            }
            // Taken but not written whole: the port failed (its event
            // follows) or the worker is leaving.
            break;
        case Step::Lost:
        case Step::Ended:
            request_ = 0;
            return Outcome::Lost;
        case Step::Stopped:
            return Outcome::Stopped;
        case Step::None:
            if (signalled)
                return Outcome::Signalled;
            break;
        case Step::Opened:
        case Step::Matched:
            break;
        }
    }
}

Outcome LinkSession::pump(std::optional<Clock::time_point> until,
                          const std::function<bool(const std::string&)>& match) {
    if (!opened_ || ended_)
        return Outcome::Lost;
    for (;;) {
        bool signalled = false;
        switch (run(until, true, &match, &signalled)) {
        case Step::Matched:
            return Outcome::Matched;
        case Step::Lost:
        case Step::Ended:
            return Outcome::Lost;
        case Step::Stopped:
            return Outcome::Stopped;
        case Step::None:
            // None without a signal is the deadline, or a poll() that failed; both give Done.
            return signalled ? Outcome::Signalled : Outcome::Done;
        case Step::Opened:
        case Step::Taken:
            break;
        }
    }
}

Outcome LinkSession::wait_readable(int fd, std::optional<Clock::time_point> until) {
    for (;;) {
        signalfd_siginfo info{};
        // Looked for on every pass, ahead of the deadline and of fd, so a pending signal wins over
        // both.
        if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            signal_ = static_cast<int>(info.ssi_signo);
            return Outcome::Signalled;
        }
        // The ended connection's last events (none is waited for).
        for (LinkEvent& e : queue_.take())
            pending_.push_back(std::move(e));
        const Clock::time_point now = Clock::now();
        // Comes before poll(), so a deadline already past gives Done even if fd has something to
        // read.
        if (until && now >= *until)
            return Outcome::Done;
        if (idle_)
            idle_();
        int timeout = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
            timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
        pollfd p[3] = {{fd, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {queue_.wake_fd(), POLLIN, 0}};
        if (::poll(p, 3, timeout) < 0 && errno != EINTR)
            return Outcome::Done;
        if (p[2].revents & POLLIN)
            queue_.clear_wake();
        // An error or hang-up counts as readable: the caller's own read then meets the error or
        // the end of the input instead of waiting for data that will not come.
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP))
            return Outcome::Matched;
    }
}

void LinkSession::close() {
    if (!worker_)
        return;
    // Asked for before the loop, which would otherwise wait for an end nobody had requested.
    mailbox_.drop_connection();
    // The connection's last event is ConnectionEnded; only a failing
    // poll() ends the wait before it.
    while (!ended_) {
        bool signalled = false;
        // Every other step, Stopped included, keeps the loop going: an observer whose output is
        // gone does not cut the ending short. Signals stay pending for a later wait.
        if (run(std::nullopt, false, nullptr, &signalled) == Step::None)
            break;
    }
    // The thread must have finished before its object is destroyed.
    worker_->wait();
    worker_.reset();
}

} // namespace tarvex::cli

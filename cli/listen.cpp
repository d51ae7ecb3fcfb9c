#include "cli/listen.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>

#include "cli/command_text.h"
#include "cli/link_session.h"
#include "cli/output_sink.h"
#include "cli/session_steps.h"
#include "link/device_return.h"
#include "link/reply_lines.h"

namespace tarvex::cli {

namespace {

// What ends the listening besides the duration and a signal.
class StopWhen {
public:
    explicit StopWhen(const CliOptions& o) : count_(o.count) {
        if (!o.until.empty())
            until_ = std::regex(command_text(o.until).bytes, std::regex::ECMAScript);
    }
    bool any() const { return count_ || until_; }
    // True when `line` (received) ends the listening.
    bool operator()(const std::string& line) {
        if (count_ && rec_id_uid(line) && ++tags_ >= *count_)
            return true;
        return until_ && std::regex_search(line, *until_);
    }
    // Why the duration came first: "3 of 5 tag lines", "no line matched REGEX".
    std::string unmet(const CliOptions& o) const {
        if (count_)
            return std::to_string(tags_) + " of " + std::to_string(*count_) + " tag lines";
        return "no line matched " + o.until;
    }

private:
    std::optional<unsigned long> count_;
    std::optional<std::regex> until_;
    unsigned long tags_ = 0;
};

// How often a port another program holds is tried again: it frees without
// any change to its path that could be waited for.
constexpr std::chrono::seconds kBusyRetry{2};

// With --reconnect, the port closed after a loss: waits for its device to
// return and opens it again; a port held by another program (busy) is
// tried again every kBusyRetry. Returns -1 when it is open, else the exit
// status: 0 for a signal or the deadline (`timed_out` then set), 1 when
// there is no device to wait for.
int take_back(RunContext& c, std::optional<Clock::time_point> until, bool& timed_out) {
    // The device may still be there (a failed write, say): tried at once.
    // After a failed open it must change first, so nothing spins, unless
    // it was busy.
    DeviceReturn::Since since = DeviceReturn::Since::Gone;
    // The busy refusal told last (an open that failed busy before this
    // call included): told again only when it changes.
    std::string held = c.session.error() == EBUSY ? failure_reason(c.session) : std::string();
    bool waiting_told = false;
    for (;;) {
        c.session.close();
        const std::string device = c.session.device();
        if (device.empty()) {
            tell(c, "gave-up", "no device to wait for on " + c.options.port, kExitPort);
            return kExitPort;
        }
        DeviceReturn back(device, since);
        if (!back.error().empty()) {
            tell(c, "gave-up", back.error(), kExitPort);
            return kExitPort;
        }
        if (held.empty() || !waiting_told)
            tell(c, "waiting", "waiting for " + device + " to return");
        waiting_told = true;
        std::optional<Clock::time_point> wake = until;
        if (!held.empty() && (!until || Clock::now() + kBusyRetry < *until))
            wake = Clock::now() + kBusyRetry;
        while (!back.check()) {
            const Outcome w = c.session.wait_readable(back.fd(), wake);
            if (w == Outcome::Matched)
                continue;
            if (w == Outcome::Signalled)
                return kExitDone;
            if (wake != until)
                break; // busy before: the open is tried again
            timed_out = true;
            return kExitDone;
        }
        const Outcome o = c.session.open();
        if (o == Outcome::Done) {
            tell(c, "back", c.options.port + " is back: " + c.session.device() + " open again");
            return -1;
        }
        if (o != Outcome::Lost)
            return ending_status(c, o, true);
        const std::string reason = failure_reason(c.session);
        if (c.session.error() != EBUSY || reason != held)
            tell(c, "lost", "could not open " + c.options.port + ": " + reason);
        if (c.session.error() != EBUSY)
            waiting_told = false; // the next wait is for a change of the device
        held = c.session.error() == EBUSY ? reason : std::string();
        since = DeviceReturn::Since::Now;
    }
}

} // namespace

namespace {
// How often listen takes the lines of a stream: as the window's received log.
constexpr std::chrono::milliseconds kListenBatchGap{33};
} // namespace

int run_listen(RunContext& c, const std::string& start, const std::string& stop) {
    std::optional<Clock::time_point> until;
    if (c.options.duration)
        until = after(*c.options.duration);
    bool timed_out = false; // the duration ended it
    bool met = false;       // --count or --until did
    StopWhen stop_when(c.options);
    const auto match = [&stop_when](const std::string& line) { return stop_when(line); };

    int status = -1;
    if (!c.options.reconnect) {
        status = open_port(c, true);
    } else if (const Outcome o = c.session.open(); o == Outcome::Lost) {
        tell(c, "lost", "could not open " + c.options.port + ": " + failure_reason(c.session));
        status = take_back(c, until, timed_out);
    } else {
        status = ending_status(c, o, true);
    }
    if (status < 0 && c.on_event)
        c.on_event("open", c.session.device());
    // Each pass: the start command, then every line until something ends
    // it; with --reconnect a loss starts the next pass once the device is
    // back.
    bool listening = status < 0;
    while (listening) {
        if (!start.empty())
            status = await_reply(c, start, "--start: ", true);
        if (status < 0) {
            // Nothing waits for a reply while the stream is followed: its
            // lines are taken in batches, as the window's received log
            // takes them.
            c.session.set_batch_gap(kListenBatchGap);
            const Outcome o = c.session.pump(until, match);
            c.session.set_batch_gap(std::chrono::milliseconds{0});
            met = o == Outcome::Matched;
            if (met && c.print_rec)
                *c.print_rec = false; // the line that met it is the last printed
            timed_out = o == Outcome::Done;
            status = o == Outcome::Lost ? ending_status(c, o, true)
                     : o == Outcome::Stopped ? kExitOutputGone
                                             : -1;
        }
        if (status == kExitPort && c.options.reconnect) {
            status = take_back(c, until, timed_out);
            listening = status < 0;
        } else {
            listening = false;
        }
    }
    if (status < 0) {
        // The port is open: the duration, a signal, --count or --until.
        if (c.session.signal() != 0 && c.signal_stop_timeout &&
            c.signal_stop_timeout->value < c.options.timeout)
            c.reply_timeout = c.signal_stop_timeout;
        status = stop.empty() ? kExitDone : await_reply(c, stop, "--stop: ", true);
        c.reply_timeout.reset();
        if (status < 0)
            status = kExitDone;
    }
    c.session.close();
    if (status == kExitDone && timed_out && stop_when.any() && !met) {
        status = kExitExpect;
        tell(c, "unmet", stop_when.unmet(c.options) + " within " + c.options.duration_text + " s",
             status);
    }
    if (status == kExitDone && c.out.broken())
        status = kExitOutputGone;
    return status;
}

} // namespace tarvex::cli

#include "cli/publish.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/link_session.h"
#include "cli/listen.h"
#include "cli/session_steps.h"

namespace tarvex::cli {

LineIds::LineIds(std::string run_id) : run_id_(std::move(run_id)) {
    if (!run_id_.empty())
        return;
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // No random source: the clock and the process id, still one per run.
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        const uint64_t mix = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^
                             static_cast<uint64_t>(ts.tv_nsec) ^
                             (static_cast<uint64_t>(::getpid()) << 40);
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        run_id_ += kHex[b >> 4];
        run_id_ += kHex[b & 0xF];
    }
}

std::string LineIds::stamped(std::string_view json) {
    if (!json.empty() && json.back() == '\n')
        json.remove_suffix(1);
    if (!json.empty() && json.back() == '}')
        json.remove_suffix(1);
    std::string out(json);
    out += ",\"id\":\"";
    out += run_id_;
    out += '-';
    out += std::to_string(next_++);
    out += "\"}";
    return out;
}

namespace {

// How long the first connection attempt may take before the port opens
// anyway (the lines then wait in the spool).
constexpr std::chrono::milliseconds kFirstAttempt{2000};

// Before the port opens: waits until the broker takes the connection, or
// does not answer (then the spool takes the lines), or the first attempt
// takes longer than kFirstAttempt. While the broker refuses (bad
// credentials, TLS), nothing is sent to the reader: the agent tries again
// with back-off until a signal ends the run. Returns -1 to go on, else the
// exit status.
int await_broker(RunContext& c, MqttAgent& agent, const std::function<void()>& told) {
    const auto deadline = Clock::now() + kFirstAttempt;
    for (;;) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(agent.outcome_fd(), &count, sizeof count);
        const MqttAgent::Outcome o = agent.outcome();
        if (told)
            told();
        if (o == MqttAgent::Outcome::Connected || o == MqttAgent::Outcome::Unreachable)
            return -1;
        const auto now = Clock::now();
        if (o == MqttAgent::Outcome::Pending && now >= deadline)
            return -1;
        int timeout = -1;
        if (o == MqttAgent::Outcome::Pending)
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        pollfd p[2] = {{agent.outcome_fd(), POLLIN, 0}, {c.session.signal_fd(), POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0 && errno != EINTR)
            return -1;
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info{};
            [[maybe_unused]] const ssize_t r = ::read(c.session.signal_fd(), &info, sizeof info);
            if (o == MqttAgent::Outcome::Refused) {
                complain(c.out, "ended before the broker took a connection; the reader was not "
                                "opened");
                return kExitPort;
            }
            return kExitDone;
        }
    }
}

} // namespace

int run_publish(RunContext& c, MqttAgent& agent, const std::string& start,
                const std::string& stop, const std::function<void()>& told) {
    if (const int status = await_broker(c, agent, told); status >= 0)
        return status;
    c.on_event = [&agent, &c](std::string_view event, const std::string& message) {
        if (event == "open")
            agent.set_status(MqttAgent::State::Online, "reader open", message);
        else if (event == "back")
            agent.set_status(MqttAgent::State::Online, message, c.session.device());
        else if (event == "lost" || event == "open-failed" || event == "gave-up")
            agent.set_status(MqttAgent::State::ReaderLost, message, c.session.device());
    };
    // After a signal the reader has half a second to answer the stop
    // command: with the broker's goodbye, the whole stop stays within 2 s.
    c.signal_stop_timeout = RunContext::Seconds{0.5, "0.5"};
    const int status = run_listen(c, start, stop);
    c.on_event = {};
    return status;
}

} // namespace tarvex::cli

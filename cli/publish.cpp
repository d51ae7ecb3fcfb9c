#include "cli/publish.h"

#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "cli/link_session.h"
#include "cli/listen.h"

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

int run_publish(RunContext& c, MqttAgent& agent, const std::string& start,
                const std::string& stop) {
    c.on_event = [&agent, &c](std::string_view event, const std::string& message) {
        if (event == "open")
            agent.set_status(MqttAgent::State::Online, "reader open", message);
        else if (event == "back")
            agent.set_status(MqttAgent::State::Online, message, c.session.device());
        else if (event == "lost" || event == "open-failed" || event == "gave-up")
            agent.set_status(MqttAgent::State::ReaderLost, message, c.session.device());
    };
    const int status = run_listen(c, start, stop);
    c.on_event = {};
    return status;
}

} // namespace tarvex::cli

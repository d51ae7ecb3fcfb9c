#pragma once
// tarvex-cli publish: listen's run (the start command after each opening,
// a lost device waited for and taken again, the stop command at a clean
// end) with every line published to an MQTT broker, and the reader's state
// on the status topic.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/mqtt_agent.h"
#include "cli/subcommands.h"

namespace tarvex::cli {

// The ids of a run's lines: "RUNID-N", RUNID drawn afresh for each run, N
// the line's number in the run from 1.
class LineIds {
public:
    // `run_id` empty: 16 hex digits from the system's random source.
    explicit LineIds(std::string run_id = {});
    // `json` (json_line's object, its line break optional) with
    // ,"id":"RUNID-N" before its closing brace; N counts up from 1.
    std::string stamped(std::string_view json);
    const std::string& run_id() const { return run_id_; }

private:
    std::string run_id_;
    uint64_t next_ = 1;
};

// Runs listen on `c` (its reconnect on), the status topic following the
// reader: "online" when its device opens, "reader-lost" with the reason
// when it goes. Before the port opens, the first connection attempt is
// given up to 2 s; while the broker refuses (bad credentials, TLS) the port
// stays closed and the attempts go on until a signal (exit 1). `start` and
// `stop` as run_listen takes them; `told` prints what the agent has told
// (called while waiting for the broker). Returns the exit status.
int run_publish(RunContext& c, MqttAgent& agent, const std::string& start, const std::string& stop,
                const std::function<void()>& told);

} // namespace tarvex::cli

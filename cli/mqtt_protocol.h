#pragma once
// Which MQTT version tarvex-cli publish speaks to its broker: 5 first, and
// 3.1.1 for the rest of the run once the broker shows it does not speak 5,
// unless the version is pinned (--mqtt-version). Per version, the library's
// options for a client and for a connection (a session that outlives the
// connection under both), and the words for a broker's refusal.
//
// The library resends an unacknowledged message in the form of the version
// it was sent under. A client made for 5 can connect with 3.1.1 but would
// then resend such messages malformed, so the change to 3.1.1 takes a
// client made for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/publish_config.h"

namespace mqtt {
class connect_options;
class token;
} // namespace mqtt

namespace tarvex::cli {

// The Session Expiry Interval sent with an MQTT 5 connection: the broker
// keeps the session (and what it holds for us) until it ends it itself,
// as a 3.1.1 broker does for a session that is not clean.
inline constexpr uint32_t kSessionNeverExpires = 0xFFFFFFFF;

// The words for a refusal in the broker's CONNACK: 3.1.1's return codes 1
// to 5 and MQTT 5's reason codes from 0x80. Returns "the broker refused the
// connection: " and the reason, or an empty text for any other `code` (the
// library's own errors are below 0, success is 0).
std::string connack_refusal(int code);

// Waits at most `within` for `t`. Returns true when it completed with
// success, false when it did not complete in time. Under MQTT 5 a reason
// code below 0x80 is a success (a PUBACK's "no matching subscribers"),
// though the library's own wait throws for it; throws mqtt::exception for
// a failure.
bool completed_within(mqtt::token& t, std::chrono::milliseconds within);

// The most messages the broker takes in flight on the connection `t`
// made (its CONNACK's Receive Maximum under MQTT 5). Returns 65,535 when
// the broker set none, or `t` has no answer of the broker's.
std::size_t receive_maximum(const mqtt::token& t);

class MqttProtocol {
public:
    explicit MqttProtocol(MqttVersion setting);

    // The version the next client is made for and the next attempt
    // connects with: MQTTVERSION_5 or MQTTVERSION_3_1_1. Changed only by
    // fall_back() and stay_with_5(), called by one thread; read from any.
    int version() const { return version_.load(); }
    // "MQTT 5" or "MQTT 3.1.1", for messages.
    std::string name() const;

    // Sets the version, a session that is not clean and outlives the
    // connection (for 5 its expiry interval kSessionNeverExpires) on
    // `options`, in place: the options keep the property the library
    // reads when connect() copies them, so they must not be copied or
    // moved after this.
    void apply(mqtt::connect_options& options) const;

    // Called when an attempt connected (from any thread).
    void connected() { connected_ = true; }

    // After an attempt with version() failed: `code` and `said` the
    // library's return code and message for it (a CONNACK's refusal code is
    // above 0). Returns true, with version() then 3.1.1, when the version is
    // not pinned, the attempt was MQTT 5 and either the broker refused the
    // protocol version (3.1.1's return code 1, 5's reason code 0x84) or, as
    // long as no MQTT 5 connection succeeded in this run, it closed the
    // connection after the CONNECT without a CONNACK. Returns false
    // otherwise, version() unchanged.
    bool fall_back(int code, const std::string& said);
    // Undoes fall_back() when no client could be made for 3.1.1.
    void stay_with_5();

    // What to tell when fall_back() returned true for `code`.
    std::string fall_back_told(int code) const;

private:
    MqttVersion setting_;
    std::atomic<int> version_;
    std::atomic<bool> connected_{false};
};

} // namespace tarvex::cli

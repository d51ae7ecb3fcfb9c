#pragma once
// Which MQTT version tarvex-cli publish speaks to its broker: 5 first, and
// 3.1.1 for the rest of the run once the broker shows it does not speak 5,
// unless the version is pinned (--mqtt-version). Per version, the library's
// options for a client and for a connection (a session that outlives the
// connection under both), and the words for a broker's refusal.
//
// Each connection is made on a client of its own (see MqttAgent), so a
// change of version needs no more than the next client's options.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/publish_config.h"

#include <MQTTClient.h>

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

// The most messages the broker takes in flight on a connection, from its
// CONNACK's properties under MQTT 5 (its Receive Maximum). Returns 65,535
// when the broker set none, or `properties` is null (3.1.1).
std::size_t receive_maximum(const MQTTProperties* properties);

// How a connection attempt that did not connect ended, as the agent tells
// it from the library's return code and its own look at the address.
struct AttemptEnd {
    int code = 0;                   // a CONNACK's refusal (above 0), or the library's error (below 0)
    bool closed_unanswered = false; // the broker took the connection and closed it without a CONNACK
};

class MqttProtocol {
public:
    explicit MqttProtocol(MqttVersion setting);

    // The version the next client is made for and the next attempt
    // connects with: MQTTVERSION_5 or MQTTVERSION_3_1_1. Changed only by
    // fall_back(), called by one thread; read from any.
    int version() const { return version_.load(); }
    // "MQTT 5" or "MQTT 3.1.1", for messages.
    std::string name() const;

    // Sets the version and a session that is not clean and outlives the
    // connection on `options`; under 5 also its expiry interval
    // (kSessionNeverExpires) in `properties`, the CONNECT's properties,
    // which must start empty. The caller frees `properties`
    // (MQTTProperties_free) after the attempt.
    void apply(MQTTClient_connectOptions& options, MQTTProperties& properties) const;

    // Called when an attempt connected (from any thread).
    void connected() { connected_ = true; }

    // After an attempt with version() failed as `end` says. Returns true,
    // with version() then 3.1.1, when the version is not pinned, the
    // attempt was MQTT 5 and either the broker refused the protocol version
    // (3.1.1's return code 1, 5's reason code 0x84) or, as long as no MQTT
    // 5 connection succeeded in this run, it closed the connection after
    // the CONNECT without a CONNACK. Returns false otherwise, version()
    // unchanged.
    bool fall_back(const AttemptEnd& end);

    // What to tell when fall_back() returned true for `code`.
    std::string fall_back_told(int code) const;

private:
    MqttVersion setting_;
    std::atomic<int> version_;
    std::atomic<bool> connected_{false};
};

} // namespace tarvex::cli

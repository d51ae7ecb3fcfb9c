#include "cli/mqtt_protocol.h"

#include <cctype>
#include <cstdio>
#include <mqtt/connect_options.h>
#include <mqtt/properties.h>
#include <mqtt/server_response.h>
#include <mqtt/token.h>

extern "C" {
#include <MQTTReasonCodes.h> // a C header without C++ linkage of its own
}

namespace tarvex::cli {

namespace {

// 3.1.1's CONNACK return codes, and the same refusals under 5.
constexpr int kUnacceptableVersion = 1;
constexpr int kUnsupportedVersion = MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION; // 0x84

// The reason for a CONNACK refusal code, in the words 3.1.1's codes have
// where 5 means the same. Empty for a code that is no refusal.
std::string reason_of(int code) {
    switch (code) {
    case 1:
        return "unacceptable protocol version";
    case 2:
        return "client id rejected";
    case 3:
        return "server unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorized";
    case MQTTREASONCODE_UNSPECIFIED_ERROR:
        return "unspecified error";
    case MQTTREASONCODE_MALFORMED_PACKET:
        return "malformed packet";
    case MQTTREASONCODE_PROTOCOL_ERROR:
        return "protocol error";
    case MQTTREASONCODE_IMPLEMENTATION_SPECIFIC_ERROR:
        return "implementation specific error";
    case MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION:
        return "unsupported protocol version";
    case MQTTREASONCODE_CLIENT_IDENTIFIER_NOT_VALID:
        return "client id rejected";
    case MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD:
        return "bad user name or password";
    case MQTTREASONCODE_NOT_AUTHORIZED:
        return "not authorized";
    case MQTTREASONCODE_SERVER_UNAVAILABLE:
        return "server unavailable";
    case MQTTREASONCODE_SERVER_BUSY:
        return "server busy";
    case MQTTREASONCODE_BANNED:
        return "banned";
    case MQTTREASONCODE_BAD_AUTHENTICATION_METHOD:
        return "bad authentication method";
    case MQTTREASONCODE_TOPIC_NAME_INVALID:
        return "will topic name invalid";
    case MQTTREASONCODE_PACKET_TOO_LARGE:
        return "packet too large";
    case MQTTREASONCODE_QUOTA_EXCEEDED:
        return "quota exceeded";
    case MQTTREASONCODE_PAYLOAD_FORMAT_INVALID:
        return "will payload format invalid";
    case MQTTREASONCODE_RETAIN_NOT_SUPPORTED:
        return "retained messages not supported";
    case MQTTREASONCODE_QOS_NOT_SUPPORTED:
        return "QoS not supported";
    case MQTTREASONCODE_USE_ANOTHER_SERVER:
        return "use another server";
    case MQTTREASONCODE_SERVER_MOVED:
        return "server moved";
    case MQTTREASONCODE_CONNECTION_RATE_EXCEEDED:
        return "connection rate exceeded";
    default:
        break;
    }
    if (code < 0x80 || code > 0xFF)
        return {};
    // A reason code of a later revision: the library's name, else the number.
    if (const char* name = ::MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code))) {
        std::string text = name;
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    char text[32];
    std::snprintf(text, sizeof text, "reason code 0x%02X", static_cast<unsigned>(code));
    return text;
}

} // namespace

std::string connack_refusal(int code) {
    const std::string reason = reason_of(code);
    return reason.empty() ? reason : "the broker refused the connection: " + reason;
}

std::size_t receive_maximum(const mqtt::token& t) {
    try {
        const mqtt::connect_response r = t.get_connect_response();
        const mqtt::properties& p = r.get_properties();
        if (p.contains(mqtt::property::RECEIVE_MAXIMUM))
            return mqtt::get<uint16_t>(p, mqtt::property::RECEIVE_MAXIMUM);
    } catch (const std::exception&) {
        // No answer of the broker's to read: the protocol's own bound.
    }
    return 65535;
}

bool completed_within(mqtt::token& t, std::chrono::milliseconds within) {
    try {
        return t.wait_for(within);
    } catch (const mqtt::exception& e) {
        if (e.get_return_code() == MQTTASYNC_SUCCESS && e.get_reason_code() < 0x80)
            return true;
        throw;
    }
}

MqttProtocol::MqttProtocol(MqttVersion setting)
    : setting_(setting),
      version_(setting == MqttVersion::V3_1_1 ? MQTTVERSION_3_1_1 : MQTTVERSION_5) {}

std::string MqttProtocol::name() const {
    return version() == MQTTVERSION_5 ? "MQTT 5" : "MQTT 3.1.1";
}

void MqttProtocol::apply(mqtt::connect_options& options) const {
    // set_mqtt_version clears the other version's clean flag.
    const int version = version_.load();
    options.set_mqtt_version(version);
    if (version == MQTTVERSION_5) {
        // Under 5 a session that does not start clean still ends with the
        // connection unless it is given an expiry interval; with none the
        // library would also empty the spool of what it was resending.
        options.set_clean_start(false);
        mqtt::properties properties;
        properties.add(mqtt::property(mqtt::property::SESSION_EXPIRY_INTERVAL,
                                      static_cast<int32_t>(kSessionNeverExpires)));
        options.set_properties(std::move(properties));
    } else {
        options.set_clean_session(false);
    }
}

bool MqttProtocol::fall_back(int code, const std::string& said) {
    if (setting_ != MqttVersion::Offered || version() != MQTTVERSION_5)
        return false;
    const bool refused_version = code == kUnacceptableVersion || code == kUnsupportedVersion;
    // The library's words for a connection that ended after the CONNECT was
    // sent and before a CONNACK came (not a time-out, not a TLS handshake).
    const bool closed_unanswered =
        code == MQTTASYNC_FAILURE && said == "TCP connect completion failure";
    if (!refused_version && !(closed_unanswered && !connected_.load()))
        return false;
    version_ = MQTTVERSION_3_1_1;
    return true;
}

void MqttProtocol::stay_with_5() {
    version_ = MQTTVERSION_5;
}

std::string MqttProtocol::fall_back_told(int code) const {
    const std::string why = code > 0 ? connack_refusal(code)
                                     : "the broker closed an MQTT 5 connection without an answer";
    return why + ": connecting with MQTT 3.1.1 until the agent is restarted";
}

} // namespace tarvex::cli

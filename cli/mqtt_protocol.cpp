#include "cli/mqtt_protocol.h"

#include <cctype>
#include <cstdio>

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

std::size_t receive_maximum(const MQTTProperties* properties) {
    if (properties &&
        ::MQTTProperties_hasProperty(const_cast<MQTTProperties*>(properties),
                                     MQTTPROPERTY_CODE_RECEIVE_MAXIMUM))
        return static_cast<std::size_t>(::MQTTProperties_getNumericValue(
            const_cast<MQTTProperties*>(properties), MQTTPROPERTY_CODE_RECEIVE_MAXIMUM));
    return 65535;
}

MqttProtocol::MqttProtocol(MqttVersion setting)
    : setting_(setting),
      version_(setting == MqttVersion::V3_1_1 ? MQTTVERSION_3_1_1 : MQTTVERSION_5) {}

std::string MqttProtocol::name() const {
    return version() == MQTTVERSION_5 ? "MQTT 5" : "MQTT 3.1.1";
}

void MqttProtocol::apply(MQTTClient_connectOptions& options, MQTTProperties& properties) const {
    const int version = version_.load();
    options.MQTTVersion = version;
    options.cleansession = 0;
    options.cleanstart = 0;
    if (version == MQTTVERSION_5) {
        // Under 5 a session that does not start clean still ends with the
        // connection unless it is given an expiry interval.
        MQTTProperty expiry{};
        expiry.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
        expiry.value.integer4 = kSessionNeverExpires;
        ::MQTTProperties_add(&properties, &expiry);
    }
}

bool MqttProtocol::fall_back(const AttemptEnd& end) {
    if (setting_ != MqttVersion::Offered || version() != MQTTVERSION_5)
        return false;
    const bool refused_version =
        end.code == kUnacceptableVersion || end.code == kUnsupportedVersion;
    if (!refused_version && !(end.closed_unanswered && !connected_.load()))
        return false;
    version_ = MQTTVERSION_3_1_1;
    return true;
}

std::string MqttProtocol::fall_back_told(int code) const {
    const std::string why = code > 0 ? connack_refusal(code)
                                     : "the broker closed an MQTT 5 connection without an answer";
    return why + ": connecting with MQTT 3.1.1 until the agent is restarted";
}

} // namespace tarvex::cli

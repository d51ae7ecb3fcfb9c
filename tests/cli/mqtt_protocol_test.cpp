// The MQTT version publish speaks: when it moves to 3.1.1, the options each
// version's connection is given, and the words for a broker's refusal.

#include "cli/mqtt_protocol.h"

#include <gtest/gtest.h>

#include <MQTTAsync.h>
#include <mqtt/async_client.h>
#include <mqtt/connect_options.h>

namespace tarvex::cli {
namespace {

TEST(MqttProtocol, refusalsOfEitherVersionAreToldInTheSameWords) {
    const std::vector<std::pair<int, std::string>> rows = {
        {1, "unacceptable protocol version"},
        {4, "bad user name or password"},
        {5, "not authorized"},
        {0x84, "unsupported protocol version"},
        {0x85, "client id rejected"},
        {0x86, "bad user name or password"},
        {0x87, "not authorized"},
        {0x88, "server unavailable"},
        {0x8A, "banned"},
        {0x8C, "bad authentication method"},
        {0x9F, "connection rate exceeded"},
        {0xA2, "wildcard subscriptions not supported"}, // no refusal of ours: the library's name
        {0xFE, "reason code 0xFE"},
    };
    for (const auto& [code, reason] : rows)
        EXPECT_EQ(connack_refusal(code), "the broker refused the connection: " + reason) << code;
    // Success, and the library's own errors, are no refusal.
    for (int code : {0, 6, 0x7F, MQTTASYNC_FAILURE, MQTTASYNC_DISCONNECTED, 0x100})
        EXPECT_EQ(connack_refusal(code), "") << code;
}

// An attempt's end as the library tells it, and whether the agent moves
// from 5 to 3.1.1 after it.
struct Ending {
    const char* name;
    MqttVersion setting;
    bool connected_before; // an MQTT 5 connection succeeded earlier in the run
    int code;
    const char* said;
    bool falls_back;
};

class MqttProtocolFallBack : public ::testing::TestWithParam<Ending> {};

TEST_P(MqttProtocolFallBack, movesTo311OnlyWhenTheBrokerShowsItDoesNotSpeak5) {
    const Ending& e = GetParam();
    MqttProtocol protocol(e.setting);
    const int first = e.setting == MqttVersion::V3_1_1 ? MQTTVERSION_3_1_1 : MQTTVERSION_5;
    ASSERT_EQ(protocol.version(), first);
    if (e.connected_before)
        protocol.connected();
    EXPECT_EQ(protocol.fall_back(e.code, e.said), e.falls_back);
    EXPECT_EQ(protocol.version(), e.falls_back ? MQTTVERSION_3_1_1 : first);
    if (e.falls_back) {
        EXPECT_EQ(protocol.name(), "MQTT 3.1.1");
        // Once on 3.1.1 it stays there for the run.
        EXPECT_FALSE(protocol.fall_back(e.code, e.said));
        EXPECT_EQ(protocol.version(), MQTTVERSION_3_1_1);
        protocol.stay_with_5();
        EXPECT_EQ(protocol.version(), MQTTVERSION_5);
    }
}

constexpr const char* kClosed = "TCP connect completion failure";

INSTANTIATE_TEST_SUITE_P(
    Endings, MqttProtocolFallBack,
    ::testing::Values(
        Ending{"connackCode1", MqttVersion::Offered, false, 1, "CONNACK return code", true},
        Ending{"unsupportedVersion", MqttVersion::Offered, true, 0x84, "CONNACK return code", true},
        Ending{"closedUnanswered", MqttVersion::Offered, false, MQTTASYNC_FAILURE, kClosed, true},
        Ending{"closedUnansweredAfterA5Connection", MqttVersion::Offered, true,
               MQTTASYNC_FAILURE, kClosed, false},
        Ending{"nothingListens", MqttVersion::Offered, false, MQTTASYNC_FAILURE,
               "TCP/TLS connect failure", false},
        Ending{"timedOut", MqttVersion::Offered, false, MQTTASYNC_FAILURE, "TCP connect timeout",
               false},
        Ending{"notAuthorized", MqttVersion::Offered, false, 0x87, "CONNACK return code", false},
        Ending{"pinnedTo5", MqttVersion::V5, false, 1, "CONNACK return code", false},
        Ending{"pinnedTo5Closed", MqttVersion::V5, false, MQTTASYNC_FAILURE, kClosed, false},
        Ending{"pinnedTo311", MqttVersion::V3_1_1, false, 1, "CONNACK return code", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MqttProtocol, bothVersionsAskForASessionThatOutlivesTheConnection) {
    // The C library keeps account of its allocations once a client has
    // been made, as the agent always has before it sets its options;
    // properties freed before that are lost to its account (and leak).
    const mqtt::async_client library("tcp://127.0.0.1:1", "options-test",
                                     mqtt::create_options(MQTTVERSION_5),
                                     static_cast<mqtt::iclient_persistence*>(nullptr));
    MqttProtocol five(MqttVersion::Offered);
    mqtt::connect_options o5;
    five.apply(o5);
    EXPECT_EQ(o5.get_mqtt_version(), MQTTVERSION_5);
    EXPECT_FALSE(o5.is_clean_start());
    EXPECT_FALSE(o5.is_clean_session());
    ASSERT_TRUE(o5.get_properties().contains(mqtt::property::SESSION_EXPIRY_INTERVAL));
    EXPECT_EQ(mqtt::get<uint32_t>(o5.get_properties(), mqtt::property::SESSION_EXPIRY_INTERVAL),
              kSessionNeverExpires);
    EXPECT_EQ(five.name(), "MQTT 5");

    MqttProtocol old(MqttVersion::V3_1_1);
    mqtt::connect_options o4;
    old.apply(o4);
    EXPECT_EQ(o4.get_mqtt_version(), MQTTVERSION_3_1_1);
    EXPECT_FALSE(o4.is_clean_session());
    EXPECT_FALSE(o4.is_clean_start());
    EXPECT_TRUE(o4.get_properties().empty()) << "3.1.1 takes no properties";
}

} // namespace
} // namespace tarvex::cli

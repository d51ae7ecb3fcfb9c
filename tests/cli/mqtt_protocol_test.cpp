// The MQTT version publish speaks: when it moves to 3.1.1, the options each
// version's connection is given, and the words for a broker's refusal.

#include "cli/mqtt_protocol.h"

#include <gtest/gtest.h>

#include <MQTTClient.h>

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
    for (int code : {0, 6, 0x7F, MQTTCLIENT_FAILURE, MQTTCLIENT_DISCONNECTED, 0x100})
        EXPECT_EQ(connack_refusal(code), "") << code;
}

// An attempt's end as the library tells it, and whether the agent moves
// from 5 to 3.1.1 after it.
struct Ending {
    const char* name;
    MqttVersion setting;
    bool connected_before; // an MQTT 5 connection succeeded earlier in the run
    int code;
    bool closed_unanswered; // the broker took the connection and closed it without a CONNACK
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
    const AttemptEnd end{e.code, e.closed_unanswered};
    EXPECT_EQ(protocol.fall_back(end), e.falls_back);
    EXPECT_EQ(protocol.version(), e.falls_back ? MQTTVERSION_3_1_1 : first);
    if (e.falls_back) {
        EXPECT_EQ(protocol.name(), "MQTT 3.1.1");
        // Once on 3.1.1 it stays there for the run.
        EXPECT_FALSE(protocol.fall_back(end));
        EXPECT_EQ(protocol.version(), MQTTVERSION_3_1_1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, MqttProtocolFallBack,
    ::testing::Values(
        Ending{"connackCode1", MqttVersion::Offered, false, 1, false, true},
        Ending{"unsupportedVersion", MqttVersion::Offered, true, 0x84, false, true},
        Ending{"closedUnanswered", MqttVersion::Offered, false, MQTTCLIENT_FAILURE, true, true},
        Ending{"closedUnansweredAfterA5Connection", MqttVersion::Offered, true,
               MQTTCLIENT_FAILURE, true, false},
        Ending{"nothingListensOrTimedOut", MqttVersion::Offered, false, MQTTCLIENT_FAILURE, false,
               false},
        Ending{"notAuthorized", MqttVersion::Offered, false, 0x87, false, false},
        Ending{"pinnedTo5", MqttVersion::V5, false, 1, false, false},
        Ending{"pinnedTo5Closed", MqttVersion::V5, false, MQTTCLIENT_FAILURE, true, false},
        Ending{"pinnedTo311", MqttVersion::V3_1_1, false, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The C library keeps account of its allocations once a client has been
// made, as the agent always has before it sets its options; properties
// freed before that are lost to its account (and leak).
class LibraryAccount {
public:
    LibraryAccount() {
        ::MQTTClient_create(&client_, "tcp://127.0.0.1:1", "options-test",
                            MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    }
    ~LibraryAccount() { ::MQTTClient_destroy(&client_); }

private:
    MQTTClient client_ = nullptr;
};

TEST(MqttProtocol, bothVersionsAskForASessionThatOutlivesTheConnection) {
    const LibraryAccount account;
    MqttProtocol five(MqttVersion::Offered);
    MQTTClient_connectOptions o5 = MQTTClient_connectOptions_initializer5;
    o5.cleanstart = 1;
    MQTTProperties p5 = MQTTProperties_initializer;
    five.apply(o5, p5);
    EXPECT_EQ(o5.MQTTVersion, MQTTVERSION_5);
    EXPECT_EQ(o5.cleanstart, 0);
    EXPECT_EQ(o5.cleansession, 0);
    ASSERT_TRUE(::MQTTProperties_hasProperty(&p5, MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL));
    EXPECT_EQ(static_cast<uint32_t>(
                  ::MQTTProperties_getNumericValue(&p5, MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL)),
              kSessionNeverExpires);
    EXPECT_EQ(five.name(), "MQTT 5");
    ::MQTTProperties_free(&p5);

    MqttProtocol old(MqttVersion::V3_1_1);
    MQTTClient_connectOptions o4 = MQTTClient_connectOptions_initializer;
    MQTTProperties p4 = MQTTProperties_initializer;
    old.apply(o4, p4);
    EXPECT_EQ(o4.MQTTVersion, MQTTVERSION_3_1_1);
    EXPECT_EQ(o4.cleansession, 0) << "the 3.1.1 options start with a clean session";
    EXPECT_EQ(p4.count, 0) << "3.1.1 takes no properties";
}

TEST(MqttProtocol, theBrokersReceiveMaximumBoundsTheWindowAndNoneMeansTheProtocolsOwn) {
    const LibraryAccount account;
    EXPECT_EQ(receive_maximum(nullptr), 65535u);
    MQTTProperties p = MQTTProperties_initializer;
    EXPECT_EQ(receive_maximum(&p), 65535u);
    MQTTProperty most{};
    most.identifier = MQTTPROPERTY_CODE_RECEIVE_MAXIMUM;
    most.value.integer2 = 20;
    ASSERT_EQ(::MQTTProperties_add(&p, &most), 0);
    EXPECT_EQ(receive_maximum(&p), 20u);
    ::MQTTProperties_free(&p);
}

} // namespace
} // namespace tarvex::cli

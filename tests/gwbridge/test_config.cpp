// The bridge's "gwbridge" settings: defaults, the keys read, and the "gwlist" registration.
#include "gwbridge/gwbridge.h"

#include "nwksrv/nwksrv.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <string>

using qwtest::LogCapture;

namespace {

// Reading a "gwlist" registers gateways in a manager that outlives the configuration object, so
// TearDown removes and frees them. Otherwise the count and the lookups of a later test in the same
// process would see them.
class GwBridgeConfigTest : public ::testing::Test {
  protected:
    void TearDown() override {
        gwManagerForEach(
            [](Gateway *gw, void *) {
                gwManagerRemove(gw);
                std::free(gw);
            },
            nullptr);
    }
    // Reads a document given as text (the whole document, or only the "gwbridge" body).
    GwBridgeConfig read(const std::string &gwbridge) {
        GwBridgeConfig cfg;
        // Wraps the body so that callers write only the value of "gwbridge". The document is
        // released before the configuration is returned, so the settings must own their texts; a
        // pointer kept into the JSON would dangle by the time a test compares it.
        json_object *doc = json_tokener_parse(("{\"gwbridge\":" + gwbridge + "}").c_str());
        EXPECT_NE(doc, nullptr) << gwbridge;
        gwBridgeConfigInit(&cfg, doc);
        json_object_put(doc);
        return cfg;
    }
};

void expectDefaults(const GwBridgeConfig &c) {
    EXPECT_EQ(c.udpPort, 1700);
    EXPECT_EQ(c.udpBindIp, "0.0.0.0");
    EXPECT_EQ(c.brokerPort, 1883);
    EXPECT_EQ(c.brokerIp, "0.0.0.0");
    // Only the prefix is compared; the rest of the default client id is left open.
    EXPECT_EQ(c.clientId.rfind("ostrand-", 0), 0u);
    EXPECT_EQ(c.cleanSession, 1);
    EXPECT_EQ(c.retain, 0);
    EXPECT_EQ(c.qos, 1);
    EXPECT_EQ(c.uplinkTopic, "gateway/#");
    EXPECT_EQ(c.statsTopic, "gateway/#");
    EXPECT_EQ(c.tlsVersion, "tlsv1");
    EXPECT_EQ(c.proto, GW_FORMAT_JSON);
    EXPECT_EQ(c.keepalive, 10u);
    // 0 remains only when reading stops early. Once "mqtt_topic" is present, a missing
    // "mqtt_version" gives 3, as ValueRules shows.
    EXPECT_EQ(c.mqttVersion, 0u);
    EXPECT_EQ(c.maxUdpGateways, GW_DEFAULT_MAX_UDP_GATEWAYS);
    EXPECT_FALSE(c.caPath.has_value());
    EXPECT_FALSE(c.username.has_value());
}

// The third document sets a port and a broker address, yet all defaults are expected: without
// "mqtt_topic" the rest of the section is not applied, so udpPort stays 1700 and does not become
// 1698.
TEST_F(GwBridgeConfigTest, MissingPiecesKeepEveryDefault) {
    struct Case {
        const char *name;
        const char *doc; // null: no document at all
        const char *log;
    };
    const Case cases[] = {
        {"no document", nullptr, "gwBridgeConfigInit: can't open ostrand config"},
        {"no gwbridge", R"({"quenwick":{}})", "gwBridgeConfigInit: Failed to get gwbr json obj"},
        {"no mqtt_topic", R"({"gwbridge":{"udp_port":"1698","broker_ip":"10.0.0.1"}})",
         "gwBridgeConfigInit: Failed to get mqtt topic json obj"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        json_object *doc = c.doc ? json_tokener_parse(c.doc) : nullptr;
        GwBridgeConfig cfg;
        gwBridgeConfigInit(&cfg, doc);
        // json_object_put accepts null, so the case without a document needs no branch.
        json_object_put(doc);
        expectDefaults(cfg);
        EXPECT_TRUE(log.contains(c.log));
    }
}

TEST_F(GwBridgeConfigTest, EveryKeyIsRead) {
    LogCapture log;
    // Numbers may come as JSON numbers or as texts: broker_port is 8883 without quotes, udp_port
    // "1698" with them.
    GwBridgeConfig c = read(R"({
        "udp_bind_ip":"127.0.0.1","udp_port":"1698","broker_port":8883,"broker_ip":"10.1.2.3",
        "client_id":"gwbackend-1","mqtt_version":"3.1.1","qos":"2","clean_session":"0",
        "retain":"1","keepalive":"30","proto":"protobuf","max_udp_gateways":"16",
        "mqtt_topic":{"uplink_topic_template":"gw/up","downlink_topic_template":"gw/down",
                      "ack_topic_template":"gw/ack","stats_topic_template":"gw/stats"},
        "mqtt_auth":{"enable":1,"username":"user","password":"secret","ca_cert":"/etc/ca.crt",
                     "ca_path":"","tls_cert":"/etc/c.crt","tls_key":"/etc/c.key",
                     "tls_key_pwd":"","tls_version":"tlsv1.2"}})");
    EXPECT_EQ(c.udpBindIp, "127.0.0.1");
    EXPECT_EQ(c.udpPort, 1698);
    EXPECT_EQ(c.brokerPort, 8883);
    EXPECT_EQ(c.brokerIp, "10.1.2.3");
    EXPECT_EQ(c.clientId, "gwbackend-1");
    // "3.1.1" becomes 4, the protocol level that MQTT itself uses for that version; 3.1 is level
    // 3.
    EXPECT_EQ(c.mqttVersion, 4u);
    EXPECT_EQ(c.qos, 2);
    EXPECT_EQ(c.cleanSession, 0);
    EXPECT_EQ(c.retain, 1);
    EXPECT_EQ(c.keepalive, 30u);
    EXPECT_EQ(c.proto, GW_FORMAT_PROTOBUF);
    EXPECT_EQ(c.maxUdpGateways, 16u);
    EXPECT_EQ(c.uplinkTopic, "gw/up");
    EXPECT_EQ(c.downlinkTopic, "gw/down");
    EXPECT_EQ(c.ackTopic, "gw/ack");
    EXPECT_EQ(c.statsTopic, "gw/stats");
    EXPECT_EQ(c.loginEnabled, 1);
    EXPECT_EQ(c.username, "user");
    EXPECT_EQ(c.password, "secret");
    EXPECT_EQ(c.caCert, "/etc/ca.crt");
    EXPECT_EQ(c.caPath, ""); // present though empty: TLS on with an empty CA directory
    EXPECT_EQ(c.tlsCert, "/etc/c.crt");
    EXPECT_EQ(c.tlsKey, "/etc/c.key");
    EXPECT_FALSE(c.tlsKeyPwd.has_value()); // empty texts are not taken
    EXPECT_EQ(c.tlsVersion, "tlsv1.2");
    // The password is read into the configuration but must not show up in the log.
    EXPECT_FALSE(log.contains("secret"));
}

// Each case sets one key and checks what becomes of it; the checks are lambdas without captures,
// so they fit a plain function pointer.
TEST_F(GwBridgeConfigTest, ValueRules) {
    struct Case {
        const char *name;
        const char *keys;
        void (*check)(const GwBridgeConfig &);
    };
    // Values that are not recognised fall back instead of failing: "4" is not a version name and
    // gives 3, "JSON-V3" differs in case and gives plain JSON, and tlsv1.3 leaves tlsv1. Port
    // 70000 is above 65535 and keeps 1700; it must not wrap to 4464. A gateway cap of 0 is a real
    // value and does not bring back the default.
    const Case cases[] = {
        {"mqtt_version 3.1", R"("mqtt_version":"3.1")",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.mqttVersion, 3u); }},
        {"mqtt_version 4", R"("mqtt_version":"4")",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.mqttVersion, 3u); }},
        {"mqtt_version missing", R"("qos":"0")",
         [](const GwBridgeConfig &c) {
             EXPECT_EQ(c.mqttVersion, 3u);
             EXPECT_EQ(c.qos, 0);
         }},
        {"tlsv1.3 ignored", R"("mqtt_auth":{"tls_version":"tlsv1.3"})",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.tlsVersion, "tlsv1"); }},
        {"json-v3", R"("proto":"json-v3")",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.proto, GW_FORMAT_JSON_V3); }},
        {"other proto", R"("proto":"JSON-V3")",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.proto, GW_FORMAT_JSON); }},
        {"udp_port out of range", R"("udp_port":"70000")",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.udpPort, 1700); }},
        {"gateway cap 0", R"("max_udp_gateways":0)",
         [](const GwBridgeConfig &c) { EXPECT_EQ(c.maxUdpGateways, 0u); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The empty "mqtt_topic" is needed: without it reading stops early and the key under test
        // would have no effect.
        c.check(read(std::string(R"({"mqtt_topic":{},)") + c.keys + "}"));
    }
    LogCapture log;
    read(R"({"mqtt_topic":{},"mqtt_version":"3.1"})");
    EXPECT_TRUE(log.contains("gwBridgeConfigInit: Failed to get mqtt auth json obj"));
}

TEST_F(GwBridgeConfigTest, GatewayListRegistration) {
    // The registration message checked below is looked for with this module's log level set to
    // info.
    LogCapture log("gwBridge=info");
    // Only two of the seven entries register. The second repeats the first EUI in upper case,
    // "MQTT" fails because the match is case-sensitive, and the others lack a proto, lack an eui,
    // or have one that is not hexadecimal.
    read(R"({"mqtt_topic":{},"gwlist":[
        {"eui":"aa555a0000000101","proto":"udp"},
        {"eui":"AA555A0000000101","proto":"mqtt"},
        {"eui":"a840411d2a3c4150","proto":"mqtt","latitude":"52.37"},
        {"eui":"0000000000000003","proto":"MQTT"},
        {"eui":"0000000000000004"},
        {"proto":"udp"},
        {"eui":"zz","proto":"udp"}]})");
    Gateway *udp = gwManagerFind(0xAA555A0000000101ULL);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->link, GW_LINK_UDP); // the first entry of an EUI wins
    Gateway *mqtt = gwManagerFind(0xA840411D2A3C4150ULL);
    ASSERT_NE(mqtt, nullptr);
    EXPECT_EQ(mqtt->link, GW_LINK_MQTT);
    EXPECT_EQ(gwManagerFind(3), nullptr);
    EXPECT_EQ(gwManagerFind(4), nullptr);
    // Also covers the last two entries, which have no usable EUI to look up.
    EXPECT_EQ(gwManagerCount(), 2u);
    EXPECT_TRUE(log.contains("gwBridgeConfigInit: New Gateway aa555a0000000101"));

    LogCapture err;
    // An object in place of the array is reported as a type error, even though it holds an "eui".
    read(R"({"mqtt_topic":{},"gwlist":{"eui":"01"}})");
    EXPECT_TRUE(err.contains("gwBridgeConfigInit : gateway obj type error"));
}

} // namespace

// End to end through the MQTT gateway backend: quenwick-sim's packet forwarders talk UDP to
// `ostrand` in bridge mode ("json"), which relays over a private mosquitto to the daemon in
// server mode, where the same gateways are listed as "mqtt". Joins and data go both ways; the
// simulator's exit status carries every MIC, counter, deadline and missing-message error.
#include "core/unique.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using qwtest::Child;

// json_object_object_add replaces a key that is already there and takes ownership of the new
// string, so the caller has nothing to free. Values go in as JSON strings even when they are
// numbers, such as ports.
void setStr(json_object *o, const char *key, const std::string &v) {
    json_object_object_add(o, key, json_object_new_string(v.c_str()));
}

// Both tests count this text in the daemon logs, so it has to match the logged line exactly.
constexpr const char *kReleased = "mqttEvRelease: library released";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Keeps failure messages readable by returning at most the last 5000 bytes: a log of 5200 bytes
// starts at offset 200, possibly in the middle of a line.
std::string tail(const std::string &path) {
    std::string d = qwtest::readFile(path);
    return d.size() > 5000 ? d.substr(d.size() - 5000) : d;
}

TEST(GwMqttEndToEnd, SimulatorThroughJsonBridgeToServerModeMqttGateways) {
    qwtest::TempDir dir;
    // The ports are picked before anything runs because the configuration files and command lines
    // below have to carry them.
    const int bridgeUdp = qwtest::freeUdpPort();
    const int serverUdp = qwtest::freeUdpPort();
    const int brokerPort = qwtest::freeTcpPort();
    const std::string mqtt = "127.0.0.1:" + std::to_string(brokerPort);
    // The same argument list first generates the server's configuration and later runs the
    // simulator, so both sides describe the same gateways and devices. "--server" names the
    // bridge's UDP port, not the server's, which forces the traffic through MQTT. The seed is the
    // low byte of the process ID: PID 4660 (0x1234) gives 52.
    std::vector<std::string> scenario = {SIM_BIN,
                                         "--server",
                                         "127.0.0.1:" + std::to_string(bridgeUdp),
                                         "--mqtt",
                                         mqtt,
                                         "--gateways",
                                         "2",
                                         "--devices",
                                         "2:otaa:A:conf:10:12",
                                         "--devices",
                                         "1:abp:A:unconf:12:5",
                                         "--uplinks",
                                         "3",
                                         "--rate",
                                         "8",
                                         "--min-gap-ms",
                                         "1500",
                                         "--downlink-every",
                                         "2",
                                         "--confirmed-downlinks",
                                         "--expect-all",
                                         "--drain-ms",
                                         "2000",
                                         "--no-progress",
                                         "--seed",
                                         std::to_string(getpid() & 0xFF)};
    ASSERT_TRUE(qwtest::writeSimConfig(scenario, dir, "server.json"));

    // Server mode: the simulator's gateways are MQTT gateways; its own UDP port is unused.
    JsonPtr server(json_object_from_file(dir.file("server.json").c_str()));
    ASSERT_TRUE(server);
    // This pointer is borrowed from the tree that `server` holds, as is `list` below, so neither
    // is released here and both are valid only while `server` lives.
    json_object *gw = json_object_object_get(server.get(), "gwbridge");
    ASSERT_NE(gw, nullptr);
    setStr(gw, "udp_port", std::to_string(serverUdp));
    // This must differ from the bridge's "bridge-json": an MQTT broker drops an existing
    // connection when another client connects with the same ID.
    setStr(gw, "client_id", "server-gateways");
    json_object *list = json_object_object_get(gw, "gwlist");
    // With an empty list the loop below would change nothing and no gateway would be an MQTT one.
    ASSERT_GT(json_object_array_length(list), 0u);
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        setStr(json_object_array_get_idx(list, i), "proto", "mqtt");
    }
    // Overwrites the generated file with the edited tree; the daemon loads it from this path, so
    // this has to happen before it starts.
    ASSERT_EQ(json_object_to_file(dir.file("server.json").c_str(), server.get()), 0);

    // Bridge mode: one uplink topic for every gateway ("mac" names it), downlinks of all.
    const std::string bridge =
        R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":")" + std::to_string(bridgeUdp) +
        R"(","broker_ip":"127.0.0.1","broker_port":")" + std::to_string(brokerPort) +
        R"(","client_id":"bridge-json","proto":"json","mqtt_version":"3.1.1",)"
        R"("mqtt_topic":{"uplink_topic_template":"gateway/bridge/rx",)"
        R"("downlink_topic_template":"gateway/+/tx","stats_topic_template":"gateway/bridge/stats",)"
        R"("ack_topic_template":"gateway/bridge/ack"}}})";
    // In the downlink topic "+" stands for exactly one level, so "gateway/x/tx" matches while
    // "gateway/bridge/rx" does not.
    ASSERT_TRUE(qwtest::writeFile(dir.file("bridge.json"), bridge));

    // Locals are destroyed in reverse order, so even when an ASSERT returns early the two daemon
    // objects go before the broker, and the directory with their files goes last.
    qwtest::Broker broker(brokerPort);
    ASSERT_TRUE(broker.start());
    mkdir(dir.file("uci").c_str(), 0700);
    // The log levels are part of the test, since the waits and counts below read the daemons' log
    // lines. detect_leaks=0 only affects builds with AddressSanitizer.
    const std::vector<std::string> env = {
        "QW_STORE_WORKDIR=" + dir.path(), "QW_UCI_CONFDIR=" + dir.file("uci"),
        "ASAN_OPTIONS=detect_leaks=0", "QUENWICK_DBG_LEVELS=gwBridge=info,mqttEv=info"};
    // The two daemons run at the same time from one directory, so each gets its own configuration,
    // PID file and log.
    Child serverDaemon({OSTRAND_SERVER_BIN, "-f", "-V", "-C", dir.file("server.json"), "-D",
                        dir.file("mote_db"), "-P", dir.file("server.pid")},
                       dir.file("server.log"), env);
    Child bridgeDaemon(
        {OSTRAND_BIN, "-f", "-V", "-C", dir.file("bridge.json"), "-P", dir.file("bridge.pid")},
        dir.file("bridge.log"), env);
    // Both ends and the application client subscribed before the first frame: a bridge uplink
    // published before the server subscribed is gone (slow start-up under an emulator showed it).
    ASSERT_TRUE(qwtest::waitForText(dir.file("server.log"), "Mqtt Connect Success", 30000))
        << tail(dir.file("server.log"));
    ASSERT_TRUE(qwtest::waitForText(dir.file("bridge.log"), "Mqtt Connect Success", 30000))
        << tail(dir.file("bridge.log"));
    // A connected client receives nothing until its subscription is in place, so the connect line
    // alone would not be enough here.
    ASSERT_TRUE(qwtest::waitForText(dir.file("server.log"), "subscribe success", 30000))
        << tail(dir.file("server.log"));

    // Runs the simulator to its end, so its log is complete when it is read next. The checks from
    // here on are EXPECTs: after a failure the remaining ones still run and the daemons are still
    // stopped.
    int rc = Child(scenario, dir.file("sim.log")).wait(40000);
    std::string simLog = qwtest::readFile(dir.file("sim.log"));
    EXPECT_EQ(0, rc) << simLog << "\n--- bridge log ---\n"
                     << tail(dir.file("bridge.log")) << "\n--- server log ---\n"
                     << tail(dir.file("server.log"));
    EXPECT_NE(std::string::npos, simLog.find("result: PASS"));
    // Reads the number after the first occurrence of the label. atol skips leading blanks and
    // stops at the first non-digit, so a label followed by "   7 of 9" gives 7. A missing label
    // gives -1, which fails the check below just as a count of zero does.
    auto count = [&](const std::string &label) {
        size_t at = simLog.find(label);
        return at == std::string::npos ? -1L : std::atol(simLog.c_str() + at + label.size());
    };
    EXPECT_GT(count("  class A RX1"), 0) << simLog;
    const std::string bridgeLog = qwtest::readFile(dir.file("bridge.log"));
    // This line and the next look for one message in each direction in the bridge's own log, which
    // shows that the frames really passed through it.
    EXPECT_NE(bridgeLog.find("[Uplink] - {\"rxInfo\":{\"mac\":"), std::string::npos);
    EXPECT_NE(bridgeLog.find("Downlink : {\"token\":"), std::string::npos);
    // Both ends release libmosquitto once on the way out.
    bridgeDaemon.stop();
    serverDaemon.stop();
    // The logs are read again because `bridgeLog` was taken before the daemons stopped. Exactly
    // one is required: zero would mean no release was logged, two that it happened twice.
    EXPECT_EQ(occurrences(qwtest::readFile(dir.file("bridge.log")), kReleased), 1u);
    EXPECT_EQ(occurrences(qwtest::readFile(dir.file("server.log")), kReleased), 1u);
}

// Server mode without the application server: the bridge's client is the only one, and the
// library is still released once.
TEST(GwMqttEndToEnd, ServerModeWithoutApplicationServerReleasesTheLibraryOnce) {
    qwtest::TempDir dir;
    const int brokerPort = qwtest::freeTcpPort();
    // No simulator is started in this test; the list only feeds writeSimConfig, and nothing is
    // sent to the UDP port named here.
    const std::vector<std::string> scenario = {SIM_BIN,
                                               "--server",
                                               "127.0.0.1:" + std::to_string(qwtest::freeUdpPort()),
                                               "--mqtt",
                                               "127.0.0.1:" + std::to_string(brokerPort),
                                               "--gateways",
                                               "1",
                                               "--abp",
                                               "1"};
    ASSERT_TRUE(qwtest::writeSimConfig(scenario, dir, "server.json"));
    JsonPtr doc(json_object_from_file(dir.file("server.json").c_str()));
    ASSERT_TRUE(doc);
    json_object *app = json_object_object_get(doc.get(), "quenwick");
    ASSERT_NE(app, nullptr);
    // Has to be written back to server.json before the daemon starts; the last check of the test
    // confirms that it took effect.
    setStr(app, "enable", "0");
    ASSERT_EQ(json_object_to_file(dir.file("server.json").c_str(), doc.get()), 0);
    qwtest::Broker broker(brokerPort);
    ASSERT_TRUE(broker.start());
    mkdir(dir.file("uci").c_str(), 0700);
    Child daemon({OSTRAND_SERVER_BIN, "-f", "-V", "-C", dir.file("server.json"), "-D",
                  dir.file("mote_db"), "-P", dir.file("server.pid")},
                 dir.file("server.log"),
                 {"QW_STORE_WORKDIR=" + dir.path(), "QW_UCI_CONFDIR=" + dir.file("uci"),
                  "ASAN_OPTIONS=detect_leaks=0", "QUENWICK_DBG_LEVELS=gwBridge=info,mqttEv=info"});
    // Stopping before the client has connected would end the test without a live MQTT connection
    // to shut down.
    ASSERT_TRUE(qwtest::waitForText(dir.file("server.log"), "Mqtt Connect Success", 5000))
        << tail(dir.file("server.log"));
    daemon.stop();
    const std::string log = qwtest::readFile(dir.file("server.log"));
    EXPECT_EQ(occurrences(log, kReleased), 1u) << tail(dir.file("server.log"));
    // Guards the premise of the test: had the application server run, the single release above
    // would not be about the bridge's client alone.
    EXPECT_EQ(occurrences(log, "[AppSrv Mqtt Client]"), 0u) << "the application server ran";
}

} // namespace

// The MQTT gateway backend against a real mosquitto broker and a packet-forwarder double on
// loopback UDP: bridge mode in the "json" format and server mode with MQTT gateways.
#include "gwbridge/gwBridgeMqtt.h"

#include "config/config.h"
#include "core/evloop.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"
#include "platform/uci/uci.h"
#include "records/moteRecords.h"
#include "tests/gwbridge/gwfixture.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using qwtest::LogCapture;
using qwtest::runLoopFor;
using qwtest::runLoopUntil;

namespace {

using Bytes = std::vector<uint8_t>;

// The short mac text matters to the expected messages: the "json" format writes the EUI without
// leading zeros, while downlinks may name it as "ab" or with all 16 digits.
constexpr uint64_t kEui = 0x00000000000000ABULL;     // UDP gateway; its mac text is "ab"
constexpr uint64_t kMqttEui = 0xAA555A0000000202ULL; // listed with "proto":"mqtt"
constexpr const char *kLevels = "gwBridge=debug,mqttEv=info";

using gwtest::collectFrame;
using gwtest::datagram;
using gwtest::gFrames;

// The packet forwarder: one loopback UDP socket, read while the loop runs.
class Pf : public gwtest::LoopbackUdp {
  public:
    // The next datagram that is not an ACK, within ms (empty when none).
    Bytes receiveResp(int ms) const {
        // Takes datagrams until one is longer than the 4-byte header. ACKs consist of the header
        // alone and are skipped. Later datagrams stay in the socket for the next call. After a
        // timeout got may still hold the last ACK, which is why found decides what is returned.
        Bytes got;
        bool found = false;
        runLoopUntil(
            [&] {
                while (!found && poll(&got)) {
                    found = got.size() > 4;
                }
                return found;
            },
            ms);
        return found ? got : Bytes{};
    }
};

// Moves on by one character after a hit, so overlapping hits would count too.
size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The JSON follows a header of version, token low byte, token high byte and type. An empty result
// covers both a timeout of receiveResp and a datagram without text.
std::string txpkText(const Bytes &d) {
    return d.size() > 4 ? std::string(d.begin() + 4, d.end()) : "";
}

// Each test runs against its own mosquitto on a free port. SetUp starts only the broker; the test
// calls start() itself because the settings differ, and often connects a probe first, since
// messages published before a probe has subscribed would not reach it. Work happens only while the
// event loop runs, so the helpers wait by running it.
class GwMqtt : public ::testing::Test {
  protected:
    void SetUp() override {
        brokerPort_ = qwtest::freeTcpPort();
        broker_ = std::make_unique<qwtest::Broker>(brokerPort_);
        ASSERT_TRUE(broker_->start());
    }
    void TearDown() override {
        // Takes the bridge down while the broker and the UDP socket, members of the fixture, still
        // exist. gFrames is a global and would carry frames into the next test.
        gwtest::resetBridge();
        gFrames.clear();
    }
    void start(bool serverMode, const std::string &extra = "", const char *proto = "json",
               bool waitConnected = true) {
        // A test may call start() twice, so the event tables are reset and registered afresh. The
        // listener on the uplink event is what fills gFrames in server mode.
        mdTestReset();
        mdEventTableRegister(mdModuleID_GwBridge, gwBridgeEvent_Num);
        mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
        mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_UplinkRcv, collectFrame);
        // The extra text goes to the end of the "gwbridge" object and so has to begin with a
        // comma. A member repeated there replaces the earlier one, because json-c keeps the last
        // of two equal keys; tests change broker_port, client_id or mqtt_topic that way. UDP port
        // 0 lets the kernel choose a free port.
        std::string doc = R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":"0",)"
                          R"("broker_ip":"127.0.0.1","broker_port":")" +
                          std::to_string(brokerPort_) +
                          R"(","client_id":"bridge-under-test","proto":")" + proto +
                          R"(",)"
                          R"("mqtt_topic":{"uplink_topic_template":"gw/up",)"
                          R"("downlink_topic_template":"gw/down","ack_topic_template":"gw/ack",)"
                          R"("stats_topic_template":"gw/stats"},)"
                          R"("gwlist":[{"eui":"aa555a0000000202","proto":"mqtt"}])" +
                          extra + "}}";
        ASSERT_TRUE(qwtest::writeFile(dir_.file("ostrand.json"), doc));
        ASSERT_EQ(configDocumentLoad(dir_.file("ostrand.json").c_str()), 0);
        gwBridgeInit(serverMode);
        // Released as soon as the bridge is initialised, so settings that are needed later must
        // have been copied by then.
        configDocumentRelease();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The configured port was 0, so the real one has to be read back from the socket. It is in
        // network byte order, hence the ntohs.
        ASSERT_EQ(getsockname(gwBridgeSocketFd(), reinterpret_cast<sockaddr *>(&a), &len), 0);
        udpPort_ = ntohs(a.sin_port);
        if (waitConnected) {
            ASSERT_TRUE(connected());
        }
    }
    bool connected(int ms = 5000) {
        // Connected, and the subscriptions written out and answered (the probes block the loop
        // while they connect).
        if (!runLoopUntil([] { return gwMqttState().mqtt.connected != 0; }, ms)) {
            return false;
        }
        runLoopFor(150);
        return true;
    }
    // A probe subscribed to everything; messages collected while the loop runs.
    std::unique_ptr<qwtest::MqttProbe> probe(const char *id, const char *pattern = "#") {
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
        // A probe that failed to connect is returned all the same, with the failure recorded.
        auto p = std::make_unique<qwtest::MqttProbe>(brokerPort_, id);
        EXPECT_TRUE(p->connectAndSubscribe(pattern));
        return p;
    }
    std::vector<std::string> waitFor(qwtest::MqttProbe *p, const std::string &topic, size_t n,
                                     int ms = 3000) {
        // Stops at n messages or at the timeout, so the result can be shorter or longer than n and
        // callers check its size before indexing. The probe keeps what it has received: n counts
        // from the probe's start, not from this call.
        runLoopUntil(
            [&] {
                p->pump();
                return p->on(topic).size() >= n;
            },
            ms);
        return p->on(topic);
    }
    // The fixture's broker replaced by mosquitto with the test's own configuration lines, its log
    // in dir/broker.log (a log file is written line by line, its standard output is not); listens
    // on brokerPort_ (plain) and on `otherPort` when `conf` adds it.
    std::unique_ptr<qwtest::Child> ownBroker(const qwtest::TempDir &dir, const std::string &conf,
                                             int otherPort = 0) {
        // The port is used again by the new broker, so the old one must let go of it first. "user
        // root" keeps mosquitto from switching to an account of its own, which might not be able
        // to write the log or read the key files in the test's directory.
        broker_->stop(SIGTERM);
        EXPECT_TRUE(qwtest::writeFile(dir.file("mosquitto.conf"),
                                      "user root\nlog_dest file " + dir.file("broker.log") +
                                          "\nallow_anonymous true\n"
                                          "listener " +
                                          std::to_string(brokerPort_) + " 127.0.0.1\n" + conf));
        auto b = std::make_unique<qwtest::Child>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir.file("mosquitto.conf")},
            dir.file("broker.out"));
        // A test calls start() right after this, so the broker must already accept connections, on
        // the second port as well when there is one. The log is shown if it does not come up.
        EXPECT_TRUE(runLoopUntil(
            [&] {
                return qwtest::tcpAccepts(brokerPort_) &&
                       (!otherPort || qwtest::tcpAccepts(otherPort));
            },
            10000))
            << qwtest::readFile(dir.file("broker.log"));
        return b;
    }
    void pullData() {
        // A downlink needs an address to go to, and the gateway's PULL_DATA provides it. This
        // gateway is not in "gwlist", so the wait first looks for the registry entry and then for
        // a port other than 0 in its downlink address.
        pf_.send(datagram(GW_PULL_DATA, kEui), udpPort_);
        runLoopUntil(
            [] { return gwManagerFind(kEui) && gwManagerFind(kEui)->downlink_addr.sin_port; },
            1000);
    }

    int brokerPort_ = 0;
    std::unique_ptr<qwtest::Broker> broker_;
    qwtest::TempDir dir_;
    Pf pf_;
    // Host byte order, and 0 until start() has run, so nothing can be sent to the bridge before
    // that.
    uint16_t udpPort_ = 0;
};

TEST_F(GwMqtt, BridgeJsonPublishesUplinksStatsAndAcks) {
    auto p = probe("observer");
    LogCapture log(kLevels);
    start(false);
    // LoRa with GPS time and a time text holding a quote; FSK; a status report.
    pf_.send(
        datagram(GW_PUSH_DATA, kEui,
                 R"({"rxpk":[{"tmst":4294967295,"tmms":1234567890123,)"
                 R"("time":"2019-04-01T10:20:30.123456Z\"x","chan":2,"rfch":1,)"
                 R"("freq":868.1,"stat":-1,"modu":"LORA","datr":"SF12BW125","codr":"4/5",)"
                 R"("lsnr":-7.25,"rssi":-57.5,"size":3,"data":"AQID"},)"
                 R"({"tmst":5,"freq":868.8,"stat":1,"modu":"FSK","datr":50000,"rssi":-90,)"
                 R"("size":1,"data":"/w=="},)"
                 R"({"tmst":6,"modu":"LORA","datr":"SF13BW125","codr":"4/9","size":0,"data":""}],)"
                 R"("stat":{"lati":46.5,"long":6.25,"alti":372,"rxnb":9,"rxok":8,"dwnb":2,)"
                 R"("txnb":1}})"),
        udpPort_);
    // One datagram with three elements gives three messages in the order of the array. The status
    // in the same datagram goes to its own topic and is read below.
    auto up = waitFor(p.get(), "gw/up", 3);
    ASSERT_EQ(up.size(), 3u) << log.text();
    // Traced from the input: "stat" -1 is held in 8 bits and written as 255, rssi -57.5 rounds
    // away from zero to -58, and lsnr -7.25 prints with one decimal as -7.2. The quote inside the
    // time text must be escaped again on the way out.
    EXPECT_EQ(up[0], R"({"rxInfo":{"mac":"ab","timestamp":4294967295,"gpsTimestamp":1234567890123,)"
                     R"("time":"2019-04-01T10:20:30.123456Z\"x","frequency":868100000,"channel":2,)"
                     R"("rfChain":1,"crcStatus":255,"rssi":-58,"size":3,"codeRate":"4/5",)"
                     R"("loRaSNR":-7.2,"dataRate":{"modulation":"LORA","spreadFactor":12,)"
                     R"("bandwidth":125},"board":0,"antenna":0},"phyPayload":"AQID"})");
    // The FSK element has no GPS time and no time text, and those members are left out instead of
    // written empty. The missing chan and rfch do appear, as 0. The LoRa-only members codeRate and
    // loRaSNR are absent as well.
    EXPECT_EQ(up[1], R"({"rxInfo":{"mac":"ab","timestamp":5,"frequency":868800000,"channel":0,)"
                     R"("rfChain":0,"crcStatus":1,"rssi":-90,"size":1,"dataRate":)"
                     R"({"modulation":"FSK","bitRate":50000},"board":0,"antenna":0},)"
                     R"("phyPayload":"/w=="})");
    // Invalid spreading factor and coding rate: written as 0 and "unknown".
    EXPECT_EQ(up[2], R"({"rxInfo":{"mac":"ab","timestamp":6,"frequency":0,"channel":0,)"
                     R"("rfChain":0,"crcStatus":0,"rssi":0,"size":0,"codeRate":"unknown",)"
                     R"("loRaSNR":0.0,"dataRate":{"modulation":"LORA","spreadFactor":0,)"
                     R"("bandwidth":125},"board":0,"antenna":0},"phyPayload":""})");
    auto stats = waitFor(p.get(), "gw/stats", 1);
    ASSERT_EQ(stats.size(), 1u);
    const std::string &s = stats[0];
    // The time is the moment of sending and cannot be predicted. The text is therefore checked up
    // to the opening quote of the time, and again from the closing Z to the end.
    ASSERT_EQ(s.rfind(R"({"mac":"ab","time":")", 0), 0u) << s;
    EXPECT_NE(s.find(R"(Z","latitude":46.500000,"longitude":6.250000,"altitude":372,)"
                     R"("rxPacketsReceived":9,"rxPacketsReceivedOK":8,"txPacketsReceived":2,)"
                     R"("txPacketsEmitted":1})"),
              std::string::npos)
        << s;

    // TX_ACK with an error text that needs escaping, and without JSON.
    pf_.send(datagram(GW_TX_ACK, kEui, R"({"txpk_ack":{"error":"TOO_\"LATE\n"}})", 0x01, 0x02),
             udpPort_);
    // The last two arguments are the token bytes, low byte first: 0x01, 0x02 is token 513 and
    // 0x03, 0x00 is token 3. A TX_ACK without text means no error was reported, and the message
    // then has no "error" member.
    pf_.send(datagram(GW_TX_ACK, kEui, "", 0x03, 0x00), udpPort_);
    auto acks = waitFor(p.get(), "gw/ack", 2);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0], R"({"mac":"ab","token":513,"error":"TOO_\"LATE\n"})");
    EXPECT_EQ(acks[1], R"({"mac":"ab","token":3})");
    // Every message is JSON that reads back.
    for (const auto &m : p->messages()) {
        // Reads the uplinks, the status and the acknowledgements alike, so a quote or line break
        // that was not escaped would fail here even if an expected text above had the same
        // mistake.
        JsonPtr o(json_tokener_parse(m.payload.c_str()));
        EXPECT_TRUE(o) << m.payload;
    }
    EXPECT_TRUE(log.contains("[Uplink] - {\"rxInfo\":{\"mac\":\"ab\""));
    EXPECT_TRUE(log.contains("[TxAck] - {\"mac\":\"ab\",\"token\":3}"));
}

TEST_F(GwMqtt, BridgeJsonDownlinkBecomesExactTxpkAfterABrokerRestart) {
    start(false);
    // Without this PULL_DATA the bridge would not know the gateway and the downlink could not be
    // sent.
    pullData();
    auto p = probe("app");
    const std::string down =
        R"({"token":4660,"txInfo":{"mac":"00000000000000ab","immediately":false,)"
        R"("timestamp":1000000,"frequency":868100000,"antenna":0,"power":14,)"
        R"("dataRate":{"modulation":"LORA","spreadFactor":7,"bandwidth":125},)"
        R"("codeRate":"4/5","iPol":true},"phyPayload":"IAECAwQFBgcICQoL"})";
    // The members have a fixed order and freq has six decimals, so the whole text can be compared.
    // "antenna" 0 becomes rfch 0, and the payload of 12 bytes gives the size.
    const std::string want = R"({"txpk":{"imme":false,"tmst":1000000,"freq":868.100000,"rfch":0,)"
                             R"("powe":14,"modu":"LORA","datr":"SF7BW125","codr":"4/5",)"
                             R"("ipol":true,"size":12,"data":"IAECAwQFBgcICQoL"}})";
    ASSERT_TRUE(p->publish("gw/down", down));
    Bytes resp = pf_.receiveResp(3000);
    ASSERT_GE(resp.size(), 4u);
    // Token 4660 is 0x1234 and goes out low byte first, as 0x34 then 0x12.
    EXPECT_EQ(resp[1], 0x34);
    EXPECT_EQ(resp[2], 0x12);
    EXPECT_EQ(resp[3], GW_PULL_RESP);
    EXPECT_EQ(txpkText(resp), want);

    // The broker goes away and comes back: the bridge reconnects and subscribes again.
    LogCapture log(kLevels);
    broker_->stop(SIGTERM);
    // The loss has to be seen before the broker is started again. Otherwise connected() could
    // return at once on the state of the old connection.
    ASSERT_TRUE(runLoopUntil([] { return gwMqttState().mqtt.connected == 0; }, 3000));
    ASSERT_TRUE(broker_->start());
    ASSERT_TRUE(connected(8000)) << log.text();
    // The first probe lost its connection together with the old broker, so a new one is needed to
    // publish.
    auto p2 = probe("app2");
    ASSERT_TRUE(runLoopUntil(
        [&] {
            // Publishes again on each round, because a message sent before the bridge has renewed
            // its subscription is not delivered to it. receiveResp runs the loop for up to 200 ms,
            // which gives the bridge time to do so.
            p2->publish("gw/down", down);
            return !pf_.receiveResp(200).empty();
        },
        5000))
        << log.text();
    EXPECT_TRUE(log.contains("subscribe gw/down"));
}

// "json" downlinks straight into the builder: the exact txpk, or dropped with its line.
TEST_F(GwMqtt, BridgeJsonDownlinkTable) {
    start(false);
    pullData();
    // Leaves both the outer object and txInfo open, so a case closes them itself: with "}}", or
    // with "}" followed by phyPayload and a last "}".
    const std::string head = R"({"token":1,"txInfo":{"mac":"ab",)";
    const std::string lora = R"("dataRate":{"modulation":"LORA","spreadFactor":9,"bandwidth":125})";
    struct Case {
        const char *name;
        std::string json;
        const char *txpk; // null: dropped
        const char *line;
    };
    std::string big(400, 'A'); // 300 bytes of payload
    // A txpk is expected either as its exact text or not at all. The bounds come from the field
    // widths: token 65536, antenna 256, power 200 and timestamp 4294967296 are too large for 16,
    // 8, signed 8 and 32 bits. Texts from the message are compared with known spellings before
    // use, so a modulation or code rate holding quotes cannot add members to the txpk.
    const Case cases[] = {
        {"immediate, unpadded payload re-encoded",
         head + R"("immediately":true,)" + lora + R"(},"phyPayload":"AQ"})",
         R"({"txpk":{"imme":true,"modu":"LORA","datr":"SF9BW125","size":1,"data":"AQ=="}})", ""},
        {"FSK",
         head + R"("immediately":true,"frequency":868800000,"dataRate":{"modulation":"FSK",)"
                R"("bitRate":50000,"frequencyDeviation":25000}},"phyPayload":"AQID"})",
         R"({"txpk":{"imme":true,"freq":868.800000,"modu":"FSK","datr":50000,"fdev":25000,)"
         R"("size":3,"data":"AQID"}})",
         ""},
        {"no immediately: timestamp still opens the txpk", head + R"("timestamp":7,)" + lora + "}}",
         R"({"txpk":{"tmst":7,"modu":"LORA","datr":"SF9BW125"}})", ""},
        {"neither immediately nor timestamp", head + lora + "}}", nullptr, "neither immediately"},
        {"no phyPayload: no size, no data",
         head + R"("immediately":true,"iPol":false,)" + lora + "}}",
         R"({"txpk":{"imme":true,"modu":"LORA","datr":"SF9BW125","ipol":false}})", ""},
        {"modulation text not taken raw",
         head + R"("immediately":true,"dataRate":{"modulation":"LORA\n\",\"x\":\"1"}}})", nullptr,
         "Unexpect Modulation LORA\\x0a\",\"x\""},
        {"lower-case lora", head + R"("immediately":true,"dataRate":{"modulation":"lora"}}})",
         nullptr, "Unexpect Modulation lora"},
        {"codeRate not a known spelling",
         head + R"("immediately":true,"codeRate":"4/5\",\"y\":\"",)" + lora + "}}", nullptr,
         "Format error in codr"},
        {"codeRate 2/3 passes as given",
         head + R"("immediately":true,"codeRate":"2/3",)" + lora + "}}",
         R"({"txpk":{"imme":true,"modu":"LORA","datr":"SF9BW125","codr":"2/3"}})", ""},
        {"payload over 256 bytes",
         head + R"("immediately":true,)" + lora + R"(},"phyPayload":")" + big + R"("})", nullptr,
         "phyPayload is not base64 of at most 256 bytes"},
        {"payload not base64", head + R"("immediately":true,)" + lora + R"(},"phyPayload":"A*=="})",
         nullptr, "phyPayload is not base64"},
        {"timestamp negative", head + R"("timestamp":-1,)" + lora + "}}", nullptr,
         "txInfo.timestamp of a wrong type or out of range"},
        {"timestamp over 32 bits", head + R"("timestamp":4294967296,)" + lora + "}}", nullptr,
         "txInfo.timestamp"},
        {"frequency over 32 bits",
         head + R"("immediately":true,"frequency":5000000000,)" + lora + "}}", nullptr,
         "txInfo.frequency"},
        {"power beyond i8", head + R"("immediately":true,"power":200,)" + lora + "}}", nullptr,
         "txInfo.power"},
        {"antenna beyond u8", head + R"("immediately":true,"antenna":256,)" + lora + "}}", nullptr,
         "txInfo.antenna"},
        {"spreading factor 13",
         head +
             R"("immediately":true,"dataRate":{"modulation":"LORA","spreadFactor":13,"bandwidth":125}}})",
         nullptr, "spreadFactor"},
        {"bandwidth 200",
         head +
             R"("immediately":true,"dataRate":{"modulation":"LORA","spreadFactor":7,"bandwidth":200}}})",
         nullptr, "bandwidth 200"},
        {"token over 16 bits",
         R"({"token":65536,"txInfo":{"mac":"ab","immediately":true,)" + lora + "}}", nullptr,
         "token"},
        {"immediately a string", head + R"("immediately":"yes",)" + lora + "}}", nullptr,
         "txInfo.immediately"},
        {"not JSON", "{\"token\":", nullptr, "Failed to get json data obj"},
        {"no txInfo", R"({"token":1})", nullptr, "Failed to get json txInfo obj"},
        {"mac not hex", R"({"txInfo":{"mac":"zz"}})", nullptr, "Failed to get gatewayEUI obj"},
        {"no dataRate", head + R"("immediately":true}})", nullptr,
         "Failed to get json dataRate obj"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLevels);
        uint8_t out[GW_DATAGRAM_MAX + 1];
        Gateway *gw = nullptr;
        // Calls the builder directly, without broker or UDP, so a refusal is seen as a return
        // value at once instead of as a timeout. The gateway must still be registered, which
        // pullData() has done.
        int n = gwBridgeJsonDownlinkToPullResp(reinterpret_cast<const uint8_t *>(c.json.data()),
                                               c.json.size(), out, sizeof out, &gw);
        // On success n counts the 4 header bytes as well as the text. The text is taken by length,
        // so the check does not depend on a terminating zero.
        if (c.txpk) {
            ASSERT_GT(n, 4) << log.text();
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 4, static_cast<size_t>(n) - 4),
                      c.txpk);
            // The gateway handed back is the registry's own entry and not a copy, so it must not
            // be freed by the caller.
            EXPECT_EQ(gw, gwManagerFind(kEui));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }
}

TEST_F(GwMqtt, UnknownGatewayIsLoggedAsErrorOnceThenAsDebug) {
    start(false);
    // The empty dataRate would be refused as well, but the gateway is looked up first, so the line
    // about the unknown gateway is the one that appears.
    const std::string down = R"({"txInfo":{"mac":"0102","immediately":true,"dataRate":{}}})";
    LogCapture log("gwBridge=debug");
    // The same unknown EUI three times: one line at error level, the other two lower, so a sender
    // that keeps repeating itself does not fill the log with errors.
    for (int i = 0; i < 3; ++i) {
        gwBridgeMqttDispatch("gw/down", reinterpret_cast<const uint8_t *>(down.data()),
                             down.size());
    }
    const std::string text = log.text();
    const std::string line = "gwBridgeParseMosqDownlinkJSON : gateway 0000000000000102 not found";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Looks at the part of the line before the message, where the level stands. If the hit is in
    // the very first line, rfind returns npos, and npos + 1 wraps to 0, which is the start of the
    // text.
    size_t lineStart = text.rfind('\n', first);
    std::string firstLine = text.substr(lineStart + 1, first - lineStart);
    EXPECT_NE(firstLine.find("ERR"), std::string::npos) << firstLine;
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        size_t ls = text.rfind('\n', at);
        if (text.substr(ls + 1, at - ls).find("ERR") != std::string::npos) {
            count++;
        }
    }
    EXPECT_EQ(count, 1u);
    // An oversized message is dropped before it is read.
    std::string huge(GW_MQTT_PAYLOAD_MAX + 1, ' ');
    mosquitto_message m{};
    m.topic = const_cast<char *>("gw/down");
    m.payload = huge.data();
    m.payloadlen = static_cast<int>(huge.size());
    log.clear();
    // The callback is called as the library would call it, with a message built by hand. If the
    // spaces had reached the JSON reader, its own line would be in the log too, and that is what
    // the last check rules out.
    mosqMsgCB(nullptr, nullptr, &m);
    EXPECT_TRUE(log.contains("message of 65537 bytes dropped"));
    EXPECT_FALSE(log.contains("Failed to get json data obj"));
}

TEST_F(GwMqtt, ServerModeTakesGatewayFramesAndPublishesDownlinksUnretained) {
    // "retain" is switched on deliberately: the end of the test shows that downlinks are published
    // unretained in spite of it.
    start(true, R"(,"retain":"1")");
    auto gwSide = probe("gateway");
    LogCapture log(kLevels);
    const std::string rx =
        R"({"rxInfo":{"mac":"aa555a0000000202","frequency":868100000,"channel":1,"rfChain":0,)"
        R"("timestamp":123456,"time":"2020-01-01T00:00:00Z","crcStatus":1,"codeRate":"4/5",)"
        R"("rssi":-60,"loRaSNR":7.5,"size":3,"dataRate":{"modulation":"LORA","spreadFactor":7,)"
        R"("bandwidth":125}},"phyPayload":"AQID"})";
    // The probe plays the gateway here. The bridge subscribes to the gateway's topics, turns the
    // message into a frame record and raises the uplink event, whose listener puts the frame into
    // gFrames.
    ASSERT_TRUE(gwSide->publish("gateway/aa555a0000000202/rx", rx));
    ASSERT_TRUE(runLoopUntil(
        [&] {
            gwSide->pump();
            return !gFrames.empty();
        },
        3000))
        << log.text() << gwSide->messages().size();
    const UplinkFrameRecord &f = gFrames[0];
    EXPECT_EQ(f.gatewayEui, kMqttEui);
    EXPECT_EQ(f.frequency, 868100000u);
    EXPECT_EQ(f.timestamp, 123456u);
    EXPECT_EQ(f.modulation, GW_MODU_LORA);
    EXPECT_EQ(f.dataRate, GW_DR_SF7);
    EXPECT_EQ(f.bandwidth, GW_BW_125KHZ);
    EXPECT_EQ(f.codingRate, GW_CR_4_5);
    EXPECT_EQ(f.size, 3);
    EXPECT_STREQ(f.timeText.data(), "2020-01-01T00:00:00Z");

    // Stats update the gateway; an ack topic changes nothing.
    ASSERT_TRUE(
        gwSide->publish("gateway/aa555a0000000202/stats",
                        R"({"mac":"aa555a0000000202","latitude":1.5,"rxPacketsReceived":4})"));
    // The body is a complete uplink, so if the bridge went by the content instead of the topic, a
    // second frame would appear in gFrames.
    ASSERT_TRUE(gwSide->publish("gateway/aa555a0000000202/ack", rx));
    // The lookup needs no null check, because this gateway is listed in the configuration. The
    // wait covers only the stats message; the ack was published after it and gets the further 100
    // ms below before the frames are counted.
    ASSERT_TRUE(runLoopUntil([] { return gwManagerFind(kMqttEui)->rxPacketsReceived == 4; }, 3000));
    EXPECT_EQ(gwManagerFind(kMqttEui)->latitude, 1.5);
    runLoopFor(100);
    EXPECT_EQ(gFrames.size(), 1u);

    // A downlink for the MQTT gateway: the exact message, and the broker does not keep it.
    DownlinkTxRequest req{};
    // A timed downlink: the message says "immediately":false and carries the timestamp, here 1 s
    // after the uplink's 123456. The request names the gateway only by EUI, and its "proto":"mqtt"
    // entry sends it to the broker instead of the UDP socket.
    req.frequency = 869525000;
    req.timed = 1;
    req.timestamp = 1123456;
    req.power = 14;
    req.modulation = GW_MODU_LORA;
    req.dataRate = GW_DR_SF9;
    req.bandwidth = GW_BW_125KHZ;
    req.codingRate = GW_CR_4_5;
    req.size = 3;
    req.payload[0] = 0x60;
    req.payload[1] = 1;
    req.payload[2] = 2;
    req.gatewayEui = kMqttEui;
    ASSERT_EQ(gwBridgeParseDownlink(&req), 0);
    auto tx = waitFor(gwSide.get(), "gateway/aa555a0000000202/tx", 1);
    ASSERT_EQ(tx.size(), 1u);
    const std::string &m = tx[0];
    // The bridge picks the token itself, so only its place is checked, and the comparison starts
    // behind the first comma. The payload 60 01 02 is "YAEC" in base64.
    ASSERT_EQ(m.rfind("{\"token\":", 0), 0u);
    EXPECT_EQ(m.substr(m.find(',') + 1),
              R"("txInfo":{"mac":"aa555a0000000202","immediately":false,"timestamp":1123456,)"
              R"("frequency":869525000,"power":14,"dataRate":{"modulation":"LORA",)"
              R"("spreadFactor":9,"bandwidth":125},"codeRate":"4/5","iPol":true,"board":0,)"
              R"("antenna":0},"phyPayload":"YAEC"})");
    // A broker hands a retained message to a new subscriber right after it subscribes. A probe
    // that comes after the downlink and still sees nothing in 300 ms shows that none was kept.
    auto late = probe("late", "gateway/+/tx");
    runLoopFor(300);
    late->pump();
    EXPECT_TRUE(late->messages().empty()) << "a retained tx message was delivered";
}

TEST_F(GwMqtt, ServerModeUplinkTable) {
    start(true);
    // Shared by the cases so that a refusal comes from the one member a case changes and not from
    // the data rate.
    const std::string dr = R"("dataRate":{"modulation":"LORA","spreadFactor":7,"bandwidth":125})";
    std::string big(400, 'A');
    struct Case {
        const char *name;
        std::string json;
        bool taken;
        const char *line;
    };
    // Covers messages a gateway might publish with missing, mistyped or contradicting members. A
    // declared size must equal the decoded length: "AQI=" holds 2 bytes, so size 2 passes and size
    // 3 does not. A gateway missing from the registry is refused and not added.
    const Case cases[] = {
        {"complete",
         R"({"rxInfo":{"mac":"aa555a0000000202","size":2,)" + dr + R"(},"phyPayload":"AQI="})",
         true, ""},
        {"unknown gateway",
         R"({"rxInfo":{"mac":"0102","size":2,)" + dr + R"(},"phyPayload":"AQI="})", false,
         "gateway 0000000000000102 NOT FOUND"},
        {"size disagrees",
         R"({"rxInfo":{"mac":"aa555a0000000202","size":3,)" + dr + R"(},"phyPayload":"AQI="})",
         false, "size 3 but phyPayload holds 2 bytes"},
        {"payload over 256 bytes",
         R"({"rxInfo":{"mac":"aa555a0000000202",)" + dr + R"(},"phyPayload":")" + big + R"("})",
         false, "phyPayload is not base64 of at most 256 bytes"},
        {"frequency negative",
         R"({"rxInfo":{"mac":"aa555a0000000202","frequency":-1,)" + dr +
             R"(},"phyPayload":"AQI="})",
         false, "rxInfo.frequency"},
        {"timestamp a string",
         R"({"rxInfo":{"mac":"aa555a0000000202","timestamp":"1",)" + dr +
             R"(},"phyPayload":"AQI="})",
         false, "rxInfo.timestamp"},
        {"no dataRate", R"({"rxInfo":{"mac":"aa555a0000000202"},"phyPayload":"AQI="})", false,
         "Failed to get datarate obj"},
        {"no phyPayload", R"({"rxInfo":{"mac":"aa555a0000000202",)" + dr + "}}", false,
         "Failed to get payload from json"},
        {"no mac", R"({"rxInfo":{)" + dr + R"(},"phyPayload":"AQI="})", false,
         "Failed to get gatewayEUI"},
        {"garbage", "\x01\xff{", false, "Failed to get json data obj"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLevels);
        UplinkFrameRecord f{};
        // Called directly with its own record, so no event is raised and gFrames stays out of it.
        // The result is 0 for a usable record and -1 for a refusal, which also leaves its line in
        // the log.
        int rc = gwBridgeMosqUplinkToRecord(reinterpret_cast<const uint8_t *>(c.json.data()),
                                            c.json.size(), &f);
        EXPECT_EQ(rc, c.taken ? 0 : -1) << log.text();
        if (!c.taken) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }
    // Without "bandwidth" the frame is not LoRa; FSK takes its bit rate.
    const std::string fsk = R"({"rxInfo":{"mac":"aa555a0000000202","dataRate":{"modulation":"FSK",)"
                            R"("bitRate":50000}},"phyPayload":"AQI="})";
    UplinkFrameRecord f{};
    // The message has no "size" either, and it is still taken: the size is only compared when the
    // gateway sends one.
    ASSERT_EQ(
        gwBridgeMosqUplinkToRecord(reinterpret_cast<const uint8_t *>(fsk.data()), fsk.size(), &f),
        0);
    EXPECT_EQ(f.modulation, GW_MODU_FSK);
    EXPECT_EQ(f.dataRate, 50000u);
}

TEST_F(GwMqtt, SettingsTheLibraryWouldRefuseKeepDefaultsAndPassPhraseIsBounded) {
    LogCapture log(kLevels);
    // These come after the fixture's own members, so the empty client_id replaces
    // "bridge-under-test". MQTT knows only the qos values 0 to 2.
    start(false, R"(,"qos":"3","keepalive":"3","client_id":"")");
    const GwBridgeConfig *c = gwBridgeConfigGet();
    EXPECT_EQ(c->qos, 1);
    EXPECT_EQ(c->keepalive, 10u);
    // Only the beginning of the default ID is compared; what follows it is not fixed by this test.
    EXPECT_EQ(c->clientId.rfind("ostrand-", 0), 0u);
    EXPECT_TRUE(log.contains("qos 3 out of range, keeping 1")) << log.text();
    EXPECT_TRUE(log.contains("keepalive 3 out of range, keeping 10"));
    EXPECT_TRUE(log.contains("client_id empty, keeping ostrand-"));
    // The topics set by start() hold no wildcard, so the warning tested below must not appear
    // here.
    EXPECT_FALSE(log.contains("is not a topic one can publish on"));
    // Still a working bridge.
    EXPECT_TRUE(connected());
}

TEST_F(GwMqtt, WildcardPublishTopicsAndTlsWithoutCaAreFlagged) {
    qwtest::TempDir b;
    // Mosquitto with its own log file, because the test needs the broker's view of the connection:
    // the user name it was given, if one was.
    auto broker = ownBroker(b, "");
    LogCapture log(kLevels);
    // Certificate and key are set but no CA, so the server could not be verified. The bridge then
    // connects without TLS and holds the user name and password back instead of sending them in
    // clear.
    start(false, R"(,"mqtt_auth":{"enable":"1","username":"u","password":"secret",)"
                 R"("tls_cert":"/nonexistent/c.pem","tls_key":"/nonexistent/k.pem",)"
                 R"("tls_key_pwd":"pass-phrase"},"mqtt_topic":{})");
    // The later "mqtt_topic" replaces the topics by the defaults ("gateway/#").
    EXPECT_TRUE(log.contains("uplink_topic_template \"gateway/#\" is not a topic one can "
                             "publish on"))
        << log.text();
    EXPECT_TRUE(log.contains("client certificate or key set without CA file or directory: no "
                             "TLS, credentials not sent"));
    // Connected in clear, and without the user name: the broker's connection line names none.
    ASSERT_TRUE(qwtest::waitForText(b.file("broker.log"), "as bridge-under-test", 3000));
    // Mosquitto adds u'name' to the line of a new connection when the client gave a user name; the
    // configured one is "u", so u'u' would show that it was sent.
    EXPECT_EQ(qwtest::readFile(b.file("broker.log")).find("u'u'"), std::string::npos)
        << qwtest::readFile(b.file("broker.log"));
    EXPECT_FALSE(log.contains("pass-phrase"));
    char buf[8];
    // The buffer is smaller than the 11 characters of the phrase. The callback fills it, returns
    // the 8 bytes written and adds no terminating zero, so the text has to be read by that length.
    EXPECT_EQ(mosqTlsPwCallback(buf, sizeof buf, 0, nullptr), 8);
    EXPECT_EQ(std::string(buf, 8), "pass-phr");
    char big[64];
    // With room to spare the full length comes back, 11, without counting a terminator.
    EXPECT_EQ(mosqTlsPwCallback(big, sizeof big, 0, nullptr), 11);
    EXPECT_EQ(std::string(big, 11), "pass-phrase");
}

// TLS end to end: a private CA, a broker that requires a client certificate, and the bridge with
// the CA, its certificate and a key encrypted with a pass phrase. The right pass phrase: an uplink
// arrives and a downlink goes back. A wrong one: no connection, its line, no crash.
TEST_F(GwMqtt, TlsWithAnEncryptedClientKey) {
    QW_SKIP_IN_ROUTER_BUILD("libmosquitto is built without TLS (no OpenSSL on the target)");
    qwtest::TempDir tls;
    qwtest::TlsFiles files;
    ASSERT_TRUE(qwtest::makeTlsFiles(tls.path(), &files));
    const std::string phrase = "open sesame";
    // Makes an encrypted key, a signing request and a certificate signed by the test's CA, in a
    // subshell so that the working directory of the test itself does not change. The phrase
    // contains a space, which is why it stands in single quotes.
    ASSERT_EQ(std::system(
                  ("(cd '" + tls.path() +
                   "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                   "-aes-256-cbc -pass 'pass:" +
                   phrase +
                   "' -out client.key && openssl req -new -key client.key -passin 'pass:" + phrase +
                   "' -subj /CN=bridge -out client.csr && openssl x509 -req -in "
                   "client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out "
                   "client.crt) >/dev/null 2>&1")
                      .c_str()),
              0);
    // If the key had been written unencrypted, a wrong pass phrase would go unnoticed and the
    // second half of the test would prove nothing.
    ASSERT_NE(qwtest::readFile(tls.file("client.key")).find("ENCRYPTED PRIVATE KEY"),
              std::string::npos);
    // The fixture's broker gives way to one with a plain listener for the probe and a TLS one
    // that requires a certificate the CA signed.
    const int tlsPort = qwtest::freeTcpPort();
    auto broker = ownBroker(tls,
                            "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " +
                                files.caCert + "\ncertfile " + files.serverCert + "\nkeyfile " +
                                files.serverKey + "\nrequire_certificate true\n",
                            tlsPort);
    // Moves the bridge to the TLS port by repeating "broker_port", of which the last one counts.
    // The probe keeps using brokerPort_, the plain listener, so both ends meet in the same broker.
    auto settings = [&](const std::string &pwd) {
        return R"(,"broker_port":")" + std::to_string(tlsPort) + R"(","mqtt_auth":{"ca_cert":")" +
               files.caCert + R"(","tls_cert":")" + tls.file("client.crt") + R"(","tls_key":")" +
               tls.file("client.key") + R"(","tls_key_pwd":")" + pwd +
               R"(","tls_version":"tlsv1.2"})";
    };
    auto p = probe("app");
    LogCapture log(kLevels);
    start(false, settings(phrase));
    pullData();
    pf_.send(datagram(GW_PUSH_DATA, kEui,
                      R"({"rxpk":[{"tmst":7,"freq":868.1,"stat":1,"modu":"LORA",)"
                      R"("datr":"SF7BW125","codr":"4/5","lsnr":9,"rssi":-40,"size":3,)"
                      R"("data":"AQID"}]})"),
             udpPort_);
    // An uplink that arrives means the handshake worked in both directions, since the broker turns
    // away clients without a certificate from the CA.
    const auto up = waitFor(p.get(), "gw/up", 1);
    ASSERT_EQ(up.size(), 1u) << log.text();
    EXPECT_NE(up[0].find(R"("phyPayload":"AQID")"), std::string::npos) << up[0];
    ASSERT_TRUE(p->publish("gw/down",
                           R"({"token":7,"txInfo":{"mac":"00000000000000ab","immediately":true,)"
                           R"("frequency":869525000,"power":27,"dataRate":{"modulation":"LORA",)"
                           R"("spreadFactor":9,"bandwidth":125},"codeRate":"4/5","iPol":true},)"
                           R"("phyPayload":"IAEC"})"));
    EXPECT_EQ(txpkText(pf_.receiveResp(3000)),
              R"({"txpk":{"imme":true,"freq":869.525000,"powe":27,"modu":"LORA",)"
              R"("datr":"SF9BW125","codr":"4/5","ipol":true,"size":3,"data":"IAEC"}})");
    EXPECT_FALSE(log.contains(phrase));
    // The first client has to be gone before the second start(), or its working connection would
    // hide the failure expected from the wrong phrase.
    gwtest::resetBridge();

    // The wrong pass phrase: the key does not open, the bridge never connects and says why.
    LogCapture wrong(kLevels);
    // Does not wait for a connection, because start() would then fail the test on the very outcome
    // that is wanted here.
    start(false, settings("not it"), "json", false);
    // Taken after start() and compared after 2.5 s of trying, so it shows that nothing was
    // published without a connection.
    const uint64_t published = gwMqttState().published;
    EXPECT_FALSE(connected(2500));
    EXPECT_EQ(gwMqttState().published, published);
    EXPECT_FALSE(wrong.contains("not it")) << "the pass phrase is never logged";
    EXPECT_TRUE(wrong.contains("Unable to load client key file \"" + tls.file("client.key")))
        << wrong.text();
    EXPECT_TRUE(wrong.contains("Unable to connect: A TLS error occurred.")) << wrong.text();
}

TEST_F(GwMqtt, PendingDownlinksAreCappedPerGateway) {
    // The limit is lowered to 2 so that the third downlink already meets it.
    start(false, R"(,"max_pending_downlinks":"2")");
    pullData();
    Gateway *gw = gwManagerFind(kEui);
    ASSERT_NE(gw, nullptr);
    // A minimal PULL_RESP: version 2, two token bytes, the type and an empty object. The bytes are
    // the same for the three calls; the token passed beside them is what tells the records apart.
    const Bytes resp = {2, 1, 0, GW_PULL_RESP, '{', '}'};
    EXPECT_EQ(gwBridgePendingAdd(gw, resp.data(), resp.size(), 1, nullptr), 0);
    EXPECT_EQ(gwBridgePendingAdd(gw, resp.data(), resp.size(), 2, nullptr), 0);
    LogCapture log(kLevels);
    // The refusal leaves no trace: token 3 is not found afterwards, and the two earlier records
    // are not pushed out to make room.
    EXPECT_EQ(gwBridgePendingAdd(gw, resp.data(), resp.size(), 3, nullptr), -1);
    EXPECT_EQ(gwBridgePendingFind(gw, 3), nullptr);
    EXPECT_TRUE(log.contains("has 2 downlinks awaiting TX_ACK, token 3 refused"));
}

// The random ID at the end of a json-v3 message: cut off, checked to be 16 bytes of base64.
std::string withoutId(const std::string &m, const char *key) {
    // Cuts behind the opening quote of the ID, so the expected texts end in the key and that
    // quote. If the key is missing, the message is returned whole and the comparison in the test
    // fails with the full text in view.
    const std::string k = std::string("\"") + key + "\":\"";
    size_t at = m.find(k);
    EXPECT_NE(at, std::string::npos) << m;
    if (at == std::string::npos) {
        return m;
    }
    EXPECT_EQ(m.size() - (at + k.size()), 24u + 3) << m; // 22 characters, "==", "\"}}"
    return m.substr(0, at + k.size());
}

TEST_F(GwMqtt, JsonV3UplinkDelayDownlinkAndAckWithDownlinkId) {
    auto p = probe("observer");
    // A configuration version that needs escaping.
    ASSERT_TRUE(qwtest::writeFile(dir_.file("lora_pkt_fwd"), "config gateway_conf 'gateway_conf'\n"
                                                             "\toption config_version 'v\"1'\n"));
    // Points the UCI reader at the test's directory before the bridge starts, so the option
    // written above becomes the configVersion of the stats message.
    qwUciConfDirSet(dir_.path().c_str());
    // The setting is global to the process. A local object puts it back on each way out, also when
    // an ASSERT returns from the test early.
    struct ConfDirBack {
        ~ConfDirBack() { qwUciConfDirSet(nullptr); }
    } confDirBack;
    start(false, "", "json-v3");
    pullData();
    Gateway *gw = gwManagerFind(kEui);
    // Replaced by the "lati" 1.0 of the status below. The first uplink already shows 1.000000,
    // although "rxpk" stands before "stat" in the text, because the status is handled before the
    // frames.
    gw->latitude = 46.5;
    pf_.send(datagram(GW_PUSH_DATA, kEui,
                      R"({"rxpk":[{"tmst":16909060,"tmms":1234567890123,)"
                      R"("time":"2019-04-01T10:20:30.123456Z\"x","chan":2,"rfch":1,"freq":868.1,)"
                      R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.5,)"
                      R"("rssi":-57.5,"size":3,"data":"AQID"},)"
                      R"({"tmst":5,"freq":868.8,"modu":"FSK","datr":50000,"rssi":-90,"size":1,)"
                      R"("data":"/w=="}],"stat":{"rxnb":9,"lati":1.0}})"),
             udpPort_);
    auto up = waitFor(p.get(), "gw/up", 2);
    ASSERT_EQ(up.size(), 2u);
    // The context is tmst in four bytes, low byte first: 16909060 is 0x01020304, so 04 03 02 01,
    // "BAMCAQ==". The gateway ID is the EUI as eight bytes with the high byte first. The GPS time
    // of 1234567890123 ms becomes "1234567890.123s".
    EXPECT_EQ(withoutId(up[0], "uplinkID"),
              R"({"phyPayload":"AQID","txInfo":{"frequency":868100000,"modulation":"LORA",)"
              R"("loRaModulationInfo":{"bandwidth":125,"spreadingFactor":7,"codeRate":"4/5",)"
              R"("polarizationInversion": false}},"rxInfo":{"gatewayID":"AAAAAAAAAKs=",)"
              R"("time":"2019-04-01T10:20:30.123456Z\"x","timeSinceGPSEpoch":"1234567890.123s",)"
              R"("rssi":-58,"loRaSNR":9.5,"channel":2,"rfChain":1,"board":0,"antenna":0,)"
              R"("location":{"latitude":1.000000,"longitude":0.000000,"altitude":0,)"
              R"("source":"GPS","accuracy":0},"fineTimestampType":"NONE","context":"BAMCAQ==",)"
              R"("uplinkID":")");
    // Without a GPS time in the element, the time members are left out and the location is null.
    // tmst 5 gives the context 05 00 00 00, "BQAAAA==".
    EXPECT_EQ(withoutId(up[1], "uplinkID"),
              R"({"phyPayload":"/w==","txInfo":{"frequency":868800000,"modulation":"FSK",)"
              R"("fskModulationInfo":{"bandwidth":0,"bitrate":50000}},"rxInfo":{"gatewayID":)"
              R"("AAAAAAAAAKs=","rssi":-90,"loRaSNR":0.0,"channel":0,"rfChain":0,"board":0,)"
              R"("antenna":0,"location":null,"fineTimestampType":"NONE","context":"BQAAAA==",)"
              R"("uplinkID":")");
    auto stats = waitFor(p.get(), "gw/stats", 1);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].rfind(R"({"gatewayID":"AAAAAAAAAKs=","ip":"127.0.0.1","time":")", 0), 0u)
        << stats[0];
    EXPECT_NE(stats[0].find(R"(Z","location":null,"configVersion":"v\"1",)"
                            R"("rxPacketsReceived":9,"rxPacketsReceivedOK":0,)"
                            R"("txPacketsReceived":0,"txPacketsEmitted":0,"metaData":{},)"
                            R"("statsID":")"),
              std::string::npos)
        << stats[0];

    // DELAY on the uplink's context + 1 s; the TX_ACK reports the downlink ID once.
    const std::string down =
        R"({"token":515,"downlinkID":"AAECAwQFBgcICQoLDA0ODw==","txInfo":{"gatewayID":)"
        R"("AAAAAAAAAKs=","timing":"DELAY","context":"BAMCAQ==","delayTimingInfo":)"
        R"({"delay":"1s"},"frequency":868100000,"power":14,"modulation":"LORA",)"
        R"("loRaModulationInfo":{"bandwidth":125,"spreadingFactor":7,"codeRate":"4/5",)"
        R"("polarizationInversion":true}},"phyPayload":"IAECAwQFBgcICQoL"})";
    ASSERT_TRUE(p->publish("gw/down", down));
    Bytes resp = pf_.receiveResp(3000);
    ASSERT_GT(resp.size(), 4u);
    // Token 515 is 0x0203, sent low byte first as 3 and then 2. The TX_ACKs below repeat these two
    // bytes so that they match the pending record.
    EXPECT_EQ(resp[1], 3);
    EXPECT_EQ(resp[2], 2);
    // tmst is the context plus the delay: 16909060 + 1000000 = 17909060. The message names no
    // antenna, so the txpk has no rfch.
    EXPECT_EQ(txpkText(resp),
              R"({"txpk":{"imme":false,"tmst":17909060,"freq":868.100000,"powe":14,"ncrc":false,)"
              R"("modu":"LORA","codr":"4/5","datr":"SF7BW125","ipol":true,"size":12,)"
              R"("data":"IAECAwQFBgcICQoL"}})");
    // The first TX_ACK finds the pending record, reports its downlink ID and removes it. The
    // second has the same token but no record any more, so its message goes out without
    // "downlinkID". This is why the second expected text is shorter.
    pf_.send(datagram(GW_TX_ACK, kEui, "", 3, 2), udpPort_);
    pf_.send(datagram(GW_TX_ACK, kEui, R"({"txpk_ack":{"error":"TOO_\"LATE\n"}})", 3, 2), udpPort_);
    auto acks = waitFor(p.get(), "gw/ack", 2);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0], R"({"gatewayID":"AAAAAAAAAKs=","token":515,"error":"",)"
                       R"("downlinkID":"AAECAwQFBgcICQoLDA0ODw=="})");
    EXPECT_EQ(acks[1], R"({"gatewayID":"AAAAAAAAAKs=","token":515,"error":"TOO_\"LATE\n"})");
    EXPECT_EQ(gw->pending_head, nullptr);

    // Without a TX_ACK the record goes after 1 s and nothing is published.
    ASSERT_TRUE(p->publish("gw/down", down));
    ASSERT_FALSE(pf_.receiveResp(3000).empty());
    // The record must exist once the PULL_RESP is out. Without this check, the wait below would
    // also succeed if no record had ever been made.
    ASSERT_NE(gw->pending_head, nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return gw->pending_head == nullptr; }, 2500));
    runLoopFor(100);
    p->pump();
    // Still the two messages from before: a record that runs out of time is dropped silently, and
    // no acknowledgement is made up for it.
    EXPECT_EQ(p->on("gw/ack").size(), 2u);
}

TEST_F(GwMqtt, JsonV3DownlinkTable) {
    start(false, "", "json-v3");
    pullData();
    // Puts a message together from pieces. timing and rest each bring their own trailing comma,
    // modu comes last and has none, and top stands next to the token. A case changes one piece and
    // leaves the defaults for the others.
    auto msg = [](const std::string &timing, const std::string &rest = "",
                  const std::string &modu = R"("modulation":"LORA","loRaModulationInfo":)"
                                            R"({"bandwidth":125,"spreadingFactor":12,)"
                                            R"("codeRate":"4/8","polarizationInversion":false})",
                  const std::string &top = R"("phyPayload":"AQ")") {
        return R"({"token":1,)" + top + R"(,"txInfo":{"gatewayID":"AAAAAAAAAKs=",)" + timing +
               R"("frequency":869525000,)" + rest + modu + "}}";
    };
    // The end of the txpk for the default LoRa block and payload. The unpadded "AQ" is decoded to
    // one byte and encoded again, hence "AQ==".
    const std::string tail = R"("ncrc":false,"modu":"LORA","codr":"4/8","datr":"SF12BW125",)"
                             R"("ipol":false,"size":1,"data":"AQ=="}})";
    struct Case {
        const char *name;
        std::string json;
        std::string txpk; // empty: dropped
        const char *line;
    };
    std::string big(400, 'A');
    // The wrapping case in numbers: "2P7//w==" is d8 fe ff ff, low byte first 4294967000; adding
    // 1000000 us gives 4295967000, and less 2^32 that is 999704. The gateway's counter wraps the
    // same way, so this is no error. A delay of 4295 s is refused because 4295000000 us does not
    // fit in 32 bits. A GPS time of 1234567.5 s becomes 1234567500 ms.
    const Case cases[] = {
        {"immediately, antenna and power",
         msg(R"("timing":"IMMEDIATELY",)", R"("antenna":1,"power":27,)"),
         R"({"txpk":{"imme":true,"freq":869.525000,"rfch":1,"powe":27,)" + tail, ""},
        {"GPS epoch",
         msg(R"("timing":"GPS_EPOCH","gpsEpochTimingInfo":{"timeSinceGpsEpoch":"1234567.5s"},)"),
         R"({"txpk":{"imme":false,"tmms":1234567500,"freq":869.525000,)" + tail, ""},
        {"GPS epoch, public schema's spelling",
         msg(R"("timing":"GPS_EPOCH","gpsEpochTimingInfo":{"timeSinceGPSEpoch":"1234567890.5s"},)"),
         R"({"txpk":{"imme":false,"tmms":1234567890500,"freq":869.525000,)" + tail, ""},
        {"GPS epoch beyond 64-bit milliseconds",
         msg(R"("timing":"GPS_EPOCH","gpsEpochTimingInfo":)"
             R"({"timeSinceGpsEpoch":"66666666666666661234567.5s"},)"),
         "", "timeSinceGpsEpoch not a duration"},
        {"delay wraps",
         msg(R"("timing":"DELAY","context":")" + std::string("2P7//w==") +
             R"(","delayTimingInfo":{"delay":"1s"},)"),
         R"({"txpk":{"imme":false,"tmst":999704,"freq":869.525000,)" + tail, ""},
        {"FSK in lower case",
         msg(R"("timing":"IMMEDIATELY",)", "",
             R"("modulation":"fsk","fskModulationInfo":{"bitrate":50000,"bandwidth":0})"),
         R"({"txpk":{"imme":true,"freq":869.525000,"ncrc":false,"modu":"FSK","datr":50000,)"
         R"("fdev":25000,"size":1,"data":"AQ=="}})",
         ""},
        {"lora in lower case", msg(R"("timing":"IMMEDIATELY",)", "", R"("modulation":"lora")"), "",
         "Unexpect Modulation lora"},
        {"unknown timing", msg(R"("timing":"LATER",)"), "", "timing is none of"},
        {"power over 8 bits", msg(R"("timing":"IMMEDIATELY",)", R"("power":128,)"), "",
         "downlink.power of a wrong type or out of range"},
        {"context of 3 bytes",
         msg(R"("timing":"DELAY","context":"AQID","delayTimingInfo":{"delay":"1s"},)"), "",
         "Failed to prase context to count us"},
        {"negative delay",
         msg(R"("timing":"DELAY","context":"BAMCAQ==","delayTimingInfo":{"delay":"-1s"},)"), "",
         "delay not a duration"},
        {"delay beyond 32-bit microseconds",
         msg(R"("timing":"DELAY","context":"BAMCAQ==","delayTimingInfo":{"delay":"4295s"},)"), "",
         "delay not a duration"},
        {"DELAY without context", msg(R"("timing":"DELAY","delayTimingInfo":{"delay":"1s"},)"), "",
         "Failed to get context obj"},
        {"gateway ID of 7 bytes",
         R"({"token":1,"phyPayload":"AQ","txInfo":{"gatewayID":"AAAAAAAAqw==","timing":"IMMEDIATELY"}})",
         "", "Failed to get gatewayID"},
        {"payload over 256 bytes",
         msg(R"("timing":"IMMEDIATELY",)", "", R"("modulation":"LORA")",
             R"("phyPayload":")" + big + "\""),
         "", "Failed to get loRaModulationInfo"},
        {"no token", R"({"txInfo":{}})", "", "Failed to get token obj"},
        {"token a string", R"({"token":"1","txInfo":{}})", "", "downlink.token of a wrong type"},
        {"codeRate unknown",
         msg(R"("timing":"IMMEDIATELY",)", "",
             R"("modulation":"LORA","loRaModulationInfo":{"bandwidth":125,)"
             R"("spreadingFactor":12,"codeRate":"9/9","polarizationInversion":false})"),
         "", "Format error in codr 9/9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLevels);
        uint8_t out[GW_DATAGRAM_MAX + 1];
        Gateway *gw = nullptr;
        uint8_t id[GW_DOWNLINK_ID_SIZE];
        uint16_t token = 0;
        // Besides the datagram it hands back the gateway, the downlink ID and the token, which a
        // caller needs to match a later TX_ACK. Called directly here, so no record is left
        // pending.
        int n = gwBridgeJsonV3DownlinkToPullResp(reinterpret_cast<const uint8_t *>(c.json.data()),
                                                 c.json.size(), out, sizeof out, &gw, id, &token);
        if (!c.txpk.empty()) {
            ASSERT_GT(n, 4) << log.text();
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 4, static_cast<size_t>(n) - 4),
                      c.txpk);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }
    // A payload over 256 bytes is refused whatever else the message holds.
    const std::string bigMsg =
        msg(R"("timing":"IMMEDIATELY",)", "",
            R"("modulation":"LORA","loRaModulationInfo":{"bandwidth":125,"spreadingFactor":12,)"
            R"("codeRate":"4/8","polarizationInversion":false})",
            R"("phyPayload":")" + big + "\"");
    LogCapture log(kLevels);
    // In the table, the message with the oversized payload also lacks its LoRa block and is
    // refused for that. This one is complete apart from the payload, and it takes the route of a
    // received message, so the size limit alone must stop it.
    EXPECT_EQ(gwBridgeParseMosqDownlinkJSONV3(reinterpret_cast<const uint8_t *>(bigMsg.data()),
                                              bigMsg.size()),
              -1);
    EXPECT_TRUE(log.contains("phyPayload is not base64 of at most 256 bytes"));
}

// Debian's protoc on the schema: a message's text form (--decode), or bytes from text (--encode).
std::string protoc(const std::string &mode, const std::string &type, const std::string &in,
                   const qwtest::TempDir &dir) {
    // Goes through files, since encoded messages may contain zero bytes. Each call overwrites the
    // same two files, so the result is read back before the next one.
    const std::string inFile = dir.file("pb.in"), outFile = dir.file("pb.out");
    EXPECT_TRUE(qwtest::writeFile(inFile, in));
    const std::string cmd = "protoc --" + mode + "=" + type +
                            " -I" QW_SOURCE_DIR "/gwbridge/proto " + "gw.proto < " + inFile +
                            " > " + outFile + " 2>&1";
    // The command sends error output to the same file as the result, so a complaint from protoc
    // about the schema or the text is shown with the failure.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << qwtest::readFile(outFile);
    return qwtest::readFile(outFile);
}

// The line holding `key` cut off (a random ID).
std::string withoutLine(std::string text, const std::string &key) {
    // Removes the line together with its line break, so the text around it closes up. It starts at
    // 0 when the key is in the first line and runs to the end when no line break follows. Without
    // the key the text comes back unchanged.
    size_t at = text.find(key);
    if (at != std::string::npos) {
        size_t begin = text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = text.find('\n', at);
        text.erase(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
    }
    return text;
}

TEST_F(GwMqtt, ProtobufMessagesReadByProtocAndItsDownlinksBecomeTxpk) {
    // Checked at run time, because the tool may be missing on the machine that runs the tests;
    // they are then skipped, not failed.
    if (std::system("protoc --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "protoc not installed (scripts/install-deps.sh adds it)";
    }
    auto p = probe("observer");
    start(false, "", "protobuf");
    pullData();
    pf_.send(datagram(GW_PUSH_DATA, kEui,
                      R"({"rxpk":[{"tmst":4294967000,"tmms":1234567890123,)"
                      R"("time":"2019-04-01T10:20:30.123456Z","chan":2,"rfch":1,"freq":868.1,)"
                      R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.5,)"
                      R"("rssi":-57.8,"size":3,"data":"AQID"},)"
                      R"({"tmst":5,"freq":868.8,"modu":"FSK","datr":50000,"rssi":-90,"size":1,)"
                      R"("data":"/w=="}],"stat":{"rxnb":9}})"),
             udpPort_);
    auto up = waitFor(p.get(), "gw/up", 2);
    ASSERT_EQ(up.size(), 2u);
    // protoc does not print fields that hold their default, so LoRa as modulation, antenna 0 and
    // board 0 are not in the text. rssi -57.8 is cut to -57 here, where the JSON formats round.
    // The GPS time splits into 1234567890 s and 123000000 ns, and tmst 4294967000 is the context
    // d8 fe ff ff, which protoc shows in octal.
    EXPECT_EQ(withoutLine(protoc("decode", "gw.UplinkFrame", up[0], dir_), "uplink_id:"),
              "phy_payload: \"\\001\\002\\003\"\n"
              "tx_info {\n  frequency: 868100000\n  lora_modulation_info {\n    bandwidth: 125\n"
              "    spreading_factor: 7\n    code_rate: \"4/5\"\n  }\n}\n"
              "rx_info {\n  gateway_id: \"\\000\\000\\000\\000\\000\\000\\000\\253\"\n"
              "  time {\n    seconds: 1554114030\n    nanos: 123456000\n  }\n"
              "  time_since_gps_epoch {\n    seconds: 1234567890\n    nanos: 123000000\n  }\n"
              "  rssi: -57\n  lora_snr: 9.5\n  channel: 2\n  rf_chain: 1\n"
              "  location {\n    source: GPS\n  }\n"
              "  context: \"\\330\\376\\377\\377\"\n}\n");
    // With no time text and no GPS time, both messages are missing altogether instead of being
    // present with zeros. FSK is not the default modulation and is therefore printed.
    EXPECT_EQ(withoutLine(protoc("decode", "gw.UplinkFrame", up[1], dir_), "uplink_id:"),
              "phy_payload: \"\\377\"\n"
              "tx_info {\n  frequency: 868800000\n  modulation: FSK\n"
              "  fsk_modulation_info {\n    bitrate: 50000\n  }\n}\n"
              "rx_info {\n  gateway_id: \"\\000\\000\\000\\000\\000\\000\\000\\253\"\n"
              "  rssi: -90\n  location {\n    source: GPS\n  }\n"
              "  context: \"\\005\\000\\000\\000\"\n}\n");
    auto stats = waitFor(p.get(), "gw/stats", 1);
    ASSERT_EQ(stats.size(), 1u);
    const std::string st = protoc("decode", "gw.GatewayStats", stats[0], dir_);
    EXPECT_NE(st.find("ip: \"127.0.0.1\"\n"), std::string::npos) << st;
    // No packet-forwarder configuration is written in this test, and the version is then reported
    // as "unknown".
    EXPECT_NE(st.find("config_version: \"unknown\"\nrx_packets_received: 9\n"), std::string::npos)
        << st;

    // A downlink encoded by protoc from text: DELAY on a context near the wrap, 1 s.
    const std::string bytes = protoc("encode", "gw.DownlinkFrame",
                                     "phy_payload: \"\\001\\002\" token: 515 "
                                     "downlink_id: \"\\001\\002\\003\" tx_info { gateway_id: "
                                     "\"\\000\\000\\000\\000\\000\\000\\000\\253\" frequency: "
                                     "868100000 power: 14 lora_modulation_info { bandwidth: 125 "
                                     "spreading_factor: 7 code_rate: \"4/5\" } timing: DELAY "
                                     "delay_timing_info { delay { seconds: 1 } } context: "
                                     "\"\\330\\376\\377\\377\" }",
                                     dir_);
    ASSERT_TRUE(p->publish("gw/down", bytes));
    Bytes resp = pf_.receiveResp(3000);
    ASSERT_GT(resp.size(), 4u);
    // The context of the first uplink plus 1 s passes 2^32: 4294967000 + 1000000 - 4294967296 =
    // 999704. rfch 0 and ipol false are written although the text sets neither, unlike the json-v3
    // downlink above, where the missing antenna left rfch out.
    EXPECT_EQ(txpkText(resp),
              R"({"txpk":{"imme":false,"tmst":999704,"freq":868.100000,"rfch":0,"powe":14,)"
              R"("ncrc":false,"modu":"LORA","codr":"4/5","datr":"SF7BW125","ipol":false,)"
              R"("size":2,"data":"AQI="}})");
    pf_.send(datagram(GW_TX_ACK, kEui, R"({"txpk_ack":{"error":"COLLISION_PACKET"}})", 3, 2),
             udpPort_);
    auto acks = waitFor(p.get(), "gw/ack", 1);
    ASSERT_EQ(acks.size(), 1u);
    // The downlink ID was given with 3 bytes and comes back with 16: the pending record keeps a
    // fixed size and the rest is zero.
    EXPECT_EQ(
        protoc("decode", "gw.DownlinkTXAck", acks[0], dir_),
        "gateway_id: \"\\000\\000\\000\\000\\000\\000\\000\\253\"\ntoken: 515\n"
        "error: \"COLLISION_PACKET\"\n"
        "downlink_id: \"\\001\\002\\003\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000"
        "\\000\\000\"\n");

    // DELAY without a 4-byte context, and garbage: dropped with their lines, nothing sent.
    const std::string noContext = protoc(
        "encode", "gw.DownlinkFrame",
        "phy_payload: \"\\001\" tx_info { gateway_id: \"\\000\\000\\000\\000\\000\\000\\000\\253\" "
        "timing: DELAY delay_timing_info { delay { seconds: 1 } } }",
        dir_);
    LogCapture log(kLevels);
    ASSERT_TRUE(p->publish("gw/down", noContext));
    ASSERT_TRUE(p->publish("gw/down", std::string("\x0a\xff\x01", 3)));
    // Also gives the bridge 500 ms of running loop in which to receive both messages, so the two
    // log lines can only be expected after it.
    EXPECT_TRUE(pf_.receiveResp(500).empty());
    EXPECT_TRUE(log.contains("DELAY without a 4-byte context")) << log.text();
    EXPECT_TRUE(log.contains("Pb unpack ERROR"));
}

// Protobuf downlinks protoc encodes from text that the bridge refuses: each dropped with its
// line, nothing built. A payload of 256 bytes is sent whole.
TEST_F(GwMqtt, ProtobufDownlinkRefusals) {
    if (std::system("protoc --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "protoc not installed (scripts/install-deps.sh adds it)";
    }
    start(false, "", "protobuf");
    pullData();
    // Raw strings, so the backslashes reach protoc, which turns each octal escape into one byte.
    // The pieces end in a space because they are simply joined.
    const std::string gw8 = R"(gateway_id: "\000\000\000\000\000\000\000\253" )";
    const std::string lora =
        R"(lora_modulation_info { bandwidth: 125 spreading_factor: 7 code_rate: "4/5" } )";
    const std::string now = "timing: IMMEDIATELY immediately_timing_info {} ";
    // The defaults give a message the bridge would accept once tx adds modulation and timing, so a
    // case differs from it in one point. head stands outside tx_info, where the token belongs, and
    // gw replaces the gateway ID when it is not empty.
    auto frame = [&](const std::string &tx, const std::string &phy = R"(\001)",
                     const std::string &head = "token: 1 ", const std::string &gw = "") {
        return head + R"(phy_payload: ")" + phy + R"(" tx_info { )" + (gw.empty() ? gw8 : gw) +
               "frequency: 868100000 " + tx + "}";
    };
    auto bytes = [](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i) {
            t += R"(\001)";
        }
        return t;
    };
    // The default context has the required 4 bytes, so a case fails on either the delay or the
    // context and not on both.
    auto delay = [&](const std::string &d, const std::string &ctx = R"(\004\003\002\001)") {
        return lora + "timing: DELAY delay_timing_info { delay { " + d + R"( } } context: ")" +
               ctx + R"(" )";
    };
    struct Case {
        const char *name;
        std::string text;
        const char *line;
    };
    // The schema allows these values, as its fields are wider than those of the bridge, and so
    // protoc encodes them without complaint; the bridge has to check the ranges itself. The lines
    // name the refused values. The limits are tried from just outside: 257 bytes, power 128 and
    // -129, antenna 256, token 65536, 4295 s.
    const Case cases[] = {
        {"payload of 257 bytes", frame(lora + now, bytes(257)),
         "phy_payload of 257 bytes (1 to 256), dropped"},
        {"empty payload", frame(lora + now, ""), "phy_payload of 0 bytes"},
        {"power over 8 bits", frame(lora + now + "power: 128 "), "power 128 or antenna 0 out"},
        {"power under 8 bits", frame(lora + now + "power: -129 "), "power -129 or antenna 0 out"},
        {"antenna over 8 bits", frame(lora + now + "antenna: 256 "), "power 0 or antenna 256 out"},
        {"SF 13",
         frame(R"(lora_modulation_info { bandwidth: 125 spreading_factor: 13 code_rate: "4/5" } )" +
               now),
         "bandwidth 125, spreading factor 13 or code rate not valid"},
        {"BW 200",
         frame(R"(lora_modulation_info { bandwidth: 200 spreading_factor: 7 code_rate: "4/5" } )" +
               now),
         "bandwidth 200, spreading factor 7 or code rate not valid"},
        {"code rate 4/9",
         frame(R"(lora_modulation_info { bandwidth: 125 spreading_factor: 7 code_rate: "4/9" } )" +
               now),
         "bandwidth 125, spreading factor 7 or code rate not valid"},
        {"negative delay", frame(delay("seconds: -1")), "DELAY without a 4-byte context"},
        {"delay beyond 32-bit microseconds", frame(delay("seconds: 4295")),
         "DELAY without a 4-byte context"},
        {"context of 3 bytes", frame(delay("seconds: 1", R"(\001\002\003)")),
         "DELAY without a 4-byte context"},
        {"context of 5 bytes", frame(delay("seconds: 1", R"(\001\002\003\004\005)")),
         "DELAY without a 4-byte context"},
        {"negative GPS time",
         frame(lora + "timing: GPS_EPOCH gps_epoch_timing_info { time_since_gps_epoch { seconds: "
                      "-1 } } "),
         "time_since_gps_epoch negative or too large"},
        {"token over 16 bits", frame(lora + now, R"(\001)", "token: 65536 "),
         "token 65536 over 16 bits"},
        {"gateway ID of 7 bytes",
         frame(lora + now, R"(\001)", "token: 1 ",
               R"(gateway_id: "\000\000\000\000\000\000\253" )"),
         "gateway_id of 7 bytes, not 8"},
    };
    uint8_t out[GW_DATAGRAM_MAX + 1];
    Gateway *gw = nullptr;
    uint8_t id[GW_DOWNLINK_ID_SIZE];
    uint16_t token = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pb = protoc("encode", "gw.DownlinkFrame", c.text, dir_);
        LogCapture log(kLevels);
        // The out variables are shared by all cases, so after a refusal they may hold values from
        // earlier and only the return value counts.
        EXPECT_EQ(gwBridgeProtoDownlinkToPullResp(reinterpret_cast<const uint8_t *>(pb.data()),
                                                  pb.size(), out, sizeof out, &gw, id, &token),
                  -1);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    const std::string whole =
        protoc("encode", "gw.DownlinkFrame", frame(lora + now, bytes(256)), dir_);
    const int n = gwBridgeProtoDownlinkToPullResp(reinterpret_cast<const uint8_t *>(whole.data()),
                                                  whole.size(), out, sizeof out, &gw, id, &token);
    ASSERT_GT(n, 4);
    const std::string txpk(reinterpret_cast<char *>(out) + 4, static_cast<size_t>(n) - 4);
    std::string b64;
    // 256 bytes of 01 are 85 groups of three, each "AQEB", which makes 255 bytes; the last byte
    // gives "AQ==". Together with "size":256 this shows that the largest payload goes through
    // whole.
    for (int i = 0; i < 85; ++i) {
        b64 += "AQEB";
    }
    EXPECT_NE(txpk.find(R"("size":256,"data":")" + b64 + "AQ==\"}}"), std::string::npos) << txpk;
}

// A txpk that does not fit the caller's buffer is dropped in every format, never sent cut.
TEST_F(GwMqtt, TxpkThatDoesNotFitIsDroppedNotCut) {
    // Started in the "json" format, yet both builders are called below: they can be used directly
    // whichever format is configured.
    start(false);
    pullData();
    const std::string json =
        R"({"token":1,"txInfo":{"mac":"00000000000000ab","immediately":true,)"
        R"("frequency":868100000,"power":14,"dataRate":{"modulation":"LORA","spreadFactor":7,)"
        R"("bandwidth":125},"codeRate":"4/5","iPol":true},"phyPayload":"IAECAwQFBgcICQoL"})";
    const std::string v3 =
        R"({"token":1,"phyPayload":"IAECAwQFBgcICQoL","txInfo":{"gatewayID":"AAAAAAAAAKs=",)"
        R"("timing":"IMMEDIATELY","frequency":868100000,"power":14,"modulation":"LORA",)"
        R"("loRaModulationInfo":{"bandwidth":125,"spreadingFactor":7,"codeRate":"4/5",)"
        R"("polarizationInversion":true}}})";
    const auto *j = reinterpret_cast<const uint8_t *>(json.data());
    const auto *v = reinterpret_cast<const uint8_t *>(v3.data());
    Gateway *gw = nullptr;
    uint8_t id[GW_DOWNLINK_ID_SIZE];
    uint16_t token = 0;
    // Room for the datagram header and 60 bytes of text: the whole txpk would not fit.
    uint8_t small[64];
    LogCapture log(kLevels);
    EXPECT_EQ(gwBridgeJsonDownlinkToPullResp(j, json.size(), small, sizeof small, &gw), -1);
    EXPECT_EQ(gwBridgeJsonV3DownlinkToPullResp(v, v3.size(), small, sizeof small, &gw, id, &token),
              -1);
    // Exactly one line per builder. A txpk cut short would be broken JSON for the gateway, so
    // nothing is returned for sending.
    EXPECT_EQ(occurrences(log.text(), "txpk does not fit the datagram, dropped"), 2u) << log.text();
    // The same messages with room: built.
    uint8_t out[GW_DATAGRAM_MAX + 1];
    // With the larger buffer both succeed, so the refusals above came from the space alone and not
    // from the content of the messages.
    EXPECT_GT(gwBridgeJsonDownlinkToPullResp(j, json.size(), out, sizeof out, &gw), 4);
    EXPECT_GT(gwBridgeJsonV3DownlinkToPullResp(v, v3.size(), out, sizeof out, &gw, id, &token), 4);
}

} // namespace

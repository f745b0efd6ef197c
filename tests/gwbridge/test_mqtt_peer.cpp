// The "protobuf" and "json-v3" formats against python3-protobuf: the bridge runs the same
// PUSH_DATA, downlink and TX_ACKs once per format (real mosquitto, packet-forwarder double);
// peer_check.py reads every protobuf message, compares json_format of it with the json-v3
// message (its table lists the known differences), and encodes the downlink both ways. The npm
// package peer-node/package-lock.json pins reads the protobuf messages with its own codec and
// encodes downlinks (peer-node/peer.js).
#include "gwbridge/gwBridgeMqtt.h"

#include "config/config.h"
#include "core/evloop.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"
#include "tests/gwbridge/gwfixture.h"
#include "tests/support/broker.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using qwtest::runLoopFor;
using qwtest::runLoopUntil;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kEui = 0x00000000000000ABULL;

Bytes datagram(uint8_t id, const std::string &json = "", uint8_t t1 = 0x12, uint8_t t2 = 0x34) {
    return gwtest::datagram(id, kEui, json, t1, t2);
}

class Pf : public gwtest::LoopbackUdp {
  public:
    // The txpk text of the next PULL_RESP within ms (empty when none).
    std::string txpk(int ms) const {
        std::string got;
        runLoopUntil(
            [&] {
                uint8_t buf[65536];
                ssize_t n;
                while (got.empty() && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    if (n > 4 && buf[3] == GW_PULL_RESP) {
                        got.assign(reinterpret_cast<char *>(buf) + 4, static_cast<size_t>(n) - 4);
                    }
                }
                return !got.empty();
            },
            ms);
        return got;
    }
};

std::string python() {
    // Debian's interpreter: python3-protobuf is installed for it.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

int peerCheck(const char *mode, const qwtest::TempDir &dir) {
    const std::string cmd = python() + " " QW_SOURCE_DIR "/tests/gwbridge/peer_check.py " + mode +
                            " " + dir.path() + " > " + dir.file(std::string(mode) + ".out") +
                            " 2>&1";
    return std::system(cmd.c_str());
}

// The txpk of each downlink both peers encode (DELAY 1 s after the uplink context unless named).
const std::string kTail = R"("ncrc":false,"modu":"LORA","codr":"4/5","datr":"SF7BW125",)"
                          R"("ipol":true,"size":12,"data":"IAECAwQFBgcICQoL"}})";
const std::string kTxpkDelay =
    R"({"txpk":{"imme":false,"tmst":17909060,"freq":868.100000,"rfch":0,"powe":14,)" + kTail;
const std::string kTxpkImmediately =
    R"({"txpk":{"imme":true,"freq":868.100000,"rfch":1,"powe":14,)" + kTail;
const std::string kTxpkGpsEpoch =
    R"({"txpk":{"imme":false,"tmms":1234567890500,"freq":868.100000,"rfch":0,"powe":14,)" + kTail;
const std::string kTxpkFsk =
    R"({"txpk":{"imme":false,"tmst":17909060,"freq":869.525000,"rfch":0,"powe":27,)"
    R"("ncrc":false,"modu":"FSK","datr":50000,"fdev":25000,"size":12,)"
    R"("data":"IAECAwQFBgcICQoL"}})";

// What a downlink builder gave: its result, the datagram, token and downlink ID.
struct Built {
    int n = 0;
    std::string datagram;
    uint16_t token = 0;
    std::string id;
};
using Builder = int (*)(const uint8_t *, size_t, uint8_t *, size_t, Gateway **,
                        uint8_t[GW_DOWNLINK_ID_SIZE], uint16_t *);
Built build(Builder b, const std::string &in) {
    Built o;
    uint8_t out[GW_DATAGRAM_MAX + 1];
    uint8_t id[GW_DOWNLINK_ID_SIZE] = {};
    Gateway *gw = nullptr;
    o.n = b(reinterpret_cast<const uint8_t *>(in.data()), in.size(), out, sizeof out, &gw, id,
            &o.token);
    const int len = o.n < -1 ? -(o.n + 2) : o.n; // built despite warnings: -(len + 2)
    if (len > 0) {
        o.datagram.assign(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    }
    o.id.assign(reinterpret_cast<char *>(id), sizeof id);
    return o;
}

// The npm peer codec (tests/gwbridge/peer-node): setup.sh installs the locked package into the
// build tree. Empty when ready, else why not (the test is skipped, or fails when CI is set).
std::string nodePeerSetup(const qwtest::TempDir &dir) {
    const std::string out = dir.file("setup.out");
    const int rc = std::system((std::string(QW_SOURCE_DIR "/tests/gwbridge/peer-node/setup.sh ") +
                                PEER_NODE_DIR + " > " + out + " 2>&1")
                                   .c_str());
    if (rc == 0) {
        return "";
    }
    const std::string why = qwtest::readFile(out);
    return why.empty() ? "setup.sh failed" : why;
}

int nodePeer(const char *mode, const qwtest::TempDir &dir) {
    const std::string cmd =
        std::string("node " QW_SOURCE_DIR "/tests/gwbridge/peer-node/peer.js ") + mode +
        " " PEER_NODE_DIR "/node_modules " + dir.path() + " > " +
        dir.file(std::string("node_") + mode + ".out") + " 2>&1";
    return std::system(cmd.c_str());
}

// peer_check.py's downlink ID.
constexpr uint8_t kDownlinkId[GW_DOWNLINK_ID_SIZE] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                      8, 9, 10, 11, 12, 13, 14, 15};

class GwMqttPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        brokerPort_ = qwtest::freeTcpPort();
        broker_ = std::make_unique<qwtest::Broker>(brokerPort_);
        ASSERT_TRUE(broker_->start());
    }
    void TearDown() override { stop(); }
    void stop() { gwtest::resetBridge(); }
    // The bridge in `proto`, connected, with the packet forwarder's PULL_DATA seen; its UDP port.
    uint16_t start(const char *proto = "json-v3") {
        mdTestReset();
        mdEventTableRegister(mdModuleID_GwBridge, gwBridgeEvent_Num);
        mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
        const std::string doc =
            R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":"0","broker_ip":"127.0.0.1",)"
            R"("broker_port":")" +
            std::to_string(brokerPort_) + R"(","client_id":"bridge-under-test","proto":")" + proto +
            R"(","mqtt_topic":{"uplink_topic_template":"gw/up","downlink_topic_template":)"
            R"("gw/down","ack_topic_template":"gw/ack","stats_topic_template":"gw/stats"}}})";
        EXPECT_TRUE(qwtest::writeFile(dir_.file("ostrand.json"), doc));
        EXPECT_EQ(configDocumentLoad(dir_.file("ostrand.json").c_str()), 0);
        gwBridgeInit(false);
        configDocumentRelease();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        EXPECT_EQ(getsockname(gwBridgeSocketFd(), reinterpret_cast<sockaddr *>(&a), &len), 0);
        const uint16_t port = ntohs(a.sin_port);
        EXPECT_TRUE(runLoopUntil([] { return gwMqttState().mqtt.connected != 0; }, 5000));
        runLoopFor(150);
        pf_.send(datagram(GW_PULL_DATA), port);
        runLoopUntil(
            [] { return gwManagerFind(kEui) && gwManagerFind(kEui)->downlink_addr.sin_port; },
            1000);
        return port;
    }
    // One run of the bridge in `proto`: uplinks, stats, the downlink, an ACK and a repeated ACK.
    // Writes <prefix>_up0, _up1, _stats, _ack, _ack_noid (<ext>) and returns the txpk.
    std::string run(const char *proto, const std::string &prefix, const std::string &ext,
                    const std::string &down) {
        auto p = std::make_unique<qwtest::MqttProbe>(brokerPort_, "observer");
        EXPECT_TRUE(p->connectAndSubscribe("#"));
        const uint16_t port = start(proto);
        // LoRa with GPS time on a whole second, FSK, a status report.
        pf_.send(datagram(GW_PUSH_DATA,
                          R"({"rxpk":[{"tmst":16909060,"tmms":1234567890000,)"
                          R"("time":"2019-04-01T10:20:30.123456Z","chan":2,"rfch":1,)"
                          R"("freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
                          R"("codr":"4/5","lsnr":-7.25,"rssi":-57.5,"size":3,"data":"AQID"},)"
                          R"({"tmst":5,"freq":868.8,"modu":"FSK","datr":50000,"rssi":-90.6,)"
                          R"("size":1,"data":"/w=="}],"stat":{"rxnb":9}})"),
                 port);
        auto wait = [&](const char *topic, size_t n) {
            runLoopUntil(
                [&] {
                    p->pump();
                    return p->on(topic).size() >= n;
                },
                3000);
            return p->on(topic);
        };
        auto up = wait("gw/up", 2);
        auto stats = wait("gw/stats", 1);
        EXPECT_TRUE(p->publish("gw/down", down));
        const std::string txpk = pf_.txpk(3000);
        // The first ACK finds the downlink; the repeat finds none and carries no downlink ID.
        pf_.send(datagram(GW_TX_ACK, "", 3, 2), port);
        wait("gw/ack", 1);
        pf_.send(datagram(GW_TX_ACK, R"({"txpk_ack":{"error":"TOO_LATE"}})", 3, 2), port);
        auto acks = wait("gw/ack", 2);
        EXPECT_EQ(up.size(), 2u);
        EXPECT_EQ(stats.size(), 1u);
        EXPECT_EQ(acks.size(), 2u);
        const std::vector<std::string> names = {"up0", "up1", "stats", "ack", "ack_noid"};
        const std::vector<std::string> got = {
            up.size() > 0 ? up[0] : "", up.size() > 1 ? up[1] : "", stats.empty() ? "" : stats[0],
            acks.size() > 0 ? acks[0] : "", acks.size() > 1 ? acks[1] : ""};
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(qwtest::writeFile(dir_.file(prefix + "_" + names[i] + ext), got[i]));
        }
        p.reset();
        stop();
        return txpk;
    }

    int brokerPort_ = 0;
    std::unique_ptr<qwtest::Broker> broker_;
    qwtest::TempDir dir_;
    Pf pf_;
};

TEST_F(GwMqttPeer, PythonProtobufReadsEveryMessageAndJsonV3IsItsJsonForm) {
    if (std::system("protoc --version >/dev/null 2>&1") != 0 ||
        std::system((python() + " -c 'import google.protobuf' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "protoc or python3-protobuf not installed (scripts/install-deps.sh)";
    }
    ASSERT_EQ(peerCheck("gen", dir_), 0) << qwtest::readFile(dir_.file("gen.out"));
    // The downlink python3-protobuf encoded, and json_format's form of it: the same txpk.
    const std::string &want = kTxpkDelay;
    EXPECT_EQ(run("protobuf", "pb", ".bin", qwtest::readFile(dir_.file("down.pb"))), want);
    const std::string v3 = run("json-v3", "v3", ".json", qwtest::readFile(dir_.file("down.json")));
    EXPECT_EQ(v3, want) << qwtest::readFile(dir_.file("down.json"));
    EXPECT_EQ(peerCheck("check", dir_), 0) << qwtest::readFile(dir_.file("check.out"));
}

// Downlinks python3-protobuf encodes, and json_format's text of each: the protobuf and json-v3
// builders give the same datagram, token and downlink ID. Without default values json_format
// leaves keys out the json-v3 reader requires ("modulation", "timing"): dropped with its line.
TEST_F(GwMqttPeer, JsonFormatDownlinksGiveTheProtobufTxpk) {
    if (std::system("protoc --version >/dev/null 2>&1") != 0 ||
        std::system((python() + " -c 'import google.protobuf' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "protoc or python3-protobuf not installed (scripts/install-deps.sh)";
    }
    ASSERT_EQ(peerCheck("gen", dir_), 0) << qwtest::readFile(dir_.file("gen.out"));
    start();
    struct Case {
        const char *name;
        std::string txpk;
        // json_format's form without default values: its txpk (sent despite a warning) or empty
        // (dropped), and the line logged.
        std::string withoutDefaults;
        const char *line;
    };
    const Case cases[] = {
        {"immediately", kTxpkImmediately, "", "Failed to get timing obj"},
        {"gps_epoch", kTxpkGpsEpoch, "", "Failed to get modulation object"},
        {"fsk", kTxpkFsk,
         R"({"txpk":{"imme":false,"tmst":17909060,"freq":869.525000,"powe":27,"ncrc":false,)"
         R"("modu":"FSK","datr":50000,"fdev":25000,"size":12,"data":"IAECAwQFBgcICQoL"}})",
         "Failed to get bandwidth"},
        {"delay_wraps",
         R"({"txpk":{"imme":false,"tmst":1499704,"freq":868.100000,"rfch":0,"powe":14,)" + kTail,
         "", "Failed to get modulation object"},
    };
    const std::string ids(reinterpret_cast<const char *>(kDownlinkId), sizeof kDownlinkId);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Built pb = build(gwBridgeProtoDownlinkToPullResp,
                               qwtest::readFile(dir_.file(std::string(c.name) + ".pb")));
        const Built v3 = build(gwBridgeJsonV3DownlinkToPullResp,
                               qwtest::readFile(dir_.file(std::string(c.name) + ".json")));
        ASSERT_GT(pb.n, 4);
        EXPECT_EQ(pb.datagram.substr(4), c.txpk);
        EXPECT_EQ(v3.datagram, pb.datagram);
        EXPECT_EQ(pb.token, 515);
        EXPECT_EQ(v3.token, 515);
        EXPECT_EQ(pb.id, ids);
        EXPECT_EQ(v3.id, ids);
        qwtest::LogCapture log("gwBridge=debug");
        const Built nd = build(gwBridgeJsonV3DownlinkToPullResp,
                               qwtest::readFile(dir_.file(std::string(c.name) + ".nd.json")));
        if (c.withoutDefaults.empty()) {
            EXPECT_EQ(nd.n, -1) << nd.datagram;
        } else {
            EXPECT_LT(nd.n, -1);
            EXPECT_EQ(nd.datagram.substr(4), c.withoutDefaults);
        }
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

// The npm package (its own generated codec, pinned by package-lock.json) reads every protobuf
// message the bridge publishes and writes each back to the same bytes; the downlinks it encodes
// give the expected txpk, through the broker and through the builder. Its newer form, the frame
// in items (field 5) only, has no tx_info for the bridge: dropped with its line.
TEST_F(GwMqttPeer, NpmCodecReadsEveryMessageAndItsDownlinksGiveTheTxpk) {
    const std::string why = nodePeerSetup(dir_);
    if (!why.empty()) {
        if (std::getenv("CI")) {
            FAIL() << "npm peer codec not installed: " << why;
        }
        GTEST_SKIP() << "npm peer codec not installed: " << why;
    }
    ASSERT_EQ(nodePeer("gen", dir_), 0) << qwtest::readFile(dir_.file("node_gen.out"));
    EXPECT_EQ(run("protobuf", "pb", ".bin", qwtest::readFile(dir_.file("node_down.pb"))),
              kTxpkDelay);
    EXPECT_EQ(nodePeer("check", dir_), 0) << qwtest::readFile(dir_.file("node_check.out"));

    start("protobuf");
    const std::string ids(reinterpret_cast<const char *>(kDownlinkId), sizeof kDownlinkId);
    const struct {
        const char *name;
        const std::string &txpk;
    } cases[] = {
        {"immediately", kTxpkImmediately}, {"gps_epoch", kTxpkGpsEpoch}, {"fsk", kTxpkFsk}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build(gwBridgeProtoDownlinkToPullResp,
                              qwtest::readFile(dir_.file(std::string("node_") + c.name + ".pb")));
        ASSERT_GT(b.n, 4);
        EXPECT_EQ(b.datagram.substr(4), c.txpk);
        EXPECT_EQ(b.token, 515);
        EXPECT_EQ(b.id, ids);
    }
    qwtest::LogCapture log("gwBridge=debug");
    const Built items =
        build(gwBridgeProtoDownlinkToPullResp, qwtest::readFile(dir_.file("node_items.pb")));
    EXPECT_EQ(items.n, -1);
    EXPECT_TRUE(log.contains("Pb txinfo is NULL")) << log.text();
}

} // namespace

// The daemon in server mode as a network server for a local packet forwarder: the real binary
// with a temporary configuration, database paths and free ports, a packet-forwarder double on
// UDP, a device double that checks every MIC and counter (OpenSSL), and an application that
// sends downlinks through a real MQTT broker.
#include "core/base64.h"
#include "core/internal.h"
#include "lorawan/lorawan.h"

#include "tests/lorawan/lwdevice.h"
#include "tests/support/broker.h"
#include "tests/support/forwarder.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using lwdev::Bytes;

constexpr uint64_t kGateway = 0xAA555A0000000101ULL;
constexpr uint64_t kDevEui = 0x0004A30B001C0530ULL;
constexpr const char *kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";

using qwtest::Forwarder;
using qwtest::nowMs;
using qwtest::parseTxpk;
using qwtest::Txpk;

std::string rxpk(const Bytes &phy, uint32_t tmst, double freqMhz, int sf) {
    char b64[512];
    b64Encode(phy.data(), phy.size(), b64, sizeof b64);
    char text[1024];
    snprintf(text, sizeof text,
             R"({"rxpk":[{"tmst":%u,"chan":0,"rfch":0,"freq":%.1f,"stat":1,"modu":"LORA",)"
             R"("datr":"SF%dBW125","codr":"4/5","rssi":-57,"lsnr":7.5,"size":%zu,"data":"%s"}]})",
             tmst, freqMhz, sf, phy.size(), b64);
    return text;
}

// Answers to the MAC requests a downlink carried, for the next uplink's FOpts.
Bytes macAnswers(const Bytes &fopts) {
    Bytes out;
    size_t i = 0;
    while (i < fopts.size()) {
        switch (fopts[i]) {
        case 0x03: // LinkADRReq: all accepted
            out.insert(out.end(), {0x03, 0x07});
            i += 5;
            break;
        case 0x05: // RXParamSetupReq
            out.insert(out.end(), {0x05, 0x07});
            i += 5;
            break;
        case 0x06: // DevStatusReq
            out.insert(out.end(), {0x06, 0xFE, 0x05});
            i += 1;
            break;
        case 0x07: // NewChannelReq
            out.insert(out.end(), {0x07, 0x03});
            i += 6;
            break;
        case 0x08: // RXTimingSetupReq
            out.push_back(0x08);
            i += 2;
            break;
        default:
            ADD_FAILURE() << "unexpected MAC command " << (int)fopts[i];
            return out;
        }
    }
    return out;
}

class ServerE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        udpPort_ = qwtest::freeUdpPort();
        brokerPort_ = qwtest::freeTcpPort();
        broker_ = std::make_unique<qwtest::Broker>(brokerPort_);
        ASSERT_TRUE(broker_->start());
        mkdir(tmp_.file("uci").c_str(), 0755);
        mkdir(tmp_.file("work").c_str(), 0755);
        ASSERT_TRUE(qwtest::writeFile(tmp_.file("ostrand.json"), config()));
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string config() const {
        std::string port = std::to_string(brokerPort_);
        return qwtest::serverDocument(
            udpPort_, "127.0.0.1", brokerPort_, "e2e-server", "e2e", kAppKey,
            R"("broker_ip":"127.0.0.1","broker_port":")" + port + R"(",)");
    }
    void startDaemon() {
        pid_ = fork();
        if (pid_ == 0) {
            qwtest::execDaemonIn(tmp_, {OSTRAND_BIN,
                                        tmp_.file("ostrand.json"),
                                        "appSrv=debug,nwkSrv=debug,gwBridge=debug,lorawan=debug",
                                        {}});
        }
    }
    bool logHas(const char *needle) const {
        return qwtest::readFile(tmp_.file("log")).find(needle) != std::string::npos;
    }
    // Waits for the PULL_RESP of the current uplink, answers TX_ACK, and returns its txpk.
    bool awaitTxpk(Forwarder &fwd, qwtest::MqttProbe &app, Txpk *out) {
        int64_t deadline = nowMs() + 3000;
        while (nowMs() < deadline) {
            app.pump();
            Bytes d = fwd.receive(20);
            if (d.size() >= 4 && d[3] == 3) {
                fwd.send(5, (uint16_t)(d[1] << 8 | d[2])); // TX_ACK
                return parseTxpk(d, out);
            }
        }
        return false;
    }

    qwtest::TempDir tmp_;
    int udpPort_ = 0;
    int brokerPort_ = 0;
    std::unique_ptr<qwtest::Broker> broker_;
    pid_t pid_ = -1;
};

// Join, 100 confirmed uplinks each answered in RX1, and 20 application downlinks sent over
// MQTT, all through the running daemon.
TEST_F(ServerE2E, JoinHundredConfirmedUplinksTwentyDownlinks) {
    startDaemon();
    Forwarder fwd(udpPort_, kGateway);
    // The gateway's PULL_DATA teaches the bridge its downlink address.
    bool pulled = false;
    for (int i = 0; i < 100 && !pulled; i++) {
        fwd.send(2, 0x0101);
        Bytes ack = fwd.receive(100);
        pulled = ack.size() == 4 && ack[3] == 4;
    }
    ASSERT_TRUE(pulled) << qwtest::readFile(tmp_.file("stderr"));
    qwtest::MqttProbe app(brokerPort_, "e2e-app");
    ASSERT_TRUE(app.connectAndSubscribe("application/1/device/+/rx"));
    int64_t until = nowMs() + 10000;
    while (!logHas("subscribe success") && nowMs() < until) {
        app.pump();
        usleep(20000);
    }
    ASSERT_TRUE(logHas("subscribe success"));

    lwdev::Device dev;
    dev.appEui = 0x70B3D57ED0000001ULL;
    dev.devEui = kDevEui;
    hexStrToBytes(dev.appKey.data(), kAppKey, 16);
    fwd.send(0, 0x2000, rxpk(dev.joinRequest(0x0042), 1000000, 868.1, 7));
    Txpk accept;
    ASSERT_TRUE(awaitTxpk(fwd, app, &accept)) << qwtest::readFile(tmp_.file("log"));
    EXPECT_FALSE(accept.imme);
    EXPECT_EQ(6000000u, accept.tmst); // JOIN_ACCEPT_DELAY1 after the request
    EXPECT_DOUBLE_EQ(868.1, accept.freq);
    EXPECT_EQ("SF7BW125", accept.datr);
    lwdev::JoinAccept ja = dev.openJoinAccept(accept.phy, 0x0042);
    ASSERT_TRUE(ja.micOk);
    ASSERT_EQ(0x26000001u, ja.devAddr);
    EXPECT_EQ(0x13u, ja.netId);

    const double freqs[] = {868.1, 868.3, 868.5};
    uint32_t fcntDown = 1;
    Bytes answers;
    std::vector<uint8_t> received; // application payloads, in order
    int published = 0;
    for (uint32_t f = 1; f <= 100; f++) {
        SCOPED_TRACE("uplink " + std::to_string(f));
        if (f % 5 == 1 && published < 20) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", published);
            ASSERT_TRUE(app.publish("application/1/device/0004a30b001c0530/tx",
                                    std::string(R"({"fPort":10,"data":")") + hex + "\"}"));
            published++;
        }
        double freq = freqs[f % 3];
        int sf = 7 + (int)(f % 3);
        uint32_t tmst = 10000000u + f * 3000000u;
        Bytes up = dev.dataUp(f, 1, {(uint8_t)f}, answers, true);
        answers.clear();
        fwd.send(0, (uint16_t)f, rxpk(up, tmst, freq, sf));
        Txpk tx;
        ASSERT_TRUE(awaitTxpk(fwd, app, &tx));
        // Class A answer in RX1: the uplink's channel and data rate, one second later.
        EXPECT_FALSE(tx.imme);
        EXPECT_EQ(tmst + 1000000u, tx.tmst);
        EXPECT_DOUBLE_EQ(freq, tx.freq);
        EXPECT_EQ("SF" + std::to_string(sf) + "BW125", tx.datr);
        lwdev::Downlink dl = dev.openDownlink(tx.phy, fcntDown);
        ASSERT_TRUE(dl.micOk);
        ASSERT_EQ(fcntDown & 0xFFFF, dl.fcnt);
        EXPECT_EQ(ja.devAddr, dl.devAddr);
        EXPECT_TRUE(dl.fctrl & LW_FCTRL_ACK);
        fcntDown++;
        answers = macAnswers(dl.fopts);
        if (dl.port == 10) {
            ASSERT_EQ(1u, dl.payload.size());
            received.push_back(dl.payload[0]);
        }
    }
    ASSERT_EQ(20u, received.size());
    for (uint8_t i = 0; i < 20; i++) {
        EXPECT_EQ(i, received[i]);
    }
    for (int i = 0; i < 50; i++) {
        app.pump();
        usleep(10000);
    }
    EXPECT_EQ(100u, app.messages().size()); // every uplink reached the application

    kill(pid_, SIGTERM);
    int status = -1;
    ASSERT_EQ(pid_, waitpid(pid_, &status, 0));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The orderly end copies the session store to its persistent path.
    EXPECT_FALSE(qwtest::readFile(tmp_.file("mote_db")).empty());
}

} // namespace

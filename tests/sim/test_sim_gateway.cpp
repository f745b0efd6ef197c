// Packet-forwarder role against a UDP double of the server on loopback: keep-alives and their
// acknowledgements, PUSH_DATA contents, PULL_RESP handling, TX_ACK and deadline accounting.
#include "tools/sim/sim.h"

#include "core/base64.h"
#include "core/internal.h"
#include "lorawan/lorawan.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The server side: one bound loopback socket that remembers the last sender.
class ServerDouble {
  public:
    // The port field stays 0, so bind lets the kernel choose a free port and getsockname reads it
    // back. No test depends on a fixed number.
    ServerDouble() {
        fd_.reset(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    // Next datagram, running the loop meanwhile so the gateway can send; empty after 2 s.
    Bytes receive() {
        Bytes buf(8192);
        bool done = false; // runLoopUntil asks once more after success
        bool got = qwtest::runLoopUntil(
            [&] {
                if (done) {
                    return true;
                }
                // recvfrom overwrites len with the length of the sender's address, so it is set
                // again before each poll.
                socklen_t len = sizeof peer_;
                // MSG_DONTWAIT matters because the gateway is driven by the same loop: a blocking
                // read would stop the loop, and the awaited datagram might never be sent. Each
                // datagram also replaces peer_, the address that send() and answer() use.
                ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&peer_), &len);
                if (n >= 0) {
                    buf.resize(static_cast<size_t>(n));
                    done = true;
                    return true;
                }
                return false;
            },
            2000);
        // After a timeout buf still holds its 8192 zero bytes, so an empty vector is returned in
        // its place.
        return got ? buf : Bytes{};
    }
    // Next datagram of one kind, skipping others (keep-alives, stat reports).
    Bytes receiveKind(uint8_t id) {
        // Byte 3 of the header tells the kind. Datagrams of other kinds are dropped for good, so a
        // test must ask for them in the order they arrive. Ten tries of up to 2 s each bound the
        // wait at about 20 s. Callers check the size before indexing, since the result may be
        // empty.
        for (int i = 0; i < 10; i++) {
            Bytes b = receive();
            if (b.size() >= 4 && b[3] == id) {
                return b;
            }
        }
        return {};
    }
    // Goes to the sender of the last datagram received, so a test has to receive something before
    // it can send.
    void send(const Bytes &b) {
        sendto(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&peer_),
               sizeof peer_);
    }
    // Builds a four-byte acknowledgement: version 2, the request's two token bytes copied
    // unchanged, then the kind. req must hold at least three bytes.
    void answer(const Bytes &req, uint8_t id) { send({2, req[1], req[2], id}); }

  private:
    SimFd fd_;
    int port_ = 0;
    sockaddr_in peer_{};
};

// A test calls start(), takes the gateway's PULL_DATA so that server_ learns its address, and only
// then sends to it. gtest builds a new fixture for each test, so the counters in run_.st start
// afresh and can be compared with absolute values.
class SimGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override { evloopInit(); }
    void TearDown() override {
        for (SimGateway &g : run_.gateways) {
            simGwStop(&g);
        }
    }
    // Sets up the whole run but starts gateway 0 alone. The returned pointer refers to an element
    // of run_.gateways, so it holds only while that vector is not resized. The check is an EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    SimGateway *start(const std::vector<SimDeviceGroup> &groups) {
        SimScenario sc;
        sc.serverPort = server_.port();
        sc.groups = groups;
        // Far longer than the 2 s waits, so that repeated keep-alives do not mix with the traffic
        // under test.
        sc.keepaliveMs = 60000;
        simRunInit(&run_, sc);
        SimGateway *g = &run_.gateways[0];
        EXPECT_EQ(0, simGwStart(g));
        return g;
    }
    // Wraps a frame in the JSON of a PULL_RESP. Base64 turns 3 bytes into 4 characters, so the 64
    // bytes that classCDown() has room for need at most 88 of the 400. The radio settings are the
    // same for immediate and timed frames; only imme and tmst vary.
    std::string txpk(bool imme, uint32_t tmst, const Bytes &phy) {
        char data[400];
        b64Encode(phy.data(), phy.size(), data, sizeof data);
        char json[600];
        snprintf(json, sizeof json,
                 "{\"txpk\":{\"imme\":%s,\"tmst\":%u,\"freq\":869.525000,\"rfch\":0,"
                 "\"powe\":14,\"modu\":\"LORA\",\"datr\":\"SF12BW125\",\"codr\":\"4/5\","
                 "\"ipol\":true,\"size\":%zu,\"data\":\"%s\"}}",
                 imme ? "true" : "false", tmst, phy.size(), data);
        return json;
    }
    // A PULL_RESP header is four bytes with no gateway EUI, the token's high byte first: 0xBEEF
    // gives 2, 0xBE, 0xEF, 3, and the JSON follows directly.
    Bytes pullResp(uint16_t token, const std::string &json) {
        Bytes b = {2, static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token), 3};
        b.insert(b.end(), json.begin(), json.end());
        return b;
    }
    // A class C downlink for the ABP device, built with the device's own keys.
    Bytes classCDown(const SimDevice &d, uint32_t fcnt) {
        // Message type 3 in the top three bits is an unconfirmed data downlink, so the first byte
        // is 0x60.
        uint8_t f[64] = {3 << 5};
        lwPut32(f + 1, d.keys.devAddr);
        // A zero FCtrl means no ACK and no FOpts, which puts FPort at byte 8 and the payload at
        // byte 9.
        f[5] = 0;
        // The frame carries only the low 16 bits of the counter, while the encryption and the MIC
        // below are given the full value.
        lwPut16(f + 6, fcnt);
        f[8] = SIM_APP_DOWN_PORT;
        uint8_t payload[8];
        size_t n = simAppDownlinkPayload(&d, 0, payload);
        // Encryption comes first because the MIC covers the encrypted payload. The 1 in both calls
        // is the downlink direction; with 0 the device would compute a different MIC. A full
        // 8-byte payload makes a frame of 9 + 8 + 4 = 21 bytes.
        lwPayloadEncrypt(d.keys.appSKey.data(), payload, n, d.keys.devAddr, 1, fcnt, f + 9);
        lwComputeMic(d.keys.nwkSKey.data(), f, 9 + n, d.keys.devAddr, 1, fcnt, f + 9 + n);
        return Bytes(f, f + 9 + n + 4);
    }

    ServerDouble server_;
    SimRun run_;
};

TEST(SimGatewayFormat, HeaderRxpkAndTxpk) {
    uint8_t h[12];
    ASSERT_EQ(12u, simGwHeader(h, 0x1234, SIM_PULL_DATA, 0x0102030405060708ull));
    // Token and EUI are both sent high byte first, between the version and the end of the 12-byte
    // header.
    EXPECT_EQ((Bytes{2, 0x12, 0x34, 2, 1, 2, 3, 4, 5, 6, 7, 8}), Bytes(h, h + 12));

    const uint8_t phy[] = {0x40, 1, 2, 3, 4, 0, 0, 0, 9, 9, 9, 9};
    // The timestamp is above 2147483647, so formatting it as a signed 32-bit number would turn it
    // negative and fail the check below.
    SimRxpk r{4000000000u, 868100000, 0, 7, 125, -87.0f, 7.5f, phy, sizeof phy};
    char out[600];
    ASSERT_GT(simGwFormatRxpk(out, sizeof out, r), 0);
    json_object *o = json_tokener_parse(out);
    ASSERT_NE(nullptr, o);
    json_object *v;
    ASSERT_TRUE(json_object_object_get_ex(o, "tmst", &v));
    EXPECT_EQ(4000000000LL, json_object_get_int64(v));
    ASSERT_TRUE(json_object_object_get_ex(o, "datr", &v));
    EXPECT_STREQ("SF7BW125", json_object_get_string(v));
    ASSERT_TRUE(json_object_object_get_ex(o, "freq", &v));
    // The radio side counts in Hz and the JSON in MHz: 868100000 becomes 868.1.
    EXPECT_DOUBLE_EQ(868.1, json_object_get_double(v));
    ASSERT_TRUE(json_object_object_get_ex(o, "data", &v));
    EXPECT_STREQ("QAECAwQAAAAJCQkJ", json_object_get_string(v));
    // Frees the whole tree. The values fetched into v are borrowed from it and must not be used
    // afterwards.
    json_object_put(o);
    EXPECT_EQ(-1, simGwFormatRxpk(out, 40, r)); // does not fit

    struct Case {
        const char *name;
        const char *json;
        int rc;
    };
    // "AQID" is base64 for the bytes 1, 2, 3, so a size of 3 is accepted and a size of 4 is
    // refused.
    const Case cases[] = {
        {"timed", "{\"txpk\":{\"imme\":false,\"tmst\":3000000,\"size\":3,\"data\":\"AQID\"}}", 0},
        {"size disagrees", "{\"txpk\":{\"imme\":true,\"size\":4,\"data\":\"AQID\"}}", -1},
        {"no data", "{\"txpk\":{\"imme\":true,\"tmst\":1}}", -1},
        {"not txpk", "{\"rxpk\":[]}", -1},
        {"not JSON", "txpk", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimTxpk t;
        EXPECT_EQ(c.rc, simGwParseTxpk(c.json, strlen(c.json), &t));
        if (c.rc == 0) {
            EXPECT_FALSE(t.imme);
            EXPECT_EQ(3000000u, t.tmst);
            EXPECT_EQ((Bytes{1, 2, 3}), Bytes(t.phy, t.phy + t.phyLen));
        }
    }
}

TEST_F(SimGatewayTest, KeepaliveAndPushDataAreAcknowledgedByToken) {
    SimDeviceGroup abp;
    abp.activation = SIM_ABP;
    abp.count = 1;
    SimGateway *g = start({abp});
    Bytes pull = server_.receiveKind(SIM_PULL_DATA);
    ASSERT_EQ(12u, pull.size());
    EXPECT_EQ(2, pull[0]);
    uint8_t eui[8];
    u64ToBytesBE(g->eui, eui);
    // The EUI fills bytes 4 to 11, right after the version, token and kind.
    EXPECT_EQ(0, memcmp(eui, pull.data() + 4, 8));
    server_.answer(pull, SIM_PULL_ACK);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return g->pullAcked == 1; }, 2000));

    // A wrong token is noticed, not counted as an answer.
    server_.send({2, static_cast<uint8_t>(pull[1] ^ 1), pull[2], SIM_PULL_ACK});
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return g->badAcks == 1; }, 2000));

    // The first PUSH_DATA is the status report.
    Bytes stat = server_.receiveKind(SIM_PUSH_DATA);
    ASSERT_GT(stat.size(), 12u);
    EXPECT_EQ(0, memcmp("{\"stat\":{", stat.data() + 12, 9));
    server_.answer(stat, SIM_PUSH_ACK);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return g->pushAcked == 1; }, 2000));

    // Two frames queued before one flush travel in one PUSH_DATA.
    uint8_t phy[LW_PHY_MAX];
    size_t n = simDeviceDataUplink(&run_.devices[0], phy);
    uint32_t t0 = simGwTmst(g);
    SimRxpk r{t0, 868300000, 1, 9, 125, -100, -3.5f, phy, n};
    simGwQueueRxpk(g, r);
    simGwQueueRxpk(g, r);
    simGwFlush(g);
    Bytes push = server_.receiveKind(SIM_PUSH_DATA);
    ASSERT_GT(push.size(), 12u);
    // The JSON starts after the 12-byte header. The datagram has no terminating zero, so it is
    // copied into a string before parsing.
    json_object *o = json_tokener_parse(std::string(push.begin() + 12, push.end()).c_str());
    ASSERT_NE(nullptr, o);
    json_object *rxpk, *v;
    ASSERT_TRUE(json_object_object_get_ex(o, "rxpk", &rxpk));
    ASSERT_EQ(2u, json_object_array_length(rxpk));
    json_object *e = json_object_array_get_idx(rxpk, 0);
    ASSERT_TRUE(json_object_object_get_ex(e, "data", &v));
    uint8_t back[LW_PHY_MAX];
    const char *text = json_object_get_string(v);
    ASSERT_EQ(static_cast<int>(n), b64Decode(text, strlen(text), back, sizeof back));
    EXPECT_EQ(0, memcmp(phy, back, n));
    ASSERT_TRUE(json_object_object_get_ex(e, "size", &v));
    EXPECT_EQ(static_cast<int>(n), json_object_get_int(v));
    json_object_put(o);
    // Counts frames, not datagrams: one PUSH_DATA has added two.
    EXPECT_EQ(2u, run_.st.rxpkSent);

    // The server's answer may come late; it still matches the token of that PUSH_DATA.
    uint64_t acked = g->pushAcked;
    server_.answer(push, SIM_PUSH_ACK);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return g->pushAcked == acked + 1; }, 2000));
    server_.answer(push, SIM_PUSH_ACK); // a second answer to the same request is wrong
    // The earlier wrong token made it 1 and this repeated answer makes it 2.
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return g->badAcks == 2; }, 2000));
}

TEST_F(SimGatewayTest, PullRespIsDeliveredAndAcknowledged) {
    SimDeviceGroup c;
    c.activation = SIM_ABP;
    c.devClass = 'C';
    c.count = 1;
    SimGateway *g = start({c});
    // Besides acknowledging the keep-alive, this gives server_ the address to which the PULL_RESP
    // must go.
    server_.answer(server_.receiveKind(SIM_PULL_DATA), SIM_PULL_ACK);
    const SimDevice &d = run_.devices[0];

    server_.send(pullResp(0xBEEF, txpk(true, 0, classCDown(d, 1))));
    Bytes ack = server_.receiveKind(SIM_TX_ACK);
    ASSERT_GT(ack.size(), 12u);
    EXPECT_EQ(0xBE, ack[1]);
    EXPECT_EQ(0xEF, ack[2]);
    // TX_ACK has the 12-byte header with the EUI, unlike PULL_RESP, and returns the token of the
    // request.
    EXPECT_EQ("{\"txpk_ack\":{\"error\":\"NONE\"}}", std::string(ack.begin() + 12, ack.end()));
    EXPECT_EQ(1u, run_.st.classCDown);
    EXPECT_EQ(1u, run_.st.appDownGot);
    EXPECT_EQ(1u, g->pullResp);

    // The same frame again: the device refuses the repeated counter.
    server_.send(pullResp(0xBEF0, txpk(true, 0, classCDown(d, 1))));
    server_.receiveKind(SIM_TX_ACK);
    EXPECT_EQ(1u, run_.st.fcntErrors);
    // The total over all errors is also 1, so the first frame caused none and the repeat caused
    // just the counter error.
    EXPECT_EQ(1u, simErrorCount(&run_));
}

TEST_F(SimGatewayTest, TimedDownlinksAreCheckedAgainstTheReceiveWindows) {
    SimDeviceGroup a;
    a.activation = SIM_ABP;
    a.count = 1;
    SimGateway *g = start({a});
    server_.answer(server_.receiveKind(SIM_PULL_DATA), SIM_PULL_ACK);
    SimDevice &d = run_.devices[0];
    // No uplink is really sent. The test marks one entry of heard as valid and fills it in for
    // each case.
    d.heardCount = 1;

    struct Case {
        const char *name;
        uint32_t uplinkAgoUs; // when this gateway heard the device's last uplink
        int32_t offsetUs;     // downlink time relative to RX1
        const char *error;
        // A pointer to member lets each row name the one counter that its downlink must raise by
        // one.
        uint64_t SimStats::*counter;
    };
    // With a receive delay of 1 s, an uplink 800000 us ago leaves 200 ms until RX1, and one
    // 1500000 us ago puts RX1 500 ms in the past. An offset of 300000 falls between RX1 and RX2,
    // which is still acknowledged with NONE but counted as a slot error.
    const Case cases[] = {
        {"RX1 with most of a second to spare", 0, 0, "NONE", &SimStats::early500},
        {"RX1 with 200 ms to spare", 800000, 0, "NONE", &SimStats::late},
        {"RX2", 0, 1000000, "NONE", &SimStats::downlinks},
        {"neither window", 0, 300000, "NONE", &SimStats::slotErrors},
        {"RX1 already open", 1500000, 0, "TOO_LATE", &SimStats::missed},
    };
    uint32_t fcnt = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken from the gateway's clock anew in each case, so time spent on earlier cases does
        // not shift the windows. The unsigned arithmetic here and below wraps consistently if the
        // clock is near 0.
        d.heard[0] = SimHeard{0, simGwTmst(g) - c.uplinkAgoUs};
        uint32_t tmst = d.heard[0].tmst + d.rxDelayUs + static_cast<uint32_t>(c.offsetUs);
        uint64_t before = run_.st.*c.counter;
        // The counter rises with every case; a repeated value would be refused by the device and
        // hide the timing result.
        server_.send(pullResp(7, txpk(false, tmst, classCDown(d, fcnt++))));
        Bytes ack = server_.receiveKind(SIM_TX_ACK);
        ASSERT_GT(ack.size(), 12u);
        EXPECT_NE(std::string::npos, std::string(ack.begin() + 12, ack.end()).find(c.error));
        EXPECT_EQ(before + 1, run_.st.*c.counter);
    }
    EXPECT_EQ(3u, run_.st.classADown);
    EXPECT_EQ(1u, run_.st.missed);
}

TEST(SimHearing, EachTransmissionIsHeardByOneToKGatewaysStrongestFirst) {
    SimScenario sc;
    sc.gateways = 9;
    sc.maxGatewaysPerUplink = 3;
    SimDeviceGroup g;
    g.count = 50;
    sc.groups = {g};
    SimRun run;
    simRunInit(&run, sc);
    // Indexed by the number of gateways that heard a transmission, hence one element more than
    // SIM_MAX_HEARD.
    int histogram[SIM_MAX_HEARD + 1] = {};
    for (const SimDevice &d : run.devices) {
        for (int i = 0; i < 20; i++) {
            int gw[SIM_MAX_HEARD];
            float rssi[SIM_MAX_HEARD], snr[SIM_MAX_HEARD];
            int n = simRunHearing(&run, &d, gw, rssi, snr);
            // These two stop the test before n is used as an index. Only the first n entries of
            // gw, rssi and snr are looked at.
            ASSERT_GE(n, 1);
            ASSERT_LE(n, 3);
            histogram[n]++;
            for (int k = 1; k < n; k++) {
                EXPECT_GE(rssi[k - 1], rssi[k]);
                EXPECT_NE(gw[k - 1], gw[k]);
            }
            for (int k = 0; k < n; k++) {
                EXPECT_LE(snr[k], 10.0f);
                EXPECT_GE(snr[k], -7.5f); // SF7 demodulation floor
                EXPECT_LT(rssi[k], -30.0f);
            }
        }
    }
    // A nine-gateway grid over the area: both single and multiple receptions occur.
    EXPECT_GT(histogram[1], 0);
    EXPECT_GT(histogram[2] + histogram[3], 0);
}

} // namespace

// Gateway bridge over real loopback UDP: a small packet-forwarder double talks to the bridge's
// socket; frames raised for the network server are collected from the dispatcher.
#include "gwbridge/gwbridge.h"

#include "config/config.h"
#include "core/evloop.h"
#include "core/internal.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"
#include "tests/gwbridge/gwfixture.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using qwtest::LogCapture;
using qwtest::runLoopUntil;

namespace {

using Bytes = std::vector<uint8_t>;

// Eight different bytes, so a mistake in byte order gives another EUI instead of passing
// unnoticed.
constexpr uint64_t kEui = 0x0102030405060708ULL;
constexpr uint64_t kProbeEui = 0xAA555A0000000101ULL; // listed in "gwlist"
constexpr const char *kLogLevels = "gwBridge=debug,gwManager=info";

using gwtest::collectFrame;
using gwtest::datagram;
using gwtest::gFrames;

// The offset lets callers skip the binary header. It must not exceed the size, which is why the
// downlink test asserts the length first.
std::string text(const Bytes &b, size_t from = 0) {
    return std::string(b.begin() + static_cast<long>(from), b.end());
}

// A packet forwarder: one loopback UDP socket talking to the bridge.
class Forwarder : public gwtest::LoopbackUdp {
  public:
    // Runs the loop until a datagram arrives (empty result after 2 s).
    Bytes receive() const {
        Bytes got;
        // The result of the wait is dropped on purpose: after a timeout got is still empty, and
        // callers compare it with the bytes they expect.
        runLoopUntil([&] { return poll(&got); }, 2000);
        return got;
    }
};

// Each test calls start() itself, because mode, extra keys and port differ. After that fwd_ plays
// the gateway under test, while probe_ serves sync() alone.
class GwBridgeUdp : public ::testing::Test {
  protected:
    // The bridge, the collected frames and the loop clock are global, so they are put back here,
    // or one test's state would reach the next.
    void TearDown() override {
        gwtest::resetBridge();
        gFrames.clear();
        evloopClockSet(nullptr);
    }

    // Starts the bridge on a loopback port (0: any free one) with extra "gwbridge" keys.
    void start(bool serverMode, const std::string &extra = "", int port = 0) {
        // The dispatcher is emptied first, then the event tables and the listener are set up, all
        // before the bridge starts. NwkSrv gets a table too, since tests raise its downlink event
        // without running that module.
        mdTestReset();
        mdEventTableRegister(mdModuleID_GwBridge, gwBridgeEvent_Num);
        mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
        mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_UplinkRcv, collectFrame);
        // extra is pasted behind the "gwlist" array, inside the "gwbridge" object, so it has to
        // begin with a comma, as in ,"max_udp_gateways":"2".
        std::string doc = R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":")" +
                          std::to_string(port) + R"(","mqtt_topic":{},"gwlist":[{"eui":")" +
                          "aa555a0000000101" + R"(","proto":"udp"}])" + extra + "}}";
        // A failing ASSERT leaves only this helper; the test body carries on after start()
        // returns.
        ASSERT_TRUE(qwtest::writeFile(dir_.file("ostrand.json"), doc));
        ASSERT_EQ(configDocumentLoad(dir_.file("ostrand.json").c_str()), 0);
        gwBridgeInit(serverMode);
        // The document is needed only while gwBridgeInit reads it; what the bridge uses later must
        // not point into it.
        configDocumentRelease();
        refreshPort();
    }
    // Port 0 lets the kernel choose, so the real port is asked from the socket. This has to be
    // repeated whenever the bridge has made a new socket.
    void refreshPort() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(gwBridgeSocketFd(), reinterpret_cast<sockaddr *>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
    }
    void send(const Bytes &d) { fwd_.send(d, port_); }
    // Returns the next datagram to arrive at fwd_, whichever request caused it. An earlier answer
    // left unread would be taken for this one.
    Bytes exchange(const Bytes &d) {
        send(d);
        return fwd_.receive();
    }
    // Waits until everything sent before has been handled: a PULL_DATA of the listed gateway
    // from another socket is answered only after the earlier datagrams.
    void sync() {
        // The token 0xEE 0xEE differs from the 0x12 0x34 used for fwd_, and the separate socket
        // keeps this ack out of what the test checks on fwd_.
        probe_.send(datagram(GW_PULL_DATA, kProbeEui, "", 0xEE, 0xEE), port_);
        Bytes ack = probe_.receive();
        ASSERT_EQ(ack, (Bytes{2, 0xEE, 0xEE, GW_PULL_ACK}));
        // The ack shows that the datagrams were read, but events they raised may still be queued,
        // so the queue has to drain before frames or logs are examined.
        runLoopUntil([] { return mdQueueLength(mdEventPriority_Normal) == 0; }, 1000);
    }
    // Looks once and does not wait, so it proves something only after sync().
    void expectNothingReceived() {
        Bytes got;
        EXPECT_FALSE(fwd_.poll(&got)) << "unexpected datagram of " << got.size() << " bytes";
    }
    // One rxpk element in a PUSH_DATA; the frames it raised.
    std::vector<UplinkFrameRecord> pushRxpk(const std::string &element) {
        gFrames.clear();
        Bytes ack = exchange(datagram(GW_PUSH_DATA, kEui, R"({"rxpk":[)" + element + "]}"));
        EXPECT_EQ(ack, (Bytes{2, 0x12, 0x34, GW_PUSH_ACK}));
        // Receiving the ack is not enough: collectFrame runs when the dispatcher handles the
        // event, possibly later.
        sync();
        return gFrames;
    }

    qwtest::TempDir dir_;
    Forwarder fwd_;
    Forwarder probe_;
    // In host byte order, and kept up to date by refreshPort().
    uint16_t port_ = 0;
};

TEST_F(GwBridgeUdp, PullDataIsAnsweredAndTeachesTheGateway) {
    LogCapture log(kLogLevels);
    start(true);
    // Spelled out byte by byte instead of using datagram(): version 2, token 0x12 0x34, identifier
    // 2 for PULL_DATA, then the EUI with its highest byte first. The ack repeats version and
    // token.
    Bytes ack = exchange({2, 0x12, 0x34, 2, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(ack, (Bytes{0x02, 0x12, 0x34, 0x04}));
    Gateway *gw = gwManagerFind(kEui);
    ASSERT_NE(gw, nullptr);
    // Sixteen hex digits and the NUL.
    char eui[17];
    eui64ToHexStr(gw->eui, eui);
    EXPECT_STREQ(eui, "0102030405060708");
    EXPECT_EQ(gw->link, GW_LINK_UDP);
    // A PULL_DATA teaches both directions: its source address serves for downlinks and also counts
    // as the uplink address.
    EXPECT_EQ(ntohs(gw->downlink_addr.sin_port), fwd_.port());
    EXPECT_EQ(ntohs(gw->uplink_addr.sin_port), fwd_.port());
    EXPECT_NE(gw->last_seen, 0);
    // This message prints the EUI as a plain number, so the leading zero is absent, unlike in the
    // string above.
    EXPECT_TRUE(log.contains("create_gateway: Create Gateway 102030405060708"));
}

TEST_F(GwBridgeUdp, PushDataShortBadJsonAndFullLength) {
    start(true);
    struct Case {
        const char *name;
        Bytes datagram;
        bool answered;
    };
    std::string padded = R"({"stat":{"rxnb":5}})";
    padded.resize(GW_DATAGRAM_MAX - GW_HEADER_SIZE, ' '); // no terminator inside the datagram
    // The 500 extra bytes are only blanks, so cutting the datagram at the maximum leaves the JSON
    // complete and the case is answered.
    std::string tooLong = padded + std::string(500, ' ');
    const Case cases[] = {
        {"12 bytes", datagram(GW_PUSH_DATA, kEui), true},
        // Read as zero-padded: a PUSH_DATA of gateway 0 without JSON.
        {"3 bytes", {2, 0x12, 0x34}, true},
        {"bad json", datagram(GW_PUSH_DATA, kEui, "{\"rxpk\":["), false},
        {"not json", datagram(GW_PUSH_DATA, kEui, "hello"), false},
        {"4550 bytes", datagram(GW_PUSH_DATA, kEui, padded), true},
        {"truncated to 4550", datagram(GW_PUSH_DATA, kEui, tooLong), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the parse error of one case cannot satisfy the check of
        // another.
        LogCapture log(kLogLevels);
        gFrames.clear();
        send(c.datagram);
        // Polling after sync() settles the unanswered cases quickly; exchange() would wait the
        // full two seconds for each.
        sync();
        Bytes got;
        bool answered = fwd_.poll(&got);
        EXPECT_EQ(answered, c.answered);
        if (answered) {
            EXPECT_EQ(got, (Bytes{2, 0x12, 0x34, GW_PUSH_ACK}));
        } else {
            EXPECT_TRUE(log.contains("parse PUSH DATA to json ERROR"));
        }
        EXPECT_TRUE(gFrames.empty());
    }
    // The 3-byte datagram was padded with zeros, identifier and EUI included, and so created
    // gateway 0.
    EXPECT_NE(gwManagerFind(0), nullptr);
    // The value comes from the "rxnb" of the two padded cases, which shows that their JSON was
    // really read, at full length and after the cut.
    EXPECT_EQ(gwManagerFind(kEui)->rxPacketsReceived, 5u);
}

TEST_F(GwBridgeUdp, UnknownIdentifierRefreshesTheGatewayAndSendsNothing) {
    LogCapture log(kLogLevels);
    start(true);
    send(datagram(7, kEui, "{}"));
    sync();
    expectNothingReceived();
    EXPECT_TRUE(log.contains("gwBridgeGetAckCmd: unexpected command 7 "));
    EXPECT_TRUE(log.contains("Unrecognized gateway cmd [07]"));
    Gateway *gw = gwManagerFind(kEui);
    ASSERT_NE(gw, nullptr);
    // Any datagram refreshes the uplink address, but the downlink address stays unset (family 0)
    // because no PULL_DATA has come.
    EXPECT_EQ(ntohs(gw->uplink_addr.sin_port), fwd_.port());
    EXPECT_EQ(gw->downlink_addr.sin_family, 0);
}

TEST_F(GwBridgeUdp, RxpkElementsBecomeFrameRecords) {
    start(true);
    // One element with all the fields filled, so that each conversion into the record can be
    // checked at once.
    const std::string lora =
        R"({"tmst":3512348611,"tmms":1234567890123,"time":"2013-03-31T16:21:17.528002Z",)"
        R"("chan":2,"rfch":1,"freq":868.1,"stat":-1,"modu":"LORA","datr":"SF12BW125",)"
        R"("codr":"1/2","rssi":-35,"lsnr":5.1,"size":4,"data":"AQIDBA=="})";
    auto frames = pushRxpk(lora);
    ASSERT_EQ(frames.size(), 1u);
    const UplinkFrameRecord &f = frames[0];
    EXPECT_EQ(f.timestamp, 3512348611u);
    EXPECT_EQ(f.gpsTime, 1234567890123u);
    EXPECT_STREQ(f.timeText.data(), "2013-03-31T16:21:17.528002Z");
    EXPECT_EQ(f.channel, 2);
    EXPECT_EQ(f.rfChain, 1);
    // JSON gives the frequency in MHz, the record holds it in Hz.
    EXPECT_EQ(f.frequency, 868100000u);
    EXPECT_EQ(f.crcStatus, GW_CRC_BAD);
    EXPECT_EQ(f.modulation, GW_MODU_LORA);
    EXPECT_EQ(f.dataRate, GW_DR_SF12);
    EXPECT_EQ(f.bandwidth, GW_BW_125KHZ);
    // "1/2" is accepted as another way to write 4/8.
    EXPECT_EQ(f.codingRate, GW_CR_4_8);
    EXPECT_FLOAT_EQ(f.rssi, -35.0f);
    EXPECT_FLOAT_EQ(f.snr, 5.1f);
    EXPECT_EQ(f.size, 4);
    // "AQIDBA==" decodes to the bytes 1, 2, 3, 4; the first and the last are checked.
    EXPECT_EQ(f.payload[0], 1);
    EXPECT_EQ(f.payload[3], 4);
    // Taken from the datagram header; the element itself carries no EUI.
    EXPECT_EQ(f.gatewayEui, kEui);

    struct Case {
        const char *name;
        std::string element;
        void (*check)(const UplinkFrameRecord &);
    };
    const Case cases[] = {
        {"FSK bit rate", R"({"modu":"FSK","datr":50000})",
         [](const UplinkFrameRecord &r) {
             // For FSK "datr" is a number, the bit rate, and there is no bandwidth to read from
             // it.
             EXPECT_EQ(r.modulation, GW_MODU_FSK);
             EXPECT_EQ(r.dataRate, 50000u);
             EXPECT_EQ(r.bandwidth, 0);
         }},
        {"SF13", R"({"modu":"LORA","datr":"SF13BW125"})",
         [](const UplinkFrameRecord &r) {
             // The two halves of "datr" are judged separately: the unknown SF13 gives 0 while
             // BW125 is still taken over.
             EXPECT_EQ(r.dataRate, 0u);
             EXPECT_EQ(r.bandwidth, GW_BW_125KHZ);
         }},
        {"datr without modu", R"({"datr":"SF7BW125"})",
         [](const UplinkFrameRecord &r) {
             // How "datr" is read depends on "modu", so without a modulation even a well-formed
             // LoRa rate is left at 0.
             EXPECT_EQ(r.modulation, 0);
             EXPECT_EQ(r.dataRate, 0u);
         }},
        {"datr not SF/BW", R"({"modu":"LORA","datr":"SF7"})",
         [](const UplinkFrameRecord &r) { EXPECT_EQ(r.dataRate, 0u); }},
        {"lower-case modu", R"({"modu":"lora","datr":"SF7BW125"})",
         [](const UplinkFrameRecord &r) {
             EXPECT_EQ(r.modulation, 0);
             EXPECT_EQ(r.dataRate, 0u); // an integer bit rate was expected
         }},
        {"codr 4/6", R"({"codr":"4/6"})",
         [](const UplinkFrameRecord &r) { EXPECT_EQ(r.codingRate, GW_CR_4_6); }},
        {"freq 869.525", R"({"freq":869.525})",
         [](const UplinkFrameRecord &r) { EXPECT_EQ(r.frequency, 869525000u); }},
        {"freq 923.3", R"({"freq":923.3})",
         [](const UplinkFrameRecord &r) { EXPECT_EQ(r.frequency, 923300000u); }},
        {"freq rounded to the Hz", R"({"freq":515.208137})",
         [](const UplinkFrameRecord &r) { EXPECT_EQ(r.frequency, 515208137u); }},
        {"negative freq", R"({"freq":-1.5})",
         [](const UplinkFrameRecord &r) { EXPECT_EQ(r.frequency, 0u); }},
        {"time cut to 31", R"({"time":"2019-04-01T10:20:30.123456789012345Z"})",
         [](const UplinkFrameRecord &r) {
             // The text field keeps 31 characters and the NUL: 20 up to and including the dot,
             // then 11 of the 15 digits. The "Z" is lost with the rest.
             EXPECT_STREQ(r.timeText.data(), "2019-04-01T10:20:30.12345678901");
         }},
        {"wrong types leave zeros",
         R"({"tmst":"5","tmms":1.5,"time":7,"freq":"868.1","chan":"2","rssi":"x",)"
         R"("lsnr":null,"modu":16,"codr":4,"stat":true})",
         [](const UplinkFrameRecord &r) {
             // Compares the entire record, so any field filled from a value of the wrong type
             // shows up. The EUI is set because it comes from the header.
             UplinkFrameRecord zero{};
             zero.gatewayEui = kEui;
             EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
         }},
        {"huge numbers", R"({"rssi":1e300,"lsnr":-1e300,"freq":1e300,"tmst":-1})",
         [](const UplinkFrameRecord &r) {
             // 1e300 does not fit a float or a 32-bit frequency and leaves 0. The integer -1 is
             // treated differently: it wraps to the largest counter value.
             EXPECT_EQ(r.rssi, 0.0f);
             EXPECT_EQ(r.snr, 0.0f);
             EXPECT_EQ(r.frequency, 0u);
             EXPECT_EQ(r.timestamp, 0xFFFFFFFFu);
         }},
        {"empty element", R"({})",
         [](const UplinkFrameRecord &r) {
             // Even an element without any key raises a frame, one with no payload.
             EXPECT_EQ(r.size, 0);
             EXPECT_EQ(r.gatewayEui, kEui);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = pushRxpk(c.element);
        // Stops the test here when no frame was raised, since got[0] would then read an empty
        // vector.
        ASSERT_EQ(got.size(), 1u);
        c.check(got[0]);
    }
}

TEST_F(GwBridgeUdp, RxpkWhosePayloadDisagreesWithSizeIsDropped) {
    start(true);
    // Every four base64 characters carry three bytes, so 400 characters give 300.
    std::string b64of300(400, 'A'); // 300 zero bytes
    struct Case {
        const char *name;
        std::string element;
        int size; // of the frame handed on; -1: dropped
        const char *log;
    };
    // 65539 is 65536 + 3: cut to 16 bits it would match the three bytes of data, so the comparison
    // has to come before narrowing. In the last case 340 characters give 255 bytes and "AA==" one
    // more, exactly the 256 allowed.
    const Case cases[] = {
        {"size matches", R"({"size":3,"data":"AQID"})", 3, nullptr},
        {"size larger than data", R"({"size":200,"data":"AQID"})", -1,
         "rxpk dropped, size 200 but data holds 3 bytes"},
        {"size missing: the decoded length", R"({"data":"AQID"})", 3, nullptr},
        {"size not an integer: as if missing", R"({"size":"9","data":"AQID"})", 3, nullptr},
        {"size without data", R"({"size":12})", -1, "size 12 but data holds 0 bytes"},
        {"size 3 + 65536", R"({"size":65539,"data":"AQID"})", -1,
         "size 65539 but data holds 3 bytes"},
        {"negative size", R"({"size":-1})", -1, "size -1 but data holds 0 bytes"},
        {"data of 300 bytes", R"({"size":300,"data":")" + b64of300 + "\"}", -1,
         "rxpk dropped, data is not base64 of at most 256 bytes"},
        {"data of 300 bytes, no size", R"({"data":")" + b64of300 + "\"}", -1,
         "rxpk dropped, data is not base64 of at most 256 bytes"},
        {"data not base64", R"({"size":3,"data":"A!ID"})", -1, "data is not base64"},
        {"256 bytes", R"({"size":256,"data":")" + std::string(340, 'A') + "AA==\"}", 256, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLogLevels);
        auto got = pushRxpk(c.element);
        // A dropped element raises no frame at all, though pushRxpk still saw the datagram
        // acknowledged.
        ASSERT_EQ(got.size(), c.size < 0 ? 0u : 1u);
        if (c.size >= 0) {
            EXPECT_EQ(got[0].size, c.size);
        }
        // A null text means the case makes no statement about the log.
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
    // One bad element does not take the others of the datagram with it.
    auto got = pushRxpk(R"({"size":9,"data":"AQID"},{"size":1,"data":"BQ=="})");
    ASSERT_EQ(got.size(), 1u);
    // "BQ==" is the single byte 5, so the surviving frame is the second element; the first claimed
    // 9 bytes but held 3.
    EXPECT_EQ(got[0].payload[0], 5);
}

TEST_F(GwBridgeUdp, StatUpdatesTheGateway) {
    start(true);
    Bytes ack = exchange(datagram(
        GW_PUSH_DATA, kEui,
        R"({"stat":{"time":"2014-01-12 08:59:28 GMT","lati":46.24,"long":3.2523,"alti":145,)"
        R"("rxnb":2,"rxok":2,"rxfw":2,"ackr":100.0,"dwnb":3,"txnb":4}})"));
    EXPECT_EQ(ack, (Bytes{2, 0x12, 0x34, GW_PUSH_ACK}));
    Gateway *gw = gwManagerFind(kEui);
    ASSERT_NE(gw, nullptr);
    EXPECT_DOUBLE_EQ(gw->latitude, 46.24);
    EXPECT_DOUBLE_EQ(gw->longitude, 3.2523);
    EXPECT_EQ(gw->altitude, 145);
    EXPECT_EQ(gw->rxPacketsReceived, 2u);
    EXPECT_EQ(gw->rxPacketsReceivedOK, 2u);
    // "dwnb", the downlinks the gateway received, and "txnb", those it sent, go to two similarly
    // named counters that are easily swapped.
    EXPECT_EQ(gw->txPacketsReceived, 3u);
    EXPECT_EQ(gw->txPacketsEmitted, 4u);
    // Only the keys present (and of the right type) overwrite.
    exchange(datagram(GW_PUSH_DATA, kEui, R"({"stat":{"rxnb":9,"lati":"1.0","long":0}})"));
    EXPECT_EQ(gw->rxPacketsReceived, 9u);
    // "lati" came as a string and is ignored, so the earlier value remains.
    EXPECT_DOUBLE_EQ(gw->latitude, 46.24);
    // An integer 0 is accepted for this floating-point field, so zero counts as a value and not as
    // a missing key.
    EXPECT_DOUBLE_EQ(gw->longitude, 0.0);
    EXPECT_EQ(gw->txPacketsEmitted, 4u);
}

// An immediate LoRa downlink (timed stays 0) that passes the bridge's checks; the tests below
// change single fields of it.
DownlinkTxRequest loraRequest() {
    DownlinkTxRequest r{};
    r.frequency = 868100000;
    r.timestamp = 1000000;
    r.rfChain = 0;
    r.power = 14;
    r.modulation = GW_MODU_LORA;
    r.bandwidth = GW_BW_125KHZ;
    r.dataRate = GW_DR_SF9;
    r.codingRate = GW_CR_4_5;
    r.polarityInverted = 1;
    r.size = 12;
    // The smallest LoRaWAN data frame: one header byte, four of address, one of control, two of
    // counter and four of MIC make 12. 0x60 has message type 3 in its top three bits, unconfirmed
    // data down, and major version 0 in its lowest two.
    const uint8_t phy[12] = {0x60, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01, 0x00, 1, 2, 3, 4};
    std::memcpy(r.payload.data(), phy, sizeof phy);
    // Selects the gateway, and with it the address the datagram goes to.
    r.gatewayEui = kEui;
    return r;
}

TEST_F(GwBridgeUdp, ServerDownlinkBecomesExactTxpk) {
    start(true);
    // Needed before any downlink, because the PULL_DATA teaches the bridge where to send.
    ASSERT_EQ(exchange(datagram(GW_PULL_DATA, kEui)), (Bytes{2, 0x12, 0x34, GW_PULL_ACK}));
    struct Case {
        const char *name;
        DownlinkTxRequest req;
        const char *txpk;
    };
    DownlinkTxRequest timed = loraRequest();
    timed.timed = 1;
    // Just below 2^32, so the counter must be printed as unsigned.
    timed.timestamp = 4294967000u;
    timed.frequency = 869525000;
    timed.rfChain = 1;
    timed.power = 27;
    timed.dataRate = GW_DR_SF12;
    timed.codingRate = GW_CR_4_8;
    DownlinkTxRequest fsk = loraRequest();
    fsk.modulation = GW_MODU_FSK;
    fsk.dataRate = 50000;
    // Expected as "fdev":25000: the request counts in kHz, the text in Hz.
    fsk.freqDeviation = 25;
    fsk.bandwidth = 0;
    fsk.codingRate = 0;
    DownlinkTxRequest badCodes = loraRequest();
    // Without a valid bandwidth "datr" cannot be composed and is left out entirely, although the
    // spreading factor is valid. The coding rate 9 removes "codr" in the same way.
    badCodes.bandwidth = 0;
    badCodes.codingRate = 9;
    DownlinkTxRequest joinAccept = loraRequest();
    // Message type 1 in the top three bits, a join accept. Only the first base64 character
    // changes, from "Y" to "I".
    joinAccept.payload[0] = 0x20;
    const Case cases[] = {
        {"LoRa immediate", loraRequest(),
         R"({"txpk":{"imme":true,"tmst":1000000,"freq":868.100000,"rfch":0,"powe":14,)"
         R"("modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":12,)"
         R"("data":"YAQDAgEAAQABAgME"}})"},
        {"LoRa timed", timed,
         R"({"txpk":{"imme":false,"tmst":4294967000,"freq":869.525000,"rfch":1,"powe":27,)"
         R"("modu":"LORA","datr":"SF12BW125","codr":"4/8","ipol":true,"size":12,)"
         R"("data":"YAQDAgEAAQABAgME"}})"},
        {"FSK", fsk,
         R"({"txpk":{"imme":true,"tmst":1000000,"freq":868.100000,"rfch":0,"powe":14,)"
         R"("modu":"FSK","datr":50000,"fdev":25000,"ipol":true,"size":12,)"
         R"("data":"YAQDAgEAAQABAgME"}})"},
        {"invalid codes left out", badCodes,
         R"({"txpk":{"imme":true,"tmst":1000000,"freq":868.100000,"rfch":0,"powe":14,)"
         R"("modu":"LORA","ipol":true,"size":12,"data":"YAQDAgEAAQABAgME"}})"},
        {"join accept", joinAccept,
         R"({"txpk":{"imme":true,"tmst":1000000,"freq":868.100000,"rfch":0,"powe":14,)"
         R"("modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":12,)"
         R"("data":"IAQDAgEAAQABAgME"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Raised in the name of the network server, which is not running here. The bridge handles
        // it once receive() runs the loop.
        ASSERT_EQ(mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_Downlink,
                                &c.req, sizeof c.req),
                  0);
        Bytes resp = fwd_.receive();
        ASSERT_GT(resp.size(), 4u);
        // The token in bytes 1 and 2 is drawn at random, so it is left out of the comparison.
        EXPECT_EQ(resp[0], 2);
        EXPECT_EQ(resp[3], GW_PULL_RESP);
        // An exact comparison of text, so key order and number format, such as the six decimals of
        // "freq", are fixed too.
        EXPECT_EQ(text(resp, 4), c.txpk);
        json_object *parsed = json_tokener_parse(text(resp, 4).c_str());
        EXPECT_NE(parsed, nullptr);
        // The parsed object belongs to the caller. json_object_put accepts null, so a failed parse
        // needs no special path.
        json_object_put(parsed);
    }
}

// Needs no running bridge, since the builder works on the request and buffer alone. Lengths are
// compared rather than bytes, because the token differs from call to call.
TEST(GwBridgePullResp, NeverWritesBeyondItsBuffer) {
    DownlinkTxRequest r = loraRequest();
    r.size = GW_PAYLOAD_MAX;
    // One byte more than the largest datagram, for the NUL behind the text.
    uint8_t full[GW_DATAGRAM_MAX + 1];
    int len = gwBridgeBuildPullResp(&r, full, sizeof full);
    ASSERT_GT(len, 0);
    for (size_t cap = 0; cap <= static_cast<size_t>(len) + 1; ++cap) {
        std::vector<uint8_t> buf(cap); // exact size, so the sanitizers see any overrun
        int got = gwBridgeBuildPullResp(&r, buf.data(), cap);
        // The buffer has to be larger than len, as the NUL needs a byte too: for len 400, a cap of
        // 400 is refused and 401 works.
        EXPECT_EQ(got, cap > static_cast<size_t>(len) ? len : -1) << cap;
    }
}

TEST_F(GwBridgeUdp, BadDownlinkRequestsAreDropped) {
    start(true);
    ASSERT_EQ(exchange(datagram(GW_PULL_DATA, kEui)), (Bytes{2, 0x12, 0x34, GW_PULL_ACK}));
    const uint64_t noPullEui = 0x1111111111111111ULL;
    // Using exchange() also takes its ack off the socket, which expectNothingReceived() would
    // otherwise report in the first case.
    exchange(datagram(GW_PUSH_DATA, noPullEui)); // known, but never sent PULL_DATA
    struct Case {
        const char *name;
        void (*edit)(DownlinkTxRequest *);
        const char *log;
    };
    // Sizes 11 and 257 lie one outside the accepted range. 0x40 carries message type 2, data up,
    // and 0xE0 type 7, proprietary, neither of which is accepted as a downlink; 0x61 differs from
    // the valid 0x60 only in its major version.
    const Case cases[] = {
        {"size 11", [](DownlinkTxRequest *r) { r->size = 11; }, "txpkt size too small"},
        {"size 257", [](DownlinkTxRequest *r) { r->size = 257; }, "txpkt size 257 too large"},
        {"data up", [](DownlinkTxRequest *r) { r->payload[0] = 0x40; }, "unknown MTYPE"},
        {"proprietary", [](DownlinkTxRequest *r) { r->payload[0] = 0xE0; }, "unknown MTYPE"},
        {"major 1", [](DownlinkTxRequest *r) { r->payload[0] = 0x61; }, "unsupported major:1"},
        {"unknown gateway", [](DownlinkTxRequest *r) { r->gatewayEui = 0x42; },
         "gwBridgeParseDownlink : gateway - 0000000000000042 Not Found"},
        {"no PULL_DATA yet", [](DownlinkTxRequest *r) { r->gatewayEui = 0x1111111111111111ULL; },
         "gwBridgeMessageSend, send failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLogLevels);
        DownlinkTxRequest r = loraRequest();
        c.edit(&r);
        mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_Downlink, &r,
                      sizeof r);
        // The event is queued before the probe datagram is sent, and sync() returns after the
        // queue has drained, so the request has been handled by then.
        sync();
        expectNothingReceived();
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

TEST_F(GwBridgeUdp, TxAckIsDroppedInServerMode) {
    start(true);
    // Makes the gateway known and takes the ack, so that any later datagram on fwd_ would come
    // from the TX_ACKs.
    exchange(datagram(GW_PULL_DATA, kEui));
    LogCapture log(kLogLevels);
    send(datagram(GW_TX_ACK, kEui));
    send(datagram(GW_TX_ACK, kEui, R"({"txpk_ack":{"error":"TOO_LATE"}})"));
    // Cut off in the middle of the object, to reach the parse error checked below.
    send(datagram(GW_TX_ACK, kEui, R"({"txpk_ack":)"));
    sync();
    expectNothingReceived();
    EXPECT_TRUE(gFrames.empty());
    EXPECT_TRUE(log.contains("parse PKT TX ACK to json ERROR"));
    // Passing the result on over MQTT belongs to the other mode and must not be tried here.
    EXPECT_FALSE(log.contains("gwBridgeMqttTxAck"));
}

TEST_F(GwBridgeUdp, SocketIsRecreatedAfterAReadError) {
    LogCapture log(kLogLevels);
    start(true);
    send({}); // an empty datagram is not an error
    ASSERT_EQ(exchange(datagram(GW_PULL_DATA, kEui)), (Bytes{2, 0x12, 0x34, GW_PULL_ACK}));
    EXPECT_FALSE(log.contains("Read error!"));
    // Put a directory in the socket's place: the next receive fails with ENOTSOCK.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // dup2 keeps the descriptor number, so the bridge goes on using what it takes for its socket.
    // The extra descriptor can be closed afterwards.
    ASSERT_GE(dup2(dir, gwBridgeSocketFd()), 0);
    close(dir);
    ASSERT_TRUE(runLoopUntil([&] { return log.contains("gwBridgeReadCB: Read error!"); }, 2000));
    ASSERT_GE(gwBridgeSocketFd(), 0);
    // The bridge was started with port 0, so the new socket may have been given a different port.
    refreshPort();
    EXPECT_EQ(exchange(datagram(GW_PULL_DATA, kEui)), (Bytes{2, 0x12, 0x34, GW_PULL_ACK}));
}

TEST_F(GwBridgeUdp, WorkerEndsWhenTheSocketCannotBeRecreated) {
    // The port must be known and fixed: with port 0 the bridge could bind to any other free port,
    // and occupying one would not stop it.
    int port = qwtest::freeUdpPort();
    start(true, "", port);
    ASSERT_EQ(port_, port);
    // The statement runs in a child process, so the exit does not end the test program. Should the
    // bridge keep running, the child leaves with 0 after two seconds and the check for code 1
    // fails.
    EXPECT_EXIT(
        {
            int dir = open("/", O_RDONLY | O_DIRECTORY);
            dup2(dir, gwBridgeSocketFd()); // releases the port...
            int blocker = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a); // ...and takes it
            runLoopUntil([] { return false; }, 2000);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(GwBridgeUdp, UnlistedGatewaysAreCapped) {
    start(true, R"(,"max_udp_gateways":"2")");
    EXPECT_EQ(gwBridgeConfigGet()->maxUdpGateways, 2u);
    // Four bytes are an ack, an empty result is a timeout. These two gateways use up the limit.
    EXPECT_EQ(exchange(datagram(GW_PULL_DATA, 0xA1)).size(), 4u);
    EXPECT_EQ(exchange(datagram(GW_PULL_DATA, 0xA2)).size(), 4u);
    LogCapture log(kLogLevels);
    // Both kinds of datagram are tried, since either could otherwise create a gateway.
    send(datagram(GW_PULL_DATA, 0xA3));
    send(datagram(GW_PUSH_DATA, 0xA4));
    sync(); // the listed gateway is still served
    expectNothingReceived();
    EXPECT_EQ(gwManagerFind(0xA3), nullptr);
    EXPECT_EQ(gwManagerFind(0xA4), nullptr);
    EXPECT_TRUE(log.contains("gateway 00000000000000a3 ignored, 2 gateways learnt")) << log.text();
    // Known gateways keep working.
    EXPECT_EQ(exchange(datagram(GW_PULL_DATA, 0xA1)).size(), 4u);
}

TEST_F(GwBridgeUdp, PendingDownlinksAreSentTrackedAndTimedOut) {
    // Static, so that the captureless lambda given to evloopClockSet can read it. The test moves
    // time forward by changing this variable.
    static int64_t now = 1700000000000000;
    evloopClockSet([] { return now; });
    evloopTimeReset();
    // Server mode is off here, and the pending list is driven directly instead of through downlink
    // events.
    start(false);
    exchange(datagram(GW_PULL_DATA, kEui));
    Gateway *gw = gwManagerFind(kEui);
    const uint8_t id[GW_DOWNLINK_ID_SIZE] = {0xD1, 0xD2};
    const Bytes resp = {2, 0x01, 0x02, GW_PULL_RESP, '{', '}'};
    // Adding also sends: the datagram reaches the gateway unchanged, and the entry then waits for
    // its ack. The token is handed over separately and matches bytes 1 and 2 read with the low
    // byte first.
    gwBridgePendingAdd(gw, resp.data(), resp.size(), 0x0201, id);
    EXPECT_EQ(fwd_.receive(), resp);
    gwBridgePendingAdd(gw, resp.data(), resp.size(), 7, nullptr);
    // The same token again, to show that tokens need not be unique. Entries are now 0x0201, 7,
    // 0x0201.
    gwBridgePendingAdd(gw, resp.data(), resp.size(), 0x0201, nullptr);

    PendingDownlink *first = gwBridgePendingFind(gw, 0x0201);
    ASSERT_NE(first, nullptr);
    // The entry with the ID was added first, so a search returns the oldest match. After its
    // removal the same search finds the other one.
    EXPECT_EQ(first->downlinkId[0], 0xD1);
    EXPECT_EQ(gwBridgePendingFind(gw, 9), nullptr);
    gwBridgePendingRemove(first);
    PendingDownlink *second = gwBridgePendingFind(gw, 0x0201);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->downlinkId[0], 0); // zeros when no ID was given
    gwBridgePendingRemove(second);       // the last one: a later add must append correctly
    gwBridgePendingAdd(gw, resp.data(), resp.size(), 8, nullptr);
    EXPECT_EQ(gw->pending_head->token, 7);
    // If removing the last entry had left a stale end of the list, token 8 would not follow token
    // 7 here.
    EXPECT_EQ(gw->pending_head->next->token, 8);

    LogCapture log(kLogLevels);
    now += 999000;
    // 999000 after the entries were added the loop gets a chance to expire them, and must not.
    qwtest::runLoopFor(30);
    EXPECT_NE(gwBridgePendingFind(gw, 7), nullptr);
    // Now 1001000 in total, so the timeout lies between the two steps. Both remaining entries are
    // expected to go, each with its own log line.
    now += 2000;
    ASSERT_TRUE(runLoopUntil([&] { return gw->pending_head == nullptr; }, 1000));
    EXPECT_TRUE(log.contains("gwBridgeDownlinkAckTimeoutHandler : gateway 0102030405060708 "
                             "downlink token 7 ACK timeout"));
    EXPECT_TRUE(log.contains("downlink token 8 ACK timeout"));
}

} // namespace

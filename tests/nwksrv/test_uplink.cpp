// Uplink path of the network server on the real event loop and dispatcher, a session store in
// a temporary directory and a UCI package there: frames come from a device double that
// encrypts and MICs with its own keys (OpenSSL).
#include "core/dbg.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "platform/uci/uci.h"

#include "tests/nwksrv/nsfixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using lwdev::Bytes;
using nstest::deliver;
using nstest::gApp;
using nstest::gDown;
using nstest::kAppEui;

std::vector<uint64_t> gDataDownBestGw; // one entry per downlink step
void dataDownStep(Mote *mote) {
    gDataDownBestGw.push_back(mote->best_gw);
}

class Uplink : public nstest::UplinkTest {
  protected:
    Uplink() : UplinkTest(nstest::captureApp, dataDownStep) {}
    void SetUp() override {
        gDataDownBestGw.clear();
        UplinkTest::SetUp();
        lwNetSettings()->networkId = 0x13;
        app.app_key.fill(0x2B);
    }

    Mote *abpMote(lwdev::Device &dev, uint32_t addr, uint32_t fcntUp = 0) {
        Mote *m = UplinkTest::abpMote(dev, addr, fcntUp, (uint8_t)(addr & 0xFF),
                                      (uint8_t)(0x80 | (addr & 0x7F)));
        m->name = "node";
        return m;
    }
    static void send(const Bytes &phy, float rssi = -60, float snr = 5, uint64_t gw = 1) {
        deliver(lwdev::frameRecord(phy, rssi, snr, gw));
    }
    // Runs the loop until the mote is idle again (both windows closed).
    static bool settle(Mote *m, int ms = 2000) {
        return qwtest::runLoopUntil(
            [m] {
                return mdQueueLength(mdEventPriority_Normal) == 0 &&
                       !evloopTimeoutIsRegistered(&m->gather_timer) &&
                       !evloopTimeoutIsRegistered(&m->app_gather_timer);
            },
            ms);
    }
    static void pump(int ms) { qwtest::runLoopFor(ms); }

    qwtest::LogCapture log{"nwkSrv=3,lorawan=3"};
};

TEST_F(Uplink, ThreeGatewaysKeepTheFirstBestCopy) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000100, 10);
    Bytes phy = dev.dataUp(11, 5, {0xDE, 0xAD, 0xBE, 0xEF});
    send(phy, -80, 0, 0xA1); // quality -80
    send(phy, -75, 0, 0xA2); // -75: best
    send(phy, -87, 1, 0xA3); // -87 + 12 = -75: equal keeps the earlier
    ASSERT_TRUE(settle(m));
    ASSERT_EQ(1u, gApp.size());
    const AppUplinkRecord &r = gApp[0];
    EXPECT_EQ(Bytes({0xDE, 0xAD, 0xBE, 0xEF}), Bytes(r.payload.begin(), r.payload.begin() + 4));
    EXPECT_EQ(4, r.payloadLength);
    EXPECT_EQ(5, r.fport);
    EXPECT_EQ(11, r.fcntUp);
    EXPECT_EQ(0, r.join);
    EXPECT_EQ(7, r.applicationId);
    EXPECT_STREQ("node", r.deviceName.data());
    EXPECT_EQ(0xA3u, r.receptions[0].gatewayEui); // newest first
    EXPECT_EQ(0xA1u, r.receptions[2].gatewayEui);
    EXPECT_EQ(0u, r.receptions[3].gatewayEui);
    EXPECT_STREQ("2026-01-02T03:04:05.000006Z", r.receptions[0].time.data());
    EXPECT_EQ(5, r.drIndex); // SF7/125 kHz
    ASSERT_EQ(1u, gDataDownBestGw.size());
    EXPECT_EQ(0xA2u, gDataDownBestGw[0]);
    EXPECT_EQ(11u, m->fcnt_up);
    EXPECT_EQ(1u, nsStatistics()->uplink_nb);
    EXPECT_EQ(nullptr, m->best_frame);
    EXPECT_EQ(1u, m->rssi_histogram[2]); // -75 dBm: above -80
    EXPECT_EQ(1u, m->snr_histogram[2]);  // 0 dB is not above 0
}

// Copies identical to the one being gathered skip the MIC computation; a copy that differs in
// any byte (here its MIC, or its payload under the same MIC) is checked and refused.
TEST_F(Uplink, AlteredCopyFromAnotherGatewayIsRefused) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000102, 10);
    Bytes phy = dev.dataUp(11, 5, {1, 2, 3, 4});
    ASSERT_GT(phy.size(), 16u);
    const size_t last = phy.size() - 1;
    Bytes badMic = phy;
    badMic[last] ^= 0x01;
    Bytes badBody = phy;
    badBody[last - 4] ^= 0x80;
    send(phy, -90, 0, 0xA1);
    send(badMic, -40, 9, 0xA2);  // would be the best copy
    send(badBody, -40, 9, 0xA3); // likewise
    send(phy, -80, 0, 0xA4);     // a true copy, better than the first
    ASSERT_TRUE(settle(m));
    ASSERT_EQ(1u, gApp.size());
    EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(gApp[0].payload.begin(), gApp[0].payload.begin() + 4));
    EXPECT_EQ(0xA4u, gApp[0].receptions[0].gatewayEui);
    EXPECT_EQ(0xA1u, gApp[0].receptions[1].gatewayEui);
    EXPECT_EQ(0u, gApp[0].receptions[2].gatewayEui);
    ASSERT_EQ(1u, gDataDownBestGw.size());
    EXPECT_EQ(0xA4u, gDataDownBestGw[0]);
    EXPECT_EQ(2u, nsStatistics()->data_reject);
}

TEST_F(Uplink, RetransmissionAnswersAgainWithoutCounting) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000101, 10);
    Bytes phy = dev.dataUp(11, 1, {1});
    send(phy);
    ASSERT_TRUE(settle(m));
    send(phy);
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(1u, gApp.size());
    EXPECT_EQ(2u, gDataDownBestGw.size());
    EXPECT_EQ(1u, nsStatistics()->uplink_nb);
    EXPECT_EQ(1u, m->uplink_count);
}

TEST_F(Uplink, NewCountInsideTheWindowAndLateCopies) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000102, 10);
    Bytes first = dev.dataUp(11, 1, {1});
    send(first, -70, 0, 1);
    send(dev.dataUp(12, 1, {2}), -60, 0, 2);
    ASSERT_TRUE(qwtest::runLoopUntil([] { return !gApp.empty(); }, 1000));
    EXPECT_TRUE(log.contains("nsDeduplicateFrame: mote 26000102 uplink too close to last time"));
    // A late copy while the application-downlink window is open is gathered, not answered.
    ASSERT_TRUE(evloopTimeoutIsRegistered(&m->app_gather_timer));
    send(first, -50, 0, 3);
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(1u, gApp.size());
    EXPECT_EQ(1u, gDataDownBestGw.size());
    EXPECT_EQ(1u, nsStatistics()->uplink_nb);
    EXPECT_EQ(11u, m->fcnt_up);
}

TEST_F(Uplink, BadInputIsCountedAndDropped) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000103, 100);
    Bytes good = dev.dataUp(101, 1, {1, 2, 3});
    struct Case {
        const char *name;
        Bytes phy;
        uint16_t claimedSize; // 0: the real size
        const char *logLine;
        uint64_t dataReject;
    };
    ASSERT_FALSE(good.empty());
    Bytes badMic = good;
    badMic[good.size() - 1] ^= 1;
    Bytes major = good;
    major[0] |= 1;
    Bytes foptsPastMic = dev.dataUp(101, -1, {}, {2});
    foptsPastMic[5] = 0x0F; // claims 15 option bytes
    lwdev::Device stranger = dev;
    stranger.devAddr = 0x26FFFFF0;
    const Case cases[] = {
        {"size 11", Bytes(good.begin(), good.begin() + 11), 0, "rxpkt size too small", 0},
        {"size beyond the record", good, 300, "too large", 0},
        {"major 1", major, 0, "unsupported major:1", 0},
        {"FOpts past the MIC", foptsPastMic, 0, "FOpts run past the MIC", 1},
        {"unknown DevAddr", stranger.dataUp(1, 1, {1}), 0, "Mote:26fffff0 not found", 1},
        {"bad MIC", badMic, 0, "__nsParseDataFrame: data mic check failed", 1},
        {"replay", dev.dataUp(90, 1, {1}), 0, "Replay Frame, FCntUp check failed", 1},
        {"gap too large", dev.dataUp(100 + 16385, 1, {1}), 0, "Replay Frame", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        nsStatistics()->data_reject = 0;
        UplinkFrameRecord r = lwdev::frameRecord(c.phy, -60, 5, 1);
        if (c.claimedSize) {
            r.size = c.claimedSize;
        }
        deliver(r);
        pump(30);
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        EXPECT_EQ(c.dataReject, nsStatistics()->data_reject);
        EXPECT_EQ(nullptr, m->best_frame);
    }
    pump(250);
    EXPECT_TRUE(gApp.empty());
}

TEST_F(Uplink, LostCountAcrossA16BitWrap) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000104, 65534);
    m->fcnt32 = 0;
    send(dev.dataUp(1, 1, {1}));
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(2u, m->lost); // 65535 and 0 were missed
    EXPECT_EQ(1u, m->fcnt_up);
    ASSERT_EQ(1u, gApp.size());
}

TEST_F(Uplink, AbpRestartOnlyPastTheCounterCheck) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000105, 1000);
    m->fcnt_down = 50;
    // Checking on: a frame counter of 0 is a replay, not a restart.
    send(dev.dataUp(0, 1, {1}));
    pump(300);
    EXPECT_TRUE(log.contains("Replay Frame, FCntUp check failed"));
    EXPECT_EQ(1000u, m->fcnt_up);
    EXPECT_EQ(50u, m->fcnt_down);

    m->valid_fcnt = 0;
    send(dev.dataUp(0, 1, {1}));
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(1u, m->fcnt_down);
    EXPECT_EQ(0u, m->fcnt_up);
    EXPECT_EQ(1u, gApp.size());

    m->fcnt_up = 60000; // near a wrap: a 0 is the wrap, no restart
    m->fcnt_down = 50;
    send(dev.dataUp(0, 1, {1}));
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(50u, m->fcnt_down);
}

// With counter refusal off network-wide, a restarted ABP device reaches the restart rule with
// checking still on for the device: its new count is no gap, for either counter width.
TEST_F(Uplink, AbpRestartCountsNothingLost) {
    lwNetSettings()->disableFcntCheck = 1;
    for (uint32_t width : {32u, 16u}) {
        SCOPED_TRACE(width);
        lwdev::Device dev;
        Mote *m = abpMote(dev, 0x26000110 + width, 1000);
        m->fcnt32 = width == 32 ? 1 : 0;
        m->lost = 3;
        send(dev.dataUp(0, 1, {1}));
        ASSERT_TRUE(settle(m));
        EXPECT_EQ(0u, m->fcnt_up);
        EXPECT_EQ(1u, m->fcnt_down);
        EXPECT_EQ(3u, m->lost);
        send(dev.dataUp(2, 1, {1}));
        ASSERT_TRUE(settle(m));
        EXPECT_EQ(4u, m->lost); // FCnt 1 was missed
    }
}

TEST_F(Uplink, MacCommandsAndDeviceStatus) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000106, 10);
    // Port 0, encrypted with NwkSKey: LinkCheckReq and a DevStatusAns; no application message.
    send(dev.dataUp(11, 0, {0x02, 0x06, 200, 0x3F}, {}, true), -60, 7, 1);
    ASSERT_TRUE(settle(m));
    EXPECT_TRUE(gApp.empty());
    EXPECT_EQ(3, lwMacQueueBytes(m));
    EXPECT_EQ(1, m->dev_status_pending);
    // The next uplink with a payload carries the status; a LinkCheckReq in FOpts is answered.
    send(dev.dataUp(12, 3, {9}, {0x02}), -60, 7, 1);
    ASSERT_TRUE(settle(m));
    ASSERT_EQ(1u, gApp.size());
    EXPECT_EQ(1, gApp[0].statusPresent);
    EXPECT_EQ(-1, gApp[0].margin);
    EXPECT_EQ(200, gApp[0].battery);
    EXPECT_EQ(6, lwMacQueueBytes(m));
    // An acknowledgement alone is forwarded.
    send(dev.dataUp(13, -1, {}, {}, false, LW_FCTRL_ACK));
    ASSERT_TRUE(settle(m));
    ASSERT_EQ(2u, gApp.size());
    EXPECT_EQ(1, gApp[1].ack);
    EXPECT_EQ(0, gApp[1].payloadLength);
    EXPECT_EQ(0, gApp[1].statusPresent);
}

TEST_F(Uplink, LongReceiveDelayWidensTheApplicationWindow) {
    lwdev::Device dev;
    Mote *m = abpMote(dev, 0x26000107, 10);
    m->radio.rx_delay = 5000000;
    send(dev.dataUp(11, 1, {1}));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return !gApp.empty(); }, 1000));
    int sec = 0;
    int usec = 0;
    ASSERT_EQ(0, evloopTimeoutRemaining(&m->app_gather_timer, &sec, &usec));
    EXPECT_EQ(2, sec); // 2.2 s
    EXPECT_GT(usec, 0);
}

class Join : public Uplink {
  protected:
    void SetUp() override {
        Uplink::SetUp();
        lwNetSettings()->region.receiveDelay1 = 2000000;
        lwNetSettings()->region.rx1DrOffset = 2;
        lwNetSettings()->region.rx2Datarate = 3;
        lwNetSettings()->dlPwr = 14;
    }
    // Sends a join request and returns the device's view of the answer.
    lwdev::JoinAccept join(lwdev::Device &dev, Mote *m, uint16_t nonce) {
        size_t before = gDown.size();
        deliver(lwdev::frameRecord(dev.joinRequest(nonce), -70, 3, 0xCAFE, GW_DR_SF9, 2000000));
        EXPECT_TRUE(settle(m));
        if (gDown.size() != before + 1) {
            return {};
        }
        return dev.openJoinAccept(nstest::phy(gDown.back()), nonce);
    }
};

TEST_F(Join, AcceptOpensAtTheDeviceWithTheSameKeys) {
    lwdev::Device dev;
    Mote *m = otaaMote(dev, 0x0004A30B001C0530ULL);
    lwdev::JoinAccept ja = join(dev, m, 0x0101);
    ASSERT_TRUE(ja.micOk);
    EXPECT_EQ(0x26000001u, ja.devAddr);
    EXPECT_EQ(0x26000001u, m->dev_addr);
    EXPECT_EQ(m, nsMoteFindByAddr(0x26000001));
    EXPECT_EQ(0x13u, ja.netId);
    EXPECT_EQ(0x23, ja.dlSettings);
    EXPECT_EQ(2, ja.rxDelay);
    EXPECT_EQ(16u, ja.cfList.size());
    EXPECT_EQ(dev.nwkSKey, m->nwks_key);
    EXPECT_EQ(dev.appSKey, m->apps_key);
    // The mote schedules with what the accept announced.
    EXPECT_EQ(2000000u, m->radio.rx_delay);
    EXPECT_EQ(2, m->radio.rx1_dr_offset);
    EXPECT_EQ(3, m->radio.rx2_datarate);
    const DownlinkTxRequest &d = gDown.back();
    EXPECT_EQ(868100000u, d.frequency);
    EXPECT_EQ(GW_DR_SF9, d.dataRate); // join accept RX1: offset 0
    EXPECT_EQ(1, d.timed);
    EXPECT_EQ(2000000u + 5000000u, d.timestamp);
    EXPECT_EQ(14, d.power);
    EXPECT_EQ(0xCAFEu, d.gatewayEui);
    ASSERT_EQ(1u, gApp.size());
    EXPECT_EQ(1, gApp[0].join);
    EXPECT_EQ(0, gApp[0].payloadLength);
    EXPECT_EQ(0xCAFEu, gApp[0].receptions[0].gatewayEui);
    EXPECT_EQ(1u, nsStatistics()->join_nb);

    // The session works: an uplink in the new keys reaches the application.
    send(dev.dataUp(1, 2, {0x42}));
    ASSERT_TRUE(settle(m));
    ASSERT_EQ(2u, gApp.size());
    EXPECT_EQ(0x42, gApp[1].payload[0]);

    // A rejoin keeps the address and restarts the counters; a replayed DevNonce is refused.
    lwdev::JoinAccept again = join(dev, m, 0x0102);
    ASSERT_TRUE(again.micOk);
    EXPECT_EQ(0x26000001u, again.devAddr);
    EXPECT_EQ(0u, m->fcnt_up);
    EXPECT_EQ(1u, m->fcnt_down);
    EXPECT_EQ(dev.nwkSKey, m->nwks_key);
    join(dev, m, 0x0101);
    EXPECT_EQ(2u, gDown.size());
    EXPECT_EQ(1u, nsStatistics()->join_reject);
    EXPECT_TRUE(log.contains("devNonce check failed"));
    // No key material in the log, in either hex form.
    for (const auto *key : {&m->nwks_key, &m->apps_key, &m->app_key}) {
        std::string spaced;
        std::string packed;
        char hex[4];
        for (uint8_t b : *key) {
            snprintf(hex, sizeof(hex), "%02x", b);
            spaced += std::string(" ") + hex;
            packed += hex;
        }
        EXPECT_FALSE(log.contains(spaced.substr(0, 24)));
        EXPECT_FALSE(log.contains(packed.substr(0, 16)));
    }
}

TEST_F(Join, AddressesSkipTakenAndWrap) {
    lwdev::Device other;
    abpMote(other, 0x26000001);
    nsNwkAddrCounterSet(0);
    lwdev::Device dev;
    Mote *m = otaaMote(dev, 0x0004A30B001C0531ULL);
    ASSERT_TRUE(join(dev, m, 1).micOk);
    EXPECT_EQ(0x26000002u, m->dev_addr);

    nsNwkAddrCounterSet(0x1FFFFFE);
    lwdev::Device dev2;
    Mote *m2 = otaaMote(dev2, 0x0004A30B001C0532ULL);
    ASSERT_TRUE(join(dev2, m2, 1).micOk);
    EXPECT_EQ(0x26000000u, m2->dev_addr); // wrapped past the "no address" value
}

TEST_F(Join, JoinPreemptsAnUplinkAwaitingItsAnswer) {
    lwdev::Device dev;
    Mote *m = otaaMote(dev, 0x0004A30B001C0533ULL);
    ASSERT_TRUE(join(dev, m, 1).micOk);
    send(dev.dataUp(1, 2, {1}));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gApp.size() == 2; }, 1000));
    ASSERT_TRUE(evloopTimeoutIsRegistered(&m->app_gather_timer));
    ASSERT_TRUE(join(dev, m, 2).micOk);
    EXPECT_TRUE(log.contains("Join start now - Discard unprocessed uplink pkt"));
    EXPECT_FALSE(evloopTimeoutIsRegistered(&m->app_gather_timer));
    EXPECT_TRUE(gDataDownBestGw.empty()); // the pre-empted uplink is not answered
    // A data frame never pre-empts a join being gathered.
    deliver(lwdev::frameRecord(dev.joinRequest(3), -70, 3, 1));
    pump(20);
    send(dev.dataUp(1, 2, {1}));
    ASSERT_TRUE(settle(m));
    EXPECT_TRUE(log.contains("Join in progress ... Discard data frame"));
    EXPECT_EQ(3u, gDown.size());
}

TEST_F(Join, RefusedWithoutAKeyOrASlot) {
    lwdev::Device dev;
    Mote *m = otaaMote(dev, 0x0004A30B001C0534ULL);
    m->app_key.fill(0);
    dev.appKey = m->app_key;
    join(dev, m, 1);
    EXPECT_TRUE(gDown.empty());
    EXPECT_EQ(1u, nsStatistics()->join_reject);

    // An uplink at a data rate the plan cannot answer in RX1: logged, nothing sent.
    m->app_key.fill(0x5C);
    dev.appKey = m->app_key;
    UplinkFrameRecord r = lwdev::frameRecord(dev.joinRequest(2), -70, 3, 1);
    r.bandwidth = GW_BW_500KHZ;
    deliver(r);
    ASSERT_TRUE(settle(m));
    EXPECT_TRUE(gDown.empty());
    EXPECT_TRUE(log.contains("no RX1 join slot"));
    EXPECT_EQ(NS_DEVADDR_NONE, m->dev_addr);
}

TEST_F(Join, AutomaticAdditionWritesUci) {
    ASSERT_TRUE(qwtest::writeFile(dir.file("quenwick"), "config app '7'\n\toption name 'demo'\n"));
    app.auto_add = 1;
    lwdev::Device dev;
    dev.appEui = kAppEui;
    dev.devEui = 0x0004A30B00ABCDEFULL;
    dev.appKey.fill(0x11); // not the application's key
    deliver(lwdev::frameRecord(dev.joinRequest(1), -70, 3, 1));
    pump(300);
    EXPECT_EQ(nullptr, nsMoteFindByEui(dev.devEui));
    EXPECT_EQ(1u, nsStatistics()->join_reject);
    EXPECT_TRUE(log.contains("nsParseJoinReq: unknow mote : 0004a30b00abcdef"));

    dev.appKey = app.app_key;
    deliver(lwdev::frameRecord(dev.joinRequest(2), -70, 3, 1));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return !gDown.empty(); }, 1000));
    Mote *m = nsMoteFindByEui(dev.devEui);
    ASSERT_NE(nullptr, m);
    autoAdded.push_back(dev.devEui);
    ASSERT_TRUE(settle(m));
    const DownlinkTxRequest &d = gDown.back();
    ASSERT_TRUE(dev.openJoinAccept(Bytes(d.payload.begin(), d.payload.begin() + d.size), 2).micOk);
    EXPECT_EQ(&app, m->application);
    EXPECT_TRUE(log.contains("Auto add Mote 0004a30b00abcdef to APP 70b3d57ed0000001"));

    QwUciPackage *pkg = qwUciLoad("quenwick");
    ASSERT_NE(nullptr, pkg);
    QwUciSection *s = qwUciSectionFind(pkg, "device", "0004a30b00abcdef");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("otaa", qwUciOptionGet(s, "mode"));
    EXPECT_STREQ("2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b", qwUciOptionGet(s, "app_key"));
    EXPECT_STREQ("dev-0004a30b00abcdef", qwUciOptionGet(s, "name"));
    EXPECT_STREQ("A", qwUciOptionGet(s, "Class"));
    QwUciSection *a = qwUciSectionFind(pkg, "app", "7");
    ASSERT_EQ(1, qwUciListCount(a, "device"));
    EXPECT_STREQ("0004a30b00abcdef", qwUciListGet(a, "device", 0));
    // The start-up purge keeps the row of a device known only from UCI.
    nsMoteIndexClear();
    EXPECT_TRUE(nsStoredDeviceKnown(dev.devEui, pkg));
    EXPECT_FALSE(nsStoredDeviceKnown(0x1234, pkg));
    nsMoteAdd(m);
    qwUciUnload(pkg);
}

TEST_F(Join, NoAutomaticAdditionWithAZeroKey) {
    app.auto_add = 1;
    app.app_key.fill(0);
    lwdev::Device dev;
    dev.appEui = kAppEui;
    dev.devEui = 0x0004A30B00ABCDF0ULL;
    deliver(lwdev::frameRecord(dev.joinRequest(1), -70, 3, 1));
    pump(300);
    EXPECT_EQ(nullptr, nsMoteFindByEui(dev.devEui));
    EXPECT_TRUE(gDown.empty());
    // An unknown AppEUI is ignored as well.
    dev.appEui = 0x1111;
    deliver(lwdev::frameRecord(dev.joinRequest(1), -70, 3, 1));
    pump(50);
    EXPECT_TRUE(log.contains("unknow mote : 0004a30b00abcdf0"));
}

} // namespace

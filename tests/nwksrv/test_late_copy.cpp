// Copies of an uplink that reach the server after its gather window closed, while the
// application-downlink window is open: they stay with the answered transmission and leave
// nothing running once that window closes.
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsDownlink.h"

#include "tests/nwksrv/nsfixture.h"

#include <vector>

namespace {

using lwdev::Bytes;
using nstest::gDown;

int gAppCount;
int gDataDownCount;
void onApp(Event *) {
    gAppCount++;
}
void dataDownStep(Mote *) {
    gDataDownCount++;
}

class LateCopy : public nstest::UplinkTest {
  protected:
    LateCopy() : UplinkTest(onApp, dataDownStep) {}
    void SetUp() override {
        gAppCount = 0;
        gDataDownCount = 0;
        UplinkTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        mote = abpMote(dev, 0x26000200, 10, 0x11, 0x22);
    }
    static void send(const Bytes &phy, uint64_t gw) {
        nstest::deliver(lwdev::frameRecord(phy, -60, 5, gw));
    }
    int64_t gatherRemainingUs() const {
        int sec = 0, usec = 0;
        if (evloopTimeoutRemaining(&mote->gather_timer, &sec, &usec) != 0) {
            return -1;
        }
        return sec * 1000000LL + usec;
    }

    qwtest::LogCapture log{"nwkSrv=3"};
    Mote *mote = nullptr;
    lwdev::Device dev;
};

TEST_F(LateCopy, AnsweredOnceAndTheNextUplinkGetsAFullWindow) {
    Bytes first = dev.dataUp(11, 1, {1});
    send(first, 1);
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gAppCount == 1; }, 1000));
    ASSERT_TRUE(evloopTimeoutIsRegistered(&mote->app_gather_timer));
    // The copy comes in later in the application window, so its own gather window would
    // close after the application window does.
    qwtest::runLoopFor(50);
    send(first, 2);
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDataDownCount == 1; }, 1000));
    EXPECT_FALSE(evloopTimeoutIsRegistered(&mote->gather_timer));
    EXPECT_EQ(nullptr, mote->best_frame);

    // The next transmission is gathered for the whole window, not what was left of the
    // late copy's.
    send(dev.dataUp(12, 1, {2}), 1);
    ASSERT_TRUE(
        qwtest::runLoopUntil([] { return mdQueueLength(mdEventPriority_Normal) == 0; }, 1000));
    EXPECT_GT(gatherRemainingUs(), (int64_t)NS_GATHER_WINDOW_US - 100000);
    ASSERT_TRUE(qwtest::runLoopUntil(
        [this] {
            return gDataDownCount == 2 && !evloopTimeoutIsRegistered(&mote->gather_timer) &&
                   !evloopTimeoutIsRegistered(&mote->app_gather_timer);
        },
        2000));
    EXPECT_EQ(2, gAppCount);
    EXPECT_EQ(2u, nsStatistics()->uplink_nb);
    EXPECT_EQ(12u, mote->fcnt_up);
    EXPECT_FALSE(log.contains("rx_pkt is NULL")) << log.text();
}

// Gateway A hears a confirmed uplink; gateway B's copy, with the better signal, comes 300 ms
// later, inside the application-downlink window. The ACK goes out in RX1 through A, at A's
// concentrator time, frequency and RF chain: B never saw that timestamp.
TEST_F(LateCopy, LateBetterCopyLeavesTheAnswerWithTheFirstGateway) {
    nsDataDownStepSet(nsProcessDataDown);
    constexpr uint64_t kGwA = 0xAA555A0000000A0AULL;
    constexpr uint64_t kGwB = 0xAA555A0000000B0BULL;
    Bytes up = dev.dataUp(11, 1, {1}, {}, true);
    UplinkFrameRecord a = lwdev::frameRecord(up, -90, 0, kGwA, GW_DR_SF9, 4000000);
    a.frequency = 868300000;
    a.rfChain = 1;
    UplinkFrameRecord b = lwdev::frameRecord(up, -40, 9, kGwB, GW_DR_SF9, 91000000);
    b.frequency = 868300000;
    b.rfChain = 0;
    ASSERT_EQ(0, mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv,
                               &a, sizeof(a)));
    qwtest::runLoopFor(300);
    ASSERT_TRUE(evloopTimeoutIsRegistered(&mote->app_gather_timer));
    ASSERT_EQ(0, mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv,
                               &b, sizeof(b)));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return !gDown.empty(); }, 1000));
    qwtest::runLoopFor(300); // B's own gather window must not answer again
    ASSERT_EQ(1u, gDown.size());
    const DownlinkTxRequest &r = gDown[0];
    EXPECT_EQ(kGwA, r.gatewayEui);
    EXPECT_EQ(1, r.timed);
    EXPECT_EQ(4000000u + 1000000u, r.timestamp);
    EXPECT_EQ(868300000u, r.frequency);
    EXPECT_EQ(1, r.rfChain);
    lwdev::Downlink dl = dev.openDownlink(Bytes(r.payload.begin(), r.payload.begin() + r.size), 1);
    ASSERT_TRUE(dl.micOk);
    EXPECT_TRUE(dl.fctrl & LW_FCTRL_ACK);
    EXPECT_EQ(1, gAppCount);
}

} // namespace

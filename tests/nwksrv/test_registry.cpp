// Mote and application registries; address counter; rate histories.
#include "tests/nwksrv/nsfixture.h"

#include <climits>

namespace {

void gatherCb(void *) {}
void appGatherCb(void *) {}
void fallbackCb(void *) {}

class Registry : public nstest::NsTest {
  protected:
    void SetUp() override {
        NsTest::SetUp();
        nsMoteTimerHandlersSet(gatherCb, appGatherCb, fallbackCb);
    }
    Mote *newMote(uint64_t eui, uint32_t addr = NS_DEVADDR_NONE) {
        Mote *m = NsTest::newMote(eui);
        nsMoteAdd(m);
        if (addr != NS_DEVADDR_NONE) {
            m->dev_addr = addr;
            nsMoteIndexByAddr(m);
        }
        return m;
    }
    qwtest::LogCapture log{"nwkSrv=3,gwManager=3"};
};

TEST_F(Registry, MoteInitDefaults) {
    Mote m{};
    nsMoteInit(&m);
    EXPECT_EQ(NS_DEVADDR_NONE, m.dev_addr);
    EXPECT_EQ(INT32_MIN, m.best_sq);
    EXPECT_EQ(1u, m.fcnt32);
    EXPECT_EQ(1, m.valid_fcnt);
    EXPECT_EQ(nullptr, m.dl_head);
    EXPECT_EQ(&m.dl_head, m.dl_tail);
    EXPECT_EQ(nullptr, m.copies);
    EXPECT_STREQ("nsGatherFrameTimer", m.gather_timer.name);
    EXPECT_STREQ("nsGatherAppDownlinkFrameTimer", m.app_gather_timer.name);
    EXPECT_STREQ("shedule tx fallback timer", m.tx_fallback_timer.name);
    EXPECT_EQ(&gatherCb, m.gather_timer.callback);
    EXPECT_EQ(&appGatherCb, m.app_gather_timer.callback);
    EXPECT_EQ(&fallbackCb, m.tx_fallback_timer.callback);
    EXPECT_EQ(&m, m.tx_fallback_timer.context);
    EXPECT_EQ(869525000u, m.radio.rx2_frequency);
    EXPECT_EQ(0x0007, m.radio.chan_mask[0]);
    EXPECT_EQ(868100000u, m.radio.channels[0].frequency);
    EXPECT_EQ(REGION_NEWCH_NONE, m.radio.pending_newch_index);
    for (float s : m.snr_history) {
        EXPECT_FLOAT_EQ(-30.0f, s);
    }
    EXPECT_EQ(0, m.radio.tx_dr);
    EXPECT_EQ(0, m.radio.tx_power);
    EXPECT_EQ(-1, m.last_uplink.dr);
}

TEST_F(Registry, EuiBucketSharedByTwoMotes) {
    // Low seven bits equal: one bucket.
    Mote *a = newMote(0x70B3D57ED0000005ull);
    Mote *b = newMote(0x70B3D57ED0000085ull);
    Mote *c = newMote(0x0000000000000105ull);
    EXPECT_TRUE(log.contains("Add LoRa Device 70b3d57ed0000085 - hash 5"));
    EXPECT_EQ(a, nsMoteFindByEui(0x70B3D57ED0000005ull));
    EXPECT_EQ(b, nsMoteFindByEui(0x70B3D57ED0000085ull));
    EXPECT_EQ(c, nsMoteFindByEui(0x0000000000000105ull));
    // Same low 32 bits, other high half: a different device.
    EXPECT_EQ(nullptr, nsMoteFindByEui(0x70B3D57FD0000005ull));
    EXPECT_EQ(nullptr, nsMoteFindByEui(0x0000000000000205ull));
    EXPECT_EQ(3u, nsStatistics()->mote_nb);

    // Registering again neither breaks the chain nor counts twice.
    nsMoteAdd(b);
    EXPECT_EQ(3u, nsStatistics()->mote_nb);
    EXPECT_EQ(a, nsMoteFindByEui(0x70B3D57ED0000005ull));
    EXPECT_EQ(b, nsMoteFindByEui(0x70B3D57ED0000085ull));
    EXPECT_EQ(c, nsMoteFindByEui(0x0000000000000105ull));
}

TEST_F(Registry, UnjoinedOtaaMoteOnlyByEui) {
    Mote *m = newMote(0x1122334455667788ull);
    nsMoteIndexByAddr(m); // no address yet: not indexed
    EXPECT_EQ(m, nsMoteFindByEui(0x1122334455667788ull));
    EXPECT_EQ(nullptr, nsMoteFindByAddr(NS_DEVADDR_NONE));
    EXPECT_EQ(nullptr, m->addr_pprev);
}

TEST_F(Registry, AddrIndexComparesAllBitsAndFollowsANewAddress) {
    Mote *a = newMote(1, 0x26000001);
    Mote *b = newMote(2, 0x26000081); // same bucket
    Mote *c = newMote(3, 0x06000101); // same bucket and low bits differ only above
    EXPECT_EQ(a, nsMoteFindByAddr(0x26000001));
    EXPECT_EQ(b, nsMoteFindByAddr(0x26000081));
    EXPECT_EQ(c, nsMoteFindByAddr(0x06000101));
    EXPECT_EQ(nullptr, nsMoteFindByAddr(0x06000001));

    // A new join gives b another address: it leaves the old bucket, the chain stays whole.
    b->dev_addr = 0x26000042;
    nsMoteIndexByAddr(b);
    EXPECT_EQ(nullptr, nsMoteFindByAddr(0x26000081));
    EXPECT_EQ(b, nsMoteFindByAddr(0x26000042));
    EXPECT_EQ(a, nsMoteFindByAddr(0x26000001));
    EXPECT_EQ(c, nsMoteFindByAddr(0x06000101));
    // Indexing twice under the same address does not loop the chain.
    nsMoteIndexByAddr(a);
    nsMoteIndexByAddr(a);
    EXPECT_EQ(a, nsMoteFindByAddr(0x26000001));
    EXPECT_EQ(c, nsMoteFindByAddr(0x06000101));
}

TEST_F(Registry, NwkAddrObserveNeverMovesBackwards) {
    struct Case {
        uint32_t counter, addr, expected;
    } cases[] = {
        {0x00000, 0x01FFFFFF, 0x00000}, // no address
        {0x00040, 0xFFFFFFFF, 0x00040}, // no address, NetID bits set
        {0x00040, 0x00000020, 0x00040},
        {0x00020, 0x00000040, 0x00040},
        {0x20000, 0x00012345, 0x20000}, // a lower value never wins, however large
        {0x00020, 0x00012345, 0x12345},
        {0x00000, 0x06000005, 0x00005}, // NetID bits are not part of the counter
        {0x00005, 0x01FFFFFE, 0x1FFFFFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        nsNwkAddrCounterSet(c.counter);
        lwNwkAddrObserve(c.addr);
        EXPECT_EQ(c.expected, nsNwkAddrCounterGet());
    }
}

TEST_F(Registry, RateHistorySlots) {
    nsStatIntervalSet(0); // refused: the width stays positive
    EXPECT_EQ(NS_STAT_INTERVAL_DEFAULT, nsStatIntervalGet());
    nsStatIntervalSet(60);
    RateHistory h{};
    EXPECT_EQ(0, nsRateHistoryAddAt(&h, 2, 1000030));
    EXPECT_EQ(1000020u, h.start); // rounded down to the width
    EXPECT_EQ(60u, h.width);
    EXPECT_EQ(2, nsRateHistoryAddAt(&h, 3, 1000080)); // exactly one width on: same slot
    EXPECT_EQ(5, h.slots[0]);

    // Three widths on: slots 1 and 2 cleared on the way (stale values from an earlier lap).
    h.slots[1] = 9;
    h.slots[2] = 9;
    h.slots[3] = 9;
    EXPECT_EQ(0, nsRateHistoryAddAt(&h, 1, 1000020 + 3 * 60 + 1));
    EXPECT_EQ(3, h.index);
    EXPECT_EQ(0, h.slots[1]);
    EXPECT_EQ(0, h.slots[2]);
    EXPECT_EQ(1, h.slots[3]);
    EXPECT_EQ(5, h.slots[0]);
    EXPECT_EQ(1000020u + 180, h.start);

    // Wrap from slot 63 to 0.
    h.index = 63;
    h.slots[0] = 7;
    EXPECT_EQ(0, nsRateHistoryAddAt(&h, 4, h.start + 61));
    EXPECT_EQ(0, h.index);
    EXPECT_EQ(4, h.slots[0]);

    // Saturates instead of wrapping.
    h.slots[0] = 65530;
    EXPECT_EQ(65530, nsRateHistoryAddAt(&h, 100, h.start + 1));
    EXPECT_EQ(65535, h.slots[0]);
}

TEST_F(Registry, RateHistoryUntouchedFor64SlotsRestarts) {
    nsStatIntervalSet(10);
    for (uint32_t gap : {64u * 10 + 1, 1000u * 10}) {
        SCOPED_TRACE(gap);
        RateHistory h{};
        nsRateHistoryAddAt(&h, 1, 500);
        h.index = 17;
        h.slots.fill(3);
        uint32_t start = h.start;
        nsRateHistoryAddAt(&h, 2, start + gap);
        EXPECT_EQ(0, h.index);
        EXPECT_EQ(2, h.slots[0]);
        for (size_t i = 1; i < NS_RATE_SLOTS; i++) {
            EXPECT_EQ(0, h.slots[i]) << i;
        }
        EXPECT_EQ(start + gap / 10 * 10, h.start);
    }
}

TEST_F(Registry, ApplicationsNewestFirst) {
    Application a{}, b{}, c{};
    a.id = 1;
    a.app_eui = 0xAAAAull;
    b.id = 2;
    b.app_eui = 0xBBBBull;
    c.id = 1; // same id as a, added later
    c.app_eui = 0xCCCCull;
    nsAppAdd(&a);
    nsAppAdd(&b);
    nsAppAdd(&c);
    nsAppAdd(&c); // listed once
    EXPECT_EQ(&c, nsAppFindById(1));
    EXPECT_EQ(&b, nsAppFindById(2));
    EXPECT_EQ(nullptr, nsAppFindById(3));
    EXPECT_EQ(&a, nsAppFindByEui(0xAAAAull));
    EXPECT_EQ(nullptr, nsAppFindByEui(0xAAABull));
    nsAppListClear();
    EXPECT_EQ(nullptr, nsAppFindById(2));
}

} // namespace

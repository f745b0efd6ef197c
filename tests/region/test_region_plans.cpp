// The eight band plans besides EU868: tables, defaults, channel rules, RX1 derivation, CFList
// and MAC command bytes, and the fixed grids' channel masks.
#include "region/region.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Bandwidth and rate stay 0 for a multi-rate entry. On the channel-list plans the tests expect
// such a channel to come out with range byte 0x50, DR0 to DR5.
BandChannelConfig multi(uint32_t f) {
    return {LORA_MULTI, f, 0, 0};
}
// The last field holds the FSK bit rate in bit/s as a plain number, not a GW_DR code. The
// channel-list tests expect 50000 to be taken where the plan has FSK, and 40000 to be refused.
BandChannelConfig fsk(uint32_t f, uint32_t bps) {
    return {FSK_STD, f, 0, bps};
}
// SF7 at 250 kHz, the codes of DR6 in the AS923, EU433 and RU864 tables. IN865 has no such rate,
// so its tests use this entry to provoke a refusal.
BandChannelConfig std250(uint32_t f) {
    return {LORA_STD, f, GW_BW_250KHZ, GW_DR_SF7};
}
// SF8 at 500 kHz, the codes of the wide uplink rate: DR4 in US915 and DR6 in AU915.
BandChannelConfig std500(uint32_t f) {
    return {LORA_STD, f, GW_BW_500KHZ, GW_DR_SF8};
}

// Takes a reference so that tests can pass a temporary such as add(multi(f)); the temporary lives
// until the call returns. Nothing is reported back here, so tests judge the outcome from the
// band's channels, its mask or the log. A plan must be selected first.
void add(const BandChannelConfig &c) {
    band_add_channel(&c);
}

// Builds a device record on the defaults of the plan selected at the time of the call, so it
// belongs inside the lifetime of a Select. The record is zeroed first, then marked as having no
// NewChannelReq pending, then filled by the plan.
MoteRadio defaultRadio() {
    MoteRadio r{};
    r.pending_newch_index = REGION_NEWCH_NONE;
    regionMoteDefaults(&r);
    return r;
}

uint32_t phy(uint32_t attribute, uint8_t dr = 0, uint8_t downDwell = 0) {
    // A marker value that no expectation in these tests uses, so a request that leaves the output
    // untouched shows up as a mismatch and does not pass as 0.
    uint32_t v = 12345;
    PhyParamRequest req = {attribute, dr, 0, downDwell};
    regionGetPhyParam(&v, &req);
    return v;
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    // Four bytes hold the longest piece: a space, two hex digits and the terminator. The first
    // byte is printed without the space, so the result has no leading blank.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Ties the selected plan to a scope. The plan and its channels are shared state behind the region
// functions, so the reset on entry drops whatever came before, and the reset on exit keeps
// channels added by one case out of the next. Tests that loop over plans build one per iteration.
struct Select {
    explicit Select(const char *name) {
        regionReset();
        // EXPECT and not ASSERT, because the fatal macros of GoogleTest return from the function
        // and cannot be used in a constructor. The body therefore still runs after a failed
        // selection.
        EXPECT_EQ(0, regionSelect(name));
    }
    ~Select() { regionReset(); }
};

// The plans walked by the RX1 sweep. EU868 is included there, although the tables below leave it
// out.
const char *const kPlans[] = {"US915", "AU915", "CN470", "IN865", "AS923",
                              "KR920", "EU433", "RU864", "EU868"};

// ---- tables ----

TEST(RegionPlans, NamesCodesAndNetworkDefaults) {
    // The last three columns are the network-side settings, which differ from what a device
    // assumes by itself. US915, for example, has eirp 0 here but 30 in the device defaults of the
    // next test.
    struct Case {
        const char *name;
        uint8_t code;
        uint32_t rx2f;
        int8_t rx2dr;
        uint8_t up, down, eirp;
    } cases[] = {
        {"US915", REGION_US915, 923300000, 8, 0, 0, 0},
        {"IN865", REGION_IN865, 866550000, 2, 0, 0, 0},
        {"AS923", REGION_AS923, 923200000, 2, 1, 1, 16},
        {"KR920", REGION_KR920, 921900000, 0, 0, 0, 14},
        {"CN470", REGION_CN470, 505300000, 0, 0, 0, 0},
        {"AU915", REGION_AU915, 923300000, 8, 1, 0, 30},
        {"EU433", REGION_EU433, 434665000, 0, 0, 0, 0},
        {"RU864", REGION_RU864, 869100000, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Select sel(c.name);
        EXPECT_EQ(c.code, regionCurrentCode());
        EXPECT_STREQ(c.name, regionCurrentName());
        RegionNetSettings s{};
        regionInitDefaults(&s);
        EXPECT_EQ(1000000u, s.receiveDelay1);
        EXPECT_EQ(0, s.rx1DrOffset);
        EXPECT_EQ(c.rx2f, s.rx2Frequency);
        EXPECT_EQ(c.rx2dr, s.rx2Datarate);
        EXPECT_EQ(c.up, s.upDwellTime);
        EXPECT_EQ(c.down, s.downDwellTime);
        EXPECT_EQ(c.eirp, s.maxEirp);
        // The plan's own RX2 defaults pass its start-up check.
        EXPECT_EQ(0, regionRx2Check(s.rx2Frequency, s.rx2Datarate));
        std::string lower = c.name;
        for (char &ch : lower) {
            ch = (char)tolower(ch);
        }
        // Drops the plan selected above, so the lower-case attempt starts with none selected. The
        // destructor of sel resets once more afterwards, which means regionReset has to tolerate
        // being called twice in a row.
        regionReset();
        // Plan names are matched with their case: "us915" is refused with -1 although "US915" was
        // accepted just before.
        EXPECT_EQ(-1, regionSelect(lower.c_str()));
    }
}

TEST(RegionPlans, DeviceDefaults) {
    struct Case {
        const char *name;
        uint32_t rx2f;
        int8_t rx2dr;
        // blocks counts 16-bit mask words. US915 has 72 channels and needs 5, CN470 has 96 and
        // needs 6, and a channel-list plan fits its 16 entries in 1.
        uint8_t up, down, eirp, blocks;
        std::vector<uint16_t> mask;
        std::vector<uint32_t> channels;
    } cases[] = {
        {"IN865", 866550000, 2, 0, 0, 30, 1, {0x0007}, {865062500, 865402500, 865985000}},
        {"AS923", 923200000, 2, 1, 1, 16, 1, {0x0003}, {923200000, 923400000}},
        {"KR920", 921900000, 0, 0, 0, 14, 1, {0x0007}, {922100000, 922300000, 922500000}},
        {"EU433", 434665000, 0, 0, 0, 12, 1, {0x0007}, {433175000, 433375000, 433575000}},
        {"RU864", 869100000, 0, 0, 0, 16, 1, {0x0003}, {868900000, 869100000}},
        // 72 channels: block 4 holds channels 64-71 only.
        {"US915", 923300000, 8, 0, 0, 30, 5, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x00FF}, {}},
        {"AU915", 923300000, 8, 1, 0, 30, 5, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x00FF}, {}},
        {"CN470", 505300000, 0, 0, 0, 20, 6, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Select sel(c.name);
        MoteRadio r = defaultRadio();
        EXPECT_EQ(1000000u, r.rx_delay);
        EXPECT_EQ(0, r.rx1_dr_offset);
        EXPECT_EQ(c.rx2f, r.rx2_frequency);
        EXPECT_EQ(c.rx2dr, r.rx2_datarate);
        EXPECT_EQ(c.up, r.up_dwell);
        EXPECT_EQ(c.down, r.down_dwell);
        EXPECT_EQ(c.eirp, r.max_eirp);
        EXPECT_EQ(c.blocks, r.mask_blocks);
        for (size_t k = 0; k < REGION_MASK_BLOCKS; k++) {
            // Blocks beyond the listed ones must be zero, not merely unused, because other tests
            // compare whole masks and whole records.
            EXPECT_EQ(k < c.mask.size() ? c.mask[k] : 0, r.chan_mask[k]) << "block " << k;
        }
        for (size_t i = 0; i < REGION_DEVICE_CHANNELS; i++) {
            // Entries after the plan's defaults must have frequency 0, which is the mark of a free
            // slot. For the grid plans the list is empty, so the whole device table has to be
            // free.
            uint32_t f = i < c.channels.size() ? c.channels[i] : 0;
            EXPECT_EQ(f, r.channels[i].frequency) << "entry " << i;
            if (f) {
                // The range byte holds the highest data rate in the upper four bits and the lowest
                // in the lower four: 0x50 is DR0 to DR5, 0x66 is DR6 alone and 0x77 is DR7 alone.
                EXPECT_EQ(0x50, r.channels[i].drRange);
                EXPECT_EQ(0, r.channels[i].subBand);
            }
        }
        // The band starts with the same channels (channel lists) or an empty mask (grids).
        for (size_t k = 0; k < REGION_MASK_BLOCKS; k++) {
            // An empty channel list marks a grid plan. There the device starts with its whole grid
            // on while the band has nothing enabled until channels are added, so the two masks
            // differ from the start.
            EXPECT_EQ(c.channels.empty() ? 0 : k == 0 ? c.mask[0] : 0, regionBandMask(k));
        }
    }
}

// Every entry of every data-rate table, by its codes; "none" entries match nothing.
TEST(RegionPlans, DataRateTables) {
    const uint8_t L = GW_MODU_LORA;
    struct Entry {
        int dr;
        uint8_t mod, bw;
        uint32_t rate;
    };
    const std::vector<Entry> eu = {
        {0, L, GW_BW_125KHZ, GW_DR_SF12}, {1, L, GW_BW_125KHZ, GW_DR_SF11},
        {2, L, GW_BW_125KHZ, GW_DR_SF10}, {3, L, GW_BW_125KHZ, GW_DR_SF9},
        {4, L, GW_BW_125KHZ, GW_DR_SF8},  {5, L, GW_BW_125KHZ, GW_DR_SF7},
    };
    std::vector<Entry> full = eu;
    full.push_back({6, L, GW_BW_250KHZ, GW_DR_SF7});
    // FSK has no bandwidth code, so the entry carries GW_BW_INVALID and its rate is the bit rate
    // itself.
    full.push_back({7, GW_MODU_FSK, GW_BW_INVALID, 50000});
    std::vector<Entry> in865 = eu;
    // IN865 jumps from DR5 to DR7, so it gets the FSK entry without the 250 kHz one.
    in865.push_back({7, GW_MODU_FSK, GW_BW_INVALID, 50000});
    std::vector<Entry> down500 = {
        {8, L, GW_BW_500KHZ, GW_DR_SF12},  {9, L, GW_BW_500KHZ, GW_DR_SF11},
        {10, L, GW_BW_500KHZ, GW_DR_SF10}, {11, L, GW_BW_500KHZ, GW_DR_SF9},
        {13, L, GW_BW_500KHZ, GW_DR_SF7}, // DR12 has the codes of an uplink rate
    };
    // DR4 here has the codes SF8 at 500 kHz, which DR12 shares. A lookup by codes can give one
    // answer, and the uplink rate is the one expected.
    std::vector<Entry> us = {
        {0, L, GW_BW_125KHZ, GW_DR_SF10}, {1, L, GW_BW_125KHZ, GW_DR_SF9},
        {2, L, GW_BW_125KHZ, GW_DR_SF8},  {3, L, GW_BW_125KHZ, GW_DR_SF7},
        {4, L, GW_BW_500KHZ, GW_DR_SF8},
    };
    us.insert(us.end(), down500.begin(), down500.end());
    std::vector<Entry> au = eu;
    // In AU915 the shared SF8 at 500 kHz codes must resolve to DR6, again the uplink rate and not
    // DR12.
    au.push_back({6, L, GW_BW_500KHZ, GW_DR_SF8});
    au.insert(au.end(), down500.begin(), down500.end());
    struct Case {
        const char *name;
        std::vector<Entry> entries;
    } cases[] = {{"IN865", in865}, {"AS923", full}, {"EU433", full}, {"RU864", full},
                 {"KR920", eu},    {"CN470", eu},   {"US915", us},   {"AU915", au}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Select sel(c.name);
        for (const Entry &e : c.entries) {
            // The lookup takes modulation, rate, bandwidth, while Entry stores the bandwidth
            // before the rate. Swapping the last two arguments would still compile.
            EXPECT_EQ(e.dr, band_GetDataRateByPhyDr(e.mod, e.rate, e.bw)) << "DR" << e.dr;
        }
        // Codes no entry carries.
        EXPECT_EQ(-1, band_GetDataRateByPhyDr(L, GW_DR_SF7, GW_BW_62K5));
        EXPECT_EQ(-1, band_GetDataRateByPhyDr(0, 0, 0));
        // Six entries means the plan has the plain DR0 to DR5 table and nothing more, which holds
        // for KR920 and CN470. Those must reject both the 250 kHz and the FSK codes. A table that
        // grows or shrinks silently drops out of this check.
        if (c.entries.size() == 6) {
            EXPECT_EQ(-1, band_GetDataRateByPhyDr(L, GW_DR_SF7, GW_BW_250KHZ));
            EXPECT_EQ(-1, band_GetDataRateByPhyDr(GW_MODU_FSK, 50000, GW_BW_INVALID));
        }
    }
    Select sel("IN865");
    // IN865 has seven entries and so misses the size test above; its absent DR6 is checked here.
    EXPECT_EQ(-1, band_GetDataRateByPhyDr(L, GW_DR_SF7, GW_BW_250KHZ)); // no DR6
}

TEST(RegionPlans, PhyParams) {
    struct Case {
        const char *name;
        // weakest is a power index, and a larger index means less power: index 0 is both the
        // default and the strongest setting, while 10 or 7 is the lowest step the plan allows.
        uint32_t maxAdr, weakest;
        std::vector<uint32_t> payload;      // DR0.. with downlink dwell 0
        // When given, this list must be as long as payload, because the loop indexes both by the
        // length of payload. AU915 DR2 shows the difference: 51 bytes without downlink dwell, 11
        // with it, and DR0 drops from 51 to 0.
        std::vector<uint32_t> payloadDwell; // empty: the same
    } cases[] = {
        // ADR stops below undefined rates: AU915 DR7 is undefined, DR8+ downlink-only; IN865
        // has no DR6. 1.0.2rB power indices end at 10 in US915 and AU915.
        {"US915", 4, 10, {11, 53, 125, 242, 242, 0, 0, 0, 53, 129, 242, 242, 242, 242, 0, 0}, {}},
        {"AU915",
         6,
         10,
         {51, 51, 51, 115, 242, 242, 242, 0, 53, 129, 242, 242, 242, 242, 0, 0},
         {0, 0, 11, 53, 125, 242, 242, 0, 53, 129, 242, 242, 242, 242, 0, 0}},
        {"IN865", 5, 10, {51, 51, 51, 115, 242, 242, 0, 242, 0}, {}},
        {"AS923",
         7,
         7,
         {51, 51, 51, 115, 242, 242, 242, 242, 0},
         {0, 0, 11, 53, 125, 242, 242, 242, 0}},
        {"KR920", 5, 7, {51, 51, 51, 115, 242, 242, 0, 0}, {}},
        {"CN470", 5, 7, {51, 51, 51, 115, 222, 222, 0, 0}, {}},
        {"EU433", 7, 5, {51, 51, 51, 115, 242, 242, 242, 242, 0}, {}},
        {"RU864", 7, 7, {51, 51, 51, 115, 242, 242, 242, 242, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Select sel(c.name);
        EXPECT_EQ(c.maxAdr, phy(PHY_MAX_ADR_DR));
        EXPECT_EQ(c.weakest, phy(PHY_MIN_TX_POWER));
        EXPECT_EQ(0u, phy(PHY_DEF_TX_DR));
        EXPECT_EQ(0u, phy(PHY_DEF_TX_POWER));
        EXPECT_EQ(0u, phy(PHY_MAX_TX_POWER));
        // An empty dwell list stands for a plan whose payload limits ignore the flag, so the same
        // numbers are then expected for both dwell values.
        const std::vector<uint32_t> &dwell = c.payloadDwell.empty() ? c.payload : c.payloadDwell;
        for (size_t dr = 0; dr < c.payload.size(); dr++) {
            EXPECT_EQ(c.payload[dr], phy(PHY_MAX_PAYLOAD, (uint8_t)dr, 0)) << "DR" << dr;
            EXPECT_EQ(dwell[dr], phy(PHY_MAX_PAYLOAD, (uint8_t)dr, 1)) << "DR" << dr << " dwell";
        }
    }
}

// ---- channel lists ----

TEST(RegionPlans, ChannelListAddRules) {
    struct Case {
        const char *plan;
        const char *what;
        BandChannelConfig config;
        // The expected byte uses the same packing as drRange, highest rate in the upper half. It
        // is an int so that -1 can stand beside the byte values.
        int range;           // range byte of the new entry, -1: nothing added
        const char *logLine; // nullptr: nothing logged
    } cases[] = {
        {"IN865", "multi", multi(865500000), 0x50,
         "in865_band_add_channel : Add Channel 865500000 DR0 - DR5"},
        {"IN865", "FSK 50 kbit/s", fsk(866000000, 50000), 0x77, "Add Channel 866000000 DR7"},
        {"IN865", "FSK other rate", fsk(866000000, 40000), -1,
         "in865_band_add_channel : Add Channel 866000000 ERR"},
        {"IN865", "single rate", std250(866000000), -1, "Add Channel 866000000 ERR"},
        {"IN865", "below", multi(864999999), -1,
         "in865_band_add_channel: frequency 864999999 out of range"},
        {"IN865", "above", multi(867000001), -1, "out of range"},
        {"AS923", "multi", multi(923600000), 0x50,
         "as923_band_add_channel : Add Channel 923600000 DR0 - DR5"},
        {"AS923", "250 kHz", std250(923800000), 0x66, "Add Channel 923800000 DR6"},
        {"AS923", "FSK", fsk(924000000, 50000), 0x77, "Add Channel 924000000 DR7"},
        {"AS923", "125 kHz single rate", {LORA_STD, 923800000, GW_BW_125KHZ, GW_DR_SF7}, -1, "ERR"},
        {"AS923", "out of band", multi(914900000), -1,
         "as923_band_add_channel: frequency 914900000 out of range"},
        {"KR920", "on the raster", multi(922700000), 0x50,
         "kr920_band_add_channel : Add Channel 922700000 DR0 - DR5"},
        {"KR920", "off the raster", multi(921000000), -1,
         "kr920_band_add_channel: frequency 921000000 out of range"},
        {"KR920", "above", multi(923500000), -1, "out of range"},
        {"KR920", "FSK", fsk(922700000, 50000), -1,
         "kr920_band_add_channel : Add Channel 922700000 ERR"},
        {"KR920", "default channel as another kind", fsk(922100000, 50000), -1, nullptr},
        // Devices refuse channels outside 433.175-434.665 MHz: a channel there would be sent
        // over and over.
        {"EU433", "inside", multi(434000000), 0x50,
         "eu433_band_add_channel : Add Channel 434000000 DR0 - DR5"},
        {"EU433", "below the band", multi(433000000), -1,
         "eu433_band_add_channel: frequency 433000000 out of range"},
        {"EU433", "above the band", multi(434700000), -1, "out of range"},
        {"RU864", "inside", multi(864100000), 0x50,
         "ru864_band_add_channel : Add Channel 864100000 DR0 - DR5"},
        {"RU864", "outside", multi(870000000), -1, nullptr},
        {"RU864", "default again", multi(868900000), -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " " + c.what);
        Select sel(c.plan);
        // Created after the plan is selected, so the cases that expect an empty log are about what
        // adding the channel writes, not about the selection.
        qwtest::LogCapture log("nwkSrv=3");
        size_t n = 0;
        // The pointer is kept across add() and read again afterwards, so the test relies on it
        // pointing to the live table and not to a snapshot.
        const BandChannel *band = regionBandChannels(&n);
        ASSERT_EQ(16u, n);
        // Counts the plan's default channels. The table is filled from the front, so this is also
        // the slot where an accepted channel must land: index 3 for KR920, index 2 for AS923.
        size_t before = 0;
        while (before < n && band[before].frequency) {
            before++;
        }
        add(c.config);
        if (c.range < 0) {
            // A refused channel must leave the first free slot free. This also covers repeating a
            // default channel, which adds no second entry.
            EXPECT_EQ(0u, band[before].frequency);
        } else {
            EXPECT_EQ(c.config.frequency, band[before].frequency);
            EXPECT_EQ(c.range, band[before].drRange);
            EXPECT_EQ(0, band[before].subBand);
            // Adding a channel must also enable it. A KR920 channel in slot 3 sets bit 0x0008.
            EXPECT_TRUE(regionBandMask(0) & (1u << before));
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
    }
}

TEST(RegionPlans, CfListAs923Bytes) {
    Select sel("AS923");
    add(multi(923600000));
    MoteRadio r = defaultRadio();
    // One byte longer than a CFList. The 0xAA fill lets the last byte show that exactly 16 bytes
    // were written.
    uint8_t buf[17];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(buf + 16, regionBuildCfList(buf, &r));
    // Frequencies travel in units of 100 Hz, lowest byte first: 923600000 / 100 = 9236000 =
    // 0x8CEE20, giving 20 EE 8C. The four unused entries and the final byte are zero.
    EXPECT_EQ("20 EE 8C 00 00 00 00 00 00 00 00 00 00 00 00 00", hex(buf, 16));
    EXPECT_EQ(0xAA, buf[16]);
    // Building the list also updates the device record. AS923 starts with channels 0 and 1, mask
    // 0x0003, and the new channel in slot 2 makes it 0x0007.
    EXPECT_EQ(0x0007, r.chan_mask[0]);
    EXPECT_EQ(923600000u, r.channels[2].frequency);
    // The device now has what the band has: no NewChannelReq.
    MacCommand cmd{};
    EXPECT_EQ(0, channel_sync(&r, &cmd));
}

TEST(RegionPlans, CfListOfEachChannelListPlan) {
    struct Case {
        const char *plan;
        std::vector<uint32_t> configured;
        // The number of default channels, and so the device slot of the first CFList entry. The
        // defaults themselves are not put in the list, since the device already has them.
        size_t first;
    } cases[] = {
        {"IN865", {865200000, 865400000, 865600000, 865800000, 866000000, 866200000}, 3},
        {"KR920", {922700000, 922900000, 923100000, 923300000, 920900000, 921100000}, 3},
        {"EU433", {433775000, 433975000, 434175000, 434375000, 434575000, 434665000}, 3},
        {"RU864", {864100000, 864300000, 864500000, 864700000, 864900000, 866000000}, 2},
        {"AS923", {922000000, 922200000, 922400000, 922600000, 922800000, 923000000}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plan);
        Select sel(c.plan);
        for (uint32_t f : c.configured) {
            add(multi(f));
        }
        MoteRadio r = defaultRadio();
        uint8_t buf[16];
        regionBuildCfList(buf, &r);
        // The list has room for five frequencies, although six were configured. They must appear
        // in the order in which they were added, both in the bytes and in the device's slots.
        for (size_t i = 0; i < 5; i++) {
            uint32_t f = c.configured[i] / 100;
            EXPECT_EQ(f & 0xFF, buf[3 * i]);
            EXPECT_EQ((f >> 8) & 0xFF, buf[3 * i + 1]);
            EXPECT_EQ(f >> 16, buf[3 * i + 2]);
            EXPECT_EQ(c.configured[i], r.channels[c.first + i].frequency);
        }
        EXPECT_EQ(0, buf[15]);
        // All slots up to the last CFList entry are on: with 3 defaults (1 << 8) - 1 = 0x00FF,
        // with 2 it is 0x007F.
        EXPECT_EQ((1u << (c.first + 5)) - 1, r.chan_mask[0]);
        // The sixth channel is left to NewChannelReq.
        MacCommand cmd{};
        // ASSERT, because the command bytes mean nothing if no command was built. The command byte
        // 7 is NewChannelReq, and the index after it is the slot following the five sent channels:
        // 8 with 3 defaults, 7 with 2.
        ASSERT_EQ(1, channel_sync(&r, &cmd));
        EXPECT_EQ(7, cmd.bytes[0]);
        EXPECT_EQ(c.first + 5, cmd.bytes[1]);
    }
}

TEST(RegionPlans, NewChannelReqKr920Bytes) {
    Select sel("KR920");
    qwtest::LogCapture log("nwkSrv=3");
    add(multi(922700000));
    MoteRadio r = defaultRadio();
    MacCommand cmd{};
    ASSERT_EQ(1, channel_sync(&r, &cmd));
    // 07 is the command and 03 the slot after the three defaults. F8 CA 8C is 922700000 / 100 =
    // 9227000 = 0x8CCAF8, lowest byte first, and 50 is the range DR0 to DR5.
    EXPECT_EQ("07 03 F8 CA 8C 50", hex(cmd.bytes.data(), cmd.length));
    // The logged mask is the device's, still without the new channel. The band's own mask already
    // has bit 3 set at this point.
    EXPECT_TRUE(log.contains("kr920_channel_sync: ChanMask 0007"));
    EXPECT_TRUE(
        log.contains("kr920_channel_sync: NewChannelReq - 3 Freq 922700000 , Dr_Min 0, Dr_Max 5"));
}

TEST(RegionPlans, TxParamSetupReqBytes) {
    struct Case {
        // After the command byte 09, bit 5 is downlink dwell, bit 4 uplink dwell and the low four
        // bits are the coded EIRP. AS923 sends 0x35: both dwell flags and code 5, 16 dBm. AU915
        // sends 0x1D: uplink dwell alone and code 13, 30 dBm.
        const char *plan;
        const char *bytes; // nullptr: the plan sends none
    } cases[] = {{"AS923", "09 35"}, {"AU915", "09 1D"}, {"US915", nullptr}, {"KR920", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plan);
        Select sel(c.plan);
        RegionNetSettings s{};
        regionInitDefaults(&s);
        // A zeroed record disagrees with the settings of AS923 and AU915 on dwell and EIRP, which
        // is what makes a command necessary.
        MoteRadio r{};
        MacCommand cmd{};
        if (!c.bytes) {
            EXPECT_EQ(0, regionTxParamSetup(&r, &s, &cmd));
            continue;
        }
        ASSERT_EQ(1, regionTxParamSetup(&r, &s, &cmd));
        EXPECT_EQ(c.bytes, hex(cmd.bytes.data(), cmd.length));
        // A device on the plan's defaults is in line already.
        r = defaultRadio();
        EXPECT_EQ(0, regionTxParamSetup(&r, &s, &cmd));
    }
}

// ---- RX1 ----

TEST(RegionPlans, Rx1DerivedByHand) {
    // A result of 0 means the slot was filled, 1 that it was refused; freq and dr are ignored for
    // a refusal. First US915 row: (903.7 - 902.3) / 0.2 is channel 7, so 923.3 + 7 * 0.6 = 927.5
    // MHz. Its rate is 10 + DR - offset, held within 8 to 13: DR3 at offset 0 gives 13, and DR0 at
    // offset 3 gives 7, raised to 8. AU915 starts from 8 instead of 10.
    struct Case {
        const char *plan;
        uint32_t upFreq;
        int8_t upDr;
        uint8_t offset;
        uint8_t downDwell;
        int result;
        uint32_t freq;
        int8_t dr;
    } cases[] = {
        // US915/AU915: 923.3 + 0.6 (ch mod 8) MHz.
        {"US915", 903700000, 3, 0, 0, 0, 927500000, 13}, // grid channel 7
        {"US915", 902300000, 0, 0, 0, 0, 923300000, 10},
        {"US915", 904100000, 0, 3, 0, 0, 923900000, 8},  // channel 9
        {"US915", 903000000, 4, 3, 0, 0, 923300000, 11}, // 500 kHz channel 64
        {"US915", 914900000, 2, 1, 0, 0, 927500000, 11}, // channel 63
        {"US915", 902400000, 0, 0, 0, 1, 0, 0},          // off the grid
        {"US915", 902300000, 8, 0, 0, 1, 0, 0},          // SF12BW500 is downlink-only DR8
        {"US915", 902300000, 0, 4, 0, 1, 0, 0},          // no such column
        {"AU915", 917500000, 6, 0, 0, 0, 923900000, 13}, // 500 kHz channel 65
        {"AU915", 917400000, 5, 0, 0, 0, 925100000, 13}, // channel 11
        {"AU915", 915900000, 6, 5, 0, 0, 923300000, 9},
        {"AU915", 915200000, 0, 5, 0, 0, 923300000, 8},
        {"AU915", 915200000, 0, 6, 0, 1, 0, 0},
        {"AU915", 915200000, 7, 0, 0, 1, 0, 0},
        // CN470: 500.3 + 0.2 (ch mod 48) MHz.
        {"CN470", 479900000, 5, 0, 0, 0, 500300000, 5}, // channel 48
        {"CN470", 480300000, 5, 2, 0, 0, 500700000, 3}, // channel 50
        {"CN470", 470300000, 0, 3, 0, 0, 500300000, 0},
        {"CN470", 489300000, 2, 0, 0, 0, 509700000, 2}, // channel 95
        // AS923: min(5, max(MinDR, DR - e)), e = 0..5, -1, -2; MinDR 2 with downlink dwell.
        {"AS923", 923200000, 2, 1, 1, 0, 923200000, 2},
        {"AS923", 923200000, 2, 1, 0, 0, 923200000, 1},
        {"AS923", 923200000, 5, 6, 0, 0, 923200000, 5},
        {"AS923", 923200000, 4, 7, 0, 0, 923200000, 5},
        {"AS923", 923200000, 3, 6, 0, 0, 923200000, 4},
        {"AS923", 923200000, 7, 0, 0, 0, 923200000, 5},
        {"AS923", 923200000, 6, 1, 0, 0, 923200000, 5},
        {"AS923", 923200000, 5, 5, 1, 0, 923200000, 2},
        // IN865: the same rule; an FSK uplink stays FSK at offsets 0, 6, 7.
        {"IN865", 865062500, 7, 1, 0, 0, 865062500, 5},
        {"IN865", 865062500, 7, 0, 0, 0, 865062500, 7},
        {"IN865", 865062500, 7, 3, 0, 0, 865062500, 4},
        {"IN865", 865062500, 5, 7, 0, 0, 865062500, 5},
        {"IN865", 865062500, 0, 6, 0, 0, 865062500, 1},
        // KR920: lowered to 5.
        {"KR920", 922100000, 5, 0, 0, 0, 922100000, 5},
        {"KR920", 922100000, 2, 3, 0, 0, 922100000, 0},
        {"KR920", 922100000, 6, 0, 0, 1, 0, 0}, // no DR6 in KR920
        {"EU433", 433375000, 7, 0, 0, 0, 433375000, 7},
        {"RU864", 869100000, 4, 2, 0, 0, 869100000, 2},
        {"RU864", 869300000, 4, 2, 0, 1, 0, 0}, // not a band channel
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " " + std::to_string(c.upFreq) + " DR" +
                     std::to_string(c.upDr) + " offset " + std::to_string(c.offset));
        Select sel(c.plan);
        MoteRadio r = defaultRadio();
        r.rx1_dr_offset = c.offset;
        // Overrides the plan's default, which is 1 for AS923. In its rows, DR2 at offset 1 gives
        // DR2 with dwell, because of the minimum, and DR1 without.
        r.down_dwell = c.downDwell;
        UplinkRadioInfo up{};
        up.frequency = c.upFreq;
        up.dr = c.upDr;
        TxSlotConfig out{};
        // Stops at the first wrong result, since the fields of out are worth comparing only when
        // the slot was filled as expected.
        ASSERT_EQ(c.result, GetTxConfig(&out, &r, &up, TX_SLOT_RX1));
        if (c.result == 0) {
            EXPECT_EQ(c.freq, out.frequency);
            EXPECT_EQ(c.dr, out.dr);
            // The delay comes from the device record, whose default rx_delay is the same 1000000.
            EXPECT_EQ(1000000u, out.delay);
        }
    }
}

// Every plan, uplink DR -1..15, offset 0..7, both dwell flags: RX1 answers a rate the plan can
// send on a frequency in its band, or refuses; RX2 and class C use the device's settings.
TEST(RegionPlans, Rx1SweepNeverLeavesATable) {
    // Level 0 keeps the many expected refusals of the sweep out of the output.
    qwtest::LogCapture log("nwkSrv=0");
    for (const char *name : kPlans) {
        SCOPED_TRACE(name);
        Select sel(name);
        size_t n = 0;
        const BandChannel *band = regionBandChannels(&n);
        std::vector<uint32_t> freqs;
        for (size_t i = 0; i < n; i++) {
            if (band[i].frequency) {
                freqs.push_back(band[i].frequency);
            }
        }
        // A frequency outside the plans' bands, so the sweep also covers an uplink that matches no
        // channel.
        freqs.push_back(100000000);
        for (uint32_t f : freqs) {
            // Runs past both ends of the uplink rates on purpose. With 17 rates, 8 offsets and 2
            // dwell flags, 272 combinations are tried for each frequency.
            for (int dr = -1; dr <= 15; dr++) {
                for (int off = 0; off <= 7; off++) {
                    for (int dwell = 0; dwell <= 1; dwell++) {
                        MoteRadio r = defaultRadio();
                        r.rx1_dr_offset = (uint8_t)off;
                        r.down_dwell = (uint8_t)dwell;
                        UplinkRadioInfo up{};
                        up.frequency = f;
                        up.dr = (int8_t)dr;
                        TxSlotConfig out{};
                        int res = GetTxConfig(&out, &r, &up, TX_SLOT_RX1);
                        bool table = std::string(name) == "US915" || std::string(name) == "AU915";
                        // US915 defines offsets 0 to 3 and AU915 0 to 5, and a larger one must be
                        // refused there. For the remaining plans the sweep does not insist on a
                        // refusal, but an answer still has to pass the checks below.
                        if (table && off > regionRx1OffsetMax()) {
                            ASSERT_EQ(1, res) << "offset " << off;
                        }
                        // A refusal is an acceptable outcome here. What may not happen is an
                        // answer with an unusable rate or frequency.
                        if (res != 0) {
                            continue;
                        }
                        // An answer is allowed only for a rate that the plan accepts on the
                        // uplink, so the values -1 and 15 must have been refused before this
                        // point.
                        ASSERT_TRUE(regionUplinkDr(dr)) << "DR" << dr;
                        ASSERT_NE(0, out.modulation) << "DR" << dr << " offset " << off;
                        // A rate the plan may send downlinks at, in its downlink band.
                        ASSERT_EQ(0, regionRx2Check(out.frequency, out.dr))
                            << out.frequency << " DR" << (int)out.dr;
                    }
                }
            }
        }
    }
}

// ---- fixed grids ----

TEST(RegionPlans, GridAddChannelRules) {
    struct Case {
        const char *plan;
        BandChannelConfig config;
        // Block and bit come from the channel number: number / 16 and number % 16. AU915 channel
        // 11 is bit 0x0800 of block 0, channel 65 is bit 0x0002 of block 4, and CN470 channel 95
        // is bit 0x8000 of block 5. In the refused rows the mask is 0, so the block must stay
        // empty.
        int block;
        uint16_t mask;
        const char *logLine;
    } cases[] = {
        {"US915", multi(902300000), 0, 0x0001,
         "us915_band_add_channel : Enable Channel 0 - 902300000; ChannelsMask[0] = 0001"},
        {"US915", multi(903900000), 0, 0x0100,
         "Enable Channel 8 - 903900000; ChannelsMask[0] = 0100"},
        {"US915", std500(904600000), 4, 0x0002,
         "Enable Channel 65 - 904600000; ChannelsMask[4] = 0002"},
        {"US915", multi(902400000), 0, 0,
         "us915_band_add_channel : Invalid Channel Freq 902400000"},
        {"US915", std500(902300000), 0, 0,
         "us915_band_add_channel : Channel 0 - 902300000 Modem Error"},
        {"US915", multi(903000000), 4, 0,
         "us915_band_add_channel : Channel 64 - 903000000 BW / SF Error"},
        {"US915", {LORA_STD, 903000000, GW_BW_500KHZ, GW_DR_SF7}, 4, 0, "BW / SF Error"},
        {"AU915", multi(917400000), 0, 0x0800,
         "au915_band_add_channel : Enable Channel 11 - 917400000; ChannelsMask[0] = 0800"},
        {"AU915", std500(917500000), 4, 0x0002,
         "Enable Channel 65 - 917500000; ChannelsMask[4] = 0002"},
        {"AU915", std500(915900000), 4, 0x0001, "Enable Channel 64 - 915900000"},
        {"CN470", multi(489300000), 5, 0x8000,
         "cn470_band_add_channel: Add Channel 489300000 DR_0 ~ DR_5"},
        {"CN470", fsk(470300000, 50000), 0, 0, nullptr},
        {"CN470", multi(470400000), 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " " + std::to_string(c.config.frequency));
        Select sel(c.plan);
        qwtest::LogCapture log("nwkSrv=3");
        add(c.config);
        EXPECT_EQ(c.mask, regionBandMask((size_t)c.block));
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
    }
}

TEST(RegionPlans, GridJoinAcceptHasNoCfList) {
    for (const char *name : {"US915", "AU915", "CN470"}) {
        SCOPED_TRACE(name);
        Select sel(name);
        // The first letter picks channel 0 of the plan: C for CN470, U for US915, otherwise AU915.
        // One enabled channel makes sure that the missing CFList is not just due to an empty band.
        add(multi(name[0] == 'C' ? 470300000 : name[0] == 'U' ? 902300000 : 915200000));
        MoteRadio r = defaultRadio();
        const MoteRadio before = r;
        uint8_t buf[16];
        std::memset(buf, 0xAA, sizeof buf);
        // The returned pointer is the end of what was written, so getting buf back means zero
        // bytes. Compare the channel-list plans, which return buf + 16.
        EXPECT_EQ(buf, regionBuildCfList(buf, &r));
        EXPECT_EQ(0xAA, buf[0]);
        // Compares the whole record, so a change to any field is noticed, not just one to the
        // channel table or mask.
        EXPECT_EQ(0, std::memcmp(&r, &before, sizeof r));
        MacCommand cmd{};
        // Grid channels have fixed frequencies, so there is no NewChannelReq either; differences
        // are settled through the channel mask.
        EXPECT_EQ(0, channel_sync(&r, &cmd));
    }
}

// Writes the plan as "cntl:mask" pairs in sending order, so one string comparison checks count,
// order and values. An empty plan becomes the empty string, which is how a case says that nothing
// is to be sent.
std::string planText(const RegionMaskBlock *b, size_t n) {
    std::string s;
    char buf[16];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%s%u:%04X", i ? " " : "", b[i].cntl, b[i].mask);
        s += buf;
    }
    return s;
}

// The whole mask in one contiguous block, the shortest way: US915/AU915 ChMaskCntl 7 (all 125
// kHz channels off, ChMask for the 500 kHz ones) and the 125 kHz blocks that carry channels.
TEST(RegionPlans, GridMaskPlan) {
    // In the first long US915 case 903.9 to 905.3 MHz are channels 8 to 15, mask FF00, and 904.6
    // MHz is channel 65, bit 1 of the 500 kHz block. The plan is "7:0002 0:FF00". The order
    // matters: control 7 switches off all 125 kHz channels, so sent last it would undo block 0.
    // CN470 has no such shortcut here and lists all six blocks.
    struct Case {
        const char *plan;
        std::vector<BandChannelConfig> channels;
        std::vector<uint16_t> device; // empty: defaults
        const char *expected;         // "" : nothing to send
    } cases[] = {
        {"US915", {}, {}, ""}, // no channel: never a mask without one
        {"US915",
         {multi(903900000), multi(904100000), multi(904300000), multi(904500000), multi(904700000),
          multi(904900000), multi(905100000), multi(905300000), std500(904600000)},
         {},
         "7:0002 0:FF00"},
        {"US915",
         {multi(902300000), multi(902500000), multi(902700000), multi(902900000), multi(903100000),
          multi(903300000), multi(903500000), multi(903700000)},
         {},
         "7:0000 0:00FF"},
        // Only block 0 differs: sent directly.
        {"US915", {multi(902300000)}, {0x0003, 0, 0, 0, 0}, "0:0001"},
        {"AU915", {multi(915200000)}, {}, "7:0000 0:0001"},
        {"CN470", {multi(470300000)}, {}, "0:0001 1:0000 2:0000 3:0000 4:0000 5:0000"},
        {"CN470", {multi(470300000)}, {0x0003, 0, 0, 0, 0, 0}, "0:0001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " " + c.expected);
        Select sel(c.plan);
        qwtest::LogCapture log("nwkSrv=0");
        for (const BandChannelConfig &cfg : c.channels) {
            add(cfg);
        }
        MoteRadio r = defaultRadio();
        for (size_t k = 0; k < c.device.size(); k++) {
            // Overwrites the defaults block by block. With {0x0003, 0, 0, 0, 0} the device differs
            // from the band in block 0 alone, so a single entry is enough.
            r.chan_mask[k] = c.device[k];
        }
        RegionMaskBlock b[8];
        size_t n = regionMaskPlan(&r, b, 8);
        EXPECT_EQ(c.expected, planText(b, n));
        // With nothing to send there is nothing to commit. In the case without channels the device
        // keeps its full mask while the band's is empty, so the comparison below would not hold.
        if (n == 0) {
            continue;
        }
        // Accepted: the device ends on the band's mask and nothing more is sent.
        regionLinkAdrCommitMask(&r);
        for (size_t k = 0; k < REGION_MASK_BLOCKS; k++) {
            EXPECT_EQ(regionBandMask(k), r.chan_mask[k]) << "block " << k;
        }
        // Planning again after the commit must find no difference; otherwise the same mask
        // commands would be sent again and again.
        EXPECT_EQ(0u, regionMaskPlan(&r, b, 8));
    }
}

TEST(RegionPlans, GridMaskStoredAllOnCompareEqual) {
    Select sel("US915");
    // Enables the full grid: 64 channels from 902.3 to 914.9 MHz and then 8 wide ones from 903.0
    // to 914.2 MHz. The band's block 4 becomes 0x00FF.
    for (uint32_t k = 0; k < 64; k++) {
        add(multi(902300000 + 200000 * k));
    }
    for (uint32_t k = 0; k < 8; k++) {
        add(std500(903000000 + 1600000 * k));
    }
    MoteRadio r = defaultRadio();
    // The upper eight bits name channels the plan does not have, so 0xFFFF has to count as equal
    // to the band's 0x00FF.
    r.chan_mask[4] = 0xFFFF; // a row stored before channels 72-79 were known absent
    RegionMaskBlock b[8];
    EXPECT_EQ(0u, regionMaskPlan(&r, b, 8));
}

// ADR never picks a rate no configured channel carries; uplink dwell rules out DR0/DR1.
TEST(RegionPlans, DataRatesCarried) {
    {
        // Each part has its own braces so that its Select is destroyed, and the plan reset, before
        // the next one is chosen.
        Select sel("US915");
        add(multi(902300000));
        MoteRadio r = defaultRadio();
        EXPECT_TRUE(regionDrCarried(&r, 3));
        EXPECT_FALSE(regionDrCarried(&r, 4)); // no 500 kHz channel
        EXPECT_FALSE(regionDrCarried(&r, 8)); // downlink-only
        add(std500(903000000));
        // The same record gets a different answer after the channel was added, so the result
        // follows the band's present channels and not a copy made when the record was built.
        EXPECT_TRUE(regionDrCarried(&r, 4));
    }
    {
        Select sel("AU915");
        add(multi(915200000));
        MoteRadio r = defaultRadio();
        // AU915 devices start with uplink dwell on, which rules out DR0 and DR1 even though the
        // 125 kHz channel covers them. Clearing up_dwell below brings DR0 back.
        EXPECT_FALSE(regionDrCarried(&r, 0));
        EXPECT_FALSE(regionDrCarried(&r, 1));
        EXPECT_TRUE(regionDrCarried(&r, 2));
        EXPECT_FALSE(regionDrCarried(&r, 7));
        r.up_dwell = 0;
        EXPECT_TRUE(regionDrCarried(&r, 0));
    }
    {
        Select sel("AS923");
        // No channel is added here: AS923 brings two default channels that cover DR0 to DR5, and
        // its default uplink dwell removes the lowest two.
        MoteRadio r = defaultRadio();
        EXPECT_FALSE(regionDrCarried(&r, 1));
        EXPECT_TRUE(regionDrCarried(&r, 2));
        EXPECT_FALSE(regionDrCarried(&r, 6)); // no 250 kHz channel yet
    }
}

TEST(RegionPlans, StartupLimits) {
    struct Case {
        const char *plan;
        int offsetMax;
        // For the three grid plans this is an uplink frequency of the same plan, so the check must
        // look at the downlink band.
        uint32_t badFreq;
        int badDr, goodDr;
    } cases[] = {
        {"US915", 3, 902300000, 0, 8}, {"AU915", 5, 915200000, 6, 13},
        {"CN470", 5, 470300000, 6, 5}, {"IN865", 7, 868000000, 6, 7},
        {"AS923", 7, 930000000, 8, 7}, {"KR920", 5, 920000000, 6, 5},
        {"EU433", 5, 433000000, 8, 7}, {"RU864", 5, 863900000, 8, 7},
        {"EU868", 5, 862000000, 8, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plan);
        Select sel(c.plan);
        RegionNetSettings s{};
        regionInitDefaults(&s);
        EXPECT_EQ(c.offsetMax, regionRx1OffsetMax());
        // Each call spoils one argument and takes the other from the plan's defaults, so the code
        // tells which was at fault: -1 for the frequency, -2 for the data rate.
        EXPECT_EQ(-1, regionRx2Check(c.badFreq, s.rx2Datarate));
        EXPECT_EQ(-2, regionRx2Check(s.rx2Frequency, c.badDr));
        EXPECT_EQ(0, regionRx2Check(s.rx2Frequency, c.goodDr));
    }
}

// A row stored under another plan: what this plan lacks falls back to its defaults.
TEST(RegionPlans, ForeignStoredRowTakesThePlansDefaults) {
    // Declared outside the blocks because the record must outlive the EU868 selection that fills
    // it; it is then read under two other plans.
    MoteRadio eu{};
    {
        Select sel("EU868");
        eu = defaultRadio();
        eu.tx_dr = 5;
        eu.tx_power = 7;
        eu.rx1_dr_offset = 5;
    }
    {
        Select sel("US915");
        // Works on a copy, since sanitizing changes the record and the AS923 part needs the
        // original EU868 values again.
        MoteRadio r = eu;
        // Returns 1 when something had to be replaced and 0 when the record was left as it was.
        EXPECT_EQ(1, regionMoteSanitize(&r));
        MoteRadio def = defaultRadio();
        EXPECT_EQ(def.rx2_frequency, r.rx2_frequency);
        EXPECT_EQ(8, r.rx2_datarate);
        EXPECT_EQ(0, r.rx1_dr_offset); // US915 has offsets 0-3
        EXPECT_EQ(0, r.tx_dr);         // EU868 DR5 is not a US915 uplink rate
        EXPECT_EQ(def.chan_mask, r.chan_mask);
        EXPECT_EQ(5, r.mask_blocks);
        EXPECT_EQ(0u, r.channels[0].frequency);
        // A row of this plan is left alone.
        MoteRadio own = defaultRadio();
        // Values that are valid but not the defaults. They must survive, which shows that a record
        // is repaired where it does not fit and not simply reset.
        own.tx_dr = 3;
        own.chan_mask[0] = 0xFF00;
        const MoteRadio before = own;
        EXPECT_EQ(0, regionMoteSanitize(&own));
        EXPECT_EQ(0, std::memcmp(&own, &before, sizeof own));
    }
    {
        Select sel("AS923");
        MoteRadio r = eu;
        EXPECT_EQ(1, regionMoteSanitize(&r));
        EXPECT_EQ(923200000u, r.rx2_frequency);
        EXPECT_EQ(923200000u, r.channels[0].frequency);
        // Fields are judged one at a time: the foreign frequencies are replaced, while offset 5
        // and DR5 stay because AS923 defines both. Under US915 the same two values fell back to 0.
        EXPECT_EQ(5, r.rx1_dr_offset); // AS923 defines 0-7
        EXPECT_EQ(5, r.tx_dr);
    }
}

} // namespace

// Region interface and the EU868 band plan.
#include "region/region.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the region interface, first with no plan selected and then with the EU868 band plan. The
// selected plan and its table of band channels are global state, so the tests reset and select
// again to start from the three default channels. Channels added to the band form a target that a
// device reaches through the CFList at join or through one channel request at a time afterwards.
// The remaining tests derive data rates, receive windows and plan limits from the same plan, and
// check which inputs are refused.
BandChannelConfig multi(uint32_t f) {
    return {LORA_MULTI, f, 0, 0};
}
// For FSK the last field holds the bit rate instead of a spreading factor, and the bandwidth field
// stays 0.
BandChannelConfig fsk(uint32_t f, uint32_t bps) {
    return {FSK_STD, f, 0, bps};
}
// This is the LORA_STD combination the plan takes, as DR6; the rule table below shows 125 kHz and
// SF8 being refused.
BandChannelConfig std250(uint32_t f) {
    return {LORA_STD, f, GW_BW_250KHZ, GW_DR_SF7};
}

void add(const BandChannelConfig &c) {
    band_add_channel(&c);
}

// Unused table entries have frequency 0 and are left out. The result is a copy, so it stays valid
// after the plan is reset, and positions match the table as long as the used entries have no gap.
std::vector<BandChannel> usedBand() {
    size_t n = 0;
    const BandChannel *c = regionBandChannels(&n);
    std::vector<BandChannel> out;
    for (size_t i = 0; i < n; i++) {
        if (c[i].frequency) {
            out.push_back(c[i]);
        }
    }
    return out;
}

// The pending index is set explicitly because zero is itself a valid device entry, so a zeroed
// struct would look as if a request for entry 0 were open.
MoteRadio defaultRadio() {
    MoteRadio r{};
    r.pending_newch_index = REGION_NEWCH_NONE;
    regionMoteDefaults(&r);
    return r;
}

class Eu868 : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset drops band channels that an earlier test may have left before the plan is
        // selected afresh.
        regionReset();
        ASSERT_EQ(0, regionSelect("EU868"));
    }
    void TearDown() override { regionReset(); }
    // As a member it is constructed before SetUp, so selecting the plan is already under capture.
    // Tests that compare the whole log text clear it first.
    qwtest::LogCapture log{"nwkSrv=3"};
};

TEST(RegionSelect, NamesAreExactAndCaseSensitive) {
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"EU868", 0}, {"eu868", -1}, {"Eu868", -1}, {"EU868 ", -1}, {"EU86", -1}, {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from no plan makes the code check meaningful: a refused name has to leave
        // REGION_NONE, not a plan from the previous case.
        regionReset();
        EXPECT_EQ(c.result, regionSelect(c.name));
        EXPECT_EQ(c.result == 0 ? REGION_EU868 : REGION_NONE, regionCurrentCode());
    }
    regionReset();
    EXPECT_EQ(-1, regionSelect(nullptr));
    // An unknown name leaves a selected plan alone.
    ASSERT_EQ(0, regionSelect("EU868"));
    EXPECT_EQ(-1, regionSelect("eu868"));
    EXPECT_EQ(REGION_EU868, regionCurrentCode());
    EXPECT_STREQ("EU868", regionCurrentName());
    regionReset();
}

TEST(RegionNone, EveryOperationAnswersNothing) {
    qwtest::LogCapture log("nwkSrv=3");
    regionReset();
    EXPECT_EQ(REGION_NONE, regionCurrentCode());

    EXPECT_EQ(-1, band_GetDataRateByPhyDr(GW_MODU_LORA, GW_DR_SF12, GW_BW_125KHZ));

    uint8_t buf[16];
    // The fill pattern shows whether the buffer was touched, since a zero-filled one could hide a
    // write of zeros.
    std::memset(buf, 0xAA, sizeof buf);
    MoteRadio r{};
    // The device gets values different from the defaults, so that any operation that wrongly
    // changes it shows up in the comparison with the copy below.
    r.rx2_frequency = 1234;
    r.pending_adr_dr = 3;
    r.pending_adr_power = 2;
    r.chan_plan_changed = 1;
    r.pending_mask_valid = 1;
    r.pending_mask[0] = 0xFFFF;
    const MoteRadio before = r;
    // The return value points past what was written, so getting the same pointer back means that
    // no bytes were produced.
    EXPECT_EQ(buf, regionBuildCfList(buf, &r));
    EXPECT_EQ(0xAA, buf[0]);

    UplinkRadioInfo up{};
    up.dr = 5;
    up.frequency = 868100000;
    // Slot 7 is no known slot, yet it fails in the same way as the valid ones and without the log
    // message, which therefore comes from the plan.
    for (uint32_t slot : {0u, 1u, 2u, 7u}) {
        TxSlotConfig out{};
        EXPECT_EQ(1, GetTxConfig(&out, &r, &up, slot));
    }
    EXPECT_FALSE(log.contains("Unsupport TX SLOT"));

    uint32_t answer = 99;
    PhyParamRequest req = {PHY_MAX_PAYLOAD, 0, 0, 0};
    regionGetPhyParam(&answer, &req);
    // The answer starts at 99, so 0 here proves that it was written and not just left alone.
    EXPECT_EQ(0u, answer);

    regionMoteDefaults(&r);
    regionLinkAdrPrepare(&r, 5, 5);
    MacCommand cmd{};
    EXPECT_EQ(0, channel_sync(&r, &cmd));
    RegionNetSettings net{7, 1, 2, 3, 1, 1, 16};
    const RegionNetSettings netBefore = net;
    EXPECT_EQ(0, regionTxParamSetup(&r, &net, &cmd));
    regionInitDefaults(&net);
    EXPECT_EQ(0, std::memcmp(&net, &netBefore, sizeof net));
    // This comparison covers all the device calls so far and has to come before the commit, which
    // does change the device.
    EXPECT_EQ(0, std::memcmp(&r, &before, sizeof r));
    add(multi(867100000));
    EXPECT_TRUE(usedBand().empty());

    // Commit's plan-independent steps still run; masks stay (not a fixed-grid plan).
    regionLinkAdrCommit(&r);
    // The pending data rate 3 and power 2 take effect, while the valid pending mask 0xFFFF does
    // not reach the device mask, which stays 0.
    EXPECT_EQ(3, r.tx_dr);
    EXPECT_EQ(2, r.tx_power);
    EXPECT_EQ(0, r.chan_plan_changed);
    EXPECT_EQ(0, r.chan_mask[0]);
}

TEST_F(Eu868, DefaultsOfNetworkBandAndDevice) {
    RegionNetSettings net{};
    net.maxEirp = 20;
    regionInitDefaults(&net);
    // Delays are in microseconds, so this is one second.
    EXPECT_EQ(1000000u, net.receiveDelay1);
    EXPECT_EQ(0, net.rx1DrOffset);
    EXPECT_EQ(869525000u, net.rx2Frequency);
    EXPECT_EQ(0, net.rx2Datarate);
    EXPECT_EQ(20, net.maxEirp); // EU868 leaves it alone

    auto band = usedBand();
    ASSERT_EQ(3u, band.size());
    const uint32_t defaults[3] = {868100000, 868300000, 868500000};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(defaults[i], band[i].frequency);
        // The high half of the range byte is the highest data rate and the low half the lowest:
        // 0x50 means DR0 to DR5, 0x66 means DR6 alone.
        EXPECT_EQ(0x50, band[i].drRange);
        EXPECT_EQ(1, band[i].subBand);
    }
    // Bit n of the mask stands for table entry n, so three used entries give 0x0007.
    EXPECT_EQ(0x0007, regionBandMask(0));

    MoteRadio r{};
    // Leftovers are planted beyond the default channels, in the second mask block and in the
    // receive settings, to show that the defaults clear old state as well as set new values.
    r.channels[9] = {867900000, 0x50, 0};
    r.chan_mask[1] = 0x00F0;
    r.rx1_dr_offset = 3;
    r.rx_delay = 5;
    regionMoteDefaults(&r);
    EXPECT_EQ(1000000u, r.rx_delay);
    EXPECT_EQ(869525000u, r.rx2_frequency);
    EXPECT_EQ(0, r.rx2_datarate);
    EXPECT_EQ(0, r.rx1_dr_offset);
    EXPECT_EQ(1, r.mask_blocks);
    EXPECT_EQ(0x0007, r.chan_mask[0]);
    EXPECT_EQ(0, r.chan_mask[1]);
    EXPECT_EQ(0u, r.channels[9].frequency);
    EXPECT_EQ(868500000u, r.channels[2].frequency);
}

TEST_F(Eu868, AddChannelRules) {
    // A frequency outside the band, or a channel already there, is dropped silently, while an
    // unusable modulation on a valid frequency logs ERR. Upper sub-band edges are inclusive:
    // 868000000 falls in sub-band 0 and 868000001 in sub-band 1.
    struct Case {
        const char *what;
        BandChannelConfig config;
        int addedRange; // -1: nothing added
        int subBand;
        const char *logLine; // nullptr: nothing logged
    } cases[] = {
        {"multi", multi(867100000), 0x50, 0,
         "eu868_band_add_channel : Add Channel 867100000 DR0 - DR5"},
        {"default channel again", multi(868100000), -1, 0, nullptr},
        {"250 kHz SF7 beside a default", std250(868300000), 0x66, 1,
         "eu868_band_add_channel : Add Channel 868300000 DR6"},
        {"FSK 50 kbit/s", fsk(868800000, 50000), 0x77, 2,
         "eu868_band_add_channel : Add Channel 868800000 DR7"},
        {"LORA_STD 125 kHz",
         {LORA_STD, 867300000, GW_BW_125KHZ, GW_DR_SF7},
         -1,
         0,
         "eu868_band_add_channel : Add Channel 867300000 ERR"},
        {"LORA_STD SF8",
         {LORA_STD, 867300000, GW_BW_250KHZ, GW_DR_SF8},
         -1,
         0,
         "Add Channel 867300000 ERR"},
        {"FSK 100 kbit/s", fsk(867300000, 100000), -1, 0, "Add Channel 867300000 ERR"},
        {"unknown kind", {7, 867300000, 0, 0}, -1, 0, "Add Channel 867300000 ERR"},
        {"below the band", multi(862999999), -1, 0, nullptr},
        {"gap above 869.2 MHz", multi(869300000), -1, 0, nullptr},
        {"above the band", multi(870000001), -1, 0, nullptr},
        {"863 MHz", multi(863000000), 0x50, 2, "Add Channel 863000000 DR0 - DR5"},
        {"868.0 MHz", multi(868000000), 0x50, 0, "Add Channel 868000000 DR0 - DR5"},
        {"868.000001 MHz", multi(868000001), 0x50, 1, "Add Channel 868000001 DR0 - DR5"},
        {"869.525 MHz", multi(869525000), 0x50, 3, "Add Channel 869525000 DR0 - DR5"},
        {"870 MHz", multi(870000000), 0x50, 4, "Add Channel 870000000 DR0 - DR5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the three defaults, so an accepted channel must land in entry 3
        // and turn the mask from 0x0007 into 0x000F.
        regionReset();
        ASSERT_EQ(0, regionSelect("EU868"));
        // Clearing after the selection leaves just the output of the add, which lets the silent
        // cases demand an empty log.
        log.clear();
        band_add_channel(&c.config);
        auto band = usedBand();
        if (c.addedRange < 0) {
            EXPECT_EQ(3u, band.size());
            EXPECT_EQ(0x0007, regionBandMask(0));
        } else {
            ASSERT_EQ(4u, band.size());
            EXPECT_EQ(c.config.frequency, band[3].frequency);
            EXPECT_EQ(c.addedRange, band[3].drRange);
            EXPECT_EQ(c.subBand, band[3].subBand);
            EXPECT_EQ(0x000F, regionBandMask(0));
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
    }
}

TEST_F(Eu868, DuplicatesAreByFrequencyAndKind) {
    add(multi(867100000));
    add(multi(867100000));
    EXPECT_EQ(4u, usedBand().size());
    // Same frequency but another kind makes a new entry, so the count goes from 4 to 5; repeating
    // either kind adds nothing.
    add(fsk(867100000, 50000));
    auto band = usedBand();
    ASSERT_EQ(5u, band.size());
    EXPECT_EQ(0x77, band[4].drRange);
    add(fsk(867100000, 50000));
    EXPECT_EQ(5u, usedBand().size());
}

TEST_F(Eu868, FullTableIgnoresMoreWithoutMessage) {
    // Thirteen channels from 865.1 to 867.5 MHz join the three defaults and fill all 16 entries.
    // 867.9 MHz is not among them, so the add below is refused for lack of room and not as a
    // duplicate.
    for (uint32_t i = 0; i < 13; i++) {
        add(multi(865100000 + 200000 * i));
    }
    EXPECT_EQ(16u, usedBand().size());
    EXPECT_EQ(0xFFFF, regionBandMask(0));
    log.clear();
    add(multi(867900000));
    // The silence shows that the full table is noticed before the modulation is checked; otherwise
    // this bit rate would log ERR.
    add(fsk(868800000, 1)); // would be ERR
    EXPECT_EQ(16u, usedBand().size());
    EXPECT_EQ("", log.text());
}

TEST_F(Eu868, CfListWithOnlyDefaultsIsZeros) {
    MoteRadio r = defaultRadio();
    r.rx1_dr_offset = 2; // the join resets the device to the defaults
    uint8_t buf[20];
    // The buffer is four bytes longer than the list, so that a write past byte 15 would change the
    // pattern checked at byte 16.
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(buf + 16, regionBuildCfList(buf, &r));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(0, buf[i]) << i;
    }
    EXPECT_EQ(0xAA, buf[16]);
    EXPECT_EQ(0, r.rx1_dr_offset);
    EXPECT_EQ(0x0007, r.chan_mask[0]);
}

// A device takes every CFList channel as a DR0-DR5 channel (LoRaWAN 1.0.2 regional parameters
// §2.1.4): single-rate and FSK channels stay out of it, whatever their place in the band table,
// and the multi-rate channels after them move up.
TEST_F(Eu868, CfListAnnouncesOnlyMultiRateChannels) {
    struct Case {
        const char *name;
        std::vector<BandChannelConfig> channels;
        std::vector<uint32_t> announced; // device channels 3.. in order
    };
    // The list has room for five frequencies, so in the first case the sixth multi-rate channel,
    // 865100000, is left out even though the FSK channel takes no place.
    const Case cases[] = {
        {"FSK among six multi-rate channels",
         {multi(867100000), multi(867300000), fsk(868800000, 50000), multi(867500000),
          multi(867700000), multi(867900000), multi(865100000)},
         {867100000, 867300000, 867500000, 867700000, 867900000}},
        {"second radio partly disabled",
         {multi(867100000), std250(868300000), fsk(868800000, 50000), multi(867300000)},
         {867100000, 867300000}},
        {"no multi-rate channel", {std250(868300000), fsk(868800000, 50000)}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Selecting the plan again puts the band table back to its defaults; otherwise channels of
        // the previous case would be announced here too.
        ASSERT_EQ(0, regionSelect("EU868"));
        for (const BandChannelConfig &ch : c.channels) {
            add(ch);
        }
        MoteRadio r = defaultRadio();
        // This stale entry lies beyond any announced channel and must be gone after the list is
        // built, because a join starts the device from the defaults.
        r.channels[12] = {869000000, 0x50, 2};
        uint8_t buf[16];
        std::memset(buf, 0xAA, sizeof buf);
        regionBuildCfList(buf, &r);
        uint8_t expected[16] = {};
        for (size_t n = 0; n < c.announced.size(); n++) {
            // Frequencies travel in units of 100 Hz as three bytes, lowest first: 867100000
            // becomes 8671000, which is 0x844F18 and is sent as 18 4F 84. Unused places and the
            // sixteenth byte stay 0.
            uint32_t v = c.announced[n] / 100;
            expected[3 * n] = (uint8_t)v;
            expected[3 * n + 1] = (uint8_t)(v >> 8);
            expected[3 * n + 2] = (uint8_t)(v >> 16);
        }
        EXPECT_EQ(0, std::memcmp(expected, buf, 16));
        // The mask covers the three defaults plus the announced channels; two announced ones give
        // (1 << 5) - 1 = 0x001F.
        EXPECT_EQ((1u << (3 + c.announced.size())) - 1, r.chan_mask[0]);
        for (size_t i = 3; i < REGION_DEVICE_CHANNELS; i++) {
            size_t n = i - 3;
            uint32_t want = n < c.announced.size() ? c.announced[n] : 0;
            EXPECT_EQ(want, r.channels[i].frequency) << i;
            if (want) {
                EXPECT_EQ(0x50, r.channels[i].drRange) << i;
            }
        }
    }
}

TEST_F(Eu868, DataRateByPhy) {
    // FSK matches only at 50000 bit/s with the invalid bandwidth value, and 250 kHz matches only
    // with SF7. Other combinations give -1, so callers must check before using the result as an
    // index.
    struct Case {
        uint8_t mod;
        uint32_t datarate;
        uint8_t bw;
        int dr;
    } cases[] = {
        {GW_MODU_LORA, GW_DR_SF12, GW_BW_125KHZ, 0},
        {GW_MODU_LORA, GW_DR_SF11, GW_BW_125KHZ, 1},
        {GW_MODU_LORA, GW_DR_SF10, GW_BW_125KHZ, 2},
        {GW_MODU_LORA, GW_DR_SF9, GW_BW_125KHZ, 3},
        {GW_MODU_LORA, GW_DR_SF8, GW_BW_125KHZ, 4},
        {GW_MODU_LORA, GW_DR_SF7, GW_BW_125KHZ, 5},
        {GW_MODU_LORA, GW_DR_SF7, GW_BW_250KHZ, 6},
        {GW_MODU_FSK, 50000, GW_BW_INVALID, 7},
        {GW_MODU_LORA, GW_DR_SF8, GW_BW_250KHZ, -1},
        {GW_MODU_LORA, GW_DR_SF7, GW_BW_500KHZ, -1},
        {GW_MODU_FSK, 50000, GW_BW_125KHZ, -1},
        {GW_MODU_FSK, 100000, GW_BW_INVALID, -1},
        {0, 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dr);
        EXPECT_EQ(c.dr, band_GetDataRateByPhyDr(c.mod, c.datarate, c.bw));
    }
}

TEST_F(Eu868, TxConfigRx1ClampsDataRateAndUsesJoinDelay) {
    // The reply data rate is the uplink's minus the offset, held at 0: 5 with offset 2 gives 3,
    // and 5 with offset 7 gives 0. The offset is unsigned, so 255 must also end at 0 and not wrap.
    struct Case {
        int8_t upDr;
        uint8_t offset;
        int8_t dr;
    } cases[] = {{5, 2, 3}, {5, 7, 0}, {5, 255, 0}, {0, 0, 0}, {7, 0, 7}, {6, 1, 5}};
    MoteRadio r = defaultRadio();
    // Two seconds differs from the default of one, so the delay check proves that the device's own
    // setting is used.
    r.rx_delay = 2000000;
    UplinkRadioInfo up{};
    up.frequency = 868300000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.upDr) + "/" + std::to_string(c.offset));
        up.dr = c.upDr;
        r.rx1_dr_offset = c.offset;
        TxSlotConfig out{};
        ASSERT_EQ(0, GetTxConfig(&out, &r, &up, TX_SLOT_RX1));
        EXPECT_EQ(c.dr, out.dr);
        EXPECT_EQ(868300000u, out.frequency);
        EXPECT_EQ(2000000u, out.delay);
        EXPECT_EQ(0u, out.slot);
    }
    up.dr = 3;
    r.rx1_dr_offset = 0;
    // For a join the window opens after a fixed 5 seconds and the 2 seconds set on the device are
    // ignored.
    up.join = 1;
    TxSlotConfig out{};
    ASSERT_EQ(0, GetTxConfig(&out, &r, &up, TX_SLOT_RX1));
    EXPECT_EQ(5000000u, out.delay);
    EXPECT_EQ(GW_MODU_LORA, out.modulation);
    EXPECT_EQ(GW_BW_125KHZ, out.bandwidth);
    EXPECT_EQ(GW_DR_SF9, out.datarate);
}

TEST_F(Eu868, TxConfigRx2AndClassC) {
    MoteRadio r = defaultRadio();
    // The second window opens one second after the first: 3 s gives 4 s here, and the join below
    // gives 5 + 1 = 6 s.
    r.rx_delay = 3000000;
    r.rx2_datarate = 3;
    UplinkRadioInfo up{};
    up.dr = 5;
    up.frequency = 868100000;
    TxSlotConfig out{};
    ASSERT_EQ(0, GetTxConfig(&out, &r, &up, TX_SLOT_RX2));
    EXPECT_EQ(869525000u, out.frequency);
    EXPECT_EQ(3, out.dr);
    EXPECT_EQ(GW_DR_SF9, out.datarate);
    EXPECT_EQ(4000000u, out.delay);
    EXPECT_EQ(1u, out.slot);

    up.join = 1;
    out = {};
    ASSERT_EQ(0, GetTxConfig(&out, &r, &up, TX_SLOT_RX2));
    EXPECT_EQ(6000000u, out.delay);

    out = {};
    // Class C takes frequency and data rate from the second window but has no delay, even though
    // the join flag is still set.
    ASSERT_EQ(0, GetTxConfig(&out, &r, &up, TX_SLOT_CLASS_C));
    EXPECT_EQ(869525000u, out.frequency);
    EXPECT_EQ(0u, out.delay);
    EXPECT_EQ(2u, out.slot);

    log.clear();
    out = {};
    EXPECT_EQ(1, GetTxConfig(&out, &r, &up, 3));
    EXPECT_TRUE(log.contains("Unsupport TX SLOT 3"));
}

// Indexes that would read past the data-rate table refuse the slot instead.
TEST_F(Eu868, TxConfigRefusesDataRatesOutsideTheTable) {
    MoteRadio r = defaultRadio();
    UplinkRadioInfo up{};
    up.frequency = 868100000;
    TxSlotConfig out{};
    // The table runs from DR0 to DR7, so -1 and 8 are the nearest values outside it. The uplink
    // frequency is a valid band channel, so the data rate alone causes the refusal.
    for (int8_t dr : {int8_t(-1), int8_t(8), int8_t(127)}) {
        SCOPED_TRACE(dr);
        up.dr = dr;
        EXPECT_EQ(1, GetTxConfig(&out, &r, &up, TX_SLOT_RX1));
    }
    // A valid uplink rate is put back, so the failures below come from the second window's data
    // rate.
    up.dr = 5;
    for (int8_t dr : {int8_t(-3), int8_t(8), int8_t(15)}) {
        SCOPED_TRACE(dr);
        r.rx2_datarate = dr;
        EXPECT_EQ(1, GetTxConfig(&out, &r, &up, TX_SLOT_RX2));
        EXPECT_EQ(1, GetTxConfig(&out, &r, &up, TX_SLOT_CLASS_C));
    }
}

TEST_F(Eu868, TxConfigRx1NeedsABandChannel) {
    add(multi(867100000));
    MoteRadio r = defaultRadio();
    UplinkRadioInfo up{};
    up.dr = 5;
    TxSlotConfig out{};
    // The last frequency is that of the second receive window. It lies inside the band but is not
    // a channel of the table, so a first-window reply on it is refused as well.
    for (uint32_t f : {0u, 867300000u, 869525000u}) {
        SCOPED_TRACE(f);
        up.frequency = f;
        EXPECT_EQ(1, GetTxConfig(&out, &r, &up, TX_SLOT_RX1));
    }
    up.frequency = 867100000;
    EXPECT_EQ(0, GetTxConfig(&out, &r, &up, TX_SLOT_RX1));
    EXPECT_EQ(867100000u, out.frequency);
}

TEST_F(Eu868, PhyParams) {
    // Power values are indexes where 0 is the strongest, which is why the minimum power is 7 and
    // the maximum 0. A data rate past the table, such as 8, and an unknown attribute both answer
    // 0.
    struct Case {
        uint32_t attribute;
        uint8_t dr;
        uint32_t value;
    } cases[] = {
        {PHY_MAX_ADR_DR, 0, 7},    {PHY_DEF_TX_DR, 0, 0},     {PHY_DEF_TX_POWER, 0, 0},
        {PHY_MAX_TX_POWER, 0, 0},  {PHY_MIN_TX_POWER, 0, 7},  {PHY_MAX_PAYLOAD, 0, 51},
        {PHY_MAX_PAYLOAD, 2, 51},  {PHY_MAX_PAYLOAD, 3, 115}, {PHY_MAX_PAYLOAD, 4, 242},
        {PHY_MAX_PAYLOAD, 7, 242}, {PHY_MAX_PAYLOAD, 8, 0},   {99, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.attribute) + "/" + std::to_string(c.dr));
        // Both dwell-time settings must give the same answer, as this plan does not depend on
        // them.
        for (uint8_t dwell : {0, 1}) {
            uint32_t answer = 12345;
            PhyParamRequest req = {c.attribute, c.dr, dwell, dwell};
            regionGetPhyParam(&answer, &req);
            EXPECT_EQ(c.value, answer);
        }
    }
}

TEST_F(Eu868, LinkAdrPrepareAndCommit) {
    MoteRadio r = defaultRadio();
    // The mask is wider than the band's 0x0007, so the check below shows that the pending mask is
    // taken from the device and not from the band.
    r.chan_mask[0] = 0x001F;
    r.chan_plan_changed = 1;
    regionLinkAdrPrepare(&r, 5, 3);
    EXPECT_EQ(5, r.pending_adr_dr);
    EXPECT_EQ(3, r.pending_adr_power);
    EXPECT_EQ(0x001F, r.pending_mask[0]);
    EXPECT_EQ(1, r.pending_mask_valid);
    EXPECT_EQ(0, r.tx_dr); // nothing in force before the answer

    r.pending_mask[0] = 0x0003; // commit copies masks only in the fixed-grid plans
    regionLinkAdrCommit(&r);
    EXPECT_EQ(5, r.tx_dr);
    EXPECT_EQ(3, r.tx_power);
    EXPECT_EQ(0, r.chan_plan_changed);
    EXPECT_EQ(0x001F, r.chan_mask[0]);
}

TEST_F(Eu868, ChannelSyncOneRequestPerCallFirstMissingFirst) {
    MoteRadio r = defaultRadio();
    MacCommand cmd{};
    EXPECT_EQ(0, channel_sync(&r, &cmd)); // masks equal: nothing to do

    add(multi(867100000));
    add(fsk(868800000, 50000));
    log.clear();
    ASSERT_EQ(1, channel_sync(&r, &cmd));
    // The request is the command byte, the device entry 3, the frequency in 100 Hz units with the
    // lowest byte first, and the data rate range 0x50.
    const uint8_t first[6] = {0x07, 0x03, 0x18, 0x4F, 0x84, 0x50};
    ASSERT_EQ(6, cmd.length);
    EXPECT_EQ(0, std::memcmp(first, cmd.bytes.data(), 6));
    EXPECT_EQ(3, r.pending_newch_index);
    EXPECT_EQ(867100000u, r.pending_newch_freq);
    EXPECT_EQ(0x50u, r.pending_newch_dr_range);
    EXPECT_TRUE(log.contains("eu868_channel_sync: ChanMask 0007 - Target 001F"));
    EXPECT_TRUE(log.contains("eu868_channel_sync: NewChannelReq - Master ID 3, Slave ID 3, "
                             "Freq 867100000 , Dr_Min 0, Dr_Max 5"));

    // Unanswered: the same request again.
    cmd = {};
    ASSERT_EQ(1, channel_sync(&r, &cmd));
    EXPECT_EQ(0, std::memcmp(first, cmd.bytes.data(), 6));

    // The device accepted channel 3: the FSK channel comes next.
    r.channels[3] = {867100000, 0x50, 0};
    // Channel entry and mask bit are set by hand in place of the device's answer. The sync
    // compares against this state, so without it the request for entry 3 would be repeated.
    r.chan_mask[0] |= 0x0008;
    ASSERT_EQ(1, channel_sync(&r, &cmd));
    // 868800000 / 100 is 8688000, or 0x849180, sent as 80 91 84, and 0x77 allows DR7 alone.
    const uint8_t second[6] = {0x07, 0x04, 0x80, 0x91, 0x84, 0x77};
    EXPECT_EQ(0, std::memcmp(second, cmd.bytes.data(), 6));

    r.channels[4] = {868800000, 0x77, 2};
    // The device mask is now 0x001F, equal to the band mask, so there is nothing left to request.
    r.chan_mask[0] |= 0x0010;
    cmd = {};
    EXPECT_EQ(0, channel_sync(&r, &cmd));
    EXPECT_EQ(0, cmd.length);
}

TEST_F(Eu868, ChannelSyncUsesFirstFreeDeviceEntryAndStopsWhenFull) {
    add(multi(867100000));
    MoteRadio r = defaultRadio();
    r.channels[1] = {}; // the device dropped a default: first free entry is 1
    // Bit 1 is cleared to go with the emptied entry, so the device mask no longer claims 868.3
    // MHz.
    r.chan_mask[0] = 0x0005;
    MacCommand cmd{};
    ASSERT_EQ(1, channel_sync(&r, &cmd));
    EXPECT_EQ(1, cmd.bytes[1]); // 868.3 MHz, the first band channel it lacks
    EXPECT_EQ(868300000u, r.pending_newch_freq);

    // Every device entry is now taken while band channels are still missing, so the sync has
    // nowhere to place one and sends nothing instead of overwriting an entry.
    for (size_t i = 0; i < REGION_DEVICE_CHANNELS; i++) {
        r.channels[i] = {863100000 + 100000 * (uint32_t)i, 0x50, 2};
    }
    cmd = {};
    EXPECT_EQ(0, channel_sync(&r, &cmd));
}

TEST_F(Eu868, NoTxParamSetup) {
    MoteRadio r = defaultRadio();
    RegionNetSettings net{1000000, 0, 869525000, 0, 1, 1, 16};
    MacCommand cmd{};
    // EU868 has no TxParamSetup request, so the result is 0 and the command stays empty whatever
    // the network settings hold.
    EXPECT_EQ(0, regionTxParamSetup(&r, &net, &cmd));
    EXPECT_EQ(0, cmd.length);
}

} // namespace

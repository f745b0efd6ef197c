// The simulator's transcription of the Regional Parameters against the network server's band
// plans: every plan, uplink DR -1..15, RX1 offset 0..7 and downlink dwell, and every uplink
// channel. Both sides were written from the standard on their own; here they must agree.
#include "region/region.h"
#include "tools/sim/sim.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SimRegionTables, Rx1AgreesWithTheNetworkServer) {
    qwtest::LogCapture log("nwkSrv=0");
    for (const char *name :
         {"US915", "AU915", "CN470", "IN865", "AS923", "KR920", "EU433", "RU864", "EU868"}) {
        SCOPED_TRACE(name);
        const SimPlan *plan = simPlanFind(name);
        ASSERT_NE(nullptr, plan);
        regionReset();
        ASSERT_EQ(0, regionSelect(name));
        // Every channel the plan could carry: the sim gateway's and the whole grid or band.
        size_t n = 0;
        const BandChannel *band = regionBandChannels(&n);
        int checked = 0;
        for (size_t i = 0; i < n; i++) {
            if (band[i].frequency == 0) {
                continue;
            }
            EXPECT_EQ(band[i].frequency,
                      simRegionRx1Freq(plan, band[i].frequency) == 0 ? 0 : band[i].frequency);
            for (int dr = -1; dr <= 15; dr++) {
                for (int offset = 0; offset <= 7; offset++) {
                    for (int dwell = 0; dwell <= 1; dwell++) {
                        MoteRadio r{};
                        regionMoteDefaults(&r);
                        r.rx1_dr_offset = (uint8_t)offset;
                        r.down_dwell = (uint8_t)dwell;
                        UplinkRadioInfo up{};
                        up.frequency = band[i].frequency;
                        up.dr = (int8_t)dr;
                        TxSlotConfig out{};
                        int res = GetTxConfig(&out, &r, &up, TX_SLOT_RX1);
                        int simDr = simRegionRx1Dr(plan, dr, offset, dwell != 0);
                        std::string where = "DR" + std::to_string(dr) + " offset " +
                                            std::to_string(offset) + " dwell " +
                                            std::to_string(dwell);
                        if (simDr < 0) {
                            // No device listens: the network must not answer in RX1, except
                            // where it clamps an offset its start-up refuses anyway.
                            if (offset <= regionRx1OffsetMax()) {
                                EXPECT_EQ(1, res) << where;
                            }
                            continue;
                        }
                        ASSERT_EQ(0, res) << where;
                        EXPECT_EQ(simDr, out.dr) << where;
                        EXPECT_EQ(simRegionRx1Freq(plan, up.frequency), out.frequency) << where;
                        if (simRegionDatr(plan, simDr).empty()) {
                            EXPECT_EQ(GW_MODU_FSK, out.modulation) << where; // DR7 FSK
                            continue;
                        }
                        EXPECT_EQ(simRegionDatr(plan, simDr),
                                  "SF" +
                                      std::to_string(out.datarate == GW_DR_SF7    ? 7
                                                     : out.datarate == GW_DR_SF8  ? 8
                                                     : out.datarate == GW_DR_SF9  ? 9
                                                     : out.datarate == GW_DR_SF10 ? 10
                                                     : out.datarate == GW_DR_SF11 ? 11
                                                                                  : 12) +
                                      "BW" +
                                      (out.bandwidth == GW_BW_500KHZ   ? "500"
                                       : out.bandwidth == GW_BW_250KHZ ? "250"
                                                                       : "125"))
                            << where;
                        checked++;
                    }
                }
            }
        }
        EXPECT_GT(checked, 0);
        regionReset();
    }
}

} // namespace

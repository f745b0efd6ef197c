// The simulator's LPTP devices: group syntax, and uplink fragments sized to the data rate
// (LTYPE 0 with a fixed size so that FCNT holds, LTYPE 1 filling what FOpts leave).
#include "tools/sim/sim.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SimLptp, GroupSyntax) {
    SimDeviceGroup g;
    ASSERT_TRUE(simLptpParseGroup("3:abp:C:1:300:1000:100:deaf", &g));
    EXPECT_EQ(3, g.count);
    EXPECT_EQ('C', g.devClass);
    EXPECT_EQ(1, g.lptpType);
    EXPECT_EQ(300, g.lptpUp);
    EXPECT_EQ(1000, g.lptpDown);
    EXPECT_EQ(100, g.lptpAckMs);
    EXPECT_TRUE(g.lptpDeaf);
    for (const char *bad : {"1:abp:A:0:1025:0", "1:abp:A:2:10:0", "1:abp:B:0:10:0", "1:abp:A:0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(simLptpParseGroup(bad, &g));
    }
}

TEST(SimLptp, FragmentsSizedToTheDataRate) {
    struct Case {
        const char *group;
        int dr;
        size_t room;
        std::vector<size_t> sizes; // FSIZE of each fragment
    } cases[] = {
        {"1:abp:A:0:100:0", 0, 51, {31, 31, 31, 7}}, // 51 - 15 FOpts - 5 header
        {"1:abp:A:0:1024:0", 5, 222, {202, 202, 202, 202, 202, 14}},
        {"1:abp:A:1:300:0", 5, 217, {212, 88}}, // 5 bytes of FOpts on this uplink
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        SimScenario sc;
        sc.groups.resize(1);
        ASSERT_TRUE(simLptpParseGroup(c.group, &sc.groups[0]));
        SimRun run;
        simRunInit(&run, sc);
        SimDevice &d = run.devices[0];
        d.dr = c.dr;
        uint8_t out[256];
        size_t total = 0;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            SCOPED_TRACE(i);
            size_t n = simLptpUplinkPayload(&d, out, c.room);
            ASSERT_EQ(c.sizes[i] + 5, n);
            bool last = i + 1 == c.sizes.size();
            EXPECT_EQ(sc.groups[0].lptpType, out[0]);
            EXPECT_EQ(sc.groups[0].lptpType == 0 ? c.sizes.size() : (last ? 0u : 1u), out[2]);
            EXPECT_EQ(i + 1, out[3]);
            EXPECT_EQ(c.sizes[i], out[4]);
            total += out[4];
        }
        EXPECT_EQ(static_cast<size_t>(sc.groups[0].lptpUp), total);
        EXPECT_EQ(0u, simLptpUplinkPayload(&d, out, c.room)); // message sent: nothing more
    }
}

} // namespace

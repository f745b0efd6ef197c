// End to end per band plan: the real daemon in server mode, a private mosquitto and
// quenwick-sim with --region (OTAA and ABP, class A and C, confirmed uplinks and downlinks).
// The simulator checks every txpk against the plan's windows (RX1 frequency and data rate, RX2
// one second later, class C at once on RX2), the plan's MAC requests and, on fixed grids, that
// no uplink is lost to an unheard channel once the device had a downlink. One plan per family
// runs here; QW_SIM_ALL_REGIONS=1 (scripts/sim-regions.sh) runs all nine.
#include "tests/sim/simrun.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qwtest::Child;

class SimRegion : public ::testing::TestWithParam<const char *> {};

TEST_P(SimRegion, ScenarioPassesAgainstTheDaemon) {
    const std::string region = GetParam();
    bool family = region == "US915" || region == "AS923";
    const char *all = std::getenv("QW_SIM_ALL_REGIONS");
    if (!family && !(all && *all == '1')) {
        GTEST_SKIP() << "one plan per family in the suite; scripts/sim-regions.sh runs all";
    }
    qwtest::TempDir dir;
    int udpPort = qwtest::freeUdpPort();
    int brokerPort = qwtest::freeTcpPort();
    std::vector<std::string> scenario = {SIM_BIN,
                                         "--region",
                                         region,
                                         "--server",
                                         "127.0.0.1:" + std::to_string(udpPort),
                                         "--mqtt",
                                         "127.0.0.1:" + std::to_string(brokerPort),
                                         "--gateways",
                                         "2",
                                         "--max-gw-per-uplink",
                                         "2",
                                         "--devices",
                                         "1:otaa:A:conf:10:12",
                                         "--devices",
                                         "1:otaa:C:unconf:11:8",
                                         "--devices",
                                         "1:abp:A:unconf:12:5",
                                         "--devices",
                                         "1:abp:C:conf:13:8",
                                         "--uplinks",
                                         "4",
                                         "--rate",
                                         "8",
                                         "--min-gap-ms",
                                         "2800",
                                         "--downlink-every",
                                         "2",
                                         "--confirmed-downlinks",
                                         "--expect-all",
                                         "--drain-ms",
                                         "2500",
                                         "--no-progress",
                                         "--seed",
                                         std::to_string(getpid() & 0xFF)};
    ASSERT_TRUE(qwtest::writeSimConfig(scenario, dir));

    qwtest::Broker broker(brokerPort);
    ASSERT_TRUE(broker.start());
    auto daemon = simtest::startServerDaemon(dir);

    int rc = Child(scenario, dir.file("sim.log")).wait(40000);
    std::string simLog = qwtest::readFile(dir.file("sim.log"));
    std::string daemonLog = qwtest::readFile(dir.file("daemon.log"));
    EXPECT_EQ(0, rc) << simLog << "\n--- daemon log (tail) ---\n" << simtest::tail(daemonLog, 8000);
    EXPECT_NE(std::string::npos, simLog.find("result: PASS")) << simLog;
    if (const char *show = std::getenv("QW_SIM_SHOW"); show && *show == '1') {
        printf("%s", simLog.c_str());
    }
    auto count = [&](const std::string &label) { return simtest::reportCount(simLog, label); };
    EXPECT_GT(count("  class A RX1"), 0) << simLog;
    EXPECT_GT(count("  class C (immediate)"), 0) << simLog;
    EXPECT_EQ(0, count("ERR band plan")) << simLog;
    // The plan was the daemon's, with the gateway's channels as its band.
    EXPECT_EQ(std::string::npos, daemonLog.find("Unsupported OR Unknown Region")) << daemonLog;
    EXPECT_EQ(std::string::npos, daemonLog.find("refused")) << daemonLog;
}

INSTANTIATE_TEST_SUITE_P(Plans, SimRegion,
                         ::testing::Values("US915", "AS923", "AU915", "CN470", "IN865", "KR920",
                                           "EU433", "RU864", "EU868"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

} // namespace

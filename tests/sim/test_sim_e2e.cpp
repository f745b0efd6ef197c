// End to end: the real daemon in server mode, a private mosquitto and quenwick-sim with a short
// scenario (OTAA and ABP, class A and C, confirmed uplinks and downlinks). The simulator's exit
// status carries every MIC, counter, deadline and missing-message error. Devices send every
// 2.8 s so that class C downlinks go out on their own, after the 2 s transmit fallback.
#include "tests/sim/simrun.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using qwtest::Child;

TEST(SimEndToEnd, ShortScenarioPassesAgainstTheDaemon) {
    qwtest::TempDir dir;
    int udpPort = qwtest::freeUdpPort();
    int brokerPort = qwtest::freeTcpPort();
    std::string server = "127.0.0.1:" + std::to_string(udpPort);
    std::string mqtt = "127.0.0.1:" + std::to_string(brokerPort);
    std::vector<std::string> scenario = {SIM_BIN,
                                         "--server",
                                         server,
                                         "--mqtt",
                                         mqtt,
                                         "--gateways",
                                         "3",
                                         "--max-gw-per-uplink",
                                         "2",
                                         "--devices",
                                         "2:otaa:A:conf:10:12",
                                         "--devices",
                                         "1:otaa:C:unconf:11:20",
                                         "--devices",
                                         "1:abp:A:unconf:12:5",
                                         "--devices",
                                         "1:abp:C:conf:13:8",
                                         "--uplinks",
                                         "5",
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

    int rc = Child(scenario, dir.file("sim.log")).wait(50000);
    std::string simLog = qwtest::readFile(dir.file("sim.log"));
    EXPECT_EQ(0, rc) << simLog << "\n--- daemon log (tail) ---\n"
                     << simtest::tail(qwtest::readFile(dir.file("daemon.log")), 6000);
    EXPECT_NE(std::string::npos, simLog.find("result: PASS"));
    // Both downlink paths were taken: RX1 answers and class C sends of their own.
    auto count = [&](const std::string &label) { return simtest::reportCount(simLog, label); };
    EXPECT_GT(count("  class A RX1"), 0) << simLog;
    EXPECT_GT(count("  class C (immediate)"), 0) << simLog;
    EXPECT_GT(count("MQTT ack messages"), 0) << simLog;
}

} // namespace

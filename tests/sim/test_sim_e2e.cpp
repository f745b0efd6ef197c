// End to end: the real daemon in server mode, a private mosquitto and quenwick-sim with a short
// scenario (OTAA and ABP, class A and C, confirmed uplinks and downlinks). The simulator's exit
// status carries every MIC, counter, deadline and missing-message error. Devices send every
// 2.8 s so that class C downlinks go out on their own, after the 2 s transmit fallback.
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

    std::vector<std::string> write = scenario;
    write.insert(write.end(),
                 {"--write-config", dir.file("ostrand.json"), "--config-base",
                  std::string(QW_SOURCE_DIR) + "/examples/ostrand.json", "--write-only"});
    ASSERT_EQ(0, Child(write, dir.file("write.log")).wait(10000))
        << qwtest::readFile(dir.file("write.log"));

    qwtest::Broker broker(brokerPort);
    ASSERT_TRUE(broker.start());

    mkdir(dir.file("uci").c_str(), 0700);
    Child daemon({OSTRAND_SERVER_BIN, "-f", "-V", "-C", dir.file("ostrand.json"), "-D",
                  dir.file("mote_db"), "-P", dir.file("ostrand.pid")},
                 dir.file("daemon.log"),
                 {"QW_STORE_WORKDIR=" + dir.path(), "QW_UCI_CONFDIR=" + dir.file("uci"),
                  "ASAN_OPTIONS=detect_leaks=0"});

    int rc = Child(scenario, dir.file("sim.log")).wait(50000);
    std::string simLog = qwtest::readFile(dir.file("sim.log"));
    EXPECT_EQ(0, rc) << simLog << "\n--- daemon log (tail) ---\n"
                     << [&] {
                            std::string d = qwtest::readFile(dir.file("daemon.log"));
                            return d.size() > 6000 ? d.substr(d.size() - 6000) : d;
                        }();
    EXPECT_NE(std::string::npos, simLog.find("result: PASS"));
    // Both downlink paths were taken: RX1 answers and class C sends of their own.
    auto count = [&](const std::string &label) {
        size_t at = simLog.find(label);
        return at == std::string::npos ? -1L : std::atol(simLog.c_str() + at + label.size());
    };
    EXPECT_GT(count("  class A RX1"), 0) << simLog;
    EXPECT_GT(count("  class C (immediate)"), 0) << simLog;
    EXPECT_GT(count("MQTT ack messages"), 0) << simLog;
}

} // namespace

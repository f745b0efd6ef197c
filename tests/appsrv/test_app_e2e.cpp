// End to end through the running daemon: simulated packet forwarder and device (OTAA) on UDP,
// the daemon in server mode, a real mosquitto broker and the simulator's MQTT application.
// The device joins and sends uplinks; the application checks the join and rx messages and their
// decoded data and publishes a downlink for every uplink; the device must receive and decrypt
// each one in its receive window. The simulator's exit status says whether all of that held.
#include "tests/support/broker.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qwtest::Child;

TEST(AppEndToEnd, DeviceJoinsSendsUplinksAndReceivesMqttDownlinks) {
    qwtest::TempDir dir;
    int mqttPort = qwtest::freeTcpPort();
    int udpPort = qwtest::freeUdpPort();
    qwtest::Broker broker(mqttPort);
    ASSERT_TRUE(broker.start());

    std::string server = "127.0.0.1:" + std::to_string(udpPort);
    std::string mqtt = "127.0.0.1:" + std::to_string(mqttPort);
    std::vector<std::string> scenario = {SIM_BIN, "--server",     server,       "--mqtt",
                                         mqtt,    "--otaa",       "1",          "--uplinks",
                                         "3",     "--rate",       "1",          "--downlink-every",
                                         "1",     "--expect-all", "--drain-ms", "4000"};
    std::string conf = dir.file("ostrand.json");
    ASSERT_TRUE(qwtest::writeSimConfig(scenario, dir));

    std::string workdir = "QW_STORE_WORKDIR=" + dir.path();
    Child daemon({OSTRAND_SERVER_BIN, "-f", "-V", "-d", "2", "-C", conf, "-D", dir.file("mote_db")},
                 dir.file("daemon.log"), {workdir});
    // The daemon is up once its application client is subscribed.
    ASSERT_TRUE(qwtest::waitForText(dir.file("daemon.log"), "subscribe success", 5000))
        << qwtest::readFile(dir.file("daemon.log"));

    int rc = Child(scenario, dir.file("sim.log")).wait(60000);
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(0, daemon.wait(10000));
    std::string daemonLog = qwtest::readFile(dir.file("daemon.log"));
    EXPECT_EQ(0, rc) << qwtest::readFile(dir.file("sim.log")) << "\n--- daemon ---\n"
                     << daemonLog.substr(daemonLog.size() > 20000 ? daemonLog.size() - 20000 : 0);
    EXPECT_NE(std::string::npos, daemonLog.find("[Join] - "));
    EXPECT_NE(std::string::npos, daemonLog.find("[Uplink] - "));
    EXPECT_NE(std::string::npos, daemonLog.find("[Downlink] - "));
}

} // namespace

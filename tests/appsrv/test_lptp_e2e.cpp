// Large-payload transfer end to end: the daemon in server mode, a real mosquitto broker and the
// simulator's LPTP devices and application. A class A device sends a 1024-byte LTYPE 0 message,
// a class C device a 300-byte LTYPE 1 message; both must reach MQTT exactly, and a 1000-byte
// downlink must reach each of them whole. A class C device that never acknowledges its first
// downlink message makes the daemon fail it after the third timeout; its second goes through.
#include "tests/support/broker.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using qwtest::Child;

TEST(LptpEndToEnd, LargeMessagesBothWaysAndAFailedDownlink) {
    qwtest::TempDir dir;
    int mqttPort = qwtest::freeTcpPort();
    int udpPort = qwtest::freeUdpPort();
    qwtest::Broker broker(mqttPort);
    ASSERT_TRUE(broker.start());

    std::string server = "127.0.0.1:" + std::to_string(udpPort);
    std::string mqtt = "127.0.0.1:" + std::to_string(mqttPort);
    std::vector<std::string> scenario = {SIM_BIN,
                                         "--server",
                                         server,
                                         "--mqtt",
                                         mqtt,
                                         "--lptp",
                                         "1:abp:A:0:1024:1000:100",
                                         "--lptp",
                                         "1:abp:C:1:300:1000:100",
                                         "--lptp",
                                         "1:abp:C:0:300:40:100:deaf",
                                         "--uplinks",
                                         "1",
                                         "--rate",
                                         "20",
                                         "--expect-all",
                                         "--drain-ms",
                                         "1000"};
    std::string conf = dir.file("ostrand.json");
    ASSERT_TRUE(qwtest::writeSimConfig(scenario, dir));
    // Three timeouts of 1.5 s fail the deaf device's first message within the run.
    json_object *doc = json_object_from_file(conf.c_str());
    ASSERT_NE(nullptr, doc);
    json_object *q = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "quenwick", &q));
    json_object_object_add(q, "lptp_ack_timeout_ms", json_object_new_string("1500"));
    ASSERT_EQ(0, json_object_to_file(conf.c_str(), doc));
    json_object_put(doc);

    std::string workdir = "QW_STORE_WORKDIR=" + dir.path();
    Child daemon({OSTRAND_SERVER_BIN, "-f", "-V", "-d", "2", "-C", conf, "-D", dir.file("mote_db")},
                 dir.file("daemon.log"), {workdir, "QUENWICK_DBG_LEVELS=all=info,LPTP=debug"});
    ASSERT_TRUE(qwtest::waitForText(dir.file("daemon.log"), "subscribe success", 5000))
        << qwtest::readFile(dir.file("daemon.log"));

    int rc = Child(scenario, dir.file("sim.log")).wait(90000);
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(0, daemon.wait(10000));
    std::string simLog = qwtest::readFile(dir.file("sim.log"));
    std::string daemonLog = qwtest::readFile(dir.file("daemon.log"));
    EXPECT_EQ(0, rc) << simLog << "\n--- daemon ---\n"
                     << daemonLog.substr(daemonLog.size() > 20000 ? daemonLog.size() - 20000 : 0);
    EXPECT_NE(std::string::npos, simLog.find("LPTP uplink messages got/sent            3/3"))
        << simLog;
    EXPECT_NE(std::string::npos, simLog.find("LPTP downlink messages got/sent          3/3"))
        << simLog;
    EXPECT_NE(std::string::npos, daemonLog.find("LPTP : Downlink 1 Tx Failed"));
    EXPECT_NE(std::string::npos, daemonLog.find("\"size\":1024,"));
    EXPECT_NE(std::string::npos, daemonLog.find("\"size\":300,"));
}

} // namespace

// The daemon in server mode left on its own: its broker's name does not resolve (the uplink is
// down), it is started with the standard descriptors closed, a packet forwarder sends the
// least an "rxpk" may hold. The real binary with a packet-forwarder double on UDP, a device
// double that checks every join accept (OpenSSL) and a real broker; the resolver is the
// preloaded shim of dnshang.cpp where a test needs it to hang.
#include "core/base64.h"
#include "core/internal.h"

#include "tests/lorawan/lwdevice.h"
#include "tests/support/broker.h"
#include "tests/support/forwarder.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using lwdev::Bytes;

constexpr uint64_t kGateway = 0xAA555A0000000101ULL;
constexpr const char *kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr const char *kBrokerName = "mqtt.uplink-down.test";

using qwtest::Forwarder;
using qwtest::nowMs;
using qwtest::parseTxpk;
using qwtest::Txpk;

// One rxpk element; without "size" when `withSize` is false.
std::string rxpk(const Bytes &phy, uint32_t tmst, bool withSize) {
    char b64[512];
    b64Encode(phy.data(), phy.size(), b64, sizeof b64);
    std::string size = withSize ? ",\"size\":" + std::to_string(phy.size()) : "";
    char text[1024];
    snprintf(text, sizeof text,
             R"({"rxpk":[{"tmst":%u,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA",)"
             R"("datr":"SF7BW125","codr":"4/5","rssi":-57,"lsnr":7.5%s,"data":"%s"}]})",
             tmst, size.c_str(), b64);
    return text;
}

class ServerAlone : public ::testing::Test {
  protected:
    void SetUp() override {
        udpPort_ = qwtest::freeUdpPort();
        brokerPort_ = qwtest::freeTcpPort();
        broker_ = std::make_unique<qwtest::Broker>(brokerPort_);
        ASSERT_TRUE(broker_->start());
        mkdir(tmp_.file("uci").c_str(), 0755);
        mkdir(tmp_.file("work").c_str(), 0755);
        dev_.appEui = 0x70B3D57ED0000001ULL;
        dev_.devEui = 0x0004A30B001C0530ULL;
        hexStrToBytes(dev_.appKey.data(), kAppKey, 16);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM); // an orderly end, so the sanitizers report what they found
            int status = 0;
            for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                usleep(10000);
            }
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                ADD_FAILURE() << "the daemon did not stop on SIGTERM";
            }
        }
        std::string err = qwtest::readFile(tmp_.file("stderr"));
        EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
        if (HasFailure()) {
            std::printf("--- daemon log ---\n%s\n", log().c_str());
        }
    }
    std::string config(const std::string &brokerHost) const {
        return qwtest::serverDocument(udpPort_, brokerHost, brokerPort_, "alone-server", "alone",
                                      kAppKey);
    }
    // Runs the daemon in the foreground with `env` added; `closeStdio` closes descriptors 0-2
    // before it starts (its log goes to a file either way).
    void startDaemon(const std::string &brokerHost, const std::vector<std::string> &env = {},
                     bool closeStdio = false) {
        ASSERT_TRUE(qwtest::writeFile(tmp_.file("ostrand.json"), config(brokerHost)));
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> all = {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
            all.insert(all.end(), env.begin(), env.end());
            qwtest::execDaemonIn(tmp_, {OSTRAND_SERVER_BIN, tmp_.file("ostrand.json"),
                                        "appSrv=info,mqttEv=info,nwkSrv=info", all,
                                        /*appendStderr=*/false, closeStdio});
        }
        fwd_ = std::make_unique<Forwarder>(udpPort_, kGateway);
    }
    std::string log() const { return qwtest::readFile(tmp_.file("log")); }
    bool waitLog(const std::string &needle, int ms) const {
        int64_t until = nowMs() + ms;
        while (log().find(needle) == std::string::npos) {
            if (nowMs() > until) {
                return false;
            }
            usleep(20000);
        }
        return true;
    }
    // The gateway's PULL_DATA teaches the bridge where downlinks go.
    bool pull() { return fwd_->pull(); }
    // A join request heard at `tmst`; the milliseconds until its join accept came (for RX1,
    // JOIN_ACCEPT_DELAY1 after the request, with a good MIC), or -1 when none within `ms`.
    int join(uint16_t devNonce, uint32_t tmst, bool withSize = true, int ms = 3000) {
        int64_t sent = nowMs();
        fwd_->send(0, devNonce, rxpk(dev_.joinRequest(devNonce), tmst, withSize));
        while (nowMs() - sent < ms) {
            Bytes d = fwd_->receive(20);
            Txpk tx;
            if (!parseTxpk(d, &tx)) {
                continue;
            }
            EXPECT_EQ(tmst + 5000000u, tx.tmst);
            EXPECT_TRUE(dev_.openJoinAccept(tx.phy, devNonce).micOk);
            return static_cast<int>(nowMs() - sent);
        }
        return -1;
    }

    qwtest::TempDir tmp_;
    int udpPort_ = 0;
    int brokerPort_ = 0;
    std::unique_ptr<qwtest::Broker> broker_;
    std::unique_ptr<Forwarder> fwd_;
    lwdev::Device dev_;
    pid_t pid_ = -1;
};

// No key of an rxpk element is mandatory: without "size" the data's length is taken.
TEST_F(ServerAlone, JoinRequestWithoutSizeGetsItsJoinAccept) {
    startDaemon("127.0.0.1");
    ASSERT_TRUE(pull());
    EXPECT_GE(join(0x0101, 1000000, false), 0);
    EXPECT_GE(join(0x0102, 9000000, true), 0);
}

// Started with standard input, output and error closed, the daemon keeps them on /dev/null, so
// none of its sockets gets descriptor 0; its MQTT client connects and carries messages.
TEST_F(ServerAlone, StartedWithStandardDescriptorsClosed) {
    qwtest::MqttProbe app(brokerPort_, "alone-app");
    ASSERT_TRUE(app.connectAndSubscribe("application/1/device/+/join"));
    startDaemon("127.0.0.1", {}, true);
    ASSERT_TRUE(pull());
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = "";
        std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_STREQ("/dev/null", n > 0 ? target : "(closed)") << "descriptor " << fd;
    }
    ASSERT_TRUE(waitLog("subscribe success", 5000));
    ASSERT_GE(join(0x0201, 1000000), 0);
    int64_t until = nowMs() + 3000;
    while (app.messages().empty() && nowMs() < until) {
        app.pump();
        usleep(10000);
    }
    EXPECT_EQ(1u, app.messages().size());
}

// The broker is given by name and the uplink is down: every look-up of the name hangs for the
// resolver's timeout. Joins are answered on time throughout; once the name resolves, the
// application client connects (by that name).
TEST_F(ServerAlone, BrokerNameThatHangsStallsNothing) {
    QW_SKIP_IN_ROUTER_BUILD("the resolver shim is preloaded into the host's emulator, not "
                            "into the emulated daemon");
    std::string mode = tmp_.file("dns");
    ASSERT_TRUE(qwtest::writeFile(mode, "hang"));
    startDaemon(kBrokerName,
                {"LD_PRELOAD=" + std::string(DNSHANG_LIB),
                 "QW_TEST_DNS_NAME=" + std::string(kBrokerName), "QW_TEST_DNS_FILE=" + mode});
    ASSERT_TRUE(pull());
    int64_t start = nowMs();
    int worst = 0;
    uint16_t nonce = 0x0300;
    // Past the first look-up's 10 s, into the second.
    for (uint32_t tmst = 1000000; nowMs() - start < 12000; tmst += 1000000) {
        SCOPED_TRACE("join " + std::to_string(nonce - 0x0300));
        int ms = join(nonce++, tmst, true, 2000);
        ASSERT_GE(ms, 0);
        worst = std::max(worst, ms);
        usleep(500000);
    }
    EXPECT_LT(worst, 500) << "a join accept was held up";
    EXPECT_NE(std::string::npos, log().find("cannot resolve " + std::string(kBrokerName) + ": "));
    EXPECT_EQ(std::string::npos, log().find("subscribe success"));

    ASSERT_TRUE(qwtest::writeFile(mode, "127.0.0.1"));
    ASSERT_TRUE(waitLog("subscribe success", 5000));
    EXPECT_GE(join(nonce++, 100000000), 0);
}

} // namespace

// Power cuts under load. The real daemon in server mode serves quenwick-sim's OTAA and ABP,
// class A and C devices (confirmed downlinks both ways) through a private mosquitto; at random
// moments the whole daemon (supervisor, worker, a backup child) is killed with SIGKILL and its
// RAM working directory deleted, as a reboot leaves it, then started again. Backups (and the
// journal rewrites after them) run every 3 s, so cuts land during joins, backups and downlink
// traffic. Afterwards every device is served again without a new join, the simulator's devices
// (which keep their counters across the daemon's restarts) never see a downlink counter twice,
// and a join request and an uplink captured before a cut are refused when replayed after it.
// QW_POWERCUT_CUTS sets the number of cuts (3 by default; scripts/powercut.sh runs 20).
#include "config/config.h"
#include "core/base64.h"
#include "core/internal.h"
#include "tests/lorawan/lwdevice.h"
#include "tests/support/broker.h"
#include "tests/support/forwarder.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using lwdev::Bytes;
using qwtest::Child;
using qwtest::nowMs;
// Both logs are appended to, so one daemon.log spans every start of the daemon and the searches at
// the end of the test cover the runs before and after each cut.
constexpr Child::Output kAppend = Child::Output::Append;
constexpr uint64_t kOwnGateway = 0xAA555A00000000F1ULL;
constexpr uint64_t kOwnDevice = 0x00A0B0C0FFFF0001ULL;
// Sum of the counts that lead the --devices specs in simArgs: 2 + 2 + 1 + 1.
constexpr int kSimDevices = 6;

// Walks /proc and returns the first process whose parent is the given pid, or 0 if there is none.
// Entries that are not numbers, such as "self", become 0 in atol and are skipped.
pid_t childOf(pid_t parent) {
    DIR *d = opendir("/proc");
    pid_t found = 0;
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string stat = qwtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // search runs from the end. In "812 (a) b) S 790" the last ')' is followed by a space, the
        // state letter and a space, which puts the parent pid at close + 4.
        size_t close = stat.rfind(')');
        if (close != std::string::npos &&
            std::atol(stat.c_str() + close + 4) == static_cast<long>(parent)) {
            found = pid;
            break;
        }
    }
    if (d) {
        closedir(d);
    }
    return found;
}

// A zombie counts as dead: it has already ended but keeps its /proc entry until it is reaped, and
// kill(pid, 0) would still succeed on it. Waiting loops that used kill for the check could
// therefore run to their limit.
bool alive(pid_t pid) {
    std::string stat = qwtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && stat[close + 2] != 'Z';
}

// Wraps a raw frame as the JSON a gateway forwards for a received packet. "size" is the length of
// the raw frame, not of its base64 text. The buffer of 512 holds the base64 of up to 381 bytes
// (508 characters and the terminator), well above the 255 bytes a LoRa frame can have.
std::string rxpk(const Bytes &phy, uint32_t tmst) {
    char b64[512];
    b64Encode(phy.data(), phy.size(), b64, sizeof b64);
    char text[1024];
    snprintf(text, sizeof text,
             R"({"rxpk":[{"tmst":%u,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA",)"
             R"("datr":"SF7BW125","codr":"4/5","rssi":-57,"lsnr":7.5,"size":%zu,"data":"%s"}]})",
             tmst, phy.size(), b64);
    return text;
}

using qwtest::kSanitized;

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        QW_SKIP_IN_ROUTER_BUILD("power cuts under load are timing-bound (cut moments and "
                                "restart deadlines) beyond what the emulator keeps");
        udpPort_ = qwtest::freeUdpPort();
        mqttPort_ = qwtest::freeTcpPort();
        broker_ = std::make_unique<qwtest::Broker>(mqttPort_);
        // This directory holds the database given with -D and stands for storage that outlives a
        // power cut; powerCut empties "work" and leaves this one alone.
        mkdir(dir_.file("flash").c_str(), 0700);
        mkdir(dir_.file("uci").c_str(), 0700);
        // The daemon's configuration is made from the same arguments the simulator later runs
        // with, so both sides know the same devices. The seed comes from this process's pid and is
        // thus equal in both calls; the duration differs.
        ASSERT_TRUE(qwtest::writeSimConfig(simArgs(0), dir_));
        // Must follow writeSimConfig, since it edits the file written there, and must come before
        // the first startDaemon, which reads it.
        addOwnDevice();
        ASSERT_TRUE(broker_->start());
        dev_.appEui = 0x70B3D57ED0000001ULL;
        dev_.devEui = kOwnDevice;
        // Has to equal the app_key that addOwnDevice writes, sixteen times "3c"; otherwise the
        // join request's MIC would not verify.
        dev_.appKey.fill(0x3C);
    }

    void TearDown() override {
        sim_.reset();
        // The test for a positive pid matters: kill with pid 0 would signal this test's own
        // process group. The loop then allows 500 × 20 ms = 10 s for an orderly stop.
        if (supervisor_ > 0 && alive(supervisor_)) {
            kill(supervisor_, SIGTERM);
            for (int i = 0; i < 500 && alive(supervisor_); ++i) {
                usleep(20000);
            }
        }
        if (HasFailure()) {
            std::string sim = qwtest::readFile(dir_.file("sim.log"));
            std::string log = qwtest::readFile(dir_.file("daemon.log"));
            // Prints just the tail of each log. The size comparison keeps the unsigned subtraction
            // from wrapping on a short log: 3000 - 5000 would give a huge offset and make substr
            // throw.
            std::printf("--- sim log ---\n%s\n--- daemon log ---\n%s\n",
                        sim.substr(sim.size() > 5000 ? sim.size() - 5000 : 0).c_str(),
                        log.substr(log.size() > 12000 ? log.size() - 12000 : 0).c_str());
        }
    }

    // The OTAA specs add up to 2 + 1 = 3 devices, which the test expects as the number of joins.
    // Changing the specs means changing that figure and kSimDevices too.
    std::vector<std::string> simArgs(int seconds) {
        return {SIM_BIN,
                "--server",
                "127.0.0.1:" + std::to_string(udpPort_),
                "--mqtt",
                "127.0.0.1:" + std::to_string(mqttPort_),
                "--gateways",
                "2",
                "--max-gw-per-uplink",
                "2",
                "--devices",
                "2:otaa:A:conf:10:12",
                "--devices",
                "2:abp:A:unconf:11:8",
                "--devices",
                "1:otaa:C:unconf:12:5",
                "--devices",
                "1:abp:C:conf:13:6",
                "--rate",
                "6",
                "--min-gap-ms",
                "900",
                "--duration",
                std::to_string(seconds),
                "--downlink-every",
                "2",
                "--confirmed-downlinks",
                "--drain-ms",
                "2500",
                "--no-progress",
                "--json-out",
                dir_.file("sim.json"),
                "--seed",
                std::to_string((getpid() & 0xFF) + 1)};
    }

    // The test's own OTAA device, whose frames it keeps for replaying.
    void addOwnDevice() {
        json_object *doc = configParseFile(dir_.file("ostrand.json").c_str());
        ASSERT_NE(doc, nullptr);
        json_object *app = json_object_array_get_idx(
            configArrayGet(configObjectGet(doc, "quenwick"), "application"), 0);
        // devs points into doc and is not owned here. Adding d to it hands d over to the document,
        // so the single json_object_put at the end frees everything.
        json_object *devs = configArrayGet(app, "devices");
        ASSERT_NE(devs, nullptr);
        json_object *d = json_object_new_object();
        json_object_object_add(d, "dev_eui", json_object_new_string("00a0b0c0ffff0001"));
        json_object_object_add(d, "name", json_object_new_string("replay-probe"));
        json_object_object_add(d, "activation", json_object_new_string("otaa"));
        std::string key;
        for (int i = 0; i < 16; ++i) {
            key += "3c";
        }
        json_object_object_add(d, "app_key", json_object_new_string(key.c_str()));
        json_object_array_add(devs, d);
        ASSERT_EQ(0, json_object_to_file(dir_.file("ostrand.json").c_str(), doc));
        json_object_put(doc);
    }

    // Used for the first start and after each cut. It leaves the new supervisor's pid in
    // supervisor_, which powerCut and TearDown rely on.
    void startDaemon() {
        // powerCut empties this directory but does not remove it, so after a cut the call fails
        // with EEXIST and the result is ignored.
        mkdir(dir_.file("work").c_str(), 0700);
        std::vector<std::string> env = {"QW_STORE_WORKDIR=" + dir_.file("work"),
                                        "QW_UCI_CONFDIR=" + dir_.file("uci"),
                                        "QW_STORE_BACKUP_PERIOD=3",
                                        "QW_JOURNAL_DOWN_STEP=4",
                                        "QW_JOURNAL_UP_STEP=4",
                                        "QUENWICK_DBG_LEVELS=db=info,nwkSrv=info",
                                        "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
        std::string pidFile = dir_.file("ostrand.pid");
        // A daemon killed with SIGKILL cannot remove its PID file. If the old file stayed, the
        // loop below could pick up the dead supervisor's pid and the next cut would miss the
        // running daemon.
        unlink(pidFile.c_str());
        Child launcher({OSTRAND_SERVER_BIN, "-V", "-C", dir_.file("ostrand.json"), "-D",
                        dir_.file("flash") + "/mote_db", "-P", pidFile},
                       dir_.file("daemon.log"), env, kAppend);
        // The launched process is expected to exit with 0 once the daemon runs on its own, so the
        // child waited for here is not the supervisor.
        ASSERT_EQ(0, launcher.wait(5000)) << "the daemon did not detach";
        supervisor_ = 0;
        // Polls for up to 300 × 10 ms = 3 s. A file that is missing or still empty reads as 0 and
        // keeps the loop going.
        for (int i = 0; i < 300 && supervisor_ <= 0; ++i) {
            supervisor_ = static_cast<pid_t>(std::atol(qwtest::readFile(pidFile).c_str()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(supervisor_, 0) << "no PID file";
    }

    // The power goes: every process of the daemon dies at once, RAM is empty afterwards.
    void powerCut() {
        // The pids are collected before the first kill, because a process whose parent dies gets a
        // new parent and childOf would no longer find it.
        pid_t worker = childOf(supervisor_);
        pid_t backup = worker > 0 ? childOf(worker) : 0;
        // The supervisor goes first, so that it cannot react to the death of its worker.
        kill(supervisor_, SIGKILL);
        if (worker > 0) {
            kill(worker, SIGKILL);
        }
        if (backup > 0) {
            kill(backup, SIGKILL);
        }
        // Waits up to 250 × 20 ms = 5 s before the directory is emptied, so that a supervisor or
        // worker still on its way out cannot leave a file behind for the next start.
        for (int i = 0; i < 250 && (alive(supervisor_) || (worker > 0 && alive(worker))); ++i) {
            usleep(20000);
        }
        ASSERT_FALSE(alive(supervisor_));
        std::string work = dir_.file("work");
        DIR *d = opendir(work.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            // Skips "." and names that begin with "..", while an ordinary hidden name such as ".a"
            // is still deleted.
            if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) {
                unlink((work + "/" + e->d_name).c_str());
            }
        }
        if (d) {
            closedir(d);
        }
    }

    // Pumps the probe for `ms`, noting each device's last uplink at the application and the
    // counters of this test's own device.
    void pump(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        // The body runs at least once, even for a duration of 0.
        do {
            probe_->pump();
            for (const auto &m : probe_->messages()) {
                // The 16 characters just found guarantee that the topic is long enough for size()
                // - 3. Topics ending in "/tx" are left out of the count, which later serves as the
                // upper limit for the simulator's unmatched messages.
                if (m.topic.find("00a0b0c0ffff0001") != std::string::npos &&
                    m.topic.compare(m.topic.size() - 3, 3, "/tx") != 0) {
                    ownMessages_++;
                }
                if (m.topic.size() > 3 && m.topic.compare(m.topic.size() - 3, 3, "/rx") == 0) {
                    lastRx_[m.topic] = Clock::now();
                    if (m.topic.find("00a0b0c0ffff0001") != std::string::npos) {
                        ownRx_.push_back(m.payload);
                    }
                }
            }
            // Without this the next pass would count the same messages again and give old uplinks
            // a new arrival time.
            probe_->messages().clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < until);
    }

    // Returns the topics with no uplink later than `since`, as soon as the list is empty or else
    // after `ms`. The own device is left out because it sends only when the test does. A device
    // that was never heard has no entry in lastRx_ and so cannot appear here.
    std::vector<std::string> silentSince(Clock::time_point since, int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<std::string> silent;
        do {
            pump(50);
            silent.clear();
            for (const auto &[topic, at] : lastRx_) {
                if (at <= since && topic.find("00a0b0c0ffff0001") == std::string::npos) {
                    silent.push_back(topic);
                }
            }
        } while (!silent.empty() && Clock::now() < until);
        return silent;
    }

    // The gateway double's PULL_DATA teaches the (restarted) bridge where downlinks go.
    bool pull() { return fwd_->pull(); }

    // A PULL_RESP within `ms`, or none.
    bool answered(int ms, qwtest::Txpk *tx) {
        int64_t until = nowMs() + ms;
        while (nowMs() < until) {
            // Datagrams that do not parse as a downlink, such as acknowledgements, are dropped and
            // the wait goes on until the deadline.
            if (qwtest::parseTxpk(fwd_->receive(20), tx)) {
                return true;
            }
        }
        return false;
    }

    // The character after the number must not be a digit, or a search for 2 would also match
    // "fCnt":25. If the match ends the payload, the index reads the string's terminator, which is
    // allowed.
    bool ownUplinkSeen(uint32_t fcnt) {
        std::string needle = "\"fCnt\":" + std::to_string(fcnt);
        for (const std::string &p : ownRx_) {
            size_t at = p.find(needle);
            if (at != std::string::npos && !std::isdigit((unsigned char)p[at + needle.size()])) {
                return true;
            }
        }
        return false;
    }

    qwtest::TempDir dir_;
    int udpPort_ = 0;
    int mqttPort_ = 0;
    std::unique_ptr<qwtest::Broker> broker_;
    pid_t supervisor_ = 0;
    std::unique_ptr<Child> sim_;
    std::unique_ptr<qwtest::MqttProbe> probe_;
    std::unique_ptr<qwtest::Forwarder> fwd_;
    lwdev::Device dev_;
    // Keyed by the whole "/rx" topic, one per device; an entry appears with that device's first
    // uplink and keeps the time of its latest.
    std::map<std::string, Clock::time_point> lastRx_;
    std::vector<std::string> ownRx_;
    long ownMessages_ = 0; // application messages of the own device (unknown to the simulator)
};

TEST_F(PowerCut, SessionsAndCountersSurviveAndCapturedFramesAreRefused) {
    const char *env = std::getenv("QW_POWERCUT_CUTS");
    // Unset, zero, negative or non-numeric values fall back to 3.
    int cuts = env && std::atoi(env) > 0 ? std::atoi(env) : 3;
    startDaemon();
    probe_ = std::make_unique<qwtest::MqttProbe>(mqttPort_, "powercut-probe");
    // Subscribed before any traffic starts. The broker is not touched by the cuts, so this one
    // subscription lasts for the whole test.
    ASSERT_TRUE(probe_->connectAndSubscribe("application/+/device/+/+"));
    // The load grows with the number of cuts: 8 + 3 × 3 = 17 seconds for the default.
    sim_ = std::make_unique<Child>(simArgs(8 + cuts * 3), dir_.file("sim.log"),
                                   std::vector<std::string>{}, kAppend);

    // The own device joins and sends; its join request and its second uplink are kept.
    fwd_ = std::make_unique<qwtest::Forwarder>(udpPort_, kOwnGateway);
    ASSERT_TRUE(pull());
    // Lies between 0x1000 and 0x1FFF and stays fixed for the run, so the replay later presents a
    // nonce the server has already accepted.
    const uint16_t nonce = static_cast<uint16_t>(0x1000 + (getpid() & 0xFFF));
    std::string joinRequest = rxpk(dev_.joinRequest(nonce), 1000000);
    qwtest::Txpk tx;
    bool joined = false;
    for (int attempt = 0; attempt < 3 && !joined; ++attempt) {
        fwd_->send(0, 1, joinRequest);
        joined = answered(4000, &tx) && dev_.openJoinAccept(tx.phy, nonce).micOk;
        if (!joined) {
            ASSERT_TRUE(pull());
        }
    }
    ASSERT_TRUE(joined) << "the own device's join was not answered";
    std::string keptUplink;
    uint32_t fcnt = 0;
    // Sends counters 0 to 7 and leaves fcnt at 8, the next unused counter, which the uplink after
    // the cuts takes.
    for (; fcnt < 8; ++fcnt) {
        std::string up = rxpk(dev_.dataUp(fcnt, 5, {0x01, (uint8_t)fcnt}), 2000000 + fcnt);
        // Counter 2 belongs to the third frame. Five later frames follow it, so by the time of the
        // replay it is well behind the session's counter.
        if (fcnt == 2) {
            keptUplink = up;
        }
        fwd_->send(0, 2, up);
        pump(450);
    }
    // Shows that the kept frame was valid and reached the application once, so its absence after
    // the replay means it was refused.
    ASSERT_TRUE(ownUplinkSeen(2));

    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ 0xc0ffeeu);
    Clock::time_point restarted;
    for (int i = 0; i < cuts; ++i) {
        SCOPED_TRACE("cut " + std::to_string(i + 1));
        // Waits 400 to 2399 ms, less than the 3 s backup period, so a restarted daemon can be cut
        // again before a full period has passed. Pumping meanwhile keeps the arrival times in
        // lastRx_ current.
        pump(400 + static_cast<int>(rng() % 2000));
        powerCut();
        startDaemon();
        // Overwritten on each pass, so the later check counts only uplinks that arrive after the
        // last restart.
        restarted = Clock::now();
    }
    // The restarted daemon has to learn this gateway's address again. Without it an answer to the
    // replayed join could not arrive here, and the check for silence would prove nothing.
    ASSERT_TRUE(pull());
    // Lets messages still under way arrive before ownRx_ is cleared, so they are not mistaken for
    // the replay.
    pump(1500);

    // Replays of frames captured before the cuts: no join accept, no application message.
    ownRx_.clear();
    fwd_->send(0, 3, joinRequest);
    EXPECT_FALSE(answered(1500, &tx)) << "a replayed join request was answered";
    fwd_->send(0, 4, keptUplink);
    pump(1000);
    // The list was cleared after the cuts, so a counter of 2 in it can only have arrived since
    // then.
    EXPECT_FALSE(ownUplinkSeen(2)) << "a replayed uplink reached the application";
    // The device's own next uplink is served on the session it joined before the cuts.
    fwd_->send(0, 5, rxpk(dev_.dataUp(fcnt, 5, {0x02}), 3000000));
    pump(1500);
    // fcnt is still 8, and dev_ has opened no join accept since the first one, so the frame is
    // protected with the session keys from before the cuts.
    EXPECT_TRUE(ownUplinkSeen(fcnt)) << "the own device's session was lost";

    std::vector<std::string> silent = silentSince(restarted, 12000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served after the last cut";
    EXPECT_GE(static_cast<int>(lastRx_.size()), kSimDevices);

    int rc = sim_->wait(90000);
    std::string simLog = qwtest::readFile(dir_.file("sim.log"));
    json_object *result = json_object_from_file(dir_.file("sim.json").c_str());
    ASSERT_NE(result, nullptr) << simLog;
    // The default of -1 makes a field missing from the report fail the comparisons for counter
    // errors, MIC errors and joins instead of passing as 0.
    long errors = configIntGet(result, "errors", -1);
    long missed = configIntGet(result, "missed", -1);
    long unmatched = configIntGet(result, "unmatched", -1);
    long fcntErrors = configIntGet(result, "fcnt_errors", -1);
    long micErrors = configIntGet(result, "mic_errors", -1);
    long joins = configIntGet(result, "joins", -1);
    json_object_put(result);
    EXPECT_EQ(0, fcntErrors) << "a downlink counter was used twice\n" << simLog;
    EXPECT_EQ(0, micErrors) << simLog;
    EXPECT_EQ(3, joins) << "an OTAA device of the simulator had to join again\n" << simLog;
    // A reused downlink counter is a counter error at the simulated device. The simulator's
    // application sees the own device's messages too, as devices it does not know.
    EXPECT_EQ(0, errors - missed - unmatched) << simLog;
    // Unmatched messages are accepted up to the number the probe counted for the own device; more
    // would mean that the application received something else unknown to the simulator.
    EXPECT_LE(unmatched, ownMessages_) << simLog;
    // Sanitizer builds run much slower, so missed messages and the exit code are not judged there.
    // Otherwise an exit code of 1 is accepted only when there were unmatched messages to explain
    // it.
    if (!kSanitized) {
        EXPECT_EQ(0, missed) << simLog;
        EXPECT_TRUE(rc == 0 || (rc == 1 && unmatched > 0)) << rc << "\n" << simLog;
    }
    std::string log = qwtest::readFile(dir_.file("daemon.log"));
    // Silence after the replayed join could also come from a lost datagram; this line shows that
    // the nonce check did refuse a join.
    EXPECT_NE(std::string::npos, log.find("devNonce check failed"));
    EXPECT_NE(std::string::npos, log.find("power cut or first start"));
}

} // namespace

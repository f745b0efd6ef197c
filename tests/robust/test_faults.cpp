// Faults under load. The real daemon in server mode serves quenwick-sim's gateways and devices
// through a private mosquitto while one fault strikes: the broker killed and restarted, the
// worker crashed at random moments, the flash path full or read-only while backups run, the
// wall clock moved by an hour. Afterwards every device that was served before must be served
// again (its uplinks reach the application topic without a new join), the simulator must see no
// MIC, frame counter, deadline or payload error (its devices check every downlink), and the
// worker's memory and descriptors must not grow.
#include "config/config.h"
#include "store/store.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every child of these tests appends to its log, so restarts keep earlier output.
using qwtest::Child;
constexpr Child::Output kAppend = Child::Output::Append;

// The first child of a process found in /proc (the supervisor has one: its worker), or 0.
pid_t childOf(pid_t parent) {
    DIR *d = opendir("/proc");
    pid_t found = 0;
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') {
            continue;
        }
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
        size_t close = stat.rfind(')');
        char state;
        long ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z') {
            found = static_cast<pid_t>(std::atol(e->d_name));
            break;
        }
    }
    if (d) {
        closedir(d);
    }
    return found;
}

long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

int fdCount(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) {
        return -1;
    }
    int n = 0;
    while (dirent *e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

// Whether the process still runs (a zombie counts as gone).
bool alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(f, stat)) {
        return false;
    }
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string tail(const std::string &text, size_t n = 5000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// The application's HTTP server on a fixed loopback port, served from a thread of its own:
// down (no listener: connections are refused), slow (each answer 3 s after its request) or up.
class HttpPeer {
  public:
    enum Mode { Down, Slow, Up };
    explicit HttpPeer(int port) : port_(port), thread_([this] { run(); }) {}
    ~HttpPeer() {
        stop_ = true;
        thread_.join();
    }
    void set(Mode m) { mode_ = m; }
    int requests() const { return requests_; }

  private:
    struct Conn {
        int fd;
        std::string in;
        std::deque<Clock::time_point> due; // one answer per request, in order
    };

    void run() {
        int lfd = -1;
        std::vector<Conn> conns;
        auto closeAll = [&] {
            for (Conn &c : conns) {
                close(c.fd);
            }
            conns.clear();
            if (lfd >= 0) {
                close(lfd);
                lfd = -1;
            }
        };
        while (!stop_) {
            if (mode_ == Down) {
                closeAll();
            } else if (lfd < 0) {
                lfd = listenOn();
            }
            std::vector<pollfd> p;
            if (lfd >= 0) {
                p.push_back({lfd, POLLIN, 0});
            }
            for (Conn &c : conns) {
                p.push_back({c.fd, POLLIN, 0});
            }
            poll(p.data(), p.size(), 10);
            if (lfd >= 0 && (p[0].revents & POLLIN)) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd >= 0) {
                    conns.push_back({fd, {}, {}});
                }
            }
            for (size_t i = 0; i < conns.size();) {
                Conn &c = conns[i];
                char buf[4096];
                ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (n > 0) {
                    c.in.append(buf, static_cast<size_t>(n));
                    takeRequests(c);
                }
                while (!gone && !c.due.empty() && c.due.front() <= Clock::now()) {
                    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    gone = send(c.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0;
                    c.due.pop_front();
                }
                if (gone) {
                    close(c.fd);
                    conns.erase(conns.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        closeAll();
    }

    void takeRequests(Conn &c) {
        for (;;) {
            size_t head = c.in.find("\r\n\r\n");
            if (head == std::string::npos) {
                return;
            }
            size_t length = 0;
            size_t at = c.in.find("Content-Length:");
            if (at == std::string::npos) {
                at = c.in.find("content-length:");
            }
            if (at != std::string::npos && at < head) {
                length = std::strtoul(c.in.c_str() + at + 15, nullptr, 10);
            }
            if (c.in.size() < head + 4 + length) {
                return;
            }
            c.in.erase(0, head + 4 + length);
            ++requests_;
            c.due.push_back(Clock::now() + std::chrono::seconds(mode_ == Slow ? 3 : 0));
        }
    }

    int listenOn() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    int port_;
    std::atomic<int> mode_{Down};
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The daemon log without the application server's per-message lines.
std::string quietLog(const std::string &log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.find("appSrv   info") == std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

// Worker memory and descriptors at one moment.
struct Sample {
    long rss;
    int fds;
    std::string fdList; // what each descriptor is, for the failure message
};

std::string fdList(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/", out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[256] = "";
        ssize_t n = readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
        if (e->d_name[0] != '.' && n > 0) {
            out += std::string(e->d_name) + "=" + std::string(target, static_cast<size_t>(n)) + " ";
        }
    }
    if (d) {
        closedir(d);
    }
    return out;
}

using qwtest::kSanitized;

class Faults : public ::testing::Test {
  protected:
    static constexpr int kDevices = 6;

    void SetUp() override {
        QW_SKIP_IN_ROUTER_BUILD("fault tests under load are timing-bound (crash, restart and "
                                "backup deadlines) beyond what the emulator keeps");
        udpPort_ = qwtest::freeUdpPort();
        mqttPort_ = qwtest::freeTcpPort();
        broker_ = std::make_unique<qwtest::Broker>(mqttPort_);
        flash_ = dir_.file("flash");
        mkdir(flash_.c_str(), 0700);
        mkdir(dir_.file("work").c_str(), 0700);
        mkdir(dir_.file("uci").c_str(), 0700);
        ASSERT_TRUE(qwtest::writeSimConfig(simArgs(0), dir_));
        ASSERT_TRUE(broker_->start());
    }

    void TearDown() override {
        sim_.reset();
        stopDaemon();
        probe_.reset();
        broker_.reset();
        if (HasFailure()) {
            std::printf("--- sim log ---\n%s\n--- daemon log ---\n%s\n",
                        tail(qwtest::readFile(dir_.file("sim.log"))).c_str(),
                        tail(quietLog(qwtest::readFile(dir_.file("daemon.log"))), 8000).c_str());
        }
    }

    // The scenario: OTAA and ABP class A devices (confirmed and not) and a class C device,
    // heard by one or two of two gateways, the application answering every third uplink.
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
                "3:otaa:A:conf:10:12",
                "--devices",
                "2:abp:A:unconf:11:8",
                "--devices",
                "1:otaa:C:unconf:12:5",
                "--rate",
                "5",
                "--min-gap-ms",
                "1000",
                "--duration",
                std::to_string(seconds),
                "--downlink-every",
                "3",
                "--confirmed-downlinks",
                "--drain-ms",
                "2500",
                "--no-progress",
                "--json-out",
                dir_.file("sim.json"),
                "--seed",
                std::to_string(getpid() & 0xFF)};
    }

    // Turns on the application's HTTP push to the loopback port in the written configuration.
    void enableHttp(int port) {
        json_object *doc = configParseFile(dir_.file("ostrand.json").c_str());
        ASSERT_NE(doc, nullptr);
        json_object *app = json_object_array_get_idx(
            configArrayGet(configObjectGet(doc, "quenwick"), "application"), 0);
        json_object *http = configObjectGet(app, "http");
        ASSERT_NE(http, nullptr);
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        json_object_object_add(http, "enable", json_object_new_string("1"));
        json_object_object_add(http, "UplinkUrl", json_object_new_string((base + "/up").c_str()));
        json_object_object_add(http, "JoinUrl", json_object_new_string((base + "/join").c_str()));
        json_object_object_add(http, "http_max_connection", json_object_new_string("4"));
        json_object_object_add(http, "http_max_queue", json_object_new_string("64"));
        ASSERT_EQ(0, json_object_to_file(dir_.file("ostrand.json").c_str(), doc));
        json_object_put(doc);
    }

    // Starts the daemon as the init system would: it detaches, and the supervisor's pid is
    // read from the PID file.
    void startDaemon(std::vector<std::string> env = {}) {
        env.insert(env.end(), {"QW_STORE_WORKDIR=" + dir_.file("work"),
                               "QW_UCI_CONFDIR=" + dir_.file("uci"), "QW_STORE_BACKUP_PERIOD=1",
                               "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
        daemonEnv_ = env;
        std::string pidFile = dir_.file("ostrand.pid");
        Child launcher({OSTRAND_SERVER_BIN, "-V", "-C", dir_.file("ostrand.json"), "-D",
                        flash_ + "/mote_db", "-P", pidFile},
                       dir_.file("daemon.log"), env, kAppend);
        ASSERT_EQ(0, launcher.wait(5000)) << "the daemon did not detach";
        supervisor_ = 0;
        for (int i = 0; i < 300 && supervisor_ <= 0; ++i) {
            supervisor_ = static_cast<pid_t>(std::atol(qwtest::readFile(pidFile).c_str()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(supervisor_, 0) << "no PID file";
    }

    // True when the supervisor is gone within `ms`.
    bool daemonGone(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (alive(supervisor_) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !alive(supervisor_);
    }

    // An orderly stop (SIGTERM), else SIGKILL of both processes after 10 s.
    void stopDaemon() {
        if (supervisor_ <= 0 || !alive(supervisor_)) {
            return;
        }
        pid_t worker = childOf(supervisor_);
        kill(supervisor_, SIGTERM);
        if (!daemonGone(10000)) {
            ADD_FAILURE() << "the daemon did not stop on SIGTERM";
            kill(supervisor_, SIGKILL);
            if (worker > 0) {
                kill(worker, SIGKILL);
            }
            daemonGone(2000);
        }
        supervisor_ = 0;
    }

    void startSim(int seconds) {
        sim_ = std::make_unique<Child>(simArgs(seconds), dir_.file("sim.log"),
                                       std::vector<std::string>{}, kAppend);
    }

    // Subscribes a fresh probe to the application's uplink messages.
    bool connectProbe() {
        probe_ = std::make_unique<qwtest::MqttProbe>(mqttPort_, "robust-probe");
        return probe_->connectAndSubscribe("application/+/device/+/rx");
    }

    // Pumps the probe for `ms`, noting when each device's uplink last reached the application.
    void pump(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            if (probe_) {
                probe_->pump();
                for (const auto &m : probe_->messages()) {
                    lastRx_[m.topic] = Clock::now();
                }
                probe_->messages().clear();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < until);
    }

    // Waits until every device has been served (all joined and sending); false after `ms`.
    bool allServing(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (static_cast<int>(lastRx_.size()) < kDevices && Clock::now() < until) {
            pump(50);
        }
        return static_cast<int>(lastRx_.size()) == kDevices;
    }

    // Waits until every device seen so far has an uplink at the application after `since`.
    // Returns the devices still silent after `ms` (empty when all were served).
    std::vector<std::string> silentSince(Clock::time_point since, int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<std::string> silent;
        do {
            pump(50);
            silent.clear();
            for (const auto &[topic, at] : lastRx_) {
                if (at <= since) {
                    silent.push_back(topic);
                }
            }
        } while (!silent.empty() && Clock::now() < until);
        return silent;
    }

    // The simulator's end: no MIC, counter, slot or payload error. A downlink that misses its
    // receive window is an error too, except in the sanitizer build, whose slower start-up and
    // backup forks can delay one past its deadline.
    void expectSimClean() {
        int rc = sim_->wait(60000);
        std::string log = qwtest::readFile(dir_.file("sim.log"));
        json_object *result = json_object_from_file(dir_.file("sim.json").c_str());
        ASSERT_NE(result, nullptr) << log;
        long errors = configIntGet(result, "errors", -1);
        long missed = configIntGet(result, "missed", -1);
        json_object_put(result);
        EXPECT_EQ(0, errors - missed) << log;
        if (!kSanitized) {
            EXPECT_EQ(0, missed) << log;
            EXPECT_EQ(0, rc) << log;
        } else {
            EXPECT_LE(missed, 2) << log;
        }
    }

    Sample sample() {
        pid_t w = childOf(supervisor_);
        return {rssKb(w), fdCount(w), fdList(w)};
    }

    // A sample taken while no backup child is being handed its pipe: backups run every second
    // in some tests, and the pipe's two ends exist only for the moment of the hand-off.
    Sample settledSample(const Sample &before) {
        Sample s = sample();
        for (int i = 0; i < 20 && s.fds > before.fds + 1; i++) {
            pump(100);
            s = sample();
        }
        return s;
    }

    // `pooled`: descriptors a connection pool may open on demand beyond those at `before`.
    void expectNoGrowth(const Sample &before, const Sample &after, int pooled = 1) {
        EXPECT_GT(before.fds, 0);
        EXPECT_LE(after.fds, before.fds + pooled)
            << "worker descriptors grew\nbefore: " << before.fdList << "\nafter: " << after.fdList;
        if (!kSanitized) { // ASan's quarantine makes RSS meaningless here
            EXPECT_LE(after.rss, before.rss + std::max(2048L, before.rss / 4))
                << "worker RSS grew from " << before.rss << " kB to " << after.rss << " kB";
        }
    }

    std::string daemonLog() const { return qwtest::readFile(dir_.file("daemon.log")); }

    qwtest::TempDir dir_;
    int udpPort_ = 0;
    int mqttPort_ = 0;
    std::string flash_;
    std::unique_ptr<qwtest::Broker> broker_;
    pid_t supervisor_ = 0;
    std::vector<std::string> daemonEnv_;
    std::unique_ptr<Child> sim_;
    std::unique_ptr<qwtest::MqttProbe> probe_;
    std::map<std::string, Clock::time_point> lastRx_;
};

TEST_F(Faults, BrokerKilledAndRestarted) {
    startDaemon();
    ASSERT_TRUE(connectProbe());
    startSim(22);
    ASSERT_TRUE(allServing(15000));
    pump(1000);
    Sample before = sample();

    broker_->stop(SIGKILL);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(broker_->start());
    auto restarted = Clock::now();
    ASSERT_TRUE(connectProbe());
    std::vector<std::string> silent = silentSince(restarted, 8000);
    EXPECT_TRUE(silent.empty()) << silent.size()
                                << " devices not served after the broker came back";
    pump(2000);
    expectNoGrowth(before, sample());
    expectSimClean();
}

// The supervisor starts a new worker after a crash; the new worker takes the sessions from
// the working copy of the store and serves on.
TEST_F(Faults, WorkerCrashesAtRandomMoments) {
    const char *env = std::getenv("QW_ROBUST_CRASHES");
    int crashes = env && std::atoi(env) > 0 ? std::atoi(env) : 3;
    startDaemon();
    ASSERT_TRUE(connectProbe());
    // Each crash and recovery takes about 2.5 s; the run ends well after the last one.
    startSim(10 + crashes * 3);
    ASSERT_TRUE(allServing(15000));
    pump(500);
    Sample before = sample();
    int supervisorFds = fdCount(supervisor_);
    long supervisorRss = rssKb(supervisor_);

    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int i = 0; i < crashes; ++i) {
        SCOPED_TRACE("crash " + std::to_string(i + 1));
        // A random moment, but more than a second after the worker started, so the supervisor
        // restarts it after 10 ms rather than backing off.
        pump(1100 + static_cast<int>(rng() % 900));
        pid_t worker = childOf(supervisor_);
        ASSERT_GT(worker, 0);
        ASSERT_EQ(0, kill(worker, SIGSEGV));
        pid_t next = 0;
        for (int k = 0; k < 300 && (next == 0 || next == worker); ++k) {
            pump(10);
            next = childOf(supervisor_);
        }
        ASSERT_NE(next, worker) << "no new worker";
    }
    auto last = Clock::now();
    // One line per ended worker ("due to signal 11", or under ASan, whose handler reports
    // the fault, "with status 1").
    std::string log = daemonLog();
    size_t restarts = 0;
    std::string lines;
    for (size_t at = log.find("child process"); at != std::string::npos;
         at = log.find("child process", at + 1)) {
        ++restarts;
        lines += log.substr(at, log.find('\n', at) - at) + "\n";
    }
    EXPECT_EQ(static_cast<size_t>(crashes), restarts) << lines;
    std::vector<std::string> silent = silentSince(last, 8000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served after the last crash";
    EXPECT_TRUE(alive(supervisor_)) << "the supervisor ended";
    EXPECT_LE(fdCount(supervisor_), supervisorFds);
    if (!kSanitized) {
        EXPECT_LE(rssKb(supervisor_), supervisorRss + 512);
    }
    pump(1500);
    expectNoGrowth(before, sample());
    expectSimClean();
}

// SIGKILL of the worker ends the daemon on purpose (it is how an operator stops it hard, and
// what the kernel's out-of-memory killer sends); the init system starts it again
// (package/ostrand/files/quenwick.init asks procd to respawn it). Killed at random moments, the
// daemon must come back each time with nothing lost that the devices rely on.
TEST_F(Faults, WorkerKilledDaemonStartedAgainKeepsSessions) {
    const char *env = std::getenv("QW_ROBUST_CRASHES");
    int kills = env && std::atoi(env) > 0 ? std::atoi(env) : 3;
    startDaemon();
    ASSERT_TRUE(connectProbe());
    // Each kill and restart takes 1-2.5 s; the run ends some seconds after the last one (the
    // test waits for its end).
    startSim(15 + kills * 2);
    ASSERT_TRUE(allServing(15000));
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ 0x5eedu);
    for (int i = 0; i < kills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i + 1));
        pump(300 + static_cast<int>(rng() % 1700));
        pid_t worker = childOf(supervisor_);
        ASSERT_GT(worker, 0);
        ASSERT_EQ(0, kill(worker, SIGKILL));
        ASSERT_TRUE(daemonGone(5000)) << "the supervisor should stop after SIGKILL of its worker";
        startDaemon();
    }
    auto restarted = Clock::now();
    std::vector<std::string> silent = silentSince(restarted, 10000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served after the last restart";
    expectSimClean();
}

// A small tmpfs as the flash: filled up, then read-only, while backups run every second. The
// daemon serves throughout, the last good copy stays usable, and after the space comes back
// an orderly restart finds every session.
TEST_F(Faults, FlashFullThenReadOnlyDuringBackups) {
    if (mount("tmpfs", flash_.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() {
            umount2(path.c_str(), MNT_DETACH); // the read-only bind mount, if still there
            umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{flash_};

    startDaemon();
    ASSERT_TRUE(connectProbe());
    startSim(24);
    ASSERT_TRUE(allServing(15000));
    pump(2500); // a few backups with the sessions in them
    ASSERT_TRUE(dbFileUsable((flash_ + "/mote_db").c_str()));
    Sample before = sample();

    // Full: a filler takes every free block.
    {
        int fd = ::open((flash_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    auto full = Clock::now();
    std::vector<std::string> silent = silentSince(full, 6000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served with the flash full";
    pump(1500);
    EXPECT_TRUE(dbFileUsable((flash_ + "/mote_db").c_str()));
    EXPECT_NE(std::string::npos, daemonLog().find("No space left on device"))
        << "no backup met the full flash";

    // Read-only, space back. The session journal stays open for writing, so the tmpfs itself
    // cannot be remounted read-only (EBUSY); a read-only bind mount over it makes every new
    // file and rename fail as a flash gone read-only does.
    unlink((flash_ + "/filler").c_str());
    ASSERT_EQ(0, mount(flash_.c_str(), flash_.c_str(), nullptr, MS_BIND, nullptr))
        << std::strerror(errno);
    ASSERT_EQ(0, mount(nullptr, flash_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
        << std::strerror(errno);
    auto readOnly = Clock::now();
    silent = silentSince(readOnly, 6000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served with the flash read-only";
    pump(1500);
    EXPECT_TRUE(dbFileUsable((flash_ + "/mote_db").c_str()));
    EXPECT_NE(std::string::npos, daemonLog().find("Read-only file system"))
        << "no backup met the read-only flash";
    ASSERT_EQ(0, umount2(flash_.c_str(), 0)) << std::strerror(errno);
    pump(1500);
    expectNoGrowth(before, settledSample(before));

    // An orderly restart reads the sessions back from the flash.
    stopDaemon();
    EXPECT_TRUE(dbFileUsable((flash_ + "/mote_db").c_str()));
    std::string work = dir_.file("work");
    unlink((work + "/.mote_db").c_str()); // as after a reboot: only the flash copy is left
    startDaemon();
    auto restarted = Clock::now();
    silent = silentSince(restarted, 10000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served after the restart";
    expectSimClean();
}

// The wall clock jumps an hour ahead, then back; the monotonic clock runs on.
TEST_F(Faults, WallClockJumpsAnHour) {
    std::string shift = dir_.file("clockshift");
    ASSERT_TRUE(qwtest::writeFile(shift, "0"));
    startDaemon({"LD_PRELOAD=" + std::string(CLOCKSHIFT_LIB), "QW_TEST_CLOCK_SHIFT_FILE=" + shift});
    ASSERT_TRUE(connectProbe());
    startSim(22);
    ASSERT_TRUE(allServing(15000));
    pump(1000);
    Sample before = sample();

    ASSERT_TRUE(qwtest::writeFile(shift, "3600"));
    auto ahead = Clock::now();
    std::vector<std::string> silent = silentSince(ahead, 6000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served after the jump ahead";
    pump(1000);
    ASSERT_TRUE(qwtest::writeFile(shift, "0"));
    auto back = Clock::now();
    silent = silentSince(back, 6000);
    EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served after the jump back";
    EXPECT_NE(std::string::npos, daemonLog().find("bad elapsed time"))
        << "the jump did not reach the daemon";
    pump(1000);
    expectNoGrowth(before, sample());
    expectSimClean();
}

// The application's HTTP server refuses connections, then answers only after 3 s, then comes
// back; twice. MQTT delivery goes on throughout, HTTP delivery resumes, and the second round
// leaves no more descriptors open than the first (the pool may keep up to
// "http_max_connection" connections).
TEST_F(Faults, HttpServerDownThenSlow) {
    int port = qwtest::freeTcpPort();
    enableHttp(port);
    HttpPeer http(port);
    http.set(HttpPeer::Up);
    startDaemon();
    ASSERT_TRUE(connectProbe());
    startSim(26);
    ASSERT_TRUE(allServing(15000));
    pump(1000);
    ASSERT_GT(http.requests(), 0) << "no HTTP push at all";

    std::vector<Sample> afterRound;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        http.set(HttpPeer::Down);
        std::vector<std::string> silent = silentSince(Clock::now(), 5000);
        EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served with HTTP down";
        http.set(HttpPeer::Slow);
        silent = silentSince(Clock::now(), 5000);
        EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served with HTTP slow";
        pump(2000);
        http.set(HttpPeer::Up);
        int requests = http.requests();
        silent = silentSince(Clock::now(), 5000);
        EXPECT_TRUE(silent.empty()) << silent.size() << " devices not served with HTTP back";
        pump(1500);
        EXPECT_GT(http.requests(), requests) << "HTTP delivery did not resume";
        afterRound.push_back(sample());
    }
    expectNoGrowth(afterRound[0], afterRound[1]);
    expectSimClean();
}

} // namespace

// End to end: the real daemon in server mode, a private mosquitto and quenwick-sim with a short
// scenario (OTAA and ABP, class A and C, confirmed uplinks and downlinks). The simulator's exit
// status carries every MIC, counter, deadline and missing-message error. Devices send every
// 2.8 s so that class C downlinks go out on their own, after the 2 s transmit fallback.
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

// Runs a broker, the daemon and the simulator as child processes on loopback ports and judges the
// run by the simulator's exit status and printed report. The simulator runs twice on one scenario,
// first to write the daemon's configuration and then to play it. Order matters: the daemon is
// started on the written file, and after the broker accepts connections. Child objects hold the
// processes, so an assertion that leaves the test early still stops those already running.
bool tcpAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A child process with its output in a file; stopped with SIGTERM when the object goes.
class Child {
  public:
    // execv takes args[0] as a path, without searching PATH. The constructor returns without
    // knowing whether the program started: a failed execv shows up later as status 127 from
    // wait(). If fork fails, pid_ is -1, so wait() returns -1 at once and stop() does nothing.
    Child(const std::vector<std::string> &args, const std::string &out,
          const std::vector<std::string> &env = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            // putenv keeps the pointer instead of copying the text; the strings stay alive in the
            // child's memory until execv takes the environment over.
            for (const std::string &e : env) {
                putenv(const_cast<char *>(e.c_str()));
            }
            std::vector<char *> argv;
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and unflushed stdio buffers inherited from the test
            // process, which would otherwise take effect twice.
            _exit(127);
        }
    }
    ~Child() { stop(); }
    // Waits for the exit status (at most `ms`); -1 on timeout (the child keeps running).
    int wait(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the pid may be given to another process; -1 keeps stop() from
                // signalling it.
                pid_ = -1;
                // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives
                // 137, so a crash cannot pass for status 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // A -1 with pid_ still positive means the 5 s ran out; the blocking waitpid after
            // SIGKILL then leaves no zombie.
            if (wait(5000) == -1 && pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
    }

  private:
    pid_t pid_ = -1;
};

TEST(SimEndToEnd, ShortScenarioPassesAgainstTheDaemon) {
#ifndef QW_SIM_E2E_READY
    GTEST_SKIP() << "ostrand does not link the network server yet (qw_nwksrv in "
                    "QW_OSTRAND_LIBS): no join can complete";
#endif
    qwtest::TempDir dir;
    int udpPort = qwtest::freeUdpPort();
    int brokerPort = qwtest::freeTcpPort();
    std::string server = "127.0.0.1:" + std::to_string(udpPort);
    std::string mqtt = "127.0.0.1:" + std::to_string(brokerPort);
    // The seed is the low byte of the test's pid, so it varies between runs. The list is built
    // once and copied below, which gives the configuration-writing run and the real run the same
    // seed.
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

    ASSERT_TRUE(
        qwtest::writeFile(dir.file("mosquitto.conf"), "listener " + std::to_string(brokerPort) +
                                                          " 127.0.0.1\nallow_anonymous true\n"));
    // Declared before the daemon and after the directory, so destruction runs the other way: the
    // daemon stops first, then the broker, and the directory goes last.
    Child broker({"/usr/sbin/mosquitto", "-c", dir.file("mosquitto.conf")}, dir.file("broker.log"));
    for (int i = 0; i < 300 && !tcpAccepts(brokerPort); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(tcpAccepts(brokerPort));

    mkdir(dir.file("uci").c_str(), 0700);
    Child daemon({OSTRAND_SERVER_BIN, "-f", "-V", "-C", dir.file("ostrand.json"), "-D",
                  dir.file("mote_db"), "-P", dir.file("ostrand.pid")},
                 dir.file("daemon.log"),
                 {"QW_STORE_WORKDIR=" + dir.path(), "QW_UCI_CONFDIR=" + dir.file("uci"),
                  "ASAN_OPTIONS=detect_leaks=0"});

    // The temporary Child is destroyed at the end of this statement, so even after a timeout (rc
    // is -1) the simulator has been stopped before its log is read.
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
        // atol skips the blanks after the label and stops at the first non-digit. A missing label
        // gives -1, which fails the checks for more than 0 just as a zero count does.
        size_t at = simLog.find(label);
        return at == std::string::npos ? -1L : std::atol(simLog.c_str() + at + label.size());
    };
    EXPECT_GT(count("  class A RX1"), 0) << simLog;
    EXPECT_GT(count("  class C (immediate)"), 0) << simLog;
    EXPECT_GT(count("MQTT ack messages"), 0) << simLog;
}

} // namespace

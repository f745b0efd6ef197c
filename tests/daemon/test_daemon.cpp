// Runs the ostrand binary: command line, PID file, termination, supervisor restarts and the
// configuration fallbacks. Every run uses a temporary PID file, UCI directory and log file.
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Compared in full with what the binary writes to stderr, so a change to the usage text there,
// even in spacing or the last newline, has to be made here too.
const char *kUsage = "Usage: ostrand [-dhv] [-C conf-file]\n"
                     "       -d: Do NOT fork into the background: run in debug mode.\n"
                     "       -C: Specify configuration file.\n"
                     "       -h: Show usage.\n"
                     "       -v: Show version information.\n";

// Any failure of stat counts as absent, not only a missing file.
bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Polls every 5 ms. The predicate runs before the deadline is looked at, so a condition that
// already holds succeeds even with ms 0. It is not called again once it has returned true, which
// lets waitExit reap a process inside it. The steady clock keeps the limit right when the system
// time is changed.
template <typename Pred> bool waitFor(Pred pred, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t countOf(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// Children of a process, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    DIR *d = opendir("/proc");
    if (!d) {
        return kids;
    }
    while (dirent *e = readdir(d)) {
        // atoi gives 0 for names such as "self" or "meminfo", so entries that are not processes
        // drop out here.
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string stat = qwtest::readFile("/proc/" + std::string(e->d_name) + "/stat");
        // The command name stands in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
        size_t close = stat.rfind(')');
        // A process can end between readdir and the read of its stat file; a text without ')' is
        // passed over.
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        // Zombies are left out, so a killed worker that its supervisor has not reaped yet does not
        // count as a second child.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z') {
            kids.push_back(pid);
        }
    }
    closedir(d);
    return kids;
}

// Gives each test its own directory, log and configuration. A test calls start, waits with waitFor
// until the log shows the state it needs, sends a signal, and collects the end with waitExit. The
// log file is the main view into the daemon, so the exact wording of its lines matters to nearly
// every test here.
class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        pidFile = tmp.file("ostrand.pid");
        logFile = tmp.file("log");
        mkdir(tmp.file("uci").c_str(), 0755);
        // The started process changes into this directory and exits with 127 if it cannot.
        mkdir(tmp.file("cwd").c_str(), 0755);
        config = tmp.file("ostrand-test.json");
        // Port 0: the bridge binds any free port, so daemon tests running in parallel never
        // collide.
        ASSERT_TRUE(qwtest::writeFile(
            config,
            R"({"gwbridge": {"udp_bind_ip": "127.0.0.1", "udp_port": "0"}, "quenwick": {}})"));
    }
    // Runs after a failed ASSERT as well, which leaves the test early, so the processes registered
    // by then are still ended. For one that has already exited the kill just fails.
    void TearDown() override {
        for (pid_t p : cleanup) {
            kill(p, SIGKILL);
        }
    }
    // Starts the binary under the name argv0; stderr goes to tmp/stderr.
    pid_t start(std::vector<std::string> args, const std::string &argv0 = "ostrand") {
        // The branch for 0 runs in the child and ends in the exec; only the parent goes on to
        // register the PID and return it.
        pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC leaves only the latest run's output in the file, so a test that starts
            // several processes can compare it after each one.
            int err = open(tmp.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            // The daemon looks for ostrand.json in its working directory, so that directory must
            // be one the test controls. Status 127 cannot be mistaken for the 0 or 1 that the
            // tests expect.
            if (chdir(tmp.file("cwd").c_str()) != 0) {
                _exit(127);
            }
            setenv("QW_UCI_CONFDIR", tmp.file("uci").c_str(), 1);
            // The session store's working copy and flash copy stay inside the test directory.
            setenv("QW_STORE_WORKDIR", tmp.file("var").c_str(), 1);
            setenv("QW_CTRL_PORT", "0", 1); // any free control port: tests run in parallel
            // A program name containing "quenwick" selects server mode, which needs a usable
            // directory for its session store. Unless the test passes its own -D, the store is
            // placed in the test directory. In bridge mode no -D is added.
            if (argv0.find("quenwick") != std::string::npos &&
                std::find(args.begin(), args.end(), "-D") == args.end()) {
                args.push_back("-D");
                args.push_back(tmp.file("mote_db"));
            }
            // Successive workers of one supervisor write to this same file, which lets the restart
            // tests count their start lines.
            setenv("DBG_APPEND_FILE_PATH", logFile.c_str(), 1);
            // Settings inherited from the shell that runs the tests would otherwise reach the
            // daemon and could change what it logs.
            unsetenv("DBG_OUT_FILE_PATH");
            unsetenv("QUENWICK_DBG_LEVELS");
            // Under AddressSanitizer a SIGSEGV must still end the worker as a signal.
            const char *asan = getenv("ASAN_OPTIONS");
            // Added at the end because the last setting of an option wins; whatever the caller had
            // set for other options stays in force.
            std::string asanOptions = std::string(asan ? asan : "") + ":handle_segv=0";
            setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
            // These pointers lead into argv0 and the strings of args, so args must not change from
            // here on; that is why -D is added earlier. The closing null pointer is required by
            // exec.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(argv0.c_str()));
            for (auto &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            qwtest::execTarget(OSTRAND_BIN, argv.data());
        }
        cleanup.push_back(pid);
        return pid;
    }
    // Returns the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, or -1 after
    // ms milliseconds. In -1 the low seven bits are all set, so WIFEXITED is false and a timeout
    // fails the caller's check. It works only for children of this process, which includes a
    // supervisor adopted through the subreaper setting.
    int waitExit(pid_t pid, int ms = 30000) {
        int status = -1;
        bool done = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
        return done ? status : -1;
    }
    // Read afresh on each call, so a predicate that polls it sees lines written in the meantime.
    std::string log() const { return qwtest::readFile(logFile); }
    bool logHas(const std::string &needle) const { return log().find(needle) != std::string::npos; }
    // With -f the process does not detach, so the PID returned by start is the daemon itself and
    // the one written to the PID file.
    std::vector<std::string> foreground() {
        return {"-f", "-V", "-d", "2", "-P", pidFile, "-C", config};
    }

    qwtest::TempDir tmp;
    std::string pidFile, logFile, config;
    // PIDs that TearDown kills. start adds the process it forked; a test that launches a
    // supervisor adds that PID itself, because start only knows the launcher.
    std::vector<pid_t> cleanup;
};

// -x is unknown, "extra" is a stray operand, and -d, -C, -D and -P lack their value; each of these
// must give the usage text. Even -v and -h end with status 1.
TEST_F(Daemon, VersionUsageAndBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string stderrText;
    };
    const Case cases[] = {
        {{"-v"}, "ostrand v1.0\n\n"},
        {{"-h"}, kUsage},
        {{"-x"}, kUsage},
        {{"-f", "extra"}, kUsage},
        {{"-d"}, kUsage},
        {{"-f", "-C"}, kUsage},
        {{"-D"}, kUsage},
        {{"-P"}, kUsage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        int status = waitExit(start(c.args));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(qwtest::readFile(tmp.file("stderr")), c.stderrText);
    }
    EXPECT_FALSE(fileExists(logFile)); // nothing started
}

TEST_F(Daemon, ExistingPidFileRefusesToStart) {
    ASSERT_TRUE(qwtest::writeFile(pidFile, "4242"));
    for (bool fg : {true, false}) {
        SCOPED_TRACE(fg ? "foreground" : "daemon");
        std::vector<std::string> args = {"-V", "-d", "2", "-P", pidFile, "-C", config};
        if (fg) {
            args.insert(args.begin(), "-f");
        }
        // Without -f the launched process itself must still report the refusal through its exit
        // status, so the caller learns of it in both modes.
        int status = waitExit(start(args));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_TRUE(logHas("PID file " + pidFile + " exist"));
        EXPECT_FALSE(logHas("Entering evloopRun"));
        // The refused start must neither rewrite nor remove the file it found.
        EXPECT_EQ(qwtest::readFile(pidFile), "4242");
    }
}

TEST_F(Daemon, SigtermEndsForegroundInOrder) {
    pid_t pid = start(foreground(), "/usr/sbin/quenwick-ostrand");
    // The loop line shows that start-up is over; a signal sent sooner could arrive before the
    // handler is in place.
    ASSERT_TRUE(waitFor([&] { return logHas("Entering evloopRun"); })) << log();
    EXPECT_EQ(qwtest::readFile(pidFile), std::to_string(pid));
    kill(pid, SIGTERM);
    int status = waitExit(pid);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = log();
    size_t caught = text.find("Handler for termination caught signal 15");
    size_t exiting = text.find("Exiting...");
    size_t leaving = text.find("Leaving quenwick executive program");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // "Exiting..." would still pass as later than the caught signal.
    ASSERT_NE(caught, std::string::npos) << text;
    ASSERT_NE(exiting, std::string::npos);
    ASSERT_NE(leaving, std::string::npos);
    EXPECT_LT(caught, exiting);
    EXPECT_LT(exiting, leaving);
    EXPECT_NE(text.find("main: server mode"), std::string::npos);
    // Modules initialise before the loop runs, in their fixed order.
    size_t mqtt = text.find("quenwickEventInit: init mqttEv");
    size_t http = text.find("quenwickEventInit: init httpClient");
    size_t loop = text.find("Entering evloopRun");
    // A missing line fails here without a check of its own: npos is not less than any position,
    // and the loop line is known to be present from the wait above.
    EXPECT_LT(mqtt, http);
    EXPECT_LT(http, loop);
    EXPECT_FALSE(fileExists(pidFile));
}

// Without a usable flash directory the server stops at once with one line saying why, and exit
// status 1 (procd starts it again after 5 s). Read-only needs a read-only mount: permission
// bits do not stop root.
TEST_F(Daemon, FlashDirectoryMissingOrReadOnlyExitsWithOneLine) {
    std::string ro = tmp.file("ro");
    ASSERT_EQ(0, mkdir(ro.c_str(), 0755));
    // Two steps are needed because Linux ignores the read-only flag on the call that creates a
    // bind mount; only the remount applies it. Binding the directory onto itself keeps the change
    // to this one directory.
    bool mounted = mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0;
    std::string mountError = mounted ? "" : std::strerror(errno);
    if (mounted &&
        mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        mountError = std::strerror(errno);
        umount2(ro.c_str(), MNT_DETACH);
        mounted = false;
    }
    struct Case {
        std::string dir, says;
    } cases[] = {{tmp.file("absent"), "missing (No such file or directory)"},
                 {ro, "not writable (Read-only file system)"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        // Mounting takes privileges a test run may lack; then only the missing-directory case is
        // tested.
        if (c.dir == ro && !mounted) {
            std::printf("read-only case skipped: no bind mount here (%s)\n", mountError.c_str());
            continue;
        }
        // The counts below expect exactly one line, so the previous case's log must be gone.
        unlink(logFile.c_str());
        // Hides the fixture's member of the same name for this loop.
        const std::string pidFile = tmp.file("flash.pid");
        pid_t pid =
            start({"-f", "-V", "-d", "2", "-C", config, "-D", c.dir + "/mote_db", "-P", pidFile},
                  "quenwick-ostrand");
        int status = waitExit(pid);
        ASSERT_TRUE(WIFEXITED(status)) << log();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The exit takes its PID file along: left behind, it would refuse the next start.
        EXPECT_NE(0, access(pidFile.c_str(), F_OK));
        std::string text = log();
        EXPECT_EQ(countOf(text, "flash directory " + c.dir + " " + c.says +
                                    ": session store unusable, exiting"),
                  1u)
            << text;
        // The shorter text is counted as well, so a second complaint with different wording would
        // be noticed.
        EXPECT_EQ(countOf(text, "flash directory"), 1u) << text;
        EXPECT_EQ(countOf(text, "db       ERR"), 1u) << text; // nothing more from the store
        EXPECT_FALSE(logHas("Entering evloopRun"));
    }
    // Must happen before the test directory is cleaned up, because a mount point cannot be removed
    // as a directory.
    if (mounted) {
        EXPECT_EQ(0, umount2(ro.c_str(), 0)) << std::strerror(errno);
    }
}

// The configuration is the same as in the server-mode SIGTERM test and has a "quenwick" section
// too, so the mode can only come from the program name. SIGINT must end the daemon as cleanly as
// SIGTERM.
TEST_F(Daemon, ProgramNameWithoutQuenwickIsBridgeMode) {
    pid_t pid = start(foreground(), "/usr/sbin/ostrand");
    ASSERT_TRUE(waitFor([&] { return logHas("Entering evloopRun"); })) << log();
    EXPECT_TRUE(logHas("main: bridge mode"));
    kill(pid, SIGINT);
    int status = waitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Daemon, SupervisorRestartsCrashedWorkerAndStopsOnSigterm) {
    // The supervisor outlives the launcher; as subreaper this test becomes its parent.
    QW_SKIP_IN_ROUTER_BUILD("qemu-user does not implement PR_SET_CHILD_SUBREAPER");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t launcher = start({"-V", "-d", "2", "-P", pidFile, "-C", config});
    int status = waitExit(launcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file can exist for a moment before the PID is in it, and std::stoi throws on an empty
    // text.
    ASSERT_TRUE(waitFor([&] { return fileExists(pidFile) && !qwtest::readFile(pidFile).empty(); }));
    pid_t supervisor = static_cast<pid_t>(std::stoi(qwtest::readFile(pidFile)));
    cleanup.push_back(supervisor);
    ASSERT_TRUE(waitFor([&] { return logHas("Entering evloopRun"); })) << log();
    std::vector<pid_t> workers = childrenOf(supervisor);
    ASSERT_EQ(workers.size(), 1u);
    pid_t first = workers[0];

    kill(first, SIGSEGV);
    // The log keeps the first worker's lines, so the second occurrence marks the replacement as
    // running.
    ASSERT_TRUE(waitFor([&] { return countOf(log(), "Entering evloopRun") == 2; })) << log();
    EXPECT_TRUE(logHas("child process " + std::to_string(first) + " exited  due to signal 11"));
    workers = childrenOf(supervisor);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_NE(workers[0], first);
    // The file names the supervisor, not the worker, so a restart must leave it unchanged.
    EXPECT_EQ(qwtest::readFile(pidFile), std::to_string(supervisor));

    // Signalling the PID in the PID file stops the whole daemon, worker first.
    kill(supervisor, SIGTERM);
    // The supervisor was forked by the launcher, so waitpid can collect it only because this
    // process adopted it as subreaper.
    status = waitExit(supervisor);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = log();
    EXPECT_NE(text.find("child process " + std::to_string(workers[0]) + " exited with status 0"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Leaving quenwick executive program"), std::string::npos);
    EXPECT_GE(countOf(text, "Handler for termination caught signal 15"), 1u);
    EXPECT_FALSE(fileExists(pidFile));
    EXPECT_TRUE(childrenOf(supervisor).empty());
    // The setting belongs to the whole test process; left on, later tests in it would adopt
    // orphans too.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Daemon, WorkersFailingQuicklyAreRestartedMoreSlowly) {
    QW_SKIP_IN_ROUTER_BUILD("qemu-user does not implement PR_SET_CHILD_SUBREAPER");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Compared as a raw status: 0 means a normal exit with status 0.
    ASSERT_EQ(waitExit(start({"-V", "-d", "2", "-P", pidFile, "-C", config})), 0);
    ASSERT_TRUE(waitFor([&] { return !qwtest::readFile(pidFile).empty(); }));
    pid_t supervisor = static_cast<pid_t>(std::stoi(qwtest::readFile(pidFile)));
    cleanup.push_back(supervisor);
    // Each round waits for the nth worker to reach its loop and then aborts it. The announced
    // delay doubles with each failure in a row: 20 ms after the second, 40 after the third, 80
    // after the fourth.
    for (size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(waitFor([&] { return countOf(log(), "Entering evloopRun") == n; })) << log();
        std::vector<pid_t> workers = childrenOf(supervisor);
        ASSERT_EQ(workers.size(), 1u);
        kill(workers[0], SIGABRT);
    }
    ASSERT_TRUE(waitFor([&] { return logHas("next start in 80 ms"); })) << log();
    EXPECT_TRUE(logHas("worker failed 2 times in a row, next start in 20 ms"));
    EXPECT_TRUE(logHas("next start in 40 ms"));
    kill(supervisor, SIGTERM);
    int status = waitExit(supervisor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    EXPECT_FALSE(fileExists(pidFile));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Daemon, ConfigFileFallbacks) {
    struct Case {
        const char *name;
        std::string configArg; // "" for no -C
        const char *cwdJson;   // ostrand.json in the working directory, or null
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    std::string notJson = tmp.file("not.json");
    ASSERT_TRUE(qwtest::writeFile(notJson, "{ this is not json"));
    // Port 0: any free port, so parallel daemons never collide.
    const char *doc = R"({"gwbridge": {"udp_bind_ip": "127.0.0.1", "udp_port": "0"}})";
    // Without -C an ostrand.json in the working directory is ignored and UCI is used. A -C file
    // that cannot be read gives way to ostrand.json first and to UCI only when that is missing
    // too. A -C file that is not JSON is named in the message itself.
    const Case cases[] = {
        {"no -C: UCI", "", doc, {"configuration from UCI"}, {"Cannot load"}},
        {"unreadable -C, ostrand.json present",
         tmp.file("missing.json"),
         doc,
         {"configuration from ostrand.json"},
         {"Cannot load"}},
        {"unreadable -C, no ostrand.json",
         tmp.file("missing.json"),
         nullptr,
         {"Cannot load config file ostrand.json - load config from UCI", "configuration from UCI"},
         {}},
        {"-C not JSON",
         notJson,
         nullptr,
         {"Cannot load config file " + notJson + " - load config from UCI",
          "configuration from UCI"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files must go before each case: old log lines would satisfy the expected texts or
        // break the absent ones, and the ostrand.json of the second case would be found by the
        // third.
        std::remove(logFile.c_str());
        std::remove(tmp.file("cwd/ostrand.json").c_str());
        if (c.cwdJson) {
            ASSERT_TRUE(qwtest::writeFile(tmp.file("cwd/ostrand.json"), c.cwdJson));
        }
        std::vector<std::string> args = {"-f", "-V", "-d", "2"};
        if (!c.configArg.empty()) {
            args.push_back("-C");
            args.push_back(c.configArg);
        }
        pid_t pid = start(args);
        ASSERT_TRUE(waitFor([&] { return logHas("Entering evloopRun"); })) << log();
        kill(pid, SIGTERM);
        int status = waitExit(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (const auto &e : c.expected) {
            EXPECT_TRUE(logHas(e)) << e << "\n" << log();
        }
        for (const auto &a : c.absent) {
            EXPECT_FALSE(logHas(a)) << a << "\n" << log();
        }
    }
}

} // namespace

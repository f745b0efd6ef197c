/*
 * Starts programs for tests, natively or behind an emulator, and watches them until they end.
 * Child forks and redirects output, then hands over to execTarget(), which decides how the program
 * is run; execDaemonIn() prepares an already forked process and ends in the same call. The
 * emulator's words are read from the environment afresh at each use. wait() is the usual place
 * where a child is reaped, and stop() relies on it before turning to SIGKILL.
 */
#include "tests/support/process.h"

#include "tests/support/testsupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qwtest {

namespace {

std::vector<std::string> emulatorWords() {
    const char *env = std::getenv("QW_TEST_EMULATOR");
    // A variable that is set but empty still wins over the default and gives no words, which turns
    // the emulator off.
    std::string line = env ? env : QW_TEST_EMULATOR_DEFAULT;
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) {
            end = line.size();
        }
        // Leading or doubled spaces make end equal to pos, and no empty word is stored.
        if (end > pos) {
            words.push_back(line.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return words;
}

// The ELF machine of a program file, 0 when it is none (a script, a missing file).
unsigned elfMachine(const char *path) {
    // Twenty bytes reach just past the machine field, which sits at offsets 18 and 19.
    unsigned char h[20] = {};
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = ::read(fd, h, sizeof h);
    ::close(fd);
    if (n != (ssize_t)sizeof h || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
        return 0;
    }
    // Byte 5 tells the file's byte order: 2 is big-endian, high byte first. Otherwise the low byte
    // comes first, so 3e 00 reads as 0x3e.
    return h[5] == 2 ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
}

// Programs of the host's own machine (mosquitto, the shell, openssl) run natively beside the
// emulated ones.
bool runsNatively(const char *path) {
    unsigned machine = elfMachine(path);
    // A script goes to the kernel, which starts its interpreter; a missing file goes there too and
    // ends in the exit code 127. The shell serves as the sample of the host's own machine.
    return machine == 0 || machine == elfMachine("/bin/sh");
}

} // namespace

bool targetEmulated() {
    return !emulatorWords().empty();
}

void execTarget(const char *path, char *const argv[]) {
    std::vector<std::string> words = emulatorWords();
    if (words.empty() || runsNatively(path)) {
        execv(path, argv);
        _exit(127);
    }
    // These pointers lead into words, zero and the caller's argv, which must all stay alive until
    // execv(). With the words "/e -L /r" and argv {"p", "-v"}, the result is /e -L /r -0 p path
    // -v.
    std::vector<char *> args;
    for (std::string &w : words) {
        args.push_back(w.data());
    }
    std::string zero = "-0";
    args.push_back(zero.data());
    args.push_back(argv[0]);
    args.push_back(const_cast<char *>(path));
    for (int i = 1; argv[i]; i++) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    // execv() doesn't search PATH, so the emulator's first word has to be a path.
    execv(args[0], args.data());
    _exit(127);
}

std::string targetCommand(const std::string &path) {
    std::string cmd;
    for (const std::string &w : emulatorWords()) {
        // The quotes keep spaces inside a word together, but a word must not itself contain a
        // single quote.
        cmd += "'" + w + "' ";
    }
    return cmd + "'" + path + "'";
}

Child::Child(const std::vector<std::string> &args, const std::string &out,
             const std::vector<std::string> &env, Output mode) {
    // The parent returns at once with the pid, while the forked side never leaves the constructor.
    // After a failed fork pid_ is -1, so wait() gives -1 and stop() does nothing.
    pid_ = fork();
    if (pid_ == 0) {
        int flags = O_WRONLY | O_CREAT | (mode == Output::Append ? O_APPEND : O_TRUNC);
        int fd = ::open(out.c_str(), flags, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // A daemon started here takes any free control port, so parallel tests never collide
        // on the router's 57000 (an `env` entry may still name one).
        setenv("QW_CTRL_PORT", "0", 1);
        for (const std::string &e : env) {
            // putenv() keeps the pointer instead of copying, so the strings in env must live until
            // the exec.
            putenv(const_cast<char *>(e.c_str()));
        }
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execTarget(argv[0], argv.data());
    }
}

Child::~Child() {
    stop();
}

int Child::wait(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        int status;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be reused by the system. Clearing it keeps stop() from
            // signalling a stranger, and later waits return the stored status.
            pid_ = -1;
            // Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (pid_ <= 0) {
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

void Child::stop(int graceMs) {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // SIGKILL can't be caught, so the blocking waitpid() ends. That path doesn't store a
        // status, and a later wait() still returns -1.
        if (wait(graceMs) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

::testing::AssertionResult writeSimConfig(const std::vector<std::string> &scenario,
                                          const TempDir &dir, const std::string &name) {
    std::vector<std::string> write = scenario;
    write.insert(write.end(),
                 {"--write-config", dir.file(name), "--config-base",
                  std::string(QW_SOURCE_DIR) + "/examples/ostrand.json", "--write-only"});
    // The temporary Child is destroyed at the end of this statement, which stops a writer that
    // overran its 10 seconds. The log is therefore read only after the process is gone.
    int rc = Child(write, dir.file("write.log")).wait(10000);
    if (rc != 0) {
        return ::testing::AssertionFailure() << "config writer ended with " << rc << "\n"
                                             << readFile(dir.file("write.log"));
    }
    return ::testing::AssertionSuccess();
}

void execDaemonIn(const TempDir &dir, const DaemonExec &how) {
    if (how.closeStdio) {
        close(0);
        close(1);
        close(2);
    } else {
        int null = open("/dev/null", O_RDWR);
        int err = open(dir.file("stderr").c_str(),
                       O_WRONLY | O_CREAT | (how.appendStderr ? O_APPEND : O_TRUNC), 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
    }
    // From here on a relative how.bin or how.conf is looked up inside dir.
    if (chdir(dir.path().c_str()) != 0) {
        _exit(127);
    }
    setenv("QW_UCI_CONFDIR", dir.file("uci").c_str(), 1);
    setenv("QW_STORE_WORKDIR", dir.file("work").c_str(), 1);
    setenv("QW_CTRL_PORT", "0", 1);
    setenv("DBG_APPEND_FILE_PATH", dir.file("log").c_str(), 1);
    setenv("QUENWICK_DBG_LEVELS", how.levels, 1);
    // Drops a setting inherited from the environment the tests were started in.
    unsetenv("DBG_OUT_FILE_PATH");
    for (const std::string &e : how.env) {
        putenv(const_cast<char *>(e.c_str()));
    }
    std::string db = dir.file("mote_db");
    const char *argv[] = {"quenwick-ostrand", "-f", "-V",       "-d",   "1", "-C",
                          how.conf.c_str(),   "-D", db.c_str(), nullptr};
    execTarget(how.bin, const_cast<char **>(argv));
}

bool waitForText(const std::string &path, const std::string &needle, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The file is read before the clock is checked, so even ms = 0 gets one look. Reading it
        // whole each time also finds a needle that was written in pieces.
        if (readFile(path).find(needle) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace qwtest

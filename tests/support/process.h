// Child processes for tests that drive real programs (the daemon, the simulator, a broker):
// started with arguments and extra environment, stdout and stderr in a file, waited for with a
// timeout and stopped when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace qwtest {

// A child process running args[0] (a path) with its output in `out`; stopped with SIGTERM (then
// SIGKILL) when the object goes. `env` entries ("NAME=value") are added to the environment.
class Child {
  public:
    enum class Output { Truncate, Append };
    Child(const std::vector<std::string> &args, const std::string &out,
          const std::vector<std::string> &env = {}, Output mode = Output::Truncate);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    // The exit status (128 + signal for a signal) within `ms`, else -1 (still running).
    int wait(int ms);
    // SIGTERM, then SIGKILL when the child has not ended within `graceMs`.
    void stop(int graceMs = 8000);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

class TempDir;

// Runs the simulator command line `scenario` once with --write-config: the daemon's configuration
// for that scenario, built on examples/ostrand.json, goes to dir/`name`; the writer's output to
// dir/write.log, which a failure carries.
::testing::AssertionResult writeSimConfig(const std::vector<std::string> &scenario,
                                          const TempDir &dir,
                                          const std::string &name = "ostrand.json");

// What execDaemonIn starts.
struct DaemonExec {
    const char *bin;              // the daemon binary
    std::string conf;             // its configuration document
    const char *levels;           // QUENWICK_DBG_LEVELS
    std::vector<std::string> env; // set last ("NAME=value")
    bool appendStderr = false;    // dir/stderr appended to, else truncated
    bool closeStdio = false;      // descriptors 0-2 closed instead of redirected
};

// For a forked child: stdin and stdout to /dev/null and stderr to dir/stderr (or all three
// closed), `dir` as working directory, UCI packages in dir/uci, the session store in dir/work,
// the log appended to dir/log, any free control port (tests run in parallel); then runs
// `bin -f -V -d 1 -C conf -D dir/mote_db`. Never returns (exit 127 when that fails).
[[noreturn]] void execDaemonIn(const TempDir &dir, const DaemonExec &how);

// Replaces this process with the target program `path` (argv[0] is what the program sees as its
// name). In a cross build the program runs under the emulator named by QW_TEST_EMULATOR (a
// qemu-user command line, words split on spaces; default: the toolchain's), which is handed
// argv[0] with its -0 option. Never returns (exit 127 when exec fails).
[[noreturn]] void execTarget(const char *path, char *const argv[]);

// `path` as a shell word, behind the emulator's words in a cross build: for popen and system.
std::string targetCommand(const std::string &path);

// True when target programs run under an emulator (a cross build's tests).
bool targetEmulated();

// True once the file at `path` holds `needle`, read every 10 ms for at most `ms`.
bool waitForText(const std::string &path, const std::string &needle, int ms);

} // namespace qwtest

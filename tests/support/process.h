// Child processes for tests that drive real programs (the daemon, the simulator, a broker):
// started with arguments and extra environment, stdout and stderr in a file, waited for with a
// timeout and stopped when the object goes.
#pragma once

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

} // namespace qwtest

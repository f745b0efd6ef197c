#include "tests/support/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qwtest {

Child::Child(const std::vector<std::string> &args, const std::string &out,
             const std::vector<std::string> &env, Output mode) {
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
            putenv(const_cast<char *>(e.c_str()));
        }
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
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
            pid_ = -1;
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
        if (wait(graceMs) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

} // namespace qwtest

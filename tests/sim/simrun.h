// Shared steps of the tests that run the simulator against the daemon in server mode.
#pragma once

#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace simtest {

// The daemon in server mode (OSTRAND_SERVER_BIN) on dir/ostrand.json, with its mote database,
// pid file, session store and UCI packages in `dir` and its output in dir/daemon.log. Returns
// once its application client is subscribed (or after 30 s, leaving the failure to the run):
// a simulator started earlier loses frames sent before the daemon listens, which only a loaded
// machine shows.
inline std::unique_ptr<qwtest::Child> startServerDaemon(const qwtest::TempDir &dir) {
    mkdir(dir.file("uci").c_str(), 0700);
    auto daemon = std::make_unique<qwtest::Child>(
        std::vector<std::string>{OSTRAND_SERVER_BIN, "-f", "-V", "-C", dir.file("ostrand.json"),
                                 "-D", dir.file("mote_db"), "-P", dir.file("ostrand.pid")},
        dir.file("daemon.log"),
        std::vector<std::string>{"QW_STORE_WORKDIR=" + dir.path(),
                                 "QW_UCI_CONFDIR=" + dir.file("uci"),
                                 "QUENWICK_DBG_LEVELS=appSrv=info", "ASAN_OPTIONS=detect_leaks=0"});
    qwtest::waitForText(dir.file("daemon.log"), "subscribe success", 30000);
    return daemon;
}

// The number the simulator's report prints after `label`, or -1 when the label is absent.
inline long reportCount(const std::string &report, const std::string &label) {
    size_t at = report.find(label);
    return at == std::string::npos ? -1L : std::atol(report.c_str() + at + label.size());
}

// The last `n` bytes of `text`.
inline std::string tail(const std::string &text, size_t n) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

} // namespace simtest

// Helpers shared by the unit tests: log capture, temporary directories, free loopback ports.
#pragma once

#include <cstdio>
#include <vector>
#include <string>

namespace qwtest {

// Sends all log output to a temporary file while alive; text() returns what was written.
// Levels of the named modules may be raised for the duration ("evloop=dump,md=dump").
class LogCapture {
  public:
    explicit LogCapture(const char *levels = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;
    bool contains(const std::string &needle) const {
        return text().find(needle) != std::string::npos;
    }
    void clear();

  private:
    FILE *file_;
};

// A fresh directory under $TMPDIR, removed with its contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A loopback port that was free a moment ago (bind to port 0, read it, close).
int freeTcpPort();
int freeUdpPort();

// Writes `text` to `path`; true on success.
bool writeFile(const std::string &path, const std::string &text);
std::string readFile(const std::string &path);

// Runs event-loop passes until pred() holds or `ms` milliseconds pass; returns pred().
template <typename Pred> bool runLoopUntil(Pred pred, int ms);
bool runLoopFor(int ms);

// True in an AddressSanitizer build: figures such as RSS and timing mean little there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// True in the router build's tests: cross-built, run under an emulator (scripts/cross-mips.sh).
#ifdef QW_TEST_CROSS
constexpr bool kRouterBuild = true;
#else
constexpr bool kRouterBuild = false;
#endif

} // namespace qwtest

// Skips the test in the router build, printing why (README, "Router build", lists them all).
#define QW_SKIP_IN_ROUTER_BUILD(reason)                                                            \
    do {                                                                                           \
        if (qwtest::kRouterBuild) {                                                                \
            GTEST_SKIP() << "router build: " << reason;                                            \
        }                                                                                          \
    } while (0)

#include "core/evloop.h"
#include <chrono>

namespace qwtest {
// A short timer keeps each pass from sleeping longer than 10 ms.
void armTick(EvloopTimeout *t);
template <typename Pred> bool runLoopUntil(Pred pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    EvloopTimeout tick;
    armTick(&tick);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
        evloopOnce();
        if (!evloopTimeoutIsRegistered(&tick)) {
            armTick(&tick);
        }
    }
    evloopTimeoutUnregister(&tick);
    return pred();
}
} // namespace qwtest

// Preloaded into the daemon by the clock fault test: moves the wall clock (gettimeofday, time,
// CLOCK_REALTIME) by the number of seconds written in the file named by QW_TEST_CLOCK_SHIFT_FILE,
// read again at most every 50 ms. The monotonic clock is left alone, as on a real clock jump.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

int64_t gShiftUs;
int64_t gNextReadUs;

int rawClock(clockid_t id, timespec *ts) {
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

int64_t shiftUs() {
    timespec mono;
    rawClock(CLOCK_MONOTONIC, &mono);
    int64_t now = static_cast<int64_t>(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000;
    if (now < gNextReadUs) {
        return gShiftUs;
    }
    gNextReadUs = now + 50000;
    const char *path = std::getenv("QW_TEST_CLOCK_SHIFT_FILE");
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        char buf[32];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            gShiftUs = std::strtoll(buf, nullptr, 10) * 1000000;
        }
    }
    return gShiftUs;
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec *ts) {
    int rc = rawClock(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        int64_t us = static_cast<int64_t>(ts->tv_sec) * 1000000 + ts->tv_nsec / 1000 + shiftUs();
        ts->tv_sec = static_cast<time_t>(us / 1000000);
        ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
    }
    return rc;
}

extern "C" int gettimeofday(struct timeval *tv, void *) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

extern "C" time_t time(time_t *out) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) {
        *out = ts.tv_sec;
    }
    return ts.tv_sec;
}

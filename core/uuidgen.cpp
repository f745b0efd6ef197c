#include "core/uuidgen.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// The kernel's generator; false when it gave less than asked.
bool kernelRandom(uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, GRND_NONBLOCK);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    if (got == n) {
        return true;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == n;
}

// The generator is read in blocks of sixteen IDs: a relayed frame takes one, so one system
// call serves sixteen frames.
bool pooledRandom(uint8_t out[16]) {
    static uint8_t pool[256];
    static size_t used = sizeof pool;
    if (used == sizeof pool) {
        if (!kernelRandom(pool, sizeof pool)) {
            return false;
        }
        used = 0;
    }
    std::memcpy(out, pool + used, 16);
    std::memset(pool + used, 0, 16);
    used += 16;
    return true;
}

} // namespace

void uuidRandom(uint8_t out[16]) {
    if (!pooledRandom(out)) {
        // Early boot without entropy: unique enough for message IDs (clock, counter, pid).
        static uint64_t counter;
        uint64_t a =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        uint64_t b = (++counter << 32) ^ static_cast<uint64_t>(getpid());
        for (int i = 0; i < 8; i++) {
            out[i] = static_cast<uint8_t>(a >> (8 * i));
            out[8 + i] = static_cast<uint8_t>(b >> (8 * i));
        }
    }
    out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x40);
    out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
}

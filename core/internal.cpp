/*
 * Compares, subtracts and adds timespec values, converts between bytes and hexadecimal text, and
 * provides bounded formatting, text replacement and random numbers. The hex readers share one
 * scanner, scanPair, and differ in where they store each byte: from the front, or from the back
 * for little-endian values. The 64-bit EUI functions build on the byte-array ones. No state is
 * kept between calls, apart from that of the C library's random(). Text writers taking a buffer
 * size stay within it, whereas the EUI writers rely on the caller for 17 bytes.
 */
#include "core/internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Argument checks that stay in release builds: a violated one is a programming error.
#define QW_CHECK(cond)                                                                             \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__,        \
                         __func__, #cond);                                                         \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace {

constexpr long kNsPerSec = 1000000000L;

// Gives -1 for anything that is not a hex digit, NUL included, which is how scanPair recognises
// separators and the end.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads one pair at *p (one digit when only one is left before a non-digit), then skips the
// separators behind it. Returns -1 when no digit is there. Never reads past `end` or a NUL.
int scanPair(const char **p, const char *end) {
    const char *s = *p;
    if (s >= end || hexValue(*s) < 0) {
        return -1;
    }
    // "A:3" yields 10 and then 3: a lone digit counts as a whole byte, it is not shifted to the
    // high half.
    int v = hexValue(*s++);
    if (s < end && hexValue(*s) >= 0) {
        v = v * 16 + hexValue(*s++);
    }
    while (s < end && *s && hexValue(*s) < 0) {
        ++s;
    }
    *p = s;
    return v;
}

// The end is the first NUL or the limit, whichever comes first, so the text need not be terminated
// within `limit`.
const char *textEnd(const char *text, size_t limit) {
    const void *nul = std::memchr(text, '\0', limit);
    return nul ? static_cast<const char *>(nul) : text + limit;
}

} // namespace

bool quenwickIsTimeBefore(const struct timespec *time1, const struct timespec *time2) {
    QW_CHECK(time1 && time2);
    if (time1->tv_sec != time2->tv_sec) {
        return time1->tv_sec < time2->tv_sec;
    }
    return time1->tv_nsec < time2->tv_nsec;
}

// Swapping the arguments keeps the comparison strict: equal times are neither before nor after
// each other.
bool quenwickIsTimeAfter(const struct timespec *time1, const struct timespec *time2) {
    return quenwickIsTimeBefore(time2, time1);
}

void quenwickTimeDiff(const struct timespec *time1, const struct timespec *time2,
                      struct timespec *result) {
    QW_CHECK(time1 && time2 && result);
    QW_CHECK(!quenwickIsTimeAfter(time2, time1));
    result->tv_sec = time1->tv_sec - time2->tv_sec;
    result->tv_nsec = time1->tv_nsec - time2->tv_nsec;
    // Borrows one second: 5 s 100 ns minus 3 s 200 ns first gives 2 s and -100 ns, then 1 s and
    // 999999900 ns.
    if (result->tv_nsec < 0) {
        result->tv_nsec += kNsPerSec;
        result->tv_sec -= 1;
    }
}

void quenwickTimeAdd(const struct timespec *addend, struct timespec *sum) {
    QW_CHECK(addend && sum);
    sum->tv_sec += addend->tv_sec;
    sum->tv_nsec += addend->tv_nsec;
    // One carry is enough while both nanosecond parts are below a second: 700000000 + 600000000
    // becomes 300000000 and one more second.
    if (sum->tv_nsec >= kNsPerSec) {
        sum->tv_nsec -= kNsPerSec;
        sum->tv_sec += 1;
    }
}

int hexStrUpperToBytes(const char *text, size_t textLen, uint8_t *out, int maxCount) {
    if (!text || !out || maxCount <= 0) {
        return 0;
    }
    const char *p = text;
    const char *end = textEnd(text, textLen);
    int n = 0;
    while (n < maxCount && p < end) {
        int v = scanPair(&p, end);
        // Only reached when the text starts with a non-digit, since scanPair skips the separators
        // behind each pair. ":0A" therefore stores nothing.
        if (v < 0) {
            break;
        }
        out[n++] = static_cast<uint8_t>(v);
    }
    return n;
}

int hexStrToBytes(uint8_t *out, const char *text, int maxCount) {
    if (!text) {
        return 0;
    }
    if (maxCount > 255) {
        maxCount = 255;
    }
    return hexStrUpperToBytes(text, std::strlen(text), out, maxCount);
}

// Fills from the back, so text with the most significant byte first becomes a little-endian value.
// With n = 4, "26011BDA" is stored as DA 1B 01 26.
int hexStrToBytesReversed(uint8_t *out, int n, const char *text) {
    if (!out || !text || n <= 0) {
        return 0;
    }
    if (n > 255) {
        n = 255;
    }
    const char *p = text;
    const char *end = text + std::strlen(text);
    int count = 0;
    while (count < n && p < end) {
        int v = scanPair(&p, end);
        if (v < 0) {
            break;
        }
        out[n - 1 - count] = static_cast<uint8_t>(v);
        ++count;
    }
    return count;
}

int hexStrToDevAddr(uint8_t *out, const char *text) {
    if (!out) {
        return 0;
    }
    // Cleared first because the reversed reader leaves bytes alone that the text does not supply:
    // "2601" gives 00 00 01 26.
    std::memset(out, 0, 4);
    return text ? hexStrToBytesReversed(out, 4, text) : 0;
}

int bytesToHexStrUpper(const uint8_t *bytes, size_t count, char *out, size_t outSize) {
    if (!out || outSize == 0) {
        return 0;
    }
    out[0] = '\0';
    if (!bytes || count == 0) {
        return 0;
    }
    // One byte is kept for the NUL and only whole pairs count: a size of 6 leaves room for 2
    // pairs, 4 characters.
    size_t pairs = (outSize - 1) / 2;
    if (pairs > count) {
        pairs = count;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < pairs; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * pairs] = '\0';
    return static_cast<int>(2 * pairs);
}

int bytesToHexStr(char *out, size_t outSize, const uint8_t *bytes, size_t count) {
    if (!out || outSize == 0) {
        return 0;
    }
    out[0] = '\0';
    size_t used = 0;
    for (size_t i = 0; bytes && i < count; ++i) {
        // Unlike the upper-case version, this can end on half a pair: bytes ab cd ef in a buffer
        // of 6 give "abcde". Once the buffer is full, snprintfLen returns 0, so `used` stops at
        // outSize - 1.
        used += static_cast<size_t>(snprintfLen(out + used, outSize - used, "%02x", bytes[i]));
    }
    return static_cast<int>(used);
}

void euiToHexStr(const uint8_t *eui, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        uint8_t b = eui[7 - i];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0f];
    }
    out[16] = '\0';
}

void eui64ToHexStr(uint64_t eui, char *out) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) {
        // Shifting gives the little-endian layout euiToHexStr expects, whatever the byte order of
        // the host.
        le[i] = static_cast<uint8_t>(eui >> (8 * i));
    }
    euiToHexStr(le, out);
}

bool hexStrToEui64(const char *text, uint64_t *eui) {
    uint8_t be[8];
    if (!eui) {
        return false;
    }
    // Text with fewer than 8 bytes is refused, while anything after the eighth is ignored.
    if (!text || hexStrToBytes(be, text, 8) != 8) {
        *eui = 0;
        return false;
    }
    *eui = bytesBEToU64(be);
    return true;
}

void u64ToBytesBE(uint64_t value, uint8_t *out) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

uint64_t bytesBEToU64(const uint8_t *bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | bytes[i];
    }
    return v;
}

int snprintfLen(char *out, size_t size, const char *fmt, ...) {
    if (!out || size == 0 || !fmt) {
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the full text would have had: "hello" with size 4 gives 5, but
    // 3 characters are stored. Returning 3 lets callers advance by the result.
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int strReplaceAll(const char *src, const char *pattern, const char *replacement, char *out,
                  size_t outSize) {
    if (!out || outSize == 0) {
        return -1;
    }
    out[0] = '\0';
    if (!src || !pattern || !replacement || !*pattern) {
        return 0;
    }
    size_t patLen = std::strlen(pattern);
    size_t repLen = std::strlen(replacement);
    size_t used = 0;
    bool cut = false;
    auto append = [&](const char *s, size_t n) {
        // Keeps one byte for the NUL. With outSize 5, replacing "-" by "+++" in "a-b" fills
        // "a+++"; "b" no longer fits, so the result is cut and -1 is returned.
        if (used + n >= outSize) {
            n = outSize - 1 - used;
            cut = true;
        }
        std::memcpy(out + used, s, n);
        used += n;
    };
    const char *p = src;
    while (*p && !cut) {
        const char *hit = std::strstr(p, pattern);
        if (!hit) {
            append(p, std::strlen(p));
            break;
        }
        append(p, static_cast<size_t>(hit - p));
        if (!cut) {
            append(replacement, repLen);
        }
        // Continues behind the match in the source, so inserted text is not searched again and
        // replacing "a" by "aa" still ends.
        p = hit + patLen;
    }
    out[used] = '\0';
    return cut ? -1 : static_cast<int>(used);
}

long randomRange(long min, long max) {
    // Also keeps the modulus below from being zero or negative. Both ends can be returned: 5 and 7
    // give 5, 6 or 7.
    if (max <= min) {
        return min;
    }
    return min + (random() % (max - min + 1));
}

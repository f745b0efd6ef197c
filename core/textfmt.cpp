// printf-free text appender: integers by hand; doubles by exact integer arithmetic for the
// usual magnitudes, else through std::to_chars, whose fixed format with a precision is defined
// as printf's "%.<precision>f" in the C locale.
#include "core/textfmt.h"

#include <charconv>
#include <system_error>

namespace {

// The decimal digits of v, at least `min` of them (zero-padded), written backwards to end;
// returns the first. 32-bit arithmetic as soon as the value allows (the gateway's processor
// divides 64-bit values in software).
char *digitsBackward(char *end, uint64_t v, int min) {
    char *p = end;
    while (v > UINT32_MAX) {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    auto w = static_cast<uint32_t>(v);
    do {
        *--p = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w);
    while (end - p < min) {
        *--p = '0';
    }
    return p;
}

} // namespace

TextFmt &TextFmt::decUnsigned(unsigned long long v) {
    char digits[20]; // 18446744073709551615
    char *end = digits + sizeof digits;
    char *p = digitsBackward(end, v, 1);
    return str(p, static_cast<size_t>(end - p));
}

TextFmt &TextFmt::decSigned(long long v) {
    char digits[20]; // -9223372036854775808
    char *end = digits + sizeof digits;
    // The magnitude in unsigned arithmetic, so that LLONG_MIN has one.
    unsigned long long m =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char *p = digitsBackward(end, m, 1);
    if (v < 0) {
        *--p = '-';
    }
    return str(p, static_cast<size_t>(end - p));
}

TextFmt &TextFmt::hex(uint64_t v, int width) {
    assert(width >= 0 && width <= 16);
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    char *p = digits + sizeof digits;
    do {
        *--p = kDigits[v & 0xf];
        v >>= 4;
    } while (v);
    while (p > digits + sizeof digits - width) {
        *--p = '0';
    }
    return str(p, static_cast<size_t>(digits + sizeof digits - p));
}

namespace {

constexpr uint64_t kPow10[] = {1,      10,      100,      1000,      10000,
                               100000, 1000000, 10000000, 100000000, 1000000000};
constexpr int kFastDecimalsMax = 9;

// printf's "%.<decimals>f" of a value below 2^52 in exact integer arithmetic, without the
// general conversion. The double is m * 2^-shift; m * 10^decimals (below 2^83) is held in two
// 64-bit words, and dropping the low `shift` bits rounds half to even, as printf rounds a tie
// (only an exactly representable one is a tie). Returns the length written to out (32 bytes),
// or 0 for a value left to std::to_chars: NaN, infinities, 2^52 and more, over 9 decimals, or a
// result past 64 bits.
size_t fixedFast(double v, int decimals, char *out) {
    if (decimals > kFastDecimalsMax) {
        return 0;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = bits >> 63;
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased >= 1075) { // NaN, infinities, integers of 2^52 and more
        return 0;
    }
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = biased ? fraction | uint64_t{1} << 52 : fraction;
    const int shift = 1075 - (biased ? biased : 1); // 1..1074
    const uint64_t p10 = kPow10[decimals];
    const uint64_t low = (m & 0xffffffff) * p10;
    const uint64_t mid = (low >> 32) + (m >> 32) * p10;
    const uint64_t lo = (mid << 32) | (low & 0xffffffff);
    const uint64_t hi = mid >> 32; // below 2^19
    uint64_t q = 0;                // below one half from a shift of 84 on: rounds to 0
    if (shift < 84) {
        uint64_t whole;
        bool half;  // the bit just below the point
        bool below; // any bit under it
        if (shift < 64) {
            if (hi >> shift) {
                return 0;
            }
            whole = (lo >> shift) | (hi << (64 - shift));
            half = (lo >> (shift - 1)) & 1;
            below = (lo & ((uint64_t{1} << (shift - 1)) - 1)) != 0;
        } else if (shift == 64) {
            whole = hi;
            half = lo >> 63;
            below = (lo << 1) != 0;
        } else {
            whole = hi >> (shift - 64);
            half = (hi >> (shift - 65)) & 1;
            below = lo != 0 || (hi & ((uint64_t{1} << (shift - 65)) - 1)) != 0;
        }
        if (half && (below || (whole & 1))) {
            if (whole == UINT64_MAX) {
                return 0;
            }
            whole++;
        }
        q = whole;
    }
    char digits[20];
    char *end = digits + sizeof digits;
    char *first = digitsBackward(end, q, decimals + 1);
    char *point = end - decimals;
    size_t n = 0;
    if (negative) { // printf keeps the sign of -0.0 and of negatives that round to zero
        out[n++] = '-';
    }
    std::memcpy(out + n, first, static_cast<size_t>(point - first));
    n += static_cast<size_t>(point - first);
    if (decimals > 0) {
        out[n++] = '.';
        std::memcpy(out + n, point, static_cast<size_t>(decimals));
        n += static_cast<size_t>(decimals);
    }
    return n;
}

} // namespace

TextFmt &TextFmt::fixed(double v, int decimals) {
    assert(decimals >= 0);
    if (room() == 0) {
        return *this;
    }
    char fast[32];
    if (size_t n = fixedFast(v, decimals, fast)) {
        return str(fast, n);
    }
    // Written in place: the last byte stays free for the NUL.
    char *first = buf_ + len_;
    auto [end, ec] = std::to_chars(first, buf_ + cap_ - 1, v, std::chars_format::fixed, decimals);
    if (ec != std::errc()) {
        overflow();
        return *this;
    }
    len_ = static_cast<size_t>(end - buf_);
    buf_[len_] = '\0';
    return *this;
}

TextFmt &TextFmt::closeList(char c) {
    if (cut_) {
        return *this;
    }
    if (len_ > 0 && buf_[len_ - 1] == ',') {
        buf_[len_ - 1] = c;
        return *this;
    }
    return chr(c);
}

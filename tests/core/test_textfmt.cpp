// The printf-free appender against snprintf: every conversion over edge and random values, and
// the cut of a text at every buffer size.
#include "core/textfmt.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Declared apart from its definition because GCC does not accept the attribute on a function
// definition. With it, the compiler checks each format against its arguments.
std::string printfText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printfText(const char *fmt, ...) {
    // Large enough for the longest text requested: -DBL_MAX with 30 decimals takes a sign, 309
    // digits, a point and 30 more digits, 341 characters in all.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    EXPECT_GE(n, 0);
    // vsnprintf returns the length the full text needs, so a value below the buffer size proves
    // that nothing was cut. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_LT(static_cast<size_t>(n), sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
}

// One piece through the appender, in a buffer that holds it.
template <typename Fn> std::string piece(Fn fn) {
    char buf[512];
    TextFmt t(buf, sizeof buf);
    fn(t);
    EXPECT_FALSE(t.cut());
    // Equal lengths show that the NUL stands right after the last character and that none lies
    // inside the text. Pieces with an embedded NUL therefore cannot be checked through this
    // helper.
    EXPECT_EQ(strlen(buf), t.size());
    return std::string(t.data(), t.size());
}

TEST(TextFmt, IntegersAsPrintf) {
    const long long sig[] = {0,        1,       -1,       9,         10,        -10,
                             99,       100,     127,      -128,      32767,     -32768,
                             65535,    INT_MAX, INT_MIN,  -INT_MAX,  LLONG_MAX, LLONG_MIN,
                             -1000000, 1234567, 10000000, 999999999, 1000000000};
    for (long long v : sig) {
        SCOPED_TRACE(v);
        EXPECT_EQ(printfText("%lld", v), piece([&](TextFmt &t) { t.dec(v); }));
        // Each value is also narrowed to the smaller types, so the overloads of dec are tried on
        // the wrapped results: 65535 becomes -1 as int16_t and 255 as uint8_t.
        EXPECT_EQ(printfText("%d", static_cast<int>(v)),
                  piece([&](TextFmt &t) { t.dec(static_cast<int>(v)); }));
        // An int8_t is a character type in C++. This checks that dec prints it as a number.
        EXPECT_EQ(printfText("%d", static_cast<int8_t>(v)),
                  piece([&](TextFmt &t) { t.dec(static_cast<int8_t>(v)); }));
        EXPECT_EQ(printfText("%d", static_cast<int16_t>(v)),
                  piece([&](TextFmt &t) { t.dec(static_cast<int16_t>(v)); }));
        auto u = static_cast<unsigned long long>(v);
        EXPECT_EQ(printfText("%llu", u), piece([&](TextFmt &t) { t.dec(u); }));
        EXPECT_EQ(printfText("%u", static_cast<unsigned>(u)),
                  piece([&](TextFmt &t) { t.dec(static_cast<unsigned>(u)); }));
        EXPECT_EQ(printfText("%d", static_cast<uint8_t>(u)),
                  piece([&](TextFmt &t) { t.dec(static_cast<uint8_t>(u)); }));
        EXPECT_EQ(printfText("%d", static_cast<uint16_t>(u)),
                  piece([&](TextFmt &t) { t.dec(static_cast<uint16_t>(u)); }));
    }
    const uint64_t hex[] = {0,          1,          0xf,        0x10,
                            0x26011234, 0xdeadbeef, 0xffffffff, 0x00112233aabbccddULL,
                            UINT64_MAX, 1ULL << 63};
    for (uint64_t v : hex) {
        // The width is a minimum filled with zeros, never a limit: 0x10 at width 4 gives "0010",
        // while 0xdeadbeef at width 4 keeps all eight digits.
        for (int width = 0; width <= 16; width++) {
            SCOPED_TRACE(testing::Message() << v << " width " << width);
            EXPECT_EQ(printfText("%0*llx", width, static_cast<unsigned long long>(v)),
                      piece([&](TextFmt &t) { t.hex(v, width); }));
        }
    }
}

void expectFixed(double v, int decimals) {
    std::string want = printfText("%.*f", decimals, v);
    std::string got = piece([&](TextFmt &t) { t.fixed(v, decimals); });
    // The %a form shows the exact binary value, which a rounded decimal would hide. A failed
    // ASSERT leaves only this helper, so the callers' loops go on to the next value.
    ASSERT_EQ(want, got) << "value " << printfText("%a", v) << " decimals " << decimals;
}

TEST(TextFmt, FixedAsPrintf) {
    const double dmax = std::numeric_limits<double>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // For exact ties, 0.125 at two decimals gives 0.12 and 0.375 gives 0.38. By contrast 2.675 is
    // stored slightly below its decimal form, so two decimals give 2.67 without any tie.
    const double values[] = {
        0.0, -0.0, 1.0, -1.0,
        // Exact ties round to even; near-ties go by the exact binary value.
        0.5, 1.5, 2.5, -0.5, -2.5, 0.25, -0.25, 0.75, 0.125, -0.125, 0.375, 0.0625, 0.05, 0.15,
        0.35, 0.45, 1.005, 2.675, 1.0005, 0.0000005, 0.0000015, 0.0000025, std::nextafter(0.5, 0.0),
        std::nextafter(0.5, 1.0), std::nextafter(0.05, 0.0), std::nextafter(0.05, 1.0),
        std::nextafter(2.5, 0.0), std::nextafter(2.5, 3.0), 0.9999995, 0.99999949999, 9.9999995,
        99.5, 999999.5, -999999.5,
        // Radio and position values as the messages carry them.
        868.1, 868.3, 868.5, 867.1, 869.525, 923.3, 433.175, 4294.967295, 9.5, -7.25, -57.0,
        -120.25, -137.0, 52.518611, -4.252123, 90.0, -180.0,
        // Float values as they arrive promoted to double.
        static_cast<double>(0.1f), static_cast<double>(-9.3f), static_cast<double>(-57.7f),
        static_cast<double>(FLT_MAX), static_cast<double>(FLT_MIN),
        // Tiny, huge, and past every digit of precision.
        1e-7, -1e-7, 5e-7, 4.9999999e-7, DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN,
        4503599627370495.5, 4503599627370496.0, 4503599627370497.0, 9007199254740992.0,
        9007199254740994.0, 1e15 + 0.5, 1e22, 1e23, 1e300, -1e300, dmax, -dmax,
        // Scaled results around 2^64, and magnitudes whose binary point lies either side of
        // 64 bits and past 83.
        18446744073.709551, 18446744073.709553, 18446744073709.551, 18446744073709.553,
        1844674407370955.1, 0.0003, 0.000244140625, 0.00048828125, 1e-9, 1.5e-9, 5e-10, 4e-10,
        std::ldexp(1.0, -31), std::ldexp(1.0, -32), std::ldexp(3.0, -33), std::ldexp(1.0, -65),
        // What printf prints for the values callers clamp away.
        nan, -nan, inf, -inf};
    // With 0 decimals no point is printed. At 30 decimals the digits run past the 17 that identify
    // a double, so they have to come from its exact binary value.
    const int decimals[] = {0, 1, 2, 3, 6, 9, 17, 30};
    for (double v : values) {
        for (int d : decimals) {
            expectFixed(v, d);
        }
    }
}

TEST(TextFmt, FixedAsPrintfOnRandomValues) {
    // The constant seed gives the same sequence in every run, so a failing value can be
    // reproduced.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 20000; i++) {
        // Any bit pattern: every exponent, subnormals, NaN payloads.
        double any;
        uint64_t bits = rng();
        // Copying the bytes reinterprets them as a double without breaking the aliasing rules.
        memcpy(&any, &bits, sizeof any);
        expectFixed(any, static_cast<int>(rng() % 10));
        // Decimal-looking values near rounding boundaries, as sensors and radios give them.
        int d = static_cast<int>(rng() % 8);
        // The cast to a signed type has to come before the subtraction. In unsigned arithmetic, a
        // remainder of 5 minus 10000000 would wrap to a huge value instead of giving -9999995.
        double scaled = static_cast<double>(static_cast<int64_t>(rng() % 20000000) - 10000000);
        double v = scaled / std::pow(10.0, static_cast<double>(rng() % 9));
        expectFixed(v, d);
        // Half a unit of the last printed place puts the value at a rounding boundary: 1.23 with
        // two decimals becomes about 1.235, and its binary form decides the direction.
        expectFixed(v + 0.5 * std::pow(10.0, -d), d);
        // The neighbouring double towards zero, one step away from the value just checked.
        expectFixed(std::nextafter(v, 0.0), d);
        // Float readings promoted to double.
        expectFixed(static_cast<double>(static_cast<float>(v)), d);
        // Every binary magnitude of the usual range, and exact binary fractions (ties).
        double mantissa = 1.0 + static_cast<double>(rng() >> 11) * 0x1p-53;
        // The shift keeps 53 random bits, so the mantissa runs from 1 up to 2. The exponent lies
        // between -50 and 59.
        expectFixed(std::ldexp(mantissa, static_cast<int>(rng() % 110) - 50), d);
        // An integer from -100000 to 100000 divided by a power of two up to 2^13 has an exact
        // binary form, so real ties occur: 5/8 is 0.625, a tie at two decimals.
        double tie = std::ldexp(static_cast<double>(static_cast<int64_t>(rng() % 200001) - 100000),
                                -static_cast<int>(rng() % 14));
        expectFixed(tie, static_cast<int>(rng() % 12));
    }
}

// The printf builder's cut: a piece is written whole or not at all, then nothing more.
struct PrintfText {
    std::vector<char> buf;
    size_t len = 0;
    bool cut = false;
    // The capacity must be at least 1, as the terminator is written at once.
    explicit PrintfText(size_t cap) : buf(cap) { buf[0] = '\0'; }
    // The attribute counts the hidden this pointer as argument 1, which makes the format argument
    // 2.
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once cut, later pieces are dropped even if they are short enough to fit.
        if (cut) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        size_t room = buf.size() - len;
        int n = vsnprintf(buf.data() + len, room, fmt, ap);
        va_end(ap);
        // The room includes the terminator, so a piece of exactly that length does not fit: a room
        // of 3 takes "ab" but not "abc".
        if (n < 0 || static_cast<size_t>(n) >= room) {
            cut = true;
            // vsnprintf has already written the start of the piece. Putting the NUL back at the
            // old end removes it from the text.
            buf[len] = '\0';
            return;
        }
        len += static_cast<size_t>(n);
    }
};

TEST(TextFmt, PieceThatDoesNotFitCutsTheTextAtEverySize) {
    const char name[] = "a\0b"; // text with a NUL byte inside, by length
    // Must add the same pieces in the same order as the reference below. If one side joined or
    // split a piece, the two would cut at different places for some sizes.
    auto appender = [&](TextFmt &t) {
        t.str("{\"id\":").dec(-2147483647 - 1).chr(',');
        t.str("\"eui\":\"").hex(0x00112233aabbccddULL, 16).str("\",");
        t.str("\"snr\":").fixed(-7.25, 1).chr(',');
        t.str("\"huge\":").fixed(DBL_MAX, 6).str("", 0).chr(',');
        t.str("\"n\":").str(name, 3).dec(18446744073709551615ULL).closeList('}');
    };
    auto reference = [&](PrintfText &t) {
        t.add("{\"id\":");
        t.add("%d", -2147483647 - 1);
        t.add(",");
        t.add("\"eui\":\"");
        t.add("%016llx", 0x00112233aabbccddULL);
        t.add("\",");
        t.add("\"snr\":");
        t.add("%.1f", -7.25);
        t.add(",");
        t.add("\"huge\":");
        t.add("%.6f", DBL_MAX);
        t.add("%s", "");
        t.add(",");
        t.add("\"n\":");
        // %s would stop at the NUL, so it is printed through %c. The result still counts as one
        // piece of three bytes.
        t.add("a%cb", '\0');
        t.add("%llu", 18446744073709551615ULL);
        t.add("}");
    };
    PrintfText whole(1024);
    reference(whole);
    ASSERT_FALSE(whole.cut);
    const size_t full = whole.len;
    constexpr size_t kGuard = 8;
    // The whole text has 406 characters, so it is cut up to a capacity of 406 and first fits at
    // 407, with its NUL. The loop ends at 408.
    for (size_t cap = 1; cap <= full + 2; cap++) {
        SCOPED_TRACE(cap);
        // The appender is told only about the first cap bytes. The '#' bytes behind them reveal a
        // write past the end.
        std::vector<char> buf(cap + kGuard, '#');
        TextFmt t(buf.data(), cap);
        appender(t);
        PrintfText want(cap);
        reference(want);
        ASSERT_EQ(want.cut, t.cut());
        EXPECT_EQ(cap <= full, t.cut());
        ASSERT_EQ(want.len, t.size());
        // Compared by length because the text may contain a NUL byte. The extra byte covers the
        // terminator.
        EXPECT_EQ(0, memcmp(want.buf.data(), t.data(), t.size() + 1));
        EXPECT_EQ(std::string(kGuard, '#'), std::string(buf.data() + cap, kGuard))
            << "wrote past the buffer";
    }
}

TEST(TextFmt, CloseListAndACutTextTakesNothingMore) {
    char buf[8];
    TextFmt list(buf, sizeof buf);
    // A comma at the end is replaced by the closing bracket, so a list can be built by adding a
    // comma after each item. With no comma, as in "[" below, the bracket is appended.
    list.str("[1,2,").closeList(']');
    EXPECT_STREQ("[1,2]", buf);
    TextFmt empty(buf, sizeof buf);
    empty.str("[").closeList(']');
    EXPECT_STREQ("[]", buf);

    // Takes only 3 of the 8 bytes: "[1" and its NUL fill them. The builders in this test share one
    // buffer, so each one's text is checked before the next is created.
    TextFmt full(buf, 3);
    full.str("[1").closeList(']'); // no room left for the ']' and its NUL
    EXPECT_TRUE(full.cut());
    EXPECT_STREQ("[1", buf);
    // None of these calls may change the text, its size or the cut flag, not even the empty piece.
    full.str("").dec(0).hex(0, 0).fixed(0.0, 0).closeList(']');
    EXPECT_TRUE(full.cut());
    EXPECT_EQ(2u, full.size());
    EXPECT_STREQ("[1", buf);

    // A cut text ending in ',' keeps its comma: it is never sent.
    TextFmt comma(buf, 3);
    comma.str("[,").str("x").closeList(']');
    EXPECT_TRUE(comma.cut());
    EXPECT_STREQ("[,", buf);

    TextFmt one(buf, 1);
    // The buffer still held "[," from the previous builder, so an empty text here shows that the
    // constructor writes the terminator.
    EXPECT_STREQ("", buf);
    // One byte holds just the NUL. An empty piece fits there without a cut, while the single digit
    // added next does not.
    one.str("");
    EXPECT_FALSE(one.cut());
    one.fixed(1.0, 0);
    EXPECT_TRUE(one.cut());
    EXPECT_STREQ("", buf);
}

} // namespace

/*
 * Checks the helpers for hex text, bounded strings, time arithmetic and Base64, mostly against
 * values written out in the tests. Each test works on its own local buffers, and several fill them
 * with a marker byte first, so that a write beyond the reported length shows. The Base64 encoder
 * is also compared with OpenSSL: a build that has the library computes the texts and records them,
 * and a build without it looks them up by a key made from the input bytes.
 */
#include "core/base64.h"
#include "core/internal.h"
#include "tests/support/vectors.h"

#include <cstring>
#include <gtest/gtest.h>
#ifndef QW_TEST_NO_OPENSSL
#include <openssl/evp.h>
#endif
#include <string>
#include <vector>

namespace {

TEST(Hex, TextToBytes) {
    struct Case {
        const char *text;
        int max;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0A:1b-2C", 8, {0x0A, 0x1B, 0x2C}},
        {"001122", 8, {0x00, 0x11, 0x22}},
        {"00 11 22 33", 2, {0x00, 0x11}},
        {"abc", 8, {0xAB, 0x0C}},    // a lone last digit reads as one byte
        {"12zz34", 8, {0x12, 0x34}}, // separators of any kind between pairs
        {":12", 8, {}},              // no pair at the start
        {"", 8, {}},
        {"0102", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        // The marker lets the byte just after the result be checked. No case allows more than 8
        // bytes, so out[n] stays inside the 16.
        std::memset(out, 0xEE, sizeof out);
        int n = hexStrToBytes(out, c.text, c.max);
        ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
        EXPECT_EQ(out[n], 0xEE) << "wrote past the bytes it reported";
    }
}

TEST(Hex, BoundedByTextLengthAndMaximum) {
    uint8_t out[4] = {0, 0, 0, 0};
    // Only the first 4 characters may be read.
    EXPECT_EQ(hexStrUpperToBytes("AABBCCDD", 4, out, 4), 2);
    EXPECT_EQ(out[1], 0xBB);
    EXPECT_EQ(out[2], 0x00);
    char odd[3] = {'A', 'B', 'C'}; // no terminator: length bounds the read
    // A lone last digit becomes the low half of its own byte, so "ABC" gives 0xAB and 0x0C.
    EXPECT_EQ(hexStrUpperToBytes(odd, 3, out, 4), 2);
    EXPECT_EQ(out[1], 0x0C);
    std::string longText(600, 'a');
    std::vector<uint8_t> big(300, 0);
    // The text holds 300 bytes and the maximum allows 1000, yet one call converts no more than
    // 255.
    EXPECT_EQ(hexStrToBytes(big.data(), longText.c_str(), 1000), 255);
}

TEST(Hex, ReversedAndEuiAreEndianNeutral) {
    uint8_t out[8] = {};
    // The first pair of the text goes into the last byte: "00" lands in out[7] and "77" in out[0].
    EXPECT_EQ(hexStrToBytesReversed(out, 8, "0011223344556677"), 8);
    EXPECT_EQ(out[7], 0x00);
    EXPECT_EQ(out[0], 0x77);
    uint8_t part[8];
    std::memset(part, 0x55, sizeof part);
    // A short text still fills from the top end down, and the bytes it does not reach keep their
    // old value.
    EXPECT_EQ(hexStrToBytesReversed(part, 8, "0011"), 2);
    EXPECT_EQ(part[7], 0x00);
    EXPECT_EQ(part[6], 0x11);
    EXPECT_EQ(part[5], 0x55);

    uint64_t eui = 0;
    EXPECT_TRUE(hexStrToEui64("00-11-22-33-44-55-66-77", &eui));
    EXPECT_EQ(eui, 0x0011223344556677ULL);
    EXPECT_FALSE(hexStrToEui64("0011", &eui));
    // A text that is too short also sets the output to 0, so the value read before it is gone.
    EXPECT_EQ(eui, 0u);
    char text[17];
    eui64ToHexStr(0x0011223344556677ULL, text);
    EXPECT_STREQ(text, "0011223344556677");
    // Takes the bytes with the lowest first, as the reversed conversion above left them in out,
    // and still gives the text in its usual order.
    euiToHexStr(out, text);
    EXPECT_STREQ(text, "0011223344556677");

    uint8_t addr[4];
    EXPECT_EQ(hexStrToDevAddr(addr, "26011BDA"), 4);
    EXPECT_EQ(addr[0], 0xDA);
    EXPECT_EQ(addr[3], 0x26);
    // Unlike hexStrToBytesReversed, a short address clears the bytes it does not fill: addr[0]
    // held 0xDA before this call.
    EXPECT_EQ(hexStrToDevAddr(addr, "26"), 1);
    EXPECT_EQ(addr[3], 0x26);
    EXPECT_EQ(addr[0], 0x00);

    uint8_t be[8];
    u64ToBytesBE(0x0102030405060708ULL, be);
    EXPECT_EQ(be[0], 1);
    EXPECT_EQ(be[7], 8);
    EXPECT_EQ(bytesBEToU64(be), 0x0102030405060708ULL);
}

TEST(Hex, BytesToText) {
    const uint8_t b[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03};
    char out[32];
    std::memset(out, 'X', sizeof out);
    // Writes whole pairs only. In 16 bytes, 8 pairs would leave no room for the NUL, so it stops
    // at 7 pairs, or 14 characters.
    EXPECT_EQ(bytesToHexStrUpper(b, 8, out, 16), 14);
    EXPECT_STREQ(out, "DEADBEEF000102");
    EXPECT_EQ(bytesToHexStrUpper(b, 8, out, 17), 16);
    EXPECT_STREQ(out, "DEADBEEF00010203");
    EXPECT_EQ(bytesToHexStrUpper(b, 0, out, 17), 0);
    // The arguments come in another order than for bytesToHexStrUpper: the output and its size are
    // first here.
    EXPECT_EQ(bytesToHexStr(out, sizeof out, b, 4), 8);
    EXPECT_STREQ(out, "deadbeef");
    std::memset(out, 'X', sizeof out);
    // This one may stop in the middle of a byte: 5 digits and the NUL fill the 6 bytes.
    EXPECT_EQ(bytesToHexStr(out, 6, b, 8), 5); // cut, never past the output
    EXPECT_STREQ(out, "deadb");
    EXPECT_EQ(out[6], 'X');
}

TEST(Text, SnprintfLenAndReplaceAll) {
    char out[4];
    // Returns the number of characters stored, where snprintf itself would return 10.
    EXPECT_EQ(snprintfLen(out, sizeof out, "%s", "0123456789"), 3);
    EXPECT_STREQ(out, "012");
    EXPECT_EQ(snprintfLen(out, 0, "x"), 0);

    char topic[64];
    EXPECT_EQ(strReplaceAll("application/{{application_ID}}/device/{{application_ID}}/rx",
                            "{{application_ID}}", "7", topic, sizeof topic),
              25);
    EXPECT_STREQ(topic, "application/7/device/7/rx");
    // Matches are taken from the left without overlap: the first two letters become "b" and the
    // third remains.
    EXPECT_EQ(strReplaceAll("aaa", "aa", "b", topic, sizeof topic), 2);
    EXPECT_STREQ(topic, "ba");
    EXPECT_EQ(strReplaceAll(nullptr, "a", "b", topic, sizeof topic), 0);
    EXPECT_STREQ(topic, "");
    char small[8];
    // The full result would need 18 characters. The call returns -1 but leaves a terminated text
    // of the 7 that fit.
    EXPECT_EQ(strReplaceAll("x{{eui}}y", "{{eui}}", "0011223344556677", small, sizeof small), -1);
    EXPECT_EQ(std::strlen(small), 7u);
}

TEST(Time, ArithmeticAndOrdering) {
    timespec a{5, 100}, b{3, 200}, r{};
    // 100 ns minus 200 ns borrows a second, which leaves 1 s and 999999900 ns.
    quenwickTimeDiff(&a, &b, &r);
    EXPECT_EQ(r.tv_sec, 1);
    EXPECT_EQ(r.tv_nsec, 999999900);
    timespec add{0, 600000000}, sum{1, 500000000};
    // The result replaces the second argument. The nanoseconds add up to 1100000000, so one second
    // is carried over.
    quenwickTimeAdd(&add, &sum);
    EXPECT_EQ(sum.tv_sec, 2);
    EXPECT_EQ(sum.tv_nsec, 100000000);
    EXPECT_TRUE(quenwickIsTimeBefore(&b, &a));
    EXPECT_FALSE(quenwickIsTimeBefore(&a, &a));
    EXPECT_TRUE(quenwickIsTimeAfter(&a, &b));
    // The first time must be the later one. Otherwise the function aborts, here in a child
    // process, naming the failed condition.
    EXPECT_DEATH(quenwickTimeDiff(&b, &a, &r), "quenwickIsTimeAfter");
    // Both bounds belong to the range, so equal bounds leave just one possible value.
    EXPECT_EQ(randomRange(7, 7), 7);
    for (int i = 0; i < 100; ++i) {
        long v = randomRange(-2, 3);
        EXPECT_GE(v, -2);
        EXPECT_LE(v, 3);
    }
}

// OpenSSL's text; in the router build, the one the host's OpenSSL recorded for these bytes.
std::string opensslB64(const std::vector<uint8_t> &d) {
    // The key is the length and then the bytes in hex, for example "b64:2:ff01". Both builds have
    // to form it in the same way, or the recorded text is not found.
    std::string key = "b64:" + std::to_string(d.size()) + ":";
    for (uint8_t b : d) {
        key += "0123456789abcdef"[b >> 4];
        key += "0123456789abcdef"[b & 15];
    }
#ifdef QW_TEST_NO_OPENSSL
    std::string text;
    qwtest::vectorsLookup("base64", key, &text);
    // "-" stands for an empty text, matching what the recording branch below stores.
    return text == "-" ? "" : text;
#else
    // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
    // adds. Two bytes need 5.
    std::vector<unsigned char> out(4 * ((d.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), d.data(), static_cast<int>(d.size()));
    std::string text(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
    qwtest::vectorsRecord("base64", key, text.empty() ? "-" : text);
    return text;
#endif
}

TEST(Base64, MatchesOpenSslAndRoundTrips) {
    // Lengths 0 to 69 cover every remainder by 3, and so each amount of padding. The longest gives
    // 92 characters, within the 128 of enc.
    for (size_t len = 0; len < 70; ++len) {
        std::vector<uint8_t> d(len);
        for (size_t i = 0; i < len; ++i) {
            d[i] = static_cast<uint8_t>(i * 37 + len);
        }
        char enc[128];
        int n = b64Encode(d.data(), len, enc, sizeof enc);
        ASSERT_EQ(n, static_cast<int>(b64EncodedLen(len)));
        EXPECT_EQ(std::string(enc), opensslB64(d));
        uint8_t dec[128];
        ASSERT_EQ(b64Decode(enc, static_cast<size_t>(n), dec, sizeof dec), static_cast<int>(len));
        EXPECT_EQ(std::vector<uint8_t>(dec, dec + len), d);
        // Without padding too.
        size_t unpadded = static_cast<size_t>(n);
        // Testing the count first keeps the index from wrapping below zero when the text is empty.
        while (unpadded && enc[unpadded - 1] == '=') {
            --unpadded;
        }
        ASSERT_EQ(b64Decode(enc, unpadded, dec, sizeof dec), static_cast<int>(len));
        EXPECT_EQ(std::vector<uint8_t>(dec, dec + len), d);
    }
}

TEST(Base64, BoundsAndMalformedText) {
    const uint8_t two[2] = {0xFF, 0x01};
    char out[5];
    EXPECT_EQ(b64Encode(two, 2, out, 4), -1); // needs 5 with the NUL
    EXPECT_EQ(b64Encode(two, 2, out, 5), 4);
    EXPECT_STREQ(out, "/wE=");
    EXPECT_EQ(b64Encode(two, 1, out, 5), 4);
    EXPECT_STREQ(out, "/w==");
    EXPECT_EQ(b64Encode(nullptr, 1, out, 5), -1);
    EXPECT_EQ(b64Encode(two, 0, out, 5), 0);
    EXPECT_STREQ(out, "");

    uint8_t dec[8];
    std::memset(dec, 0xEE, sizeof dec);
    // A single character beyond a group of four carries 6 bits, too few for a byte.
    EXPECT_EQ(b64Decode("AAAAA", 5, dec, sizeof dec), -1); // remainder 1
    EXPECT_EQ(b64Decode("AA*A", 4, dec, sizeof dec), -1);  // outside the alphabet
    EXPECT_EQ(b64Decode("AAAAAAAA", 8, dec, 5), -1);       // output too small
    // None of the three refused calls changed the first output byte.
    EXPECT_EQ(dec[0], 0xEE);
    EXPECT_EQ(b64Decode("/wE=", 4, dec, 2), 2); // exact fit, no terminator
    EXPECT_EQ(dec[2], 0xEE);
    EXPECT_EQ(b64Decode("", 0, dec, 0), 0);
    EXPECT_EQ(b64Decode(nullptr, 4, dec, 8), -1);
    // Padding without any data is refused, although the empty text above is accepted.
    EXPECT_EQ(b64Decode("====", 4, dec, 8), -1);
}

} // namespace

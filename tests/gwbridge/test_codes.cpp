// Radio code conversions between the packet forwarder's texts and the record codes.
#include "gwbridge/gwbridge.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

// Each number goes through both conversions, once as a spreading factor and once as a bandwidth,
// and 0 is the answer for one that does not fit. A spreading factor becomes a single bit, 1 << (sf
// - 6): 7 gives 2 and 12 gives 64.
TEST(GwCodes, SpreadingFactorAndBandwidth) {
    struct Case {
        uint16_t in;
        uint32_t dr;
        uint8_t bw;
    } cases[] = {{7, 2, 0},   {8, 4, 0},   {9, 8, 0},   {10, 16, 0}, {11, 32, 0},
                 {12, 64, 0}, {6, 0, 0},   {13, 0, 0},  {0, 0, 0},   {65535, 0, 0},
                 {500, 0, 1}, {250, 0, 2}, {125, 0, 3}, {200, 0, 0}, {62, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        qwtest::LogCapture log;
        EXPECT_EQ(c.dr, gwBridgeGetDr(c.in));
        // The error must be logged exactly when the result is 0. The space at the end of the text
        // keeps "sf 6" from matching "sf 62".
        EXPECT_EQ(c.dr == 0,
                  log.contains("gwBridgeGetDr: Format error in sf " + std::to_string(c.in) + " "));
        EXPECT_EQ(c.bw, gwBridgeGetBw(c.in));
        EXPECT_EQ(c.bw == 0,
                  log.contains("gwBridgeGetBw: Format error in bw " + std::to_string(c.in) + " "));
    }
}

// The reduced fractions count as their full forms: "2/3" gives the code of "4/6", and "1/2" that
// of "4/8". Otherwise the match is exact, so a trailing space, lower case or an extra character
// gives 0. A null text is accepted as input and appears in the log as "(null)".
TEST(GwCodes, CodingRateAndModulationTexts) {
    struct Case {
        const char *text;
        uint8_t codr;
        uint8_t modu;
    } cases[] = {{"4/5", 1, 0},  {"4/6", 2, 0},  {"2/3", 2, 0},   {"4/7", 3, 0},  {"4/8", 4, 0},
                 {"1/2", 4, 0},  {"4/9", 0, 0},  {"4/5 ", 0, 0},  {"", 0, 0},     {"LORA", 0, 16},
                 {"FSK", 0, 32}, {"lora", 0, 0}, {"LORA2", 0, 0}, {nullptr, 0, 0}};
    for (const Case &c : cases) {
        std::string shown = c.text ? c.text : "(null)";
        SCOPED_TRACE(shown);
        qwtest::LogCapture log;
        EXPECT_EQ(c.codr, gwBridgeGetCodr(c.text));
        EXPECT_EQ(c.codr == 0,
                  log.contains("gwBridgeGetCodr: Format error in codr " + shown + " "));
        EXPECT_EQ(c.modu, gwBridgeGetModu(c.text));
        EXPECT_EQ(c.modu == 0,
                  log.contains("gwBridgeGetModu: Format error in modu " + shown + " "));
    }
}

TEST(GwCodes, DataRateText) {
    char out[16];
    // The first entry is unused, so that the bandwidth codes 1 to 3 index the table directly.
    const char *bwText[] = {nullptr, "BW500", "BW250", "BW125"};
    for (int sf = 7; sf <= 12; sf++) {
        for (uint8_t bw = 1; bw <= 3; bw++) {
            // For sf 9 the shift is 3 and the code 8, the same value gwBridgeGetDr returns for 9.
            ASSERT_EQ(0, gwBridgeGetDatrString(1u << (sf - 6), bw, out, sizeof out));
            EXPECT_EQ("SF" + std::to_string(sf) + bwText[bw], std::string(out));
        }
    }
    ASSERT_EQ(0, gwBridgeGetDatrString(GW_DR_SF9, GW_BW_125KHZ, out, sizeof out));
    EXPECT_STREQ("SF9BW125", out);

    // Codes that match no entry: -1, never a table index, text left empty.
    struct Bad {
        // Valid codes are the single bits from 2 to 64. 1 and 128 are the bits just outside, and 3
        // has two bits set. The bad bandwidths are paired with the valid 64, so the error must
        // name bw and not sf.
        uint32_t dr;
        uint8_t bw;
        const char *log;
    } bad[] = {{0, 3, "gwBridgeGetDatrString: Format error in sf 0 "},
               {3, 3, "gwBridgeGetDatrString: Format error in sf 3 "},
               {1, 3, "gwBridgeGetDatrString: Format error in sf 1 "},
               {128, 3, "gwBridgeGetDatrString: Format error in sf 128 "},
               {0xffffffffu, 3, "gwBridgeGetDatrString: Format error in sf 4294967295 "},
               {50000, 3, "gwBridgeGetDatrString: Format error in sf 50000 "},
               {64, 0, "gwBridgeGetDatrString: Format error in bw 0 "},
               {64, 4, "gwBridgeGetDatrString: Format error in bw 4 "},
               {64, 255, "gwBridgeGetDatrString: Format error in bw 255 "}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.log);
        qwtest::LogCapture log;
        // Filling the buffer first means an empty text afterwards can only come from the call, not
        // from an earlier round.
        std::fill(std::begin(out), std::end(out), 'x');
        EXPECT_EQ(-1, gwBridgeGetDatrString(b.dr, b.bw, out, sizeof out));
        EXPECT_STREQ("", out);
        EXPECT_TRUE(log.contains(b.log));
    }
    // 5 has two bits set and 0x80000000 is the highest single bit; neither may be rounded to a
    // nearby spreading factor.
    for (uint32_t dr : {0u, 1u, 3u, 5u, 128u, 0x80000000u}) {
        EXPECT_EQ(-1, gwBridgeDrToSf(dr)) << dr;
    }
    EXPECT_EQ(-1, gwBridgeBwToKhz(0));
    EXPECT_EQ(-1, gwBridgeBwToKhz(4));
    // SF12BW500 needs ten bytes.
    EXPECT_EQ(-1, gwBridgeGetDatrString(GW_DR_SF12, GW_BW_500KHZ, out, 9));
    EXPECT_EQ(0, gwBridgeGetDatrString(GW_DR_SF12, GW_BW_500KHZ, out, 10));
}

TEST(GwCodes, CodingRateText) {
    char out[8];
    // Code 0 is invalid and has no text; the null entry keeps index and code equal.
    const char *expect[] = {nullptr, "4/5", "4/6", "4/7", "4/8"};
    for (uint8_t cr = 1; cr <= 4; cr++) {
        ASSERT_EQ(0, gwBridgeGetCodrString(cr, out, sizeof out));
        EXPECT_STREQ(expect[cr], out);
    }
    for (uint8_t cr : {0, 5, 255}) {
        qwtest::LogCapture log;
        EXPECT_EQ(-1, gwBridgeGetCodrString(cr, out, sizeof out));
        EXPECT_STREQ("", out);
        EXPECT_TRUE(log.contains("gwBridgeGetCodrString: Format error in codr " +
                                 std::to_string(cr) + " "));
    }
}

TEST(GwCodes, RecordsStartZeroedAndCopyWhole) {
    UplinkFrameRecord up{};
    EXPECT_EQ(0u, up.frequency);
    EXPECT_EQ(0, up.timeText[0]);
    up.size = 300; // a gateway may report more than the record holds
    up.payload[255] = 0xab;
    up.gatewayEui = 0x0102030405060708ull;
    UplinkFrameRecord copy;
    // Records travel as plain bytes, as in collectFrame, so a bytewise copy must carry everything,
    // including the last payload byte at index 255.
    std::memcpy(&copy, &up, sizeof up);
    EXPECT_EQ(0xab, copy.payload[255]);
    EXPECT_EQ(0x0102030405060708ull, copy.gatewayEui);
    // The downlink payload must hold exactly GW_PAYLOAD_MAX bytes; resizing the array alone fails
    // here.
    EXPECT_EQ(GW_PAYLOAD_MAX, sizeof(DownlinkTxRequest::payload));
}

// The server-mode PULL_RESP against golden texts: the datagram over edge values and random
// requests, and the refusal at every output size. QW_GOLDEN_WRITE=1 rewrites
// tests/gwbridge/golden/.
#include "gwbridge/gwbridge.h"
#include "tests/support/golden.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// --- The datagram built --------------------------------------------------------------------------

struct Datagram {
    // What gwBridgeBuildPullResp returned: -1 for a refusal, otherwise the byte count of header
    // and text without the terminating NUL.
    int len;
    std::vector<uint8_t> bytes; // the datagram when built
};

// Spare bytes behind the size the builder is told about. They are preset to 0xEE, so an overrun of
// up to 8 bytes lands in memory the test owns and shows up as a changed byte.
constexpr size_t kGuard = 8;

// Builds with the token drawn after srandom(7), so that every datagram has the same header.
Datagram build(const DownlinkTxRequest &req, size_t outSize) {
    // The guard also keeps out.data() non-null when outSize is 0, so that size reaches the builder
    // with a real pointer.
    std::vector<uint8_t> out(outSize + kGuard, 0xEE);
    srandom(7);
    int len = gwBridgeBuildPullResp(&req, out.data(), outSize);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(outSize), out.end(), [](uint8_t b) {
        return b == 0xEE;
    })) << "wrote past the buffer";
    // -1 is the one failure value accepted. A refusal carries no bytes, so callers look at len
    // before they touch the header.
    if (len < 0) {
        EXPECT_EQ(-1, len);
        return {len, {}};
    }
    EXPECT_GE(static_cast<size_t>(len), GW_ACK_SIZE);
    // The NUL is not counted in len but must lie inside outSize. If the builder returned len ==
    // outSize, this would read the first guard byte, 0xEE, and fail.
    EXPECT_EQ('\0', out[static_cast<size_t>(len)]) << "text not terminated for the log line";
    return {len, std::vector<uint8_t>(out.begin(), out.begin() + len)};
}

// A refusal becomes a marker text, so golden files can record refused requests, such as oversized
// payloads, in the same way as built ones.
std::string text(const Datagram &d) {
    return d.len < 0 ? "(refused)" : std::string(d.bytes.begin() + GW_ACK_SIZE, d.bytes.end());
}

// Reads GW_ACK_SIZE bytes without a check, so it may be called only for a datagram that was built.
std::string headerHex(const Datagram &d) {
    // Two hex digits per byte and one NUL. Each snprintf writes three characters, and its NUL is
    // overwritten by the next byte's first digit, so only the last one stays.
    char hex[2 * GW_ACK_SIZE + 1];
    for (size_t i = 0; i < GW_ACK_SIZE; i++) {
        std::snprintf(hex + 2 * i, 3, "%02x", d.bytes[i]);
    }
    return hex;
}

// The datagram is the golden header (version, token, PULL_RESP) and the golden text; returns the
// golden text.
std::string expectGolden(qwtest::Golden &golden, const std::string &name,
                         const DownlinkTxRequest &req, size_t outSize = GW_DATAGRAM_MAX + 1) {
    Datagram got = build(req, outSize);
    std::string want = golden.check(name, text(got));
    // A refused datagram has an empty byte vector, which headerHex would read past. The built ones
    // share the one name "header", which works only because build() reseeds before each call.
    if (got.len >= 0) {
        golden.check("header", headerHex(got));
    }
    return want;
}

// A valid timed LoRa request that the tests change one aspect at a time. Fields not set here, such
// as freqDeviation, stay zero through the value initialisation.
DownlinkTxRequest typical() {
    DownlinkTxRequest req{};
    req.frequency = 868100000;
    req.timed = 1;
    // Above INT32_MAX (2147483647), so printing the counter as a signed number would give a
    // negative value and miss the golden text.
    req.timestamp = 3512348611u;
    req.rfChain = 0;
    req.power = 14;
    req.modulation = GW_MODU_LORA;
    req.bandwidth = GW_BW_125KHZ;
    req.dataRate = GW_DR_SF7;
    req.codingRate = GW_CR_4_5;
    req.size = 23;
    for (uint8_t i = 0; i < req.size; i++) {
        // The product wraps at 256: byte 5 is 0xD7, byte 6 is 0x102 cut to 0x02. Bytes from index
        // 23 on stay zero, which is what the larger-size cases encode after the pattern.
        req.payload[i] = static_cast<uint8_t>(0x2B * i);
    }
    return req;
}

TEST(PullResp, GoldenDatagramOverEdgeValues) {
    qwtest::LogCapture log; // unknown radio codes are logged by the code tables
    qwtest::Golden golden("tests/gwbridge/golden", "pullresp_edge_values.txt");
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; all they need is
        // the request passed in.
        void (*change)(DownlinkTxRequest *);
    } cases[] = {
        {"typical", [](DownlinkTxRequest *) {}},
        {"all zero", [](DownlinkTxRequest *r) { *r = DownlinkTxRequest{}; }},
        {"immediately", [](DownlinkTxRequest *r) { r->timed = 0; }},
        {"868.3 MHz", [](DownlinkTxRequest *r) { r->frequency = 868300000; }},
        {"869.525 MHz", [](DownlinkTxRequest *r) { r->frequency = 869525000; }},
        {"923.3 MHz", [](DownlinkTxRequest *r) { r->frequency = 923300000; }},
        {"433.175 MHz", [](DownlinkTxRequest *r) { r->frequency = 433175000; }},
        {"one hertz", [](DownlinkTxRequest *r) { r->frequency = 1; }},
        {"just below 1 MHz", [](DownlinkTxRequest *r) { r->frequency = 999999; }},
        {"odd hertz", [](DownlinkTxRequest *r) { r->frequency = 868099999; }},
        {"2.4 GHz", [](DownlinkTxRequest *r) { r->frequency = 2400000000u; }},
        {"largest frequency", [](DownlinkTxRequest *r) { r->frequency = UINT32_MAX; }},
        {"largest counters",
         [](DownlinkTxRequest *r) {
             r->timestamp = UINT32_MAX;
             r->rfChain = UINT8_MAX;
             r->power = INT8_MAX;
         }},
        {"lowest power", [](DownlinkTxRequest *r) { r->power = INT8_MIN; }},
        {"SF12 BW500 4/8",
         [](DownlinkTxRequest *r) {
             // Moves all three LoRa codes together, away from the SF7, 125 kHz and 4/5 of the
             // typical request.
             r->dataRate = GW_DR_SF12;
             r->bandwidth = GW_BW_500KHZ;
             r->codingRate = GW_CR_4_8;
         }},
        {"unknown data rate drops datr", [](DownlinkTxRequest *r) { r->dataRate = 3; }},
        {"unknown bandwidth drops datr", [](DownlinkTxRequest *r) { r->bandwidth = 9; }},
        {"unknown coding rate drops codr", [](DownlinkTxRequest *r) { r->codingRate = 200; }},
        {"FSK",
         [](DownlinkTxRequest *r) {
             r->modulation = GW_MODU_FSK;
             // With FSK this field is a bit rate rather than a spreading factor code, so any
             // 32-bit number is possible, as the extremes case below uses.
             r->dataRate = 50000;
             r->freqDeviation = 25;
         }},
        {"FSK extremes",
         [](DownlinkTxRequest *r) {
             r->modulation = GW_MODU_FSK;
             r->dataRate = UINT32_MAX;
             r->freqDeviation = UINT8_MAX;
         }},
        {"unknown modulation", [](DownlinkTxRequest *r) { r->modulation = 0; }},
        {"empty payload", [](DownlinkTxRequest *r) { r->size = 0; }},
        {"one byte", [](DownlinkTxRequest *r) { r->size = 1; }},
        {"largest payload", [](DownlinkTxRequest *r) { r->size = GW_PAYLOAD_MAX; }},
        {"size past the payload",
         [](DownlinkTxRequest *r) { r->size = static_cast<uint16_t>(GW_PAYLOAD_MAX + 1); }},
        {"largest size", [](DownlinkTxRequest *r) { r->size = UINT16_MAX; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every case, so no change leaks into the next one.
        DownlinkTxRequest req = typical();
        c.change(&req);
        expectGolden(golden, c.name, req);
        expectGolden(golden, c.name, req, GW_DATAGRAM_MAX + 1000); // larger buffers: the same
    }
    // All 6 * 3 * 4 = 72 combinations of valid LoRa codes. The names hold the numeric codes, so
    // renumbering a constant changes the golden names as well as the texts.
    for (uint32_t dr : {GW_DR_SF7, GW_DR_SF8, GW_DR_SF9, GW_DR_SF10, GW_DR_SF11, GW_DR_SF12}) {
        for (uint8_t bw : {GW_BW_125KHZ, GW_BW_250KHZ, GW_BW_500KHZ}) {
            for (uint8_t cr : {GW_CR_4_5, GW_CR_4_6, GW_CR_4_7, GW_CR_4_8}) {
                DownlinkTxRequest req = typical();
                req.dataRate = dr;
                req.bandwidth = bw;
                req.codingRate = cr;
                expectGolden(golden,
                             "dataRate " + std::to_string(dr) + ", bandwidth " +
                                 std::to_string(bw) + ", codingRate " + std::to_string(cr),
                             req);
            }
        }
    }
    golden.finish(
        "PULL_RESP txpk texts over edge values; header: the first 4 bytes after srandom(7)");
}

// Seeded: the same requests every run, a golden line each, few enough to review.
constexpr int kRandomRequests = 200;

TEST(PullResp, GoldenDatagramOverRandomRequests) {
    qwtest::LogCapture log;
    qwtest::Golden golden("tests/gwbridge/golden", "pullresp_random.txt");
    // The golden file depends on the exact sequence of draws. Adding, removing or reordering an
    // rng() call below changes the requests that follow and calls for new golden texts.
    std::mt19937_64 rng(0xD0E1);
    // LoRa is listed twice to get about half of the requests; FSK and the unknown modulation 0 get
    // about a quarter each.
    const uint8_t modulations[] = {GW_MODU_LORA, GW_MODU_LORA, GW_MODU_FSK, 0};
    for (int i = 0; i < kRandomRequests; i++) {
        SCOPED_TRACE(i);
        DownlinkTxRequest req{};
        // Half of the frequencies are any 32-bit value, the others lie from 863000000 to 927999999
        // Hz.
        req.frequency = rng() % 2 ? static_cast<uint32_t>(rng()) : 863000000 + rng() % 65000000;
        req.timed = static_cast<uint8_t>(rng() % 2);
        req.timestamp = static_cast<uint32_t>(rng());
        req.rfChain = static_cast<uint8_t>(rng());
        req.power = static_cast<int8_t>(rng());
        req.modulation = modulations[rng() % 4];
        req.bandwidth = static_cast<uint8_t>(rng() % 5);
        // Three in four draws give a single bit from 1 to 128, the rest an arbitrary number as for
        // an FSK bit rate.
        req.dataRate = rng() % 4 ? 1u << (rng() % 8) : static_cast<uint32_t>(rng());
        req.codingRate = static_cast<uint8_t>(rng() % 6);
        req.freqDeviation = static_cast<uint8_t>(rng());
        // Seven in eight sizes are within 0 to GW_PAYLOAD_MAX; the others are any 16-bit value and
        // so mostly too large.
        req.size = static_cast<uint16_t>(rng() % 8 ? rng() % (GW_PAYLOAD_MAX + 1) : rng());
        // Fills the whole array whatever the size, so the number of draws here does not depend on
        // the request.
        for (uint8_t &b : req.payload) {
            b = static_cast<uint8_t>(rng());
        }
        char name[32];
        std::snprintf(name, sizeof name, "request %03d", i);
        expectGolden(golden, name, req);
    }
    golden.finish("PULL_RESP txpk texts over random requests");
}

// Refused exactly when the datagram and the NUL behind its text do not fit; otherwise the
// whole golden datagram.
TEST(PullResp, RefusalAtEveryOutputSize) {
    qwtest::LogCapture log;
    DownlinkTxRequest lora = typical();
    DownlinkTxRequest fsk = typical();
    fsk.modulation = GW_MODU_FSK;
    fsk.dataRate = 50000;
    fsk.freqDeviation = 25;
    // The payload bytes behind the first 23 are zero; what counts here is the length of the text
    // they produce.
    fsk.size = GW_PAYLOAD_MAX;
    qwtest::Golden golden("tests/gwbridge/golden", "pullresp_every_size.txt");
    const std::pair<const char *, DownlinkTxRequest> requests[] = {{"LoRa", lora},
                                                                   {"FSK, largest payload", fsk}};
    for (const auto &[name, req] : requests) {
        SCOPED_TRACE(name);
        std::string whole = expectGolden(golden, name, req);
        // The length below is computed from this text, so a refusal marker in its place would make
        // the loop test the wrong sizes.
        ASSERT_NE("(refused)", whole);
        size_t len = GW_ACK_SIZE + whole.size();
        // Crosses the boundary by two. For a datagram of 204 bytes, sizes 0 to 204 are refused,
        // 205 is the first with room for the NUL, and 206 must give the same result.
        for (size_t outSize = 0; outSize <= len + 2; outSize++) {
            SCOPED_TRACE(outSize);
            Datagram got = build(req, outSize);
            EXPECT_EQ(outSize <= len ? "(refused)" : whole, text(got));
            if (got.len >= 0) {
                golden.check("header", headerHex(got));
            }
        }
    }
    golden.finish("PULL_RESP txpk texts refused below their size");
}

TEST(PullResp, RefusalIsLoggedOnce) {
    DownlinkTxRequest req = typical();
    qwtest::LogCapture log;
    // Any write through the null pointer would crash, so the size has to be judged before the
    // first byte is stored.
    EXPECT_EQ(-1, gwBridgeBuildPullResp(&req, nullptr, GW_ACK_SIZE)); // no room at all: silent
    EXPECT_FALSE(log.contains("txpk")) << log.text();
    // Room for the header but not for the txpk text, which leads to the refusal that does log.
    uint8_t out[64];
    EXPECT_EQ(-1, gwBridgeBuildPullResp(&req, out, sizeof out));
    std::string text = log.text();
    const std::string line = "gwBridgeBuildPullResp: txpk does not fit the datagram";
    ASSERT_NE(std::string::npos, text.find(line)) << text;
    // The first and the last occurrence are the same one, hence the line was logged exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line));
}

} // namespace

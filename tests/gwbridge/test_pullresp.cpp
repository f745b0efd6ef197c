// The server-mode PULL_RESP against the printf builder it replaced: the same datagram over edge
// values and random requests, and the same refusal at every output size.
#include "core/base64.h"
#include "core/dbg.h"
#include "gwbridge/gwbridge.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// --- The printf builder as it was --------------------------------------------------------------

struct TextOut {
    char *text;
    size_t cap; // including the NUL
    size_t len;
    bool ok;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!ok) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(text + len, cap - len, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= cap - len) {
            ok = false;
            text[len] = '\0';
            return;
        }
        len += static_cast<size_t>(n);
    }
};

int refBuildPullResp(const DownlinkTxRequest *req, uint8_t *out, size_t outSize) {
    if (outSize < GW_ACK_SIZE + 1) {
        return -1;
    }
    out[0] = GW_PROTOCOL_VERSION;
    out[1] = static_cast<uint8_t>(random() & 0xFF);
    out[2] = static_cast<uint8_t>(random() & 0xFF);
    out[3] = GW_PULL_RESP;
    size_t cap = std::min(outSize, GW_DATAGRAM_MAX + 1) - GW_ACK_SIZE;
    TextOut t{reinterpret_cast<char *>(out + GW_ACK_SIZE), cap, 0, true};
    t.add("{\"txpk\":{\"imme\":%s,", req->timed ? "false" : "true");
    t.add("\"tmst\":%u,", static_cast<unsigned>(req->timestamp));
    t.add("\"freq\":%f,", static_cast<double>(req->frequency) / 1000000.0);
    t.add("\"rfch\":%d,", req->rfChain);
    t.add("\"powe\":%d,", req->power);
    if (req->modulation == GW_MODU_LORA) {
        char datr[16];
        char codr[8];
        t.add("\"modu\":\"LORA\",");
        if (gwBridgeGetDatrString(req->dataRate, req->bandwidth, datr, sizeof datr) == 0) {
            t.add("\"datr\":\"%s\",", datr);
        }
        if (gwBridgeGetCodrString(req->codingRate, codr, sizeof codr) == 0) {
            t.add("\"codr\":\"%s\",", codr);
        }
    } else if (req->modulation == GW_MODU_FSK) {
        t.add("\"modu\":\"FSK\",");
        t.add("\"datr\":%u,", static_cast<unsigned>(req->dataRate));
        t.add("\"fdev\":%u,", static_cast<unsigned>(req->freqDeviation) * 1000U);
    }
    t.add("\"ipol\":true,");
    t.add("\"size\":%d,", req->size);
    char data[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
    size_t size = std::min<size_t>(req->size, GW_PAYLOAD_MAX);
    if (b64Encode(req->payload.data(), size, data, sizeof data) >= 0) {
        t.add("\"data\":\"%s\"", data);
    }
    t.add("}}");
    if (!t.ok) {
        return -1;
    }
    return static_cast<int>(GW_ACK_SIZE + t.len);
}

// --- Both side by side ---------------------------------------------------------------------------

struct Datagram {
    int len;
    std::vector<uint8_t> bytes; // the datagram when built
};

constexpr size_t kGuard = 8;

// Both builders draw the same token from the same random() state.
Datagram build(bool reference, const DownlinkTxRequest &req, size_t outSize) {
    std::vector<uint8_t> out(outSize + kGuard, 0xEE);
    srandom(7);
    int len = reference ? refBuildPullResp(&req, out.data(), outSize)
                        : gwBridgeBuildPullResp(&req, out.data(), outSize);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(outSize), out.end(), [](uint8_t b) {
        return b == 0xEE;
    })) << "wrote past the buffer";
    if (len < 0) {
        return {len, {}};
    }
    EXPECT_EQ('\0', out[static_cast<size_t>(len)]) << "text not terminated for the log line";
    return {len, std::vector<uint8_t>(out.begin(), out.begin() + len)};
}

std::string text(const Datagram &d) {
    return d.len < 0 ? "<refused>" : std::string(d.bytes.begin() + GW_ACK_SIZE, d.bytes.end());
}

void expectSame(const DownlinkTxRequest &req, size_t outSize = GW_DATAGRAM_MAX + 1) {
    Datagram want = build(true, req, outSize);
    Datagram got = build(false, req, outSize);
    ASSERT_EQ(want.len, got.len) << text(want);
    ASSERT_EQ(text(want), text(got));
    ASSERT_EQ(want.bytes, got.bytes);
}

DownlinkTxRequest typical() {
    DownlinkTxRequest req{};
    req.frequency = 868100000;
    req.timed = 1;
    req.timestamp = 3512348611u;
    req.rfChain = 0;
    req.power = 14;
    req.modulation = GW_MODU_LORA;
    req.bandwidth = GW_BW_125KHZ;
    req.dataRate = GW_DR_SF7;
    req.codingRate = GW_CR_4_5;
    req.size = 23;
    for (uint8_t i = 0; i < req.size; i++) {
        req.payload[i] = static_cast<uint8_t>(0x2B * i);
    }
    return req;
}

TEST(PullResp, SameDatagramOverEdgeValues) {
    qwtest::LogCapture log; // unknown radio codes are logged by the code tables
    struct Case {
        const char *name;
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
        DownlinkTxRequest req = typical();
        c.change(&req);
        expectSame(req);
        expectSame(req, GW_DATAGRAM_MAX + 1000); // larger buffers still give one datagram
    }
    for (uint32_t dr : {GW_DR_SF7, GW_DR_SF8, GW_DR_SF9, GW_DR_SF10, GW_DR_SF11, GW_DR_SF12}) {
        for (uint8_t bw : {GW_BW_125KHZ, GW_BW_250KHZ, GW_BW_500KHZ}) {
            for (uint8_t cr : {GW_CR_4_5, GW_CR_4_6, GW_CR_4_7, GW_CR_4_8}) {
                DownlinkTxRequest req = typical();
                req.dataRate = dr;
                req.bandwidth = bw;
                req.codingRate = cr;
                expectSame(req);
            }
        }
    }
}

TEST(PullResp, SameDatagramOverRandomRequests) {
    qwtest::LogCapture log;
    std::mt19937_64 rng(0xD0E1);
    const uint8_t modulations[] = {GW_MODU_LORA, GW_MODU_LORA, GW_MODU_FSK, 0};
    for (int i = 0; i < 5000; i++) {
        SCOPED_TRACE(i);
        DownlinkTxRequest req{};
        req.frequency = rng() % 2 ? static_cast<uint32_t>(rng()) : 863000000 + rng() % 65000000;
        req.timed = static_cast<uint8_t>(rng() % 2);
        req.timestamp = static_cast<uint32_t>(rng());
        req.rfChain = static_cast<uint8_t>(rng());
        req.power = static_cast<int8_t>(rng());
        req.modulation = modulations[rng() % 4];
        req.bandwidth = static_cast<uint8_t>(rng() % 5);
        req.dataRate = rng() % 4 ? 1u << (rng() % 8) : static_cast<uint32_t>(rng());
        req.codingRate = static_cast<uint8_t>(rng() % 6);
        req.freqDeviation = static_cast<uint8_t>(rng());
        req.size = static_cast<uint16_t>(rng() % 8 ? rng() % (GW_PAYLOAD_MAX + 1) : rng());
        for (uint8_t &b : req.payload) {
            b = static_cast<uint8_t>(rng());
        }
        expectSame(req);
    }
}

TEST(PullResp, SameRefusalAtEveryOutputSize) {
    qwtest::LogCapture log;
    DownlinkTxRequest lora = typical();
    DownlinkTxRequest fsk = typical();
    fsk.modulation = GW_MODU_FSK;
    fsk.dataRate = 50000;
    fsk.freqDeviation = 25;
    fsk.size = GW_PAYLOAD_MAX;
    for (const DownlinkTxRequest &req : {lora, fsk}) {
        Datagram whole = build(true, req, GW_DATAGRAM_MAX + 1);
        ASSERT_GT(whole.len, 0);
        for (size_t outSize = 0; outSize <= static_cast<size_t>(whole.len) + 2; outSize++) {
            SCOPED_TRACE(outSize);
            expectSame(req, outSize);
            // The text needs its NUL behind it.
            EXPECT_EQ(outSize <= static_cast<size_t>(whole.len),
                      build(false, req, outSize).len < 0);
        }
    }
}

TEST(PullResp, RefusalIsLoggedOnce) {
    DownlinkTxRequest req = typical();
    qwtest::LogCapture log;
    EXPECT_EQ(-1, gwBridgeBuildPullResp(&req, nullptr, GW_ACK_SIZE)); // no room at all: silent
    EXPECT_FALSE(log.contains("txpk")) << log.text();
    uint8_t out[64];
    EXPECT_EQ(-1, gwBridgeBuildPullResp(&req, out, sizeof out));
    std::string text = log.text();
    const std::string line = "gwBridgeBuildPullResp: txpk does not fit the datagram";
    ASSERT_NE(std::string::npos, text.find(line)) << text;
    EXPECT_EQ(text.find(line), text.rfind(line));
}

} // namespace

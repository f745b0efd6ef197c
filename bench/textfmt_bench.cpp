// Message texts built per packet: the application's uplink (one and three receiving gateways),
// join and device-status messages, and the gateway bridge's PULL_RESP "txpk". Instructions per
// message: run one benchmark under valgrind --tool=callgrind and divide the builder's inclusive
// cost by its calls.
#include "appsrv/appInternal.h"
#include "core/textfmt.h"
#include "gwbridge/gwbridge.h"
#include "nwksrv/nwksrv.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

// Times the builders of the application messages and of the PULL_RESP datagram, without any
// network traffic. A shared fixture creates the gateways and fills one uplink record, which the
// application benchmarks pass to the builders by pointer. They write into the common buffer gText
// through a new TextFmt in each iteration. The PULL_RESP benchmark uses neither: it fills its own
// request and output buffer on the stack.
constexpr uint64_t kGateways[] = {0xAA555A0000000101ull, 0xAA555A0000000102ull,
                                  0xAA555A0000000103ull};

// One application, one device and three gateways, as the network server hands them over.
struct Fixture {
    Application app{};
    Mote mote{};
    AppUplinkRecord rec{};

    Fixture() {
        gwManagerInit();
        for (size_t i = 0; i < 3; i++) {
            // The receptions later use these same EUIs, so each one names a gateway created here.
            // The third gets latitude 52.538611, longitude -4.272123 and altitude 14.
            Gateway *gw = create_gateway(kGateways[i], GW_LINK_UDP);
            gw->latitude = 52.518611 + static_cast<double>(i) * 0.01;
            gw->longitude = -4.252123 - static_cast<double>(i) * 0.01;
            gw->altitude = static_cast<int16_t>(12 + i);
        }
        snprintf(app.name, sizeof app.name, "field-sensors");
        app.id = 3;
        app.data_encode = APP_ENCODE_BASE64;
        app.PayloadFormat = APP_FORMAT_RAW;
        app.ReportRadioInfo = 1;
        mote.dev_addr = 0x26011234;
        // The record points into this same object, so a copied or moved Fixture would still refer
        // to the old one; fixture() therefore hands out a reference to a static.
        rec.application = &app;
        rec.mote = &mote;
        rec.devEui = 0x00112233AABBCCDDull;
        snprintf(rec.deviceName.data(), rec.deviceName.size(), "node-0042");
        rec.applicationId = 3;
        rec.fport = 10;
        rec.fcntUp = 1234;
        rec.fcntDown = 56;
        rec.drIndex = 5;
        rec.frequency = 868100000;
        rec.payloadLength = 12;
        for (uint8_t i = 0; i < 12; i++) {
            // The bytes run 0x00, 0x11 up to 0xBB. Twelve bytes make 16 Base64 characters with no
            // padding.
            rec.payload[i] = static_cast<uint8_t>(0x11 * i);
        }
        rec.adr = 1;
        rec.margin = 7;
        rec.battery = 200;
    }
    void receptions(size_t n) {
        // All slots are cleared first because the record is shared: a run with one gateway after a
        // run with three would otherwise keep two old receptions.
        for (size_t i = 0; i < APP_RECEPTIONS_MAX; i++) {
            rec.receptions[i] = {};
        }
        for (size_t i = 0; i < n; i++) {
            // n must not exceed the three entries of kGateways. Each further gateway is weaker:
            // the third has RSSI -80 and SNR 3, and its time ends in .500002Z.
            rec.receptions[i].rssi = -57.0f - static_cast<float>(i) * 11.5f;
            rec.receptions[i].snr = 9.5f - static_cast<float>(i) * 3.25f;
            rec.receptions[i].gatewayEui = kGateways[i];
            snprintf(rec.receptions[i].time.data(), APP_TIME_TEXT_SIZE,
                     "2026-12-16T08:00:00.%06zuZ", 500000 + i);
        }
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

char gText[APP_MESSAGE_MAX];

void BM_AppUplinkText(benchmark::State &state) {
    Fixture &f = fixture();
    // The value comes from Arg(1) or Arg(3) below and is applied before the timed loop.
    f.receptions(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        TextFmt t(gText, sizeof gText);
        appUplinkText(t, &f.rec, 1781596800u, nullptr);
        benchmark::DoNotOptimize(t.size());
    }
}
BENCHMARK(BM_AppUplinkText)->Arg(1)->Arg(3);

// Join, acknowledgement and status: the shared head and a few members.
void BM_AppShortText(benchmark::State &state, void (*build)(TextFmt &, const AppUplinkRecord *)) {
    // The receptions are not reset here, so they hold what the last uplink run left, or are empty
    // when this benchmark runs alone.
    Fixture &f = fixture();
    for (auto _ : state) {
        TextFmt t(gText, sizeof gText);
        build(t, &f.rec);
        benchmark::DoNotOptimize(t.size());
    }
}
BENCHMARK_CAPTURE(BM_AppShortText, join, appJoinText);
BENCHMARK_CAPTURE(BM_AppShortText, status, appStatusText);

void BM_PullResp(benchmark::State &state) {
    DownlinkTxRequest req{};
    req.frequency = 868100000;
    req.timed = 1;
    req.timestamp = 3512348611u;
    req.power = 14;
    req.modulation = GW_MODU_LORA;
    req.bandwidth = GW_BW_125KHZ;
    req.dataRate = GW_DR_SF7;
    req.codingRate = GW_CR_4_5;
    req.size = 23;
    for (uint8_t i = 0; i < req.size; i++) {
        // The cast keeps the low byte once the product passes 255: i = 6 gives 258, stored as
        // 0x02.
        req.payload[i] = static_cast<uint8_t>(0x2B * i);
    }
    uint8_t out[GW_DATAGRAM_MAX + 1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gwBridgeBuildPullResp(&req, out, sizeof out));
    }
}
BENCHMARK(BM_PullResp);

} // namespace

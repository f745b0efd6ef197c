// JSON text of any form into the bridge's PUSH_DATA readers.
// - json-c: gwBridgeJsonParse, then every object found (the root, its "stat" and each "rxpk"
//   element) into gwBridgeParseStat and gwBridgeRxpkToRecord. A record the reader accepts
//   must have its size within the payload, equal to the decoded data, and a terminated time.
// - Scanner against json-c: whenever the single-pass scanner takes a text, json-c must take
//   it too, and both must hand over the same gateway status and the same frame records, byte
//   for byte, in the same order.
#include "core/dbg.h"
#include "gwbridge/gwBridgeJsonScan.h"
#include "nwksrv/nwksrv.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void record(json_object *o) {
    if (!json_object_is_type(o, json_type_object)) {
        return;
    }
    UplinkFrameRecord frame{};
    if (gwBridgeRxpkToRecord(o, &frame) == 0) {
        check(frame.size <= GW_PAYLOAD_MAX);
        check(std::memchr(frame.timeText.data(), 0, frame.timeText.size()) != nullptr);
    }
    Gateway gw{};
    gwBridgeParseStat(o, &gw);
}

void readersAlone(const uint8_t *data, size_t size) {
    JsonPtr root = gwBridgeJsonParse(data, size);
    if (!root) {
        return;
    }
    record(root.get());
    json_object *m = nullptr;
    if (json_object_object_get_ex(root.get(), "stat", &m)) {
        record(m);
    }
    if (json_object_object_get_ex(root.get(), "rxpk", &m) &&
        json_object_is_type(m, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(m); ++i) {
            record(json_object_array_get_idx(m, i));
        }
    }
}

// Everything a reader hands over, and where the status came among the frames.
struct Capture {
    Gateway gw;
    int stats;
    size_t statAt;
    size_t frames;
    std::array<UplinkFrameRecord, GW_SCAN_RXPK_MAX> frame;
};

GwPushSink sinkInto(Capture *c) {
    return {c,
            [](void *ctx, Gateway *) {
                auto *c = static_cast<Capture *>(ctx);
                c->stats++;
                c->statAt = c->frames;
            },
            [](void *ctx, Gateway *, const UplinkFrameRecord *f) {
                auto *c = static_cast<Capture *>(ctx);
                if (c->frames < c->frame.size()) {
                    c->frame[c->frames] = *f;
                }
                c->frames++;
            }};
}

template <class T> bool same(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Field by field: the bytes between fields are not part of the record's value.
bool sameRecord(const UplinkFrameRecord &a, const UplinkFrameRecord &b) {
    return same(a.frequency, b.frequency) && same(a.channel, b.channel) &&
           same(a.crcStatus, b.crcStatus) && same(a.timestamp, b.timestamp) &&
           same(a.gpsTime, b.gpsTime) && same(a.timeText, b.timeText) &&
           same(a.rfChain, b.rfChain) && same(a.modulation, b.modulation) &&
           same(a.bandwidth, b.bandwidth) && same(a.dataRate, b.dataRate) &&
           same(a.codingRate, b.codingRate) && same(a.rssi, b.rssi) && same(a.snr, b.snr) &&
           same(a.size, b.size) && same(a.payload, b.payload) && same(a.gatewayEui, b.gatewayEui);
}

bool sameStatus(const Gateway &a, const Gateway &b) {
    return same(a.latitude, b.latitude) && same(a.longitude, b.longitude) &&
           same(a.altitude, b.altitude) && same(a.rxPacketsReceived, b.rxPacketsReceived) &&
           same(a.rxPacketsReceivedOK, b.rxPacketsReceivedOK) &&
           same(a.txPacketsReceived, b.txPacketsReceived) &&
           same(a.txPacketsEmitted, b.txPacketsEmitted);
}

void scannerAgainstJsonc(const uint8_t *data, size_t size) {
    static Capture fast;
    static Capture slow;
    fast = Capture{};
    slow = Capture{};
    fast.gw.eui = slow.gw.eui = 0x0102030405060708ULL;
    if (!gwBridgeScanPush(data, size, &fast.gw, sinkInto(&fast))) {
        return;
    }
    JsonPtr root = gwBridgeJsonParse(data, size);
    check(root != nullptr);
    gwBridgeReadPush(root.get(), &slow.gw, sinkInto(&slow));
    check(fast.stats == slow.stats && fast.statAt == slow.statAt);
    check(sameStatus(fast.gw, slow.gw));
    check(fast.frames == slow.frames && fast.frames <= fast.frame.size());
    for (size_t i = 0; i < fast.frames; ++i) {
        check(sameRecord(fast.frame[i], slow.frame[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    DbgConfig cfg = {"FUZZ", "QW_FUZZ_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    readersAlone(data, size);
    scannerAgainstJsonc(data, size);
    return 0;
}

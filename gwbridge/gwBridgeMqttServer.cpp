// Server mode: remote gateways over MQTT. Their "rx" and "stats" messages are read into frame
// records and gateway records; downlinks for them are published on "gateway/<eui>/tx".
#include "gwbridge/gwBridgeMqtt.h"
#include "gwbridge/gwBridgeMqttJson.h"

#include "core/base64.h"
#include "records/moteRecords.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns JSON from remote gateways into internal records, and transmit requests into JSON for them.
// An uplink is parsed, tied to a gateway already known to the manager, checked into an
// UplinkFrameRecord and raised as an event. Statistics update the gateway's own record, but only
// after all their values have passed. In the other direction gwBridgeMqttDownlink has the message
// built and publishes it on the gateway's topic. The two name constants keep log lines under the
// parser's name, also when a helper writes them.
constexpr const char *kUplinkFn = "gwBridgeParseMosqUplink";
constexpr const char *kStatsFn = "gwBridgeParseMosqStats";

// The spreading factor / bandwidth of a message, as a code; 0 (logged) when not a valid one.
uint32_t drOf(long long sf) {
    // The range is tested before the cast to 16 bits, which would turn 65543 into a valid 7. In
    // the other case the call with 0 is made for its log line and its result is discarded.
    return sf >= 7 && sf <= 12 ? gwBridgeGetDr(static_cast<uint16_t>(sf))
                               : (gwBridgeGetDr(0), GW_DR_INVALID);
}
// Same pattern as drOf: without the test first, 65661 would be cast to 125 and accepted.
uint8_t bwOf(long long khz) {
    return khz == 125 || khz == 250 || khz == 500 ? gwBridgeGetBw(static_cast<uint16_t>(khz))
                                                  : (gwBridgeGetBw(0), GW_BW_INVALID);
}

// Fills the radio fields of a record the caller has cleared, so an absent member leaves its zero.
// One reader covers both objects, and reading goes on after a bad member, so each bad one gets its
// log line. Returns the stated size, -1 when none was given, or -2 when a member was bad.
int readRxInfo(json_object *rx, json_object *dr, UplinkFrameRecord *f) {
    GwJsonReader r{kUplinkFn, "rxInfo"};
    long long v;
    double d;
    if (r.integer(rx, "frequency", 0, UINT32_MAX, &v)) {
        f->frequency = static_cast<uint32_t>(v);
    }
    if (r.integer(rx, "channel", 0, UINT8_MAX, &v)) {
        f->channel = static_cast<uint8_t>(v);
    }
    if (r.integer(rx, "rfChain", 0, UINT8_MAX, &v)) {
        f->rfChain = static_cast<uint8_t>(v);
    }
    if (r.integer(rx, "timestamp", 0, UINT32_MAX, &v)) {
        f->timestamp = static_cast<uint32_t>(v);
    }
    if (r.integer(rx, "crcStatus", -1, 1, &v)) {
        f->crcStatus = static_cast<int8_t>(v);
    }
    size_t n;
    if (const char *t = r.text(rx, "time", &n)) {
        // A longer time text is cut to leave room for the terminator.
        n = std::min(n, GW_TIME_TEXT_SIZE - 1);
        std::memcpy(f->timeText.data(), t, n);
        f->timeText[n] = '\0';
    }
    if (const char *t = r.text(rx, "codeRate", &n)) {
        f->codingRate = gwCodrOf(t, n);
    }
    if (r.number(rx, "rssi", -FLT_MAX, FLT_MAX, &d)) {
        f->rssi = static_cast<float>(d);
    }
    if (r.number(rx, "loRaSNR", -FLT_MAX, FLT_MAX, &d)) {
        f->snr = static_cast<float>(d);
    }
    // integer() leaves its output alone when the member is absent, so -1 survives as "not given".
    long long size = -1;
    r.integer(rx, "size", 0, GW_PAYLOAD_MAX, &size);

    const char *modu = r.text(dr, "modulation", &n);
    // The length is compared first, which keeps memcmp inside the text and makes the match exact;
    // the case matters too.
    const bool lora = modu && n == 4 && !std::memcmp(modu, "LORA", 4);
    const bool fsk = modu && n == 3 && !std::memcmp(modu, "FSK", 3);
    if (lora) {
        f->modulation = GW_MODU_LORA;
        // The full range is allowed on purpose: an unusual whole number such as 13 becomes
        // GW_DR_INVALID in drOf and does not mark the message bad.
        if (r.integer(dr, "spreadFactor", LLONG_MIN, LLONG_MAX, &v)) {
            f->dataRate = drOf(v);
        }
    }
    if (r.integer(dr, "bandwidth", LLONG_MIN, LLONG_MAX, &v)) {
        f->bandwidth = bwOf(v);
    } else {
        // Without a bandwidth the frame is taken as FSK if it says so and as unknown otherwise,
        // and a rate code set above is cleared. For FSK dataRate holds the bit rate itself, so
        // 50000 is stored as 50000, not as a code.
        f->modulation = fsk ? GW_MODU_FSK : GW_MODU_UNKNOWN;
        f->dataRate = 0;
        if (fsk && r.integer(dr, "bitRate", 0, UINT32_MAX, &v)) {
            f->dataRate = static_cast<uint32_t>(v);
        }
    }
    if (r.failed) {
        return -2;
    }
    return static_cast<int>(size); // -1 when not given
}

} // namespace

int gwBridgeMosqUplinkToRecord(const uint8_t *payload, size_t len, UplinkFrameRecord *frame) {
    DbgModule *log = gwBridgeLog();
    // root owns the parsed tree; rx, dr, mac and data all point into it and are valid only until
    // this function returns.
    JsonPtr root = gwBridgeJsonParse(payload, len);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get json data obj", kUplinkFn);
        return -1;
    }
    json_object *rx = gwJsonObject(root.get(), "rxInfo");
    if (!rx) {
        dbgPrint(log, DBG_DEBUG, "%s: no rxInfo object", kUplinkFn);
        return -1;
    }
    size_t n;
    const char *mac = gwJsonText(rx, "mac", &n);
    uint64_t eui;
    if (!mac || gwEuiFromHex(mac, n, &eui) != 0) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get gatewayEUI", kUplinkFn);
        return -1;
    }
    Gateway *gw = gwManagerFind(eui);
    if (!gw) {
        dbgPrint(log, DBG_INFO, "%s: gateway %016llx NOT FOUND", kUplinkFn,
                 static_cast<unsigned long long>(eui));
        return -1;
    }
    // Set as soon as the gateway is identified, so a message dropped further down still counts as
    // a sign of life.
    gw->last_seen = time(nullptr);
    json_object *dr = gwJsonObject(rx, "dataRate");
    if (!dr) {
        dbgPrint(log, DBG_ERR, "%s : Failed to get datarate obj from rxInfo", kUplinkFn);
        return -1;
    }
    const char *data = gwJsonText(root.get(), "phyPayload", &n);
    if (!data) {
        dbgPrint(log, DBG_ERR, "%s : Failed to get payload from json", kUplinkFn);
        return -1;
    }
    *frame = UplinkFrameRecord{};
    frame->gatewayEui = eui;
    int size = readRxInfo(rx, dr, frame);
    // Only -2 means bad members; -1 just skips the size comparison below.
    if (size < -1) {
        return -1;
    }
    // The decoder is given the capacity of the record's payload, so a longer frame is refused, not
    // cut.
    int decoded = b64Decode(data, n, frame->payload.data(), frame->payload.size());
    if (decoded < 0) {
        dbgPrint(log, DBG_ERR, "%s: phyPayload is not base64 of at most %zu bytes, dropped",
                 kUplinkFn, GW_PAYLOAD_MAX);
        return -1;
    }
    // As for a packet forwarder's "rxpk": a "size" given must be the decoded length.
    if (size >= 0 && size != decoded) {
        dbgPrint(log, DBG_ERR, "%s: size %d but phyPayload holds %d bytes, dropped", kUplinkFn,
                 size, decoded);
        return -1;
    }
    frame->size = static_cast<uint16_t>(decoded);
    return 0;
}

int gwBridgeParseMosqUplink(const uint8_t *payload, size_t len) {
    UplinkFrameRecord frame{};
    // Only a message that passed every check reaches the event; the reason for a drop has been
    // logged by then.
    if (gwBridgeMosqUplinkToRecord(payload, len, &frame) != 0) {
        return -1;
    }
    mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv, &frame,
                  sizeof frame);
    return 0;
}

int gwBridgeParseMosqStats(const uint8_t *payload, size_t len) {
    DbgModule *log = gwBridgeLog();
    JsonPtr root = gwBridgeJsonParse(payload, len);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get json data obj", kStatsFn);
        return -1;
    }
    json_object *o = root.get();
    size_t n;
    const char *mac = gwJsonText(o, "mac", &n);
    uint64_t eui;
    if (!mac || gwEuiFromHex(mac, n, &eui) != 0) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get mac obj", kStatsFn);
        return -1;
    }
    Gateway *gw = gwManagerFind(eui);
    if (!gw) {
        dbgPrint(log, DBG_ERR, "%s: Gateway %016llx not found", kStatsFn,
                 static_cast<unsigned long long>(eui));
        return -1;
    }
    // Every value is checked before any is applied: a bad message changes nothing.
    GwJsonReader r{kStatsFn, "stats"};
    // Starting from a copy means that an absent member keeps the gateway's present value.
    Gateway next = *gw;
    double d;
    long long v;
    if (r.number(o, "latitude", -90, 90, &d)) {
        next.latitude = d;
    }
    if (r.number(o, "longitude", -180, 180, &d)) {
        next.longitude = d;
    }
    if (r.integer(o, "altitude", INT16_MIN, INT16_MAX, &v)) {
        next.altitude = static_cast<int16_t>(v);
    }
    if (r.integer(o, "rxPacketsReceived", 0, UINT32_MAX, &v)) {
        next.rxPacketsReceived = static_cast<uint32_t>(v);
    }
    if (r.integer(o, "rxPacketsReceivedOK", 0, UINT32_MAX, &v)) {
        next.rxPacketsReceivedOK = static_cast<uint32_t>(v);
    }
    if (r.integer(o, "txPacketsReceived", 0, UINT32_MAX, &v)) {
        next.txPacketsReceived = static_cast<uint32_t>(v);
    }
    if (r.integer(o, "txPacketsEmitted", 0, UINT32_MAX, &v)) {
        next.txPacketsEmitted = static_cast<uint32_t>(v);
    }
    // One bad value rejects the whole message: with latitude 91, a good altitude beside it is not
    // applied either.
    if (r.failed) {
        return -1;
    }
    // Only the fields read above are copied back, so a new statistic needs a line in both places.
    // Unlike for uplinks, last_seen moves only when the message was good.
    gw->latitude = next.latitude;
    gw->longitude = next.longitude;
    gw->altitude = next.altitude;
    gw->rxPacketsReceived = next.rxPacketsReceived;
    gw->rxPacketsReceivedOK = next.rxPacketsReceivedOK;
    gw->txPacketsReceived = next.txPacketsReceived;
    gw->txPacketsEmitted = next.txPacketsEmitted;
    gw->last_seen = time(nullptr);
    char safe[256];
    // The payload comes from outside, so it is escaped and cut for the log.
    dbgPrint(log, DBG_DEBUG, "%s : gateway stats - %s", kStatsFn,
             gwLogText(payload, len, safe, sizeof safe));
    dbgPrint(log, DBG_DEBUG, "gateway %016llx stats update : lat %f long %f alt %d",
             static_cast<unsigned long long>(eui), gw->latitude, gw->longitude, gw->altitude);
    return 0;
}

int gwBridgeBuildMosqDownlink(const DownlinkTxRequest *req, uint16_t token, char *out,
                              size_t outSize) {
    TextFmt t(out, outSize);
    t.str("{\"token\":").dec(token).chr(',');
    t.str("\"txInfo\":{\"mac\":\"").hex(req->gatewayEui, 16).str("\",");
    // A timed request is sent by its timestamp, so immediately is false for it; the timestamp is
    // written in both cases.
    t.str("\"immediately\":").str(req->timed ? "false" : "true").chr(',');
    t.str("\"timestamp\":").dec(req->timestamp).chr(',');
    t.str("\"frequency\":").dec(req->frequency).chr(',');
    t.str("\"power\":").dec(req->power).chr(',');
    if (req->modulation == GW_MODU_LORA) {
        int sf = gwBridgeDrToSf(req->dataRate);
        int bw = gwBridgeBwToKhz(req->bandwidth);
        char codr[8];
        if (gwBridgeGetCodrString(req->codingRate, codr, sizeof codr) != 0) {
            std::strcpy(codr, "unknown");
        }
        t.str("\"dataRate\":{\"modulation\":\"LORA\",");
        // The conversions report an unknown code as a negative number, which is written as 0.
        t.str("\"spreadFactor\":").dec(sf < 0 ? 0 : sf).chr(',');
        t.str("\"bandwidth\":").dec(bw < 0 ? 0 : bw).str("},");
        t.str("\"codeRate\":\"").str(codr).str("\",");
    } else {
        t.str("\"dataRate\":{\"modulation\":\"FSK\",");
        t.str("\"bitRate\":").dec(req->dataRate).chr(',');
        t.str("\"frequencyDeviation\":")
            .dec(static_cast<unsigned>(req->freqDeviation) * 1000U)
            .str("},");
    }
    t.str("\"iPol\":true,\"board\":0,\"antenna\":0},");
    char data[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
    // Clamping the size to GW_PAYLOAD_MAX keeps the read inside the payload limit and the result
    // inside data, which is dimensioned for that maximum.
    int n = b64Encode(req->payload.data(), std::min<size_t>(req->size, GW_PAYLOAD_MAX), data,
                      sizeof data);
    if (n > 0) {
        t.str("\"phyPayload\":\"").str(data, static_cast<size_t>(n)).chr('"');
    }
    t.chr('}');
    // Overflow is tested once for the whole text, so the appends above need no checks and a
    // truncated message is never returned as good.
    if (t.cut()) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: downlink message does not fit",
                 "gwBridgeParseDownlink");
        return -1;
    }
    return static_cast<int>(t.size());
}

// The message body names req->gatewayEui while the topic uses gw->eui, so the caller must pass the
// gateway the request is meant for.
int gwBridgeMqttDownlink(const DownlinkTxRequest *req, Gateway *gw) {
    char text[GW_MQTT_TEXT_MAX];
    // The mask keeps the token within 0 to 65535, the range of its 16-bit parameter.
    int len =
        gwBridgeBuildMosqDownlink(req, static_cast<uint16_t>(random() & 0xFFFF), text, sizeof text);
    if (len < 0) {
        return -1;
    }
    char topic[40];
    TextFmt tp(topic, sizeof topic);
    // With 16 digits the topic has 8 + 16 + 3 = 27 characters, which fits the 40 bytes with its
    // terminator.
    tp.str("gateway/").hex(gw->eui, 16).str("/tx");
    // A frame to transmit is for now: never kept by the broker for a later subscriber.
    if (gwBridgeMqttPublish(topic, text, static_cast<size_t>(len), false) != 0) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: publish failed", "gwBridgeParseDownlink");
        return -1;
    }
    return 0;
}

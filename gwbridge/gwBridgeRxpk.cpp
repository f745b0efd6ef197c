// "rxpk" and "stat" objects of PUSH_DATA: received frames and gateway status reports.
#include "gwbridge/gwBridgeJsonScan.h"

#include "core/base64.h"
#include "records/moteRecords.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Turns the JSON of a PUSH_DATA datagram into gateway status fields and uplink frame records.
// Members are first gathered into fixed arrays of typed values, and the conversions read only
// those arrays, so they do not touch json-c objects. gwBridgeReadPush applies "stat" before it
// walks the "rxpk" list, and passes each result to a sink. The sink from gwBridgePushHandoff
// chooses between MQTT and an internal event by the server mode setting. String values point into
// the parsed tree, which must therefore outlive the conversion.
struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// A member with json-c's typing; a JSON null is present, as "other". `key` is one of the
// literal member names, so it is terminated.
GwJsonValue jsonMember(json_object *obj, std::string_view key) {
    GwJsonValue v{};
    json_object *m = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key.data(), &m)) {
        return v;
    }
    switch (json_object_get_type(m)) {
    case json_type_int:
        v.type = GW_JSON_INT;
        v.i = json_object_get_int64(m);
        // An integer fills d as well, so getNumber can serve both types: 868 and 868.0 both read
        // as 868.0.
        v.d = json_object_get_double(m);
        break;
    case json_type_double:
        v.type = GW_JSON_DOUBLE;
        v.d = json_object_get_double(m);
        break;
    case json_type_string:
        v.type = GW_JSON_STRING;
        // Borrowed from the json-c object, not copied; it is valid only while that object lives.
        v.s = json_object_get_string(m);
        v.len = static_cast<uint32_t>(json_object_get_string_len(m));
        v.terminated = true;
        break;
    default:
        v.type = GW_JSON_OTHER;
        break;
    }
    return v;
}

template <size_t N>
void jsonMembers(json_object *obj, const std::array<std::string_view, N> &keys,
                 std::array<GwJsonValue, N> *out) {
    // Slot k receives the member named by keys[k], so the index constants used by the readers must
    // follow the order of the key array.
    for (size_t k = 0; k < N; ++k) {
        (*out)[k] = jsonMember(obj, keys[k]);
    }
}

bool getInt(const GwJsonValue &v, int64_t *out) {
    // Strict on purpose of type: a value written as 5.0 is a double and is refused, and *out then
    // keeps its old value.
    if (v.type != GW_JSON_INT) {
        return false;
    }
    *out = v.i;
    return true;
}

// A JSON number, integer or not.
bool getNumber(const GwJsonValue &v, double *out) {
    if (v.type != GW_JSON_INT && v.type != GW_JSON_DOUBLE) {
        return false;
    }
    *out = v.d;
    return true;
}

// A finite number that fits a float; anything else leaves the field as it is.
bool getFloat(const GwJsonValue &v, float *out) {
    double d;
    // The range test comes before the cast because converting a double beyond the float range is
    // undefined.
    if (!getNumber(v, &d) || !std::isfinite(d) || std::fabs(d) > FLT_MAX) {
        return false;
    }
    *out = static_cast<float>(d);
    return true;
}

const char *getString(const GwJsonValue &v, size_t *len) {
    if (v.type != GW_JSON_STRING) {
        return nullptr;
    }
    *len = v.len;
    return v.s;
}

// A string member as C text: json-c's own, or a copy of the scanner's (always shorter than
// the buffer for the members read this way).
const char *getText(const GwJsonValue &v, std::array<char, GW_SCAN_TEXT_MAX> *buf) {
    if (v.type != GW_JSON_STRING) {
        return nullptr;
    }
    if (v.terminated) {
        return v.s;
    }
    // One byte is kept back for the terminator, which the scanner's text lacks.
    size_t n = std::min<size_t>(v.len, buf->size() - 1);
    std::memcpy(buf->data(), v.s, n);
    (*buf)[n] = '\0';
    return buf->data();
}

// Up to `maxDigits` decimal digits at *p; false when there is none.
bool readDigits(const char **p, int maxDigits, uint16_t *out) {
    unsigned v = 0;
    int n = 0;
    // Stops at the digit limit or the first other character and leaves *p there, so the caller
    // goes on from that point. "125" builds up as 1, 12, 125.
    while (n < maxDigits && **p >= '0' && **p <= '9') {
        v = v * 10 + static_cast<unsigned>(**p - '0');
        ++*p;
        ++n;
    }
    *out = static_cast<uint16_t>(v);
    return n > 0;
}

// "SF<1-2 digits>BW<1-3 digits>"; both codes stay 0 unless both numbers are read.
void parseLoraDatr(const char *text, UplinkFrameRecord *frame) {
    const char *p = text;
    uint16_t sf, bw;
    if (std::strncmp(p, "SF", 2) != 0) {
        return;
    }
    p += 2;
    // For "SF7BW125" this reads 7 and finds "BW" next. "SF123BW125" fails here: two digits give
    // 12, and the text left starts with "3".
    if (!readDigits(&p, 2, &sf) || std::strncmp(p, "BW", 2) != 0) {
        return;
    }
    p += 2;
    if (!readDigits(&p, 3, &bw)) {
        return;
    }
    // Both codes are set together and only now, so a half-read text cannot leave a data rate
    // without its bandwidth.
    frame->dataRate = gwBridgeGetDr(sf);
    frame->bandwidth = gwBridgeGetBw(bw);
}

} // namespace

JsonPtr gwBridgeJsonParse(const uint8_t *text, size_t len) {
    // json-c takes the length as an int, so a larger size_t must be refused before the cast.
    if (len == 0 || len > INT_MAX) {
        return nullptr;
    }
    // One tokener is created on first use and shared by all calls, so this function must not run
    // on two threads at once. The reset below clears what an earlier failed or partial parse left
    // behind.
    static std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
    if (!tok) {
        return nullptr;
    }
    json_tokener_reset(tok.get());
    JsonPtr obj(json_tokener_parse_ex(tok.get(), reinterpret_cast<const char *>(text),
                                      static_cast<int>(len)));
    // Text that ends too early yields no object, and a bare JSON null is a null pointer too; both
    // count as failure.
    if (!obj || json_tokener_get_error(tok.get()) != json_tokener_success) {
        return nullptr;
    }
    return obj;
}

void gwBridgeJsonRxpkMembers(json_object *obj, GwRxpkMembers *out) {
    jsonMembers(obj, kGwRxpkKeys, out);
}

void gwBridgeJsonStatMembers(json_object *obj, GwStatMembers *out) {
    jsonMembers(obj, kGwStatKeys, out);
}

void gwBridgeStatFromMembers(const GwStatMembers &m, Gateway *gw) {
    double d;
    int64_t v;
    // In this whole function a member that is absent or of the wrong type leaves the gateway's
    // previous value in place.
    if (getNumber(m[GW_STAT_LATI], &d)) {
        gw->latitude = d;
    }
    if (getNumber(m[GW_STAT_LONG], &d)) {
        gw->longitude = d;
    }
    if (getInt(m[GW_STAT_ALTI], &v)) {
        gw->altitude = static_cast<int16_t>(v);
    }
    if (getInt(m[GW_STAT_RXNB], &v)) {
        gw->rxPacketsReceived = static_cast<uint32_t>(v);
    }
    if (getInt(m[GW_STAT_RXOK], &v)) {
        gw->rxPacketsReceivedOK = static_cast<uint32_t>(v);
    }
    if (getInt(m[GW_STAT_DWNB], &v)) {
        gw->txPacketsReceived = static_cast<uint32_t>(v);
    }
    if (getInt(m[GW_STAT_TXNB], &v)) {
        gw->txPacketsEmitted = static_cast<uint32_t>(v);
    }
}

int gwBridgeRecordFromMembers(const GwRxpkMembers &m, UplinkFrameRecord *frame) {
    std::array<char, GW_SCAN_TEXT_MAX> codr, modu, datr;
    int64_t v;
    double d;
    size_t len;
    if (getInt(m[GW_RXPK_TMST], &v)) {
        frame->timestamp = static_cast<uint32_t>(v);
    }
    if (getInt(m[GW_RXPK_TMMS], &v)) {
        frame->gpsTime = static_cast<uint64_t>(v);
    }
    if (const char *t = getString(m[GW_RXPK_TIME], &len)) {
        // The time text is cut to fit its field with room for the terminator. That is why
        // getString is enough here and no scratch buffer is needed.
        len = std::min(len, GW_TIME_TEXT_SIZE - 1);
        std::memcpy(frame->timeText.data(), t, len);
        frame->timeText[len] = '\0';
    }
    if (getNumber(m[GW_RXPK_FREQ], &d)) {
        // MHz with six decimals: rounded to the Hz, as truncation can lose one to binary error.
        double hz = std::round(d * 1e6);
        // 868.1 becomes 868100000. A negative, too large or NaN value fails this test and leaves
        // the frequency alone; casting it would be undefined.
        if (hz >= 0 && hz <= UINT32_MAX) {
            frame->frequency = static_cast<uint32_t>(hz);
        }
    }
    if (getInt(m[GW_RXPK_CHAN], &v)) {
        frame->channel = static_cast<uint8_t>(v);
    }
    if (getInt(m[GW_RXPK_RFCH], &v)) {
        frame->rfChain = static_cast<uint8_t>(v);
    }
    if (getInt(m[GW_RXPK_STAT], &v)) {
        frame->crcStatus = static_cast<int8_t>(v);
    }
    if (const char *t = getText(m[GW_RXPK_CODR], &codr)) {
        frame->codingRate = gwBridgeGetCodr(t);
    }
    getFloat(m[GW_RXPK_RSSI], &frame->rssi);
    getFloat(m[GW_RXPK_LSNR], &frame->snr);
    int64_t size = 0;
    const bool sizeGiven = getInt(m[GW_RXPK_SIZE], &size);
    if (const char *t = getText(m[GW_RXPK_MODU], &modu)) {
        frame->modulation = gwBridgeGetModu(t);
        // "datr" has two shapes: a text such as "SF7BW125" for LORA and a plain number for other
        // modulations. Without "modu" it is not read at all.
        if (!std::strcmp(t, "LORA")) {
            if (const char *rate = getText(m[GW_RXPK_DATR], &datr)) {
                parseLoraDatr(rate, frame);
            }
        } else if (getInt(m[GW_RXPK_DATR], &v)) {
            frame->dataRate = static_cast<uint32_t>(v);
        }
    }
    // Later code reads `size` bytes of the payload: a "size" given must agree with the data,
    // or the frame goes. No key is mandatory: without "size" the decoded length is the size.
    int decoded = 0;
    // When "data" is missing, decoded stays 0, so the frame is accepted only if "size" is absent
    // or 0.
    if (const char *data = getString(m[GW_RXPK_DATA], &len)) {
        decoded = b64Decode(data, len, frame->payload.data(), frame->payload.size());
        if (decoded < 0) {
            dbgPrint(gwBridgeLog(), DBG_ERR,
                     "%s: rxpk dropped, data is not base64 of at most %zu bytes",
                     "gwBridgeParseRxpk", GW_PAYLOAD_MAX);
            return -1;
        }
    }
    // A size of 23 with data that decodes to 20 bytes drops the frame. Both values are compared
    // before the narrowing to 16 bits below.
    if (sizeGiven && size != decoded) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: rxpk dropped, size %lld but data holds %d bytes",
                 "gwBridgeParseRxpk", static_cast<long long>(size), decoded);
        return -1;
    }
    frame->size = static_cast<uint16_t>(decoded);
    return 0;
}

void gwBridgeParseStat(json_object *stat, Gateway *gw) {
    GwStatMembers m;
    gwBridgeJsonStatMembers(stat, &m);
    gwBridgeStatFromMembers(m, gw);
}

int gwBridgeRxpkToRecord(json_object *rxpk, UplinkFrameRecord *frame) {
    GwRxpkMembers m;
    gwBridgeJsonRxpkMembers(rxpk, &m);
    return gwBridgeRecordFromMembers(m, frame);
}

namespace {

void readRxpk(json_object *root, Gateway *gw, const GwPushSink &sink) {
    json_object *list = nullptr;
    if (!json_object_object_get_ex(root, "rxpk", &list) ||
        !json_object_is_type(list, json_type_array)) {
        return;
    }
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *rxpk = json_object_array_get_idx(list, i);
        // An element that is not an object is skipped, and the rest of the list is still read.
        if (!json_object_is_type(rxpk, json_type_object)) {
            continue;
        }
        // A fresh record for each element, so a member missing from one frame cannot inherit the
        // value of the frame before.
        UplinkFrameRecord frame{};
        frame.gatewayEui = gw->eui;
        // A frame refused by the conversion does not reach the sink, but the loop carries on with
        // the next one.
        if (gwBridgeRxpkToRecord(rxpk, &frame) == 0) {
            sink.frame(sink.ctx, gw, &frame);
        }
    }
}

} // namespace

const GwPushSink &gwBridgePushHandoff() {
    static const GwPushSink sink = {
        nullptr,
        [](void *, Gateway *gw) {
            // In server mode the status only updates the Gateway fields; nothing is published from
            // here.
            if (!gwBridgeState().config.serverMode) {
                gwBridgeMqttStats(gw);
            }
        },
        [](void *, Gateway *gw, const UplinkFrameRecord *frame) {
            if (gwBridgeState().config.serverMode) {
                mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv,
                              frame, sizeof *frame);
            } else {
                gwBridgeMqttUplink(frame, gw);
            }
        },
    };
    return sink;
}

void gwBridgeParseRxpk(json_object *root, Gateway *gw) {
    readRxpk(root, gw, gwBridgePushHandoff());
}

void gwBridgeReadPush(json_object *root, Gateway *gw, const GwPushSink &sink) {
    json_object *stat = nullptr;
    if (json_object_object_get_ex(root, "stat", &stat) &&
        json_object_is_type(stat, json_type_object)) {
        // Status comes first, so the sink and the frames of the same datagram see the updated
        // gateway fields.
        gwBridgeParseStat(stat, gw);
        sink.stat(sink.ctx, gw);
    }
    readRxpk(root, gw, sink);
}

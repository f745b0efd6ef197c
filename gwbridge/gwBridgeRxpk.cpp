// "rxpk" and "stat" objects of PUSH_DATA: received frames and gateway status reports.
#include "gwbridge/gwBridgeInternal.h"

#include "core/base64.h"
#include "nwksrv/nwksrv.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

json_object *member(json_object *obj, const char *key, json_type type) {
    json_object *m = nullptr;
    if (!json_object_object_get_ex(obj, key, &m) || !json_object_is_type(m, type)) {
        return nullptr;
    }
    return m;
}

bool getInt(json_object *obj, const char *key, int64_t *out) {
    json_object *m = member(obj, key, json_type_int);
    if (!m) {
        return false;
    }
    *out = json_object_get_int64(m);
    return true;
}

// A JSON number, integer or not.
bool getNumber(json_object *obj, const char *key, double *out) {
    json_object *m = nullptr;
    if (!json_object_object_get_ex(obj, key, &m) ||
        !(json_object_is_type(m, json_type_double) || json_object_is_type(m, json_type_int))) {
        return false;
    }
    *out = json_object_get_double(m);
    return true;
}

// A finite number that fits a float; anything else leaves the field as it is.
bool getFloat(json_object *obj, const char *key, float *out) {
    double v;
    if (!getNumber(obj, key, &v) || !std::isfinite(v) || std::fabs(v) > FLT_MAX) {
        return false;
    }
    *out = static_cast<float>(v);
    return true;
}

const char *getString(json_object *obj, const char *key, size_t *len = nullptr) {
    json_object *m = member(obj, key, json_type_string);
    if (!m) {
        return nullptr;
    }
    if (len) {
        *len = static_cast<size_t>(json_object_get_string_len(m));
    }
    return json_object_get_string(m);
}

// Up to `maxDigits` decimal digits at *p; false when there is none.
bool readDigits(const char **p, int maxDigits, uint16_t *out) {
    unsigned v = 0;
    int n = 0;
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
    if (!readDigits(&p, 2, &sf) || std::strncmp(p, "BW", 2) != 0) {
        return;
    }
    p += 2;
    if (!readDigits(&p, 3, &bw)) {
        return;
    }
    frame->dataRate = gwBridgeGetDr(sf);
    frame->bandwidth = gwBridgeGetBw(bw);
}

} // namespace

JsonPtr gwBridgeJsonParse(const uint8_t *text, size_t len) {
    if (len == 0 || len > INT_MAX) {
        return nullptr;
    }
    static std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
    if (!tok) {
        return nullptr;
    }
    json_tokener_reset(tok.get());
    JsonPtr obj(json_tokener_parse_ex(tok.get(), reinterpret_cast<const char *>(text),
                                      static_cast<int>(len)));
    if (!obj || json_tokener_get_error(tok.get()) != json_tokener_success) {
        return nullptr;
    }
    return obj;
}

void gwBridgeParseStat(json_object *stat, Gateway *gw) {
    double d;
    int64_t v;
    if (getNumber(stat, "lati", &d)) {
        gw->latitude = d;
    }
    if (getNumber(stat, "long", &d)) {
        gw->longitude = d;
    }
    if (getInt(stat, "alti", &v)) {
        gw->altitude = static_cast<int16_t>(v);
    }
    if (getInt(stat, "rxnb", &v)) {
        gw->rxPacketsReceived = static_cast<uint32_t>(v);
    }
    if (getInt(stat, "rxok", &v)) {
        gw->rxPacketsReceivedOK = static_cast<uint32_t>(v);
    }
    if (getInt(stat, "dwnb", &v)) {
        gw->txPacketsReceived = static_cast<uint32_t>(v);
    }
    if (getInt(stat, "txnb", &v)) {
        gw->txPacketsEmitted = static_cast<uint32_t>(v);
    }
}

int gwBridgeRxpkToRecord(json_object *rxpk, UplinkFrameRecord *frame) {
    int64_t v;
    double d;
    size_t len;
    if (getInt(rxpk, "tmst", &v)) {
        frame->timestamp = static_cast<uint32_t>(v);
    }
    if (getInt(rxpk, "tmms", &v)) {
        frame->gpsTime = static_cast<uint64_t>(v);
    }
    if (const char *t = getString(rxpk, "time", &len)) {
        len = std::min(len, GW_TIME_TEXT_SIZE - 1);
        std::memcpy(frame->timeText.data(), t, len);
        frame->timeText[len] = '\0';
    }
    if (getNumber(rxpk, "freq", &d)) {
        // MHz with six decimals: rounded to the Hz, as truncation can lose one to binary error.
        double hz = std::round(d * 1e6);
        if (hz >= 0 && hz <= UINT32_MAX) {
            frame->frequency = static_cast<uint32_t>(hz);
        }
    }
    if (getInt(rxpk, "chan", &v)) {
        frame->channel = static_cast<uint8_t>(v);
    }
    if (getInt(rxpk, "rfch", &v)) {
        frame->rfChain = static_cast<uint8_t>(v);
    }
    if (getInt(rxpk, "stat", &v)) {
        frame->crcStatus = static_cast<int8_t>(v);
    }
    if (const char *t = getString(rxpk, "codr")) {
        frame->codingRate = gwBridgeGetCodr(t);
    }
    getFloat(rxpk, "rssi", &frame->rssi);
    getFloat(rxpk, "lsnr", &frame->snr);
    if (getInt(rxpk, "size", &v)) {
        frame->size = static_cast<uint16_t>(v);
    }
    if (const char *modu = getString(rxpk, "modu")) {
        frame->modulation = gwBridgeGetModu(modu);
        if (!std::strcmp(modu, "LORA")) {
            if (const char *datr = getString(rxpk, "datr")) {
                parseLoraDatr(datr, frame);
            }
        } else if (getInt(rxpk, "datr", &v)) {
            frame->dataRate = static_cast<uint32_t>(v);
        }
    }
    // Later code reads `size` bytes of the payload: the two must agree, or the frame goes.
    int decoded = 0;
    if (const char *data = getString(rxpk, "data", &len)) {
        decoded = b64Decode(data, len, frame->payload.data(), frame->payload.size());
        if (decoded < 0) {
            dbgPrint(gwBridgeLog(), DBG_ERR,
                     "%s: rxpk dropped, data is not base64 of at most %zu bytes",
                     "gwBridgeParseRxpk", GW_PAYLOAD_MAX);
            return -1;
        }
    }
    if (decoded != frame->size) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: rxpk dropped, size %u but data holds %d bytes",
                 "gwBridgeParseRxpk", static_cast<unsigned>(frame->size), decoded);
        return -1;
    }
    return 0;
}

void gwBridgeParseRxpk(json_object *root, Gateway *gw) {
    json_object *list = member(root, "rxpk", json_type_array);
    if (!list) {
        return;
    }
    const bool serverMode = gwBridgeState().config.serverMode;
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *rxpk = json_object_array_get_idx(list, i);
        if (!json_object_is_type(rxpk, json_type_object)) {
            continue;
        }
        UplinkFrameRecord frame{};
        frame.gatewayEui = gw->eui;
        if (gwBridgeRxpkToRecord(rxpk, &frame) != 0) {
            continue;
        }
        if (serverMode) {
            mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv,
                          &frame, sizeof frame);
        } else {
            gwBridgeMqttUplink(&frame, gw);
        }
    }
}

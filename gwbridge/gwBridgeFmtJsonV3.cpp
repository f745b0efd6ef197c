// Bridge mode, "json-v3" format: the gateway messages in the JSON form of the protobuf gateway
// schema (bytes as base64, enumerations by name, durations as decimal seconds with "s").
// Downlinks are tracked by token until their TX_ACK, which reports the downlink ID back.
#include "gwbridge/gwBridgeMqtt.h"
#include "gwbridge/gwBridgeMqttJson.h"

#include "config/config.h"
#include "core/base64.h"
#include "core/uuidgen.h"
#include "records/moteRecords.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kDownFn = "gwBridgeParseMosqDownlinkJSONV3";

// Appends the base64 text without quotes. The buffer is sized for GW_PAYLOAD_MAX bytes, so callers
// must not pass more. A failed encoding adds nothing.
void b64(TextFmt &t, const uint8_t *data, size_t len) {
    char text[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
    int n = b64Encode(data, len, text, sizeof text);
    t.str(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// The bytes go highest first whatever the byte order of the machine: for i = 0 the shift is 56,
// for i = 7 it is 0. The downlink builder puts the number together in the same order, so both
// sides must change together.
void gatewayId(TextFmt &t, uint64_t eui) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<uint8_t>(eui >> (56 - 8 * i));
    }
    b64(t, b, sizeof b);
}

// Sixteen random bytes, made anew on each call. The ID is not stored, so it cannot be looked up
// later.
void freshId(TextFmt &t) {
    uint8_t id[16];
    uuidRandom(id);
    b64(t, id, sizeof id);
}

double finiteOr0(double v) {
    return std::isfinite(v) ? v : 0.0;
}

// Tests once, after the last append, whether text was lost. A message cut short is logged and
// given up, so broken JSON is not handed on.
int finish(const TextFmt &t, const char *what) {
    if (t.cut()) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: %s message does not fit, not published",
                 "gwBridgeMqtt", what);
        return -1;
    }
    return static_cast<int>(t.size());
}

// "<digits>[.<digits>]s" (the "s" may be missing) as a count of 10^-scale units. -1 for a
// negative, malformed or too large value.
long long durationUnits(const char *s, size_t n, int scale, long long max) {
    // Example with scale 6: "1.5s" gives whole 1 and frac 5, which is padded to 500000, so the
    // result is 1500000.
    size_t i = 0;
    long long whole = 0;
    // At least one digit must come first, so ".5s" and "-1s" end here.
    if (i >= n || !std::isdigit(static_cast<unsigned char>(s[i]))) {
        return -1;
    }
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
        int digit = s[i] - '0';
        if (whole > (max - digit) / 10) {
            return -1; // checked before the step, so it never overflows
        }
        whole = whole * 10 + digit;
        ++i;
    }
    long long frac = 0;
    int digits = 0;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // Digits beyond the scale are read but dropped, not rounded: "0.0019s" at scale 3
            // gives 1.
            if (digits < scale) {
                frac = frac * 10 + (s[i] - '0');
                ++digits;
            }
            ++i;
        }
    }
    for (; digits < scale; ++digits) {
        frac *= 10;
    }
    if (i < n && s[i] == 's') {
        ++i;
    }
    // Anything left over, such as a blank or another unit, refuses the whole text.
    if (i != n) {
        return -1;
    }
    long long unit = 1;
    for (int k = 0; k < scale; ++k) {
        unit *= 10;
    }
    // Taking the fraction off the limit first keeps the product below from overflowing. With scale
    // 6 and max 4294967295, "4294.967295" passes. For "4294.967296" the difference is 4293999999,
    // which allows only 4293 whole seconds, so it is refused.
    if (whole > (max - frac) / unit) {
        return -1;
    }
    return whole * unit + frac;
}

} // namespace

// Writes phyPayload, txInfo and rxInfo in one pass. The frame's timestamp travels as the context.
// A DELAY downlink brings such a context back, and gwBridgeJsonV3DownlinkToPullResp adds the delay
// to it.
int gwBridgeJsonV3Uplink(const UplinkFrameRecord *f, const Gateway *gw, char *out, size_t outSize) {
    TextFmt t(out, outSize);
    t.str("{\"phyPayload\":\"");
    // The cap keeps the length within what b64 has room for.
    b64(t, f->payload.data(), std::min<size_t>(f->size, GW_PAYLOAD_MAX));
    t.str("\",\"txInfo\":{\"frequency\":").dec(f->frequency).chr(',');
    if (f->modulation == GW_MODU_LORA) {
        char codr[8];
        if (gwBridgeGetCodrString(f->codingRate, codr, sizeof codr) != 0) {
            std::strcpy(codr, "unknown");
        }
        const int sf = gwBridgeDrToSf(f->dataRate);
        const int bw = gwBridgeBwToKhz(f->bandwidth);
        t.str("\"modulation\":\"LORA\",\"loRaModulationInfo\":{");
        t.str("\"bandwidth\":").dec(bw < 0 ? 0 : bw).chr(',');
        t.str("\"spreadingFactor\":").dec(sf < 0 ? 0 : sf).chr(',');
        t.str("\"codeRate\":\"").str(codr).str("\",");
        // Closes both loRaModulationInfo and txInfo, as the FSK branch does for its own object.
        t.str("\"polarizationInversion\": false}},");
    } else if (f->modulation == GW_MODU_FSK) {
        // As the protobuf form: an FSK frame says so, with its bit rate.
        t.str("\"modulation\":\"FSK\",\"fskModulationInfo\":{\"bandwidth\":0,");
        t.str("\"bitrate\":").dec(f->dataRate).str("}},");
    } else {
        // With neither modulation only txInfo is open, and the frequency has left a comma, so
        // closeList ends it.
        t.closeList('}').chr(',');
    }
    t.str("\"rxInfo\":{\"gatewayID\":\"");
    gatewayId(t, gw->eui);
    t.str("\",");
    const size_t timeLen = strnlen(f->timeText.data(), f->timeText.size());
    if (timeLen) {
        t.str("\"time\":\"");
        gwJsonEscaped(t, f->timeText.data(), timeLen);
        t.str("\",");
    }
    if (f->gpsTime) {
        // The three digits are built by hand to keep leading zeros: 1234007 gives 1234 and "007",
        // written as 1234.007s.
        char ms[4] = {static_cast<char>('0' + f->gpsTime % 1000 / 100),
                      static_cast<char>('0' + f->gpsTime % 100 / 10),
                      static_cast<char>('0' + f->gpsTime % 10), 0};
        t.str("\"timeSinceGPSEpoch\":\"").dec(f->gpsTime / 1000).chr('.').str(ms).str("s\",");
    }
    // Rounds to the nearest integer, so -101.7 becomes -102; the protobuf form cuts the fraction
    // off. finiteOr0 comes first because lround has no defined result for NaN or infinity.
    t.str("\"rssi\":").dec(static_cast<long long>(std::lround(finiteOr0(f->rssi)))).chr(',');
    t.str("\"loRaSNR\":").fixed(finiteOr0(f->snr), 1).chr(',');
    t.str("\"channel\":").dec(f->channel).chr(',');
    t.str("\"rfChain\":").dec(f->rfChain).chr(',');
    t.str("\"board\":0,\"antenna\":0,");
    // The position is sent only along with a time text. A frame without one gets null, whatever
    // the gateway record holds.
    if (timeLen) {
        t.str("\"location\":{\"latitude\":").fixed(finiteOr0(gw->latitude), 6).chr(',');
        t.str("\"longitude\":").fixed(finiteOr0(gw->longitude), 6).chr(',');
        t.str("\"altitude\":").dec(gw->altitude).chr(',');
        t.str("\"source\":\"GPS\",\"accuracy\":0},");
    } else {
        t.str("\"location\":null,");
    }
    t.str("\"fineTimestampType\":\"NONE\",\"context\":\"");
    // Low byte first, matching how the downlink builder reads the context. A change on one side
    // alone would give wrong send times.
    const uint8_t ctx[4] = {
        static_cast<uint8_t>(f->timestamp), static_cast<uint8_t>(f->timestamp >> 8),
        static_cast<uint8_t>(f->timestamp >> 16), static_cast<uint8_t>(f->timestamp >> 24)};
    // Marks where the context starts, so the log can show it. Four bytes make eight base64
    // characters, hence the %.8s.
    const size_t ctxAt = t.size();
    b64(t, ctx, sizeof ctx);
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s : Uplink count us %u, context %.8s",
             "gwBridgeUplinkPlGenJSONV3", f->timestamp, t.data() + std::min(ctxAt, t.size()));
    t.str("\",\"uplinkID\":\"");
    freshId(t);
    t.str("\"}}");
    return finish(t, "uplink");
}

// Puts identity, version and counters of one gateway into a flat object. The location is a
// constant null here, so the position in the gateway record is not used.
int gwBridgeJsonV3Stats(const Gateway *gw, time_t now, char *out, size_t outSize) {
    char when[32];
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(when, sizeof when, "%FT%TZ", &utc);
    TextFmt t(out, outSize);
    t.str("{\"gatewayID\":\"");
    gatewayId(t, gw->eui);
    t.str("\",");
    char ip[32];
    // The address is asked for only while clientUp is set. If that or the call fails, the key is
    // left out.
    if (gwMqttState().clientUp && mqttEvLocalAddrGet(&gwMqttState().mqtt, ip, sizeof ip) == 0) {
        t.str("\"ip\":\"").str(ip).str("\",");
    }
    t.str("\"time\":\"").str(when).str("\",\"location\":null,\"configVersion\":\"");
    // The option text is owned here and freed once it has been copied into the message. A null
    // result becomes "unknown".
    if (char *v = uci_get_config_option("lora_pkt_fwd.gateway_conf.config_version")) {
        gwJsonEscaped(t, v, std::strlen(v));
        std::free(v);
    } else {
        t.str("unknown");
    }
    t.str("\",");
    t.str("\"rxPacketsReceived\":").dec(gw->rxPacketsReceived).chr(',');
    t.str("\"rxPacketsReceivedOK\":").dec(gw->rxPacketsReceivedOK).chr(',');
    t.str("\"txPacketsReceived\":").dec(gw->txPacketsReceived).chr(',');
    t.str("\"txPacketsEmitted\":").dec(gw->txPacketsEmitted).chr(',');
    t.str("\"metaData\":{},\"statsID\":\"");
    freshId(t);
    t.str("\"}");
    return finish(t, "stats");
}

// Reports on a token and closes its tracked downlink. The entry is removed even if the message
// then does not fit, so a repeated ack goes out without the downlinkID unless the token has been
// used again.
int gwBridgeJsonV3Ack(Gateway *gw, uint16_t token, const char *error, char *out, size_t outSize) {
    TextFmt t(out, outSize);
    t.str("{\"gatewayID\":\"");
    gatewayId(t, gw->eui);
    t.str("\",\"token\":").dec(token).str(",\"error\":\"");
    if (error) {
        gwJsonEscaped(t, error, std::strlen(error));
    }
    t.chr('"');
    if (PendingDownlink *pd = gwBridgePendingFind(gw, token)) {
        t.str(",\"downlinkID\":\"");
        // Has to come before the removal, after which pd is no longer to be used.
        b64(t, pd->downlinkId.data(), pd->downlinkId.size());
        t.chr('"');
        gwBridgePendingRemove(pd);
    }
    t.chr('}');
    return finish(t, "ack");
}

// Checks the message, then writes header and txpk to out. Returns the datagram length, -1 for a
// refusal, or -(length + 2) if FSK details were missing but the datagram was built. *gwOut and
// *tokenOut are set only when a datagram was built; downlinkId is filled earlier and may have
// changed on -1.
int gwBridgeJsonV3DownlinkToPullResp(const uint8_t *payload, size_t len, uint8_t *out,
                                     size_t outSize, Gateway **gwOut,
                                     uint8_t downlinkId[GW_DOWNLINK_ID_SIZE], uint16_t *tokenOut) {
    DbgModule *log = gwBridgeLog();
    // Makes a refusal a single return statement. Each fmt must hold exactly one %s, for the
    // function name.
    auto fail = [&](const char *fmt) {
        dbgPrint(log, DBG_ERR, fmt, kDownFn);
        return -1;
    };
    JsonPtr root = gwBridgeJsonParse(payload, len);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        return fail("%s: Failed to get json data obj");
    }
    json_object *o = root.get();
    GwJsonReader r{kDownFn, "downlink"};
    long long token;
    // A false result has two meanings: a bad value sets r.failed, a missing key does not. The
    // message about the missing key is logged only in the second case.
    if (!r.integer(o, "token", 0, UINT16_MAX, &token)) {
        return r.failed ? -1 : fail("%s: Failed to get token obj");
    }
    json_object *tx = gwJsonObject(o, "txInfo");
    if (!tx) {
        return fail("%s: Failed to get txInfo obj");
    }
    size_t n;
    const char *text = gwJsonText(tx, "gatewayID", &n);
    if (!text) {
        return fail("%s: Failed to get gatewayID obj");
    }
    uint8_t idBytes[8];
    // Anything but exactly eight decoded bytes is refused, as the loop below uses all of idBytes.
    if (b64Decode(text, n, idBytes, sizeof idBytes) != 8) {
        return fail("%s: Failed to get gatewayID");
    }
    uint64_t eui = 0;
    for (uint8_t b : idBytes) {
        eui = eui << 8 | b;
    }
    Gateway *gw = gwManagerFind(eui);
    if (!gw) {
        gwUnknownGatewayLog(kDownFn, eui);
        return -1;
    }
    const char *timing = gwJsonText(tx, "timing", &n);
    if (!timing) {
        return fail("%s: Failed to get timing obj");
    }
    const std::string_view timingName(timing, n);
    // -1 marks a time as not given. At most one of the two gets set, and with both still negative
    // the txpk says "imme":true.
    long long tmst = -1, tmms = -1;
    if (timingName == "DELAY") {
        const char *ctxText = gwJsonText(tx, "context", &n);
        if (!ctxText) {
            return fail("%s: Failed to get context obj");
        }
        uint8_t ctx[4];
        if (b64Decode(ctxText, n, ctx, sizeof ctx) != 4) {
            return fail("%s: Failed to prase context to count us");
        }
        json_object *info = gwJsonObject(tx, "delayTimingInfo");
        if (!info) {
            return fail("%s: Failed to get delayTimingInfo");
        }
        const char *delayText = gwJsonText(info, "delay", &n);
        if (!delayText) {
            return fail("%s: Failed to get delay object");
        }
        // Scale 6 gives microseconds, and the limit keeps them within 32 bits for the sum below.
        long long delayUs = durationUnits(delayText, n, 6, UINT32_MAX);
        if (delayUs < 0) {
            return fail("%s: delay not a duration of 0 to 4294.967295 s, dropped");
        }
        // The top byte is widened before its shift, since in a plain int a value from 0x80 up
        // would reach the sign bit.
        const uint32_t count = static_cast<uint32_t>(ctx[0] | ctx[1] << 8 | ctx[2] << 16) |
                               static_cast<uint32_t>(ctx[3]) << 24;
        dbgPrint(log, DBG_DEBUG, "%s : uplink count us - %u Delay us - %u", kDownFn, count,
                 static_cast<uint32_t>(delayUs));
        // The sum wraps at 32 bits, as the context holds a 32-bit count: 4294000000 plus 1000000
        // gives 32704.
        tmst = static_cast<uint32_t>(count + static_cast<uint32_t>(delayUs));
    } else if (timingName == "GPS_EPOCH") {
        json_object *info = gwJsonObject(tx, "gpsEpochTimingInfo");
        if (!info) {
            return fail("%s: Failed to get gpsEpochTimingInfo object");
        }
        const char *gps = gwJsonText(info, "timeSinceGpsEpoch", &n);
        // Both spellings of the key are accepted; the uplink above writes the second one.
        if (!gps) {
            gps = gwJsonText(info, "timeSinceGPSEpoch", &n);
        }
        if (!gps) {
            return fail("%s: Failed to get timeSinceGpsEpoch object");
        }
        tmms = durationUnits(gps, n, 3, INT64_MAX);
        if (tmms < 0) {
            return fail("%s: timeSinceGpsEpoch not a duration of 0 s or more, dropped");
        }
    } else if (timingName != "IMMEDIATELY") {
        return fail("%s: timing is none of DELAY, IMMEDIATELY, GPS_EPOCH, dropped");
    }
    long long freq, antenna = 0, power = 0, bw = 0, sf = 0, bitrate = 0;
    if (!r.integer(tx, "frequency", 0, UINT32_MAX, &freq)) {
        return r.failed ? -1 : fail("%s: Failed to get frequency object");
    }
    const bool hasAntenna = r.integer(tx, "antenna", 0, UINT8_MAX, &antenna);
    const bool hasPower = r.integer(tx, "power", INT8_MIN, INT8_MAX, &power);
    const char *modu = gwJsonText(tx, "modulation", &n);
    if (!modu) {
        return fail("%s: Failed to get modulation object");
    }
    const bool lora = n == 4 && !std::memcmp(modu, "LORA", 4);
    // FSK is matched in any case, LORA only in capitals.
    const bool fsk = n == 3 && !strncasecmp(modu, "FSK", 3);
    if (!lora && !fsk) {
        char safe[64];
        dbgPrint(log, DBG_ERR, "%s: Unexpect Modulation %s", kDownFn,
                 gwLogText(reinterpret_cast<const uint8_t *>(modu), n, safe, sizeof safe));
        return -1;
    }
    // Becomes -1 when an FSK detail is missing. The downlink is still built, and the return value
    // at the end tells the caller.
    int result = 0;
    const char *codr = nullptr;
    size_t codrLen = 0;
    bool ipol = false;
    if (lora) {
        json_object *info = gwJsonObject(tx, "loRaModulationInfo");
        if (!info) {
            return fail("%s: Failed to get loRaModulationInfo");
        }
        if (!r.integer(info, "bandwidth", 125, 500, &bw)) {
            return r.failed ? -1 : fail("%s: Failed to get bandwidth");
        }
        if (bw != 125 && bw != 250 && bw != 500) {
            dbgPrint(log, DBG_ERR, "%s: bandwidth %lld not 125, 250 or 500, dropped", kDownFn, bw);
            return -1;
        }
        if (!r.integer(info, "spreadingFactor", 7, 12, &sf)) {
            return r.failed ? -1 : fail("%s: Failed to get spreadingFactor");
        }
        codr = r.text(info, "codeRate", &codrLen);
        if (!codr) {
            return r.failed ? -1 : fail("%s: Failed to get codeRate");
        }
        // Only a code rate known to gwCodrOf goes on, which is why it can enter the txpk
        // unescaped.
        if (gwCodrOf(codr, codrLen) == GW_CR_INVALID) {
            return -1;
        }
        if (!r.boolean(info, "polarizationInversion", &ipol)) {
            return r.failed ? -1 : fail("%s: Failed to get polarizationInversion");
        }
    } else {
        json_object *info = gwJsonObject(tx, "fskModulationInfo");
        if (!info) {
            dbgPrint(log, DBG_ERR, "%s: Failed to get fskModulationInfo", kDownFn);
            result = -1;
        } else {
            if (!r.integer(info, "bitrate", 0, UINT32_MAX, &bitrate)) {
                if (r.failed) {
                    return -1;
                }
                dbgPrint(log, DBG_ERR, "%s: Failed to get bitrate", kDownFn);
                result = -1;
            }
            // The FSK bandwidth is read only to check that it is there and in range; the txpk does
            // not contain it.
            long long unused;
            if (!r.integer(info, "bandwidth", 0, UINT32_MAX, &unused)) {
                if (r.failed) {
                    return -1;
                }
                dbgPrint(log, DBG_ERR, "%s: Failed to get bandwidth", kDownFn);
                result = -1;
            }
        }
    }
    const char *data = gwJsonText(o, "phyPayload", &n);
    if (!data) {
        return fail("%s: Failed to get phyPayload obj");
    }
    uint8_t phy[GW_PAYLOAD_MAX];
    const int phyLen = b64Decode(data, n, phy, sizeof phy);
    if (phyLen < 0) {
        return fail("%s: phyPayload is not base64 of at most 256 bytes, dropped");
    }
    // A downlink without data bytes is refused here, whereas the json format lets it pass.
    if (phyLen == 0) {
        return fail("%s: Failed to get phyPayload data");
    }
    // Cleared first, so an ID of fewer than 16 bytes is padded with zeros and a missing one is all
    // zeros.
    std::memset(downlinkId, 0, GW_DOWNLINK_ID_SIZE);
    if (const char *id = gwJsonText(o, "downlinkID", &n)) {
        if (b64Decode(id, n, downlinkId, GW_DOWNLINK_ID_SIZE) < 0) {
            return fail("%s: downlinkID is not base64 of at most 16 bytes, dropped");
        }
    }
    // Catches a bad antenna or power, whose results were kept without a test for failure.
    if (r.failed) {
        return -1;
    }

    // Keeps the subtraction for the text size below from wrapping around.
    if (outSize < GW_ACK_SIZE + 1) {
        return -1;
    }
    out[0] = GW_PROTOCOL_VERSION;
    out[1] = static_cast<uint8_t>(token & 0xFF);
    out[2] = static_cast<uint8_t>(token >> 8);
    out[3] = GW_PULL_RESP;
    TextFmt t(reinterpret_cast<char *>(out + GW_ACK_SIZE),
              std::min(outSize, GW_DATAGRAM_MAX + 1) - GW_ACK_SIZE);
    t.str("{\"txpk\":{\"imme\":").str(tmst < 0 && tmms < 0 ? "true" : "false").chr(',');
    if (tmst >= 0) {
        t.str("\"tmst\":").dec(tmst).chr(',');
    } else if (tmms >= 0) {
        t.str("\"tmms\":").dec(tmms).chr(',');
    }
    t.str("\"freq\":").fixed(static_cast<double>(freq) / 1000000.0, 6).chr(',');
    if (hasAntenna) {
        t.str("\"rfch\":").dec(antenna).chr(',');
    }
    if (hasPower) {
        t.str("\"powe\":").dec(power).chr(',');
    }
    t.str("\"ncrc\":false,");
    if (lora) {
        t.str("\"modu\":\"LORA\",\"codr\":\"").str(codr, codrLen).str("\",");
        t.str("\"datr\":\"SF").dec(sf).str("BW").dec(bw).str("\",");
        t.str("\"ipol\":").str(ipol ? "true" : "false").chr(',');
    } else {
        t.str("\"modu\":\"FSK\",\"datr\":").dec(bitrate).chr(',');
        // The deviation is not read from the message but set to half the bit rate: 50000 gives
        // 25000.
        t.str("\"fdev\":").dec(bitrate / 2).chr(',');
    }
    t.str("\"size\":").dec(phyLen).str(",\"data\":\"");
    b64(t, phy, static_cast<size_t>(phyLen));
    t.str("\"}}");
    if (t.cut()) {
        return fail("%s: txpk does not fit the datagram, dropped");
    }
    *gwOut = gw;
    *tokenOut = static_cast<uint16_t>(token);
    const int total = static_cast<int>(GW_ACK_SIZE + t.size());
    // The offset of 2 keeps this result apart from -1: a datagram of 200 bytes comes back as -202.
    return result < 0 ? -(total + 2) : total; // the FSK warnings: sent, but reported
}

// Builds the datagram and gives it to gwBridgePendingAdd with its token and ID; gwBridgeJsonV3Ack
// later looks up the token to report the ID. A downlink with FSK warnings is handed over as well,
// but the result is still -1.
int gwBridgeParseMosqDownlinkJSONV3(const uint8_t *payload, size_t len) {
    char safe[512];
    dbgPrint(gwBridgeLog(), DBG_INFO, "Downlink : %s", gwLogText(payload, len, safe, sizeof safe));
    uint8_t buf[GW_DATAGRAM_MAX + 1];
    Gateway *gw = nullptr;
    uint8_t id[GW_DOWNLINK_ID_SIZE];
    uint16_t token = 0;
    int n = gwBridgeJsonV3DownlinkToPullResp(payload, len, buf, sizeof buf, &gw, id, &token);
    const bool warned = n < -1;
    if (warned) {
        // Undoes the builder's encoding: -202 becomes 200 again.
        n = -n - 2;
    }
    if (n < 0) {
        return -1;
    }
    if (gwBridgePendingAdd(gw, buf, static_cast<size_t>(n), token, id) != 0) {
        return -1;
    }
    return warned ? -1 : 0;
}

// Bridge mode, "json" format: uplinks, status reports and TX_ACKs of the packet forwarder as
// JSON messages, and JSON downlinks turned into a "txpk" for it. Nothing from outside enters a
// message raw: texts are escaped or checked against the known spellings, payloads re-encoded.
#include "gwbridge/gwBridgeMqtt.h"
#include "gwbridge/gwBridgeMqttJson.h"

#include "core/base64.h"
#include "records/moteRecords.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace {

// Names the parser in the log lines. The builder gwBridgeJsonDownlinkToPullResp logs under it too,
// so a refusal in either function is found under one name.
constexpr const char *kDownFn = "gwBridgeParseMosqDownlinkJSON";

// A position or other double from a report: printable JSON (a non-finite value as 0).
double finiteOr0(double v) {
    return std::isfinite(v) ? v : 0.0;
}

// Common end of the three encoders. They append without checking, and this one test of cut() turns
// an incomplete message into -1. Otherwise the result is the length in bytes.
int finish(const TextFmt &t, const char *what) {
    if (t.cut()) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: %s message does not fit, not published",
                 "gwBridgeMqtt", what);
        return -1;
    }
    return static_cast<int>(t.size());
}

} // namespace

// Writes the object front to back. The fields inside rxInfo leave a comma behind them, so optional
// ones can be left out, and the fixed board and antenna pair closes rxInfo.
int gwBridgeJsonUplink(const UplinkFrameRecord *f, const Gateway *gw, char *out, size_t outSize) {
    TextFmt t(out, outSize);
    t.str("{\"rxInfo\":{\"mac\":\"").hex(gw->eui, 1).str("\",");
    t.str("\"timestamp\":").dec(f->timestamp).chr(',');
    // Zero stands for no GPS time, and the key is then left out.
    if (f->gpsTime) {
        t.str("\"gpsTimestamp\":").dec(f->gpsTime).chr(',');
    }
    // strnlen stops at the end of the array, so a text that fills it without a NUL is still read
    // within bounds.
    size_t timeLen = strnlen(f->timeText.data(), f->timeText.size());
    if (timeLen) {
        t.str("\"time\":\"");
        gwJsonEscaped(t, f->timeText.data(), timeLen);
        t.str("\",");
    }
    t.str("\"frequency\":").dec(f->frequency).chr(',');
    t.str("\"channel\":").dec(f->channel).chr(',');
    t.str("\"rfChain\":").dec(f->rfChain).chr(',');
    t.str("\"crcStatus\":").dec(static_cast<uint8_t>(f->crcStatus)).chr(',');
    t.str("\"rssi\":").fixed(finiteOr0(f->rssi), 0).chr(',');
    t.str("\"size\":").dec(f->size).chr(',');
    if (f->modulation == GW_MODU_LORA) {
        char codr[8];
        // The word "unknown" takes eight bytes with its NUL, exactly the size of codr. A longer
        // replacement needs a larger buffer.
        if (gwBridgeGetCodrString(f->codingRate, codr, sizeof codr) != 0) {
            std::strcpy(codr, "unknown");
        }
        const int sf = gwBridgeDrToSf(f->dataRate);
        const int bw = gwBridgeBwToKhz(f->bandwidth);
        t.str("\"codeRate\":\"").str(codr).str("\",");
        t.str("\"loRaSNR\":").fixed(finiteOr0(f->snr), 1).chr(',');
        t.str("\"dataRate\":{\"modulation\":\"LORA\",");
        // An invalid spreading factor or bandwidth is written as 0.
        t.str("\"spreadFactor\":").dec(sf < 0 ? 0 : sf).chr(',');
        t.str("\"bandwidth\":").dec(bw < 0 ? 0 : bw).str("},");
    } else if (f->modulation == GW_MODU_FSK) {
        t.str("\"dataRate\":{\"modulation\":\"FSK\",");
        // For FSK the dataRate of the record is the bit rate itself, whereas the LoRa branch
        // converts it with gwBridgeDrToSf.
        t.str("\"bitRate\":").dec(f->dataRate).str("},");
    }
    t.str("\"board\":0,\"antenna\":0},");
    char data[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
    int n =
        b64Encode(f->payload.data(), std::min<size_t>(f->size, GW_PAYLOAD_MAX), data, sizeof data);
    t.str("\"phyPayload\":\"").str(data, n > 0 ? static_cast<size_t>(n) : 0).str("\"}");
    return finish(t, "uplink");
}

// The time is the caller's now in UTC: 0 is written as 1970-01-01T00:00:00Z. The counters are only
// read here, not reset.
int gwBridgeJsonStats(const Gateway *gw, time_t now, char *out, size_t outSize) {
    char when[32];
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(when, sizeof when, "%FT%TZ", &utc);
    TextFmt t(out, outSize);
    t.str("{\"mac\":\"").hex(gw->eui, 1).str("\",");
    t.str("\"time\":\"").str(when).str("\",");
    t.str("\"latitude\":").fixed(finiteOr0(gw->latitude), 6).chr(',');
    t.str("\"longitude\":").fixed(finiteOr0(gw->longitude), 6).chr(',');
    t.str("\"altitude\":").dec(gw->altitude).chr(',');
    t.str("\"rxPacketsReceived\":").dec(gw->rxPacketsReceived).chr(',');
    t.str("\"rxPacketsReceivedOK\":").dec(gw->rxPacketsReceivedOK).chr(',');
    t.str("\"txPacketsReceived\":").dec(gw->txPacketsReceived).chr(',');
    t.str("\"txPacketsEmitted\":").dec(gw->txPacketsEmitted).chr('}');
    return finish(t, "stats");
}

// A null error leaves the key out altogether, unlike the json-v3 form, which writes the key in
// either case.
int gwBridgeJsonAck(const Gateway *gw, uint16_t token, const char *error, char *out,
                    size_t outSize) {
    TextFmt t(out, outSize);
    t.str("{\"mac\":\"").hex(gw->eui, 1).str("\",");
    t.str("\"token\":").dec(token);
    if (error) {
        t.str(",\"error\":\"");
        gwJsonEscaped(t, error, std::strlen(error));
        t.chr('"');
    }
    t.chr('}');
    return finish(t, "ack");
}

// Works in two stages: the message is read and checked first, and only then is out written. On
// success the result is the length of header plus text and *gwOut is the target. On -1 *gwOut
// stays untouched, but out may hold part of a datagram.
int gwBridgeJsonDownlinkToPullResp(const uint8_t *payload, size_t len, uint8_t *out, size_t outSize,
                                   Gateway **gwOut) {
    DbgModule *log = gwBridgeLog();
    // The objects and texts taken from root below are not released here, so it has to stay alive
    // until the txpk is written.
    JsonPtr root = gwBridgeJsonParse(payload, len);
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get json data obj", kDownFn);
        return -1;
    }
    json_object *tx = gwJsonObject(root.get(), "txInfo");
    if (!tx) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get json txInfo obj", kDownFn);
        return -1;
    }
    size_t n;
    const char *mac = gwJsonText(tx, "mac", &n);
    uint64_t eui;
    if (!mac || gwEuiFromHex(mac, n, &eui) != 0) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get gatewayEUI obj", kDownFn);
        return -1;
    }
    Gateway *gw = gwManagerFind(eui);
    if (!gw) {
        gwUnknownGatewayLog(kDownFn, eui);
        return -1;
    }
    json_object *dr = gwJsonObject(tx, "dataRate");
    if (!dr) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get json dataRate obj", kDownFn);
        return -1;
    }

    // From here on errors are collected. A missing field leaves its flag false, a bad value sets
    // r.failed, which is tested once after the last field. The flags later decide which keys the
    // txpk gets.
    GwJsonReader r{kDownFn, "txInfo"};
    long long token = 0, tmst = 0, freq = 0, antenna = 0, power = 0, sf = 0, bw = 0, bitRate = 0,
              fdev = 0;
    bool imme = false, ipol = false;
    // The result is not kept, so a missing token is sent as 0; a bad one still fails through
    // r.failed.
    r.integer(root.get(), "token", 0, UINT16_MAX, &token);
    const bool hasImme = r.boolean(tx, "immediately", &imme);
    const bool hasTmst = r.integer(tx, "timestamp", 0, UINT32_MAX, &tmst);
    const bool hasFreq = r.integer(tx, "frequency", 0, UINT32_MAX, &freq);
    const bool hasAntenna = r.integer(tx, "antenna", 0, UINT8_MAX, &antenna);
    const bool hasPower = r.integer(tx, "power", INT8_MIN, INT8_MAX, &power);
    const bool hasIpol = r.boolean(tx, "iPol", &ipol);
    size_t moduLen = 0, codrLen = 0, dataLen = 0;
    const char *modu = r.text(dr, "modulation", &moduLen);
    // The match is on length and exact case, so "lora" counts as unknown and is refused below.
    const bool lora = modu && moduLen == 4 && !std::memcmp(modu, "LORA", 4);
    const bool fsk = modu && moduLen == 3 && !std::memcmp(modu, "FSK", 3);
    bool hasDatr = false, hasBitRate = false, hasFdev = false;
    if (lora) {
        const bool hasSf = r.integer(dr, "spreadFactor", 7, 12, &sf);
        const bool hasBw = r.integer(dr, "bandwidth", 125, 500, &bw);
        // The range 125 to 500 still lets values such as 200 through, hence the second check.
        if (hasBw && bw != 125 && bw != 250 && bw != 500) {
            dbgPrint(log, DBG_ERR, "%s: bandwidth %lld not 125, 250 or 500, dropped", kDownFn, bw);
            r.failed = true;
        }
        // The datr text joins both values, as in SF7BW125, so one alone is not enough to write it.
        hasDatr = hasSf && hasBw;
    } else if (fsk) {
        hasBitRate = r.integer(dr, "bitRate", 0, UINT32_MAX, &bitRate);
        hasFdev = r.integer(dr, "frequencyDeviation", 0, UINT32_MAX, &fdev);
    }
    const char *codr = r.text(tx, "codeRate", &codrLen);
    const char *data = r.text(root.get(), "phyPayload", &dataLen);
    if (r.failed) {
        return -1;
    }
    // A missing modulation passes and just leaves modu and datr out. Only a text that is neither
    // name is refused.
    if (modu && !lora && !fsk) {
        char safe[64];
        dbgPrint(log, DBG_ERR, "%s: Unexpect Modulation %s", kDownFn,
                 gwLogText(reinterpret_cast<const uint8_t *>(modu), moduLen, safe, sizeof safe));
        return -1;
    }
    // This check is also what allows codr to be copied into the txpk without escaping further
    // down.
    if (codr && gwCodrOf(codr, codrLen) == GW_CR_INVALID) {
        return -1; // logged by the conversion
    }
    uint8_t phy[GW_PAYLOAD_MAX];
    // -1 means that no payload was given, which later leaves out size and data. A payload that
    // decodes to zero bytes still writes both.
    int phyLen = -1;
    if (data) {
        phyLen = b64Decode(data, dataLen, phy, sizeof phy);
        if (phyLen < 0) {
            dbgPrint(log, DBG_ERR, "%s: phyPayload is not base64 of at most %zu bytes, dropped",
                     kDownFn, GW_PAYLOAD_MAX);
            return -1;
        }
    }
    if (!hasImme && !hasTmst) {
        // Neither "send now" nor a time: the forwarder could only guess.
        dbgPrint(log, DBG_ERR, "%s: neither immediately nor timestamp given, dropped", kDownFn);
        return -1;
    }

    // Without room for the header and one byte of text, cap below would be zero or wrap around to
    // a huge size_t.
    if (outSize < GW_ACK_SIZE + 1) {
        return -1;
    }
    out[0] = GW_PROTOCOL_VERSION;
    // The token goes out low byte first: 0x1234 is sent as 0x34, 0x12.
    out[1] = static_cast<uint8_t>(token & 0xFF);
    out[2] = static_cast<uint8_t>(token >> 8);
    out[3] = GW_PULL_RESP;
    const size_t cap = std::min(outSize, GW_DATAGRAM_MAX + 1) - GW_ACK_SIZE;
    TextFmt t(reinterpret_cast<char *>(out + GW_ACK_SIZE), cap);
    t.str("{\"txpk\":{");
    if (hasImme) {
        t.str("\"imme\":").str(imme ? "true" : "false").chr(',');
    }
    if (hasTmst) {
        t.str("\"tmst\":").dec(static_cast<uint32_t>(tmst)).chr(',');
    }
    if (hasFreq) {
        // Six decimals keep single hertz: 868100000 becomes 868.100000.
        t.str("\"freq\":").fixed(static_cast<double>(freq) / 1000000.0, 6).chr(',');
    }
    if (hasAntenna) {
        t.str("\"rfch\":").dec(static_cast<int>(antenna)).chr(',');
    }
    if (hasPower) {
        t.str("\"powe\":").dec(static_cast<int>(power)).chr(',');
    }
    if (lora) {
        t.str("\"modu\":\"LORA\",");
        if (hasDatr) {
            t.str("\"datr\":\"SF").dec(static_cast<int>(sf)).str("BW");
            t.dec(static_cast<int>(bw)).str("\",");
        }
    } else if (fsk) {
        t.str("\"modu\":\"FSK\",");
        if (hasBitRate) {
            t.str("\"datr\":").dec(static_cast<uint32_t>(bitRate)).chr(',');
        }
        if (hasFdev) {
            t.str("\"fdev\":").dec(static_cast<uint32_t>(fdev)).chr(',');
        }
    }
    if (codr) {
        t.str("\"codr\":\"").str(codr, codrLen).str("\",");
    }
    if (hasIpol) {
        t.str("\"ipol\":").str(ipol ? "true" : "false").chr(',');
    }
    if (phyLen >= 0) {
        char text[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
        int textLen = b64Encode(phy, static_cast<size_t>(phyLen), text, sizeof text);
        t.str("\"size\":").dec(phyLen).chr(',');
        t.str("\"data\":\"").str(text, textLen > 0 ? static_cast<size_t>(textLen) : 0).chr('"');
        t.str("}}");
    } else {
        // Without a payload the last key has left a comma behind it, so the txpk object is ended
        // through closeList and not with a plain brace.
        t.closeList('}').chr('}');
    }
    if (t.cut()) {
        dbgPrint(log, DBG_ERR, "%s: txpk does not fit the datagram, dropped", kDownFn);
        return -1;
    }
    *gwOut = gw;
    return static_cast<int>(GW_ACK_SIZE + t.size());
}

// Logs the raw message in printable form, builds the datagram and sends it at once. No pending
// entry is made, unlike in the other two formats, so the ack of this format has just the token to
// refer to.
int gwBridgeParseMosqDownlinkJSON(const uint8_t *payload, size_t len) {
    char safe[512];
    dbgPrint(gwBridgeLog(), DBG_INFO, "Downlink : %s", gwLogText(payload, len, safe, sizeof safe));
    uint8_t buf[GW_DATAGRAM_MAX + 1];
    Gateway *gw = nullptr;
    int n = gwBridgeJsonDownlinkToPullResp(payload, len, buf, sizeof buf, &gw);
    if (n < 0) {
        return -1;
    }
    // Printed with %s, so this relies on the text in buf ending with a NUL.
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s, txpkt json: %s", kDownFn,
             reinterpret_cast<const char *>(buf + GW_ACK_SIZE));
    return gwBridgeMessageSend(gw, buf, static_cast<size_t>(n), true);
}

// Bridge mode, "protobuf" format: gw.UplinkFrame, gw.GatewayStats and gw.DownlinkTXAck out,
// gw.DownlinkFrame in (code generated from gwbridge/proto at build time).
#include "gwbridge/gwBridgeMqtt.h"
#include "gwbridge/gwBridgeMqttJson.h"

#include "config/config.h"
#include "core/base64.h"
#include "core/uuidgen.h"
#include "records/moteRecords.h"

#include "gw.pb-c.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// An enum field as the wire gave it: protobuf-c stores any number the sender wrote, also one
// the enum does not name, so the field is read as its integer and never as the enum type.
template <class E> int32_t wireEnum(const E &field) {
    // The copy below takes exactly four bytes, so an enum of another size has to stop the build.
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

constexpr const char *kDownFn = "gwBridgeParseMosqDownlinkProto";

// A frame's UTC time text "YYYY-MM-DD?HH:MM:SS.ffffff?" as a timestamp; false otherwise.
bool timeFromText(const char *text, Google__Protobuf__Timestamp *ts) {
    int y, mo, d, h, mi, s, used = 0;
    char sep, end;
    char frac[7];
    // The pattern has 27 characters: 10 for the date, 1, 8 for the time, 1 for the point, 6 and 1.
    // %n does not count among the nine results; it shows that scanning reached the end of the
    // text.
    if (std::strlen(text) != 27 ||
        std::sscanf(text, "%4d-%2d-%2d%c%2d:%2d:%2d.%6[0-9]%c%n", &y, &mo, &d, &sep, &h, &mi, &s,
                    frac, &end, &used) != 9 ||
        used != 27 || std::strlen(frac) != 6) {
        return false;
    }
    tm t{};
    // tm counts years from 1900 and months from 0.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm takes the fields as UTC; mktime would apply the local time zone.
    ts->seconds = timegm(&t);
    // Six digits are microseconds, so "123456" becomes 123456000 ns.
    ts->nanos = std::atoi(frac) * 1000;
    return true;
}

// Highest byte first: 0x0102030405060708 starts with 0x01 and ends with 0x08. The downlink builder
// shifts the bytes back in the same order.
void gatewayIdBytes(uint64_t eui, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(eui >> (56 - 8 * i));
    }
}

// protobuf_c_message_pack takes no buffer size, so the packed size is compared first. Without
// that, a large message would be written past the end of out.
int pack(const ProtobufCMessage *m, uint8_t *out, size_t outSize, const char *what) {
    const size_t n = protobuf_c_message_get_packed_size(m);
    if (n > outSize) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: %s message of %zu bytes does not fit", "gwBridgeMqtt",
                 what, n);
        return -1;
    }
    return static_cast<int>(protobuf_c_message_pack(m, out));
}

// Indexed by coding rate minus 1, so 1 gives 4/5. The arrays are not const because the generated
// string fields are plain char pointers.
char kCodr[4][4] = {"4/5", "4/6", "4/7", "4/8"};
char kEmpty[1] = "";

} // namespace

// The message is a tree of local structs joined by pointers, and its byte fields point to local
// arrays. Nothing is serialized before the pack call at the end, so all of them must stay alive
// and keep their values until then.
int gwBridgeProtoUplink(const UplinkFrameRecord *f, const Gateway *gw, uint8_t *out,
                        size_t outSize) {
    Gw__UplinkFrame up = GW__UPLINK_FRAME__INIT;
    Gw__UplinkTXInfo tx = GW__UPLINK_TXINFO__INIT;
    Gw__UplinkRXInfo rx = GW__UPLINK_RXINFO__INIT;
    Gw__LoRaModulationInfo lora = GW__LO_RA_MODULATION_INFO__INIT;
    Gw__FSKModulationInfo fsk = GW__FSKMODULATION_INFO__INIT;
    Google__Protobuf__Duration gps = GOOGLE__PROTOBUF__DURATION__INIT;
    Google__Protobuf__Timestamp when = GOOGLE__PROTOBUF__TIMESTAMP__INIT;
    Common__Location loc = COMMON__LOCATION__INIT;
    uint8_t phy[GW_PAYLOAD_MAX];
    // The byte field needs a pointer to writable data, which the const record cannot give, hence
    // the copy. It takes the whole array; the length set next says how much of it counts.
    std::memcpy(phy, f->payload.data(), sizeof phy);
    up.phy_payload = {std::min<size_t>(f->size, GW_PAYLOAD_MAX), phy};
    up.tx_info = &tx;
    up.rx_info = &rx;
    tx.frequency = f->frequency;
    if (f->modulation == GW_MODU_LORA) {
        tx.modulation = COMMON__MODULATION__LORA;
        const int bw = gwBridgeBwToKhz(f->bandwidth);
        const int sf = gwBridgeDrToSf(f->dataRate);
        // A bad bandwidth or spreading factor is logged and sent as 0, but the frame still goes
        // out.
        if (bw < 0) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "LoRa Bandwidth %02X ERROR", f->bandwidth);
        }
        if (sf < 0) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "LoRa SF %02X ERROR", f->dataRate);
        }
        lora.bandwidth = bw < 0 ? 0 : static_cast<uint32_t>(bw);
        lora.spreading_factor = sf < 0 ? 0 : static_cast<uint32_t>(sf);
        lora.code_rate =
            f->codingRate >= 1 && f->codingRate <= 4 ? kCodr[f->codingRate - 1] : kEmpty;
        // The case value says which member of the union is valid, so it has to be set together
        // with the pointer.
        tx.modulation_info_case = GW__UPLINK_TXINFO__MODULATION_INFO_LORA_MODULATION_INFO;
        tx.lora_modulation_info = &lora;
    } else {
        // Any modulation other than LoRa ends up here, whereas the JSON forms test for FSK.
        tx.modulation = COMMON__MODULATION__FSK;
        fsk.bitrate = f->dataRate;
        tx.modulation_info_case = GW__UPLINK_TXINFO__MODULATION_INFO_FSK_MODULATION_INFO;
        tx.fsk_modulation_info = &fsk;
    }
    uint8_t id[8];
    gatewayIdBytes(gw->eui, id);
    rx.gateway_id = {sizeof id, id};
    // The time text is looked at only if there is a GPS time; without one, both time fields stay
    // unset. A gpsTime of 1234567 becomes 1234 s and 567000000 ns.
    if (f->gpsTime) {
        gps.seconds = static_cast<int64_t>(f->gpsTime / 1000);
        gps.nanos = static_cast<int32_t>(f->gpsTime % 1000 * 1000000);
        rx.time_since_gps_epoch = &gps;
        char text[GW_TIME_TEXT_SIZE];
        std::memcpy(text, f->timeText.data(), sizeof text);
        // Ensures a NUL for strlen and sscanf even if the record fills its whole text field.
        text[sizeof text - 1] = '\0';
        if (timeFromText(text, &when)) {
            rx.time = &when;
        }
    }
    // Cuts toward zero, so -101.7 becomes -101. The test comes first because converting NaN or
    // infinity to an integer is undefined.
    rx.rssi = std::isfinite(f->rssi) ? static_cast<int32_t>(std::trunc(f->rssi)) : 0;
    rx.lora_snr = std::isfinite(f->snr) ? f->snr : 0.0;
    rx.channel = f->channel;
    rx.rf_chain = f->rfChain;
    loc.latitude = gw->latitude;
    loc.longitude = gw->longitude;
    loc.altitude = gw->altitude;
    loc.source = COMMON__LOCATION_SOURCE__GPS;
    rx.location = &loc;
    rx.fine_timestamp_type = GW__FINE_TIMESTAMP_TYPE__NONE;
    // Low byte first; the DELAY branch of the downlink builder reads a context in this order.
    uint8_t ctx[4] = {static_cast<uint8_t>(f->timestamp), static_cast<uint8_t>(f->timestamp >> 8),
                      static_cast<uint8_t>(f->timestamp >> 16),
                      static_cast<uint8_t>(f->timestamp >> 24)};
    rx.context = {sizeof ctx, ctx};
    // A new random ID on each call, so encoding the same frame twice gives two different IDs.
    uint8_t uid[16];
    uuidRandom(uid);
    rx.uplink_id = {sizeof uid, uid};
    int n = pack(&up.base, out, outSize, "uplink");
    if (n >= 0) {
        dbgPrint(gwBridgeLog(), DBG_INFO, "[Uplink] - Protobuf size %d", n);
    }
    return n;
}

// As in the uplink, structs and arrays are only linked by pointers until pack runs. The counters
// are taken as the gateway record holds them and are not reset.
int gwBridgeProtoStats(const Gateway *gw, time_t now, uint8_t *out, size_t outSize) {
    Gw__GatewayStats st = GW__GATEWAY_STATS__INIT;
    Google__Protobuf__Timestamp when = GOOGLE__PROTOBUF__TIMESTAMP__INIT;
    Common__Location loc = COMMON__LOCATION__INIT;
    uint8_t id[8];
    gatewayIdBytes(gw->eui, id);
    st.gateway_id = {sizeof id, id};
    char ip[32] = "";
    // The ip field keeps its default unless the client is up and its address could be read.
    if (gwMqttState().clientUp && mqttEvLocalAddrGet(&gwMqttState().mqtt, ip, sizeof ip) == 0) {
        st.ip = ip;
    }
    when.seconds = now;
    st.time = &when;
    loc.latitude = gw->latitude;
    loc.longitude = gw->longitude;
    loc.altitude = gw->altitude;
    st.location = &loc;
    char unknown[] = "unknown";
    // Owned here when not null. st.config_version points to it, so it is freed only after pack.
    // The fallback is a separate array, so free gets either the option text or null, which it
    // accepts.
    char *version = uci_get_config_option("lora_pkt_fwd.gateway_conf.config_version");
    st.config_version = version ? version : unknown;
    st.rx_packets_received = gw->rxPacketsReceived;
    st.rx_packets_received_ok = gw->rxPacketsReceivedOK;
    st.tx_packets_received = gw->txPacketsReceived;
    st.tx_packets_emitted = gw->txPacketsEmitted;
    uint8_t uid[16];
    uuidRandom(uid);
    st.stats_id = {sizeof uid, uid};
    int n = pack(&st.base, out, outSize, "stats");
    std::free(version);
    if (n >= 0) {
        dbgPrint(gwBridgeLog(), DBG_INFO, "Stats : Protobuf size %d", n);
    }
    return n;
}

// Reports on a token and ends its pending entry if there is one. The removal comes before packing,
// so the entry is gone even if the message does not fit.
int gwBridgeProtoAck(Gateway *gw, uint16_t token, const char *error, uint8_t *out, size_t outSize) {
    Gw__DownlinkTXAck ack = GW__DOWNLINK_TXACK__INIT;
    uint8_t id[8];
    gatewayIdBytes(gw->eui, id);
    ack.gateway_id = {sizeof id, id};
    ack.token = token;
    char err[32] = "";
    if (error) {
        // Cuts the text to 31 characters plus the NUL.
        std::snprintf(err, sizeof err, "%s", error);
    }
    ack.error = err;
    // The ID is copied out because the entry is already removed when pack reads it. The array must
    // therefore live outside the if block.
    std::array<uint8_t, GW_DOWNLINK_ID_SIZE> downlinkId{};
    if (PendingDownlink *pd = gwBridgePendingFind(gw, token)) {
        downlinkId = pd->downlinkId;
        ack.downlink_id = {downlinkId.size(), downlinkId.data()};
        gwBridgePendingRemove(pd);
    }
    int n = pack(&ack.base, out, outSize, "ack");
    if (n >= 0) {
        dbgPrint(gwBridgeLog(), DBG_INFO, "[TxAck] - Protobuf size %d", n);
    }
    return n;
}

// Unpacks and checks the frame, then writes header and txpk to out. Returns the datagram length or
// -1, and sets *gwOut and *tokenOut only on success. There is no third result for incomplete FSK
// details as in json-v3.
int gwBridgeProtoDownlinkToPullResp(const uint8_t *payload, size_t len, uint8_t *out,
                                    size_t outSize, Gateway **gwOut,
                                    uint8_t downlinkId[GW_DOWNLINK_ID_SIZE], uint16_t *tokenOut) {
    DbgModule *log = gwBridgeLog();
    // What tx, lora and fsk point to belongs to the unpacked frame. The deleter releases it on
    // every return path, with the same null argument, the default allocator, that unpack was
    // given.
    struct Free {
        void operator()(Gw__DownlinkFrame *m) const {
            gw__downlink_frame__free_unpacked(m, nullptr);
        }
    };
    std::unique_ptr<Gw__DownlinkFrame, Free> dl(gw__downlink_frame__unpack(nullptr, len, payload));
    if (!dl) {
        dbgPrint(log, DBG_INFO, "Pb unpack ERROR");
        return -1;
    }
    const Gw__DownlinkTXInfo *tx = dl->tx_info;
    if (!tx) {
        dbgPrint(log, DBG_INFO, "Pb txinfo is NULL");
        return -1;
    }
    // The loop below reads exactly eight bytes, so another length cannot go on.
    if (tx->gateway_id.len != 8) {
        dbgPrint(log, DBG_ERR, "%s: gateway_id of %zu bytes, not 8, dropped", kDownFn,
                 tx->gateway_id.len);
        return -1;
    }
    uint64_t eui = 0;
    for (size_t i = 0; i < 8; ++i) {
        eui = eui << 8 | tx->gateway_id.data[i];
    }
    Gateway *gw = gwManagerFind(eui);
    if (!gw) {
        gwUnknownGatewayLog(kDownFn, eui);
        return -1;
    }
    // The field is wider than the two token bytes of the header. A cut token could match the ack
    // to another downlink.
    if (dl->token > UINT16_MAX) {
        dbgPrint(log, DBG_ERR, "%s: token %u over 16 bits, dropped", kDownFn, dl->token);
        return -1;
    }
    if (dl->phy_payload.len == 0 || dl->phy_payload.len > GW_PAYLOAD_MAX) {
        dbgPrint(log, DBG_ERR, "%s: phy_payload of %zu bytes (1 to 256), dropped", kDownFn,
                 dl->phy_payload.len);
        return -1;
    }
    // The same limits as in the JSON formats: -128 to 127 for power, 0 to 255 for antenna.
    if (tx->power < INT8_MIN || tx->power > INT8_MAX || tx->antenna > UINT8_MAX) {
        dbgPrint(log, DBG_ERR, "%s: power %d or antenna %u out of range, dropped", kDownFn,
                 tx->power, tx->antenna);
        return -1;
    }
    // -1 marks a time as not given; the timing case sets at most one of the two.
    long long tmst = -1, tmms = -1;
    if (tx->timing_info_case == GW__DOWNLINK_TXINFO__TIMING_INFO_DELAY_TIMING_INFO) {
        // A DELAY without a delay message counts as a delay of 0.
        const Google__Protobuf__Duration *d =
            tx->delay_timing_info ? tx->delay_timing_info->delay : nullptr;
        const long long us = d ? d->seconds * 1000000LL + d->nanos / 1000 : 0;
        if (tx->context.len != 4 || (d && (d->seconds < 0 || d->seconds > 4294 || d->nanos < 0 ||
                                           us > static_cast<long long>(UINT32_MAX)))) {
            dbgPrint(log, DBG_ERR,
                     "%s: DELAY without a 4-byte context or with a delay outside 0 "
                     "to 4294.967295 s, dropped",
                     kDownFn);
            return -1;
        }
        const uint8_t *c = tx->context.data;
        const uint32_t count = static_cast<uint32_t>(c[0] | c[1] << 8 | c[2] << 16) |
                               static_cast<uint32_t>(c[3]) << 24;
        // The sum wraps at 32 bits, as the context is a 32-bit count: 4294967000 plus 1000 gives
        // 704.
        tmst = static_cast<uint32_t>(count + static_cast<uint32_t>(us));
    } else if (tx->timing_info_case == GW__DOWNLINK_TXINFO__TIMING_INFO_GPS_EPOCH_TIMING_INFO) {
        const Google__Protobuf__Duration *d =
            tx->gps_epoch_timing_info ? tx->gps_epoch_timing_info->time_since_gps_epoch : nullptr;
        // The upper bound keeps seconds * 1000 within 64 bits and leaves room for the milliseconds
        // of a normal nanos value.
        if (d && (d->seconds < 0 || d->nanos < 0 || d->seconds > INT64_MAX / 1000 - 1)) {
            dbgPrint(log, DBG_ERR, "%s: time_since_gps_epoch negative or too large, dropped",
                     kDownFn);
            return -1;
        }
        // Milliseconds: 10 s and 250000000 ns give 10250.
        tmms = d ? d->seconds * 1000 + d->nanos / 1000000 : 0;
    }
    // The two pointers share a union, so each is taken only when the case names it; otherwise one
    // struct would be read as the other. Both can be null.
    const Gw__LoRaModulationInfo *lora =
        tx->modulation_info_case == GW__DOWNLINK_TXINFO__MODULATION_INFO_LORA_MODULATION_INFO
            ? tx->lora_modulation_info
            : nullptr;
    const Gw__FSKModulationInfo *fsk =
        tx->modulation_info_case == GW__DOWNLINK_TXINFO__MODULATION_INFO_FSK_MODULATION_INFO
            ? tx->fsk_modulation_info
            : nullptr;
    if (lora) {
        const bool bwOk =
            lora->bandwidth == 125 || lora->bandwidth == 250 || lora->bandwidth == 500;
        const bool sfOk = lora->spreading_factor >= 7 && lora->spreading_factor <= 12;
        // The code rate is the one text from the message that is copied into the txpk as it
        // stands, so it has to pass gwCodrOf first.
        if (!bwOk || !sfOk || gwCodrOf(lora->code_rate, std::strlen(lora->code_rate)) == 0) {
            dbgPrint(log, DBG_ERR,
                     "%s: bandwidth %u, spreading factor %u or code rate not valid, "
                     "dropped",
                     kDownFn, lora->bandwidth, lora->spreading_factor);
            return -1;
        }
    }

    out[0] = GW_PROTOCOL_VERSION;
    // Low byte first, as in the JSON formats: token 0x1234 becomes 0x34, 0x12.
    out[1] = static_cast<uint8_t>(dl->token & 0xFF);
    out[2] = static_cast<uint8_t>(dl->token >> 8);
    out[3] = GW_PULL_RESP;
    TextFmt t(reinterpret_cast<char *>(out + GW_ACK_SIZE),
              std::min(outSize, GW_DATAGRAM_MAX + 1) - GW_ACK_SIZE);
    // The timing is compared as a plain integer, since the sender may have put any number there.
    // Everything except IMMEDIATELY gives false.
    t.str("{\"txpk\":{\"imme\":")
        .str(wireEnum(tx->timing) == GW__DOWNLINK_TIMING__IMMEDIATELY ? "true" : "false")
        .chr(',');
    if (tmst >= 0) {
        t.str("\"tmst\":").dec(tmst).chr(',');
    } else if (tmms >= 0) {
        t.str("\"tmms\":").dec(tmms).chr(',');
    }
    // The division by a double keeps single hertz: 868300000 becomes 868.300000.
    t.str("\"freq\":").fixed(tx->frequency / 1000000.0, 6).chr(',');
    t.str("\"rfch\":").dec(tx->antenna).chr(',');
    t.str("\"powe\":").dec(tx->power).chr(',');
    t.str("\"ncrc\":false,");
    if (wireEnum(tx->modulation) == COMMON__MODULATION__LORA) {
        t.str("\"modu\":\"LORA\",");
    } else if (wireEnum(tx->modulation) == COMMON__MODULATION__FSK) {
        t.str("\"modu\":\"FSK\",");
    }
    if (lora) {
        t.str("\"codr\":\"").str(lora->code_rate).str("\",");
        t.str("\"datr\":\"SF")
            .dec(lora->spreading_factor)
            .str("BW")
            .dec(lora->bandwidth)
            .str("\",");
        t.str("\"ipol\":").str(lora->polarization_inversion ? "true" : "false").chr(',');
    } else if (fsk) {
        t.str("\"datr\":").dec(fsk->bitrate).chr(',');
        // Half the bit rate, as in json-v3: 50000 gives 25000.
        t.str("\"fdev\":").dec(fsk->bitrate / 2).chr(',');
    }
    char data[b64EncodedLen(GW_PAYLOAD_MAX) + 1];
    int n = b64Encode(dl->phy_payload.data, dl->phy_payload.len, data, sizeof data);
    t.str("\"size\":").dec(dl->phy_payload.len).str(",\"data\":\"");
    t.str(data, n > 0 ? static_cast<size_t>(n) : 0).str("\"}}");
    if (t.cut()) {
        dbgPrint(log, DBG_ERR, "%s: txpk does not fit the datagram, dropped", kDownFn);
        return -1;
    }
    std::memset(downlinkId, 0, GW_DOWNLINK_ID_SIZE);
    // A short ID keeps the zeros of the memset behind it and a long one is cut to
    // GW_DOWNLINK_ID_SIZE, where json-v3 refuses it.
    if (dl->downlink_id.len) {
        std::memcpy(downlinkId, dl->downlink_id.data,
                    std::min<size_t>(dl->downlink_id.len, GW_DOWNLINK_ID_SIZE));
    }
    *gwOut = gw;
    *tokenOut = static_cast<uint16_t>(dl->token);
    return static_cast<int>(GW_ACK_SIZE + t.size());
}

// Builds the datagram and passes it with token and ID to gwBridgePendingAdd, whose result is
// returned unchanged. gwBridgeProtoAck later looks up the token to report the ID back.
int gwBridgeParseMosqDownlinkProto(const uint8_t *payload, size_t len) {
    uint8_t buf[GW_DATAGRAM_MAX + 1];
    Gateway *gw = nullptr;
    uint8_t id[GW_DOWNLINK_ID_SIZE];
    uint16_t token = 0;
    int n = gwBridgeProtoDownlinkToPullResp(payload, len, buf, sizeof buf, &gw, id, &token);
    if (n < 0) {
        return -1;
    }
    // n - 4 leaves the header out of the length, and with a given length the text needs no NUL.
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s, txpkt json: %.*s", kDownFn, n - 4,
             reinterpret_cast<const char *>(buf + GW_ACK_SIZE));
    return gwBridgePendingAdd(gw, buf, static_cast<size_t>(n), token, id);
}

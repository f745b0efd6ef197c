// Control socket requests: gathering a whole request from the buffered bytes, and the work of
// the command frames.
#include "control/srvCtrl.h"

#include "appsrv/appsrv.h"
#include "core/dbg.h"
#include "core/internal.h"
#include "core/module.h"
#include "gwbridge/gwbridge.h"
#include "nwksrv/nsProvision.h"
#include "nwksrv/nwksrv.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// These four are the whitespace characters JSON allows between tokens. A frame may also begin with
// one of these values, so srvCtrlGather skips them only to find the first telling byte and never
// removes them from the buffer.
bool blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Scans a JSON text from its opening brace. 1: the braces closed at *end (one past); 0: the
// text may still go on; -1: a byte no JSON text holds there (a binary frame).
int scanJson(const uint8_t *buf, size_t fill, size_t start, size_t *end) {
    // Braces and brackets share one depth count, so a mismatched pair such as "{]" also counts as
    // closed here; the json-c parse in srvCtrlGather is what rejects it. The scan keeps no state
    // between calls and starts again from the opening brace.
    int depth = 0;
    bool inString = false;
    bool escape = false;
    for (size_t i = start; i < fill; i++) {
        uint8_t c = buf[i];
        if (inString) {
            if (c < 0x20) {
                return -1;
            }
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                *end = i + 1;
                return 1;
            }
        } else if (!blank(c) && !std::strchr("0123456789-+.,:", c) && !(c >= 'a' && c <= 'z') &&
                   !(c >= 'A' && c <= 'Z')) {
            return -1;
        }
    }
    return 0;
}

// Builds the value byte by byte, so neither the alignment of p nor the host's byte order matters:
// 78 56 34 12 gives 0x12345678. The casts come before the shifts because a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The 64-bit integer keeps unsigned 32-bit counters positive: 4294967295 would not fit json-c's
// 32-bit int. The object takes ownership of the new value.
void addInt(json_object *o, const char *key, int64_t v) {
    json_object_object_add(o, key, json_object_new_int64(v));
}

json_object *counters(const uint32_t *v, size_t n) {
    json_object *a = json_object_new_array();
    for (size_t i = 0; i < n; i++) {
        json_object_array_add(a, json_object_new_int64(v[i]));
    }
    return a;
}

// {"endtime", "step", "data": the 64 slots, oldest first (after the newest, ending with it)}.
json_object *rateHistory(const RateHistory &h) {
    json_object *o = json_object_new_object();
    addInt(o, "endtime", h.start);
    addInt(o, "step", h.width);
    json_object *a = json_object_new_array();
    for (size_t i = 1; i <= NS_RATE_SLOTS; i++) {
        // h.index is the newest slot of a ring, so the one after it is the oldest. With 64 slots
        // and index 5, i = 1 reads slot 6, i = 59 wraps to slot 0 and i = 64 ends on slot 5.
        size_t slot = (h.index + i) % NS_RATE_SLOTS;
        json_object_array_add(a, json_object_new_int(h.slots[slot]));
    }
    json_object_object_add(o, "data", a);
    return o;
}

// Reads a 4-bit two's complement number: 0 to 7 stay as they are, 8 becomes -8 and 15 becomes -1.
// The argument must already be reduced to four bits, as both callers in moteGet do.
int signedNibble(uint8_t v) {
    return v & 0x8 ? static_cast<int>(v) - 16 : static_cast<int>(v);
}

// Builds the device's reply from its live record; m must not be null, which srvCtrlCommand checks.
// The text buffer is reused for several fields, which works because json_object_new_string copies
// its argument. The call also changes the device: it advances both rate histories.
json_object *moteGet(Mote *m) {
    json_object *d = json_object_new_object();
    char text[40];
    if ((m->dev_addr & NS_DEVADDR_NONE) == NS_DEVADDR_NONE) {
        std::strcpy(text, "-");
    } else {
        std::snprintf(text, sizeof text, "%08x", m->dev_addr);
    }
    json_object_object_add(d, "dev_addr", json_object_new_string(text));
    addInt(d, "fcnt_up", m->fcnt_up);
    addInt(d, "fcnt_down", m->fcnt_down);
    addInt(d, "last_seen", m->last_seen);
    bytesToHexStr(text, sizeof text, m->apps_key.data(), m->apps_key.size());
    json_object_object_add(d, "apps_key", json_object_new_string(text));
    bytesToHexStr(text, sizeof text, m->nwks_key.data(), m->nwks_key.size());
    json_object_object_add(d, "nwks_key", json_object_new_string(text));

    json_object *session = json_object_new_object();
    json_object *channels = json_object_new_array();
    for (const BandChannel &ch : m->radio.channels) {
        // A frequency of 0 marks an unused channel entry. Skipping it means that positions in the
        // reply's array need not match the channel indexes.
        if (ch.frequency == 0) {
            continue;
        }
        json_object *c = json_object_new_object();
        addInt(c, "frequency", ch.frequency);
        // One byte holds both limits, the minimum in the low nibble and the maximum in the high
        // one: 0x50 gives DrMin 0 and DrMax 5.
        addInt(c, "DrMin", signedNibble(ch.drRange & 0x0F));
        addInt(c, "DrMax", signedNibble(ch.drRange >> 4));
        json_object_array_add(channels, c);
    }
    json_object_object_add(session, "channels", channels);
    json_object *masks = json_object_new_array();
    // The stored block count is capped at REGION_MASK_BLOCKS so that the loop cannot run past that
    // many masks.
    size_t blocks =
        m->radio.mask_blocks < REGION_MASK_BLOCKS ? m->radio.mask_blocks : REGION_MASK_BLOCKS;
    for (size_t i = 0; i < blocks; i++) {
        std::snprintf(text, sizeof text, "%04X", m->radio.chan_mask[i]);
        json_object_array_add(masks, json_object_new_string(text));
    }
    json_object_object_add(session, "ChMask", masks);
    json_object_object_add(d, "session", session);

    // Idle intervals show as 0: both histories are first brought to the present.
    nsRateHistoryAdd(&m->uplink_rate, 0);
    nsRateHistoryAdd(&m->downlink_rate, 0);
    json_object *stat = json_object_new_object();
    addInt(stat, "total_up", m->uplink_count);
    addInt(stat, "total_down", m->downlink_count);
    json_object_object_add(stat, "uplink", rateHistory(m->uplink_rate));
    json_object_object_add(stat, "downlink", rateHistory(m->downlink_rate));
    json_object_object_add(stat, "RSSI", counters(m->rssi_histogram.data(), NS_RSSI_BUCKETS));
    json_object_object_add(stat, "SNR", counters(m->snr_histogram.data(), NS_SNR_BUCKETS));
    json_object_object_add(stat, "DR", counters(m->dr_histogram.data(), NS_DR_BUCKETS));
    addInt(stat, "lost", m->lost);
    json_object_object_add(d, "stat", stat);
    // A zero time stands for no device status so far; margin and battery are then left out, so a
    // client must not expect these keys.
    if (m->dev_status_time != 0) {
        addInt(d, "margin", m->margin);
        addInt(d, "battery", m->battery);
    }
    return d;
}

// The table is indexed by the log entry's type, so its order must follow the message type values.
// Types from 5 upwards give "Unknown" instead of reading beyond it.
const char *logTypeName(uint8_t type) {
    static const char *const kNames[] = {"Join", "Ack", "Uplink", "Downlink", "Device Status"};
    return type < 5 ? kNames[type] : "Unknown";
}

// Reading the log is destructive: it hands over the entries and empties the log, so a second
// request returns only what was added in between. It also switches recording on, which
// sendDownlink checks before it logs, so a device's downlinks from there are kept only once a
// client has asked for its log. An unknown device gives an empty array.
json_object *moteLogGet(Mote *m) {
    json_object *a = json_object_new_array();
    if (!m) {
        return a;
    }
    MoteMessageLog &log = m->message_log;
    log.recording = 1;
    for (uint32_t i = 0; i < log.count && i < NS_MESSAGE_LOG_ENTRIES; i++) {
        MoteMessageLogEntry &e = log.entries[i];
        json_object *o = json_object_new_object();
        json_object_object_add(o, "type", json_object_new_string(logTypeName(e.type)));
        json_object_object_add(o, "payload", json_object_new_string(e.text ? e.text : ""));
        json_object_array_add(a, o);
        // The reply already holds its own copy of the text, so the log's string can be freed.
        // Clearing the entry afterwards removes the dangling pointer, which would otherwise be
        // freed again by a later read.
        if (e.text) {
            safe_free(e.text);
        }
        e = MoteMessageLogEntry{};
    }
    log.count = 0;
    return a;
}

// An unknown gateway is logged and answered with an empty object; the reply's status stays 0, so a
// client recognises the case by the missing keys.
json_object *gatewayGet(uint64_t eui, DbgModule *dbg) {
    json_object *d = json_object_new_object();
    Gateway *gw = gwManagerFind(eui);
    if (!gw) {
        dbgPrint(dbg, DBG_ERR, "%016llx not found", (unsigned long long)eui);
        return d;
    }
    addInt(d, "last_seen", static_cast<int64_t>(gw->last_seen));
    json_object *loc = json_object_new_object();
    json_object_object_add(loc, "latitude", json_object_new_double(gw->latitude));
    json_object_object_add(loc, "longitude", json_object_new_double(gw->longitude));
    addInt(loc, "altitude", gw->altitude);
    json_object_object_add(d, "location", loc);
    return d;
}

// Called through gwManagerForEach with the "gwbrs" array as arg. Appending the object passes its
// ownership to that array, so nothing is released here.
void gatewayStats(Gateway *gw, void *arg) {
    auto *a = static_cast<json_object *>(arg);
    json_object *o = json_object_new_object();
    char eui[24];
    std::snprintf(eui, sizeof eui, "%016llx", (unsigned long long)gw->eui);
    json_object_object_add(o, "id", json_object_new_string(eui));
    addInt(o, "downpacketsreceived", gw->txPacketsReceived);
    addInt(o, "gooduppacketsreceived", gw->rxPacketsReceivedOK);
    addInt(o, "packetstransmitted", gw->txPacketsEmitted);
    addInt(o, "uppacketsforwarded", 0); // no gateway message supplies it
    addInt(o, "uppacketsreceived", gw->rxPacketsReceived);
    json_object_array_add(a, o);
}

// Collects the network server, application server and gateway figures under "nwks", "apps" and
// "gwbrs". Uptime is worked out at the time of the request from the wall clock, so a clock change
// shifts it.
json_object *statsGet() {
    json_object *d = json_object_new_object();
    const NsStatistics *ns = nsStatistics();
    json_object *n = json_object_new_object();
    addInt(n, "uptime", static_cast<int64_t>(time(nullptr)) - ns->start_time);
    addInt(n, "mote_nb", ns->mote_nb);
    addInt(n, "uplink_nb", static_cast<int64_t>(ns->uplink_nb));
    addInt(n, "downlink_nb", static_cast<int64_t>(ns->downlink_nb));
    addInt(n, "join_nb", static_cast<int64_t>(ns->join_nb));
    addInt(n, "join_reject", static_cast<int64_t>(ns->join_reject));
    addInt(n, "data_reject", static_cast<int64_t>(ns->data_reject));
    json_object_object_add(n, "uplink", rateHistory(ns->uplink_rate));
    json_object_object_add(n, "downlink", rateHistory(ns->downlink_rate));
    json_object_object_add(n, "RSSI", counters(ns->rssi_histogram.data(), NS_RSSI_BUCKETS));
    json_object_object_add(n, "SNR", counters(ns->snr_histogram.data(), NS_SNR_BUCKETS));
    json_object_object_add(n, "DR", counters(ns->dr_histogram.data(), NS_DR_BUCKETS));
    json_object_object_add(d, "nwks", n);

    const AppSrvStatistics *as = appSrvStatistics();
    MqttEvClient *mqtt = appSrvMqttClient();
    json_object *a = json_object_new_object();
    // Without an MQTT client the flag is false, the same as for a client that is not connected.
    json_object_object_add(a, "mqtt", json_object_new_boolean(mqtt && mqtt->connected));
    addInt(a, "join_nb", static_cast<int64_t>(as->join_nb));
    addInt(a, "ack_nb", static_cast<int64_t>(as->ack_nb));
    addInt(a, "devstat_nb", static_cast<int64_t>(as->devstat_nb));
    addInt(a, "uplink_nb", static_cast<int64_t>(as->uplink_nb));
    addInt(a, "downlink_nb", static_cast<int64_t>(as->downlink_nb));
    json_object_object_add(d, "apps", a);

    json_object *g = json_object_new_array();
    gwManagerForEach(gatewayStats, g);
    json_object_object_add(d, "gwbrs", g);
    return d;
}

// 0 when handled (also for an unknown device), 1 when refused.
int sendDownlink(const SrvCtrlFrame *f, DbgModule *dbg) {
    // This must precede the memcpy below: the length comes straight from the frame and can be up
    // to 65535, while the payload array holds 242 bytes.
    if (f->payloadLen > SRVCTRL_PAYLOAD_MAX || f->fport == 0) {
        // Longer than the frame holds; FPort 0 would be read as MAC commands by the device.
        dbgPrint(dbg, DBG_ERR, "%s: downlink refused: length %u, FPort %u", "srvCtrlSendDownlink",
                 f->payloadLen, f->fport);
        return 1;
    }
    Mote *m = nsMoteFindByEui(f->eui);
    if (!m) {
        return 0;
    }
    static AppDownlinkRequest req;
    // The request is static and keeps its contents between calls. Resetting it stops bytes of an
    // earlier, longer payload from staying behind the new one.
    req = AppDownlinkRequest{};
    req.mote = m;
    req.fport = f->fport;
    req.confirmed = f->confirmed ? 1 : 0;
    std::memcpy(req.payload.data(), f->payload.data(), f->payloadLen);
    req.payloadSize = f->payloadLen;
    if (mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, appSrvEvent_Downlink, &req,
                      sizeof req) < 0) {
        dbgPrint(dbg, DBG_ERR, "%s: downlink event not queued", "srvCtrlSendDownlink");
    }
    if (m->message_log.recording) {
        uint8_t encoding =
            m->application ? m->application->data_encode : static_cast<uint8_t>(APP_ENCODE_BASE64);
        // Leaves two characters per payload byte, as hex would need: 242 bytes take 484 of the
        // 492, with space for the NUL. The empty initial value keeps the string valid should the
        // encoder write nothing. The 64 bytes added for text hold the JSON around it, about 40
        // characters at most.
        char data[SRVCTRL_PAYLOAD_MAX * 2 + 8] = "";
        appDataEncode(encoding, f->payload.data(), f->payloadLen, data, sizeof data);
        char text[sizeof data + 64];
        std::snprintf(text, sizeof text, "{\"confirmed\":%s,\"fPort\":%d,\"data\":\"%s\"}",
                      req.confirmed ? "true" : "false", f->fport, data);
        appMoteMessageLogAdd(m, text, APP_MSG_DOWNLINK);
    }
    return 0;
}

} // namespace

// Works on the whole buffer at each call and consumes nothing, so it can be repeated as bytes
// arrive. On SRVCTRL_JSON the caller owns *json and must release it; otherwise *json is null. A
// buffer with only blanks is undecided, even at 444 bytes, and ends as SRVCTRL_TOO_LONG when full.
int srvCtrlGather(const uint8_t *buf, size_t fill, size_t capacity, json_object **json) {
    *json = nullptr;
    size_t start = 0;
    while (start < fill && blank(buf[start])) {
        start++;
    }
    bool frame = start < fill && buf[start] != '{';
    if (start < fill && !frame) {
        size_t end = 0;
        int r = scanJson(buf, fill, start, &end);
        if (r == 1) {
            json_tokener *tok = json_tokener_new();
            // Parsing starts at buf, not at start, because end counts from buf; json-c skips the
            // leading blanks itself.
            json_object *o = json_tokener_parse_ex(tok, reinterpret_cast<const char *>(buf),
                                                   static_cast<int>(end));
            bool ok = o && json_tokener_get_error(tok) == json_tokener_success &&
                      json_object_is_type(o, json_type_object);
            json_tokener_free(tok);
            if (ok) {
                *json = o;
                return SRVCTRL_JSON;
            }
            // json_object_put accepts null, so this covers both a failed parse and a parsed value
            // that was not taken.
            json_object_put(o);
            frame = true; // not JSON after all: a frame whose request ID begins with "{"
        } else if (r < 0) {
            frame = true;
        }
    }
    if (frame && fill >= SRVCTRL_FRAME_SIZE) {
        return SRVCTRL_FRAME;
    }
    return fill >= capacity ? SRVCTRL_TOO_LONG : SRVCTRL_MORE;
}

// The bytes b must hold a full frame, which SRVCTRL_FRAME guarantees. Bytes 16 to 197 are not
// used. The payload spans 198 to 439, followed by its length at 440, so F2 00 there means 242; the
// length is copied unchecked and sendDownlink tests it.
SrvCtrlFrame srvCtrlFrameDecode(const uint8_t *b) {
    SrvCtrlFrame f = {};
    f.id = le32(b);
    f.cmd = le32(b + 4);
    f.eui = static_cast<uint64_t>(le32(b + 8)) | static_cast<uint64_t>(le32(b + 12)) << 32;
    std::memcpy(f.payload.data(), b + 198, SRVCTRL_PAYLOAD_MAX);
    f.payloadLen = static_cast<uint16_t>(b[440] | b[441] << 8);
    f.fport = b[442];
    f.confirmed = b[443];
    return f;
}

// Dispatches on the command code and returns a new object that the caller must release. Status
// becomes 1 only when sendDownlink refuses the request; an unknown device leaves it at 0.
json_object *srvCtrlCommand(const SrvCtrlFrame *f) {
    DbgModule *dbg = srvCtrlState()->log;
    json_object *r = json_object_new_object();
    addInt(r, "id", f->id);
    int status = 0;
    switch (f->cmd) {
    case srvCtrlCmd_MoteGet: {
        Mote *m = nsMoteFindByEui(f->eui);
        json_object_object_add(r, "data", m ? moteGet(m) : json_object_new_object());
        break;
    }
    case srvCtrlCmd_MoteLogGet:
        json_object_object_add(r, "data", moteLogGet(nsMoteFindByEui(f->eui)));
        break;
    case srvCtrlCmd_GatewayGet:
        json_object_object_add(r, "data", gatewayGet(f->eui, dbg));
        break;
    case srvCtrlCmd_StatsGet:
        json_object_object_add(r, "data", statsGet());
        break;
    case srvCtrlCmd_MoteFcntReset:
        nsMoteResetFcnt(f->eui);
        break;
    case srvCtrlCmd_MoteDownlink:
        status = sendDownlink(f, dbg);
        break;
    default:
        break;
    }
    addInt(r, "status", status);
    return r;
}

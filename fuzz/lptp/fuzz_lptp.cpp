// Large-payload transfer on arbitrary sequences of uplink fragments, acknowledgements,
// timeouts, idle expiries and downlink messages. Each input is a list of operations:
//   op % 7 == 0, 1: a fragment: the next byte n, then n bytes of payload (at most 256);
//   2: the ACK of the last downlink raised;  3: an ACK with the next byte as tag;
//   4: the acknowledgement timeout;  5: a downlink message, size from the next two bytes;
//   6: the partial uplink message idles out.
// The bytes of the uplink record past its payload length are poisoned (ASan), so any read
// beyond what the radio delivered traps. A published message must be the concatenation of the
// fragments accepted for it (kept here in a simple model); every downlink fragment must be
// well formed.
#include "appsrv/appsrv.h"

#include "config/config.h"
#include "core/base64.h"
#include "core/dbg.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define LPTP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define LPTP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef LPTP_POISON
#define LPTP_POISON(p, n) ((void)(p), (void)(n))
#define LPTP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

Application g_app;
Mote g_mote;
uint32_t g_lastTag;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// The receive rules: which fragments are taken, and what a completed message holds.
struct Model {
    bool receiving = false;
    uint8_t ltype = 0, mser = 0, fcnt = 0, lastFser = 0;
    std::map<uint8_t, std::vector<uint8_t>> frags; // FSER -> last accepted copy
    std::vector<std::vector<uint8_t>> published;

    void reset() {
        receiving = false;
        lastFser = 0;
        frags.clear();
    }
    void take(const uint8_t *p, size_t len) {
        if (len < 5 || p[3] == 0 || p[4] > len - 5) {
            return;
        }
        uint8_t lt = p[0] & 1, ms = p[1], fc = p[2], fser = p[3], fsize = p[4];
        uint8_t msgLt = lt, msgFc = fc;
        if (fser != 1) {
            if (!receiving || ms != mser || (fser != lastFser && fser != lastFser + 1)) {
                return;
            }
            msgLt = ltype;
            msgFc = fcnt;
        }
        if (msgLt == 0 && fser > msgFc) {
            return;
        }
        size_t before = 0;
        for (const auto &[k, v] : frags) {
            if (fser != 1 && k < fser) {
                before += v.size();
            }
        }
        if (before + fsize > 1024) {
            return;
        }
        if (fser == 1) {
            reset();
            receiving = true;
            ltype = lt;
            mser = ms;
            fcnt = fc;
        }
        frags[fser] = std::vector<uint8_t>(p + 5, p + 5 + fsize);
        lastFser = fser;
        if (ltype == 1 ? fc == 0 : fser == fcnt) {
            std::vector<uint8_t> msg;
            for (const auto &[k, v] : frags) {
                msg.insert(msg.end(), v.begin(), v.end());
            }
            published.push_back(msg);
            reset();
        }
    }
};

Model g_model;

void onDownlink(Event *ev) {
    check(ev->DataLen == sizeof(AppDownlinkRequest));
    AppDownlinkRequest r;
    memcpy(&r, ev->Data, sizeof r);
    check(r.mote == &g_mote && r.fport != 0 && r.confirmed == 1 && r.tag != 0);
    check(r.payloadSize >= 7 && r.payloadSize <= 5 + APP_LPTP_FRAGMENT_DATA_MAX + 1);
    const uint8_t *p = r.payload.data();
    check(p[0] == 0 && p[3] >= 1 && p[3] <= p[2] && p[4] == r.payloadSize - 6);
    uint8_t chk = 0;
    for (size_t i = 0; i + 1 < r.payloadSize; i++) {
        chk = static_cast<uint8_t>(chk + p[i]);
    }
    check(chk == p[r.payloadSize - 1]);
    g_lastTag = r.tag;
}

// Published messages, read from the device's message log, against the model.
void checkPublished() {
    MoteMessageLog &log = g_mote.message_log;
    for (uint32_t i = 0; i < log.count; i++) {
        MoteMessageLogEntry &e = log.entries[i];
        check(e.type == APP_MSG_UPLINK && !g_model.published.empty());
        std::vector<uint8_t> want = g_model.published.front();
        g_model.published.erase(g_model.published.begin());
        json_object *o = json_tokener_parse(e.text);
        json_object *size = nullptr, *data = nullptr;
        check(o && json_object_object_get_ex(o, "size", &size));
        check(json_object_get_int(size) == static_cast<int>(want.size()));
        check(json_object_object_get_ex(o, "data", &data));
        uint8_t got[1100];
        int n = b64Decode(json_object_get_string(data),
                          static_cast<size_t>(json_object_get_string_len(data)), got, sizeof got);
        check(n == static_cast<int>(want.size()) &&
              (n == 0 || !memcmp(got, want.data(), want.size())));
        json_object_put(o);
        safe_free(e.text);
        e = MoteMessageLogEntry{};
    }
    log.count = 0;
    log.recording = 1;
    check(g_model.published.empty());
}

void setUp() {
    DbgConfig cfg = {"FUZZ", "QUENWICK_DBG_LEVELS", 0, DBG_NONE};
    dbgInit1(&cfg);
    dbgRedirectToFile("/dev/null", 0);
    mdEventTableRegister(mdModuleID_AppSrv, appSrvEvent_Num);
    mdListenTableRegister(mdModuleID_AppSrv, appSrvEvent_Downlink, onDownlink);
    g_app.id = 1;
    snprintf(g_app.name, sizeof g_app.name, "app");
    snprintf(g_app.topic_uplink, sizeof g_app.topic_uplink, "a/{{device_EUI}}/{{device_name}}");
    g_mote.dev_eui = 0x00112233AABBCC00ull;
    g_mote.name = "dev";
    g_mote.application = &g_app;
    g_mote.lptp = 1;
    g_mote.message_log.recording = 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    g_lastTag = 0;
    while (i < size) {
        uint8_t op = next() % 7;
        if (op <= 1) {
            size_t n = next();
            n = n <= size - i ? n : size - i;
            auto rec = std::make_unique<AppUplinkRecord>();
            rec->mote = &g_mote;
            rec->application = &g_app;
            rec->devEui = g_mote.dev_eui;
            rec->fport = 1;
            rec->payloadLength = static_cast<uint16_t>(n);
            memcpy(rec->payload.data(), data + i, n);
            i += n;
            g_model.take(rec->payload.data(), n);
            LPTP_POISON(rec->payload.data() + n, rec->payload.size() - n);
            appLptpUplinkHandle(rec.get());
            LPTP_UNPOISON(rec->payload.data() + n, rec->payload.size() - n);
        } else if (op == 2 || op == 3) {
            AppUplinkRecord rec{};
            rec.mote = &g_mote;
            rec.application = &g_app;
            rec.ack = 1;
            rec.ackTag = op == 2 ? g_lastTag : next();
            appLptpUplinkHandle(&rec);
        } else if (op == 4) {
            appLptpAckTimeout(&g_mote);
        } else if (op == 5) {
            size_t n = (next() | static_cast<size_t>(next()) << 8) % 1100;
            std::vector<uint8_t> msg(n ? n : 1);
            for (size_t k = 0; k < msg.size(); k++) {
                msg[k] = static_cast<uint8_t>(k * 13 + n);
            }
            appLptpDownlinkHandle(&g_mote, msg.data(), n, static_cast<uint8_t>(1 + (n & 0x7f)));
        } else {
            appLptpRxIdle(&g_mote);
            g_model.reset();
        }
        while (mdEventDispatch()) {
        }
        checkPublished();
    }
    appLptpTeardown();
    g_model.reset();
    return 0;
}

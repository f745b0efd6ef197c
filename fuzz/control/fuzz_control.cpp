// Byte streams arriving at a control-socket connection, cut into pieces of a chosen size:
// gathered as the connection does, and a whole request run through the command work or the
// provisioning checks. Input: [piece size lo, piece size hi, stream...]. Two devices and an
// application are registered; UCI points at a missing directory, so a batch that passes every
// check ends at "UCI not readable" and nothing is created. State is rebuilt per input.
#include "control/srvCtrl.h"
#include "core/dbg.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsProvision.h"
#include "nwksrv/nwksrv.h"
#include "platform/uci/uci.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

Mote gAbp;
Mote gOtaa;
Application gApp;

void resetMote(Mote *m) {
    for (MoteMessageLogEntry &e : m->message_log.entries) {
        if (e.text) {
            safe_free(e.text);
        }
    }
    nsMoteUplinkRelease(m);
    memset(static_cast<void *>(m), 0, sizeof(*m));
    nsMoteInit(m);
}

void setup() {
    nsMoteIndexClear();
    nsAppListClear();
    resetMote(&gAbp);
    gAbp.dev_eui = 0x0004A30B00000001ULL;
    gAbp.activation = MOTE_ABP;
    gAbp.dev_addr = 0x26000001;
    gAbp.application = &gApp;
    gAbp.message_log.recording = 1;
    nsMoteAdd(&gAbp);
    nsMoteIndexByAddr(&gAbp);
    resetMote(&gOtaa);
    gOtaa.dev_eui = 0x0004A30B00000002ULL;
    gOtaa.application = &gApp;
    nsMoteAdd(&gOtaa);
    memset(static_cast<void *>(&gApp), 0, sizeof(gApp));
    gApp.id = 1;
    gApp.data_encode = APP_ENCODE_HEXSTR;
    nsAppAdd(&gApp);
}

void run(const uint8_t *stream, size_t size, size_t piece, size_t capacity) {
    std::vector<uint8_t> buf(capacity);
    size_t fill = 0;
    size_t at = 0;
    while (at < size) {
        size_t n = piece < size - at ? piece : size - at;
        if (n > capacity - fill) {
            n = capacity - fill;
        }
        memcpy(buf.data() + fill, stream + at, n);
        fill += n;
        at += n;
        json_object *json = nullptr;
        int what = srvCtrlGather(buf.data(), fill, capacity, &json);
        json_object *reply = nullptr;
        if (what == SRVCTRL_FRAME) {
            SrvCtrlFrame f = srvCtrlFrameDecode(buf.data());
            reply = srvCtrlCommand(&f);
        } else if (what == SRVCTRL_JSON) {
            reply = NsBatchAddDevice(json);
            json_object_put(json);
        }
        if (reply) {
            json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PRETTY);
            json_object_put(reply);
        }
        if (what != SRVCTRL_MORE) {
            return; // one request per connection
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        dbgRedirectToFile("/dev/null", 1);
        dbgLevelsParse("all=dump,db=none");
        regionSelect("EU868");
        regionInitDefaults(&lwNetSettings()->region);
        nsStatIntervalSet(600);
        qwUciConfDirSet("/nonexistent/quenwick-fuzz");
        nsBatchCountMaxSet(8);
        return true;
    }();
    (void)ready;
    if (size < 2) {
        return 0;
    }
    setup();
    size_t piece = (data[0] | data[1] << 8) % 1024 + 1;
    run(data + 2, size - 2, piece, SRVCTRL_READ_BUFFER);
    run(data + 2, size - 2, piece, SRVCTRL_FRAME_SIZE);
    return 0;
}

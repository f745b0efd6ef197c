// Frames entering the network server as gateway records, several per input, with the gather
// and application-downlink windows closed by hand after each record. The input is a run of
// records: [size lo, size hi (the gateway's claim), rssi, snr, flags, length, bytes...]. Two
// devices are registered with fixed keys (an ABP device at 0x26000001 and an OTAA device), so
// seeds built with those keys reach the MIC-checked paths. State is rebuilt per input.
#include "core/dbg.h"
#include "core/module.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nwksrv.h"

#include <cstdint>
#include <cstring>

namespace {

Mote gAbp;
Mote gOtaa;
Application gApp;

void resetMote(Mote *m) {
    nsMoteUplinkRelease(m);
    memset(m, 0, sizeof(*m));
    nsMoteInit(m);
}

void setup() {
    nsMoteIndexClear();
    nsAppListClear();
    nsNwkAddrCounterSet(0);
    resetMote(&gAbp);
    gAbp.dev_eui = 0x0004A30B00000001ULL;
    gAbp.activation = MOTE_ABP;
    gAbp.dev_addr = 0x26000001;
    gAbp.nwks_key.fill(0x11);
    gAbp.apps_key.fill(0x22);
    gAbp.fcnt_up = 10;
    gAbp.application = &gApp;
    nsMoteAdd(&gAbp);
    nsMoteIndexByAddr(&gAbp);
    resetMote(&gOtaa);
    gOtaa.dev_eui = 0x0004A30B00000002ULL;
    gOtaa.app_key.fill(0x33);
    gOtaa.application = &gApp;
    nsMoteAdd(&gOtaa);
    memset(&gApp, 0, sizeof(gApp));
    gApp.app_eui = 0x70B3D57ED0000001ULL;
    nsAppAdd(&gApp);
}

void fire(EvloopTimeout *t) {
    if (evloopTimeoutIsRegistered(t)) {
        evloopTimeoutUnregister(t);
        t->callback(t->context);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        dbgRedirectToFile("/dev/null", 1);
        dbgLevelsParse("lorawan=dump,nwkSrv=dump,db=none");
        regionSelect("EU868");
        regionInitDefaults(&lwNetSettings()->region);
        lwNetSettings()->networkId = 0x13;
        nsMoteTimerHandlersSet(nsDeduplicateFrameTimerHandler, nsAppDownlinkWindowHandler, nullptr);
        return true;
    }();
    (void)ready;
    setup();
    size_t at = 0;
    while (at + 6 <= size) {
        UplinkFrameRecord rec;
        memset(&rec, 0, sizeof(rec));
        rec.size = (uint16_t)(data[at] | data[at + 1] << 8);
        rec.rssi = -(float)data[at + 2];
        rec.snr = (float)(int8_t)data[at + 3] / 4.0f;
        uint8_t flags = data[at + 4];
        size_t len = data[at + 5];
        at += 6;
        len = len <= size - at ? len : size - at;
        memcpy(rec.payload.data(), data + at, len);
        at += len;
        rec.modulation = GW_MODU_LORA;
        rec.bandwidth = (flags & 1) ? GW_BW_500KHZ : GW_BW_125KHZ;
        rec.dataRate = 2u << ((flags >> 1) % 6);
        rec.frequency = 868100000;
        rec.gatewayEui = flags;
        if (flags & 0x80) {
            gAbp.valid_fcnt = 0;
        }
        Event ev = {};
        ev.Data = &rec;
        ev.DataLen = (flags & 0x40) ? sizeof(rec) - 1 : sizeof(rec);
        nsEventUplinkRcvCB(&ev);
        if (flags & 0x20) {
            continue; // leave the window open for the next record
        }
        for (Mote *m : {&gAbp, &gOtaa}) {
            fire(&m->gather_timer);
            fire(&m->app_gather_timer);
        }
    }
    // Devices added automatically are not expected (no application allows it).
    for (Mote *m : {&gAbp, &gOtaa}) {
        nsMoteUplinkRelease(m);
    }
    mdTestReset();
    return 0;
}

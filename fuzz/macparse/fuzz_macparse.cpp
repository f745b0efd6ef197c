// Uplink MAC command lists as a device may send them, in FOpts or on port 0. Input byte 0
// picks the uplink's spreading factor, byte 1 its SNR, byte 2 the pending NewChannelReq index
// (any value, as a corrupted stored row could hold); the rest is the command list. The
// queued answers are drained after each list. The sanitizers catch reads past the list and
// writes outside the device record.
#include "core/dbg.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nwksrv.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        dbgRedirectToFile("/dev/null", 1);
        dbgLevelsParse("lorawan=dump,nwkSrv=dump,db=none");
        regionSelect("EU868");
        regionInitDefaults(&lwNetSettings()->region);
        return true;
    }();
    (void)ready;
    if (size < 3) {
        return 0;
    }
    static Mote mote;
    memset(&mote, 0, sizeof(mote));
    nsMoteInit(&mote);
    UplinkFrameRecord frame;
    memset(&frame, 0, sizeof(frame));
    frame.dataRate = 1u << (data[0] % 8);
    frame.snr = (float)(int8_t)data[1] / 4.0f;
    frame.gpsTime = data[0] & 0x80 ? 1384035218750ULL : 0;
    mote.radio.pending_newch_index = data[2];
    mote.radio.pending_newch_freq = 867100000;
    // A heap copy of exactly the list length, so that a read past it is caught.
    size_t len = size - 3;
    auto *list = new uint8_t[len ? len : 1];
    memcpy(list, data + 3, len);
    lwParseMacCmd(&frame, &mote, list, len);
    delete[] list;
    uint8_t out[LW_MAC_LIST_MAX];
    size_t total = 0;
    lwDequeueMacCmds(&mote, out, &total);
    if (total > LW_MAC_LIST_MAX || lwMacQueueBytes(&mote) != 0) {
        __builtin_trap();
    }
    return 0;
}

// Uplink frame-counter reconstruction (LoRaWAN 1.0.2 §4.3.1.5), the DevNonce memory that
// refuses replayed join requests (§6.2.4), and the RX parameters set at a join.
#include "lorawan/lwMacInternal.h"

#include "core/dbg.h"
#include "lorawan/lorawan.h"

// Rebuilds the full uplink counter from the 16 bits a frame carries, remembers recent DevNonces
// per mote and copies the network's RX settings into the mote. The counter check leaves the mote
// untouched and hands its result back, while the DevNonce check stores what it accepts. Those
// entries are heap nodes that stay with the mote until lwDevnonceClear frees them.
int lwCheckFcnt(const Mote *mote, const UplinkFrameRecord *frame, uint32_t *fullFcnt) {
    uint32_t devaddr = 0;
    uint8_t fctrl = 0;
    uint16_t f16 = 0;
    if (lwFrameHeader(frame->payload.data(), frame->size, &devaddr, &fctrl, &f16) != 0) {
        *fullFcnt = mote->fcnt_up;
        return -1;
    }
    uint32_t u = mote->fcnt_up;
    uint32_t n = (u & 0xFFFF0000u) | f16;
    int32_t d = (int32_t)(n - u);
    int result = -1;
    if (d >= 0) {
        result = d <= (int32_t)LW_FCNT_MAX_GAP ? 0 : -1;
    } else {
        // n and u share their high half, so a negative d may mean a wrap. With fcnt_up 0x1FFF0 and
        // f16 0x0005, d is -65515, w is 21 and n becomes 0x20005.
        int64_t w = (int64_t)d + 65536;
        if (w <= (int64_t)LW_FCNT_MAX_GAP) {
            result = 0;
            if (mote->fcnt32) {
                n += 65536; // the 16-bit counter wrapped: carry into the high half
            }
        }
    }
    *fullFcnt = n;
    dbgPrint(lwMacLog(), DBG_DEBUG, "%016llx %08x frame-count uplink - %d",
             (unsigned long long)mote->dev_eui, mote->dev_addr, (int)n);
    return result;
}

int lwCheckDevnonce(Mote *mote, uint16_t devnonce) {
    uint32_t now = (uint32_t)(lwNowUs() / 1000000);
    size_t count = 0;
    DevNonceEntry *oldest = nullptr;
    DevNonceEntry **tail = &mote->devnonce_history;
    for (DevNonceEntry *e = mote->devnonce_history; e; e = e->next) {
        uint32_t age = now - e->seen;
        // An entry past the window no longer refuses its nonce, and the walk goes on.
        if (e->devnonce == devnonce && age < LW_DEVNONCE_WINDOW) {
            dbgPrint(lwMacLog(), DBG_ERR, "%s: devNonce %04x seen %lu seconds ago", __func__,
                     devnonce, (unsigned long)age);
            return -1;
        }
        if (!oldest || e->seen < oldest->seen) {
            oldest = e;
        }
        count++;
        tail = &e->next;
    }
    if (count < LW_DEVNONCE_HISTORY) {
        auto *entry = static_cast<DevNonceEntry *>(safe_malloc(sizeof(DevNonceEntry)));
        entry->devnonce = devnonce;
        entry->seen = now;
        entry->next = nullptr;
        *tail = entry;
        return 0;
    }
    // The history is full, so the oldest node is reused in place. Reuse breaks the list's age
    // order, which is why the loop compares times.
    oldest->devnonce = devnonce;
    oldest->seen = now;
    return 0;
}

void lwDevnonceClear(Mote *mote) {
    DevNonceEntry *e = mote->devnonce_history;
    while (e) {
        // Read the link first, as the node is gone after the free.
        DevNonceEntry *next = e->next;
        safe_free(e);
        e = next;
    }
    mote->devnonce_history = nullptr;
}

void lwJoinSetRxParams(Mote *mote) {
    const RegionNetSettings &s = gLwMac.settings.region;
    mote->radio.rx_delay = s.receiveDelay1;
    mote->radio.rx1_dr_offset = s.rx1DrOffset;
    mote->radio.rx2_datarate = s.rx2Datarate;
}

// MAC command queue, the parser of uplink MAC commands (LoRaWAN 1.0.2 §5) and the simple
// request generators.
#include "lorawan/lwMacInternal.h"

#include "core/dbg.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwAdr.h"

#include <sys/time.h>

#include <cinttypes>
#include <cmath>
#include <cstring>

// Holds the MAC layer's shared state and runs the MAC command exchange with a mote. Generators put
// requests into the mote's ring, and lwDequeueMacCmds later drains it in order into the caller's
// list. When the mote answers, lwParseMacCmd moves values noted as pending into force; it also
// queues replies to the mote's own requests. Settings, clock and hooks live in gLwMac, which
// starts zeroed, so an unset storeMote is skipped and time comes from gettimeofday.
LwMacState gLwMac = {};

DbgModule *lwMacLog() {
    // The module is registered on the first call, and later calls reuse the same pointer.
    static DbgModule *mod = dbgModuleRegister("lorawan");
    return mod;
}

LwNetSettings *lwNetSettings() {
    return &gLwMac.settings;
}

void lwHooksSet(const LwHooks *hooks) {
    // The hooks are copied, so the caller's record need not outlive the call; null clears them
    // all.
    gLwMac.hooks = hooks ? *hooks : LwHooks{};
}

void lwClockSet(LwClock clock) {
    gLwMac.clock = clock;
}

int64_t lwNowUs() {
    if (gLwMac.clock) {
        return gLwMac.clock();
    }
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

void lwMacDump(const char *tag, const uint8_t *bytes, size_t length) {
    if (dbgModuleLevelGet(lwMacLog()) < DBG_DEBUG) {
        return;
    }
    char text[3 * LW_MAC_LIST_MAX + 1];
    size_t used = 0;
    text[0] = '\0';
    // Each byte takes three characters and snprintf needs one more for the terminator. The buffer
    // of 769 therefore holds 256 bytes exactly, and a longer dump is cut there.
    for (size_t i = 0; i < length && used + 4 <= sizeof(text); i++) {
        used += (size_t)snprintf(text + used, sizeof(text) - used, " %02x", bytes[i]);
    }
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s:%s", tag, text);
}

// ---- queue ----

int lwEnqueueMacCmd(Mote *mote, uint8_t length, const uint8_t *bytes) {
    if (length == 0 || length > sizeof(MacCommand::bytes)) {
        dbgPrint(lwMacLog(), DBG_ERR, "%s: command of %u bytes refused", __func__, length);
        return 0;
    }
    uint8_t next = (uint8_t)((mote->mac_write + 1) % NS_MAC_QUEUE_SLOTS);
    // One slot stays unused so that equal read and write indexes can only mean empty. With 8
    // slots, read 0 and write 7, next is 0 and the command is refused.
    if (next == mote->mac_read % NS_MAC_QUEUE_SLOTS) {
        dbgPrint(lwMacLog(), DBG_ERR, "%s: mote mac command queue full", __func__);
        return 0;
    }
    MacCommand &slot = mote->mac_queue[mote->mac_write % NS_MAC_QUEUE_SLOTS];
    slot.length = length;
    memcpy(slot.bytes.data(), bytes, length);
    mote->mac_write = next;
    mote->mac_bytes = (uint16_t)(mote->mac_bytes + length);
    lwMacDump("Enqueue-mac-cmd", bytes, length);
    return length;
}

// Appends after the bytes already counted in *total, so the caller must set it before the call.
void lwDequeueMacCmds(Mote *mote, uint8_t *out, size_t *total) {
    while (mote->mac_read % NS_MAC_QUEUE_SLOTS != mote->mac_write % NS_MAC_QUEUE_SLOTS) {
        const MacCommand &slot = mote->mac_queue[mote->mac_read % NS_MAC_QUEUE_SLOTS];
        // A stored length beyond the slot's buffer counts as 0: the slot is consumed but nothing
        // is copied from outside it.
        uint8_t len = slot.length <= slot.bytes.size() ? slot.length : 0;
        // A command that does not fit stays queued along with those behind it, so order is kept
        // and no command is split.
        if (*total + len > LW_MAC_LIST_MAX) {
            break;
        }
        memcpy(out + *total, slot.bytes.data(), len);
        lwMacDump("Dequeue-mac-cmd", slot.bytes.data(), len);
        *total += len;
        // The byte count stops at 0 instead of wrapping to a large unsigned value.
        mote->mac_bytes = (uint16_t)(mote->mac_bytes >= len ? mote->mac_bytes - len : 0);
        mote->mac_read = (uint8_t)((mote->mac_read + 1) % NS_MAC_QUEUE_SLOTS);
    }
}

uint16_t lwMacQueueBytes(const Mote *mote) {
    return mote->mac_bytes;
}

bool lwMacQueued(const Mote *mote, uint8_t cid) {
    for (uint8_t i = mote->mac_read % NS_MAC_QUEUE_SLOTS; i != mote->mac_write % NS_MAC_QUEUE_SLOTS;
         i = (uint8_t)((i + 1) % NS_MAC_QUEUE_SLOTS)) {
        // The first byte of a stored command is its CID.
        if (mote->mac_queue[i].length > 0 && mote->mac_queue[i].bytes[0] == cid) {
            return true;
        }
    }
    return false;
}

// ---- parser ----

namespace {

// Payload bytes after the CID of each uplink command, -1 for CIDs not handled.
int uplinkPayloadSize(uint8_t cid) {
    // Commands carry no length of their own, so these sizes are the parser's only way to find the
    // next CID. They are for the uplink direction; the same CID can have another size downlink.
    switch (cid) {
    case LW_MAC_LINK_CHECK:
    case LW_MAC_RX_TIMING_SETUP:
    case LW_MAC_TX_PARAM_SETUP:
    case LW_MAC_DEVICE_TIME:
        return 0;
    case LW_MAC_LINK_ADR:
    case LW_MAC_RX_PARAM_SETUP:
    case LW_MAC_NEW_CHANNEL:
        return 1;
    case LW_MAC_DEV_STATUS:
        return 2;
    default:
        return -1;
    }
}

int signed4(uint32_t nibble) {
    // Reads four bits as two's complement: 0x7 stays 7, 0x8 gives -8 and 0xF gives -1.
    return (nibble & 0x08) ? (int)nibble - 16 : (int)nibble;
}

// Whether the request was sent and not yet answered; an answer ends the wait either way.
// A repeated answer, or one after a restart (the pending values are not stored), finds
// nothing awaited and leaves the values in force alone.
bool awaited(MoteRadio *r, uint8_t request) {
    bool waiting = (r->pending_answers & request) != 0;
    r->pending_answers = (uint8_t)(r->pending_answers & ~request);
    return waiting;
}

void storeMote(Mote *mote) {
    if (gLwMac.hooks.storeMote) {
        gLwMac.hooks.storeMote(mote);
    }
}

void linkCheck(const UplinkFrameRecord *frame, Mote *mote) {
    float margin = frame->snr - lwDemodFloor(frame->dataRate);
    uint8_t m = 0;
    // A margin at or below zero is reported as 0, and the cast drops the fraction, so 7.5 dB is
    // sent as 7.
    if (margin > 0.0f) {
        m = (uint8_t)((uint32_t)margin & 0xFF);
    }
    const uint8_t ans[3] = {LW_MAC_LINK_CHECK, m, 1};
    lwEnqueueMacCmd(mote, sizeof(ans), ans);
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s: MOTE_MAC_LINK_CHECK_REQ", "lwParseMacCmd");
}

void newChannelAns(Mote *mote, uint8_t status) {
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s: NEW_CHANNEL_ANS status:0x%02x", "lwParseMacCmd", status);
    MoteRadio &r = mote->radio;
    uint8_t index = r.pending_newch_index;
    // Both status bits must be set for the channel to count as accepted. The index is reset after
    // a commit, so a repeated answer stops here.
    if ((status & 0x03) != 0x03 || index == REGION_NEWCH_NONE) {
        return;
    }
    // The index was set by us, but the record must never be written outside its tables.
    if (index >= REGION_DEVICE_CHANNELS || index / 16 >= REGION_MASK_BLOCKS) {
        dbgPrint(lwMacLog(), DBG_ERR, "%s: pending channel index %u out of range", "lwParseMacCmd",
                 index);
        r.pending_newch_index = REGION_NEWCH_NONE;
        return;
    }
    size_t word = index / 16;
    // Each mask word covers 16 channels: index 18 sets bit 2 of word 1.
    r.chan_mask[word] = (uint16_t)(r.chan_mask[word] | (1u << (index % 16)));
    r.channels[index].frequency = r.pending_newch_freq;
    r.channels[index].drRange = (uint8_t)r.pending_newch_dr_range;
    r.chan_plan_changed = 1;
    dbgPrint(lwMacLog(), DBG_INFO,
             "Update mote %016llx chanmask[%d] - %04x, Slave ID %d, freq %d, DrMin %d, DrMax %d",
             (unsigned long long)mote->dev_eui, (int)word, r.chan_mask[word], index,
             (int)r.pending_newch_freq, signed4(r.pending_newch_dr_range & 0x0F),
             signed4((r.pending_newch_dr_range >> 4) & 0x0F));
    r.pending_newch_index = REGION_NEWCH_NONE;
    storeMote(mote);
}

void deviceTime(const UplinkFrameRecord *frame, Mote *mote) {
    uint32_t seconds;
    uint32_t millis;
    // A nonzero gpsTime is in milliseconds and is preferred to the server clock.
    if (frame->gpsTime != 0) {
        seconds = (uint32_t)(frame->gpsTime / 1000);
        millis = (uint32_t)(frame->gpsTime % 1000);
    } else {
        // Both paths answer GPS time: UTC plus the leap seconds GPS does not have.
        int64_t now = lwNowUs();
        // Unix second 1700000000 becomes 1700000000 - 315964800 + 18 = 1384035218.
        seconds = (uint32_t)(now / 1000000 - LW_GPS_EPOCH_UNIX + LW_GPS_LEAP_SECONDS);
        millis = (uint32_t)((now % 1000000) / 1000);
    }
    uint8_t ans[6] = {LW_MAC_DEVICE_TIME};
    lwPut32(ans + 1, seconds);
    // The fraction is sent in 1/256 s steps: 500 ms gives 128, and 999 ms gives 255, which still
    // fits the byte.
    ans[5] = (uint8_t)((millis * 256) / 1000);
    lwEnqueueMacCmd(mote, sizeof(ans), ans);
}

} // namespace

void lwParseMacCmd(const UplinkFrameRecord *frame, Mote *mote, const uint8_t *bytes,
                   size_t length) {
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s: receive mac cmd", __func__);
    lwMacDump("mac-cmd", bytes, length);
    size_t i = 0;
    while (i < length) {
        uint8_t cid = bytes[i];
        int size = uplinkPayloadSize(cid);
        if (size < 0) {
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: unknow mac cmd %02x", __func__, cid);
            return;
        }
        // This check comes before any handler reads p, so p[0] and p[1] lie inside the buffer
        // whenever the size table promises them.
        if (i + 1 + (size_t)size > length) {
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: mac cmd %02x cut short, ignored", __func__, cid);
            return;
        }
        const uint8_t *p = bytes + i + 1;
        MoteRadio &r = mote->radio;
        switch (cid) {
        case LW_MAC_LINK_CHECK:
            linkCheck(frame, mote);
            break;
        case LW_MAC_LINK_ADR:
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: mote %016llx LINK_ADR_ANS status:0x%02x", __func__,
                     (unsigned long long)mote->dev_eui, p[0]);
            // All three acknowledgement bits are needed to commit mask, rate and power together. A
            // status of 0x06 lacks the mask bit and falls through to the refusal branch.
            if ((p[0] & 0x07) == 0x07) {
                regionLinkAdrCommit(&r);
                r.pending_answers = (uint8_t)(r.pending_answers & ~REGION_AWAIT_MASK);
                storeMote(mote);
            } else if (p[0] & 0x01) {
                // ChannelMaskACK alone (a device with ADR off keeps its rate): the mask holds.
                regionLinkAdrCommitMask(&r);
                r.pending_answers = (uint8_t)(r.pending_answers & ~REGION_AWAIT_MASK);
                storeMote(mote);
            } else if (awaited(&r, REGION_AWAIT_MASK)) {
                // Asked again only after a rejoin or a new configuration.
                r.pending_answers |= REGION_MASK_REFUSED;
                dbgPrint(lwMacLog(), DBG_ERR, "%s: mote %016llx refused the channel mask", __func__,
                         (unsigned long long)mote->dev_eui);
            }
            break;
        case LW_MAC_RX_PARAM_SETUP:
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: RX_PARAM_SETUP_ANS status:0x%02x", __func__, p[0]);
            // The device repeats this answer until it hears a downlink (LoRaWAN 1.0.2 §5.4):
            // only the answer to a request we sent may set the values we asked for.
            if (awaited(&r, REGION_AWAIT_RX_PARAM) && (p[0] & 0x07) == 0x07) {
                r.rx1_dr_offset = r.pending_rx1_dr_offset;
                r.rx2_datarate = (int8_t)r.pending_rx2_dr;
                r.rx2_frequency = r.pending_rx2_frequency;
            }
            storeMote(mote);
            break;
        case LW_MAC_DEV_STATUS:
            mote->battery = p[0];
            // The margin is a 6-bit signed number: 0x1F is 31, 0x20 is -32 and 0x3F is -1.
            mote->margin = (int8_t)((p[1] & 0x20) ? (int)(p[1] & 0x3F) - 64 : (int)(p[1] & 0x3F));
            // lwDevStatusReqCheck measures its interval from this answer, not from the request.
            mote->dev_status_time = (uint32_t)(lwNowUs() / 1000000);
            mote->dev_status_pending = 1;
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: DEV_STATUS_ANS status - margin %d bat %d",
                     __func__, mote->margin, mote->battery);
            break;
        case LW_MAC_NEW_CHANNEL:
            newChannelAns(mote, p[0]);
            break;
        case LW_MAC_RX_TIMING_SETUP:
            // This answer carries no status byte, so its arrival alone confirms the pending delay.
            if (awaited(&r, REGION_AWAIT_RX_TIMING)) {
                r.rx_delay = r.pending_rx_delay;
            }
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: RX_TIMING_SETUP_ANS", __func__);
            break;
        case LW_MAC_TX_PARAM_SETUP:
            if (awaited(&r, REGION_AWAIT_TX_PARAM)) {
                r.up_dwell = r.pending_up_dwell;
                r.down_dwell = r.pending_down_dwell;
                r.max_eirp = r.pending_max_eirp;
            }
            storeMote(mote);
            dbgPrint(lwMacLog(), DBG_DEBUG, "%s: TX_PARAM_SETUP_ANS", __func__);
            break;
        case LW_MAC_DEVICE_TIME:
            deviceTime(frame, mote);
            break;
        default:
            break;
        }
        // Step over the CID and its payload; even a command without payload advances by one, so
        // the loop ends.
        i += 1 + (size_t)size;
    }
}

// ---- generators ----

void lwDevStatusReqCheck(Mote *mote) {
    uint32_t interval = gLwMac.settings.statusInterval;
    if (interval == 0 || lwMacQueued(mote, LW_MAC_DEV_STATUS)) {
        return;
    }
    uint32_t now = (uint32_t)(lwNowUs() / 1000000);
    // A time of 0 means no answer is on record, so ask at once. With an interval of 3600 and an
    // answer at 1000, the next request is due at 4601.
    if (mote->dev_status_time == 0 || now - mote->dev_status_time > interval) {
        const uint8_t req[1] = {LW_MAC_DEV_STATUS};
        lwEnqueueMacCmd(mote, 1, req);
    }
}

void lwRxTimingSetupCheck(Mote *mote) {
    uint32_t delay = gLwMac.settings.region.receiveDelay1;
    if (mote->radio.rx_delay == delay || lwMacQueued(mote, LW_MAC_RX_TIMING_SETUP)) {
        return;
    }
    // The command carries whole seconds in four bits, so 5000000 µs is sent as 5.
    const uint8_t req[2] = {LW_MAC_RX_TIMING_SETUP, (uint8_t)((delay / 1000000) & 0x0F)};
    // The pending value is noted only when the ring took the request; otherwise a later answer
    // could confirm a delay that was never queued. The delay in force changes when the answer is
    // parsed.
    if (lwEnqueueMacCmd(mote, sizeof(req), req) > 0) {
        mote->radio.pending_rx_delay = delay;
        mote->radio.pending_answers |= REGION_AWAIT_RX_TIMING;
    }
}

void lwAdrReset(Mote *mote) {
    mote->snr_history.fill(-30.0f);
    mote->snr_index = 0;
    uint32_t value = 0;
    PhyParamRequest req = {PHY_DEF_TX_DR, 0, mote->radio.up_dwell, mote->radio.down_dwell};
    regionGetPhyParam(&value, &req);
    mote->radio.tx_dr = (uint8_t)value;
    // Only the attribute changes, so the power is looked up under the same dwell settings as the
    // data rate.
    req.attribute = PHY_DEF_TX_POWER;
    regionGetPhyParam(&value, &req);
    mote->radio.tx_power = (uint8_t)value;
}

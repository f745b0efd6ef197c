// Uplink intake: checks of every frame a gateway delivers, authentication (frame counter and
// MIC), and the 200 ms gathering of the copies of one transmission, keeping the best signal.
#include "nwksrv/nsUplinkInternal.h"

#include "core/dbg.h"
#include "core/module.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "store/store.h"

#include <climits>
#include <cmath>
#include <cstring>

// Takes frames from gateway events, checks size and major version, and splits them into data
// frames and join requests. A data frame is matched to its mote by DevAddr and must pass the
// counter and MIC checks; a join request is matched by DevEUI and its MIC is checked with the
// AppKey. Accepted copies are linked into a list on the mote, with best_frame pointing into the
// strongest one, and a timer started with the first copy hands the result to a handler. A valid
// join displaces a data uplink being gathered, but a data frame never displaces a join.
NsUplinkState gNsUplink = {};

void nsDataDownStepSet(NsDataDownFn step) {
    gNsUplink.dataDown = step;
}

void nsUplinkInstall() {
    nsMoteTimerHandlersSet(nsDeduplicateFrameTimerHandler, nsAppDownlinkWindowHandler,
                           gNs.txFallbackHandler);
    mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_UplinkRcv, nsEventUplinkRcvCB);
}

// One dB of SNR weighs as much as 12 dB of RSSI: SNR 5 with RSSI -100 gives -40, while SNR -10
// with the stronger RSSI -80 gives -200, so the first copy wins.
int32_t nsSignalQuality(const UplinkFrameRecord *frame) {
    float q = frame->snr * 12.0f + frame->rssi;
    // Gateway values are outside input: keep the conversion defined.
    if (!std::isfinite(q)) {
        // NaN and infinity rank below every finite reading, since those are limited to -1000000,
        // yet stay distinct from the INT32_MIN of a mote without copies.
        return INT32_MIN + 1;
    }
    if (q > 1e6f) {
        return 1000000;
    }
    if (q < -1e6f) {
        return -1000000;
    }
    return (int32_t)q;
}

bool nsKeyIsZero(const std::array<uint8_t, 16> &key) {
    for (uint8_t b : key) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

// best_frame points into one of the nodes freed here, so it must be cleared together with the list
// or it would dangle.
void nsReleaseCopies(Mote *mote) {
    NsFrameCopy *c = mote->copies;
    while (c) {
        NsFrameCopy *next = c->next;
        safe_free(c);
        c = next;
    }
    mote->copies = nullptr;
    mote->best_frame = nullptr;
    mote->best_sq = INT32_MIN;
}

// Stops the timers as well as freeing the data: one left registered would call its handler for a
// mote whose copies are gone.
void nsMoteUplinkRelease(Mote *mote) {
    evloopTimeoutUnregister(&mote->gather_timer);
    evloopTimeoutUnregister(&mote->app_gather_timer);
    evloopTimeoutUnregister(&mote->tx_fallback_timer);
    nsReleaseCopies(mote);
    lwDevnonceClear(mote);
    nsAppDownlinkClear(mote);
}

namespace {

size_t copyCount(const Mote *mote) {
    size_t n = 0;
    for (const NsFrameCopy *c = mote->copies; c; c = c->next) {
        n++;
    }
    return n;
}

// Pushes a copy at the head (newest first); null when the transmission has enough copies.
NsFrameCopy *pushCopy(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt,
                      const char *function) {
    // Bounds the memory one transmission can hold, however many gateways report it.
    if (copyCount(mote) >= NS_COPIES_MAX) {
        dbgPrint(nsLog(), DBG_DEBUG, "%s: mote %08x has %zu copies, copy dropped", function,
                 mote->dev_addr, NS_COPIES_MAX);
        return nullptr;
    }
    auto *c = static_cast<NsFrameCopy *>(safe_malloc(sizeof(NsFrameCopy)));
    memcpy(&c->frame, frame, sizeof(UplinkFrameRecord));
    // Kept so that parseDataFrame can recognise a later copy of this frame; joins store 0.
    c->fullFcnt = fullFcnt;
    c->next = mote->copies;
    mote->copies = c;
    return c;
}

// Stores a pointer into the list node, valid until nsReleaseCopies. The three fields describe the
// same copy and must change together.
void makeBest(Mote *mote, NsFrameCopy *c, int32_t q) {
    mote->best_frame = &c->frame;
    mote->best_sq = q;
    mote->best_gw = c->frame.gatewayEui;
}

// A running window is never extended.
void startWindow(Mote *mote, const char *name, EvloopCallback handler) {
    int sec = 0;
    int usec = 0;
    if (evloopTimeoutRemaining(&mote->gather_timer, &sec, &usec) == 0 && (sec > 0 || usec > 0)) {
        return;
    }
    // Reached when no time is left or the timer is not running. It is taken out before its fields
    // are overwritten, then registered afresh.
    evloopTimeoutUnregister(&mote->gather_timer);
    mote->gather_timer.name = name;
    mote->gather_timer.callback = handler;
    mote->gather_timer.context = mote;
    evloopTimeoutRegister(&mote->gather_timer, 0, (int)NS_GATHER_WINDOW_US);
}

// The mote must have a best_frame; callers test that first.
uint8_t bestMType(const Mote *mote) {
    return lwMhdrMType(mote->best_frame->payload[0]);
}

// Steps 5a-5c of the intake: frame counter and MIC of a data up.
int parseDataFrame(Mote *mote, const UplinkFrameRecord *frame, uint32_t *fullFcnt) {
    NsStatistics *st = nsStatistics();
    int fcntOk = lwCheckFcnt(mote, frame, fullFcnt);
    // A failed counter check rejects the frame only if the mote has a valid counter and checking
    // is enabled. Otherwise the MIC, computed with *fullFcnt, still decides.
    if (fcntOk != 0 && mote->valid_fcnt && !lwNetSettings()->disableFcntCheck) {
        dbgPrint(nsLog(), DBG_INFO, "%s: Replay Frame, FCntUp check failed", "__nsParseDataFrame");
        st->data_reject++;
        return -1;
    }
    // Another gateway's copy of the frame being gathered, byte for byte and with the same
    // counter: the MIC the first copy passed is this one's too.
    const UplinkFrameRecord *best = mote->best_frame;
    // Equal sizes come first because memcmp reads frame->size bytes of both. The full counters are
    // compared too, as only 16 bits are on air: 5 and 65541 look alike there, but the MIC covers
    // all 32 bits.
    if (best && best->size == frame->size &&
        nsFrameCopyOf(mote->best_frame)->fullFcnt == *fullFcnt &&
        memcmp(best->payload.data(), frame->payload.data(), frame->size) == 0) {
        return 0;
    }
    if (lwCheckMic(mote->nwks_key.data(), frame->payload.data(), frame->size, false, *fullFcnt) !=
        0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: data mic check failed", "__nsParseDataFrame");
        st->data_reject++;
        return -1;
    }
    return 0;
}

void parseDataUpFrame(const UplinkFrameRecord *frame) {
    uint32_t devaddr = 0;
    uint8_t fctrl = 0;
    uint16_t f16 = 0;
    if (lwFrameHeader(frame->payload.data(), frame->size, &devaddr, &fctrl, &f16) != 0) {
        return; // sizes were checked by the caller
    }
    // LoRaWAN 1.0.2 §4.3.1.6: the options sit between FHDR and the MIC.
    if (LW_OFF_FOPTS + (fctrl & LW_FCTRL_FOPTSLEN) + LW_MIC_SIZE > frame->size) {
        dbgPrint(nsLog(), DBG_ERR, "%s: FOpts run past the MIC, frame dropped",
                 "nsEventUplinkRcvCB");
        nsStatistics()->data_reject++;
        return;
    }
    Mote *mote = nsMoteFindByAddr(devaddr);
    if (!mote) {
        dbgPrint(nsLog(), DBG_DEBUG, "%s: Mote:%08x not found", "nsParseDataUpFrame", devaddr);
        nsStatistics()->data_reject++;
        return;
    }
    uint32_t full = 0;
    // The rejection is already logged and counted by parseDataFrame.
    if (parseDataFrame(mote, frame, &full) != 0) {
        return;
    }
    nsDeduplicateFrame(mote, frame, full);
}

} // namespace

void nsEventUplinkRcvCB(Event *event) {
    UplinkFrameRecord frame;
    // Computed before the null test so that the log line below can print it even without an event.
    size_t len = event ? event->DataLen : 0;
    if (!event || !event->Data || len < sizeof(frame)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: event of %zu bytes is no frame record", __func__, len);
        return;
    }
    // Copied into a local record, so the field reads below do not depend on the alignment of the
    // event's data.
    memcpy(&frame, event->Data, sizeof(frame));
    dbgPrint(nsLog(), DBG_DEBUG, "Enter %s, gwforward data len: %d, payload len: %d", __func__,
             (int)len, (int)frame.size);
    if (frame.size < LW_DATA_MIN_SIZE) {
        dbgPrint(nsLog(), DBG_ERR, "%s: rxpkt size too small", __func__);
        return;
    }
    // Later steps read up to frame.size bytes of payload, so this limit must be checked before any
    // of them runs.
    if (frame.size > frame.payload.size()) {
        dbgPrint(nsLog(), DBG_ERR, "%s: rxpkt size %d too large", __func__, (int)frame.size);
        return;
    }
    uint8_t mhdr = frame.payload[0];
    if (lwMhdrMajor(mhdr) != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: unsupported major:%u", __func__, lwMhdrMajor(mhdr));
        return;
    }
    uint8_t mtype = lwMhdrMType(mhdr);
    dbgPrint(nsLog(), DBG_DEBUG, "Receive uplink message type %d", mtype);
    if (mtype == LW_MTYPE_UNCONFIRMED_UP || mtype == LW_MTYPE_CONFIRMED_UP) {
        parseDataUpFrame(&frame);
    } else if (mtype == LW_MTYPE_JOIN_REQUEST) {
        // The exact size guarantees that the fixed offsets used for DevEUI (9) and DevNonce (17)
        // lie inside the frame.
        if (frame.size != LW_JOIN_REQUEST_SIZE) {
            dbgPrint(nsLog(), DBG_ERR, "%s: join request of %d bytes", __func__, (int)frame.size);
            return;
        }
        // DevEUI follows the MHDR byte and the 8-byte AppEUI, least significant byte first, so the
        // low half is at 9 and the high half at 13.
        uint64_t devEui = (uint64_t)lwGet32(frame.payload.data() + 9) |
                          (uint64_t)lwGet32(frame.payload.data() + 13) << 32;
        Mote *mote = nsMoteFindByEui(devEui);
        if (mote) {
            nsDeduplicateJoinFrame(mote, &frame);
        } else if (!nsParseJoinReq(&frame)) {
            dbgPrint(nsLog(), DBG_DEBUG, "%s: unknow mote : %016llx", "nsParseJoinReq",
                     (unsigned long long)devEui);
        }
    }
}

// Returns 0 when the copy was stored and -1 when it was dropped. The caller must have
// authenticated the frame, as neither counter nor MIC is verified here.
int nsDeduplicateFrame(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt) {
    int32_t q = nsSignalQuality(frame);
    if (mote->best_frame && bestMType(mote) == LW_MTYPE_JOIN_REQUEST) {
        dbgPrint(nsLog(), DBG_ERR, "%s : Join in progress ... Discard data frame", __func__);
        return -1;
    }
    if (!mote->copies) {
        // The list is empty here, so pushCopy stays under its limit and the result is used
        // untested; this relies on NS_COPIES_MAX being at least 1.
        NsFrameCopy *c = pushCopy(mote, frame, fullFcnt, __func__);
        makeBest(mote, c, q);
    } else {
        uint16_t fcnt = lwGet16(frame->payload.data() + LW_OFF_FCNT);
        uint16_t bestFcnt = lwGet16(mote->best_frame->payload.data() + LW_OFF_FCNT);
        // A different counter means another transmission. While the copies of counter 41 are held,
        // a frame with 42 is dropped rather than mixed in.
        if (fcnt != bestFcnt) {
            dbgPrint(nsLog(), DBG_DEBUG, "%s: mote %08x uplink too close to last time", __func__,
                     mote->dev_addr);
            return -1;
        }
        dbgPrint(nsLog(), DBG_DEBUG, "%s: Deduplicate FCnt: %d rx_sq: %d best_sq: %d", __func__,
                 fcnt, q, mote->best_sq);
        NsFrameCopy *c = pushCopy(mote, frame, fullFcnt, __func__);
        if (!c) {
            return -1;
        }
        // Once the transmission is handled, its RX1 slot holds the best copy's timestamp,
        // frequency and RF chain: a late copy must not move the answer to its gateway.
        bool handled = evloopTimeoutIsRegistered(&mote->app_gather_timer);
        // On equal quality the earlier copy stays best.
        if (!handled && q > mote->best_sq) {
            makeBest(mote, c, q);
        }
    }
    startWindow(mote, "nsGatherFrameTimer", nsDeduplicateFrameTimerHandler);
    return 0;
}

int nsDeduplicateJoinFrame(Mote *mote, const UplinkFrameRecord *frame) {
    NsStatistics *st = nsStatistics();
    // With an all-zero AppKey anyone could compute the MIC.
    if (nsKeyIsZero(mote->app_key)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: mote %016llx has no AppKey, join refused",
                 "__nsParseJoinReq", (unsigned long long)mote->dev_eui);
        st->join_reject++;
        return -1;
    }
    // Checked for each copy and before the mote's gathering state changes, so a join with a wrong
    // MIC cannot discard an uplink being gathered.
    if (lwCheckMic(mote->app_key.data(), frame->payload.data(), frame->size, true, 0) != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: join_req mic check failed", "__nsParseJoinReq");
        st->join_reject++;
        return -1;
    }
    int32_t q = nsSignalQuality(frame);
    if (mote->best_frame && bestMType(mote) != LW_MTYPE_JOIN_REQUEST) {
        dbgPrint(nsLog(), DBG_INFO, "%s : Join start now - Discard unprocessed uplink pkt",
                 __func__);
        // Clears best_frame too, so the join is taken as a first copy below.
        nsReleaseCopies(mote);
        // startWindow leaves a running window alone, so without this the join would be handed to
        // the data handler when the old window ends.
        evloopTimeoutUnregister(&mote->gather_timer);
        // The pre-empted uplink's application-downlink window must not answer it either.
        evloopTimeoutUnregister(&mote->app_gather_timer);
    }
    if (!mote->best_frame) {
        NsFrameCopy *c = pushCopy(mote, frame, 0, __func__);
        makeBest(mote, c, q);
    } else {
        uint16_t devnonce = lwGet16(frame->payload.data() + 17);
        uint16_t bestNonce = lwGet16(mote->best_frame->payload.data() + 17);
        // A join with another DevNonce is dropped while this one is gathered, but the result is 0,
        // unlike the -1 of the data path.
        if (devnonce != bestNonce) {
            dbgPrint(nsLog(), DBG_DEBUG, "%s: mote %08x uplink too close to last time", __func__,
                     mote->dev_addr);
            return 0;
        }
        dbgPrint(nsLog(), DBG_DEBUG, "%s: Deduplicate DevNonce: %d rx_sq: %d best_sq: %d", __func__,
                 devnonce, q, mote->best_sq);
        NsFrameCopy *c = pushCopy(mote, frame, 0, __func__);
        // c is null once the copy limit is reached; the best copy then stays as it is and the call
        // still returns 0.
        if (c && q > mote->best_sq) {
            makeBest(mote, c, q);
        }
    }
    // Uses the same gather_timer as data frames, so a mote gathers either a join or a data uplink
    // at one time; the handler set here tells which.
    startWindow(mote, "nsGatherJoinFrameTimer", nsDeduplicateJoinFrameTimerHandler);
    return 0;
}

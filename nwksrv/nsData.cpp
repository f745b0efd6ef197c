// Data uplink processing when the gather window closes: retransmissions, counters and
// statistics, ABP restarts, MAC commands, the hand-off to the application server and the
// application-downlink window.
#include "nwksrv/nsUplinkInternal.h"

#include "core/dbg.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "store/store.h"

#include <climits>

namespace {

constexpr uint16_t ABP_RESTART_FCNT_MAX = 49150; // beyond it a 0 is taken for a counter wrap

// Bucket 0 is the strongest signal, 5 the weakest. A limit itself falls into the weaker bucket:
// -75 gives 2, exactly -40 gives 1. Because the test is a negated "greater", a NaN ends in 5 and
// the index stays in range.
size_t rssiBucket(float rssi) {
    const float limits[] = {-40.0f, -60.0f, -80.0f, -100.0f, -120.0f};
    size_t i = 0;
    while (i < 5 && !(rssi > limits[i])) {
        i++;
    }
    return i;
}

// Same scheme as rssiBucket: 7.5 gives 0, exactly 0 gives 2, -20 gives 5.
size_t snrBucket(float snr) {
    const float limits[] = {5.0f, 0.0f, -5.0f, -10.0f, -15.0f};
    size_t i = 0;
    while (i < 5 && !(snr > limits[i])) {
        i++;
    }
    return i;
}

void countStatistics(Mote *mote, const UplinkRadioInfo &info) {
    NsStatistics *st = nsStatistics();
    mote->uplink_count++;
    // A negative or too large rate is left out of the rate histogram, while the frame still counts
    // everywhere else.
    if (info.dr >= 0 && (size_t)info.dr < NS_DR_BUCKETS) {
        mote->dr_histogram[(size_t)info.dr]++;
        st->dr_histogram[(size_t)info.dr]++;
    }
    size_t s = snrBucket(info.snr);
    size_t r = rssiBucket(info.rssi);
    mote->snr_histogram[s]++;
    st->snr_histogram[s]++;
    mote->rssi_histogram[r]++;
    st->rssi_histogram[r]++;
}

// Must run before fcnt_up takes the new value, since it compares the two. From 10 to 14 it adds 3,
// for frames 11, 12 and 13.
void countLost(Mote *mote, uint32_t n) {
    uint32_t u = mote->fcnt_up;
    if (!mote->valid_fcnt || n == u) {
        return;
    }
    if (u < n) {
        mote->lost += n - u - 1;
    } else {
        // Wrapped: the counter values strictly between u and n, modulo the counter width.
        uint32_t gap = n - u - 1;
        // With a 16-bit counter going from 65534 to 1 the subtraction wraps, and the mask leaves
        // 2: the frames 65535 and 0.
        mote->lost += mote->fcnt32 ? gap : (gap & 0xFFFF);
    }
}

// The step is installed with nsDataDownStepSet. Without one, nothing is sent from here, but the
// mote's changed counters are still stored.
void runDataDown(Mote *mote) {
    if (gNsUplink.dataDown) {
        gNsUplink.dataDown(mote);
    } else {
        dbUpdateMoteEntry(mote); // logs its own failure
    }
}

void startAppWindow(Mote *mote) {
    int sec = 0;
    int usec = 0;
    // A window that still has time left is kept, so further uplinks cannot push the answer back.
    if (evloopTimeoutRemaining(&mote->app_gather_timer, &sec, &usec) == 0 &&
        (sec > 0 || usec > 0)) {
        return;
    }
    uint32_t wait = NS_GATHER_WINDOW_US;
    // Half of the delay beyond one second is added to the window: 5000000 adds 2000000. The
    // condition keeps the subtraction from going below zero.
    if (mote->radio.rx_delay >= 1000001) {
        wait = (mote->radio.rx_delay - 1000000) / 2 + NS_GATHER_WINDOW_US;
    }
    evloopTimeoutUnregister(&mote->app_gather_timer);
    mote->app_gather_timer.name = "nsGatherAppDownlinkFrameTimer";
    mote->app_gather_timer.callback = nsAppDownlinkWindowHandler;
    mote->app_gather_timer.context = mote;
    evloopTimeoutRegister(&mote->app_gather_timer, (int)(wait / 1000000), (int)(wait % 1000000));
}

} // namespace

UplinkRadioInfo nsRecordUplinkInfo(const UplinkFrameRecord *frame) {
    UplinkRadioInfo info = {};
    info.dr = (int8_t)band_GetDataRateByPhyDr(frame->modulation, frame->dataRate, frame->bandwidth);
    info.modulation = frame->modulation;
    info.bandwidth = frame->bandwidth;
    info.datarate = frame->dataRate;
    info.frequency = frame->frequency;
    info.timestamp = frame->timestamp;
    info.rfChain = frame->rfChain;
    info.rssi = frame->rssi;
    info.snr = frame->snr;
    info.fport = NS_FPORT_NONE;
    // A size larger than the payload buffer is treated as 0, so no frame byte is read; the port
    // then stays NS_FPORT_NONE as for frames that are not data uplinks.
    size_t size = frame->size <= frame->payload.size() ? frame->size : 0;
    uint8_t mtype = size > 0 ? lwMhdrMType(frame->payload[0]) : 0;
    if ((mtype == LW_MTYPE_UNCONFIRMED_UP || mtype == LW_MTYPE_CONFIRMED_UP) &&
        size >= LW_DATA_MIN_SIZE) {
        uint8_t fctrl = frame->payload[LW_OFF_FCTRL];
        info.fport = (uint8_t)lwFramePort(frame->payload.data(), size);
        info.adr = (fctrl & LW_FCTRL_ADR) ? 1 : 0;
        info.adrAckReq = (fctrl & LW_FCTRL_ADRACKREQ) ? 1 : 0;
        info.confirmed = mtype == LW_MTYPE_CONFIRMED_UP ? 1 : 0;
    }
    return info;
}

// A frame carries its MAC commands either in FOpts or, on port 0, as encrypted payload. Both ways
// end in lwParseMacCmd.
void nsParseMacCommand(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt) {
    const uint8_t *phy = frame->payload.data();
    size_t size = frame->size;
    int port = lwFramePort(phy, size);
    if (port != 0) {
        size_t len = 0;
        const uint8_t *fopts = lwFrameFOpts(phy, size, &len);
        if (fopts && len > 0) {
            dbgPrint(nsLog(), DBG_DEBUG, "%s: MAC commands in FOpts", __func__);
            lwParseMacCmd(frame, mote, fopts, len);
        }
        return;
    }
    dbgPrint(nsLog(), DBG_DEBUG, "%s: MAC commands encrypted on port 0", __func__);
    size_t len = lwFramePayloadSize(phy, size);
    const uint8_t *payload = lwFramePayload(phy, size);
    // The upper bound matches the size of plain below.
    if (!payload || len == 0 || len > LW_PHY_MAX) {
        return;
    }
    uint8_t plain[LW_PHY_MAX];
    // LoRaWAN encrypts by XOR with a keystream, so the same call decrypts. The keystream depends
    // on the full 32-bit counter; the 16 bits sent in the frame would give garbage after the first
    // wrap.
    lwPayloadEncrypt(mote->nwks_key.data(), payload, len, lwGet32(phy + LW_OFF_DEVADDR), LW_DIR_UP,
                     fullFcnt, plain);
    lwParseMacCmd(frame, mote, plain, len);
}

// Runs when the gather window closes and works on the best copy. A late copy is only kept, a
// repeat is answered at once, and a new frame is counted, parsed, forwarded and then answered by
// nsAppDownlinkWindowHandler.
void nsDeduplicateFrameTimerHandler(void *context) {
    auto *mote = static_cast<Mote *>(context);
    if (!mote->best_frame) {
        dbgPrint(nsLog(), DBG_ERR, "%s : rx_pkt is NULL", __func__);
        return;
    }
    UplinkFrameRecord *best = mote->best_frame;
    uint32_t full = nsFrameCopyOf(best)->fullFcnt;
    dbgPrint(nsLog(), DBG_DEBUG, "%s: Mote Devaddr: 0x%08x FCnt: %d Best signal quality: %d",
             __func__, mote->dev_addr, (int)lwGet16(best->payload.data() + LW_OFF_FCNT),
             mote->best_sq);
    // Late copies of a transmission whose application-downlink window is open: that window
    // answers it once; these copies are only kept with it.
    if (evloopTimeoutIsRegistered(&mote->app_gather_timer)) {
        dbgPrint(nsLog(), DBG_DEBUG, "%s: late copy of FCnt %u, already answered", __func__,
                 (unsigned)full);
        // The lowest value lets the first copy of the next transmission win the quality
        // comparison.
        mote->best_sq = INT32_MIN;
        return;
    }
    evloopTimeoutUnregister(&mote->tx_fallback_timer);
    mote->tx_pending = 0;
    // Set before the repeat test, so a repeated uplink is also answered with the radio values of
    // its latest reception.
    mote->last_uplink = nsRecordUplinkInfo(best);

    const LwNetSettings *s = lwNetSettings();
    // A counter of 0 is excluded because fcnt_up is also 0 before the first uplink, and that frame
    // must not pass for a repeat.
    if (!s->disableFcntCheck && mote->valid_fcnt && mote->fcnt_up != 0 && mote->fcnt_up == full) {
        // The device repeats its uplink: it missed our answer.
        runDataDown(mote);
        nsReleaseCopies(mote);
        return;
    }
    NsStatistics *st = nsStatistics();
    st->uplink_nb++;
    nsRateHistoryAdd(&mote->uplink_rate, 1);
    nsRateHistoryAdd(&st->uplink_rate, 1);
    uint16_t f16 = lwGet16(best->payload.data() + LW_OFF_FCNT);
    // An ABP mote at 1200 that sends 0 has restarted; at 60000 the same 0 is a wrap. OTAA motes
    // never match.
    bool restarted = f16 == 0 && (mote->fcnt_up & 0xFFFF) <= ABP_RESTART_FCNT_MAX &&
                     mote->activation == MOTE_ABP;
    // A restarted device counts from 0 again: nothing between the old count and 0 was lost.
    if (!restarted) {
        countLost(mote, full);
    }
    countStatistics(mote, mote->last_uplink);

    if (restarted) {
        dbgPrint(nsLog(), DBG_INFO, "%s: ABP mote %08x restarted, session counters reset", __func__,
                 mote->dev_addr);
        regionMoteDefaults(&mote->radio);
        lwAdrReset(mote);
        mote->fcnt_down = 1;
        mote->fcnt_up = 0;
    }
    // Follows countLost and the reset above, which both depend on the old value.
    mote->fcnt_up = full;
    mote->last_seen = (uint32_t)(lwNowUs() / 1000000);

    // MAC commands are handled before the window opens, so that runDataDown at its end sees their
    // effect on the mote.
    nsParseMacCommand(mote, best, full);
    nsForwardAppPayload(mote, best, mote->last_uplink.dr, mote->last_uplink.join);
    startAppWindow(mote);
    // The copies are not released here: nsAppDownlinkWindowHandler needs best_frame and releases
    // them after answering.
    mote->best_sq = INT32_MIN;
}

void nsAppDownlinkWindowHandler(void *context) {
    auto *mote = static_cast<Mote *>(context);
    if (!mote->best_frame) {
        dbgPrint(nsLog(), DBG_ERR, "%s : no uplink to answer", __func__);
        return;
    }
    // The answer comes first, because releasing the copies ends the use of best_frame.
    runDataDown(mote);
    nsReleaseCopies(mote);
    // A late copy may have opened a gather window that outlasts this one: its copies are
    // answered now, and a running window would cut short the next transmission's.
    evloopTimeoutUnregister(&mote->gather_timer);
}

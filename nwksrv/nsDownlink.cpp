// Downlink scheduling: the downlink step after an uplink, class A and class C transmissions,
// the application-downlink queue and the tx fallback timer.
#include "nwksrv/nsDownlink.h"

#include "core/dbg.h"
#include "core/module.h"
#include "lorawan/lwAdr.h"
#include "lorawan/lwMac.h"
#include "records/appRecords.h"
#include "nwksrv/nsInternal.h"
#include "store/store.h"

#include <cstring>

namespace {

// Decides what goes down to a mote and when, and raises built frames as events. After an uplink,
// nsProcessDataDown fills the MAC queue and schedules the answer; an application request is queued
// on the mote and, for an idle class C device, sent at once. Both scheduling paths pick a slot,
// ask the journal for permission, build the frame and end in nsSendDownlink. That sets tx_pending
// and starts a timer; when it fires, nsMoteTxFallback clears the flag and serves a class C queue
// that still holds data.
bool macQueueEmpty(const Mote *mote) {
    return lwMacQueueBytes(mote) == 0;
}

// A command of length 0, or longer than its own buffer, is left out, so lwEnqueueMacCmd gets a
// length that lies within cmd.bytes.
void enqueue(Mote *mote, const MacCommand &cmd) {
    if (cmd.length > 0 && cmd.length <= cmd.bytes.size()) {
        lwEnqueueMacCmd(mote, cmd.length, cmd.bytes.data());
    }
}

} // namespace

// The setup steps run in order of priority, each on an empty MAC queue. Once a step leaves bytes
// there, the later ones and lwADR wait for another uplink: a queued TxParamSetup skips the four
// steps after it.
void nsProcessDataDown(Mote *mote) {
    const LwNetSettings *s = lwNetSettings();
    MacCommand cmd = {};
    if (macQueueEmpty(mote) && regionTxParamSetup(&mote->radio, &s->region, &cmd)) {
        enqueue(mote, cmd);
    }
    if (macQueueEmpty(mote)) {
        lwRxParamSetup(mote);
    }
    if (macQueueEmpty(mote)) {
        lwRxTimingSetupCheck(mote);
    }
    if (macQueueEmpty(mote) && channel_sync(&mote->radio, &cmd)) {
        enqueue(mote, cmd);
    }
    if (macQueueEmpty(mote)) {
        lwMaskSync(mote); // fixed grids: the band's channel mask, with or without ADR
    }
    const UplinkRadioInfo &up = mote->last_uplink;
    // A changed channel plan enters this branch even when the device did not set its ADR bit.
    if (s->adrEnable && (up.adr || mote->radio.chan_plan_changed)) {
        dbgPrint(nsLog(), DBG_DEBUG, "%s: ADR bit is set, record snr history then process ADR Req",
                 __func__);
        mote->snr_history[mote->snr_index % mote->snr_history.size()] = up.snr;
        mote->snr_index = (uint8_t)((mote->snr_index + 1) % mote->snr_history.size());
        // The SNR above is recorded even with commands waiting, so the history has no gap.
        if (macQueueEmpty(mote)) {
            lwADR(mote, up.dr, up.modulation, up.bandwidth, up.datarate);
        }
    } else if (up.dr >= 0) {
        mote->radio.tx_dr = (uint8_t)up.dr;
    }
    lwDevStatusReqCheck(mote);
    nsMoteSheduleClassATx(mote);
    // Stored last, so that the fcnt_down advanced by nsSendDownlink is saved too; the class A path
    // does not store the mote itself.
    dbUpdateMoteEntry(mote); // logs its own failure
}

void nsMoteSheduleClassATx(Mote *mote) {
    TxSlotConfig slot = {};
    if (GetTxConfig(&slot, &mote->radio, &mote->last_uplink, TX_SLOT_RX1) != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s : GetTxConfig ERROR", __func__);
        return;
    }
    if (!dbJournalDownlinkAllowed(mote)) {
        return; // its counter is not reserved on flash yet: a power cut could make it repeat
    }
    DownlinkTxRequest request;
    memset(&request, 0, sizeof(request));
    if (lwDataDownComplete(mote, &request, &slot, &mote->last_uplink) == 1) {
        nsSendDownlink(mote, &request);
    }
}

void nsMoteSheduleClassCTx(Mote *mote) {
    // No uplink to answer: sent at once, on RF chain 0, without ACK.
    UplinkRadioInfo none = {};
    TxSlotConfig slot = {};
    if (GetTxConfig(&slot, &mote->radio, &none, TX_SLOT_CLASS_C) != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s : GetTxConfig ERROR", __func__);
        return;
    }
    if (!dbJournalDownlinkAllowed(mote)) {
        // Tried again by the fallback timer once the reservation is on flash.
        mote->tx_pending = 1;
        mote->tx_fallback_timer.name = "shedule tx fallback timer";
        mote->tx_fallback_timer.callback = nsMoteTxFallback;
        mote->tx_fallback_timer.context = mote;
        // While the journal refuses and data is queued, this repeats after 2 seconds, because
        // nsMoteTxFallback calls this function again.
        evloopTimeoutRegister(&mote->tx_fallback_timer, NS_TX_FALLBACK_SEC, 0);
        return;
    }
    DownlinkTxRequest request;
    memset(&request, 0, sizeof(request));
    if (lwDataDownComplete(mote, &request, &slot, &none) == 1) {
        nsSendDownlink(mote, &request);
        dbUpdateMoteEntry(mote);
    }
}

void nsSendDownlink(Mote *mote, const DownlinkTxRequest *request) {
    NsStatistics *st = nsStatistics();
    st->downlink_nb++;
    mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_Downlink, request,
                  sizeof(*request));
    mote->tx_pending = 1;
    // Dropped first so that a second downlink restarts the full 2 seconds instead of keeping the
    // earlier expiry.
    evloopTimeoutUnregister(&mote->tx_fallback_timer);
    mote->tx_fallback_timer.name = "shedule tx fallback timer";
    mote->tx_fallback_timer.callback = nsMoteTxFallback;
    mote->tx_fallback_timer.context = mote;
    evloopTimeoutRegister(&mote->tx_fallback_timer, NS_TX_FALLBACK_SEC, 0);
    // Advanced after the event was created from the request built with the old value. With 16-bit
    // counting 65535 becomes 65536 and is masked to 0.
    mote->fcnt_down++;
    if (!mote->fcnt32) {
        mote->fcnt_down &= 0xFFFF;
    }
    mote->downlink_count++;
    nsRateHistoryAdd(&mote->downlink_rate, 1);
    nsRateHistoryAdd(&st->downlink_rate, 1);
}

void nsEventAppDownlinkRcvCB(Event *event) {
    AppDownlinkRequest req;
    if (!event || !event->Data || event->DataLen < sizeof(req)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: event of %zu bytes is no downlink request", __func__,
                 event ? event->DataLen : (size_t)0);
        return;
    }
    memcpy(&req, event->Data, sizeof(req));
    Mote *mote = req.mote;
    if (!mote) {
        dbgPrint(nsLog(), DBG_INFO, "%s: unknow mote, ignore app downlink request ", __func__);
        return;
    }
    if (req.payloadSize > req.payload.size()) {
        dbgPrint(nsLog(), DBG_ERR, "%s: payload size %u larger than the request, dropped", __func__,
                 (unsigned)req.payloadSize);
        return;
    }
    dbgPrint(nsLog(), DBG_DEBUG, "%s: devEui: %016llX fPort: %d - confirm : %s data_size : %d",
             __func__, (unsigned long long)mote->dev_eui, req.fport,
             req.confirmed ? "true" : "false", (int)req.payloadSize);
    // With 129 requests waiting the new one is dropped and the older ones stay; a class C mote
    // still goes on to the sending check below.
    if (mote->dl_count < NS_APP_DOWNLINK_QUEUE_MAX) {
        auto *copy = static_cast<AppDownlinkRequest *>(safe_malloc(sizeof(AppDownlinkRequest)));
        memcpy(copy, &req, sizeof(req));
        copy->next = nullptr;
        copy->pprev = nullptr;
        nsAppDownlinkAppend(mote, copy);
    } else {
        dbgPrint(nsLog(), DBG_ERR, "Device downlink Queue is FULL, drop dl message");
    }
    if (mote->Class != MOTE_CLASS_C) {
        return; // waits for the next uplink
    }
    if (mote->best_frame) {
        return; // goes out in the RX1 answer of the uplink being processed
    }
    // With tx_pending set the request stays queued, and nsMoteTxFallback takes it up when the
    // timer fires.
    if (!mote->tx_pending) {
        nsMoteSheduleClassCTx(mote);
    } else {
        dbgPrint(nsLog(), DBG_DEBUG, "%s : mote SheduleTxFallback", "nsParseAppDownlink");
    }
}

void nsMoteTxFallback(void *context) {
    auto *mote = static_cast<Mote *>(context);
    mote->tx_pending = 0;
    if (mote->Class == MOTE_CLASS_C && nsAppDownlinkHeadSize(mote) > 0) {
        nsMoteSheduleClassCTx(mote);
    }
}

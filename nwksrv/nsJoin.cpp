// Join procedure when the join gather window closes (LoRaWAN 1.0.2 §6.2): DevNonce check,
// DevAddr allocation, session reset, the join accept in the RX1 join slot and the news for
// the application; and the automatic addition of unknown devices.
#include "nwksrv/nsUplinkInternal.h"

#include "core/dbg.h"
#include "core/module.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsProvision.h"
#include "store/store.h"

#include <cstring>
#include <ctime>

namespace {

// The accept must reach the gateway this long before RX1 opens.
constexpr int64_t kJoinSendMarginUs = 500000;

int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A join accept waiting for the join's record to reach flash.
struct NsPendingJoin {
    Mote *mote;
    DownlinkTxRequest request;
    std::array<uint8_t, 16> nwksKey; // of the session the accept announces
    int64_t deadlineUs;              // monotonic: after it the accept would miss RX1
};

// The device is answered only with a session that a power cut cannot take back; a join that
// is not answered is retried by the device.
void joinRecorded(void *context, int ok) {
    auto *p = static_cast<NsPendingJoin *>(context);
    const char *why = nullptr;
    if (!ok) {
        why = "its record could not be written to flash";
    } else if (monotonicUs() > p->deadlineUs) {
        why = "its record reached flash too late for RX1";
    } else if (p->mote->nwks_key != p->nwksKey) {
        why = "a later join replaced it";
    }
    if (why) {
        dbgPrint(nsLog(), DBG_ERR, "%s: join of mote %016llx not answered: %s",
                 "nsDeduplicateJoinFrameTimerHandler", (unsigned long long)p->mote->dev_eui, why);
        nsStatistics()->join_reject++;
    } else {
        mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_Downlink, &p->request,
                      sizeof(p->request));
    }
    safe_free(p);
}

// Next free OTAA address: the counter wraps within 25 bits, skips the "no address" value and
// addresses already in use.
int allocateDevAddr(Mote *mote) {
    uint32_t netid = (uint32_t)lwNetSettings()->networkId << 25;
    uint32_t counter = nsNwkAddrCounterGet();
    for (uint32_t tries = 0; tries <= NS_DEVADDR_NONE; tries++) {
        counter = (counter + 1) & NS_DEVADDR_NONE;
        if (counter == NS_DEVADDR_NONE) {
            continue;
        }
        uint32_t addr = netid | counter;
        if (!nsMoteFindByAddr(addr) && !nsBatchHoldsAddr(addr)) {
            nsNwkAddrCounterSet(counter);
            mote->dev_addr = addr;
            return 0;
        }
    }
    dbgPrint(nsLog(), DBG_ERR, "%s: no free device address", "nsDeduplicateJoinFrameTimerHandler");
    return -1;
}

} // namespace

void nsDeduplicateJoinFrameTimerHandler(void *context) {
    auto *mote = static_cast<Mote *>(context);
    UplinkFrameRecord *best = mote->best_frame;
    if (!best || lwMhdrMType(best->payload[0]) != LW_MTYPE_JOIN_REQUEST) {
        dbgPrint(nsLog(), DBG_ERR, "%s : rx_pkt is NULL", __func__);
        return;
    }
    NsStatistics *st = nsStatistics();
    uint16_t devnonce = lwGet16(best->payload.data() + 17);
    if (lwCheckDevnonce(mote, devnonce) != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: devNonce check failed ", __func__);
        st->join_reject++;
        nsReleaseCopies(mote);
        return;
    }
    dbgPrint(nsLog(), DBG_INFO, "%s: Permitted to join, Join-DevNonce:%04x ", __func__, devnonce);

    UplinkRadioInfo info = nsRecordUplinkInfo(best);
    info.join = 1;
    // The device answers a join in the plan's default receive parameters (RX1 DR offset 0).
    MoteRadio joinRadio = mote->radio;
    regionMoteDefaults(&joinRadio);
    TxSlotConfig slot = {};
    if (GetTxConfig(&slot, &joinRadio, &info, TX_SLOT_RX1) != 0 || slot.frequency == 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: no RX1 join slot for mote %016llx, nothing sent", __func__,
                 (unsigned long long)mote->dev_eui);
        st->join_reject++;
        nsReleaseCopies(mote);
        return;
    }

    mote->last_uplink = info;
    regionMoteDefaults(&mote->radio);
    lwAdrReset(mote);
    mote->fcnt_down = 1;
    mote->fcnt_up = 0;
    lwJoinSetRxParams(mote);
    st->join_nb++;
    if ((mote->dev_addr & NS_DEVADDR_NONE) == NS_DEVADDR_NONE && allocateDevAddr(mote) != 0) {
        nsReleaseCopies(mote);
        return;
    }
    nsMoteIndexByAddr(mote);
    dbgPrint(nsLog(), DBG_INFO, "Mote %016llx Joined addr %08x", (unsigned long long)mote->dev_eui,
             mote->dev_addr);

    DownlinkTxRequest request;
    memset(&request, 0, sizeof(request));
    int built = lwJoinAccept(devnonce, mote, &request, &slot, &info);
    mote->last_seen = (uint32_t)(lwNowUs() / 1000000);
    NsPendingJoin *pending = nullptr;
    int recorded = 0;
    if (built == 0) {
        pending = static_cast<NsPendingJoin *>(safe_malloc(sizeof(NsPendingJoin)));
        pending->mote = mote;
        pending->request = request;
        pending->nwksKey = mote->nwks_key;
        pending->deadlineUs =
            monotonicUs() + (int64_t)slot.delay - (int64_t)NS_GATHER_WINDOW_US - kJoinSendMarginUs;
        recorded = dbJournalJoin(mote, devnonce, joinRecorded, pending);
    }
    dbUpdateMoteEntry(mote); // logs its own failure
    if (built == 0) {
        if (recorded <= 0) { // no journal kept: at once; journal unusable: not at all
            joinRecorded(pending, recorded == 0);
        }
        nsForwardAppPayload(mote, best, info.dr, 1);
    }
    nsReleaseCopies(mote);
}

Mote *nsParseJoinReq(const UplinkFrameRecord *frame) {
    const uint8_t *phy = frame->payload.data();
    uint64_t appEui = (uint64_t)lwGet32(phy + 1) | (uint64_t)lwGet32(phy + 5) << 32;
    uint64_t devEui = (uint64_t)lwGet32(phy + 9) | (uint64_t)lwGet32(phy + 13) << 32;
    Application *app = nsAppFindByEui(appEui);
    if (!app || !app->auto_add) {
        return nullptr;
    }
    if (nsBatchHoldsEui(devEui)) {
        return nullptr; // a provisioning batch creates it in a moment; the device joins again
    }
    if (nsKeyIsZero(app->app_key)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: APP %016llx has no AppKey, no automatic addition", __func__,
                 (unsigned long long)appEui);
        return nullptr;
    }
    auto *mote = static_cast<Mote *>(safe_malloc(sizeof(Mote)));
    memset(mote, 0, sizeof(Mote));
    nsMoteInit(mote);
    mote->dev_eui = devEui;
    mote->app_key = app->app_key;
    if (nsDeduplicateJoinFrame(mote, frame) != 0) {
        nsMoteUplinkRelease(mote);
        safe_free(mote);
        return nullptr;
    }
    nsMoteAdd(mote);
    dbgPrint(nsLog(), DBG_INFO, "%s: Auto add Mote %016llx to APP %016llx", __func__,
             (unsigned long long)devEui, (unsigned long long)appEui);
    mote->application = app;
    // A row may remain from an earlier addition: the store's UPDATE falls back to INSERT.
    mote->stored = 1;

    NsProvisionRecord record = {};
    record.dev_addr = NS_DEVADDR_NONE;
    record.app_id = app->id;
    record.dev_eui = devEui;
    record.otaa = 1;
    record.app_key = app->app_key;
    record.Class = MOTE_CLASS_A;
    uciDeviceAdd(&record);
    uciDeviceCommit();
    return mote;
}

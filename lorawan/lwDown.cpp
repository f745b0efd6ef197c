// Completion of a data downlink for a transmit slot (LoRaWAN 1.0.2 §4): MAC commands in FOpts
// or on FPort 0, the application payload, FCtrl, MIC; and the mote's application downlink
// queue.
#include "lorawan/lwMacInternal.h"

#include "core/dbg.h"
#include "lorawan/lorawan.h"
#include "records/appRecords.h"

#include <cstring>

// Returns 0 both for an empty queue and for a head request without payload, so the FPending test
// below treats the two alike.
uint16_t nsAppDownlinkHeadSize(const Mote *mote) {
    return mote->dl_head ? mote->dl_head->payloadSize : 0;
}

// Unlinks the oldest request and hands it to the caller, who must free it. Both link fields are
// cleared so that it no longer refers to the queue.
AppDownlinkRequest *nsAppDownlinkPop(Mote *mote) {
    AppDownlinkRequest *head = mote->dl_head;
    if (!head) {
        return nullptr;
    }
    mote->dl_head = head->next;
    if (head->next) {
        head->next->pprev = &mote->dl_head;
    } else {
        // dl_tail holds the address of the pointer the next append fills. Once the queue is empty
        // that must be dl_head again, or the append would write into the removed request.
        mote->dl_tail = &mote->dl_head;
    }
    head->next = nullptr;
    head->pprev = nullptr;
    if (mote->dl_count > 0) {
        mote->dl_count--;
    }
    return head;
}

void nsAppDownlinkAppend(Mote *mote, AppDownlinkRequest *request) {
    if (!mote->dl_tail) {
        mote->dl_tail = &mote->dl_head;
    }
    request->next = nullptr;
    // pprev records the pointer that leads to this request: dl_head for the first one, otherwise
    // the predecessor's next field.
    request->pprev = mote->dl_tail;
    *mote->dl_tail = request;
    mote->dl_tail = &request->next;
    mote->dl_count++;
}

void nsAppDownlinkClear(Mote *mote) {
    while (AppDownlinkRequest *r = nsAppDownlinkPop(mote)) {
        safe_free(r);
    }
}

namespace {

uint32_t maxPayload(const Mote *mote, const TxSlotConfig *slot) {
    uint32_t m = 0;
    PhyParamRequest req = {PHY_MAX_PAYLOAD, (uint8_t)slot->dr, mote->radio.up_dwell,
                           mote->radio.down_dwell};
    regionGetPhyParam(&m, &req);
    return m;
}

} // namespace

// Builds the whole frame in the request buffer and returns 1, or returns 0 when there is nothing
// to send or it does not fit. The downlink counter is read here but not advanced.
int lwDataDownComplete(Mote *mote, DownlinkTxRequest *request, const TxSlotConfig *slot,
                       const UplinkRadioInfo *uplink) {
    uint8_t mac[LW_MAC_LIST_MAX];
    size_t n = 0;
    lwDequeueMacCmds(mote, mac, &n);

    uint8_t *msg = request->payload.data();
    uint8_t mtype = LW_MTYPE_UNCONFIRMED_DOWN;
    size_t foptsLen = 0;
    int port = -1;
    const uint8_t *plain = nullptr;
    size_t plainLen = 0;
    AppDownlinkRequest *taken = nullptr;
    const uint8_t *key = mote->apps_key.data();

    // FOptsLen has four bits, so at most 15 bytes of commands fit in the header.
    if (n < 16) {
        uint32_t m = maxPayload(mote, slot);
        foptsLen = n;
        for (;;) {
            AppDownlinkRequest *head = mote->dl_head;
            if (!head) {
                break;
            }
            // A stated size larger than the payload buffer counts as 0, which keeps the later read
            // inside the buffer.
            uint32_t s = head->payloadSize <= head->payload.size() ? head->payloadSize : 0;
            // With a limit m of 51 and 5 command bytes, a 40-byte payload is taken, while a
            // 50-byte one stays queued and the commands go alone. A 60-byte payload can never fit
            // this rate: in RX1 it is dropped and the next request tried, in another slot it is
            // left queued.
            if (s <= m || slot->slot != TX_SLOT_RX1) {
                if (s + n <= m) {
                    taken = nsAppDownlinkPop(mote);
                    port = taken->fport;
                    // plain points into the popped request, so that request must stay allocated
                    // until its payload has been encrypted.
                    plain = taken->payload.data();
                    plainLen = s;
                    if (taken->confirmed) {
                        mtype = LW_MTYPE_CONFIRMED_DOWN;
                    }
                }
                break;
            }
            dbgPrint(lwMacLog(), DBG_ERR, "%s - Application DataSize %d > MaxPayload %d, drop it",
                     __func__, (int)s, (int)m);
            safe_free(nsAppDownlinkPop(mote));
        }
    } else {
        // Too long for FOpts: the commands travel encrypted with NwkSKey on port 0.
        port = 0;
        plain = mac;
        plainLen = n;
        key = mote->nwks_key.data();
    }

    // A confirmed uplink or an ADRACKReq still gets a frame without commands or payload, because
    // the header alone answers it.
    if (foptsLen == 0 && port < 0 && !uplink->confirmed && !uplink->adrAckReq) {
        return 0;
    }
    // The 8 covers MHDR, DevAddr, FCtrl and FCnt. Three option bytes and a 10-byte payload give
    // 8+3+1+10 = 22, and 26 with the MIC.
    size_t length = 8 + foptsLen + (port >= 0 ? 1 + plainLen : 0);
    if (length + LW_MIC_SIZE > request->payload.size()) {
        dbgPrint(lwMacLog(), DBG_ERR, "%s: downlink of %zu bytes too long", __func__, length);
        if (taken) {
            safe_free(taken);
        }
        return 0;
    }

    uint8_t fctrl = (uint8_t)foptsLen;
    if (gLwMac.settings.adrEnable) {
        fctrl |= LW_FCTRL_ADR;
    }
    if (uplink->confirmed) {
        fctrl |= LW_FCTRL_ACK;
    }
    // The request being sent has already left the queue, so this looks at what still waits behind
    // it.
    if (nsAppDownlinkHeadSize(mote) > 0) {
        fctrl |= LW_FCTRL_FPENDING;
    }
    uint8_t *p = msg;
    p = lwPut8(p, (uint32_t)mtype << 5);
    p = lwPut32(p, mote->dev_addr);
    p = lwPut8(p, fctrl);
    // Only the low 16 bits travel, while encryption and MIC below use the full counter, so the
    // device must hold the same upper bits.
    p = lwPut16(p, mote->fcnt_down & 0xFFFF);
    memcpy(p, mac, foptsLen);
    p += foptsLen;
    if (port >= 0) {
        p = lwPut8(p, (uint32_t)port);
        lwPayloadEncrypt(key, plain, plainLen, mote->dev_addr, LW_DIR_DOWN, mote->fcnt_down, p);
        p += plainLen;
    }
    if (taken) {
        if (taken->confirmed) {
            mote->dl_ack_tag = taken->tag; // returned with the device's ACK
        }
        safe_free(taken);
    }
    // The MIC covers the encrypted payload, so it has to be computed after encryption; it is
    // written directly behind the bytes it covers.
    lwComputeMic(mote->nwks_key.data(), msg, length, mote->dev_addr, LW_DIR_DOWN, mote->fcnt_down,
                 msg + length);

    request->size = (uint16_t)(length + LW_MIC_SIZE);
    lwTxRequestRadioFill(request, slot, uplink, mote->best_gw);
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s: Tx-DataDown DevAddr:0x%08x, Size: %d, FCnt: %d", __func__,
             mote->dev_addr, (int)request->size, (int)mote->fcnt_down);
    return 1;
}

void lwTxRequestRadioFill(DownlinkTxRequest *request, const TxSlotConfig *slot,
                          const UplinkRadioInfo *uplink, uint64_t gatewayEui) {
    request->frequency = slot->frequency;
    // A slot delay of 0 marks the request as untimed; otherwise the send time is the uplink's own
    // timestamp plus the delay.
    request->timed = slot->delay != 0 ? 1 : 0;
    request->timestamp = uplink->timestamp + slot->delay;
    request->rfChain = uplink->rfChain;
    request->power = (int8_t)gLwMac.settings.dlPwr;
    request->modulation = slot->modulation;
    request->bandwidth = slot->bandwidth;
    request->dataRate = slot->datarate;
    request->codingRate = GW_CR_4_5;
    // LoRaWAN downlinks use inverted polarity, so devices hear gateways and not each other.
    request->polarityInverted = 1;
    request->preamble = 8;
    request->noCrc = 0;
    request->noHeader = 0;
    request->gatewayEui = gatewayEui;
}

// Adaptive data rate (LoRaWAN 1.0.2 §5.2 LinkADRReq) and RXParamSetupReq (§5.4), and the MAC
// layer's start-up.
#include "lorawan/lwAdr.h"

#include "core/dbg.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMacInternal.h"

#include <algorithm>
#include <cmath>

float lwDemodFloor(uint32_t datarate) {
    switch (datarate) {
    case GW_DR_SF7:
        return -7.5f;
    case GW_DR_SF8:
        return -10.0f;
    case GW_DR_SF9:
        return -12.5f;
    case GW_DR_SF10:
        return -15.0f;
    case GW_DR_SF11:
        return -17.5f;
    case GW_DR_SF12:
        return -20.0f;
    default:
        return 0.0f;
    }
}

namespace {

uint32_t phyParam(const Mote *mote, uint32_t attribute) {
    uint32_t value = 0;
    PhyParamRequest req = {attribute, 0, mote->radio.up_dwell, mote->radio.down_dwell};
    regionGetPhyParam(&value, &req);
    return value;
}

// The highest data rate at or below `dr` that one of the device's enabled channels carries,
// or -1 when none does.
int carriedAtOrBelow(const Mote *mote, int dr) {
    for (; dr >= 0; dr--) {
        if (regionDrCarried(&mote->radio, dr)) {
            return dr;
        }
    }
    return -1;
}

// The lowest data rate above `dr` and at most `top` that the device's enabled channels carry,
// or -1 when none does.
int carriedAbove(const Mote *mote, int dr, int top) {
    for (int next = dr + 1; next <= top; next++) {
        if (regionDrCarried(&mote->radio, next)) {
            return next;
        }
    }
    return -1;
}

bool refused(const Mote *mote) {
    return (mote->radio.pending_answers & REGION_MASK_REFUSED) != 0;
}

// One contiguous block of LinkADRReq carrying the mask blocks, each with the same data rate and
// power (LoRaWAN 1.0.2 §5.2: the device applies the block as a whole).
int queueMaskBlocks(Mote *mote, const RegionMaskBlock *blocks, size_t n, int dr, int pow) {
    int queued = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t cmd[5];
        cmd[0] = LW_MAC_LINK_ADR;
        cmd[1] = (uint8_t)(((dr & 0x0F) << 4) | (pow & 0x0F));
        lwPut16(cmd + 2, blocks[i].mask);
        cmd[4] = (uint8_t)((blocks[i].cntl & 0x07) << 4); // NbTrans = 0
        if (lwEnqueueMacCmd(mote, sizeof(cmd), cmd) > 0) {
            queued++;
        }
    }
    if (queued > 0) {
        mote->radio.pending_answers |= REGION_AWAIT_MASK;
    }
    return queued;
}

} // namespace

int lwADR(Mote *mote, int dr, uint8_t modulation, uint8_t bandwidth, uint32_t datarate) {
    (void)modulation;
    (void)bandwidth;
    const LwNetSettings &s = gLwMac.settings;
    // An uplink at a downlink-only or unknown rate (the unauthenticated "datr") takes no step.
    if (!regionUplinkDr(dr)) {
        return 0;
    }
    float floor = lwDemodFloor(datarate);
    int maxPow = (int)phyParam(mote, PHY_MIN_TX_POWER); // weakest power, largest index
    int maxDr = (int)phyParam(mote, PHY_MAX_ADR_DR);
    int minPow = (int)phyParam(mote, PHY_MAX_TX_POWER); // strongest power, smallest index

    int newDr = std::max((int)s.drMin, dr);
    if (newDr < 0) {
        newDr = 0;
    }
    // A device refuses a whole LinkADRReq whose data rate none of its enabled channels
    // carries (LoRaWAN 1.0.2 §5.2), and would be asked again at every uplink: the walk moves
    // only between data rates the device can send, and a surplus goes into lower power.
    if (!regionDrCarried(&mote->radio, newDr)) {
        int carried = carriedAtOrBelow(mote, newDr);
        if (carried >= 0) {
            newDr = carried;
        }
    }
    float snr = 20.0f;
    for (float h : mote->snr_history) {
        // A history value that is not a number must not steer the walk.
        if (std::isfinite(h)) {
            snr = std::min(snr, h);
        }
    }
    int steps = (int)std::trunc((snr - floor - (float)s.adrMarginDb) / 3.0f);
    int pow = mote->radio.tx_power;
    if (steps != 0) {
        int top = std::min(maxDr, (int)s.drMax);
        while (steps > 0) {
            int next = carriedAbove(mote, newDr, top);
            if (next >= 0) {
                newDr = next;
            } else {
                if (pow < maxPow) {
                    pow++;
                }
                if (pow == maxPow) {
                    break;
                }
            }
            steps--;
        }
        while (steps < 0) {
            if (pow <= minPow) {
                pow = minPow;
                break;
            }
            pow--;
            steps++;
        }
    }
    if (newDr == dr && pow == mote->radio.tx_power && !mote->radio.chan_plan_changed) {
        return 0;
    }
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s: Adjusting DR: %d TxPwIdx: %d", __func__, newDr, pow);
    regionLinkAdrPrepare(&mote->radio, (uint8_t)newDr, (uint8_t)pow);
    // Fixed grids: a mask that differs from the band's rides along, whole, in the same block.
    RegionMaskBlock blocks[REGION_PENDING_MASK_BLOCKS];
    size_t n = refused(mote) ? 0 : regionMaskPlan(&mote->radio, blocks, REGION_PENDING_MASK_BLOCKS);
    if (n > 0) {
        return queueMaskBlocks(mote, blocks, n, newDr, pow);
    }
    int queued = 0;
    for (size_t i = 0; i < REGION_PENDING_MASK_BLOCKS; i++) {
        if (!(mote->radio.pending_mask_valid & (1u << i))) {
            continue;
        }
        uint8_t cmd[5];
        cmd[0] = LW_MAC_LINK_ADR;
        cmd[1] = (uint8_t)(((newDr & 0x0F) << 4) | (pow & 0x0F));
        lwPut16(cmd + 2, mote->radio.pending_mask[i]);
        cmd[4] = (uint8_t)(i << 4); // ChMaskCntl = i, NbTrans = 0
        if (lwEnqueueMacCmd(mote, sizeof(cmd), cmd) > 0) {
            queued++;
        }
    }
    return queued;
}

int lwMaskSync(Mote *mote) {
    MoteRadio &r = mote->radio;
    if (refused(mote)) {
        return 0;
    }
    // At the device's current data rate and power; a rate the band's channels do not carry
    // (US915 DR4 without a 500 kHz channel) would make the device refuse the whole request.
    int dr = regionUplinkDr(mote->last_uplink.dr) ? mote->last_uplink.dr : r.tx_dr;
    if (!regionDrCarried(&r, dr)) {
        int carried = carriedAtOrBelow(mote, dr);
        if (carried < 0) {
            carried = carriedAbove(mote, dr, 15);
        }
        if (carried < 0) {
            return 0;
        }
        dr = carried;
    }
    MoteRadio probe = r;
    RegionMaskBlock blocks[REGION_PENDING_MASK_BLOCKS];
    if (regionMaskPlan(&probe, blocks, REGION_PENDING_MASK_BLOCKS) == 0) {
        return 0;
    }
    regionLinkAdrPrepare(&r, (uint8_t)dr, r.tx_power);
    size_t n = regionMaskPlan(&r, blocks, REGION_PENDING_MASK_BLOCKS);
    dbgPrint(lwMacLog(), DBG_DEBUG, "%s: mote %016llx channel mask in %d LinkADRReq", __func__,
             (unsigned long long)mote->dev_eui, (int)n);
    return queueMaskBlocks(mote, blocks, n, dr, r.tx_power);
}

int lwRxParamSetup(Mote *mote) {
    const RegionNetSettings &n = gLwMac.settings.region;
    MoteRadio &r = mote->radio;
    if (r.rx1_dr_offset == n.rx1DrOffset && r.rx2_datarate == n.rx2Datarate &&
        r.rx2_frequency == n.rx2Frequency) {
        return 0;
    }
    if (lwMacQueued(mote, LW_MAC_RX_PARAM_SETUP)) {
        return 0;
    }
    dbgPrint(lwMacLog(), DBG_DEBUG,
             "%s : Mote %08X RX1DrOffset [%d]->[%d]; Rx2Datarate [%d]->[%d]; Rx2Frequency "
             "[%d]->[%d]",
             __func__, mote->dev_addr, r.rx1_dr_offset, n.rx1DrOffset, r.rx2_datarate,
             n.rx2Datarate, (int)r.rx2_frequency, (int)n.rx2Frequency);
    uint8_t cmd[5];
    cmd[0] = LW_MAC_RX_PARAM_SETUP;
    cmd[1] = (uint8_t)(((n.rx1DrOffset & 0x07) << 4) | ((uint8_t)n.rx2Datarate & 0x0F));
    lwPut24(cmd + 2, n.rx2Frequency / 100);
    if (lwEnqueueMacCmd(mote, sizeof(cmd), cmd) == 0) {
        return 0;
    }
    r.pending_rx1_dr_offset = n.rx1DrOffset;
    r.pending_rx2_frequency = n.rx2Frequency;
    r.pending_rx2_dr = (uint8_t)n.rx2Datarate;
    r.pending_answers |= REGION_AWAIT_RX_PARAM;
    return 1;
}

void lorawanInit() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    DbgModule *log = lwMacLog();
    const LwNetSettings &s = gLwMac.settings;
    dbgPrint(log, DBG_DEBUG, "Enter %s", __func__);
    uint32_t counter = gLwMac.hooks.restoreNwkAddr ? gLwMac.hooks.restoreNwkAddr() : 0;
    dbgPrint(log, DBG_INFO, "network_address : %08x", counter);
    dbgPrint(log, DBG_INFO, "LoRaMAC Params - RECEIVE_DELAY1 %d us", (int)s.region.receiveDelay1);
    dbgPrint(log, DBG_INFO, "LoRaMAC Params - RX1DrOffset %d", s.region.rx1DrOffset);
    dbgPrint(log, DBG_INFO, "LoRaMAC Params - RX2 Window Channel %d DR %d",
             (int)s.region.rx2Frequency, s.region.rx2Datarate);
    dbgPrint(log, DBG_INFO, "LoRaMac Params - UplinkDwellTime %d", s.region.upDwellTime);
    dbgPrint(log, DBG_INFO, "LoRaMac Params - DownlinkDwellTime %d", s.region.downDwellTime);
    dbgPrint(log, DBG_INFO, "LoRaMac Params - Max EIRP %d", s.region.maxEirp);
}

// The region interface: plan selection, dispatch to the selected plan, and the pieces that are
// the same in every plan (RX2 and class C slots, LinkADR commit, TxParamSetupReq).
#include "region/regionPlan.h"

#include "core/dbg.h"

#include <cstring>

namespace {

RegionState gRegion = {REGION_NONE, nullptr, {}, {}, nullptr};

struct RegionName {
    const char *name;
    uint8_t code;
    const RegionPlan *plan; // null: the plan is not built into this program
};

const RegionName kRegionNames[] = {
    {"AS923", REGION_AS923, nullptr},          {"AU915", REGION_AU915, nullptr},
    {"CN470", REGION_CN470, nullptr},          {"EU433", REGION_EU433, nullptr},
    {"EU868", REGION_EU868, &regionPlanEU868}, {"KR920", REGION_KR920, nullptr},
    {"IN865", REGION_IN865, nullptr},          {"US915", REGION_US915, nullptr},
    {"RU864", REGION_RU864, nullptr},
};

// LoRaWAN 1.0.2 regional parameters, TxParamSetupReq MaxEIRP coding: code i means this many dBm.
const uint8_t kMaxEirpDbm[16] = {8, 10, 12, 13, 14, 16, 18, 20, 21, 24, 26, 27, 29, 30, 33, 36};

constexpr uint32_t kJoinAcceptDelay1 = 5000000;
constexpr uint32_t kJoinAcceptDelay2 = 6000000;
constexpr uint32_t kRx2AfterRx1 = 1000000;

DbgModule *logModule() {
    if (!gRegion.log) {
        gRegion.log = dbgModuleRegister("nwkSrv");
    }
    return gRegion.log;
}

bool drInTable(const RegionPlan *plan, int dr) {
    return dr >= 0 && dr < plan->drCount && plan->drTable[dr].modulation != 0;
}

// The largest coded MaxEIRP not above the setting (dBm); code 0 below 8 dBm.
uint8_t maxEirpCode(uint8_t dbm) {
    uint8_t code = 0;
    for (uint8_t i = 0; i < 16; i++) {
        if (kMaxEirpDbm[i] <= dbm) {
            code = i;
        }
    }
    return code;
}

} // namespace

DbgModule *regionLog() {
    return logModule();
}

int regionSelect(const char *name) {
    if (!name) {
        return -1;
    }
    for (const RegionName &r : kRegionNames) {
        if (std::strcmp(r.name, name) == 0) {
            if (!r.plan) {
                return -1;
            }
            gRegion.code = r.code;
            gRegion.plan = r.plan;
            gRegion.band.fill(BandChannel{});
            gRegion.bandMask.fill(0);
            if (gRegion.plan->bandInit) {
                gRegion.plan->bandInit(&gRegion);
            }
            return 0;
        }
    }
    return -1;
}

void regionReset() {
    gRegion.code = REGION_NONE;
    gRegion.plan = nullptr;
    gRegion.band.fill(BandChannel{});
    gRegion.bandMask.fill(0);
}

uint8_t regionCurrentCode() {
    return gRegion.code;
}
const char *regionCurrentName() {
    return gRegion.plan ? gRegion.plan->name : "";
}

const BandChannel *regionBandChannels(size_t *count) {
    *count = gRegion.plan ? gRegion.plan->bandChannels : 0;
    return gRegion.band.data();
}

uint16_t regionBandMask(size_t block) {
    return block < REGION_MASK_BLOCKS ? gRegion.bandMask[block] : 0;
}

void regionInitDefaults(RegionNetSettings *settings) {
    if (gRegion.plan) {
        gRegion.plan->initDefaults(settings);
    }
}

void band_add_channel(const BandChannelConfig *config) {
    if (gRegion.plan) {
        gRegion.plan->addChannel(&gRegion, config);
    }
}

void regionMoteDefaults(MoteRadio *radio) {
    if (gRegion.plan) {
        gRegion.plan->moteDefaults(radio);
    }
}

uint8_t *regionBuildCfList(uint8_t *out, MoteRadio *radio) {
    if (!gRegion.plan || !gRegion.plan->buildCfList) {
        return out;
    }
    return gRegion.plan->buildCfList(&gRegion, out, radio);
}

int band_GetDataRateByPhyDr(uint8_t modulation, uint32_t datarate, uint8_t bandwidth) {
    if (!gRegion.plan) {
        return -1;
    }
    if (gRegion.plan->dataRateByPhy) {
        return gRegion.plan->dataRateByPhy(&gRegion, modulation, datarate, bandwidth);
    }
    for (int i = 0; i < gRegion.plan->drCount; i++) {
        const RegionDataRate &e = gRegion.plan->drTable[i];
        if (e.modulation != 0 && e.modulation == modulation && e.bandwidth == bandwidth &&
            e.datarate == datarate) {
            return i;
        }
    }
    return -1;
}

int GetTxConfig(TxSlotConfig *out, const MoteRadio *radio, const UplinkRadioInfo *uplink,
                uint32_t slot) {
    const RegionPlan *plan = gRegion.plan;
    if (!plan) {
        return 1;
    }
    switch (slot) {
    case TX_SLOT_RX1:
        // The uplink's DR comes from the unauthenticated "datr": it may be -1 or foreign.
        if (!drInTable(plan, uplink->dr)) {
            dbgPrint(logModule(), DBG_ERR, "%s: uplink DR %d is not in the %s table", "GetTxConfig",
                     uplink->dr, plan->name);
            return 1;
        }
        if (plan->rx1(&gRegion, out, radio, uplink) != 0) {
            return 1;
        }
        out->delay = uplink->join ? kJoinAcceptDelay1 : radio->rx_delay;
        break;
    case TX_SLOT_RX2:
        out->frequency = radio->rx2_frequency;
        out->dr = radio->rx2_datarate;
        out->delay = uplink->join ? kJoinAcceptDelay2 : radio->rx_delay + kRx2AfterRx1;
        break;
    case TX_SLOT_CLASS_C:
        out->frequency = radio->rx2_frequency;
        out->dr = radio->rx2_datarate;
        out->delay = 0;
        break;
    default:
        dbgPrint(logModule(), DBG_ERR, "Unsupport TX SLOT %d", (int)slot);
        return 1;
    }
    // RX2 data rates come from configuration or a restored row.
    if (!drInTable(plan, out->dr)) {
        dbgPrint(logModule(), DBG_ERR, "%s: DR %d is not in the %s table", "GetTxConfig", out->dr,
                 plan->name);
        return 1;
    }
    const RegionDataRate &e = plan->drTable[out->dr];
    out->modulation = e.modulation;
    out->bandwidth = e.bandwidth;
    out->datarate = e.datarate;
    out->slot = slot;
    return 0;
}

void regionGetPhyParam(uint32_t *answer, const PhyParamRequest *request) {
    *answer = gRegion.plan ? gRegion.plan->phyParam(request) : 0;
}

bool regionDrCarried(const MoteRadio *radio, int dr) {
    if (!gRegion.plan || !drInTable(gRegion.plan, dr)) {
        return false;
    }
    if (!gRegion.plan->channelSync) {
        return true; // fixed grid: every channel of the plan carries its data rates
    }
    for (size_t i = 0; i < REGION_DEVICE_CHANNELS; i++) {
        const BandChannel &c = radio->channels[i];
        bool enabled = (radio->chan_mask[i / 16] >> (i % 16)) & 1u;
        if (enabled && c.frequency != 0 && regionDrMin(c.drRange) <= dr &&
            dr <= regionDrMax(c.drRange)) {
            return true;
        }
    }
    return false;
}

void regionLinkAdrPrepare(MoteRadio *radio, uint8_t dr, uint8_t txPower) {
    if (gRegion.plan) {
        gRegion.plan->linkAdrPrepare(&gRegion, radio, dr, txPower);
    }
}

void regionLinkAdrCommit(MoteRadio *radio) {
    if (gRegion.code == REGION_AU915 || gRegion.code == REGION_CN470 ||
        gRegion.code == REGION_US915) {
        // ChMaskCntl reaches 7 but a device holds six blocks.
        for (size_t k = 0; k < REGION_MASK_BLOCKS; k++) {
            if (radio->pending_mask_valid & (1u << k)) {
                radio->chan_mask[k] = radio->pending_mask[k];
            }
        }
    }
    radio->chan_plan_changed = 0;
    radio->tx_dr = radio->pending_adr_dr;
    radio->tx_power = radio->pending_adr_power;
}

int channel_sync(MoteRadio *radio, MacCommand *cmd) {
    if (!gRegion.plan || !gRegion.plan->channelSync) {
        return 0;
    }
    return gRegion.plan->channelSync(&gRegion, radio, cmd);
}

int regionTxParamSetup(MoteRadio *radio, const RegionNetSettings *settings, MacCommand *cmd) {
    if (!gRegion.plan || !gRegion.plan->txParamSetup) {
        return 0;
    }
    if (radio->up_dwell == settings->upDwellTime && radio->down_dwell == settings->downDwellTime &&
        radio->max_eirp == settings->maxEirp) {
        return 0;
    }
    cmd->length = 2;
    cmd->bytes[0] = 9;
    cmd->bytes[1] = (uint8_t)((settings->downDwellTime ? 0x20 : 0) |
                              (settings->upDwellTime ? 0x10 : 0) | maxEirpCode(settings->maxEirp));
    radio->pending_up_dwell = settings->upDwellTime;
    radio->pending_down_dwell = settings->downDwellTime;
    radio->pending_max_eirp = settings->maxEirp;
    radio->pending_answers |= REGION_AWAIT_TX_PARAM;
    return 1;
}

// ---- helpers of the channel-list plans ----

void regionPutU24(uint8_t *out, uint32_t value) {
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
}

int regionBandFindKind(const RegionState *state, uint32_t frequency, uint8_t drMin) {
    for (size_t i = 0; i < state->plan->bandChannels; i++) {
        const BandChannel &c = state->band[i];
        if (c.frequency != 0 && c.frequency == frequency && regionDrMin(c.drRange) == drMin) {
            return (int)i;
        }
    }
    return -1;
}

int regionBandFindFree(const RegionState *state) {
    for (size_t i = 0; i < state->plan->bandChannels; i++) {
        if (state->band[i].frequency == 0) {
            return (int)i;
        }
    }
    return -1;
}

int regionBandFindFrequency(const RegionState *state, uint32_t frequency) {
    if (frequency == 0) {
        return -1;
    }
    for (size_t i = 0; i < state->plan->bandChannels; i++) {
        if (state->band[i].frequency == frequency) {
            return (int)i;
        }
    }
    return -1;
}

uint8_t *regionCfListWrite(const RegionState *state, uint8_t *out, MoteRadio *radio, size_t first,
                           uint8_t ordinary) {
    size_t n = 0;
    for (size_t i = first; i < state->plan->bandChannels && n < 5; i++) {
        const BandChannel &c = state->band[i];
        if (c.frequency == 0 || regionDrMin(c.drRange) > regionDrMin(ordinary) ||
            regionDrMax(c.drRange) < regionDrMax(ordinary)) {
            continue;
        }
        size_t slot = first + n;
        if (slot >= REGION_DEVICE_CHANNELS) {
            break;
        }
        regionPutU24(out + 3 * n, c.frequency / 100);
        radio->chan_mask[slot / 16] |= (uint16_t)(1u << (slot % 16));
        radio->channels[slot] = c;
        n++;
    }
    for (; n < 5; n++) {
        regionPutU24(out + 3 * n, 0);
    }
    out[15] = 0; // CFList type 0: frequency list
    return out + 16;
}

int regionChannelSyncFind(const RegionState *state, const MoteRadio *radio, size_t *bandIndex,
                          size_t *deviceIndex) {
    size_t limit = state->plan->bandChannels < 16 ? state->plan->bandChannels : 16;
    for (size_t b = 0; b < limit; b++) {
        const BandChannel &want = state->band[b];
        if (want.frequency == 0) {
            break;
        }
        bool has = false;
        int freeEntry = -1;
        for (size_t d = 0; d < REGION_DEVICE_CHANNELS; d++) {
            const BandChannel &c = radio->channels[d];
            if (c.frequency == want.frequency && c.drRange == want.drRange) {
                has = true;
                break;
            }
            if (c.frequency == 0 && freeEntry < 0) {
                freeEntry = (int)d;
            }
        }
        if (has) {
            continue;
        }
        if (freeEntry < 0) {
            return 0; // the device's table is full: nothing can be added
        }
        *bandIndex = b;
        *deviceIndex = (size_t)freeEntry;
        return 1;
    }
    return 0;
}

void regionNewChannelReq(MoteRadio *radio, MacCommand *cmd, size_t deviceIndex,
                         const BandChannel *channel) {
    cmd->length = 6;
    cmd->bytes[0] = 7; // NewChannelReq
    cmd->bytes[1] = (uint8_t)deviceIndex;
    regionPutU24(&cmd->bytes[2], channel->frequency / 100);
    cmd->bytes[5] = channel->drRange;
    radio->pending_newch_index = (uint8_t)deviceIndex;
    radio->pending_newch_freq = channel->frequency;
    radio->pending_newch_dr_range = channel->drRange;
}

// The region interface: plan selection, dispatch to the selected plan, and the pieces that are
// the same in every plan (RX2 and class C slots, LinkADR commit, TxParamSetupReq).
#include "region/regionPlan.h"

#include "core/dbg.h"

#include <cstring>

namespace {

// Keeps the selected band plan, its channel table and its mask of enabled channels in gRegion, and
// serves requests through the plan's function pointers and limits. regionSelect has to run first;
// entry points test the plan pointer before using it, while the list helpers near the end rely on
// state->plan because a plan calls them. Changes to a device take two steps: a request is built
// and its values go into the pending fields of MoteRadio, and a later commit makes them current,
// so a refused request leaves the device's known state alone. The helpers take each plan's own
// rules and defaults as tables.
RegionState gRegion = {REGION_NONE, nullptr, {}, {}, nullptr};

struct RegionName {
    const char *name;
    uint8_t code;
    const RegionPlan *plan; // null: the plan is not built into this program
};

// Rows follow the code order, but codes 3 and 9 are skipped, so a row's position is not its code:
// EU433 stands at position 3 and has code 4. Look rows up by name.
const RegionName kRegionNames[] = {
    {"AS923", REGION_AS923, &regionPlanAS923}, {"AU915", REGION_AU915, &regionPlanAU915},
    {"CN470", REGION_CN470, &regionPlanCN470}, {"EU433", REGION_EU433, &regionPlanEU433},
    {"EU868", REGION_EU868, &regionPlanEU868}, {"KR920", REGION_KR920, &regionPlanKR920},
    {"IN865", REGION_IN865, &regionPlanIN865}, {"US915", REGION_US915, &regionPlanUS915},
    {"RU864", REGION_RU864, &regionPlanRU864},
};

// LoRaWAN 1.0.2 regional parameters, TxParamSetupReq MaxEIRP coding: code i means this many dBm.
const uint8_t kMaxEirpDbm[16] = {8, 10, 12, 13, 14, 16, 18, 20, 21, 24, 26, 27, 29, 30, 33, 36};

// Delays are in microseconds after the end of the uplink, so a join accept goes out after 5 s in
// RX1 or 6 s in RX2.
constexpr uint32_t kJoinAcceptDelay1 = 5000000;
constexpr uint32_t kJoinAcceptDelay2 = 6000000;
constexpr uint32_t kRx2AfterRx1 = 1000000;
constexpr uint32_t kReceiveDelay1Default = 1000000;

// Registers the module on first use and keeps the pointer. Selecting or resetting a plan does not
// touch it, so one registration serves the whole process.
DbgModule *logModule() {
    if (!gRegion.log) {
        gRegion.log = dbgModuleRegister("nwkSrv");
    }
    return gRegion.log;
}

// An entry with modulation 0 is a gap in the plan, such as DR7 in AU915. The bounds are tested
// first, so a DR of -1 never indexes the table.
bool drInTable(const RegionPlan *plan, int dr) {
    return dr >= 0 && dr < plan->drCount && plan->drTable[dr].modulation != 0;
}

// The largest coded MaxEIRP not above the setting (dBm); code 0 below 8 dBm.
uint8_t maxEirpCode(uint8_t dbm) {
    uint8_t code = 0;
    // The table rises, so the last match is the largest: 15 dBm matches codes 0 to 4 and gives 4,
    // which means 14 dBm.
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
            // Fails before anything is written, so an earlier selection stays in force.
            if (!r.plan) {
                return -1;
            }
            gRegion.code = r.code;
            gRegion.plan = r.plan;
            // The table and mask must be emptied before bandInit: regionListBandInit writes its
            // default entries and ORs in their mask bits, so channels of an earlier plan would
            // otherwise survive next to the new ones.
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

// The count is the size of the plan's table, not the number of channels in use, so callers have to
// skip entries with frequency 0. The pointer refers to the live table, and its contents change
// with regionSelect and band_add_channel.
const BandChannel *regionBandChannels(size_t *count) {
    *count = gRegion.plan ? gRegion.plan->bandChannels : 0;
    return gRegion.band.data();
}

uint16_t regionBandMask(size_t block) {
    return block < REGION_MASK_BLOCKS ? gRegion.bandMask[block] : 0;
}

// With no plan the settings keep what the caller had in them, so they are not a valid set of
// defaults unless a plan was selected before.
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

// The distance between the argument and the result is the number of bytes written: 0 when the plan
// has no CFList, 16 from regionCfListWrite.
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
    // The lowest matching index wins. In AU915, LoRa SF8 at 500 kHz stands at both DR6 and DR12,
    // and the scan returns 6, the uplink rate.
    for (int i = 0; i < gRegion.plan->drCount; i++) {
        const RegionDataRate &e = gRegion.plan->drTable[i];
        // Without the test for modulation 0, a query of three zero codes would match an empty
        // entry and return its index as a real data rate.
        if (e.modulation != 0 && e.modulation == modulation && e.bandwidth == bandwidth &&
            e.datarate == datarate) {
            return i;
        }
    }
    return -1;
}

// RX1 is derived from the uplink by the plan, RX2 and class C from the device's stored settings;
// all three then share the lookup that turns the DR index into modulation, bandwidth and data
// rate. On a return of 1, out may already hold a frequency or delay, so use it only after 0.
int GetTxConfig(TxSlotConfig *out, const MoteRadio *radio, const UplinkRadioInfo *uplink,
                uint32_t slot) {
    const RegionPlan *plan = gRegion.plan;
    if (!plan) {
        return 1;
    }
    switch (slot) {
    case TX_SLOT_RX1:
        // The uplink's DR comes from the unauthenticated "datr": it may be -1, foreign or a
        // downlink-only rate.
        if (!regionUplinkDr(uplink->dr)) {
            dbgPrint(logModule(), DBG_ERR, "%s: uplink DR %d is not in the %s table", "GetTxConfig",
                     uplink->dr, plan->name);
            return 1;
        }
        // The check above also bounds the DR for a plan that uses it as a table row: AU915 has RX1
        // rows for DR0 to DR6, and its upDrMax is 6.
        if (plan->rx1(&gRegion, out, radio, uplink) != 0) {
            return 1;
        }
        out->delay = uplink->join ? kJoinAcceptDelay1 : radio->rx_delay;
        break;
    case TX_SLOT_RX2:
        out->frequency = radio->rx2_frequency;
        out->dr = radio->rx2_datarate;
        // A device with rx_delay 1000000 gets RX2 data 2000000 after the uplink, while a join
        // accept waits the fixed 6000000, since the device's own delay does not apply to joins.
        out->delay = uplink->join ? kJoinAcceptDelay2 : radio->rx_delay + kRx2AfterRx1;
        break;
    case TX_SLOT_CLASS_C:
        out->frequency = radio->rx2_frequency;
        out->dr = radio->rx2_datarate;
        // A class C device listens on its RX2 settings whenever it is not sending, so there is no
        // window to wait for.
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
    const RegionPlan *plan = gRegion.plan;
    if (!plan || !regionUplinkDr(dr)) {
        return false;
    }
    // LoRaWAN Regional Parameters AS923/AU915: with uplink dwell on, DR0 and DR1 carry no
    // payload.
    if (plan->upDwellMinDr && radio->up_dwell && dr < plan->upDwellMinDr) {
        return false;
    }
    // Having a channelSync function is what marks a channel-list plan here. Such a plan is judged
    // by the device's own channels further down, a fixed grid by the band's table.
    if (!plan->channelSync) {
        // Fixed grid: a configured channel must carry it (US915 DR4 needs a 500 kHz one). The
        // band's mask is what the device is brought to before or with the data rate.
        for (size_t i = 0; i < plan->bandChannels; i++) {
            const BandChannel &c = gRegion.band[i];
            // Sixteen channels share a mask block: channel 64 is bit 0 of block 4.
            bool enabled = (gRegion.bandMask[i / 16] >> (i % 16)) & 1u;
            if (enabled && regionDrMin(c.drRange) <= dr && dr <= regionDrMax(c.drRange)) {
                return true;
            }
        }
        return false;
    }
    for (size_t i = 0; i < REGION_DEVICE_CHANNELS; i++) {
        const BandChannel &c = radio->channels[i];
        bool enabled = (radio->chan_mask[i / 16] >> (i % 16)) & 1u;
        // The frequency test is needed because an empty entry has drRange 0, which reads as DR0 to
        // DR0; a stray mask bit on it would make DR0 look carried.
        if (enabled && c.frequency != 0 && regionDrMin(c.drRange) <= dr &&
            dr <= regionDrMax(c.drRange)) {
            return true;
        }
    }
    return false;
}

// Checks the stored row in four groups, RX2, RX1 offset, rate with power, and channels, and
// replaces a group as a whole when one of its values does not fit. Groups that fit keep the
// device's values, so a row from the same plan normally passes unchanged.
int regionMoteSanitize(MoteRadio *radio) {
    const RegionPlan *plan = gRegion.plan;
    if (!plan) {
        return 0;
    }
    // Starting from a copy means that fields which moteDefaults does not set still hold the
    // device's own values in def.
    MoteRadio def = *radio;
    plan->moteDefaults(&def);
    int changed = 0;
    // Frequency and data rate are replaced together even if one of them fits, because the plan's
    // defaults are meant as a pair.
    if (regionRx2Check(radio->rx2_frequency, radio->rx2_datarate) != 0) {
        radio->rx2_frequency = def.rx2_frequency;
        radio->rx2_datarate = def.rx2_datarate;
        changed = 1;
    }
    if (radio->rx1_dr_offset > plan->rx1OffsetMax) {
        radio->rx1_dr_offset = def.rx1_dr_offset;
        changed = 1;
    }
    // The attribute yields the highest power index the plan allows, and a higher index means less
    // power. AU915 allows 10 and AS923 allows 7, so a row with index 10 carried over to AS923
    // falls back to DR0 and index 0.
    PhyParamRequest req = {PHY_MIN_TX_POWER, 0, 0, 0};
    uint32_t weakest = plan->phyParam(&req);
    if (!regionUplinkDr(radio->tx_dr) || radio->tx_power > weakest) {
        radio->tx_dr = 0;
        radio->tx_power = 0;
        changed = 1;
    }
    bool channelsOk = radio->mask_blocks == def.mask_blocks;
    // A grid plan keeps its channels in the mask alone, so any stored frequency shows that the row
    // came from a list plan. A list plan accepts empty entries and frequencies inside its band:
    // 868100000 under AS923 fails. The loop stops at the first misfit.
    for (size_t i = 0; i < REGION_DEVICE_CHANNELS && channelsOk; i++) {
        uint32_t f = radio->channels[i].frequency;
        channelsOk =
            plan->gridBlocks ? f == 0 : f == 0 || (f >= plan->bandLow && f <= plan->bandHigh);
    }
    if (!channelsOk) {
        // Mask bits refer to positions in the channel table, so mask, block count and table have
        // to be replaced together.
        radio->mask_blocks = def.mask_blocks;
        radio->chan_mask = def.chan_mask;
        radio->channels = def.channels;
        changed = 1;
    }
    return changed;
}

// Being in the table is not enough: AU915 defines DR8, but it lies above upDrMax 6 and is for
// downlinks. Returns false when no plan is selected.
bool regionUplinkDr(int dr) {
    return gRegion.plan && dr <= gRegion.plan->upDrMax && drInTable(gRegion.plan, dr);
}

int regionRx1OffsetMax() {
    return gRegion.plan ? gRegion.plan->rx1OffsetMax : -1;
}

// With no plan there is nothing to check against and every setting passes. The frequency is tested
// first, so -1 is returned when both values are wrong. In AU915, 923300000 with DR8 gives 0, and
// with DR6 gives -2.
int regionRx2Check(uint32_t frequency, int dr) {
    const RegionPlan *plan = gRegion.plan;
    if (!plan) {
        return 0;
    }
    if (frequency < plan->bandLow || frequency > plan->bandHigh) {
        return -1;
    }
    if (dr < plan->downDrMin || dr > plan->downDrMax || !drInTable(plan, dr)) {
        return -2;
    }
    return 0;
}

// Builds the change in up to two ways, as the blocks that differ and, for US915 and AU915, through
// ChMaskCntl 6 or 7, and uses the shorter. The pending fields are written only when blocks are
// returned; every return of 0 leaves them as they were.
size_t regionMaskPlan(MoteRadio *radio, RegionMaskBlock *out, size_t cap) {
    const RegionPlan *plan = gRegion.plan;
    if (!plan || !plan->gridBlocks || cap == 0) {
        return 0;
    }
    size_t blocks = plan->gridBlocks;
    bool differs = false, any = false;
    for (size_t k = 0; k < blocks; k++) {
        uint16_t bits = regionGridBlockBits(&gRegion, k);
        // Positions outside bits are ignored, so stray bits in a partly used block do not cause a
        // request.
        differs |= ((radio->chan_mask[k] ^ gRegion.bandMask[k]) & bits) != 0;
        any |= (gRegion.bandMask[k] & bits) != 0;
    }
    if (!differs || !any) {
        return 0; // equal, or a mask without a channel that no device would take
    }
    RegionMaskBlock direct[REGION_PENDING_MASK_BLOCKS];
    size_t nDirect = 0;
    for (size_t k = 0; k < blocks; k++) {
        uint16_t bits = regionGridBlockBits(&gRegion, k);
        if ((radio->chan_mask[k] ^ gRegion.bandMask[k]) & bits) {
            direct[nDirect++] = RegionMaskBlock{(uint8_t)k, gRegion.bandMask[k]};
        }
    }
    const RegionMaskBlock *use = direct;
    size_t n = nDirect;
    RegionMaskBlock viaCntl[REGION_PENDING_MASK_BLOCKS];
    size_t nCntl = 0;
    if (plan->code == REGION_US915 || plan->code == REGION_AU915) {
        // LoRaWAN Regional Parameters US915/AU915 ChMaskCntl 7: every 125 kHz channel off, ChMask
        // sets the eight 500 kHz channels; the 125 kHz blocks that carry channels follow.
        // ChMaskCntl 6 turns every 125 kHz channel on instead.
        bool all125 = true;
        for (size_t k = 0; k < 4; k++) {
            all125 &= gRegion.bandMask[k] == 0xFFFF;
        }
        viaCntl[nCntl++] = RegionMaskBlock{(uint8_t)(all125 ? 6 : 7), gRegion.bandMask[4]};
        // These blocks must come after the ChMaskCntl 7 entry, which switches all 125 kHz channels
        // off; sent before it, their bits would be lost again. With ChMaskCntl 6 none are needed.
        for (size_t k = 0; k < 4 && !all125; k++) {
            if (gRegion.bandMask[k]) {
                viaCntl[nCntl++] = RegionMaskBlock{(uint8_t)k, gRegion.bandMask[k]};
            }
        }
        // Take a device with all 72 channels on and a band with 0x00FF in block 0 and 0x0001 in
        // block 4. All five blocks differ, but ChMaskCntl 7 with 0x0001 followed by block 0 needs
        // two. On a tie the direct form is kept.
        if (nCntl < nDirect) {
            use = viaCntl;
            n = nCntl;
        }
    }
    // A partial list would leave the device with a mask that is neither the old nor the new one,
    // so nothing is sent or recorded when the blocks do not fit.
    if (n > cap) {
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = use[i];
    }
    radio->pending_mask.fill(0);
    radio->pending_mask_valid = 0;
    for (size_t k = 0; k < blocks; k++) {
        radio->pending_mask[k] = gRegion.bandMask[k];
        // Every grid block is marked, also those that were not sent: five blocks give 0x1F. The
        // commit then needs no knowledge of which form was used.
        radio->pending_mask_valid |= (uint8_t)(1u << k);
    }
    return n;
}

void regionLinkAdrCommitMask(MoteRadio *radio) {
    // In a list plan the pending mask is a copy of chan_mask[0] taken when the request was
    // prepared. Writing it back could drop a channel that was added in the meantime.
    if (!gRegion.plan || !gRegion.plan->gridBlocks) {
        return;
    }
    for (size_t k = 0; k < REGION_MASK_BLOCKS; k++) {
        if (radio->pending_mask_valid & (1u << k)) {
            radio->chan_mask[k] = radio->pending_mask[k];
        }
    }
}

void regionLinkAdrPrepare(MoteRadio *radio, uint8_t dr, uint8_t txPower) {
    if (gRegion.plan) {
        gRegion.plan->linkAdrPrepare(&gRegion, radio, dr, txPower);
    }
}

// Rate and power are copied without a check, and the pending fields are not cleared. Call it only
// for an answer to a request that regionLinkAdrPrepare recorded, or an older pending rate becomes
// current.
void regionLinkAdrCommit(MoteRadio *radio) {
    // ChMaskCntl reaches 7 but pending blocks hold the mask the device ends with.
    regionLinkAdrCommitMask(radio);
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
    // All three values must match, because the command carries them together and cannot change one
    // alone.
    if (radio->up_dwell == settings->upDwellTime && radio->down_dwell == settings->downDwellTime &&
        radio->max_eirp == settings->maxEirp) {
        return 0;
    }
    cmd->length = 2;
    cmd->bytes[0] = 9;
    // Bit 5 is downlink dwell, bit 4 uplink dwell and the low four bits the EIRP code. Both dwells
    // on with 16 dBm gives 0x35; uplink dwell alone with 30 dBm gives 0x1D.
    cmd->bytes[1] = (uint8_t)((settings->downDwellTime ? 0x20 : 0) |
                              (settings->upDwellTime ? 0x10 : 0) | maxEirpCode(settings->maxEirp));
    radio->pending_up_dwell = settings->upDwellTime;
    radio->pending_down_dwell = settings->downDwellTime;
    // Stores the setting itself, not the coded value. A setting of 15 is sent as 14 dBm; if 14
    // were stored, the comparison above would differ again after the answer and the request would
    // repeat without end.
    radio->pending_max_eirp = settings->maxEirp;
    radio->pending_answers |= REGION_AWAIT_TX_PARAM;
    return 1;
}

// ---- helpers of the channel-list plans ----

void regionPutU24(uint8_t *out, uint32_t value) {
    // Least significant byte first. Callers pass the frequency in units of 100 Hz to make it fit
    // 24 bits: 923200000 becomes 9232000, written as 80 DE 8C.
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
    out[2] = (uint8_t)(value >> 16);
}

// One frequency may be in the table several times with different kinds, so the lowest data rate
// tells them apart: 0 for multi-rate LoRa, 6 for the single LoRa rate, 7 for FSK.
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
    // Frequency 0 marks an empty entry, so without this test a search for 0 would return a free
    // slot as a match.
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
        // Only channels that cover the whole ordinary range are announced. With 0x50 that is DR0
        // to DR5, so entries with 0x66 or 0x77 are passed over.
        if (c.frequency == 0 || regionDrMin(c.drRange) > regionDrMin(ordinary) ||
            regionDrMax(c.drRange) < regionDrMax(ordinary)) {
            continue;
        }
        // The device numbers CFList channels without gaps, whatever was skipped in the band table.
        // With first 2, a DR6 channel in band entry 2 and an ordinary one in entry 3, the latter
        // becomes device channel 2.
        size_t slot = first + n;
        if (slot >= REGION_DEVICE_CHANNELS) {
            break;
        }
        regionPutU24(out + 3 * n, c.frequency / 100);
        // Bits are added to the mask, never cleared, so the device must have been reset with
        // regionMoteDefaults before, or old channels stay enabled.
        radio->chan_mask[slot / 16] |= (uint16_t)(1u << (slot % 16));
        radio->channels[slot] = c;
        n++;
    }
    // Unused places are written as frequency 0, since the list has a fixed length of five entries
    // of 3 bytes plus the type byte.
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
        // regionBandFindFree fills the table from the front, so the first empty entry ends the
        // list.
        if (want.frequency == 0) {
            break;
        }
        bool has = false;
        int freeEntry = -1;
        for (size_t d = 0; d < REGION_DEVICE_CHANNELS; d++) {
            const BandChannel &c = radio->channels[d];
            // Frequency and range must both match. A device channel on the right frequency with
            // another range counts as missing, and the band's version goes to a free entry.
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
    // Command byte, channel index, three frequency bytes and the data rate range. Channel 2 at
    // 923600000 with DR0 to DR5 is 07 02 20 EE 8C 50. The same values are kept as pending; the
    // device's channel table is not changed here.
    cmd->length = 6;
    cmd->bytes[0] = 7; // NewChannelReq
    cmd->bytes[1] = (uint8_t)deviceIndex;
    regionPutU24(&cmd->bytes[2], channel->frequency / 100);
    cmd->bytes[5] = channel->drRange;
    radio->pending_newch_index = (uint8_t)deviceIndex;
    radio->pending_newch_freq = channel->frequency;
    radio->pending_newch_dr_range = channel->drRange;
}

// ---- more helpers of the channel-list plans ----

void regionListAddChannel(RegionState *state, const RegionListRules *rules,
                          const BandChannelConfig *config) {
    uint32_t f = config->frequency;
    bool inRange = f >= rules->low && f <= rules->high;
    // Both band limits are allowed. A raster of 0 means no grid; otherwise the frequency must lie
    // a whole number of steps above low.
    if (inRange && rules->raster && (f - rules->low) % rules->raster != 0) {
        inRange = false;
    }
    if (!inRange) {
        if (rules->rangeMessage) {
            dbgPrint(logModule(), DBG_ERR, "%s: frequency %d out of range\n", rules->fn, (int)f);
        }
        return;
    }
    uint8_t kindDr = config->kind == LORA_MULTI ? 0 : config->kind == LORA_STD ? 6 : 7;
    // With anyKindDup one frequency holds one channel. Without it a duplicate is the same
    // frequency and kind, so a DR6 channel may share the frequency of a DR0 to DR5 one. Duplicates
    // are dropped without a message.
    if (rules->anyKindDup ? regionBandFindFrequency(state, f) >= 0
                          : config->kind <= FSK_STD && regionBandFindKind(state, f, kindDr) >= 0) {
        return;
    }
    int entry = regionBandFindFree(state);
    if (entry < 0) {
        return;
    }
    uint8_t range = 0;
    const char *what = nullptr;
    // The kind must be one the plan allows, and a single-rate channel must have exactly the
    // parameters behind its DR: SF7 at 250 kHz for DR6, 50000 bit/s for DR7. Anything else is
    // logged and leaves the table untouched.
    if (config->kind == LORA_MULTI && (rules->kinds & REGION_KIND_MULTI)) {
        range = 0x50;
        what = "DR0 - DR5";
    } else if (config->kind == LORA_STD && (rules->kinds & REGION_KIND_STD) &&
               config->bandwidth == GW_BW_250KHZ && config->datarate == GW_DR_SF7) {
        range = 0x66;
        what = "DR6";
    } else if (config->kind == FSK_STD && (rules->kinds & REGION_KIND_FSK) &&
               config->datarate == 50000) {
        range = 0x77;
        what = "DR7";
    } else {
        dbgPrint(logModule(), DBG_ERR, "%s : Add Channel %d ERR", rules->fn, (int)f);
        return;
    }
    dbgPrint(logModule(), rules->successLevel, "%s : Add Channel %d %s", rules->fn, (int)f, what);
    state->band[(size_t)entry] = BandChannel{f, range, 0};
    // The entry and its mask bit are set together, as the device sync compares masks before it
    // looks at channels. Entry 17 would be bit 1 of block 1.
    state->bandMask[(size_t)entry / 16] |= (uint16_t)(1u << (entry % 16));
}

void regionListBandInit(RegionState *state, const RegionListDefaults *d) {
    for (size_t i = 0; i < d->count; i++) {
        state->band[i] = BandChannel{d->channels[i], 0x50, 0};
        // Defaults go into block 0 alone, so a plan may have at most 16 of them. Two defaults give
        // 0x0003.
        state->bandMask[0] |= (uint16_t)(1u << i);
    }
}

void regionListInitDefaults(RegionNetSettings *settings, const RegionListDefaults *d) {
    settings->receiveDelay1 = kReceiveDelay1Default;
    settings->rx1DrOffset = 0;
    settings->rx2Frequency = d->rx2Frequency;
    settings->rx2Datarate = d->rx2Datarate;
}

void regionListMoteDefaults(MoteRadio *radio, const RegionListDefaults *d) {
    radio->rx_delay = kReceiveDelay1Default;
    radio->rx2_frequency = d->rx2Frequency;
    radio->rx2_datarate = d->rx2Datarate;
    radio->rx1_dr_offset = 0;
    radio->up_dwell = d->upDwell;
    radio->down_dwell = d->downDwell;
    radio->max_eirp = d->maxEirp;
    radio->mask_blocks = 1;
    // Clearing first drops channels learnt from a CFList or NewChannelReq. The current data rate
    // and power are not touched here.
    radio->chan_mask.fill(0);
    radio->channels.fill(BandChannel{});
    for (size_t i = 0; i < d->count; i++) {
        radio->channels[i] = BandChannel{d->channels[i], 0x50, 0};
        radio->chan_mask[0] |= (uint16_t)(1u << i);
    }
}

int regionListChannelSync(const RegionState *state, MoteRadio *radio, MacCommand *cmd,
                          const char *fn) {
    // Equal masks end the check early, without comparing any channel. Different masks do not
    // guarantee a request: a device with extra channels but none missing also ends with 0.
    if (radio->chan_mask[0] == state->bandMask[0]) {
        return 0;
    }
    dbgPrint(logModule(), DBG_DEBUG, "%s: ChanMask %04X", fn, radio->chan_mask[0]);
    size_t bandIndex, deviceIndex;
    if (!regionChannelSyncFind(state, radio, &bandIndex, &deviceIndex)) {
        return 0;
    }
    const BandChannel &c = state->band[bandIndex];
    // One channel per call. Until the pending channel becomes part of the device's table, the next
    // call finds the same one again.
    regionNewChannelReq(radio, cmd, deviceIndex, &c);
    dbgPrint(logModule(), DBG_INFO, "%s: NewChannelReq - %d Freq %d , Dr_Min %d, Dr_Max %d", fn,
             (int)bandIndex, (int)c.frequency, regionDrMin(c.drRange), regionDrMax(c.drRange));
    return 1;
}

int regionListRx1Frequency(const RegionState *state, TxSlotConfig *out,
                           const UplinkRadioInfo *uplink) {
    // RX1 answers on the uplink's own frequency, so a frequency that is not in the band table is
    // refused instead of being used for sending.
    if (regionBandFindFrequency(state, uplink->frequency) < 0) {
        dbgPrint(logModule(), DBG_ERR, "%s: uplink frequency %u is not a band channel",
                 "GetTxConfig", uplink->frequency);
        return 1;
    }
    out->frequency = uplink->frequency;
    return 0;
}

int regionListRx1Clamped(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
                         const UplinkRadioInfo *uplink, int maxDr) {
    if (regionListRx1Frequency(state, out, uplink) != 0) {
        return 1;
    }
    out->dr = regionRx1Clamp(uplink->dr, radio->rx1_dr_offset, maxDr);
    return 0;
}

// ---- shared by every plan ----

void regionLinkAdrRepeatMask(const RegionState *, MoteRadio *radio, uint8_t dr, uint8_t txPower) {
    // Fixed grids: the masks are brought in line by regionMaskPlan first.
    radio->pending_adr_dr = dr;
    radio->pending_adr_power = txPower;
    // Asks the device to keep its present mask. In a grid plan this replaces what regionMaskPlan
    // recorded, so that mask has to be committed before.
    radio->pending_mask[0] = radio->chan_mask[0];
    radio->pending_mask_valid = 1;
}

int8_t regionRx1Clamp(int dr, int offset, int maxDr) {
    // DR5 with offset 2 gives 3, and DR1 with offset 3 gives 0 instead of -2.
    int out = dr - offset;
    return (int8_t)(out < 0 ? 0 : out > maxDr ? maxDr : out);
}

uint32_t regionPhyParamLookup(const PhyParamRequest *request, const RegionPhyTable *table) {
    switch (request->attribute) {
    case PHY_MAX_ADR_DR:
        return table->maxAdrDr;
    case PHY_MIN_TX_POWER:
        return table->minTxPower;
    case PHY_MAX_PAYLOAD: {
        if (request->dr >= table->count) {
            return 0;
        }
        // The dwell row is used only if the request asks for it and the plan has one. AS923 at DR2
        // gives 11 bytes with downlink dwell and 51 without.
        const uint8_t *payload =
            request->downDwell && table->payloadDwell ? table->payloadDwell : table->payload;
        return payload[request->dr];
    }
    default: // default DR, default and strongest power index: 0
        return 0;
    }
}

int regionRx1Effective(int dr, int offset, int minDr) {
    // Offsets 6 and 7 raise the rate: DR3 with offset 6 gives 4, and DR5 with offset 7 gives 7,
    // cut to 5. An offset outside 0 to 7 counts as 0.
    static const int kEffective[8] = {0, 1, 2, 3, 4, 5, -1, -2};
    int e = offset >= 0 && offset < 8 ? kEffective[offset] : 0;
    int out = dr - e;
    out = out < minDr ? minDr : out;
    return out > 5 ? 5 : out;
}

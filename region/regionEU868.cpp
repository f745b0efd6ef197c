// EU868 band plan (LoRaWAN 1.0.2 regional parameters §2.1): three default channels, up to
// 16 channels one by one, a CFList in the join accept, NewChannelReq synchronisation.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The index is the data rate, and the kRange constants below refer to these rows: DR6 is the only
// 250 kHz rate and DR7 the only FSK one.
const RegionDataRate kDataRates[8] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},  {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
    {GW_MODU_LORA, GW_BW_250KHZ, GW_DR_SF7},  {GW_MODU_FSK, GW_BW_INVALID, 50000},
};

// Bounds the RX1 clamp and the ADR limit, and sizes the payload table. The plan record repeats the
// value as plain numbers, so a change here must be made there too.
constexpr uint8_t kMaxDr = 7;
constexpr uint8_t kRangeMulti = 0x50; // DR0..DR5
constexpr uint8_t kRangeStd = 0x66;   // DR6 only
constexpr uint8_t kRangeFsk = 0x77;   // DR7 only
constexpr uint8_t kDefaultSubBand = 1;
const uint32_t kDefaultChannels[3] = {868100000, 868300000, 868500000};

constexpr uint32_t kReceiveDelay1 = 1000000;
constexpr uint32_t kRx2Frequency = 869525000;
constexpr int8_t kRx2Datarate = 0;

struct SubBand {
    uint32_t low, high; // inclusive
    uint8_t subBand;
};
// The ranges do not overlap, so their order does not affect the result. The gaps between them,
// such as 868600001 to 868699999, belong to no sub-band, and a channel there is refused.
const SubBand kSubBands[] = {
    {863000000, 864999999, 2}, {865000000, 868000000, 0}, {868000001, 868600000, 1},
    {868700000, 869200000, 2}, {869400000, 869650000, 3}, {869700000, 870000000, 4},
};

// Zero is a real sub-band (865 to 868 MHz), so a caller must test for a negative result, not for
// zero.
int subBandOf(uint32_t frequency) {
    for (const SubBand &s : kSubBands) {
        if (frequency >= s.low && frequency <= s.high) {
            return s.subBand;
        }
    }
    return -1;
}

// Writes entries 0 to 2 and mask word 0 and leaves the other entries and words as they were.
void eu868BandInit(RegionState *state) {
    for (size_t i = 0; i < 3; i++) {
        state->band[i] = BandChannel{kDefaultChannels[i], kRangeMulti, kDefaultSubBand};
    }
    // Bits 0 to 2 stand for the three entries just written; an entry and its mask bit belong
    // together.
    state->bandMask[0] = 0x0007;
}

void eu868InitDefaults(RegionNetSettings *settings) {
    settings->receiveDelay1 = kReceiveDelay1;
    settings->rx1DrOffset = 0;
    settings->rx2Frequency = kRx2Frequency;
    settings->rx2Datarate = kRx2Datarate;
}

// Checks the sub-band, then duplicates, then free space, then the modem settings, and writes to
// the state only once all have passed. The caller gets no result: the first three refusals are
// silent, the last one logs an ERR line.
void eu868_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    static const char *const fn = "eu868_band_add_channel";
    int subBand = subBandOf(config->frequency);
    if (subBand < 0) {
        return;
    }
    // A channel's kind is told by its lowest DR; kinds may share a frequency.
    uint8_t kindDr = config->kind == LORA_MULTI ? 0 : config->kind == LORA_STD ? 6 : 7;
    // At 868.3 MHz a multi-rate channel (lowest DR 0) and a 250 kHz one (lowest DR 6) can coexist,
    // but a second of either kind is ignored. A kind above FSK_STD would be taken for DR7 here, so
    // it skips the test and goes on to the ERR branch.
    if (config->kind <= FSK_STD && regionBandFindKind(state, config->frequency, kindDr) >= 0) {
        return;
    }
    // This comes before the modem settings are checked, so with a full table even a bad
    // configuration ends without an ERR line.
    int entry = regionBandFindFree(state);
    if (entry < 0) {
        return;
    }
    int freq = (int)config->frequency;
    uint8_t range;
    if (config->kind == LORA_MULTI) {
        range = kRangeMulti;
        dbgPrint(regionLog(), DBG_ERR, "%s : Add Channel %d DR0 - DR5", fn, freq);
    } else if (config->kind == LORA_STD && config->bandwidth == GW_BW_250KHZ &&
               config->datarate == GW_DR_SF7) {
        // Only SF7 at 250 kHz gets here, matching row 6 of kDataRates.
        range = kRangeStd;
        dbgPrint(regionLog(), DBG_ERR, "%s : Add Channel %d DR6", fn, freq);
    } else if (config->kind == FSK_STD && config->datarate == 50000) {
        range = kRangeFsk;
        dbgPrint(regionLog(), DBG_ERR, "%s : Add Channel %d DR7", fn, freq);
    } else {
        dbgPrint(regionLog(), DBG_ERR, "%s : Add Channel %d ERR", fn, freq);
        return;
    }
    // The entry and its mask bit are set together, because eu868_channel_sync compares masks to
    // notice a new channel.
    state->band[entry] = BandChannel{config->frequency, range, (uint8_t)subBand};
    state->bandMask[entry / 16] |= (uint16_t)(1u << (entry % 16));
}

// Gives the device the same three channels, in the same positions and with the same mask, as
// eu868BandInit gives the band, so with no added channels the sync finds nothing to do.
void eu868MoteDefaults(MoteRadio *radio) {
    radio->rx_delay = kReceiveDelay1;
    radio->rx2_frequency = kRx2Frequency;
    radio->rx2_datarate = kRx2Datarate;
    radio->rx1_dr_offset = 0;
    radio->mask_blocks = 1;
    radio->chan_mask.fill(0);
    radio->chan_mask[0] = 0x0007;
    radio->channels.fill(BandChannel{});
    for (size_t i = 0; i < 3; i++) {
        radio->channels[i] = BandChannel{kDefaultChannels[i], kRangeMulti, kDefaultSubBand};
    }
}

// Resetting the device first drops channels and RX settings from an earlier session, so the list
// is written onto a known state. Entries 0 to 2 are the defaults, and the five list channels take
// entries 3 to 7.
uint8_t *eu868BuildCfList(const RegionState *state, uint8_t *out, MoteRadio *radio) {
    eu868MoteDefaults(radio);
    return regionCfListWrite(state, out, radio, 3, kRangeMulti);
}

int eu868Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    // LoRaWAN 1.0.2 regional parameters §2.1.7: RX1 uses the uplink channel.
    return regionListRx1Clamped(state, out, radio, uplink, kMaxDr);
}

uint32_t eu868PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[kMaxDr + 1] = {51, 51, 51, 115, 242, 242, 242, 242};
    static const RegionPhyTable kPhy = {kMaxDr, 7, kMaxDr + 1, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

// Returns 1 when cmd holds a request and 0 when there is nothing to send. Each call produces at
// most one NewChannelReq, so several missing channels need several calls.
int eu868_channel_sync(const RegionState *state, MoteRadio *radio, MacCommand *cmd) {
    static const char *const fn = "eu868_channel_sync";
    // One word is enough, as the plan uses 16 band entries.
    if (radio->chan_mask[0] == state->bandMask[0]) {
        return 0;
    }
    dbgPrint(regionLog(), DBG_DEBUG, "%s: ChanMask %04X - Target %04X", fn, radio->chan_mask[0],
             state->bandMask[0]);
    size_t bandIndex, deviceIndex;
    // Differing masks do not guarantee work: a request needs both a channel the device lacks and a
    // free device entry.
    if (!regionChannelSyncFind(state, radio, &bandIndex, &deviceIndex)) {
        return 0;
    }
    // The band index and the device index can differ, so the channel is read by the first and sent
    // under the second.
    const BandChannel &c = state->band[bandIndex];
    regionNewChannelReq(radio, cmd, deviceIndex, &c);
    dbgPrint(regionLog(), DBG_INFO,
             "%s: NewChannelReq - Master ID %d, Slave ID %d, Freq %d , Dr_Min %d, Dr_Max %d", fn,
             (int)bandIndex, (int)deviceIndex, (int)c.frequency, regionDrMin(c.drRange),
             regionDrMax(c.drRange));
    return 1;
}

} // namespace

// The values are positional and must follow the field order of RegionPlan; a field added in the
// middle of that record shifts everything after it. The null is dataRateByPhy, and the final zeros
// are gridBlocks and upDwellMinDr.
const RegionPlan regionPlanEU868 = {
    "EU868",
    REGION_EU868,
    kDataRates,
    8,
    16,
    0,
    eu868BandInit,
    eu868InitDefaults,
    eu868_band_add_channel,
    eu868MoteDefaults,
    eu868BuildCfList,
    nullptr,
    eu868Rx1,
    eu868PhyParam,
    regionLinkAdrRepeatMask,
    eu868_channel_sync,
    7,
    0,
    7,
    5,
    863000000,
    870000000,
    0,
    0,
};

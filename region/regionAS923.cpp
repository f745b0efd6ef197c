// AS923 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.8, AS923-1): two default channels, up to
// 16 channels one by one, a CFList, NewChannelReq synchronisation, dwell limits and
// TxParamSetupReq.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// Supplies the AS923 tables and thin functions that hand them to the shared list helpers, all
// bound together in regionPlanAS923. Selecting the plan enters the two default channels;
// configured ones are added after them and reach devices through the CFList or, one by one,
// NewChannelReq. RX1 and payload sizes depend on the dwell setting, which is where the plan has
// rules of its own.
const RegionDataRate kDataRates[8] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},  {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
    {GW_MODU_LORA, GW_BW_250KHZ, GW_DR_SF7},  {GW_MODU_FSK, GW_BW_INVALID, 50000}};

const uint32_t kDefaultChannels[2] = {923200000, 923400000};
// RX2 shares the first default channel's frequency. Its DR2 is the lowest rate that still carries
// payload with downlink dwell on.
const RegionListDefaults kDefaults = {kDefaultChannels, 2, 923200000, 2, 1, 1, 16};
const RegionListRules kRules = {"as923_band_add_channel",
                                915000000,
                                928000000,
                                0,
                                1,
                                REGION_KIND_MULTI | REGION_KIND_STD | REGION_KIND_FSK,
                                0,
                                DBG_INFO};

void as923BandInit(RegionState *state) {
    regionListBandInit(state, &kDefaults);
}

void as923InitDefaults(RegionNetSettings *settings) {
    regionListInitDefaults(settings, &kDefaults);
    settings->upDwellTime = 1;
    settings->downDwellTime = 1;
    settings->maxEirp = 16;
}

void as923_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionListAddChannel(state, &kRules, config);
}

void as923MoteDefaults(MoteRadio *radio) {
    regionListMoteDefaults(radio, &kDefaults);
}

uint8_t *as923BuildCfList(const RegionState *state, uint8_t *out, MoteRadio *radio) {
    // Starts at entry 2 because devices already know the two default channels; the five announced
    // ones become channels 2 to 6.
    return regionCfListWrite(state, out, radio, 2, 0x50);
}

int as923Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    if (regionListRx1Frequency(state, out, uplink) != 0) {
        return 1;
    }
    // With downlink dwell on, the result never drops below DR2: an uplink at DR3 with offset 5 is
    // answered at DR2, and at DR0 with dwell off.
    out->dr =
        (int8_t)regionRx1Effective(uplink->dr, radio->rx1_dr_offset, radio->down_dwell ? 2 : 0);
    return 0;
}

uint32_t as923PhyParam(const PhyParamRequest *request) {
    // The first row applies without dwell, the second with it; a 0 means that the rate carries no
    // payload.
    static const uint8_t kPayload[2][8] = {{51, 51, 51, 115, 242, 242, 242, 242},
                                           {0, 0, 11, 53, 125, 242, 242, 242}};
    static const RegionPhyTable kPhy = {7, 7, 8, kPayload[0], kPayload[1]};
    return regionPhyParamLookup(request, &kPhy);
}

int as923_channel_sync(const RegionState *state, MoteRadio *radio, MacCommand *cmd) {
    return regionListChannelSync(state, radio, cmd, "as923_channel_sync");
}

int as923_band_GetDataRateByPhyDr(const RegionState *, uint8_t modulation, uint32_t datarate,
                                  uint8_t bandwidth) {
    for (int i = 0; i < 8; i++) {
        const RegionDataRate &e = kDataRates[i];
        // All eight entries are filled, so no test for empty ones is needed. FSK is found only
        // with the bandwidth code GW_BW_INVALID.
        if (e.modulation == modulation && e.bandwidth == bandwidth && e.datarate == datarate) {
            return i;
        }
    }
    dbgPrint(regionLog(), DBG_ERR, "%s : unknown DR - MOD %#02x, BW %#02x, sf/bps %d",
             "as923_band_GetDataRateByPhyDr", modulation, bandwidth, (int)datarate);
    return -1;
}

} // namespace

// gridBlocks 0 together with a channelSync function makes this a list plan for the shared code.
// Its 16 channels fit one mask block.
const RegionPlan regionPlanAS923 = {
    .name = "AS923",
    .code = REGION_AS923,
    .drTable = kDataRates,
    .drCount = 8,
    .bandChannels = 16,
    .txParamSetup = 1,
    .bandInit = as923BandInit,
    .initDefaults = as923InitDefaults,
    .addChannel = as923_band_add_channel,
    .moteDefaults = as923MoteDefaults,
    .buildCfList = as923BuildCfList,
    .dataRateByPhy = as923_band_GetDataRateByPhyDr,
    .rx1 = as923Rx1,
    .phyParam = as923PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = as923_channel_sync,
    .upDrMax = 7,
    .downDrMin = 0,
    .downDrMax = 7,
    .rx1OffsetMax = 7,
    .bandLow = 915000000,
    .bandHigh = 928000000,
    .gridBlocks = 0,
    .upDwellMinDr = 2,
};

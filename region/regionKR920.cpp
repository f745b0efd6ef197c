// KR920 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.10): three default channels on a 200 kHz
// raster, up to 16 channels one by one, a CFList, NewChannelReq synchronisation; DR0-DR5 only.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The index is the data rate. There is no 250 kHz or FSK row, which is why kRules accepts only
// multi-rate channels.
const RegionDataRate kDataRates[6] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},  {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7}};

const uint32_t kDefaultChannels[3] = {922100000, 922300000, 922500000};
// RX2 is 921.9 MHz at DR0, outside the default channels; the final 14 is the maximum EIRP.
const RegionListDefaults kDefaults = {kDefaultChannels, 3, 921900000, 0, 0, 0, 14};
// Frequencies must lie a whole number of 200 kHz steps above 920.9 MHz: 922100000 is 6 steps up
// and passes, while 922200000 falls between steps and is refused. A frequency already in the table
// is not added again.
const RegionListRules kRules = {"kr920_band_add_channel", 920900000, 923300000, 200000, 1,
                                REGION_KIND_MULTI,        1,         DBG_ERR};

void kr920BandInit(RegionState *state) {
    regionListBandInit(state, &kDefaults);
}

void kr920InitDefaults(RegionNetSettings *settings) {
    regionListInitDefaults(settings, &kDefaults);
    // The shared helper covers the RX1 delay, the offset and RX2, so the EIRP is set here. It must
    // agree with the 14 in kDefaults that devices start with.
    settings->maxEirp = 14;
}

void kr920_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionListAddChannel(state, &kRules, config);
}

void kr920MoteDefaults(MoteRadio *radio) {
    regionListMoteDefaults(radio, &kDefaults);
}

// Starts after the three defaults. As kRules admits only multi-rate channels, the range test
// excludes no kind this plan can hold.
uint8_t *kr920BuildCfList(const RegionState *state, uint8_t *out, MoteRadio *radio) {
    return regionCfListWrite(state, out, radio, 3, 0x50);
}

// The ceiling is 5, the last row of kDataRates: DR5 with offset 2 gives DR3, and DR1 with offset 3
// stops at DR0.
int kr920Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    return regionListRx1Clamped(state, out, radio, uplink, 5);
}

uint32_t kr920PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[6] = {51, 51, 51, 115, 242, 242};
    static const RegionPhyTable kPhy = {5, 7, 6, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

// Sends what the join's list could not carry, such as channels beyond its five.
int kr920_channel_sync(const RegionState *state, MoteRadio *radio, MacCommand *cmd) {
    return regionListChannelSync(state, radio, cmd, "kr920_channel_sync");
}

} // namespace

// bandLow and bandHigh repeat the limits in kRules, and the data-rate maxima of 5 follow from
// drCount 6.
const RegionPlan regionPlanKR920 = {
    .name = "KR920",
    .code = REGION_KR920,
    .drTable = kDataRates,
    .drCount = 6,
    .bandChannels = 16,
    .txParamSetup = 0,
    .bandInit = kr920BandInit,
    .initDefaults = kr920InitDefaults,
    .addChannel = kr920_band_add_channel,
    .moteDefaults = kr920MoteDefaults,
    .buildCfList = kr920BuildCfList,
    .dataRateByPhy = nullptr,
    .rx1 = kr920Rx1,
    .phyParam = kr920PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = kr920_channel_sync,
    .upDrMax = 5,
    .downDrMin = 0,
    .downDrMax = 5,
    .rx1OffsetMax = 5,
    .bandLow = 920900000,
    .bandHigh = 923300000,
    .gridBlocks = 0,
    .upDwellMinDr = 0,
};

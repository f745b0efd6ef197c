// EU433 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.5): three default channels, up to 16
// channels one by one in 433.175-434.665 MHz, a CFList, NewChannelReq synchronisation.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The index is the data rate. In the FSK row (DR7) the last field is a bit rate of 50000 instead
// of a spreading factor, and the LoRa bandwidth does not apply.
const RegionDataRate kDataRates[8] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},  {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
    {GW_MODU_LORA, GW_BW_250KHZ, GW_DR_SF7},  {GW_MODU_FSK, GW_BW_INVALID, 50000}};

const uint32_t kDefaultChannels[3] = {433175000, 433375000, 433575000};
// One record feeds the band table, the network settings and the device defaults, so the three
// start out in agreement. After the channels come RX2 at 434.665 MHz and DR0, no dwell limits, and
// a maximum EIRP of 12.
const RegionListDefaults kDefaults = {kDefaultChannels, 3, 434665000, 0, 0, 0, 12};
// The raster of 0 accepts any frequency between the limits, and one outside them is logged. With
// anyKindDup at 0, channels of different kinds may share a frequency.
const RegionListRules kRules = {"eu433_band_add_channel",
                                433175000,
                                434665000,
                                0,
                                1,
                                REGION_KIND_MULTI | REGION_KIND_STD | REGION_KIND_FSK,
                                0,
                                DBG_ERR};

void eu433BandInit(RegionState *state) {
    regionListBandInit(state, &kDefaults);
}

void eu433InitDefaults(RegionNetSettings *settings) {
    regionListInitDefaults(settings, &kDefaults);
}

void eu433_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionListAddChannel(state, &kRules, config);
}

void eu433MoteDefaults(MoteRadio *radio) {
    regionListMoteDefaults(radio, &kDefaults);
}

// Starting at entry 3 skips the default channels, which a device already has. The range 0x50 (DR0
// to DR5) leaves out DR6-only and FSK channels, which eu433_channel_sync can send instead.
uint8_t *eu433BuildCfList(const RegionState *state, uint8_t *out, MoteRadio *radio) {
    return regionCfListWrite(state, out, radio, 3, 0x50);
}

// The ceiling of 7 lets an FSK uplink be answered in FSK: DR7 with offset 0 stays DR7, and with
// offset 2 becomes DR5.
int eu433Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    return regionListRx1Clamped(state, out, radio, uplink, 7);
}

uint32_t eu433PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[8] = {51, 51, 51, 115, 242, 242, 242, 242};
    static const RegionPhyTable kPhy = {7, 5, 8, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

int eu433_channel_sync(const RegionState *state, MoteRadio *radio, MacCommand *cmd) {
    return regionListChannelSync(state, radio, cmd, "eu433_channel_sync");
}

} // namespace

// bandLow and bandHigh repeat the limits in kRules, and drCount repeats the size of kDataRates, so
// change them together.
const RegionPlan regionPlanEU433 = {
    .name = "EU433",
    .code = REGION_EU433,
    .drTable = kDataRates,
    .drCount = 8,
    .bandChannels = 16,
    .txParamSetup = 0,
    .bandInit = eu433BandInit,
    .initDefaults = eu433InitDefaults,
    .addChannel = eu433_band_add_channel,
    .moteDefaults = eu433MoteDefaults,
    .buildCfList = eu433BuildCfList,
    .dataRateByPhy = nullptr,
    .rx1 = eu433Rx1,
    .phyParam = eu433PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = eu433_channel_sync,
    .upDrMax = 7,
    .downDrMin = 0,
    .downDrMax = 7,
    .rx1OffsetMax = 5,
    .bandLow = 433175000,
    .bandHigh = 434665000,
    .gridBlocks = 0,
    .upDwellMinDr = 0,
};

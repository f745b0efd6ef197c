// US915 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.2): a fixed grid of 64 125 kHz and
// 8 500 kHz uplink channels that the configuration switches on, eight downlink channels, no
// CFList; devices get their channel mask through LinkADRReq.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The index is the data rate. Uplinks use DR0 to DR4 and downlinks DR8 to DR13, matching upDrMax,
// downDrMin and downDrMax in the plan. The empty entries at 5 to 7 and 14 to 15 hold the gaps
// open, so removing one would shift the rates after it. SF8 at 500 kHz occurs twice, as DR4 and
// DR12, so modulation alone does not identify a data rate without the direction.
const RegionDataRate kDataRates[16] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF8},
    {},
    {},
    {},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF12},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF10},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF8},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF7},
    {},
    {},
};

// RX1 data rate by uplink DR (rows DR0-DR4) and RX1 offset (columns 0-3).
const uint8_t kRx1Dr[5][4] = {
    {10, 9, 8, 8}, {11, 10, 9, 8}, {12, 11, 10, 9}, {13, 12, 11, 10}, {13, 13, 12, 11},
};

// Shared by the network settings and the mote defaults, so that both sides start with the same RX2
// window.
constexpr uint32_t kRx2Frequency = 923300000;
// DR8 is SF12 at 500 kHz in kDataRates, the lowest of the downlink rates.
constexpr int8_t kRx2Datarate = 8;

// The grid has 64 channels from 902.3 MHz and 8 from 903.0 MHz, which together make the 72 of
// bandChannels.
void us915BandInit(RegionState *state) {
    regionGridInit(state, 64, 902300000, 0x30, 8, 903000000, 0x44);
}

// Sets just these four fields; whatever else the settings hold stays as the caller left it.
void us915InitDefaults(RegionNetSettings *settings) {
    settings->receiveDelay1 = 1000000;
    settings->rx1DrOffset = 0;
    settings->rx2Frequency = kRx2Frequency;
    settings->rx2Datarate = kRx2Datarate;
}

void us915_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionGrid72AddChannel(state, config, "us915_band_add_channel");
}

void us915MoteDefaults(MoteRadio *radio) {
    regionGridMoteDefaults(radio, 5, kRx2Frequency, kRx2Datarate, 30);
}

int us915Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    // The table is passed as a flat pointer, which loses its shape, so 5 rows and 4 columns go
    // along and must follow the table. For example, uplink DR3 with offset 2 is the entry at 3 * 4
    // + 2 = 14, which is 11: SF9 at 500 kHz.
    return regionGrid72Rx1(state, out, radio, uplink, &kRx1Dr[0][0], 5, 4, "us915Rx1");
}

// Payload limits are indexed by data rate over all 16 slots, with 0 where kDataRates has an empty
// entry: DR0 gives 11, DR5 gives 0 and DR8 gives 53.
uint32_t us915PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[16] = {11, 53,  125, 242, 242, 0,   0, 0,
                                         53, 129, 242, 242, 242, 242, 0, 0};
    // power indices 0-10 (1.0.2rB)
    static const RegionPhyTable kPhy = {4, 10, 16, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

} // namespace

// bandLow and bandHigh span the downlink channels, so uplink frequencies such as 902.3 MHz lie
// outside them. The null entries mean the band has no such operation, and a caller has to test the
// pointer before calling through it.
const RegionPlan regionPlanUS915 = {
    .name = "US915",
    .code = REGION_US915,
    .drTable = kDataRates,
    .drCount = 16,
    .bandChannels = 72,
    .txParamSetup = 0,
    .bandInit = us915BandInit,
    .initDefaults = us915InitDefaults,
    .addChannel = us915_band_add_channel,
    .moteDefaults = us915MoteDefaults,
    .buildCfList = nullptr,
    .dataRateByPhy = nullptr,
    .rx1 = us915Rx1,
    .phyParam = us915PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = nullptr,
    .upDrMax = 4,
    .downDrMin = 8,
    .downDrMax = 13,
    .rx1OffsetMax = 3,
    .bandLow = 923300000,
    .bandHigh = 927500000,
    .gridBlocks = 5,
    .upDwellMinDr = 0,
};

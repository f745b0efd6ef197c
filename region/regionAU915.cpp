// AU915 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.6): a fixed grid of 64 125 kHz and
// 8 500 kHz uplink channels, eight downlink channels, uplink dwell on, TxParamSetupReq.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// Describes AU915 as a fixed grid, so channels are switched by mask and never announced by
// frequency. Selecting the plan lays out all 72 uplink channels, and devices are brought to the
// band's mask through regionMaskPlan. Uplinks and downlinks use separate rates, DR0 to DR6 and DR8
// to DR13, which is why RX1 needs a table instead of a plain subtraction.
const RegionDataRate kDataRates[16] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
    {GW_MODU_LORA, GW_BW_500KHZ, GW_DR_SF8},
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

// RX1 data rate by uplink DR (rows DR0-DR6) and RX1 offset (columns 0-5).
const uint8_t kRx1Dr[7][6] = {
    {8, 8, 8, 8, 8, 8},    {9, 8, 8, 8, 8, 8},     {10, 9, 8, 8, 8, 8},     {11, 10, 9, 8, 8, 8},
    {12, 11, 10, 9, 8, 8}, {13, 12, 11, 10, 9, 8}, {13, 13, 12, 11, 10, 9},
};

constexpr uint32_t kRx2Frequency = 923300000;
// The slowest 500 kHz rate, SF12, and the lowest one allowed for downlinks.
constexpr int8_t kRx2Datarate = 8;

void au915BandInit(RegionState *state) {
    // Channels 0 to 63 carry DR0 to DR5, and channels 64 to 71 carry DR6 alone.
    regionGridInit(state, 64, 915200000, 0x50, 8, 915900000, 0x66);
}

void au915InitDefaults(RegionNetSettings *settings) {
    settings->receiveDelay1 = 1000000;
    settings->rx1DrOffset = 0;
    settings->rx2Frequency = kRx2Frequency;
    settings->rx2Datarate = kRx2Datarate;
    settings->upDwellTime = 1;
    settings->downDwellTime = 0;
    settings->maxEirp = 30;
}

void au915_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionGrid72AddChannel(state, config, "au915_band_add_channel");
}

void au915MoteDefaults(MoteRadio *radio) {
    // Five mask blocks cover 72 channels: four full ones and the low eight bits of the fifth.
    regionGridMoteDefaults(radio, 5, kRx2Frequency, kRx2Datarate, 30);
    radio->up_dwell = 1;
    radio->down_dwell = 0;
}

int au915Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    // The table is passed flat with its 7 rows and 6 columns, which must match its declaration. An
    // uplink at DR5 with offset 2 reads 11.
    return regionGrid72Rx1(state, out, radio, uplink, &kRx1Dr[0][0], 7, 6, "au915Rx1");
}

uint32_t au915PhyParam(const PhyParamRequest *request) {
    // Without dwell first, then with it. Zeros at DR7, DR14 and DR15 are gaps in the rate table,
    // while those at DR0 and DR1 in the second row come from the dwell limit.
    static const uint8_t kPayload[2][16] = {
        {51, 51, 51, 115, 242, 242, 242, 0, 53, 129, 242, 242, 242, 242, 0, 0},
        {0, 0, 11, 53, 125, 242, 242, 0, 53, 129, 242, 242, 242, 242, 0, 0},
    };
    // DR7 is undefined, DR8-DR13 downlink-only; power indices 0-10 (1.0.2rB)
    static const RegionPhyTable kPhy = {6, 10, 16, kPayload[0], kPayload[1]};
    return regionPhyParamLookup(request, &kPhy);
}

} // namespace

// The band limits here are those of the downlink channels, so RX2 at an uplink frequency such as
// 915200000 is refused. Without a channelSync function the shared code takes the plan as a fixed
// grid, and a null buildCfList means that join accepts carry no list.
const RegionPlan regionPlanAU915 = {
    .name = "AU915",
    .code = REGION_AU915,
    .drTable = kDataRates,
    .drCount = 16,
    .bandChannels = 72,
    .txParamSetup = 1,
    .bandInit = au915BandInit,
    .initDefaults = au915InitDefaults,
    .addChannel = au915_band_add_channel,
    .moteDefaults = au915MoteDefaults,
    .buildCfList = nullptr,
    .dataRateByPhy = nullptr,
    .rx1 = au915Rx1,
    .phyParam = au915PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = nullptr,
    .upDrMax = 6,
    .downDrMin = 8,
    .downDrMax = 13,
    .rx1OffsetMax = 5,
    .bandLow = 923300000,
    .bandHigh = 927500000,
    .gridBlocks = 5,
    .upDwellMinDr = 2,
};

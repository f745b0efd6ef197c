// US915 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.2): a fixed grid of 64 125 kHz and
// 8 500 kHz uplink channels that the configuration switches on, eight downlink channels, no
// CFList; devices get their channel mask through LinkADRReq.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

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

constexpr uint32_t kRx2Frequency = 923300000;
constexpr int8_t kRx2Datarate = 8;

void us915BandInit(RegionState *state) {
    regionGridInit(state, 64, 902300000, 0x30, 8, 903000000, 0x44);
}

void us915InitDefaults(RegionNetSettings *settings) {
    settings->receiveDelay1 = 1000000;
    settings->rx1DrOffset = 0;
    settings->rx2Frequency = kRx2Frequency;
    settings->rx2Datarate = kRx2Datarate;
}

void us915_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    static const char *const fn = "us915_band_add_channel";
    int ch = regionGridChannel(state, config->frequency);
    int freq = (int)config->frequency;
    if (ch < 0) {
        dbgPrint(regionLog(), DBG_ERR, "%s : Invalid Channel Freq %d\n", fn, freq);
        return;
    }
    if (ch < 64 && config->kind != LORA_MULTI) {
        dbgPrint(regionLog(), DBG_ERR, "%s : Channel %d - %d Modem Error\n", fn, ch, freq);
        return;
    }
    if (ch >= 64 && (config->kind != LORA_STD || config->bandwidth != GW_BW_500KHZ ||
                     config->datarate != GW_DR_SF8)) {
        dbgPrint(regionLog(), DBG_ERR, "%s : Channel %d - %d BW / SF Error\n", fn, ch, freq);
        return;
    }
    state->bandMask[(size_t)ch / 16] |= (uint16_t)(1u << (ch % 16));
    dbgPrint(regionLog(), DBG_INFO, "%s : Enable Channel %d - %d; ChannelsMask[%d] = %04X\n", fn,
             ch, freq, ch / 16, state->bandMask[(size_t)ch / 16]);
}

void us915MoteDefaults(MoteRadio *radio) {
    regionGridMoteDefaults(radio, 5, kRx2Frequency, kRx2Datarate, 30);
}

int us915Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    int ch = regionGridChannel(state, uplink->frequency);
    if (ch < 0) {
        return 1;
    }
    if (uplink->dr < 0 || uplink->dr > 4 || radio->rx1_dr_offset > 3) {
        dbgPrint(regionLog(), DBG_ERR, "%s: no RX1 data rate for DR%d offset %d", "us915Rx1",
                 uplink->dr, radio->rx1_dr_offset);
        return 1;
    }
    out->frequency = 923300000 + 600000u * (uint32_t)(ch % 8);
    out->dr = (int8_t)kRx1Dr[uplink->dr][radio->rx1_dr_offset];
    return 0;
}

uint32_t us915PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[16] = {11, 53,  125, 242, 242, 0,   0, 0,
                                         53, 129, 242, 242, 242, 242, 0, 0};
    switch (request->attribute) {
    case PHY_MAX_ADR_DR:
        return 4;
    case PHY_MIN_TX_POWER:
        return 10; // 1.0.2rB: power indices 0-10
    case PHY_MAX_PAYLOAD:
        return request->dr < 16 ? kPayload[request->dr] : 0;
    default:
        return 0;
    }
}

} // namespace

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
    .linkAdrPrepare = regionGridLinkAdrPrepare,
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

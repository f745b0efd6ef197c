// CN470 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.7, the 470-510 MHz plan): a fixed
// grid of 96 125 kHz uplink channels, 48 downlink channels, no CFList.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The index is the data rate, from DR0 (SF12) to DR5 (SF7), so row order is meaningful and drCount
// in the plan record must equal the number of rows.
const RegionDataRate kDataRates[6] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},  {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
};

constexpr uint32_t kRx2Frequency = 505300000;
constexpr int8_t kRx2Datarate = 0;

// Builds entries 0 to 95 from 470.3 MHz, the last at 470300000 + 95 * 200000 = 489300000. The mask
// starts clear, so a channel is off until it is configured.
void cn470BandInit(RegionState *state) {
    regionGridInit(state, 96, 470300000, 0x50, 0, 0, 0);
}

void cn470InitDefaults(RegionNetSettings *settings) {
    settings->receiveDelay1 = 1000000;
    settings->rx1DrOffset = 0;
    settings->rx2Frequency = kRx2Frequency;
    settings->rx2Datarate = kRx2Datarate;
}

// Switches on a channel the grid already holds. A frequency off the grid, or a kind other than
// LORA_MULTI, is dropped without a log line.
void cn470_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    int ch = regionGridChannel(state, config->frequency);
    if (ch < 0 || config->kind != LORA_MULTI) {
        return;
    }
    // Each mask word holds 16 channels: channel 37 is bit 5 of word 2. Setting a bit twice changes
    // nothing.
    state->bandMask[(size_t)ch / 16] |= (uint16_t)(1u << (ch % 16));
    dbgPrint(regionLog(), DBG_INFO, "%s: Add Channel %d DR_0 ~ DR_5", "cn470_band_add_channel",
             (int)config->frequency);
}

void cn470MoteDefaults(MoteRadio *radio) {
    regionGridMoteDefaults(radio, 6, kRx2Frequency, kRx2Datarate, 20);
}

int cn470Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    int ch = regionGridChannel(state, uplink->frequency);
    if (ch < 0) {
        return 1;
    }
    // The 96 uplinks fold onto 48 downlinks, so channels 1 and 49 both answer on 500.5 MHz.
    // Channel 95 gives 47, hence 509.7 MHz, the plan's bandHigh.
    out->frequency = 500300000 + 200000u * (uint32_t)(ch % 48);
    out->dr = regionRx1Clamp(uplink->dr, radio->rx1_dr_offset, 5);
    return 0;
}

uint32_t cn470PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[6] = {51, 51, 51, 115, 222, 222};
    static const RegionPhyTable kPhy = {5, 7, 6, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

} // namespace

// The band limits here bound the downlink, not the uplink grid. gridBlocks must agree with the 6
// blocks passed in cn470MoteDefaults (6 * 16 = 96 channels).
const RegionPlan regionPlanCN470 = {
    .name = "CN470",
    .code = REGION_CN470,
    .drTable = kDataRates,
    .drCount = 6,
    .bandChannels = 96,
    .txParamSetup = 0,
    .bandInit = cn470BandInit,
    .initDefaults = cn470InitDefaults,
    .addChannel = cn470_band_add_channel,
    .moteDefaults = cn470MoteDefaults,
    .buildCfList = nullptr,
    .dataRateByPhy = nullptr,
    .rx1 = cn470Rx1,
    .phyParam = cn470PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = nullptr,
    .upDrMax = 5,
    .downDrMin = 0,
    .downDrMax = 5,
    .rx1OffsetMax = 5,
    .bandLow = 500300000,
    .bandHigh = 509700000,
    .gridBlocks = 6,
    .upDwellMinDr = 0,
};

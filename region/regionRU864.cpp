// RU864 band plan (LoRaWAN Regional Parameters 1.0.3revA §2.14, RU864-870): two default channels,
// up to 16 channels one by one in 864-870 MHz, a CFList, NewChannelReq synchronisation.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The index is the data rate: DR0 is SF12 at 125 kHz, DR5 is SF7 at 125 kHz, DR6 is SF7 at 250
// kHz. In the FSK entry, DR7, the third field holds the bit rate 50000 instead of a spreading
// factor. The order must therefore stay, and the length must match drCount in the plan.
const RegionDataRate kDataRates[8] = {
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10}, {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
    {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},  {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
    {GW_MODU_LORA, GW_BW_250KHZ, GW_DR_SF7},  {GW_MODU_FSK, GW_BW_INVALID, 50000}};

// The length is repeated by hand as the 2 in kDefaults, so a change here needs one there too.
const uint32_t kDefaultChannels[2] = {868900000, 869100000};
// Band init, settings and mote defaults all read this one record, which keeps the three views of
// the default channels in step. The final 16 equals bandChannels in the plan.
const RegionListDefaults kDefaults = {kDefaultChannels, 2, 869100000, 0, 0, 0, 16};
// The two frequencies repeat bandLow and bandHigh of the plan; change them together.
const RegionListRules kRules = {"ru864_band_add_channel",
                                864000000,
                                869999999,
                                0,
                                0,
                                REGION_KIND_MULTI | REGION_KIND_STD | REGION_KIND_FSK,
                                0,
                                DBG_ERR};

void ru864BandInit(RegionState *state) {
    regionListBandInit(state, &kDefaults);
}

void ru864InitDefaults(RegionNetSettings *settings) {
    regionListInitDefaults(settings, &kDefaults);
}

void ru864_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionListAddChannel(state, &kRules, config);
}

void ru864MoteDefaults(MoteRadio *radio) {
    regionListMoteDefaults(radio, &kDefaults);
}

// The 2 matches the number of entries in kDefaultChannels.
uint8_t *ru864BuildCfList(const RegionState *state, uint8_t *out, MoteRadio *radio) {
    return regionCfListWrite(state, out, radio, 2, 0x50);
}

// The 7 is the last index of kDataRates and equals downDrMax.
int ru864Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    return regionListRx1Clamped(state, out, radio, uplink, 7);
}

// Both tables are static because kPhy keeps a pointer to kPayload. The payload table has one entry
// per data rate, so DR2 gives 51, DR3 gives 115 and DR4 to DR7 give 242; the 8 in kPhy is its
// length.
uint32_t ru864PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[8] = {51, 51, 51, 115, 242, 242, 242, 242};
    static const RegionPhyTable kPhy = {7, 7, 8, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

int ru864_channel_sync(const RegionState *state, MoteRadio *radio, MacCommand *cmd) {
    return regionListChannelSync(state, radio, cmd, "ru864_channel_sync");
}

} // namespace

// The functions above are local to this file, so the rest of the program reaches them through
// these pointers. C++ requires designated initialisers to follow the order in which the struct
// declares its members, so a new field must go in at its declared place.
const RegionPlan regionPlanRU864 = {
    .name = "RU864",
    .code = REGION_RU864,
    .drTable = kDataRates,
    .drCount = 8,
    .bandChannels = 16,
    .txParamSetup = 0,
    .bandInit = ru864BandInit,
    .initDefaults = ru864InitDefaults,
    .addChannel = ru864_band_add_channel,
    .moteDefaults = ru864MoteDefaults,
    .buildCfList = ru864BuildCfList,
    .dataRateByPhy = nullptr,
    .rx1 = ru864Rx1,
    .phyParam = ru864PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = ru864_channel_sync,
    .upDrMax = 7,
    .downDrMin = 0,
    .downDrMax = 7,
    .rx1OffsetMax = 5,
    .bandLow = 864000000,
    .bandHigh = 869999999,
    .gridBlocks = 0,
    .upDwellMinDr = 0,
};

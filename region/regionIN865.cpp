// IN865 band plan (LoRaWAN Regional Parameters 1.0.2rB §2.9): three default channels, up to 16
// channels one by one, a CFList, NewChannelReq synchronisation; DR6 is undefined.
#include "region/regionPlan.h"

#include "core/dbg.h"

namespace {

// The empty row keeps FSK at index 7; removing it would turn FSK into DR6.
const RegionDataRate kDataRates[8] = {{GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF12},
                                      {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF11},
                                      {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF10},
                                      {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF9},
                                      {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF8},
                                      {GW_MODU_LORA, GW_BW_125KHZ, GW_DR_SF7},
                                      {},
                                      {GW_MODU_FSK, GW_BW_INVALID, 50000}};

const uint32_t kDefaultChannels[3] = {865062500, 865402500, 865985000};
// RX2 uses DR2 at 866.55 MHz, and the last value is the maximum EIRP, 30. The band, network and
// device defaults all read this record.
const RegionListDefaults kDefaults = {kDefaultChannels, 3, 866550000, 2, 0, 0, 30};
// REGION_KIND_STD is left out because the plan has no DR6 for such a channel to use, so adding one
// ends in the ERR line. The raster stays 0, as the default channels are not evenly spaced.
const RegionListRules kRules = {"in865_band_add_channel",
                                865000000,
                                867000000,
                                0,
                                1,
                                REGION_KIND_MULTI | REGION_KIND_FSK,
                                0,
                                DBG_ERR};

void in865BandInit(RegionState *state) {
    regionListBandInit(state, &kDefaults);
}

void in865InitDefaults(RegionNetSettings *settings) {
    regionListInitDefaults(settings, &kDefaults);
}

void in865_band_add_channel(RegionState *state, const BandChannelConfig *config) {
    regionListAddChannel(state, &kRules, config);
}

void in865MoteDefaults(MoteRadio *radio) {
    regionListMoteDefaults(radio, &kDefaults);
}

// The list begins after the three defaults and takes only channels covering DR0 to DR5; an FSK
// channel reaches the device through in865_channel_sync.
uint8_t *in865BuildCfList(const RegionState *state, uint8_t *out, MoteRadio *radio) {
    return regionCfListWrite(state, out, radio, 3, 0x50);
}

int in865Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
             const UplinkRadioInfo *uplink) {
    // A frequency that is not a band channel fails here, before a data rate is worked out.
    if (regionListRx1Frequency(state, out, uplink) != 0) {
        return 1;
    }
    // An FSK uplink is answered in FSK unless the offset asks for a LoRa rate.
    int off = radio->rx1_dr_offset;
    // Offset 0 keeps the rate and offsets 6 and 7 would raise it, so these stay at DR7. Without
    // this branch regionRx1Effective would cap them at 5.
    if (uplink->dr == 7 && (off == 0 || off >= 6)) {
        out->dr = 7;
    } else {
        // DR3 with offset 6 rises to DR4, and DR5 with offset 7 stays at 5. An FSK uplink with
        // offset 3 drops to 7 - 3 = DR4. The cap of 5 also means the undefined DR6 is not chosen.
        out->dr = (int8_t)regionRx1Effective(uplink->dr, off, 0);
    }
    return 0;
}

// The payload limit of 0 at index 6 matches the empty DR6 row, and the highest ADR rate of 5 keeps
// ADR below that gap.
uint32_t in865PhyParam(const PhyParamRequest *request) {
    static const uint8_t kPayload[8] = {51, 51, 51, 115, 242, 242, 0, 242};
    static const RegionPhyTable kPhy = {5, 10, 8, kPayload, nullptr};
    return regionPhyParamLookup(request, &kPhy);
}

int in865_channel_sync(const RegionState *state, MoteRadio *radio, MacCommand *cmd) {
    return regionListChannelSync(state, radio, cmd, "in865_channel_sync");
}

} // namespace

// rx1OffsetMax is 7 because in865Rx1 handles the rate-raising offsets 6 and 7 too.
const RegionPlan regionPlanIN865 = {
    .name = "IN865",
    .code = REGION_IN865,
    .drTable = kDataRates,
    .drCount = 8,
    .bandChannels = 16,
    .txParamSetup = 0,
    .bandInit = in865BandInit,
    .initDefaults = in865InitDefaults,
    .addChannel = in865_band_add_channel,
    .moteDefaults = in865MoteDefaults,
    .buildCfList = in865BuildCfList,
    .dataRateByPhy = nullptr,
    .rx1 = in865Rx1,
    .phyParam = in865PhyParam,
    .linkAdrPrepare = regionLinkAdrRepeatMask,
    .channelSync = in865_channel_sync,
    .upDrMax = 7,
    .downDrMin = 0,
    .downDrMax = 7,
    .rx1OffsetMax = 7,
    .bandLow = 865000000,
    .bandHigh = 867000000,
    .gridBlocks = 0,
    .upDwellMinDr = 0,
};

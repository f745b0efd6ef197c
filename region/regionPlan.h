// Inside the region module: the record each band plan fills, the module state, and the
// helpers the channel-list plans share. Plans are mostly constant tables plus a few hooks.
#pragma once

#include "region/region.h"

struct DbgModule;

// The module's one state record: the selected plan and the band's channel plan.
struct RegionState {
    uint8_t code; // RegionCode
    const struct RegionPlan *plan;
    std::array<BandChannel, REGION_BAND_CHANNELS_MAX> band;
    std::array<uint16_t, REGION_MASK_BLOCKS> bandMask;
    DbgModule *log;
};

// A band plan. Hooks left null fall back to the common behaviour named beside them.
struct RegionPlan {
    const char *name;
    uint8_t code;
    const RegionDataRate *drTable;
    uint8_t drCount;
    uint8_t bandChannels; // entries of the band table the plan uses
    uint8_t txParamSetup; // 1: the plan sends TxParamSetupReq

    // Fills the band table with the plan's default channels (or grid) on selection.
    void (*bandInit)(RegionState *state);
    void (*initDefaults)(RegionNetSettings *settings);
    void (*addChannel)(RegionState *state, const BandChannelConfig *config);
    void (*moteDefaults)(MoteRadio *radio);
    uint8_t *(*buildCfList)(const RegionState *state, uint8_t *out, MoteRadio *radio);
    // null: first table entry that matches, -1 without a message
    int (*dataRateByPhy)(const RegionState *state, uint8_t modulation, uint32_t datarate,
                         uint8_t bandwidth);
    // RX1 frequency and data rate (delay is common). 0, or 1 when the slot cannot be served.
    int (*rx1)(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
               const UplinkRadioInfo *uplink);
    uint32_t (*phyParam)(const PhyParamRequest *request);
    void (*linkAdrPrepare)(const RegionState *state, MoteRadio *radio, uint8_t dr, uint8_t txPower);
    // null in the fixed-grid plans
    int (*channelSync)(const RegionState *state, MoteRadio *radio, MacCommand *cmd);
};

extern const RegionPlan regionPlanEU868;

// The log module the plans write to.
DbgModule *regionLog();

// Shared by the channel-list plans.
inline uint8_t regionDrMin(uint8_t range) {
    return range & 0x0F;
}
inline uint8_t regionDrMax(uint8_t range) {
    return range >> 4;
}
void regionPutU24(uint8_t *out, uint32_t value);
// First band entry with this frequency and this lowest DR (the channel's kind), or -1.
int regionBandFindKind(const RegionState *state, uint32_t frequency, uint8_t drMin);
// First free band entry, or -1 when the plan's table is full.
int regionBandFindFree(const RegionState *state);
// Index of the used band entry with this frequency, or -1.
int regionBandFindFrequency(const RegionState *state, uint32_t frequency);
// The CFList of a channel-list plan: the first five band entries from `first` on whose DR range
// covers `ordinary` (the plan's multi-rate LoRa range), as device channels first..first+4, then
// the type byte 0. A device takes every CFList channel with the ordinary range, so a
// single-rate or FSK channel is left to NewChannelReq, which carries its range.
uint8_t *regionCfListWrite(const RegionState *state, uint8_t *out, MoteRadio *radio, size_t first,
                           uint8_t ordinary);
// The band channel the device lacks first, and the free device entry it goes to. 1 when one
// was found (outputs set), else 0.
int regionChannelSyncFind(const RegionState *state, const MoteRadio *radio, size_t *bandIndex,
                          size_t *deviceIndex);
// Fills a NewChannelReq and records it as the device's pending request.
void regionNewChannelReq(MoteRadio *radio, MacCommand *cmd, size_t deviceIndex,
                         const BandChannel *channel);

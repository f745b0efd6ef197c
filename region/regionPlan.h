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

    // Limits the start-up checks and the uplink path use.
    uint8_t upDrMax;              // highest uplink DR (higher ones are downlink-only)
    uint8_t downDrMin, downDrMax; // data rates a downlink may use (RX2)
    uint8_t rx1OffsetMax;         // highest RX1 data-rate offset the plan defines
    uint32_t bandLow, bandHigh;   // downlink band, Hz (inclusive)
    uint8_t gridBlocks;           // fixed grids: mask blocks of the grid; 0 in channel lists
    uint8_t upDwellMinDr;         // with uplink dwell on, the lowest usable DR (0: no rule)
};

extern const RegionPlan regionPlanEU868;
extern const RegionPlan regionPlanUS915;
extern const RegionPlan regionPlanAU915;
extern const RegionPlan regionPlanCN470;
extern const RegionPlan regionPlanIN865;
extern const RegionPlan regionPlanAS923;
extern const RegionPlan regionPlanKR920;
extern const RegionPlan regionPlanEU433;
extern const RegionPlan regionPlanRU864;

// The log module the plans write to.
DbgModule *regionLog();

// Shared by every plan.
// LinkADR preparation when the masks already agree: block 0 repeats the device's mask.
void regionLinkAdrRepeatMask(const RegionState *state, MoteRadio *radio, uint8_t dr,
                             uint8_t txPower);
// RX1 data rate as uplink DR minus the offset, clamped to 0..maxDr.
int8_t regionRx1Clamp(int dr, int offset, int maxDr);
// The plan's PHY limits: highest ADR DR, lowest power index, and the payload limit by DR
// (dwell: the limit with downlink dwell on; null when the plan has no dwell table).
struct RegionPhyTable {
    uint8_t maxAdrDr;
    uint8_t minTxPower;
    uint8_t count; // entries of the payload tables; DRs above give 0
    const uint8_t *payload;
    const uint8_t *payloadDwell;
};
uint32_t regionPhyParamLookup(const PhyParamRequest *request, const RegionPhyTable *table);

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

// How a channel-list plan takes configured channels (regionListAddChannel).
enum : uint8_t { REGION_KIND_MULTI = 1, REGION_KIND_STD = 2, REGION_KIND_FSK = 4 };
struct RegionListRules {
    const char *fn;       // log name, e.g. "as923_band_add_channel"
    uint32_t low, high;   // accepted frequencies, Hz (inclusive)
    uint32_t raster;      // non-zero: frequency - low must be a multiple of it
    uint8_t rangeMessage; // 1: "frequency %d out of range" outside, 0: silently ignored
    uint8_t kinds;        // REGION_KIND_* accepted; others give the ERR line
    uint8_t anyKindDup;   // 1: any entry with that frequency makes the add a no-op
    int successLevel;     // level of the "Add Channel" lines
};
void regionListAddChannel(RegionState *state, const RegionListRules *rules,
                          const BandChannelConfig *config);
// Device defaults of a channel-list plan: the default channels as device entries 0.., one mask
// block, RX2, dwell and EIRP as given.
struct RegionListDefaults {
    const uint32_t *channels;
    uint8_t count;
    uint32_t rx2Frequency;
    int8_t rx2Datarate;
    uint8_t upDwell, downDwell, maxEirp;
};
void regionListBandInit(RegionState *state, const RegionListDefaults *d);
// Network defaults: RX1 delay 1 s, offset 0, the plan's RX2.
void regionListInitDefaults(RegionNetSettings *settings, const RegionListDefaults *d);
void regionListMoteDefaults(MoteRadio *radio, const RegionListDefaults *d);
// NewChannelReq synchronisation of a channel-list plan with its own log name.
int regionListChannelSync(const RegionState *state, MoteRadio *radio, MacCommand *cmd,
                          const char *fn);
// RX1 on the uplink's band channel (channel-list plans); 1 when it is not one.
int regionListRx1Frequency(const RegionState *state, TxSlotConfig *out,
                           const UplinkRadioInfo *uplink);
// RX1 on the uplink's band channel at the clamped data rate (regionRx1Clamp).
int regionListRx1Clamped(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
                         const UplinkRadioInfo *uplink, int maxDr);
// LoRaWAN Regional Parameters 1.0.2rB AS923/IN865 RX1: min(5, max(minDr, dr - e)) with
// e = 0,1,2,3,4,5,-1,-2 for offsets 0..7.
int regionRx1Effective(int dr, int offset, int minDr);

// Shared by the fixed-grid plans (regionGrid.cpp).
// Builds the grid: n125 channels from f125 in 200 kHz steps with range125, then n500 from f500
// in 1.6 MHz steps with range500. Mask all cleared.
void regionGridInit(RegionState *state, uint8_t n125, uint32_t f125, uint8_t range125, uint8_t n500,
                    uint32_t f500, uint8_t range500);
// The grid channel with this frequency, or -1.
int regionGridChannel(const RegionState *state, uint32_t frequency);
// Device defaults of a fixed grid: every channel on (US915/AU915 block 4 holds 8 channels).
void regionGridMoteDefaults(MoteRadio *radio, uint8_t blocks, uint32_t rx2Frequency,
                            int8_t rx2Datarate, uint8_t maxEirp);
// The valid bits of mask block k in this grid (block 4 of a 72-channel grid: 0x00FF).
uint16_t regionGridBlockBits(const RegionState *state, size_t k);
// Switches a configured channel on in a 64+8 grid (US915, AU915): 125 kHz channels take
// multi-rate LoRa, 500 kHz channels SF8 at 500 kHz. `fn` names the plan in the log lines.
void regionGrid72AddChannel(RegionState *state, const BandChannelConfig *config, const char *fn);
// RX1 of a 64+8 grid: downlink channel (uplink channel mod 8) from 923.3 MHz in 600 kHz steps,
// data rate from `table` (rows uplink DR 0..rows-1, `cols` offsets). 1 (with a log line under
// `fn`) when the DR or offset has no entry.
int regionGrid72Rx1(const RegionState *state, TxSlotConfig *out, const MoteRadio *radio,
                    const UplinkRadioInfo *uplink, const uint8_t *table, int rows, int cols,
                    const char *fn);

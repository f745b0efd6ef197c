// Regional parameters: one band plan per process behind a fixed set of operations.
// The plan is chosen once by name (regionSelect); every operation dispatches on it and does
// nothing (or answers "none") while no plan is selected. Runs on the event-loop thread only.
#pragma once

#include "records/bandRecords.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Internal band-plan codes; 3 and 9 name no plan, 11 is "no plan selected".
enum RegionCode : uint8_t {
    REGION_AS923 = 0,
    REGION_AU915 = 1,
    REGION_CN470 = 2,
    REGION_EU433 = 4,
    REGION_EU868 = 5,
    REGION_KR920 = 6,
    REGION_IN865 = 7,
    REGION_US915 = 8,
    REGION_RU864 = 10,
    REGION_NONE = 11,
};

// 1. Selects the plan by its exact (case-sensitive) name, resetting the band channel table
// to the plan's defaults. 0, or -1 with nothing changed for an unknown name.
int regionSelect(const char *name);
// 2. Writes the plan's network defaults into the settings.
void regionInitDefaults(RegionNetSettings *settings);
// 3. Adds one configured channel to the band channel table (rules are per plan).
void band_add_channel(const BandChannelConfig *config);
// 4. Resets a device's radio state and channel plan to the plan's defaults.
void regionMoteDefaults(MoteRadio *radio);
// 5. Writes the join accept's CFList at `out` (16 bytes, or none in fixed-grid plans), enters
// the channels it announces into the device's state; returns the position after it.
uint8_t *regionBuildCfList(uint8_t *out, MoteRadio *radio);
// 6. The DR index whose table entry equals the three codes, or -1.
int band_GetDataRateByPhyDr(uint8_t modulation, uint32_t datarate, uint8_t bandwidth);
// 7. Fills a zeroed `out` for the slot from the device's state and its last uplink. 0, or 1
// when the slot cannot be served (unknown slot, data rate outside the plan's table, or an
// RX1 frequency the plan cannot derive from the uplink).
int GetTxConfig(TxSlotConfig *out, const MoteRadio *radio, const UplinkRadioInfo *uplink,
                uint32_t slot);
// 8. Stores the attribute's value in *answer (0 with no plan or an unknown attribute).
void regionGetPhyParam(uint32_t *answer, const PhyParamRequest *request);
// Whether the device can send at data rate `dr`: in the channel-list plans one of its enabled
// channels carries it, in the fixed-grid plans it is in the plan's table. False with no plan.
bool regionDrCarried(const MoteRadio *radio, int dr);
// 9. Records what the next LinkADRReq asks for (pending DR, power and channel masks).
void regionLinkAdrPrepare(MoteRadio *radio, uint8_t dr, uint8_t txPower);
// 10. The device accepted the LinkADRReq: the pending values become current.
void regionLinkAdrCommit(MoteRadio *radio);
// 11. Produces at most one NewChannelReq that brings the device's channel plan closer to the
// band's, recording it as pending. 1 when `cmd` was filled, else 0.
int channel_sync(MoteRadio *radio, MacCommand *cmd);
// 12. Produces a TxParamSetupReq when the device's dwell/EIRP state differs from the settings
// (AS923 and AU915 only), recording it as pending. 1 when `cmd` was filled, else 0.
int regionTxParamSetup(MoteRadio *radio, const RegionNetSettings *settings, MacCommand *cmd);

// LinkADRAns with ChannelMaskACK only (device ADR off): the pending masks become current.
void regionLinkAdrCommitMask(MoteRadio *radio);

// Fixed grids: one LinkADRReq payload's mask part (ChMaskCntl and ChMask).
struct RegionMaskBlock {
    uint8_t cntl;
    uint16_t mask;
};
// Fixed grids: when the device's channel mask differs from the band's, fills `out` with the
// mask blocks that bring it there, in sending order (one contiguous LinkADRReq block), records
// the band's mask as pending and returns how many (at most `cap`). 0 when equal, in the
// channel-list plans, or when the band has no channel at all.
size_t regionMaskPlan(MoteRadio *radio, RegionMaskBlock *out, size_t cap);
// A stored row from another plan (the band changed): receive windows, data rate, power and
// channels the plan lacks are set to its defaults. 1 when something was changed, else 0.
int regionMoteSanitize(MoteRadio *radio);
// True when the data rate is one the plan's devices may send uplinks at.
bool regionUplinkDr(int dr);
// The highest RX1 data-rate offset the plan defines (-1 with no plan).
int regionRx1OffsetMax();
// Checks RX2 settings against the plan: 0, -1 frequency outside the band, -2 a data rate the
// plan cannot send downlinks at.
int regionRx2Check(uint32_t frequency, int dr);

// Inspection (control interface, tests).
uint8_t regionCurrentCode();
const char *regionCurrentName(); // "" when no plan is selected
// The band channel table (entries in use have a non-zero frequency) and mask blocks.
const BandChannel *regionBandChannels(size_t *count);
uint16_t regionBandMask(size_t block);
// Forgets the selected plan and the band table (tests; a process selects once).
void regionReset();

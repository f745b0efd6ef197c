// Regional parameters: one band plan per process behind a fixed set of operations.
// The plan is chosen once by name (regionSelect); every operation dispatches on it and does
// nothing (or answers "none") while no plan is selected. Runs on the event-loop thread only.
#pragma once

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

// Radio codes shared with the gateway frame records.
enum : uint8_t { REGION_MOD_LORA = 16, REGION_MOD_FSK = 32 };
enum : uint8_t {
    REGION_BW_NONE = 0,
    REGION_BW_500K = 1,
    REGION_BW_250K = 2,
    REGION_BW_125K = 3,
    REGION_BW_62K5 = 4,
    REGION_BW_31K2 = 5,
    REGION_BW_15K6 = 6,
    REGION_BW_7K8 = 7,
};
enum : uint32_t {
    REGION_SF7 = 2,
    REGION_SF8 = 4,
    REGION_SF9 = 8,
    REGION_SF10 = 16,
    REGION_SF11 = 32,
    REGION_SF12 = 64,
};

constexpr size_t REGION_BAND_CHANNELS_MAX = 96;  // largest fixed grid (CN470)
constexpr size_t REGION_DEVICE_CHANNELS = 16;    // channels a device's plan holds
constexpr size_t REGION_MASK_BLOCKS = 6;         // device channel-mask words (16 channels each)
constexpr size_t REGION_PENDING_MASK_BLOCKS = 8; // ChMaskCntl 0..7 of a LinkADRReq
constexpr uint8_t REGION_NEWCH_NONE = 255;       // no NewChannelReq awaits its answer

// One entry of a plan's data-rate table: DRi = {modulation, bandwidth code, datarate}.
// Datarate is a spreading-factor code for LoRa, the bit rate for FSK; all zero = no such DR.
struct RegionDataRate {
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
};

// One uplink channel: frequency 0 marks a free entry; DR range: lowest DR in the low nibble,
// highest in the high nibble.
struct BandChannel {
    uint32_t frequency;
    uint8_t drRange;
    uint8_t subBand;
};

enum BandChannelKind : uint32_t { LORA_MULTI = 0, LORA_STD = 1, FSK_STD = 2 };

// A configured channel handed to band_add_channel.
struct BandChannelConfig {
    uint32_t kind; // BandChannelKind
    uint32_t frequency;
    uint32_t bandwidth; // bandwidth code
    uint32_t datarate;  // spreading-factor code or FSK bit rate
};

// The network-wide LoRaWAN values a plan provides defaults for; part of the network
// server's settings.
struct RegionNetSettings {
    uint32_t receiveDelay1; // RECEIVE_DELAY1, microseconds
    uint8_t rx1DrOffset;
    uint32_t rx2Frequency; // Hz
    int8_t rx2Datarate;
    uint8_t upDwellTime;
    uint8_t downDwellTime;
    uint8_t maxEirp; // dBm
};

// One MAC command as it sits in a device's queue: CID and payload, at most 7 bytes.
struct MacCommand {
    uint8_t length;
    std::array<uint8_t, 7> bytes;
};

// A device's radio state: what is in force, and what unanswered MAC requests asked for.
struct MoteRadio {
    uint8_t rx1_dr_offset;
    int8_t rx2_datarate;
    uint32_t rx2_frequency; // Hz
    uint32_t rx_delay;      // RX1 delay, microseconds (RX2 opens one second later)
    uint8_t up_dwell;
    uint8_t down_dwell;
    uint8_t max_eirp;
    std::array<uint16_t, REGION_MASK_BLOCKS> chan_mask; // bit i of block k = channel 16k+i
    uint8_t mask_blocks;                                // blocks the plan uses
    std::array<BandChannel, REGION_DEVICE_CHANNELS> channels;
    uint8_t tx_dr;    // data rate the network has set
    uint8_t tx_power; // transmit-power index the network has set
    uint8_t chan_plan_changed;

    // LinkADRReq awaiting LinkADRAns
    std::array<uint16_t, REGION_PENDING_MASK_BLOCKS> pending_mask;
    uint8_t pending_mask_valid; // bit k: pending_mask[k] was sent
    uint8_t pending_adr_dr;
    uint8_t pending_adr_power;
    // NewChannelReq awaiting NewChannelAns
    uint8_t pending_newch_index; // REGION_NEWCH_NONE when none
    uint32_t pending_newch_freq;
    uint32_t pending_newch_dr_range;
    // RXTimingSetupReq, RXParamSetupReq, TxParamSetupReq awaiting their answers
    uint32_t pending_rx_delay;
    uint8_t pending_rx1_dr_offset;
    uint32_t pending_rx2_frequency;
    uint8_t pending_rx2_dr;
    uint8_t pending_up_dwell;
    uint8_t pending_down_dwell;
    uint8_t pending_max_eirp;
    // Which of those three requests were sent and await their answer (REGION_AWAIT_* bits).
    // Not stored: after a restart nothing is awaited, and the generators ask again.
    uint8_t pending_answers;
};

enum : uint8_t {
    REGION_AWAIT_RX_PARAM = 0x01,
    REGION_AWAIT_RX_TIMING = 0x02,
    REGION_AWAIT_TX_PARAM = 0x04,
};

// Radio parameters of a device's last accepted uplink or join request.
struct UplinkRadioInfo {
    int8_t dr; // plan's DR index, -1 when the plan has none for this modulation
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint32_t frequency; // Hz
    uint32_t timestamp; // concentrator counter, microseconds
    uint8_t rfChain;
    float rssi;
    float snr;
    uint8_t fport; // 254 when the frame has no port
    uint8_t join;  // 1: the uplink was a join request
    uint8_t adr;
    uint8_t adrAckReq;
    uint8_t confirmed;
};

enum TxSlot : uint32_t { TX_SLOT_RX1 = 0, TX_SLOT_RX2 = 1, TX_SLOT_CLASS_C = 2 };

// Where and when a downlink goes.
struct TxSlotConfig {
    int8_t dr;
    uint8_t modulation;
    uint8_t bandwidth;
    uint32_t datarate;
    uint32_t frequency; // Hz
    uint32_t delay;     // microseconds after the uplink; 0 = transmit at once
    uint32_t slot;      // TxSlot
};

enum RegionPhyAttribute : uint32_t {
    PHY_MAX_ADR_DR = 4,
    PHY_DEF_TX_DR = 5,
    PHY_DEF_TX_POWER = 9,
    PHY_MAX_TX_POWER = 10, // index of the strongest power
    PHY_MIN_TX_POWER = 11, // index of the weakest power
    PHY_MAX_PAYLOAD = 14,
};

struct PhyParamRequest {
    uint32_t attribute; // RegionPhyAttribute
    uint8_t dr;
    uint8_t upDwell;
    uint8_t downDwell;
};

static_assert(std::is_standard_layout_v<MoteRadio> && std::is_trivially_copyable_v<MoteRadio>);
static_assert(std::is_standard_layout_v<UplinkRadioInfo> &&
              std::is_trivially_copyable_v<UplinkRadioInfo>);
static_assert(std::is_standard_layout_v<TxSlotConfig> &&
              std::is_trivially_copyable_v<TxSlotConfig>);
static_assert(std::is_trivially_copyable_v<MacCommand>);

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

// Inspection (control interface, tests).
uint8_t regionCurrentCode();
const char *regionCurrentName(); // "" when no plan is selected
// The band channel table (entries in use have a non-zero frequency) and mask blocks.
const BandChannel *regionBandChannels(size_t *count);
uint16_t regionBandMask(size_t block);
// Forgets the selected plan and the band table (tests; a process selects once).
void regionReset();

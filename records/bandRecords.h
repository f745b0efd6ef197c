// Records of the radio side of a device session and of the band plan that the region
// operations, the MAC layer, the network server and the session store share.
#pragma once

#include "records/radio.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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
    REGION_AWAIT_MASK = 0x08,   // a fixed-grid channel mask was sent
    REGION_MASK_REFUSED = 0x10, // the device refused the band's mask: not sent again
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

// Radio codes shared by the gateway frame records, the band plans and the channel
// configuration: modulation, bandwidth, LoRa data rate (one bit per spreading factor), coding
// rate and CRC status. 0 means invalid throughout.
#pragma once

#include <cstdint>

// Modulation.
constexpr uint8_t GW_MODU_UNKNOWN = 0;
constexpr uint8_t GW_MODU_LORA = 16;
constexpr uint8_t GW_MODU_FSK = 32;
// Bandwidth (LoRa).
constexpr uint8_t GW_BW_INVALID = 0;
constexpr uint8_t GW_BW_500KHZ = 1;
constexpr uint8_t GW_BW_250KHZ = 2;
constexpr uint8_t GW_BW_125KHZ = 3;
constexpr uint8_t GW_BW_62K5 = 4;
constexpr uint8_t GW_BW_31K2 = 5;
constexpr uint8_t GW_BW_15K6 = 6;
constexpr uint8_t GW_BW_7K8 = 7;
// LoRa data rate: one bit per spreading factor, SF7 = 2 ... SF12 = 64. FSK uses the bit rate.
constexpr uint32_t GW_DR_INVALID = 0;
constexpr uint32_t GW_DR_SF7 = 2;
constexpr uint32_t GW_DR_SF8 = 4;
constexpr uint32_t GW_DR_SF9 = 8;
constexpr uint32_t GW_DR_SF10 = 16;
constexpr uint32_t GW_DR_SF11 = 32;
constexpr uint32_t GW_DR_SF12 = 64;
// Coding rate.
constexpr uint8_t GW_CR_INVALID = 0;
constexpr uint8_t GW_CR_4_5 = 1;
constexpr uint8_t GW_CR_4_6 = 2;
constexpr uint8_t GW_CR_4_7 = 3;
constexpr uint8_t GW_CR_4_8 = 4;

// CRC status as the packet forwarder reports it.
constexpr int8_t GW_CRC_OK = 1;
constexpr int8_t GW_CRC_NONE = 0;
constexpr int8_t GW_CRC_BAD = -1;

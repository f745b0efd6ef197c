// Records the gateway bridge and the network server hand each other as event data.
#pragma once

#include "records/radio.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr size_t GW_PAYLOAD_MAX = 256;
constexpr size_t GW_TIME_TEXT_SIZE = 32;

// One received radio frame with its reception metadata; built zeroed, fields the gateway did
// not supply stay zero. Gateway bridge event 2.
struct UplinkFrameRecord {
    uint32_t frequency; // Hz
    uint8_t channel;    // concentrator IF channel
    int8_t crcStatus;   // GW_CRC_*
    uint32_t timestamp; // concentrator counter, microseconds
    uint64_t gpsTime;   // milliseconds since the GPS epoch, 0 when not given
    std::array<char, GW_TIME_TEXT_SIZE> timeText; // ISO 8601 UTC text as sent, NUL-terminated
    uint8_t rfChain;
    uint8_t modulation; // GW_MODU_*
    uint8_t bandwidth;  // GW_BW_* (LoRa)
    uint32_t dataRate;  // GW_DR_* (LoRa) or bit rate (FSK)
    uint8_t codingRate; // GW_CR_*
    float rssi;         // dBm
    float snr;          // dB (LoRa)
    uint16_t size;      // PHY payload length as the gateway reported it; may exceed payload
    std::array<uint8_t, GW_PAYLOAD_MAX> payload;
    uint64_t gatewayEui;
};

// One frame to transmit; network server event 1.
struct DownlinkTxRequest {
    uint32_t frequency; // Hz
    uint8_t timed;      // 0: immediately; else when the counter reaches timestamp
    uint32_t timestamp; // concentrator counter, microseconds
    uint8_t rfChain;
    int8_t power;             // dBm
    uint8_t modulation;       // GW_MODU_*
    uint8_t bandwidth;        // GW_BW_* (LoRa)
    uint32_t dataRate;        // GW_DR_* (LoRa) or bit rate (FSK)
    uint8_t codingRate;       // GW_CR_* (LoRa)
    uint8_t polarityInverted; // 1: inverted I/Q
    uint8_t freqDeviation;    // FSK deviation, kHz
    uint16_t preamble;        // symbols
    uint8_t noCrc;            // 1: no payload CRC
    uint8_t noHeader;         // 1: implicit header
    uint16_t size;            // PHY payload length
    std::array<uint8_t, GW_PAYLOAD_MAX> payload;
    uint64_t gatewayEui;
};

static_assert(std::is_standard_layout_v<UplinkFrameRecord> &&
              std::is_trivially_copyable_v<UplinkFrameRecord>);
static_assert(std::is_standard_layout_v<DownlinkTxRequest> &&
              std::is_trivially_copyable_v<DownlinkTxRequest>);

// Records the gateway bridge and the network server hand each other as event data, and the
// numeric radio codes they carry (also used by the band plans and the channel configuration).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Modulation.
constexpr uint8_t GW_MODU_UNKNOWN = 0;
constexpr uint8_t GW_MODU_LORA = 16;
constexpr uint8_t GW_MODU_FSK = 32;
// Bandwidth (LoRa).
constexpr uint8_t GW_BW_INVALID = 0;
constexpr uint8_t GW_BW_500KHZ = 1;
constexpr uint8_t GW_BW_250KHZ = 2;
constexpr uint8_t GW_BW_125KHZ = 3;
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

// Radio code conversions between the gateway's text forms and the codes above. Text compares
// are exact (case-sensitive). A value no entry matches gives 0 and one log line at level 0.
// Spreading factor 7..12 to GW_DR_SF7..GW_DR_SF12.
uint32_t gwBridgeGetDr(uint16_t sf);
// Bandwidth 500/250/125 kHz to GW_BW_500KHZ/GW_BW_250KHZ/GW_BW_125KHZ.
uint8_t gwBridgeGetBw(uint16_t khz);
// "4/5", "4/6" or "2/3", "4/7", "4/8" or "1/2" to GW_CR_4_5..GW_CR_4_8.
uint8_t gwBridgeGetCodr(const char *text);
// "LORA" / "FSK" to GW_MODU_LORA / GW_MODU_FSK.
uint8_t gwBridgeGetModu(const char *text);
// Spreading factor (7..12) of a LoRa data-rate code, or -1 when no entry matches.
int gwBridgeDrToSf(uint32_t drCode);
// Bandwidth in kHz of a bandwidth code, or -1 when no entry matches.
int gwBridgeBwToKhz(uint8_t bwCode);
// "SF<n>BW<k>" text of a data-rate and bandwidth code into out. 0, or -1 (logged, out empty)
// when a code is invalid or out is too small.
int gwBridgeGetDatrString(uint32_t drCode, uint8_t bwCode, char *out, size_t outSize);
// "4/5".."4/8" text of a coding-rate code into out. 0, or -1 (logged, out empty).
int gwBridgeGetCodrString(uint8_t crCode, char *out, size_t outSize);

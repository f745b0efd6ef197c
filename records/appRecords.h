// Records the network server and the application server hand each other as event data:
// AppUplinkRecord (network server module, priority 1, event 0) and AppDownlinkRequest
// (application server module, priority 1, event 1). Both travel by value: the dispatcher
// copies the record when the event is raised. Senders zero-fill them before use.
#pragma once

#include "core/module.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct Application;
struct Mote;

constexpr size_t APP_RECEPTIONS_MAX = 8;
constexpr size_t APP_DEVICE_NAME_SIZE = 128;
constexpr size_t APP_TIME_TEXT_SIZE = 32;
constexpr size_t APP_UPLINK_PAYLOAD_MAX = 256;
constexpr size_t APP_DOWNLINK_PAYLOAD_MAX = 1024;

// Event numbers of the two records.
constexpr int NS_EVENT_APP_UPLINK = 0;   // raised by the network server
constexpr int AS_EVENT_APP_DOWNLINK = 1; // raised by the application server and its peers
constexpr int APP_RECORD_PRIORITY = 1;

// One gathered copy of an uplink as the application sees it.
struct AppReception {
    float rssi; // dBm
    float snr;  // dB
    uint64_t gatewayEui;
    std::array<char, APP_TIME_TEXT_SIZE> time; // gateway's UTC receive time; empty if none
};

// An uplink payload, a join, an acknowledgement or a device status, for the application
// server. Raised for a join, for a data uplink with a payload on a port other than 0 and for
// any data uplink with ACK set; never for an uplink that carries only MAC commands.
struct AppUplinkRecord {
    Application *application;
    Mote *mote;
    uint64_t devEui;
    std::array<char, APP_DEVICE_NAME_SIZE> deviceName; // NUL-terminated, may be empty
    uint16_t applicationId;
    uint8_t fport;     // 0 when there is no payload
    uint16_t fcntUp;   // low 16 bits of the mote's fcnt_up (0 for a join)
    uint16_t fcntDown; // low 16 bits of the mote's fcnt_down (0 for a join)
    std::array<AppReception, APP_RECEPTIONS_MAX> receptions; // newest first; unused zero
    uint8_t drIndex;                                         // region data-rate index of the uplink
    uint32_t frequency;                                      // Hz
    uint16_t payloadLength;                                  // 0..256
    std::array<uint8_t, APP_UPLINK_PAYLOAD_MAX> payload;     // decrypted FRMPayload
    uint8_t adr;                                             // 1 when the uplink's ADR bit was set
    uint8_t join;          // 1: a completed join (no payload, counters 0)
    uint8_t ack;           // 1 when the uplink acknowledged the last confirmed downlink
    uint8_t statusPresent; // 1 when margin and battery carry a new DevStatusAns
    int8_t margin;         // dB, -32..31
    uint8_t battery;       // as the device sent it
    uint32_t ackTag;       // with ack: tag of the confirmed downlink acknowledged; 0 none
};

// A payload to send to a device. While the request waits in a mote's queue the network
// server owns its own copy and the queue links; senders leave the links zero.
struct AppDownlinkRequest {
    AppDownlinkRequest *next;
    AppDownlinkRequest **pprev;
    Mote *mote; // target, found by the sender; null: unknown device, ignored
    uint8_t fport;
    uint8_t confirmed;                                     // 1: confirmed data down
    std::array<uint8_t, APP_DOWNLINK_PAYLOAD_MAX> payload; // plain; encrypted by the server
    uint16_t payloadSize;
    // Sender's tag of a confirmed downlink (0: none): the network server returns the tag of the
    // last confirmed downlink it sent with the device's next ACK (AppUplinkRecord::ackTag).
    uint32_t tag;
};

static_assert(std::is_standard_layout_v<AppUplinkRecord> &&
              std::is_trivially_copyable_v<AppUplinkRecord>);
static_assert(std::is_standard_layout_v<AppDownlinkRequest> &&
              std::is_trivially_copyable_v<AppDownlinkRequest>);
static_assert(offsetof(AppDownlinkRequest, next) == 0 &&
              offsetof(AppDownlinkRequest, pprev) == sizeof(void *));

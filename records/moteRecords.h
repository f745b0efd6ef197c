// Records of the network's devices, applications and gateways and the server's statistics:
// allocated by the registries that own them (network server, gateway bridge) and read by the
// MAC layer, the session store and the application server. Event-loop thread only.
#pragma once

#include "core/evloop.h"
#include "records/bandRecords.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct Application;
struct AppDownlinkRequest; // queued downlink; its first two members are the queue links
struct UplinkFrameRecord;
struct NsFrameCopy; // one gathered copy of an uplink
struct LptpContext; // large-payload transfer state
struct HttpCtx;     // application HTTP client
struct PendingDownlink;

constexpr uint32_t NS_DEVADDR_NONE = 0x1FFFFFF; // low 25 bits all set: no address yet
constexpr size_t NS_INDEX_BUCKETS = 128;
// The DevAddr index is searched for every uplink: wide enough for short chains with tens of
// thousands of devices. Devices sharing an address still share a chain, in the same order.
constexpr size_t NS_ADDR_INDEX_BUCKETS = 4096;
constexpr size_t NS_MAC_QUEUE_SLOTS = 8;
constexpr size_t NS_MESSAGE_LOG_ENTRIES = 10;
constexpr size_t NS_MOTE_NAME_SIZE = 128; // a configured device name keeps 127 characters
constexpr size_t NS_RATE_SLOTS = 64;
constexpr uint32_t NS_STAT_INTERVAL_DEFAULT = 600; // seconds per rate-history slot
constexpr uint8_t NS_FPORT_NONE = 254;

enum MoteClass : uint32_t { MOTE_CLASS_A = 0, MOTE_CLASS_B = 1, MOTE_CLASS_C = 2 };
enum MoteActivation : uint32_t { MOTE_OTAA = 0, MOTE_ABP = 1 };

// Per-interval counters: NS_RATE_SLOTS slots of `width` seconds, `index` the current one.
struct RateHistory {
    std::array<uint16_t, NS_RATE_SLOTS> slots;
    uint16_t index;
    uint32_t start; // seconds since the epoch; 0 = never used
    uint32_t width; // seconds
};

// A remembered join DevNonce.
struct DevNonceEntry {
    uint16_t devnonce;
    uint32_t seen; // seconds since the epoch
    DevNonceEntry *next;
};

struct MoteMessageLogEntry {
    char *text; // owned copy
    uint8_t type;
};

// Messages kept for the control interface while recording is on.
struct MoteMessageLog {
    uint8_t recording;
    std::array<MoteMessageLogEntry, NS_MESSAGE_LOG_ENTRIES> entries;
    uint32_t count;
};

// Histogram buckets: RSSI above -40, -60, -80, -100, -120 dBm and the rest; SNR above 5, 0,
// -5, -10, -15 dB and the rest; DR 0..6.
constexpr size_t NS_RSSI_BUCKETS = 6;
constexpr size_t NS_SNR_BUCKETS = 6;
constexpr size_t NS_DR_BUCKETS = 7;

// One end device. Allocated zeroed, set up by nsMoteInit, never freed.
struct Mote {
    Mote *eui_next; // DevEUI index chain
    Mote **eui_pprev;
    Mote *addr_next; // DevAddr index chain
    Mote **addr_pprev;
    uint64_t dev_eui;
    std::array<uint8_t, 16> app_key;
    // Configured name in the network server's name pool (nsMoteNameIntern), shared by nothing
    // else; null or "" when none. Read it through moteName().
    const char *name;
    Application *application;
    uint32_t Class;      // MoteClass
    uint32_t activation; // MoteActivation
    uint8_t lptp;
    uint32_t fcnt32; // 1: 32-bit frame counters, 0: 16-bit
    uint8_t valid_fcnt;
    DevNonceEntry *devnonce_history;

    // downlink MAC commands: a ring of whole commands
    std::array<MacCommand, NS_MAC_QUEUE_SLOTS> mac_queue;
    uint8_t mac_write;
    uint8_t mac_read;
    uint16_t mac_bytes;

    // session
    uint32_t dev_addr;
    std::array<uint8_t, 16> nwks_key;
    std::array<uint8_t, 16> apps_key;
    uint32_t fcnt_down; // FCnt of the next downlink
    uint32_t fcnt_up;   // full FCnt of the last accepted uplink

    // radio parameters in force and those of unanswered MAC requests (region operations)
    MoteRadio radio;

    // ADR
    std::array<float, 3> snr_history;
    uint8_t snr_index;

    LptpContext *lptp_ctx;

    // uplink being gathered
    UplinkFrameRecord *best_frame; // points into one of `copies`
    NsFrameCopy *copies;           // newest first
    int32_t best_sq;               // INT32_MIN when nothing is being gathered
    uint64_t best_gw;
    UplinkRadioInfo last_uplink;

    // downlink
    uint8_t tx_pending;
    EvloopTimeout tx_fallback_timer;
    AppDownlinkRequest *dl_head;
    AppDownlinkRequest **dl_tail;
    uint32_t dl_count;
    uint32_t dl_ack_tag; // tag of the last confirmed downlink sent, until the device's ACK
    EvloopTimeout app_gather_timer;
    EvloopTimeout gather_timer;

    // status
    uint32_t last_seen;
    int8_t margin;
    uint8_t battery;
    uint32_t dev_status_time;
    uint8_t dev_status_pending;
    uint8_t stored;           // a row exists in the session store
    uint64_t stored_identity; // store's digest of the address and keys it last wrote; 0: unknown
    MoteMessageLog message_log;

    // statistics
    uint32_t lost;
    uint32_t uplink_count;
    uint32_t downlink_count;
    RateHistory uplink_rate;
    RateHistory downlink_rate;
    std::array<uint32_t, NS_RSSI_BUCKETS> rssi_histogram;
    std::array<uint32_t, NS_SNR_BUCKETS> snr_histogram;
    std::array<uint32_t, NS_DR_BUCKETS> dr_histogram;
};

// The mote's name, "" when it has none.
inline const char *moteName(const Mote *mote) {
    return mote->name ? mote->name : "";
}

enum AppDataEncode : uint8_t { APP_ENCODE_BASE64 = 0, APP_ENCODE_HEXSTR = 1 };
enum AppPayloadFormat : uint8_t { APP_FORMAT_RAW = 0, APP_FORMAT_CAYENNE_LPP = 1 };
constexpr size_t NS_TOPIC_SIZE = 1025; // up to 1024 characters

// One application from the configuration.
struct Application {
    Application *next;
    Application **pprev;
    uint16_t id;
    char name[128];
    uint64_t app_eui;
    std::array<uint8_t, 16> app_key; // given to motes added automatically
    uint32_t http_enable;
    char **http_headers; // owned strings
    uint32_t http_header_count;
    char *JoinUrl; // owned, null when not configured
    char *UplinkUrl;
    char *AckUrl;
    char *StatusUrl;
    uint32_t http_max_queue;      // default 64
    uint32_t http_max_connection; // default 16
    uint8_t auto_add;
    uint8_t data_encode; // AppDataEncode
    uint8_t ReportRadioInfo;
    HttpCtx *http;
    char topic_uplink[NS_TOPIC_SIZE];
    char topic_downlink[NS_TOPIC_SIZE];
    char topic_join[NS_TOPIC_SIZE];
    char topic_status[NS_TOPIC_SIZE];
    char topic_ack[NS_TOPIC_SIZE];
    uint8_t PayloadFormat; // AppPayloadFormat
    uint8_t OnlyDataObject;
};

enum GatewayLink : uint32_t { GW_LINK_UDP = 0, GW_LINK_MQTT = 1 };

// One gateway the bridge has heard from. The registry owns links, EUI and link type; the
// rest belongs to the gateway bridge.
struct Gateway {
    Gateway *next;
    Gateway **pprev;
    uint64_t eui;
    uint32_t link;             // GatewayLink
    sockaddr_in uplink_addr;   // sender of the last datagram
    sockaddr_in downlink_addr; // sender of the last PULL_DATA; zero until one arrives
    double latitude;
    double longitude;
    int16_t altitude;
    uint32_t txPacketsReceived;
    uint32_t rxPacketsReceivedOK;
    uint32_t txPacketsEmitted;
    uint32_t rxPacketsReceived;
    time_t last_seen;
    PendingDownlink *pending_head; // oldest first
    PendingDownlink **pending_tail;
};

// The network server's counters, one per process.
struct NsStatistics {
    uint32_t start_time;
    uint64_t uplink_nb;
    uint64_t downlink_nb;
    uint64_t join_nb;
    uint64_t join_reject;
    uint64_t data_reject;
    uint32_t mote_nb;
    RateHistory uplink_rate;
    RateHistory downlink_rate;
    std::array<uint32_t, NS_RSSI_BUCKETS> rssi_histogram;
    std::array<uint32_t, NS_SNR_BUCKETS> snr_histogram;
    std::array<uint32_t, NS_DR_BUCKETS> dr_histogram;
};

// Network server: the device, application and gateway registries, the DevEUI and DevAddr
// indexes, the network-address counter and the server's statistics. Everything here runs on
// the event-loop thread; records live until the process ends.
#pragma once

#include "core/evloop.h"
#include "gwbridge/gwRecords.h"
#include "region/region.h"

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
struct Event;
struct NsProvisionRecord;

constexpr uint32_t NS_DEVADDR_NONE = 0x1FFFFFF; // low 25 bits all set: no address yet
constexpr size_t NS_INDEX_BUCKETS = 128;
// The DevAddr index is searched for every uplink: wide enough for short chains with tens of
// thousands of devices. Devices sharing an address still share a chain, in the same order.
constexpr size_t NS_ADDR_INDEX_BUCKETS = 4096;
constexpr size_t NS_MAC_QUEUE_SLOTS = 8;
constexpr size_t NS_MESSAGE_LOG_ENTRIES = 10;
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
    char name[128];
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

// ---- motes ----

// Sets a zeroed mote up: no address, default radio state and channel plan, empty queues,
// named timers, 32-bit counters with checking on.
void nsMoteInit(Mote *mote);
// Registers the mote in the DevEUI index and counts it.
void nsMoteAdd(Mote *mote);
// Enters the mote in the DevAddr index under its current dev_addr. A mote already indexed
// is moved to the bucket of its new address.
void nsMoteIndexByAddr(Mote *mote);
Mote *nsMoteFindByEui(uint64_t eui);
Mote *nsMoteFindByAddr(uint32_t addr);
// Empties both indexes (start-up, tests); the motes themselves are not freed.
void nsMoteIndexClear();

// Network-address counter: the last address handed out (low 25 bits).
uint32_t nsNwkAddrCounterGet();
void nsNwkAddrCounterSet(uint32_t counter);
// A stored DevAddr: raises the counter to its low 25 bits; never lowers it.
void lwNwkAddrObserve(uint32_t addr);

// ---- applications ----

// Puts the application at the head of the list (newest first).
void nsAppAdd(Application *app);
Application *nsAppFindByEui(uint64_t eui);
Application *nsAppFindById(uint16_t id);
// Empties the list (start-up, tests); the records are not freed.
void nsAppListClear();

// ---- statistics ----

NsStatistics *nsStatistics();
// Slot width of every rate history, seconds; 0 is refused (the width stays).
void nsStatIntervalSet(uint32_t seconds);
uint32_t nsStatIntervalGet();
// Adds n to the current slot (advancing and clearing slots as time passed); returns the
// slot's previous value. Counters saturate at 65535.
uint16_t nsRateHistoryAdd(RateHistory *history, uint16_t n);
uint16_t nsRateHistoryAddAt(RateHistory *history, uint16_t n, uint32_t now);

// ---- gateways ----

// Once per process: opens the log module "gwManager" and empties the list.
void gwManagerInit();
// Allocates and registers a gateway (newest first). Null when memory runs out.
Gateway *create_gateway(uint64_t eui, uint32_t link);
Gateway *gwManagerFind(uint64_t eui);
// Calls fn for every gateway in list order; fn may unlink the gateway it is given.
void gwManagerForEach(void (*fn)(Gateway *gateway, void *arg), void *arg);
size_t gwManagerCount();
// Unlinks a gateway from the registry (the caller frees it).
void gwManagerRemove(Gateway *gateway);

// Handlers of the per-mote timers (uplink gather window, application-downlink window, tx
// fallback), given to every mote by nsMoteInit with the mote as context. Set once by the
// network server's start-up, before motes are built.
void nsMoteTimerHandlersSet(EvloopCallback gather, EvloopCallback appGather,
                            EvloopCallback txFallback);

// ---- uplinks ----

constexpr uint32_t NS_GATHER_WINDOW_US = 200000; // copies of one transmission are gathered
constexpr size_t NS_COPIES_MAX = 32;             // copies kept per transmission

// One gathered copy of an uplink: the record as received and its reconstructed 32-bit FCnt.
// A mote's best_frame points at the `frame` of one of its copies.
struct NsFrameCopy {
    UplinkFrameRecord frame; // first: best_frame converts back to its copy
    uint32_t fullFcnt;
    NsFrameCopy *next; // older copy
};

// The copy holding a mote's best_frame.
inline NsFrameCopy *nsFrameCopyOf(UplinkFrameRecord *frame) {
    return reinterpret_cast<NsFrameCopy *>(frame);
}

// Network-server start-up: installs the gather and application-downlink window handlers
// (keeping the tx fallback handler set before) and registers nsEventUplinkRcvCB for gateway
// bridge event 2. Call before motes are built.
void nsUplinkInstall();
// The downlink step run when the application-downlink window closes and for a retransmitted
// uplink; null (the default) only releases the gathered copies after storing the mote.
using NsDataDownFn = void (*)(Mote *mote);
void nsDataDownStepSet(NsDataDownFn step);

// Listener of gateway bridge event 2 (UplinkFrameRecord): checks, authenticates and gathers.
void nsEventUplinkRcvCB(Event *event);
// Gathering steps, checks done. Data: 0 gathered, -1 dropped. Join: 0 when the MIC is good
// (and the AppKey set), -1 otherwise (counted in join_reject).
int nsDeduplicateFrame(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt);
int nsDeduplicateJoinFrame(Mote *mote, const UplinkFrameRecord *frame);
// A join request whose DevEUI no mote has: automatic addition to an application that allows
// it. The added mote, or null when the device stays unknown.
Mote *nsParseJoinReq(const UplinkFrameRecord *frame);
// Window handlers; context is the mote.
void nsDeduplicateFrameTimerHandler(void *context);
void nsDeduplicateJoinFrameTimerHandler(void *context);
void nsAppDownlinkWindowHandler(void *context);
// Radio parameters of a received frame as the mote's last-uplink record.
UplinkRadioInfo nsRecordUplinkInfo(const UplinkFrameRecord *frame);
// Hands the frame's MAC commands (FOpts, or the decrypted FPort 0 payload) to lwParseMacCmd.
void nsParseMacCommand(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt);
// Raises an AppUplinkRecord for a payload, an ACK or (join = 1) a completed join.
void nsForwardAppPayload(Mote *mote, const UplinkFrameRecord *frame, int8_t dr, uint8_t join);
// Frees the gathered copies: best frame cleared, best quality INT32_MIN.
void nsReleaseCopies(Mote *mote);
// Teardown of a mote's uplink state: stops its timers, frees copies, DevNonce history and
// queued application downlinks.
void nsMoteUplinkRelease(Mote *mote);

// ---- device records in UCI (package "quenwick") ----

// Writes the device's "device" section and lists it in its application's "app" section; the
// package stays loaded (and locked) until uciDeviceCommit. 0, or -1 (logged) when the package
// cannot be loaded or the application has no section (nothing written).
int uciDeviceAdd(const NsProvisionRecord *record);
// Saves the package and releases it. 0, or -1 (logged).
int uciDeviceCommit();
// Start-up purge test of the session store (DbEuiKnown form): a stored row is kept when the
// device is registered or has a "device" section in the given "quenwick" package (may be
// null), so that devices added at run time keep their sessions.
bool nsStoredDeviceKnown(uint64_t eui, void *uciPackage);

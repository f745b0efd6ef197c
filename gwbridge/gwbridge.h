// Gateway bridge: the UDP packet-forwarder protocol (PUSH_DATA, PULL_DATA, TX_ACK in; ACKs and
// PULL_RESP out), the hand-off of received frames to the network server and of its downlinks
// to the gateways, and the bridge's settings. Everything runs on the event-loop thread.
#pragma once

#include "core/evloop.h"
#include "core/module.h"
#include "records/gwRecords.h"
#include "records/moteRecords.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

struct json_object; // json-c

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

// --- Gateway registry ----------------------------------------------------------------------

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

// --- Datagrams -------------------------------------------------------------------------------

constexpr size_t GW_DATAGRAM_MAX = 4550; // receive buffer; longer datagrams arrive truncated
constexpr size_t GW_HEADER_SIZE = 12;    // version, token (2), identifier, gateway EUI (8)
constexpr size_t GW_ACK_SIZE = 4;        // version, token (2), identifier
constexpr uint8_t GW_PROTOCOL_VERSION = 2;

enum GwPacketId : uint8_t {
    GW_PUSH_DATA = 0,
    GW_PUSH_ACK = 1,
    GW_PULL_DATA = 2,
    GW_PULL_RESP = 3,
    GW_PULL_ACK = 4,
    GW_TX_ACK = 5,
    GW_NO_ANSWER = 0xFF, // gwBridgeGetAckCmd: nothing to send back
};

// One received datagram; gateway bridge event 0. `data` is zero-filled behind `length`, so a
// short datagram reads as zero-padded.
struct GatewayDatagram {
    uint16_t length; // bytes received, at most GW_DATAGRAM_MAX
    std::array<uint8_t, GW_DATAGRAM_MAX> data;
    sockaddr_in sender;
};
static_assert(std::is_standard_layout_v<GatewayDatagram> &&
              std::is_trivially_copyable_v<GatewayDatagram>);

// --- Settings --------------------------------------------------------------------------------

enum GwPayloadFormat : uint32_t {
    GW_FORMAT_JSON = 0,
    GW_FORMAT_JSON_V3 = 1,
    GW_FORMAT_PROTOBUF = 2
};

constexpr uint32_t GW_DEFAULT_MAX_UDP_GATEWAYS = 1024;
constexpr uint32_t GW_DEFAULT_MAX_PENDING = 64;

// The "gwbridge" settings, read once at start-up. Optional texts are absent when not
// configured (an empty "ca_path" is present and empty).
struct GwBridgeConfig {
    uint16_t udpPort;
    std::string udpBindIp;
    uint16_t brokerPort;
    std::string brokerIp;
    std::string clientId;
    uint8_t cleanSession;
    uint8_t retain;
    uint8_t qos;
    std::string uplinkTopic;
    std::string downlinkTopic;
    std::string ackTopic;
    std::string statsTopic;
    uint8_t loginEnabled;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> caCert;
    std::optional<std::string> caPath;
    std::optional<std::string> tlsCert;
    std::optional<std::string> tlsKey;
    std::optional<std::string> tlsKeyPwd;
    std::string tlsVersion;
    uint32_t proto;       // GwPayloadFormat
    uint32_t keepalive;   // seconds
    uint32_t mqttVersion; // 3 = MQTT 3.1, 4 = MQTT 3.1.1, 0 = not read
    uint8_t serverMode;
    uint32_t maxUdpGateways; // "max_udp_gateways": cap on gateways learnt from unlisted senders
    uint32_t maxPendingDownlinks; // "max_pending_downlinks": per gateway, awaiting TX_ACK
};

// --- Start-up and shutdown -------------------------------------------------------------------

// Starts the bridge once: log module "gwBridge", gateway registry, settings from the
// configuration document, the gateways of "gwlist", the UDP socket (exit status 1 when it
// cannot be opened) and the event listeners. A second call before teardown does nothing.
void gwBridgeInit(bool serverMode);
// Closes the socket and drops every pending downlink. The dispatcher keeps the listeners, so a
// new start (tests only) follows mdTestReset().
void gwBridgeTeardown();
// Sets the defaults, then reads the "gwbridge" object of the document (null: none held).
void gwBridgeConfigInit(GwBridgeConfig *cfg, json_object *document);
// The settings in force (valid after gwBridgeInit).
const GwBridgeConfig *gwBridgeConfigGet();

// --- UDP socket and datagrams ----------------------------------------------------------------

// Opens and binds the UDP socket to "udp_bind_ip":"udp_port" and starts its datagram reader.
// 0, or -1 (logged, no socket).
int gwBridgeSockCreate();
// The socket descriptor, -1 when none is open.
int gwBridgeSocketFd();
// Reader callback: one datagram at a time into gwBridgeFrameRcv; after a read error the socket
// is opened again once, and the worker ends with status 1 when that fails.
void gwBridgeReadCB(void *context);
// Copies a datagram into a GatewayDatagram and raises gateway bridge event 0.
void gwBridgeFrameRcv(const uint8_t *buf, size_t len, const sockaddr_in *sender);
// Listener of gateway bridge event 0: answers, learns the gateway, parses "stat" and "rxpk".
void gwBridgeGatewayCmdCB(Event *event);
// The answer identifier for a received identifier, or GW_NO_ANSWER.
uint8_t gwBridgeGetAckCmd(uint8_t id);
// One datagram to the gateway's downlink (PULL_RESP) or uplink (ACK) address. 0, or -1
// (logged at level 2).
int gwBridgeMessageSend(Gateway *gw, const uint8_t *buf, size_t len, bool toDownlink);
// Handles the "rxpk" array of one PUSH_DATA object for the gateway.
void gwBridgeParseRxpk(json_object *root, Gateway *gw);
// Fills a zeroed frame record from one "rxpk" element. 0, or -1 (logged) when the element's
// "data" does not decode into the record or disagrees with its "size".
int gwBridgeRxpkToRecord(json_object *rxpk, UplinkFrameRecord *frame);
// Applies a "stat" object to the gateway's position and counters.
void gwBridgeParseStat(json_object *stat, Gateway *gw);

// --- Downlinks -------------------------------------------------------------------------------

// Listener of network server event 1: checks size and MHDR, then gwBridgeParseDownlink.
void gwBridgeRcvNsDownlinkCB(Event *event);
// Sends a downlink request to its gateway by the gateway's link type. 0, or -1 (logged).
int gwBridgeParseDownlink(const DownlinkTxRequest *req);
// Builds the PULL_RESP of a server-mode downlink into out (header and "txpk" text). Returns
// the datagram length, or -1 (logged) when it would not fit.
int gwBridgeBuildPullResp(const DownlinkTxRequest *req, uint8_t *out, size_t outSize);

// --- Pending downlinks (bridge mode) ---------------------------------------------------------

constexpr size_t GW_DOWNLINK_ID_SIZE = 16;

// A PULL_RESP sent for an MQTT client, awaiting its TX_ACK. Owned by its gateway's list;
// removal stops the timeout, unlinks and frees it.
struct PendingDownlink {
    PendingDownlink *next;
    PendingDownlink **pprev;
    uint16_t token;
    std::array<uint8_t, GW_DOWNLINK_ID_SIZE> downlinkId;
    EvloopTimeout timeout; // "gwBridgeDownlinkAckTimeout", 1 s
    Gateway *gateway;
};

// Records the downlink (downlinkId: 16 bytes, null for zeros) at the end of the gateway's list,
// arms its 1 s timeout and sends the datagram to the downlink address. Returns 0, or -1
// (logged, nothing sent) when the gateway already has "max_pending_downlinks" awaiting a
// TX_ACK.
int gwBridgePendingAdd(Gateway *gw, const uint8_t *buf, size_t len, uint16_t token,
                       const uint8_t *downlinkId);
// The gateway's first pending downlink with the token, or null.
PendingDownlink *gwBridgePendingFind(Gateway *gw, uint16_t token);
void gwBridgePendingRemove(PendingDownlink *pd);
// Removes every pending downlink of the gateway.
void gwBridgePendingClear(Gateway *gw);

// --- Bridge-mode hand-off --------------------------------------------------------------------
// In bridge mode parsed frames, status reports and TX_ACKs are published by the MQTT gateway
// backend in the configured format, and in server mode downlinks for MQTT gateways go out on
// their topics. These functions (gwBridgeHandoff.cpp) are the only place where traffic leaves
// the UDP side for MQTT; until the backend provides them they log at level 2 and drop.
void gwBridgeMqttUplink(const UplinkFrameRecord *frame, Gateway *gw);
void gwBridgeMqttStats(Gateway *gw);
// error: the TX_ACK's "txpk_ack"."error" text, null when none (valid during the call only).
void gwBridgeMqttTxAck(Gateway *gw, uint16_t token, const char *error);
// A server-mode downlink for a gateway of link type MQTT. 0, or -1.
int gwBridgeMqttDownlink(const DownlinkTxRequest *req, Gateway *gw);

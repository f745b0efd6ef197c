// The MQTT gateway backend: the bridge's broker client, its callbacks and the message formats.
// Server mode: remote gateways publish on "gateway/+/rx|stats" and take frames on
// "gateway/<eui>/tx". Bridge mode: the local packet forwarder's traffic in the "json" format.
#pragma once

#include "core/mqttev.h"
#include "core/textfmt.h"
#include "gwbridge/gwBridgeInternal.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr size_t GW_MQTT_PAYLOAD_MAX = 65536; // broker messages above this are dropped unread
constexpr size_t GW_MQTT_TEXT_MAX = 8192;     // one JSON message built for the broker
constexpr const char *GW_MQTT_CLIENT_NAME = "[gwBridgeS Mqtt Client]";

// The backend's state: the client and whether the "unknown gateway" line was logged at level 0.
struct GwMqttState {
    MqttEvClient mqtt;
    bool clientUp;
    bool unknownGatewayLogged;
    uint64_t published; // messages handed to the library
    uint64_t publishFailed;
};
GwMqttState &gwMqttState();

// Creates the client from the settings and starts connecting (exit status 1 when the client,
// the login or the TLS settings are refused by the library).
void mosqInit();
// Destroys the client (the library stays: mqttEvRelease after the worker's last client).
void gwBridgeMqttClose();
int mosqTlsPwCallback(char *buf, int size, int rwflag, void *userdata);
void mosqConnectCB(mosquitto *mosq, void *obj, int rc);
void mosqMsgCB(mosquitto *mosq, void *obj, const mosquitto_message *msg);
// Routes one broker message by topic and mode (the body of mosqMsgCB).
void gwBridgeMqttDispatch(const char *topic, const uint8_t *payload, size_t len);
// Publishes with the configured QoS; `retain` only where the message may be retained.
// 0, or -1 (logged at level 0).
int gwBridgeMqttPublish(const char *topic, const void *data, size_t len, bool retain);

// Outside text as the body of a JSON string: quote, backslash and control characters escaped,
// other bytes as they are.
void gwJsonEscaped(TextFmt &t, const char *s, size_t n);
// Outside text for a log line: printable ASCII kept, anything else as \xNN, cut to fit out.
const char *gwLogText(const uint8_t *s, size_t n, char *out, size_t outSize);
// A gateway EUI given as hexadecimal text (1..16 digits, nothing else). 0, or -1.
int gwEuiFromHex(const char *s, size_t n, uint64_t *out);
// Logs an unknown gateway at level 0 the first time, at level 2 afterwards.
void gwUnknownGatewayLog(const char *fn, uint64_t eui);

// --- Server mode -------------------------------------------------------------------------------

// A gateway's "rx" message: fills the record (0), or -1 (logged) and the message is dropped.
int gwBridgeMosqUplinkToRecord(const uint8_t *payload, size_t len, UplinkFrameRecord *frame);
// Raises the uplink of an "rx" message for the network server. 0, or -1 (logged).
int gwBridgeParseMosqUplink(const uint8_t *payload, size_t len);
// A gateway's "stats" message into its record. 0, or -1 (logged).
int gwBridgeParseMosqStats(const uint8_t *payload, size_t len);
// The "tx" message of a server-mode downlink into out; its length, or -1 (logged).
int gwBridgeBuildMosqDownlink(const DownlinkTxRequest *req, uint16_t token, char *out,
                              size_t outSize);

// --- Bridge mode, "json" ----------------------------------------------------------------------

int gwBridgeJsonUplink(const UplinkFrameRecord *frame, const Gateway *gw, char *out,
                       size_t outSize);
int gwBridgeJsonStats(const Gateway *gw, time_t now, char *out, size_t outSize);
int gwBridgeJsonAck(const Gateway *gw, uint16_t token, const char *error, char *out,
                    size_t outSize);
// A "json" downlink into a PULL_RESP datagram for *gw. Its length, or -1 (logged, nothing to
// send).
int gwBridgeJsonDownlinkToPullResp(const uint8_t *payload, size_t len, uint8_t *out, size_t outSize,
                                   Gateway **gw);
// Builds and sends the PULL_RESP of a "json" downlink. 0, or -1.
int gwBridgeParseMosqDownlinkJSON(const uint8_t *payload, size_t len);
// A downlink message in the configured format. 0, or -1.
int gwBridgeParseMosqDownlink(const uint8_t *payload, size_t len);

// --- Bridge mode, "json-v3" -------------------------------------------------------------------

int gwBridgeJsonV3Uplink(const UplinkFrameRecord *frame, const Gateway *gw, char *out,
                         size_t outSize);
int gwBridgeJsonV3Stats(const Gateway *gw, time_t now, char *out, size_t outSize);
// Reports the downlink ID of the gateway's first pending downlink with the token, and removes it.
int gwBridgeJsonV3Ack(Gateway *gw, uint16_t token, const char *error, char *out, size_t outSize);
// A "json-v3" downlink into a PULL_RESP datagram for *gw with its token and downlink ID (zeros
// when none). The datagram length; -1 (logged) when dropped; -(length + 2) when built despite
// FSK warnings (missing "fskModulationInfo", "bitrate" or "bandwidth": sent, reported as -1).
int gwBridgeJsonV3DownlinkToPullResp(const uint8_t *payload, size_t len, uint8_t *out,
                                     size_t outSize, Gateway **gw,
                                     uint8_t downlinkId[GW_DOWNLINK_ID_SIZE], uint16_t *token);
// Builds the PULL_RESP of a "json-v3" downlink and hands it to the pending-downlink list (which
// sends it). 0, or -1 (dropped, or sent after FSK warnings).
int gwBridgeParseMosqDownlinkJSONV3(const uint8_t *payload, size_t len);

// --- Bridge mode, "protobuf" ------------------------------------------------------------------

// Each encodes its message into out; the length, or -1 (logged) when it does not fit.
int gwBridgeProtoUplink(const UplinkFrameRecord *frame, const Gateway *gw, uint8_t *out,
                        size_t outSize);
int gwBridgeProtoStats(const Gateway *gw, time_t now, uint8_t *out, size_t outSize);
int gwBridgeProtoAck(Gateway *gw, uint16_t token, const char *error, uint8_t *out, size_t outSize);
// A gw.DownlinkFrame into a PULL_RESP datagram for *gw with its token and downlink ID (first 16
// bytes, zero-filled). The datagram length, or -1 (logged) when dropped.
int gwBridgeProtoDownlinkToPullResp(const uint8_t *payload, size_t len, uint8_t *out,
                                    size_t outSize, Gateway **gw,
                                    uint8_t downlinkId[GW_DOWNLINK_ID_SIZE], uint16_t *token);
int gwBridgeParseMosqDownlinkProto(const uint8_t *payload, size_t len);

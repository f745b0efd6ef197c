// Hand-off from the UDP side to the MQTT gateway backend: the only place where traffic leaves
// the packet-forwarder side for the broker, in the configured format.
#include "gwbridge/gwBridgeMqtt.h"

#include "records/moteRecords.h"

#include <ctime>

// Encodes a received frame, a gateway status report or a downlink acknowledgement and publishes it
// on the topic configured for that kind. All three functions pick the encoder by cfg.proto: the
// two JSON values are tested by name, and any other value falls to the binary encoder. Each
// encodes into a buffer on its own stack, and a negative encoder result drops the message with
// nothing logged or published here.
void gwBridgeMqttUplink(const UplinkFrameRecord *frame, Gateway *gw) {
    const GwBridgeConfig &cfg = gwBridgeState().config;
    char text[GW_MQTT_TEXT_MAX];
    int n;
    if (cfg.proto == GW_FORMAT_JSON) {
        n = gwBridgeJsonUplink(frame, gw, text, sizeof text);
    } else if (cfg.proto == GW_FORMAT_JSON_V3) {
        n = gwBridgeJsonV3Uplink(frame, gw, text, sizeof text);
    } else {
        uint8_t bin[GW_MQTT_TEXT_MAX];
        n = gwBridgeProtoUplink(frame, gw, bin, sizeof bin);
        if (n >= 0) {
            gwBridgeMqttPublish(cfg.uplinkTopic.c_str(), bin, static_cast<size_t>(n), cfg.retain);
        }
        // Leaves here because text is never written in this branch: falling through would log and
        // publish uninitialised bytes.
        return;
    }
    // Must come before the cast below, since -1 as size_t would become the largest possible
    // length.
    if (n < 0) {
        return;
    }
    dbgPrint(gwBridgeLog(), DBG_INFO, "[Uplink] - %s", text);
    gwBridgeMqttPublish(cfg.uplinkTopic.c_str(), text, static_cast<size_t>(n), cfg.retain);
}

void gwBridgeMqttStats(Gateway *gw) {
    const GwBridgeConfig &cfg = gwBridgeState().config;
    char text[GW_MQTT_TEXT_MAX];
    int n;
    if (cfg.proto == GW_FORMAT_JSON) {
        // The time passed is this host's clock at the moment of encoding; the stat members read
        // from the gateway carry none.
        n = gwBridgeJsonStats(gw, time(nullptr), text, sizeof text);
    } else if (cfg.proto == GW_FORMAT_JSON_V3) {
        n = gwBridgeJsonV3Stats(gw, time(nullptr), text, sizeof text);
    } else {
        uint8_t bin[GW_MQTT_TEXT_MAX];
        n = gwBridgeProtoStats(gw, time(nullptr), bin, sizeof bin);
        // A result of 0 counts as success and is published as an empty payload.
        if (n >= 0) {
            gwBridgeMqttPublish(cfg.statsTopic.c_str(), bin, static_cast<size_t>(n), cfg.retain);
        }
        return;
    }
    if (n < 0) {
        return;
    }
    dbgPrint(gwBridgeLog(), DBG_INFO, "Stats : %s", text);
    gwBridgeMqttPublish(cfg.statsTopic.c_str(), text, static_cast<size_t>(n), cfg.retain);
}

void gwBridgeMqttTxAck(Gateway *gw, uint16_t token, const char *error) {
    const GwBridgeConfig &cfg = gwBridgeState().config;
    char text[GW_MQTT_TEXT_MAX];
    int n;
    if (cfg.proto == GW_FORMAT_JSON) {
        // The error goes to the encoder untested, so successes and failures share one path and one
        // topic.
        n = gwBridgeJsonAck(gw, token, error, text, sizeof text);
    } else if (cfg.proto == GW_FORMAT_JSON_V3) {
        n = gwBridgeJsonV3Ack(gw, token, error, text, sizeof text);
    } else {
        uint8_t bin[GW_MQTT_TEXT_MAX];
        n = gwBridgeProtoAck(gw, token, error, bin, sizeof bin);
        if (n >= 0) {
            gwBridgeMqttPublish(cfg.ackTopic.c_str(), bin, static_cast<size_t>(n), cfg.retain);
        }
        return;
    }
    if (n < 0) {
        return;
    }
    dbgPrint(gwBridgeLog(), DBG_INFO, "[TxAck] - %s", text);
    gwBridgeMqttPublish(cfg.ackTopic.c_str(), text, static_cast<size_t>(n), cfg.retain);
}

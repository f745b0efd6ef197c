// Gateway bridge start-up, settings and shutdown.
#include "gwbridge/gwBridgeInternal.h"

#include "config/config.h"
#include "records/moteRecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

GwBridgeState G = {};

constexpr const char *kCfgFn = "gwBridgeConfigInit";

void setDefaults(GwBridgeConfig *cfg) {
    *cfg = GwBridgeConfig{};
    cfg->udpPort = 1700;
    cfg->udpBindIp = "0.0.0.0";
    cfg->brokerPort = 1883;
    cfg->brokerIp = "0.0.0.0";
    char id[48];
    std::snprintf(id, sizeof id, "ostrand-%lu", static_cast<unsigned long>(time(nullptr)));
    cfg->clientId = id;
    cfg->cleanSession = 1;
    cfg->retain = 0;
    cfg->qos = 1;
    cfg->uplinkTopic = cfg->downlinkTopic = cfg->ackTopic = cfg->statsTopic = "gateway/#";
    cfg->tlsVersion = "tlsv1";
    cfg->proto = GW_FORMAT_JSON;
    cfg->keepalive = 10;
    cfg->mqttVersion = 0;
    cfg->maxUdpGateways = GW_DEFAULT_MAX_UDP_GATEWAYS;
}

void takeText(json_object *obj, const char *key, std::string *out) {
    if (const char *v = configStringGet(obj, key)) {
        *out = v;
    }
}

void takeNonEmpty(json_object *obj, const char *key, std::optional<std::string> *out) {
    const char *v = configStringGet(obj, key);
    if (v && *v) {
        *out = v;
    }
}

void takePort(json_object *obj, const char *key, uint16_t *out) {
    if (!configMember(obj, key)) {
        return;
    }
    long v = configIntGet(obj, key, 0);
    if (v < 0 || v > 65535) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: %s %ld out of range, keeping %u", kCfgFn, key, v,
                 static_cast<unsigned>(*out));
        return;
    }
    *out = static_cast<uint16_t>(v);
}

void readAuth(GwBridgeConfig *cfg, json_object *auth) {
    if (configMember(auth, "enable")) {
        cfg->loginEnabled = static_cast<uint8_t>(configIntGet(auth, "enable", 0) != 0);
    }
    takeNonEmpty(auth, "username", &cfg->username);
    takeNonEmpty(auth, "password", &cfg->password);
    takeNonEmpty(auth, "ca_cert", &cfg->caCert);
    takeNonEmpty(auth, "tls_cert", &cfg->tlsCert);
    takeNonEmpty(auth, "tls_key", &cfg->tlsKey);
    takeNonEmpty(auth, "tls_key_pwd", &cfg->tlsKeyPwd);
    if (const char *v = configStringGet(auth, "ca_path")) {
        cfg->caPath = v;
    }
    if (const char *v = configStringGet(auth, "tls_version")) {
        if (!std::strcmp(v, "tlsv1") || !std::strcmp(v, "tlsv1.1") || !std::strcmp(v, "tlsv1.2")) {
            cfg->tlsVersion = v;
        }
    }
}

// "gwlist": the first entry of an EUI wins; only "udp" and "mqtt" register a gateway.
void readGatewayList(json_object *list) {
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *entry = json_object_array_get_idx(list, i);
        const char *euiText = configStringGet(entry, "eui");
        if (!euiText) {
            continue;
        }
        errno = 0;
        char *end = nullptr;
        unsigned long long eui = std::strtoull(euiText, &end, 16);
        if (errno || end == euiText || *end) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "%s: bad gateway eui \"%s\" skipped", kCfgFn, euiText);
            continue;
        }
        if (gwManagerFind(eui)) {
            continue;
        }
        const char *proto = configStringGet(entry, "proto");
        uint32_t link;
        if (proto && !std::strcmp(proto, "mqtt")) {
            link = GW_LINK_MQTT;
        } else if (proto && !std::strcmp(proto, "udp")) {
            link = GW_LINK_UDP;
        } else {
            continue;
        }
        dbgPrint(gwBridgeLog(), DBG_INFO, "%s: New Gateway %016llx", kCfgFn, eui);
        create_gateway(eui, link);
    }
}

} // namespace

GwBridgeState &gwBridgeState() {
    return G;
}

DbgModule *gwBridgeLog() {
    if (!G.log) {
        G.log = dbgModuleRegister("gwBridge");
    }
    return G.log;
}

void gwBridgeConfigInit(GwBridgeConfig *cfg, json_object *document) {
    setDefaults(cfg);
    DbgModule *log = gwBridgeLog();
    if (!document) {
        dbgPrint(log, DBG_ERR, "%s: can't open ostrand config", kCfgFn);
        return;
    }
    json_object *gw = configObjectGet(document, "gwbridge");
    if (!gw) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get gwbr json obj", kCfgFn);
        return;
    }
    json_object *topics = configObjectGet(gw, "mqtt_topic");
    if (!topics) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get mqtt topic json obj", kCfgFn);
        return;
    }
    takeText(gw, "client_id", &cfg->clientId);
    const char *version = configStringGet(gw, "mqtt_version");
    cfg->mqttVersion = version && !std::strcmp(version, "3.1.1") ? 4 : 3;
    if (configMember(gw, "clean_session")) {
        cfg->cleanSession = static_cast<uint8_t>(configIntGet(gw, "clean_session", 0) != 0);
    }
    if (configMember(gw, "retain")) {
        cfg->retain = static_cast<uint8_t>(configIntGet(gw, "retain", 0) != 0);
    }
    if (configMember(gw, "qos")) {
        cfg->qos = static_cast<uint8_t>(configIntGet(gw, "qos", 0));
    }
    if (configMember(gw, "keepalive")) {
        cfg->keepalive = static_cast<uint32_t>(configIntGet(gw, "keepalive", 0));
    }
    json_object *auth = configObjectGet(gw, "mqtt_auth");
    if (!auth) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get mqtt auth json obj", kCfgFn);
    }
    takePort(gw, "udp_port", &cfg->udpPort);
    takePort(gw, "broker_port", &cfg->brokerPort);
    takeText(gw, "udp_bind_ip", &cfg->udpBindIp);
    takeText(gw, "broker_ip", &cfg->brokerIp);
    takeText(topics, "uplink_topic_template", &cfg->uplinkTopic);
    takeText(topics, "downlink_topic_template", &cfg->downlinkTopic);
    takeText(topics, "ack_topic_template", &cfg->ackTopic);
    takeText(topics, "stats_topic_template", &cfg->statsTopic);
    if (auth) {
        readAuth(cfg, auth);
    }
    if (const char *proto = configStringGet(gw, "proto")) {
        cfg->proto = !std::strcmp(proto, "protobuf")  ? GW_FORMAT_PROTOBUF
                     : !std::strcmp(proto, "json-v3") ? GW_FORMAT_JSON_V3
                                                      : GW_FORMAT_JSON;
    }
    if (configMember(gw, "max_udp_gateways")) {
        long v = configIntGet(gw, "max_udp_gateways", 0);
        if (v < 0 || v > 1000000) {
            dbgPrint(log, DBG_ERR, "%s: max_udp_gateways %ld out of range, keeping %u", kCfgFn, v,
                     cfg->maxUdpGateways);
        } else {
            cfg->maxUdpGateways = static_cast<uint32_t>(v);
        }
    }
    if (json_object *list = configMember(gw, "gwlist")) {
        if (!json_object_is_type(list, json_type_array)) {
            dbgPrint(log, DBG_ERR, "%s : gateway obj type error", kCfgFn);
        } else {
            gwManagerInit();
            readGatewayList(list);
        }
    }
}

const GwBridgeConfig *gwBridgeConfigGet() {
    return &G.config;
}

void gwBridgeInit(bool serverMode) {
    if (G.initialised) {
        return;
    }
    G.initialised = true;
    G.sockFd = -1;
    G.readerUp = false;
    G.learntGateways = 0;
    G.refusedGateways = 0;
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "Enter %s", "gwBridgeInit");
    gwManagerInit();
    gwBridgeConfigInit(&G.config, configDocumentGet());
    G.config.serverMode = serverMode ? 1 : 0;
    if (gwBridgeSockCreate() != 0) {
        std::exit(1);
    }
    if (mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_FrameRcv, gwBridgeGatewayCmdCB) ||
        mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Downlink, gwBridgeRcvNsDownlinkCB)) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: mdListenTableRegister error", "gwBridgeInit");
    }
    // The MQTT client is created and started by the gateway MQTT backend from these settings.
}

void gwBridgeTeardown() {
    if (!G.initialised) {
        return;
    }
    gwManagerForEach([](Gateway *gw, void *) { gwBridgePendingClear(gw); }, nullptr);
    if (G.readerUp) {
        bufrdDestroy(&G.reader); // closes the descriptor
        G.readerUp = false;
        G.sockFd = -1;
    }
    if (G.sockFd >= 0) {
        close(G.sockFd);
        G.sockFd = -1;
    }
    G.initialised = false;
}

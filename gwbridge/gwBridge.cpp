// Gateway bridge start-up, settings and shutdown.
#include "gwbridge/gwBridgeInternal.h"
#include "gwbridge/gwBridgeMqtt.h"

#include "config/config.h"
#include "config/settings.h"
#include "records/moteRecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// One shared instance behind every function here. Static zeroing leaves sockFd at 0, which is a
// valid descriptor number, so the field means nothing until gwBridgeInit sets it to -1; the
// initialised flag keeps gwBridgeTeardown from acting on it before then.
GwBridgeState gGwBridge = {};

constexpr const char *kCfgFn = "gwBridgeConfigInit";

// The bridge's reading rules: numbers as configIntGet reads them, a null member counts as
// missing, a value out of range keeps the one in force.
SettingsPolicy configPolicy() {
    return {.log = gwBridgeLog(),
            .prefix = kCfgFn,
            .intRead = SETTINGS_INT_CONFIG,
            .nullIsZero = false,
            .rangeLog = SETTINGS_RANGE_KEEPING,
            .textFit = SETTINGS_TEXT_CUT};
}

// "tls_version": only the versions the broker client knows replace the one in force.
void readTlsVersion(GwBridgeConfig *cfg, json_object *auth) {
    // The match is case-sensitive: "tlsv1.2" is taken, while "TLSv1.2" or a missing key leaves the
    // "tlsv1" that gwBridgeConfigInit set beforehand.
    if (const char *v = configStringGet(auth, "tls_version")) {
        if (!std::strcmp(v, "tlsv1") || !std::strcmp(v, "tlsv1.1") || !std::strcmp(v, "tlsv1.2")) {
            cfg->tlsVersion = v;
        }
    }
}

// "gwlist": the first entry of an EUI wins; only "udp" and "mqtt" register a gateway.
void readGatewayList(json_object *list) {
    // The list must already be known to be a JSON array; gwBridgeConfigInit checks the type before
    // calling.
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *entry = json_object_array_get_idx(list, i);
        const char *euiText = configStringGet(entry, "eui");
        if (!euiText) {
            continue;
        }
        // strtoull reports overflow only through errno and never clears it, so a stale value would
        // reject a good EUI.
        errno = 0;
        char *end = nullptr;
        unsigned long long eui = std::strtoull(euiText, &end, 16);
        // Three separate failures: errno for more than 64 bits (17 significant hex digits), end ==
        // euiText for text without digits, and a leftover character such as the '-' in "AA55-01".
        if (errno || end == euiText || *end) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "%s: bad gateway eui \"%s\" skipped", kCfgFn, euiText);
            continue;
        }
        // Runs before "proto" is looked at, so a repeat is dropped even if it names another link.
        // An entry with an unknown proto registers nothing, so a later entry with the same EUI can
        // still register.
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
    return gGwBridge;
}

DbgModule *gwBridgeLog() {
    // Registered on first use, so logging works even when the configuration is read before
    // gwBridgeInit has run.
    if (!gGwBridge.log) {
        gGwBridge.log = dbgModuleRegister("gwBridge");
    }
    return gGwBridge.log;
}

// Works in two passes over the same row tables: first every default is stored, then values from
// the document replace them. The rows point into cfg, so each read lands directly in its field. A
// return on a missing document, "gwbridge" or "mqtt_topic" therefore leaves a complete default
// configuration.
void gwBridgeConfigInit(GwBridgeConfig *cfg, json_object *document) {
    *cfg = GwBridgeConfig{};
    char id[48];
    std::snprintf(id, sizeof id, "ostrand-%lu", static_cast<unsigned long>(time(nullptr)));
    const SettingRow bridgeRows[] = {
        {"client_id", SETTING_TEXT, &cfg->clientId, 0, 0, id},
        {"clean_session", SETTING_FLAG, &cfg->cleanSession, 0, 0, 1},
        {"retain", SETTING_FLAG, &cfg->retain, 0, 0, 0},
        // The broker library refuses a QoS above 2 and a keep-alive of 1..4 s or above 65535 s
        // on every call: such values keep the default (logged).
        {"qos", SETTING_INT, &cfg->qos, 0, 2, 1},
        {"keepalive", SETTING_INT, &cfg->keepalive, 0, 65535, 10},
        {"udp_port", SETTING_INT, &cfg->udpPort, 0, 65535, 1700},
        {"broker_port", SETTING_INT, &cfg->brokerPort, 0, 65535, 1883},
        {"udp_bind_ip", SETTING_TEXT, &cfg->udpBindIp, 0, 0, "0.0.0.0"},
        {"broker_ip", SETTING_TEXT, &cfg->brokerIp, 0, 0, "0.0.0.0"},
        {"max_udp_gateways", SETTING_INT, &cfg->maxUdpGateways, 0, 1000000,
         GW_DEFAULT_MAX_UDP_GATEWAYS},
        {"max_pending_downlinks", SETTING_INT, &cfg->maxPendingDownlinks, 0, 100000,
         GW_DEFAULT_MAX_PENDING},
    };
    const SettingRow topicRows[] = {
        {"uplink_topic_template", SETTING_TEXT, &cfg->uplinkTopic, 0, 0, "gateway/#"},
        {"downlink_topic_template", SETTING_TEXT, &cfg->downlinkTopic, 0, 0, "gateway/#"},
        {"ack_topic_template", SETTING_TEXT, &cfg->ackTopic, 0, 0, "gateway/#"},
        {"stats_topic_template", SETTING_TEXT, &cfg->statsTopic, 0, 0, "gateway/#"},
    };
    // Optional texts: unset (no login, no TLS file) unless given; empty ones are not taken,
    // but an empty "ca_path" is.
    const SettingRow authRows[] = {
        {"enable", SETTING_FLAG, &cfg->loginEnabled, 0, 0, 0},
        {"username", SETTING_TEXT_SET, &cfg->username, 0, 0, SETTING_KEEP},
        {"password", SETTING_TEXT_SET, &cfg->password, 0, 0, SETTING_KEEP},
        {"ca_cert", SETTING_TEXT_SET, &cfg->caCert, 0, 0, SETTING_KEEP},
        {"tls_cert", SETTING_TEXT_SET, &cfg->tlsCert, 0, 0, SETTING_KEEP},
        {"tls_key", SETTING_TEXT_SET, &cfg->tlsKey, 0, 0, SETTING_KEEP},
        {"tls_key_pwd", SETTING_TEXT_SET, &cfg->tlsKeyPwd, 0, 0, SETTING_KEEP},
        {"ca_path", SETTING_TEXT, &cfg->caPath, 0, 0, SETTING_KEEP},
    };
    // Must come before the first return and before settingsRead, because a rejected value keeps
    // whatever the field already holds.
    settingsDefaults(bridgeRows);
    settingsDefaults(topicRows);
    settingsDefaults(authRows);
    cfg->tlsVersion = "tlsv1";
    cfg->proto = GW_FORMAT_JSON;
    cfg->mqttVersion = 0;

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
    // Without "mqtt_topic" nothing else in "gwbridge" is read either, including the broker address
    // and "gwlist". A missing "mqtt_auth" is only logged and reading goes on.
    if (!topics) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get mqtt topic json obj", kCfgFn);
        return;
    }
    json_object *auth = configObjectGet(gw, "mqtt_auth");
    if (!auth) {
        dbgPrint(log, DBG_ERR, "%s: Failed to get mqtt auth json obj", kCfgFn);
    }
    const SettingsPolicy policy = configPolicy();
    // Copied before the read, which can overwrite the generated id with an empty text.
    const std::string defaultId = cfg->clientId;
    settingsRead(policy, bridgeRows, gw);
    // The row's single range 0..65535 can't express the gap at 1..4, so it is closed here: 3
    // becomes 10, while 0 and 5 stay. The 10 repeats the row's default, so change both together.
    if (cfg->keepalive >= 1 && cfg->keepalive <= 4) {
        dbgPrint(log, DBG_ERR, "%s: keepalive %u out of range, keeping 10", kCfgFn, cfg->keepalive);
        cfg->keepalive = 10;
    }
    if (cfg->clientId.empty()) {
        dbgPrint(log, DBG_ERR, "%s: client_id empty, keeping %s", kCfgFn, defaultId.c_str());
        cfg->clientId = defaultId;
    }
    settingsRead(policy, topicRows, topics);
    if (auth) {
        settingsRead(policy, authRows, auth);
        readTlsVersion(cfg, auth);
    }
    const char *version = configStringGet(gw, "mqtt_version");
    // 4 and 3 are the protocol levels MQTT sends for 3.1.1 and 3.1. Any other text, or none,
    // selects 3.
    cfg->mqttVersion = version && !std::strcmp(version, "3.1.1") ? 4 : 3;
    if (const char *proto = configStringGet(gw, "proto")) {
        cfg->proto = !std::strcmp(proto, "protobuf")  ? GW_FORMAT_PROTOBUF
                     : !std::strcmp(proto, "json-v3") ? GW_FORMAT_JSON_V3
                                                      : GW_FORMAT_JSON;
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

// Points at the live configuration, not a copy; a later gwBridgeInit after a teardown rewrites it
// in place.
const GwBridgeConfig *gwBridgeConfigGet() {
    return &gGwBridge.config;
}

// Does nothing when already initialised, so a second call can't change serverMode. The gateway
// manager is set up before the configuration is read, because "gwlist" registers gateways during
// that read. A socket failure ends the process.
void gwBridgeInit(bool serverMode) {
    if (gGwBridge.initialised) {
        return;
    }
    gGwBridge.initialised = true;
    gGwBridge.sockFd = -1;
    gGwBridge.readerUp = false;
    gGwBridge.learntGateways = 0;
    gGwBridge.refusedGateways = 0;
    dbgPrint(gwBridgeLog(), DBG_DEBUG, "Enter %s", "gwBridgeInit");
    gwManagerInit();
    gwBridgeConfigInit(&gGwBridge.config, configDocumentGet());
    // Set after gwBridgeConfigInit, which resets the whole structure and would wipe it.
    gGwBridge.config.serverMode = serverMode ? 1 : 0;
    if (gwBridgeSockCreate() != 0) {
        std::exit(1);
    }
    if (mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_FrameRcv, gwBridgeGatewayCmdCB) ||
        mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Downlink, gwBridgeRcvNsDownlinkCB)) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: mdListenTableRegister error", "gwBridgeInit");
    }
    mosqInit();
}

// Pending downlinks are cleared while the gateways can still be walked, then MQTT is closed, then
// the socket. Clearing the flag last lets gwBridgeInit run again.
void gwBridgeTeardown() {
    if (!gGwBridge.initialised) {
        return;
    }
    gwManagerForEach([](Gateway *gw, void *) { gwBridgePendingClear(gw); }, nullptr);
    // The library is released by the worker's last teardown step (mqttEvRelease).
    gwBridgeMqttClose();
    // Once the reader is up it owns the descriptor. Setting sockFd to -1 stops the next block from
    // closing the same number twice; that block serves a socket that was opened without a reader.
    if (gGwBridge.readerUp) {
        bufrdDestroy(&gGwBridge.reader); // closes the descriptor
        gGwBridge.readerUp = false;
        gGwBridge.sockFd = -1;
    }
    if (gGwBridge.sockFd >= 0) {
        close(gGwBridge.sockFd);
        gGwBridge.sockFd = -1;
    }
    gGwBridge.initialised = false;
}

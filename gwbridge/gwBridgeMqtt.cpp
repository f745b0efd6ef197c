// The bridge's broker client: creation, login and TLS, connection and message callbacks,
// dispatch by topic, publishing, and the text helpers the message formats share.
#include "gwbridge/gwBridgeMqtt.h"

#include "records/moteRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps the bridge's one broker client and moves messages both ways through it. mosqInit creates
// the client, sets login, TLS and callbacks and starts connecting; the subscriptions wait for
// mosqConnectCB, when the broker has accepted. Incoming messages pass from mosqMsgCB to
// gwBridgeMqttDispatch, which picks a parser by mode and topic, and bridge-mode downlinks are then
// split by the configured format. Outgoing messages leave through gwBridgeMqttPublish, which
// counts successes and failures in this shared state. clientUp there means that the client exists,
// not that it is connected.
GwMqttState gGwMqtt = {};

// For log lines, where a missing setting has to print as a word; orNone gives the library a null
// pointer instead. Both return a pointer into the setting's own string, valid only while that
// string is unchanged.
const char *orNull(const std::optional<std::string> &s) {
    return s ? s->c_str() : "null";
}
const char *orNone(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}

[[noreturn]] void fatal() {
    // The client goes before the library is released. std::exit also destroys gGwMqtt, so the
    // pointer must already be empty by then, or the client would be destroyed after the library.
    gGwMqtt.mqtt.client.reset();
    mqttEvRelease();
    std::exit(1);
}

// A topic the bridge publishes on must name one topic: a filter is refused by the library on
// every publish.
void checkPublishTopic(const char *what, const std::string &topic) {
    // The finding is only logged and start-up goes on, so receiving still works with a bad publish
    // topic.
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
        dbgPrint(gwBridgeLog(), DBG_ERR,
                 "%s: %s \"%s\" is not a topic one can publish on (wildcard or empty): nothing "
                 "will be published there",
                 "mosqInit", what, topic.c_str());
    }
}

void applyLoginAndTls(mosquitto *m, const GwBridgeConfig &cfg) {
    constexpr const char *fn = "mosqInit";
    DbgModule *log = gwBridgeLog();
    // Either CA setting turns TLS on; a client certificate or key alone does not.
    const bool tls = cfg.caCert || cfg.caPath;
    bool credentials = cfg.loginEnabled && cfg.username;
    if (!tls && (cfg.tlsCert || cfg.tlsKey)) {
        // TLS was asked for without anything to check the broker with: the password is not sent
        // in clear to whoever answers.
        dbgPrint(log, DBG_ERR,
                 "%s: client certificate or key set without CA file or directory: no TLS, "
                 "credentials not sent",
                 fn);
        credentials = false;
    }
    // A username without a password is valid: orNone then passes a null password.
    if (credentials) {
        int rc = mosquitto_username_pw_set(m, cfg.username->c_str(), orNone(cfg.password));
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgPrint(log, DBG_ERR, "%s: set id/pw failed %d", fn, rc);
            fatal();
        }
    }
    if (!tls) {
        return;
    }
    dbgPrint(log, DBG_INFO, "CA CERT File %s", orNull(cfg.caCert));
    dbgPrint(log, DBG_INFO, "CA PATH %s", orNull(cfg.caPath));
    dbgPrint(log, DBG_INFO, "Client CERT File %s", orNull(cfg.tlsCert));
    dbgPrint(log, DBG_INFO, "Client Key File %s", orNull(cfg.tlsKey));
    dbgPrint(log, DBG_INFO, "TLS Version : %s", cfg.tlsVersion.c_str());
    // The 1 makes the library verify the broker's certificate; the null leaves the cipher list at
    // its default. A refused version ends the process instead of falling back to a connection in
    // clear.
    int rc = mosquitto_tls_opts_set(m, 1, cfg.tlsVersion.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        dbgPrint(log, DBG_ERR, "%s: set tls opts failed %d", fn, rc);
        fatal();
    }
    // An empty CA directory is given to the library as none.
    const char *caPath = cfg.caPath && !cfg.caPath->empty() ? cfg.caPath->c_str() : nullptr;
    // The library refuses a certificate without its key, for example, and that too ends the
    // process. mosqTlsPwCallback supplies the password if the key file is encrypted.
    rc = mosquitto_tls_set(m, orNone(cfg.caCert), caPath, orNone(cfg.tlsCert), orNone(cfg.tlsKey),
                           mosqTlsPwCallback);
    if (rc != MOSQ_ERR_SUCCESS) {
        dbgPrint(log, DBG_ERR, "%s: set tls failed %d", fn, rc);
        fatal();
    }
}

bool topicMatches(const char *filter, const char *topic) {
    bool match = false;
    // A filter or topic the library finds malformed counts as no match.
    return mosquitto_topic_matches_sub(filter, topic, &match) == MOSQ_ERR_SUCCESS && match;
}

} // namespace

GwMqttState &gwMqttState() {
    return gGwMqtt;
}

void mosqInit() {
    constexpr const char *fn = "mosqInit";
    DbgModule *log = gwBridgeLog();
    const GwBridgeConfig &cfg = gwBridgeState().config;
    MqttEvClient *c = &gGwMqtt.mqtt;
    dbgPrint(log, DBG_INFO, "MQTT Init Start");
    mqttEvClientInit(c, GW_MQTT_CLIENT_NAME);
    // The last argument is the pointer the library hands to each callback as obj; mosqConnectCB
    // casts it back to MqttEvClient.
    c->client.reset(mosquitto_new(cfg.clientId.c_str(), cfg.cleanSession != 0, c));
    if (!c->client) {
        mqttEvRelease();
        dbgPrint(log, DBG_ERR, "%s: Create client failed..", fn);
        std::exit(1);
    }
    // Set before the connection exists, so from here gwBridgeMqttPublish hands messages to the
    // library and gwBridgeMqttClose has a client to close.
    gGwMqtt.clientUp = true;
    mosquitto *m = c->client.get();
    mosquitto_user_data_set(m, c);
    mosquitto_log_callback_set(m, mqttEvLogCB);
    // A setting of 4 selects MQTT 3.1.1 and any other non-zero value 3.1. A refusal by the library
    // is logged and start-up continues.
    const int version = cfg.mqttVersion == 4 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31;
    if (cfg.mqttVersion == 0 ||
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, version) != MOSQ_ERR_SUCCESS) {
        dbgPrint(log, DBG_ERR, "%s: MQTT PROTOCOL SET ERROR", fn);
    }
    dbgPrint(log, DBG_INFO, "Mqtt - version %s", cfg.mqttVersion == 4 ? "3.1.1" : "3.1");
    dbgPrint(log, DBG_INFO, "Mqtt - Client ID %s", cfg.clientId.c_str());
    dbgPrint(log, DBG_INFO, "Mqtt - Retain %d", cfg.retain);
    dbgPrint(log, DBG_INFO, "Mqtt - Clean Session %d", cfg.cleanSession);
    dbgPrint(log, DBG_INFO, "Mqtt - Qos %d", cfg.qos);
    dbgPrint(log, DBG_INFO, "Mqtt - keepalive %d", static_cast<int>(cfg.keepalive));
    // Server mode builds its publish topic from the gateway's EUI, so these three templates matter
    // in bridge mode only.
    if (!cfg.serverMode) {
        checkPublishTopic("uplink_topic_template", cfg.uplinkTopic);
        checkPublishTopic("stats_topic_template", cfg.statsTopic);
        checkPublishTopic("ack_topic_template", cfg.ackTopic);
    }
    // Login, TLS and both callbacks have to be in place before mqttEvConnectStart: the library
    // applies the first two while connecting, and the broker's answer must find mosqConnectCB
    // installed.
    applyLoginAndTls(m, cfg);
    mosquitto_message_callback_set(m, mosqMsgCB);
    mosquitto_connect_callback_set(m, mosqConnectCB);
    mosquitto_user_data_set(m, c);
    mqttEvConnectStart(c, cfg.brokerIp.c_str(), cfg.brokerPort, static_cast<int>(cfg.keepalive));
    dbgPrint(log, DBG_INFO, "MQTT Init Done");
}

void gwBridgeMqttClose() {
    // A second call, or one without a preceding mosqInit, does nothing. Once the flag is cleared,
    // gwBridgeMqttPublish refuses further messages.
    if (!gGwMqtt.clientUp) {
        return;
    }
    mqttEvClientClose(&gGwMqtt.mqtt);
    gGwMqtt.clientUp = false;
}

int mosqTlsPwCallback(char *buf, int size, int, void *) {
    const auto &pwd = gwBridgeState().config.tlsKeyPwd;
    if (!pwd || !buf || size <= 0) {
        return 0;
    }
    // The returned length delimits the password, so no terminator is written. A password longer
    // than the buffer is cut to size bytes.
    size_t n = std::min(pwd->size(), static_cast<size_t>(size));
    std::memcpy(buf, pwd->data(), n);
    return static_cast<int>(n);
}

void mosqConnectCB(mosquitto *, void *obj, int rc) {
    constexpr const char *fn = "mosqConnectCB";
    auto *c = static_cast<MqttEvClient *>(obj);
    const GwBridgeConfig &cfg = gwBridgeState().config;
    if (rc != 0) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: Mqtt Connect FAILED ... (%d)", fn, rc);
        mqttEvConnectedCB(c, 0);
        return;
    }
    dbgPrint(gwBridgeLog(), DBG_INFO, "%s: Mqtt Connect Success ...", fn);
    // Subscribing here and not in mosqInit renews the subscriptions after every reconnect, when a
    // broker with a clean session has forgotten them. A failed one is logged and the connection
    // stays up.
    auto subscribe = [&](const char *topic, int qos) {
        int r = mqttEvSubscribe(c, nullptr, topic, qos);
        if (r != MOSQ_ERR_SUCCESS) {
            dbgPrint(gwBridgeLog(), DBG_ERR, "%s: subscribe %s failed %d", fn, topic, r);
        }
    };
    // Server mode uses fixed topics at QoS 1; bridge mode takes both from the settings. The rx and
    // stats filters are repeated in gwBridgeMqttDispatch and have to change together with it.
    if (cfg.serverMode) {
        subscribe("gateway/+/rx", 1);
        subscribe("gateway/+/stats", 1);
        subscribe("gateway/+/ack", 1);
    } else {
        subscribe(cfg.downlinkTopic.c_str(), cfg.qos);
    }
    mqttEvConnectedCB(c, 1);
}

void mosqMsgCB(mosquitto *, void *, const mosquitto_message *msg) {
    if (!msg || !msg->topic) {
        return;
    }
    // The sign is tested before the cast to size_t. A payload of exactly 65536 bytes passes, one
    // of 65537 is dropped.
    if (msg->payloadlen < 0 || static_cast<size_t>(msg->payloadlen) > GW_MQTT_PAYLOAD_MAX) {
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: message of %d bytes dropped (over %zu)", "mosqMsgCB",
                 msg->payloadlen, GW_MQTT_PAYLOAD_MAX);
        return;
    }
    // The library frees the message when this callback returns, so nothing called from here may
    // keep the topic or payload pointer. A null payload is passed on with length 0.
    gwBridgeMqttDispatch(msg->topic, static_cast<const uint8_t *>(msg->payload),
                         msg->payload ? static_cast<size_t>(msg->payloadlen) : 0);
}

void gwBridgeMqttDispatch(const char *topic, const uint8_t *payload, size_t len) {
    constexpr const char *fn = "mosqMsgCB";
    char safe[160];
    dbgPrint(
        gwBridgeLog(), DBG_DEBUG, "%s topic : %s", fn,
        gwLogText(reinterpret_cast<const uint8_t *>(topic), std::strlen(topic), safe, sizeof safe));
    // Repeated because this function is also declared for callers that do not come through
    // mosqMsgCB.
    if (len > GW_MQTT_PAYLOAD_MAX) {
        return;
    }
    const GwBridgeConfig &cfg = gwBridgeState().config;
    if (cfg.serverMode) {
        if (topicMatches("gateway/+/rx", topic)) {
            gwBridgeParseMosqUplink(payload, len);
        } else if (topicMatches("gateway/+/stats", topic)) {
            gwBridgeParseMosqStats(payload, len);
        }
        return;
    }
    // The configured topic serves as a filter, so it may hold wildcards.
    if (topicMatches(cfg.downlinkTopic.c_str(), topic)) {
        dbgPrint(gwBridgeLog(), DBG_DEBUG, "%s mqtt downlink packet - size %d", fn,
                 static_cast<int>(len));
        gwBridgeParseMosqDownlink(payload, len);
    }
}

int gwBridgeMqttPublish(const char *topic, const void *data, size_t len, bool retain) {
    const GwBridgeConfig &cfg = gwBridgeState().config;
    int rc = -1;
    // The library takes the length as an int, hence the limit. When the client is absent or the
    // length too large, rc stays -1 and the call is counted and logged like a refusal by the
    // library.
    if (gGwMqtt.clientUp && len <= INT32_MAX) {
        rc = mqttEvPublish(&gGwMqtt.mqtt, nullptr, topic, static_cast<int>(len), data, cfg.qos,
                           retain);
    }
    if (rc != 0) {
        gGwMqtt.publishFailed++;
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: publish failed on %s (%d)", "gwBridgeMqttPublish",
                 topic, rc);
        return -1;
    }
    // Counts messages the library accepted, which does not yet mean that the broker received them.
    gGwMqtt.published++;
    return 0;
}

void gwJsonEscaped(TextFmt &t, const char *s, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            const char e[2] = {'\\', static_cast<char>(c)};
            t.str(e, 2);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            const char e[2] = {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
            t.str(e, 2);
        } else if (c < 0x20 || c == 0x7F) {
            const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            t.str(e, 6);
        } else {
            t.chr(static_cast<char>(c));
        }
    }
}

const char *gwLogText(const uint8_t *s, size_t n, char *out, size_t outSize) {
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0;
    // Each step needs room for a four-character escape and the terminator. With outSize 64 the
    // last step can start at o = 58 and end at 62, so an escape is never split.
    for (size_t i = 0; i < n && o + 5 < outSize; ++i) {
        const uint8_t c = s[i];
        // The backslash is escaped too, as \x5c, so that a literal \x0a in the input cannot be
        // mistaken for an escaped line feed.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out[o++] = static_cast<char>(c);
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 15];
        }
    }
    if (outSize) {
        out[std::min(o, outSize - 1)] = '\0';
    }
    return out;
}

int gwEuiFromHex(const char *s, size_t n, uint64_t *out) {
    // Sixteen digits of four bits fill the 64-bit value exactly, so the shift below cannot lose a
    // digit. The result is stored only after the last digit has passed.
    if (n == 0 || n > 16) {
        return -1;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return -1;
        }
        // For "1A" v goes from 0 to 1 and then to 1 * 16 + 10 = 26.
        v = v << 4 | d;
    }
    *out = v;
    return 0;
}

void gwUnknownGatewayLog(const char *fn, uint64_t eui) {
    // One flag serves all gateways: after the first unknown EUI, a different unknown one is also
    // logged at debug level only.
    dbgPrint(gwBridgeLog(), gGwMqtt.unknownGatewayLogged ? DBG_DEBUG : DBG_ERR,
             "%s : gateway %016llx not found", fn, static_cast<unsigned long long>(eui));
    gGwMqtt.unknownGatewayLogged = true;
}

int gwBridgeParseMosqDownlink(const uint8_t *payload, size_t len) {
    switch (gwBridgeState().config.proto) {
    case GW_FORMAT_JSON:
        return gwBridgeParseMosqDownlinkJSON(payload, len);
    case GW_FORMAT_JSON_V3:
        return gwBridgeParseMosqDownlinkJSONV3(payload, len);
    case GW_FORMAT_PROTOBUF:
        return gwBridgeParseMosqDownlinkProto(payload, len);
    default:
        dbgPrint(gwBridgeLog(), DBG_ERR, "%s: downlink format %u not supported, dropped",
                 "gwBridgeParseMosqDownlink", gwBridgeState().config.proto);
        return -1;
    }
}

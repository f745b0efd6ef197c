// Application server: settings, start-up, broker client set-up and its connection callbacks,
// statistics and the per-device message log.
#include "appsrv/appInternal.h"

#include "config/config.h"
#include "config/settings.h"
#include "core/internal.h"
#include "core/module.h"
#include "records/moteRecords.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Start-up, the broker callbacks and the message builders share this one object. appSrvInit fills
// it in a fixed order: settings first, then the client built from them, then the uplink listener,
// with the running flag last. Code that reaches it directly instead of through appState relies on
// the log handle having been registered already.
AppSrvState gAppSrv;

const char *const kClientName = "[AppSrv Mqtt Client]";

// The server's reading rules: numbers as configIntGet reads them (a null member is 0),
// numbers cut to their field, and a text too long for its field refused, since a cut path,
// password or topic would silently mean something else.
SettingsPolicy configPolicy() {
    // The log handle is copied at this point, so appState must have run before; appConfigInit
    // calls it first.
    return {.log = gAppSrv.log,
            .prefix = "appConfigInit",
            .intRead = SETTINGS_INT_CONFIG,
            .nullIsZero = true,
            .rangeLog = SETTINGS_RANGE_IGNORED,
            .textFit = SETTINGS_TEXT_REFUSE};
}

// Reads "mqtt_auth": login, CA file or directory, client certificate and key, TLS version.
int authRead(json_object *auth, AppSrvConfig *cfg) {
    // The rows only bind a key to a field and its default; cfg changes when the tables are passed
    // on below. The flag has a table of its own because its value decides whether the login table
    // is read.
    const SettingRow enableRows[] = {
        {"enable", SETTING_FLAG, &cfg->authEnable, 0, 0, 0},
    };
    const SettingRow loginRows[] = {
        {"username", SETTING_TEXT, cfg->username, 0, 0, ""},
        {"password", SETTING_TEXT, cfg->password, 0, 0, ""},
    };
    const SettingRow tlsRows[] = {
        {"ca_cert", SETTING_TEXT, cfg->caCert, 0, 0, ""},
        {"ca_path", SETTING_TEXT, cfg->caPath, 0, 0, ""},
        {"tls_cert", SETTING_TEXT, cfg->tlsCert, 0, 0, ""},
        {"tls_key", SETTING_TEXT, cfg->tlsKey, 0, 0, ""},
        {"tls_key_pwd", SETTING_TEXT, cfg->tlsKeyPwd, 0, 0, ""},
    };
    const SettingsPolicy policy = configPolicy();
    // Defaults are set for all three tables before any reading, so the login fields are defined
    // even when the login table is skipped.
    settingsDefaults(enableRows);
    settingsDefaults(loginRows);
    settingsDefaults(tlsRows);
    int rc = settingsRead(policy, enableRows, auth);
    // With login off, username and password are not looked at, so an overlong one cannot make the
    // configuration fail. The TLS rows are read either way, because encryption does not depend on
    // a login.
    if (cfg->authEnable) {
        rc |= settingsRead(policy, loginRows, auth);
    }
    rc |= settingsRead(policy, tlsRows, auth);
    const char *ver = configStringGet(auth, "tls_version");
    // Only these three spellings are accepted. With a missing or different value the field stays
    // as appConfigInit reset it.
    if (ver && (!strcmp(ver, "tlsv1") || !strcmp(ver, "tlsv1.1") || !strcmp(ver, "tlsv1.2"))) {
        snprintf(cfg->tlsVersion, sizeof cfg->tlsVersion, "%s", ver);
    }
    return rc ? -1 : 0;
}

// Levels of the downlink template that are exactly an application placeholder.
void appLevelsFind(AppSrvConfig *cfg) {
    cfg->appIdLevel = cfg->appNameLevel = cfg->appEuiLevel = -1;
    const char *level = cfg->topicDownlink;
    for (int i = 0;; i++) {
        const char *slash = strchr(level, '/');
        size_t n = slash ? static_cast<size_t>(slash - level) : strlen(level);
        // Comparing the length first makes the match cover the whole level. In
        // "app/{{application_ID}}/tx" the placeholder is level 1, while a level such as
        // "x-{{application_ID}}" does not match and leaves -1.
        auto is = [&](const char *ph) { return n == strlen(ph) && !strncmp(level, ph, n); };
        if (is("{{application_ID}}")) {
            cfg->appIdLevel = i;
        } else if (is("{{application_name}}")) {
            cfg->appNameLevel = i;
        } else if (is("{{application_EUI}}")) {
            cfg->appEuiLevel = i;
        }
        if (!slash) {
            break;
        }
        level = slash + 1;
    }
}

// Runs for every connection answer from the broker, after a reconnect too. Both outcomes are
// reported to mqttEvConnectedCB, with 0 for a refusal and 1 for success.
void appMqttConnectCB(mosquitto *, void *obj, int rc) {
    auto *c = static_cast<MqttEvClient *>(obj);
    if (rc != 0) {
        dbgPrint(gAppSrv.log, DBG_ERR, "%s: Mqtt Connect failed ... (%d)", __func__, rc);
        mqttEvConnectedCB(c, 0);
        return;
    }
    dbgPrint(gAppSrv.log, DBG_INFO, "%s: %s Connect Success ...", __func__, c->name);
    gAppSrv.stats.connected = 1;
    // Subscribing here rather than once at start-up renews the subscription on each connection,
    // which a clean session needs because the broker keeps nothing from the last one. An empty
    // subTopic means no downlinks are wanted or the topic did not fit.
    if (gAppSrv.cfg.subTopic[0]) {
        mqttEvSubscribe(c, nullptr, gAppSrv.cfg.subTopic, gAppSrv.cfg.qos);
    }
    mqttEvConnectedCB(c, 1);
}

// A subscription made here names one topic, so only the first granted QoS is logged; -1 stands for
// an answer without any. The downlink message id state is reset on each acknowledgement, so also
// when a reconnect subscribes again.
void appMqttSubscribeCB(mosquitto *, void *obj, int mid, int qosCount, const int *granted) {
    auto *c = static_cast<MqttEvClient *>(obj);
    dbgPrint(gAppSrv.log, DBG_INFO,
             "%s:subscribe success - mid [%d] - qos_count [%d] - granted_qos [%d]", c->name, mid,
             qosCount, qosCount > 0 && granted ? granted[0] : -1);
    appDownlinkMidReset();
}

// For log lines only, where an empty setting should still be visible.
const char *orNull(const char *s) {
    return s[0] ? s : "null";
}
// Turns an empty setting into the null pointer by which the mosquitto calls recognise an absent
// argument.
const char *orNone(const char *s) {
    return s[0] ? s : nullptr;
}

// Used when the client cannot be set up as configured. It releases the MQTT event layer first,
// since exit does not unwind the callers.
[[noreturn]] void fatal() {
    mqttEvRelease();
    exit(1);
}

} // namespace

// A null argument clears the whole set, so users must test each function pointer before calling
// it, as radioInfo does.
void appSrvLookupsSet(const AppSrvLookups *lookups) {
    appState().lookups = lookups ? *lookups : AppSrvLookups{};
}

AppSrvState &appState() {
    // The module is registered on first use, so whichever entry point runs first gets a working
    // log handle.
    if (!gAppSrv.log) {
        gAppSrv.log = dbgModuleRegister("appSrv");
    }
    return gAppSrv;
}

// The pointer refers to the live settings and not to a copy: a later appConfigInit changes what
// its holders read.
const AppSrvConfig *appSrvConfigGet() {
    return &gAppSrv.cfg;
}
AppSrvStatistics *appSrvStatistics() {
    return &gAppSrv.stats;
}
MqttEvClient *appSrvMqttClient() {
    return &gAppSrv.mqtt;
}

// Counts the slashes before the level that begins with the device placeholder.
// "app/{{device_EUI}}/tx" gives 1, and a leading slash counts as well, so "/app/{{device_EUI}}"
// gives 2. A template without the placeholder gives -1.
int appSubTopicDevEuiPosition(const char *tmpl) {
    static const char kPh[] = "{{device_EUI}}";
    if (!strstr(tmpl, kPh)) {
        return -1;
    }
    int slashes = 0;
    const char *level = tmpl;
    for (;;) {
        if (!strncmp(level, kPh, sizeof kPh - 1)) {
            return slashes;
        }
        const char *slash = strchr(level, '/');
        if (!slash) {
            return slashes;
        }
        slashes++;
        level = slash + 1;
    }
}

// Turns the downlink template into a subscription by putting the one-level MQTT wildcard in place
// of each placeholder: "app/{{application_ID}}/{{device_EUI}}/tx" becomes "app/+/+/tx". On -1 the
// output may hold a cut topic, so the caller has to discard it.
int appSubTopicBuild(const char *tmpl, char *out, size_t outSize) {
    static const char *const kPh[] = {"{{application_ID}}", "{{application_name}}",
                                      "{{application_EUI}}", "{{device_EUI}}"};
    char a[APP_TOPIC_MAX + 1];
    char b[APP_TOPIC_MAX + 1];
    if (snprintf(a, sizeof a, "%s", tmpl) >= static_cast<int>(sizeof a)) {
        return -1;
    }
    for (const char *ph : kPh) {
        if (strReplaceAll(a, ph, "+", b, sizeof b) < 0) {
            return -1;
        }
        // The result of one pass is the input of the next. Both buffers have the same size, so
        // copying the whole array stays in bounds.
        memcpy(a, b, sizeof a);
    }
    if (snprintf(out, outSize, "%s", a) >= static_cast<int>(outSize)) {
        return -1;
    }
    return 0;
}

int appConfigInit() {
    AppSrvState &s = appState();
    AppSrvConfig *cfg = &s.cfg;
    *cfg = AppSrvConfig{};
    // Level 0 is a valid position, so "not found" has to be -1 and is set here before any of the
    // early returns.
    cfg->SubTopicDevEuiPositon = -1;
    cfg->appIdLevel = cfg->appNameLevel = cfg->appEuiLevel = -1;
    json_object *doc = configDocumentGet();
    if (!doc) {
        dbgPrint(s.log, DBG_ERR, "%s: can't open ostrand config", __func__);
        return -1;
    }
    json_object *q = configObjectGet(doc, "quenwick");
    if (!q) {
        dbgPrint(s.log, DBG_ERR, "%s: no \"quenwick\" object in the configuration", __func__);
        return -1;
    }
    char defaultId[48];
    // The default id contains the start time in seconds, so that servers without a configured id
    // rarely share one. A broker drops the older of two connections that use the same client id.
    snprintf(defaultId, sizeof defaultId, "ostrand-%ld", static_cast<long>(time(nullptr)));
    // The last column is the default, and the two before it are the limits, given only for the
    // lptp rows. The table keeps a pointer to defaultId, which therefore has to live until the
    // reading is done.
    const SettingRow rows[] = {
        {"enable", SETTING_WRAP, &cfg->enable, 0, 0, 0},
        {"broker_ip", SETTING_TEXT, cfg->brokerHost, 0, 0, "0.0.0.0"},
        {"broker_port", SETTING_WRAP, &cfg->brokerPort, 0, 0, 1883},
        {"client_id", SETTING_TEXT, cfg->clientId, 0, 0, defaultId},
        {"clean_session", SETTING_FLAG, &cfg->cleanSession, 0, 0, 1},
        {"retain", SETTING_FLAG, &cfg->retain, 0, 0, 0},
        {"qos", SETTING_WRAP, &cfg->qos, 0, 0, 1},
        {"keepalive", SETTING_WRAP, &cfg->keepalive, 0, 0, 10},
        {"lptp_queue_max", SETTING_INT, &cfg->lptpQueueMax, 1, 255, 8},
        {"lptp_queue_total", SETTING_INT, &cfg->lptpQueueTotal, 1, 1000000, 1024},
        {"lptp_rx_idle", SETTING_INT, &cfg->lptpRxIdleSec, 1, 86400, 3600},
        {"lptp_ack_timeout_ms", SETTING_INT, &cfg->lptpAckTimeoutMs, 100, 600000, 10000},
    };
    const SettingRow topicRows[] = {
        {"topic_downlink", SETTING_TEXT, cfg->topicDownlink, 0, 0, ""},
    };
    const SettingsPolicy policy = configPolicy();
    // Defaults come before reading, so that a value found in the document replaces them and not
    // the other way round.
    settingsDefaults(rows);
    settingsDefaults(topicRows);
    int rc = settingsRead(policy, rows, q);
    const char *ver = configStringGet(q, "mqtt_version");
    // Only the exact text "3.1.1" selects that protocol; a missing or different value means 3.1.
    cfg->mqttVersion311 = ver && !strcmp(ver, "3.1.1");

    json_object *auth = configObjectGet(q, "mqtt_auth");
    // A missing login or topic object is logged but does not fail the configuration: the defaults
    // set above or by the reset then apply.
    if (!auth) {
        dbgPrint(s.log, DBG_ERR, "%s: Failed to get mqtt auth json obj", __func__);
    } else {
        rc |= authRead(auth, cfg);
    }
    json_object *topics = configObjectGet(q, "mqtt_topic");
    if (!topics) {
        dbgPrint(s.log, DBG_ERR, "%s: Failed to get mqtt topic json obj", __func__);
    } else {
        rc |= settingsRead(policy, topicRows, topics);
    }
    // Errors were collected across all sections, so each one has been read by now. A single
    // refused value discards the whole configuration rather than leaving a half-read one in place.
    if (rc) {
        *cfg = AppSrvConfig{};
        return -1;
    }
    if (cfg->topicDownlink[0]) {
        // A topic that does not fit costs only the subscription. It is emptied because the connect
        // callback would otherwise subscribe to a cut topic.
        if (appSubTopicBuild(cfg->topicDownlink, cfg->subTopic, sizeof cfg->subTopic) < 0) {
            dbgPrint(s.log, DBG_ERR, "%s: downlink subscription topic too long", __func__);
            cfg->subTopic[0] = '\0';
        }
        cfg->SubTopicDevEuiPositon = appSubTopicDevEuiPosition(cfg->topicDownlink);
        appLevelsFind(cfg);
    }
    dbgPrint(s.log, DBG_DEBUG, "%s SubTopicDevEuiPositon = %d", __func__,
             cfg->SubTopicDevEuiPositon);
    return 0;
}

constexpr int kMqttInflight = 100;

// Builds the client from the settings already read. Options, login, TLS and callbacks must all be
// in place before the connection starts, so mqttEvConnectStart comes last. A failure to create the
// client or to set login or TLS ends the process.
void appMosqInit() {
    AppSrvState &s = appState();
    const AppSrvConfig *cfg = &s.cfg;
    MqttEvClient *c = &s.mqtt;
    mqttEvClientInit(c, kClientName);
    // The last argument comes back as obj in each mosquitto callback, which is how the callbacks
    // above find their MqttEvClient.
    c->client.reset(mosquitto_new(cfg->clientId, cfg->cleanSession, c));
    if (!c->client) {
        dbgPrint(s.log, DBG_ERR, "%s: Create client failed..", __func__);
        fatal();
    }
    mosquitto *m = c->client.get();
    mosquitto_log_callback_set(m, mqttEvLogCB);
    if (mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                             cfg->mqttVersion311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31) !=
        MOSQ_ERR_SUCCESS) {
        dbgPrint(s.log, DBG_ERR, "%s: MQTT PROTOCOL SET ERROR", __func__);
    }
    // The library lets 20 QoS 1/2 messages await their acknowledgement and queues the rest
    // until the loop reads acknowledgements: a cap of 20 per loop pass, below the rate of a
    // busy network. It also walks the messages in flight on every acknowledgement, so the
    // window stays moderate.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, kMqttInflight);
    dbgPrint(s.log, DBG_INFO, "Mqtt - version %s", cfg->mqttVersion311 ? "3.1.1" : "3.1");
    dbgPrint(s.log, DBG_INFO, "Mqtt - Client ID %s", cfg->clientId);
    dbgPrint(s.log, DBG_INFO, "Mqtt - Retain %d", cfg->retain);
    dbgPrint(s.log, DBG_INFO, "Mqtt - Clean Session %d", cfg->cleanSession);
    dbgPrint(s.log, DBG_INFO, "Mqtt - Qos %d", cfg->qos);
    dbgPrint(s.log, DBG_INFO, "Mqtt - keepalive %d", cfg->keepalive);

    bool tls = cfg->caCert[0] || cfg->caPath[0];
    bool credentials = cfg->authEnable && cfg->username[0];
    // A certificate or key without a CA leaves TLS off. The login is withheld as well, since it
    // would cross the network in clear text.
    if (!tls && (cfg->tlsCert[0] || cfg->tlsKey[0])) {
        // The operator asked for TLS but gave nothing to verify the broker with.
        dbgPrint(s.log, DBG_ERR,
                 "%s: client certificate or key set without CA file or directory: no TLS, "
                 "credentials not sent",
                 __func__);
        credentials = false;
    }
    if (credentials) {
        int rc = mosquitto_username_pw_set(m, cfg->username, orNone(cfg->password));
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgPrint(s.log, DBG_ERR, "%s: set id/pw failed %d", __func__, rc);
            fatal();
        }
    }
    if (tls) {
        dbgPrint(s.log, DBG_INFO, "CA CERT File %s", orNull(cfg->caCert));
        dbgPrint(s.log, DBG_INFO, "CA Path %s", orNull(cfg->caPath));
        dbgPrint(s.log, DBG_INFO, "Client CERT File %s", orNull(cfg->tlsCert));
        dbgPrint(s.log, DBG_INFO, "Client Key File %s", orNull(cfg->tlsKey));
        dbgPrint(s.log, DBG_INFO, "TLS Version : %s", orNull(cfg->tlsVersion));
        // The 1 demands that the broker's certificate is verified. An empty version goes in as
        // null, which leaves the choice to the library.
        int rc = mosquitto_tls_opts_set(m, 1, orNone(cfg->tlsVersion), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgPrint(s.log, DBG_ERR, "%s: set tls opts failed %d", __func__, rc);
            fatal();
        }
        rc = mosquitto_tls_set(m, orNone(cfg->caCert), orNone(cfg->caPath), orNone(cfg->tlsCert),
                               orNone(cfg->tlsKey), appTlsPwCallback);
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgPrint(s.log, DBG_ERR, "%s: set tls failed %d", __func__, rc);
            fatal();
        }
    }
    mosquitto_message_callback_set(m, appMqttMsgCB);
    mosquitto_connect_callback_set(m, appMqttConnectCB);
    mosquitto_subscribe_callback_set(m, appMqttSubscribeCB);
    mqttEvConnectStart(c, cfg->brokerHost, cfg->brokerPort, cfg->keepalive);
    dbgPrint(s.log, DBG_INFO, "%s: mosq init done", __func__);
}

// Starts with fresh statistics and stops early, without a client, when the settings are unusable
// or the server is disabled.
void appSrvInit() {
    AppSrvState &s = appState();
    s.stats = AppSrvStatistics{};
    if (appConfigInit() < 0) {
        return;
    }
    if (!s.cfg.enable) {
        dbgPrint(s.log, DBG_DEBUG, "%s: quenwick Disable", __func__);
        return;
    }
    dbgPrint(s.log, DBG_INFO, "Enter %s", __func__);
    appMosqInit();
    // The registration outlives a teardown, so this flag keeps a second start from registering the
    // callback twice. If registering fails the flag stays false and the next start tries again.
    if (!s.listening) {
        if (mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_AppUplink, appEventNsUplinkRcvCB) <
            0) {
            dbgPrint(s.log, DBG_ERR, "%s: cannot listen to application uplinks", __func__);
        } else {
            s.listening = true;
        }
    }
    // Until this is set, appEventNsUplinkRcvCB drops its events, so uplinks are not handled before
    // the client exists.
    s.running = true;
}

// The lptp part is torn down even if the server never ran, and while the client is still open.
// Clearing running makes a repeated call skip the close and makes the uplink callback, which stays
// registered, ignore events.
void appSrvTeardown() {
    AppSrvState &s = appState();
    appLptpTeardown();
    if (!s.running) {
        return;
    }
    s.running = false;
    mqttEvClientClose(&s.mqtt);
}

// Called by the TLS library when it opens an encrypted key file. The password is returned by
// length, without a closing NUL, and 0 means there is none.
int appTlsPwCallback(char *buf, int size, int, void *) {
    const char *pwd = gAppSrv.cfg.tlsKeyPwd;
    size_t n = strlen(pwd);
    if (n == 0 || size <= 0 || !buf) {
        return 0;
    }
    if (n > static_cast<size_t>(size)) {
        n = static_cast<size_t>(size);
    }
    memcpy(buf, pwd, n);
    return static_cast<int>(n);
}

// Keeps a copy of each message while recording is on for the device. Once NS_MESSAGE_LOG_ENTRIES
// are stored, the next call frees them all, resets the count and switches recording off; the
// message that triggered this is not kept.
void appMoteMessageLogAdd(Mote *mote, const char *text, uint8_t type) {
    if (!mote || !mote->message_log.recording) {
        return;
    }
    MoteMessageLog *log = &mote->message_log;
    if (log->count >= NS_MESSAGE_LOG_ENTRIES) {
        for (MoteMessageLogEntry &e : log->entries) {
            if (e.text) {
                safe_free(e.text);
            }
            e = MoteMessageLogEntry{};
        }
        log->count = 0;
        log->recording = 0;
        return;
    }
    // The entry owns this copy, and the clearing branch above frees it. Callers may therefore
    // reuse their buffer, as the publishers do with gText.
    log->entries[log->count].text = safe_strdup(text ? text : "");
    log->entries[log->count].type = type;
    log->count++;
}

// Makes text from outside fit for one log line by escaping control characters; bytes from 0x80 up
// pass unchanged, so UTF-8 stays readable. It returns out so that the call can stand directly
// among the arguments of dbgPrint.
const char *appLogSafe(const char *text, size_t len, char *out, size_t outSize) {
    static const char kCut[] = "...";
    size_t n = 0;
    // Below 8 bytes there is no room for one four-character escape, the cut mark and the NUL, so
    // the result is empty. A size of 0 leaves out untouched.
    if (outSize < sizeof kCut + 4) {
        if (outSize) {
            out[0] = '\0';
        }
        return out;
    }
    size_t room = outSize - sizeof kCut; // leaves space for the cut mark and the NUL
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        char esc[8];
        size_t k;
        if (c == '\n') {
            k = 2, memcpy(esc, "\\n", 2);
        } else if (c == '\r') {
            k = 2, memcpy(esc, "\\r", 2);
        } else if (c == '\t') {
            k = 2, memcpy(esc, "\\t", 2);
        } else if (c < 0x20 || c == 0x7f) {
            k = static_cast<size_t>(snprintf(esc, sizeof esc, "\\x%02x", c));
        } else {
            k = 1, esc[0] = static_cast<char>(c);
        }
        // An escape is written whole or not at all. With outSize 12 the room is 8: eight letters
        // fit exactly, while ten become the first eight plus "...", which with the NUL fills all
        // 12 bytes.
        if (n + k > room) {
            memcpy(out + n, kCut, sizeof kCut - 1);
            n += sizeof kCut - 1;
            break;
        }
        memcpy(out + n, esc, k);
        n += k;
    }
    out[n] = '\0';
    return out;
}

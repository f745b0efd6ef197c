// Downlink intake: JSON messages from the broker's downlink topic and from HTTP push answers
// become AppDownlinkRequest events for the network server.
#include "appsrv/appInternal.h"

#include "core/internal.h"
#include "core/module.h"
#include "core/unique.h"
#include "records/moteRecords.h"

#include <json-c/json.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Checked before the MQTT text is parsed, so the cast of the length to int in parseObject cannot
// overflow there. HTTP answers are bounded separately, while their pieces are gathered.
constexpr size_t APP_DOWNLINK_TEXT_MAX = 16384; // a larger message cannot hold a valid payload

// Message id of the latest MQTT message. It only decides whether the repeat line is logged; a
// message with the same id is still handled in full.
int g_lastMid;

// Parses a whole text; null when it is not one JSON object.
JsonPtr parseObject(const char *text, size_t len) {
    JsonPtr obj;
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        return obj;
    }
    json_object *o = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    // A text that ends inside its value, such as {"fPort":5 without the brace, yields no object
    // and the state json_tokener_continue, so the result stays null.
    if (o && json_tokener_get_error(tok) == json_tokener_success) {
        obj.reset(o);
    } else if (o) {
        json_object_put(o);
    }
    json_tokener_free(tok);
    // Arrays, strings and numbers parse successfully too. They are refused here because the
    // callers look up members by key, which needs an object.
    if (obj && !json_object_is_type(obj.get(), json_type_object)) {
        obj.reset();
    }
    return obj;
}

// The text comes with its length and need not be NUL-terminated. The name in fn is printed as
// given; both handlers pass the name of the callback the text arrived through.
void logParseError(const char *fn, const char *text, size_t len) {
    char safe[APP_LOG_TEXT_MAX];
    dbgPrint(appState().log, DBG_ERR, "%s : Failed to parse json object - %s\n", fn,
             appLogSafe(text, len, safe, sizeof safe));
}

// "confirmed", "fPort" and "data" of a downlink message into the request. Returns 1 with a
// payload, 0 when there is none (absent, empty or not decodable), -1 for a refused message.
int requestFill(json_object *obj, Mote *mote, AppDownlinkRequest *req, const char *fn) {
    AppSrvState &s = appState();
    *req = AppDownlinkRequest{};
    // Both callers reuse a static request, so the reset above is what keeps the flag, port and
    // payload of the previous message out of this one.
    req->mote = mote;
    json_object *v = nullptr;
    // An absent member keeps the default, but an explicit JSON null is refused, since it is
    // neither a boolean nor an integer. Integers count as true when not zero: 7 gives 1, 0 gives
    // 0.
    if (json_object_object_get_ex(obj, "confirmed", &v)) {
        if (!json_object_is_type(v, json_type_boolean) && !json_object_is_type(v, json_type_int)) {
            dbgPrint(s.log, DBG_ERR, "%s: \"confirmed\" is not a boolean, dropped", fn);
            return -1;
        }
        req->confirmed = json_object_get_boolean(v) ? 1 : 0;
    }
    if (json_object_object_get_ex(obj, "fPort", &v)) {
        int64_t port = json_object_get_int64(v);
        // The range is tested on the 64-bit value, before the cast to one byte would turn 261 into
        // 5. Port 0 passes here and is refused further down only if the message has a payload.
        if (!json_object_is_type(v, json_type_int) || port < 0 || port > 255) {
            dbgPrint(s.log, DBG_ERR, "%s: \"fPort\" is not a port number, dropped", fn);
            return -1;
        }
        req->fport = static_cast<uint8_t>(port);
    }
    // The application is needed because its data_encode selects hex or Base64. Faults in
    // "confirmed" and "fPort" are reported even for a message without data, as they are checked
    // first.
    if (!json_object_object_get_ex(obj, "data", &v) || !mote->application) {
        return 0;
    }
    if (!json_object_is_type(v, json_type_string)) {
        dbgPrint(s.log, DBG_ERR, "%s: \"data\" is not a string, dropped", fn);
        return -1;
    }
    int n = appDataDecode(mote->application->data_encode, json_object_get_string(v),
                          static_cast<size_t>(json_object_get_string_len(v)), req->payload.data(),
                          req->payload.size());
    // For other devices a negative result falls through to the test below and returns 0 without a
    // log line. Both callers stop at any result up to 0, so the two cases differ only in what is
    // logged.
    if (n < 0 && mote->lptp) {
        // A large message is refused whole, never cut to what fits.
        char eui[17];
        eui64ToHexStr(mote->dev_eui, eui);
        dbgPrint(s.log, DBG_ERR,
                 "%s: LPTP downlink for %s not decodable or over %zu bytes, refused", fn, eui,
                 req->payload.size());
        return -1;
    }
    if (n <= 0) {
        return 0;
    }
    if (req->fport == 0) {
        // The device would decrypt FPort 0 with the network key and read MAC commands.
        char eui[17];
        eui64ToHexStr(mote->dev_eui, eui);
        dbgPrint(s.log, DBG_ERR, "%s: downlink for %s on FPort 0 refused", fn, eui);
        return -1;
    }
    req->payloadSize = static_cast<uint16_t>(n);
    return 1;
}

// The topic level `index` (0 = first) as pointer and length; false when the topic is shorter.
bool topicLevel(const char *topic, int index, const char **level, size_t *len) {
    // For "app/12/dev" index 1 gives "12" with length 2, and index 3 gives false. The result
    // points into the topic and is not terminated, so callers must compare by length. An empty
    // level, as in "a//b", is found with length 0.
    const char *p = topic;
    for (int i = 0; i < index; i++) {
        p = strchr(p, '/');
        if (!p) {
            return false;
        }
        p++;
    }
    const char *end = strchr(p, '/');
    *level = p;
    *len = end ? static_cast<size_t>(end - p) : strlen(p);
    return true;
}

// Where the subscription names an application, the device must belong to it.
bool applicationMatches(const char *topic, const Mote *mote) {
    // A negative level switches its check off. Each configured check must pass, and a device
    // without an application fails the first of them; with none configured every device is
    // accepted.
    const AppSrvConfig &cfg = appState().cfg;
    const Application *app = mote->application;
    const char *level;
    size_t len;
    char want[APP_TOPIC_MAX + 1];
    if (cfg.appIdLevel >= 0) {
        if (!app || !topicLevel(topic, cfg.appIdLevel, &level, &len)) {
            return false;
        }
        snprintf(want, sizeof want, "%u", app->id);
        // The lengths must be equal as well: strncmp over the level's length alone would let level
        // "1" match application 12.
        if (len != strlen(want) || strncmp(level, want, len)) {
            return false;
        }
    }
    if (cfg.appNameLevel >= 0) {
        if (!app || !topicLevel(topic, cfg.appNameLevel, &level, &len)) {
            return false;
        }
        // strnlen allows for a name that fills its array without a terminator, and the equal
        // length keeps strncmp inside that array. Names are compared with case, the EUI below
        // without.
        if (len != strnlen(app->name, sizeof app->name) || strncmp(level, app->name, len)) {
            return false;
        }
    }
    if (cfg.appEuiLevel >= 0) {
        if (!app || !topicLevel(topic, cfg.appEuiLevel, &level, &len)) {
            return false;
        }
        eui64ToHexStr(app->app_eui, want);
        if (len != 16 || strncasecmp(level, want, 16)) {
            return false;
        }
    }
    return true;
}

// DevEUI from the topic's device level: 16 hex digits at its start, and no more.
bool euiFromTopic(const char *topic, int position, uint64_t *eui) {
    const char *p = topic;
    for (int i = 0; i < position; i++) {
        const char *slash = strchr(p, '/');
        if (!slash) {
            break;
        }
        p = slash + 1;
    }
    uint64_t v = 0;
    int digits = 0;
    // Counting goes on to a 17th digit, though only 16 are shifted into the value, so a longer hex
    // string is refused instead of being cut to the EUI of some other device.
    // "0011223344556677/down" stops at the slash with 16 digits and is accepted.
    for (; digits < 17 && isxdigit(static_cast<unsigned char>(p[digits])); digits++) {
        if (digits < 16) {
            char c = p[digits];
            v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
    }
    if (digits != 16) {
        return false;
    }
    *eui = v;
    return true;
}

// A failed hand-off is only logged. The callers get no result and go on to add the message to the
// device's message log.
void raiseDownlink(const AppDownlinkRequest *req, const char *fn) {
    if (mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, appSrvEvent_Downlink, req,
                      sizeof *req) < 0) {
        dbgPrint(appState().log, DBG_ERR, "%s: downlink event not queued", fn);
    }
}

} // namespace

void appDownlinkMidReset() {
    g_lastMid = 0;
}

void appMqttMsgCB(mosquitto *, void *, const mosquitto_message *msg) {
    if (!msg || !msg->topic) {
        return;
    }
    const char *payload = static_cast<const char *>(msg->payload);
    // An empty message may come with a null payload pointer. It is passed on as "" with length 0,
    // so the handler can use the pointer without a test and the parser then rejects the text.
    size_t len = msg->payloadlen > 0 && payload ? static_cast<size_t>(msg->payloadlen) : 0;
    appMqttMessageHandle(msg->mid, msg->topic, len ? payload : "", len);
}

// The checks run from cheap to specific: topic match, size, JSON, EUI, device, application,
// request. Each failure returns at once, so statistics, queues and the device's message log change
// only for a message that passed all of them.
void appMqttMessageHandle(int mid, const char *topic, const char *payload, size_t payloadLen) {
    AppSrvState &s = appState();
    const AppSrvConfig &cfg = s.cfg;
    if (mid == g_lastMid) {
        dbgPrint(s.log, DBG_DEBUG, "mosquitto MID [%d] retran", mid);
    }
    g_lastMid = mid;
    bool match = false;
    // An empty subscription, or a topic or filter the library rejects as invalid, counts as no
    // match. Such a message is still written to the debug log below.
    if (!cfg.subTopic[0] ||
        mosquitto_topic_matches_sub(cfg.subTopic, topic, &match) != MOSQ_ERR_SUCCESS) {
        match = false;
    }
    // These copies are for log lines only; matching, parsing and EUI extraction work on the
    // original texts.
    char safeTopic[APP_LOG_TEXT_MAX];
    char safe[APP_LOG_TEXT_MAX];
    appLogSafe(topic, strlen(topic), safeTopic, sizeof safeTopic);
    appLogSafe(payload, payloadLen, safe, sizeof safe);
    dbgPrint(s.log, DBG_DEBUG, "mosquitto sub [MID-%d] - topic [%s]", mid, safeTopic);
    dbgPrint(s.log, DBG_DEBUG, "mosquitto sub [MID-%d] - payload [%s]", mid, safe);
    if (!match) {
        return;
    }
    dbgPrint(s.log, DBG_INFO, "[Downlink] - %s", safe);
    if (payloadLen > APP_DOWNLINK_TEXT_MAX) {
        dbgPrint(s.log, DBG_ERR, "%s: message of %zu bytes too large, dropped", __func__,
                 payloadLen);
        return;
    }
    JsonPtr obj = parseObject(payload, payloadLen);
    if (!obj) {
        logParseError("appMqttMsgCB", payload, payloadLen);
        return;
    }
    uint64_t eui = 0;
    // A negative position means the EUI comes from the "devEUI" string of the payload. Otherwise
    // only the topic is used, and a "devEUI" in the payload is not looked at.
    if (cfg.SubTopicDevEuiPositon < 0) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(obj.get(), "devEUI", &v) ||
            !json_object_is_type(v, json_type_string) ||
            !hexStrToEui64(json_object_get_string(v), &eui)) {
            dbgPrint(s.log, DBG_ERR, "Cannot get device EUI from payload : %s ", safe);
            return;
        }
    } else if (!euiFromTopic(topic, cfg.SubTopicDevEuiPositon, &eui)) {
        dbgPrint(s.log, DBG_ERR, "Cannot get device EUI from Topic : %s ", safeTopic);
        return;
    }
    char euiText[17];
    eui64ToHexStr(eui, euiText);
    const AppSrvLookups &find = appState().lookups;
    Mote *mote = find.moteByEui ? find.moteByEui(eui) : nullptr;
    if (!mote) {
        dbgPrint(s.log, DBG_DEBUG, "mote %s NOT FOUND", euiText);
        return;
    }
    // This has to follow the lookup, as the application is taken from the device found.
    if (!applicationMatches(topic, mote)) {
        dbgPrint(s.log, DBG_ERR, "%s: mote %s is not a device of the application of topic %s",
                 __func__, euiText, safeTopic);
        return;
    }
    static AppDownlinkRequest req; // 1 KiB payload: kept off the stack; single-threaded
    if (requestFill(obj.get(), mote, &req, __func__) <= 0) {
        return;
    }
    // Counted once the request is valid, before it is known whether it can be queued.
    s.stats.downlink_nb++;
    // The LPTP path queues the message and raises its own event per fragment, so none is raised
    // here: 100 bytes become three fragments of 40, 40 and 20. The confirmed flag is not passed
    // on, because each fragment is sent confirmed.
    if (mote->lptp) {
        appLptpDownlinkHandle(mote, req.payload.data(), req.payloadSize, req.fport);
    } else {
        raiseDownlink(&req, __func__);
    }
    // The payload is known by length only, while the message log call takes no length, so it gets
    // a terminated copy. The copy is released here.
    char *copy = static_cast<char *>(safe_malloc(payloadLen + 1));
    memcpy(copy, payload, payloadLen);
    copy[payloadLen] = '\0';
    appMoteMessageLogAdd(mote, copy, APP_MSG_DOWNLINK);
    safe_free(copy);
}

// No EUI or topic is examined: the answer belongs to the device whose push it replies to, which
// the gather record supplies. The size was already limited while gathering.
void appHttpAnswerHandle(Mote *mote, const char *text, size_t len) {
    if (!text || len == 0 || !mote) {
        return;
    }
    JsonPtr obj = parseObject(text, len);
    if (!obj) {
        logParseError("appHttpRequestCB", text, len);
        return;
    }
    static AppDownlinkRequest req;
    if (requestFill(obj.get(), mote, &req, "appHttpRequestCB") <= 0) {
        return;
    }
    appState().stats.downlink_nb++;
    raiseDownlink(&req, "appHttpRequestCB");
    char *copy = static_cast<char *>(safe_malloc(len + 1));
    memcpy(copy, text, len);
    copy[len] = '\0';
    appMoteMessageLogAdd(mote, copy, APP_MSG_DOWNLINK);
    safe_free(copy);
}

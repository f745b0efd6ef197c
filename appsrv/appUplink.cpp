// Application messages built from the network server's records: join, uplink, acknowledgement
// and device status, published on the application's topics and pushed over HTTP.
#include "appsrv/appInternal.h"

#include "core/internal.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char *const kDevEuiPh = "{{device_EUI}}";
const char *const kDevNamePh = "{{device_name}}";

// Kinds of publication: log tag, message-log type, URL of the application.
struct PubKind {
    const char *tag;
    uint8_t type;
    uint64_t AppSrvStatistics::*counter;
    char *Application::*url;
    char (Application::*topic)[NS_TOPIC_SIZE];
};
const PubKind kJoin = {"Join", APP_MSG_JOIN, &AppSrvStatistics::join_nb, &Application::JoinUrl,
                       &Application::topic_join};
const PubKind kUplink = {"Uplink", APP_MSG_UPLINK, &AppSrvStatistics::uplink_nb,
                         &Application::UplinkUrl, &Application::topic_uplink};
const PubKind kAck = {"Ack", APP_MSG_ACK, &AppSrvStatistics::ack_nb, &Application::AckUrl,
                      &Application::topic_ack};
const PubKind kStatus = {"Status", APP_MSG_STATUS, &AppSrvStatistics::devstat_nb,
                         &Application::StatusUrl, &Application::topic_status};

// Record fields the messages read; false (logged) when the record lacks them.
bool recordUsable(const AppUplinkRecord *rec, const char *fn) {
    AppSrvState &s = appState();
    if (!rec) {
        dbgPrint(s.log, DBG_ERR, "%s - ns data is NULL!", fn);
        return false;
    }
    if (!rec->application || !rec->mote) {
        dbgPrint(s.log, DBG_ERR, "%s - ns mote app is NULL!", fn);
        return false;
    }
    return true;
}

size_t nameLen(const char *text, size_t size) {
    return strnlen(text, size);
}

// The first pieces shared by join, acknowledgement and status messages.
void commonHead(AppText *t, const AppUplinkRecord *rec, const char *euiText) {
    const Application *app = rec->application;
    appTextAdd(t, "{\"applicationID\":\"%d\",", rec->applicationId);
    appTextAdd(t, "\"applicationName\":\"");
    appTextAddEscaped(t, app->name, nameLen(app->name, sizeof app->name));
    appTextAdd(t, "\",\"deviceName\":\"");
    appTextAddEscaped(t, rec->deviceName.data(),
                      nameLen(rec->deviceName.data(), APP_DEVICE_NAME_SIZE));
    appTextAdd(t, "\",\"devEUI\":\"%s\",", euiText);
}

// The shared text of join, acknowledgement and status messages, up to "devEUI"; null
// (logged) for a record without application or device.
AppText *headStart(const AppUplinkRecord *rec, const char *fn) {
    if (!recordUsable(rec, fn)) {
        return nullptr;
    }
    static AppText t; // 8 KiB: kept off the stack; single-threaded
    char eui[17];
    eui64ToHexStr(rec->devEui, eui);
    appTextInit(&t);
    commonHead(&t, rec, eui);
    return &t;
}

// Common steps: topic, log, message log, statistics, publication, HTTP push.
int publish(const PubKind &kind, const AppUplinkRecord *rec, const char *text, size_t len) {
    AppSrvState &s = appState();
    Application *app = rec->application;
    char topic[APP_TOPIC_MAX + 1];
    int topicRc = -1;
    const char *tmpl = app->*kind.topic;
    if (tmpl[0]) {
        char name[APP_DEVICE_NAME_SIZE];
        snprintf(name, sizeof name, "%s", rec->deviceName.data());
        topicRc = appTopicExpand(tmpl, rec->devEui, name, topic, sizeof topic);
    }
    dbgPrint(s.log, DBG_INFO, "[%s] - %s", kind.tag, text);
    appMoteMessageLogAdd(rec->mote, text, kind.type);
    s.stats.*kind.counter += 1;
    if (topicRc == 0 && topic[0]) {
        if (mqttEvPublish(&s.mqtt, nullptr, topic, static_cast<int>(len), text, s.cfg.qos,
                          s.cfg.retain) != MOSQ_ERR_SUCCESS) {
            dbgPrint(s.log, DBG_DEBUG, "%s: [%s] message not published", __func__, kind.tag);
        }
    }
    const char *url = app->*kind.url;
    if (app->http_enable == 1 && app->http && url && url[0]) {
        appHttpPush(app, rec->mote, url, text, len);
    }
    return 0;
}

int finish(const PubKind &kind, const AppUplinkRecord *rec, AppText *t) {
    if (t->cut) {
        dbgPrint(appState().log, DBG_ERR, "%s: [%s] message longer than %zu bytes, dropped",
                 __func__, kind.tag, sizeof t->buf - 1);
        return -1;
    }
    return publish(kind, rec, t->buf, t->len);
}

double finite(double v) {
    return std::isfinite(v) ? v : 0.0;
}

void radioInfo(AppText *t, const AppUplinkRecord *rec) {
    appTextAdd(t, "\"adr\":%s,", rec->adr ? "true" : "false");
    appTextAdd(t, "\"rxInfo\":[");
    for (const AppReception &r : rec->receptions) {
        if (r.gatewayEui == 0) {
            break;
        }
        const Gateway *gw = gwManagerFind(r.gatewayEui);
        if (!gw) {
            continue;
        }
        appTextAdd(t,
                   "{\"gatewayID\":\"%016llx\",\"loRaSNR\":%0.1f,\"rssi\":%.0f,\"location\":{"
                   "\"latitude\":%f,\"longitude\":%f,\"altitude\":%d}",
                   static_cast<unsigned long long>(r.gatewayEui), finite(r.snr), finite(r.rssi),
                   finite(gw->latitude), finite(gw->longitude), gw->altitude);
        size_t timeLen = nameLen(r.time.data(), r.time.size());
        if (timeLen) {
            appTextAdd(t, ",\"time\":\"");
            appTextAddEscaped(t, r.time.data(), timeLen);
            appTextAdd(t, "\"");
        }
        appTextAdd(t, "},");
    }
    appTextClose(t, ']');
    appTextAdd(t, ",\"txInfo\":{\"frequency\":%d,\"dr\":%d},", static_cast<int>(rec->frequency),
               rec->drIndex);
}

// A device name put into a topic must stay one part of one level.
bool nameFitsTopic(const char *name) {
    for (const char *p = name; *p; p++) {
        if (*p == '/' || *p == '+' || *p == '#' || static_cast<unsigned char>(*p) < 0x20) {
            return false;
        }
    }
    return true;
}

} // namespace

void appTextInit(AppText *t) {
    t->buf[0] = '\0';
    t->len = 0;
    t->cut = false;
}

void appTextAdd(AppText *t, const char *fmt, ...) {
    if (t->cut) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    size_t room = sizeof t->buf - t->len;
    int n = vsnprintf(t->buf + t->len, room, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        t->cut = true;
        t->buf[t->len] = '\0';
        return;
    }
    t->len += static_cast<size_t>(n);
}

namespace {

// appTextAdd of text without conversions, without going through vsnprintf: same result,
// including the cut when the text and its NUL do not fit.
void textAppend(AppText *t, const char *text, size_t n) {
    if (t->cut) {
        return;
    }
    size_t room = sizeof t->buf - t->len;
    if (n >= room) {
        t->cut = true;
        t->buf[t->len] = '\0';
        return;
    }
    memcpy(t->buf + t->len, text, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

} // namespace

void appTextAddEscaped(AppText *t, const char *text, size_t len) {
    for (size_t i = 0; i < len && !t->cut; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            textAppend(t, "\\\"", 2);
            break;
        case '\\':
            textAppend(t, "\\\\", 2);
            break;
        case '\n':
            textAppend(t, "\\n", 2);
            break;
        case '\r':
            textAppend(t, "\\r", 2);
            break;
        case '\t':
            textAppend(t, "\\t", 2);
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                appTextAdd(t, "\\u%04x", c);
            } else {
                textAppend(t, &text[i], 1);
            }
        }
    }
}

void appTextClose(AppText *t, char c) {
    if (t->cut) {
        return;
    }
    if (t->len > 0 && t->buf[t->len - 1] == ',') {
        t->buf[t->len - 1] = c;
    } else {
        textAppend(t, &c, 1);
    }
}

int appTopicExpand(const char *tmpl, uint64_t devEui, const char *deviceName, char *out,
                   size_t outSize) {
    AppSrvState &s = appState();
    char eui[17];
    eui64ToHexStr(devEui, eui);
    char tmp[APP_TOPIC_MAX + 1];
    out[0] = '\0';
    if (strReplaceAll(tmpl, kDevEuiPh, eui, tmp, sizeof tmp) < 0 ||
        strReplaceAll(tmp, kDevNamePh, deviceName, out, outSize) < 0) {
        dbgPrint(s.log, DBG_ERR, "%s: topic of device %s longer than %zu characters, not published",
                 __func__, eui, outSize - 1);
        out[0] = '\0';
        return -1;
    }
    char safe[APP_LOG_TEXT_MAX];
    if (strstr(tmp, kDevNamePh) && !nameFitsTopic(deviceName)) {
        dbgPrint(s.log, DBG_ERR, "%s: device %s name \"%s\" cannot be a topic level, not published",
                 __func__, eui, appLogSafe(deviceName, strlen(deviceName), safe, sizeof safe));
        out[0] = '\0';
        return -1;
    }
    if (strpbrk(out, "+#")) {
        dbgPrint(s.log, DBG_ERR, "%s: topic \"%s\" contains MQTT wildcards, not published",
                 __func__, appLogSafe(out, strlen(out), safe, sizeof safe));
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int appMosqPubJoin(const AppUplinkRecord *rec) {
    AppText *t = headStart(rec, __func__);
    if (!t) {
        return -1;
    }
    appTextAdd(t, "\"devAddr\":\"%08x\"}", rec->mote->dev_addr);
    return finish(kJoin, rec, t);
}

int appMosqPubAck(const AppUplinkRecord *rec) {
    AppText *t = headStart(rec, __func__);
    if (!t) {
        return -1;
    }
    appTextAdd(t, "\"acknowledged\":true,\"fCnt\":%d}", rec->fcntDown);
    return finish(kAck, rec, t);
}

int appMosqPubStatus(const AppUplinkRecord *rec) {
    AppText *t = headStart(rec, __func__);
    if (!t) {
        return -1;
    }
    float level = rec->battery * 100.0f / 254.0f;
    appTextAdd(t,
               "\"battery\":%d,\"margin\":%d,\"externalPowerSource\":%s,"
               "\"batteryLevelUnavailable\":%s,\"batteryLevel\":%.2f}",
               rec->battery, rec->margin, rec->battery == 0 ? "true" : "false",
               rec->battery == 255 ? "true" : "false", static_cast<double>(level));
    return finish(kStatus, rec, t);
}

int appMosqPub(const AppUplinkRecord *rec) {
    if (!recordUsable(rec, __func__)) {
        return -1;
    }
    const Application *app = rec->application;
    size_t plen = rec->payloadLength;
    if (plen > APP_UPLINK_PAYLOAD_MAX) {
        dbgPrint(appState().log, DBG_ERR, "%s: payload length %zu too large, dropped", __func__,
                 plen);
        return -1;
    }
    bool lpp = app->PayloadFormat == APP_FORMAT_CAYENNE_LPP;
    static char object[APP_LPP_OUT_MAX + 1];
    int objectLen = 0;
    if (lpp) {
        memset(object, 0, sizeof object);
        objectLen = appCayenneLppDecode(object, rec->payload.data(), plen);
        object[objectLen] = '\0';
    }
    char eui[17];
    eui64ToHexStr(rec->devEui, eui);
    static AppText t;
    appTextInit(&t);
    appTextAdd(&t, "{\"applicationID\":\"%d\",\"applicationName\":\"", rec->applicationId);
    appTextAddEscaped(&t, app->name, nameLen(app->name, sizeof app->name));
    appTextAdd(&t, "\",\"devEUI\":\"%s\",\"deviceName\":\"", eui);
    appTextAddEscaped(&t, rec->deviceName.data(),
                      nameLen(rec->deviceName.data(), APP_DEVICE_NAME_SIZE));
    appTextAdd(&t, "\",\"timestamp\":%u,\"fCnt\":%d,\"fPort\":%d,",
               static_cast<unsigned>(time(nullptr)), rec->fcntUp, rec->fport);
    char data[APP_ENCODED_MAX];
    if (appDataEncode(app->data_encode, rec->payload.data(), plen, data, sizeof data) >= 0) {
        appTextAdd(&t, "\"data\":\"%s\",", data);
    }
    appTextAdd(&t, "\"data_encode\":\"%s\",", appDataEncodeLabel(app->data_encode));
    if (lpp) {
        appTextAdd(&t, "\"object\":%s,", object);
    }
    if (app->ReportRadioInfo) {
        radioInfo(&t, rec);
    }
    appTextClose(&t, '}');
    if (lpp && app->OnlyDataObject) {
        return publish(kUplink, rec, object, static_cast<size_t>(objectLen));
    }
    return finish(kUplink, rec, &t);
}

void appUplinkRecordHandle(const AppUplinkRecord *rec) {
    AppSrvState &s = appState();
    if (!recordUsable(rec, "appMosqPub")) {
        return;
    }
    dbgPrint(s.log, DBG_DEBUG, "Enter %s, DevAddr:0x%08x, FRMPayload len: %d", __func__,
             rec->mote->dev_addr, rec->payloadLength);
    if (rec->mote->lptp) {
        appLptpUplinkHandle(rec);
        return;
    }
    if (rec->join) {
        appMosqPubJoin(rec);
        return;
    }
    if (rec->fport != 0 && rec->payloadLength > 0) {
        appMosqPub(rec);
    }
    if (rec->ack) {
        appMosqPubAck(rec);
    }
    if (rec->statusPresent) {
        appMosqPubStatus(rec);
    }
}

void appEventNsUplinkRcvCB(Event *event) {
    AppSrvState &s = appState();
    if (!s.running) {
        return;
    }
    if (!event || !event->Data || event->DataLen != sizeof(AppUplinkRecord)) {
        dbgPrint(s.log, DBG_ERR, "%s - ns data is NULL!", __func__);
        return;
    }
    AppUplinkRecord rec;
    memcpy(&rec, event->Data, sizeof rec);
    appUplinkRecordHandle(&rec);
}

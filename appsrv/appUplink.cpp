// Application messages built from the network server's records: join, uplink, acknowledgement
// and device status, published on the application's topics and pushed over HTTP.
#include "appsrv/appInternal.h"

#include "core/internal.h"
#include "core/module.h"
#include "core/textfmt.h"
#include "records/moteRecords.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// appTopicExpand replaces these two in an application's topic templates, the first with 16 hex
// digits and the second with the device name as it stands.
const char *const kDevEuiPh = "{{device_EUI}}";
const char *const kDevNamePh = "{{device_name}}";

// Kinds of publication: log tag, message-log type, URL of the application.
struct PubKind {
    // The pointers to members let publish serve all four kinds with one body: each kind names the
    // counter, URL and topic template to use. A new kind needs only another constant of this type.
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
    // The message builders follow application and mote without testing them, so every publisher
    // has to pass this check first. The name of the caller is passed in to keep the log line
    // useful.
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

// The length is bounded by the field, so a name that fills its array without a NUL is still read
// within it.
size_t nameLen(const char *text, size_t size) {
    return strnlen(text, size);
}

// The one message text at a time: 8 KiB, kept off the stack (single-threaded).
char gText[APP_MESSAGE_MAX];

const char *jsonBool(bool v) {
    return v ? "true" : "false";
}

// Bytes from 0x80 up count as plain, so UTF-8 names go into the JSON text unchanged.
bool plainInString(unsigned char c) {
    return c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
}

// Appends a JSON string body (without the quotes) with every special character escaped.
void addEscaped(TextFmt &t, const char *text, size_t len) {
    size_t i = 0;
    // Copies whole runs of plain characters and escapes the single one that ends each run: a"b is
    // written as a, then \", then b. Once the text is cut, the loop stops, because finish will
    // drop the message anyway.
    while (i < len && !t.cut()) {
        size_t plain = i;
        while (plain < len && plainInString(static_cast<unsigned char>(text[plain]))) {
            plain++;
        }
        t.str(text + i, plain - i);
        if (plain == len) {
            break;
        }
        auto c = static_cast<unsigned char>(text[plain]);
        switch (c) {
        case '"':
            t.str("\\\"");
            break;
        case '\\':
            t.str("\\\\");
            break;
        case '\n':
            t.str("\\n");
            break;
        case '\r':
            t.str("\\r");
            break;
        case '\t':
            t.str("\\t");
            break;
        default:
            t.str("\\u").hex(c, 4);
        }
        i = plain + 1;
    }
}

// The first members shared by join, acknowledgement and status messages, up to "devEUI".
void commonHead(TextFmt &t, const AppUplinkRecord *rec) {
    const Application *app = rec->application;
    // The head leaves the object open and ends in a comma, so a caller has to add at least one
    // more member and the closing brace. The EUI is padded to 16 hex digits and written as a
    // string, since a 64-bit number loses digits in many JSON readers.
    t.str("{\"applicationID\":\"").dec(rec->applicationId).str("\",");
    t.str("\"applicationName\":\"");
    addEscaped(t, app->name, nameLen(app->name, sizeof app->name));
    t.str("\",\"deviceName\":\"");
    addEscaped(t, rec->deviceName.data(), nameLen(rec->deviceName.data(), APP_DEVICE_NAME_SIZE));
    t.str("\",\"devEUI\":\"").hex(rec->devEui, 16).str("\",");
}

// Common steps: topic, log, message log, statistics, publication, HTTP push.
int publish(const PubKind &kind, const AppUplinkRecord *rec, const char *text, size_t len) {
    AppSrvState &s = appState();
    Application *app = rec->application;
    char topic[APP_TOPIC_MAX + 1];
    int topicRc = -1;
    const char *tmpl = app->*kind.topic;
    // An empty template means this kind is not sent over MQTT. The message is still logged,
    // counted and offered to the HTTP push, and the same holds when the topic cannot be expanded.
    if (tmpl[0]) {
        char name[APP_DEVICE_NAME_SIZE];
        snprintf(name, sizeof name, "%s", rec->deviceName.data());
        topicRc = appTopicExpand(tmpl, rec->devEui, name, topic, sizeof topic);
    }
    dbgPrint(s.log, DBG_INFO, "[%s] - %s", kind.tag, text);
    appMoteMessageLogAdd(rec->mote, text, kind.type);
    // Counts messages built, whether or not the broker or the HTTP side accepts them.
    s.stats.*kind.counter += 1;
    if (topicRc == 0 && topic[0]) {
        // A failed publication is only logged. It neither stops the HTTP push below nor changes
        // the return value.
        if (mqttEvPublish(&s.mqtt, nullptr, topic, static_cast<int>(len), text, s.cfg.qos,
                          s.cfg.retain) != MOSQ_ERR_SUCCESS) {
            dbgPrint(s.log, DBG_DEBUG, "%s: [%s] message not published", __func__, kind.tag);
        }
    }
    const char *url = app->*kind.url;
    // The URL is a pointer that may be null, unlike the topic, which is an array; both null and
    // empty switch the push off for this kind.
    if (app->http_enable == 1 && app->http && url && url[0]) {
        appHttpPush(app, rec->mote, url, text, len);
    }
    return 0;
}

// A cut text is no longer valid JSON, so it is dropped before it is logged, counted or sent. The
// limit shown is one below the capacity, which leaves out the closing NUL.
int finish(const PubKind &kind, const AppUplinkRecord *rec, const TextFmt &t) {
    if (t.cut()) {
        dbgPrint(appState().log, DBG_ERR, "%s: [%s] message longer than %zu bytes, dropped",
                 __func__, kind.tag, t.capacity() - 1);
        return -1;
    }
    return publish(kind, rec, t.data(), t.size());
}

// JSON has no notation for NaN or infinity; one such reading would make the whole message
// unreadable to the receiver.
double finite(double v) {
    return std::isfinite(v) ? v : 0.0;
}

void radioInfo(TextFmt &t, const AppUplinkRecord *rec) {
    t.str("\"adr\":").str(jsonBool(rec->adr)).chr(',');
    t.str("\"rxInfo\":[");
    for (const AppReception &r : rec->receptions) {
        // The receptions fill the array from the front, and a zero EUI marks the end of the used
        // ones.
        if (r.gatewayEui == 0) {
            break;
        }
        const AppSrvLookups &find = appState().lookups;
        const Gateway *gw = find.gatewayByEui ? find.gatewayByEui(r.gatewayEui) : nullptr;
        // A reception is reported only together with the location of its gateway, so it is left
        // out when the gateway is unknown or no look-up is set.
        if (!gw) {
            continue;
        }
        t.str("{\"gatewayID\":\"").hex(r.gatewayEui, 16);
        t.str("\",\"loRaSNR\":").fixed(finite(r.snr), 1);
        t.str(",\"rssi\":").fixed(finite(r.rssi), 0);
        t.str(",\"location\":{\"latitude\":").fixed(finite(gw->latitude), 6);
        t.str(",\"longitude\":").fixed(finite(gw->longitude), 6);
        t.str(",\"altitude\":").dec(gw->altitude).chr('}');
        size_t timeLen = nameLen(r.time.data(), r.time.size());
        if (timeLen) {
            t.str(",\"time\":\"");
            addEscaped(t, r.time.data(), timeLen);
            t.chr('"');
        }
        t.str("},");
    }
    // Each entry above ends in a comma, so the list is closed through closeList and not with a
    // plain bracket. The list may also be empty.
    t.closeList(']');
    t.str(",\"txInfo\":{\"frequency\":").dec(static_cast<int>(rec->frequency));
    t.str(",\"dr\":").dec(rec->drIndex).str("},");
}

// A device name put into a topic must stay one part of one level.
bool nameFitsTopic(const char *name) {
    // A slash would add a level, the wildcards are not allowed in a published topic, and control
    // characters are refused too. An empty name passes.
    for (const char *p = name; *p; p++) {
        if (*p == '/' || *p == '+' || *p == '#' || static_cast<unsigned char>(*p) < 0x20) {
            return false;
        }
    }
    return true;
}

} // namespace

// Gives code outside this file the same escaping that the messages here use.
void appJsonEscaped(TextFmt &t, const char *text, size_t len) {
    addEscaped(t, text, len);
}

int appTopicExpand(const char *tmpl, uint64_t devEui, const char *deviceName, char *out,
                   size_t outSize) {
    AppSrvState &s = appState();
    char eui[17];
    eui64ToHexStr(devEui, eui);
    char tmp[APP_TOPIC_MAX + 1];
    out[0] = '\0';
    // The EUI goes in before the name, so a device name that happens to contain the EUI
    // placeholder is not expanded a second time. On every failure out is left empty.
    if (strReplaceAll(tmpl, kDevEuiPh, eui, tmp, sizeof tmp) < 0 ||
        strReplaceAll(tmp, kDevNamePh, deviceName, out, outSize) < 0) {
        dbgPrint(s.log, DBG_ERR, "%s: topic of device %s longer than %zu characters, not published",
                 __func__, eui, outSize - 1);
        out[0] = '\0';
        return -1;
    }
    char safe[APP_LOG_TEXT_MAX];
    // The test looks at tmp, where the name placeholder is still present, so an unsuitable name
    // matters only if the topic uses it.
    if (strstr(tmp, kDevNamePh) && !nameFitsTopic(deviceName)) {
        dbgPrint(s.log, DBG_ERR, "%s: device %s name \"%s\" cannot be a topic level, not published",
                 __func__, eui, appLogSafe(deviceName, strlen(deviceName), safe, sizeof safe));
        out[0] = '\0';
        return -1;
    }
    // By now a wildcard in an inserted name has been refused, so one found here stems from the
    // template itself. MQTT forbids both characters in the topic of a published message.
    if (strpbrk(out, "+#")) {
        dbgPrint(s.log, DBG_ERR, "%s: topic \"%s\" contains MQTT wildcards, not published",
                 __func__, appLogSafe(out, strlen(out), safe, sizeof safe));
        out[0] = '\0';
        return -1;
    }
    return 0;
}

void appJoinText(TextFmt &t, const AppUplinkRecord *rec) {
    commonHead(t, rec);
    t.str("\"devAddr\":\"").hex(rec->mote->dev_addr, 8).str("\"}");
}

void appAckText(TextFmt &t, const AppUplinkRecord *rec) {
    commonHead(t, rec);
    t.str("\"acknowledged\":true,\"fCnt\":").dec(rec->fcntDown).chr('}');
}

void appStatusText(TextFmt &t, const AppUplinkRecord *rec) {
    // In LoRaWAN, battery values 1 to 254 are a level, 0 means external power and 255 means the
    // device could not measure. A value of 127 gives 127 * 100 / 254 = 50.00 percent.
    float level = rec->battery * 100.0f / 254.0f;
    commonHead(t, rec);
    t.str("\"battery\":").dec(rec->battery);
    t.str(",\"margin\":").dec(rec->margin);
    t.str(",\"externalPowerSource\":").str(jsonBool(rec->battery == 0));
    t.str(",\"batteryLevelUnavailable\":").str(jsonBool(rec->battery == 255));
    t.str(",\"batteryLevel\":").fixed(static_cast<double>(level), 2).chr('}');
}

// object must be finished JSON, because it is inserted without escaping; null leaves the member
// out. The payload length is a precondition that appMosqPub checks before it calls, since the
// assertion is absent from builds with NDEBUG.
void appUplinkText(TextFmt &t, const AppUplinkRecord *rec, unsigned now, const char *object) {
    const Application *app = rec->application;
    size_t plen = rec->payloadLength;
    assert(plen <= APP_UPLINK_PAYLOAD_MAX);
    t.str("{\"applicationID\":\"").dec(rec->applicationId);
    t.str("\",\"applicationName\":\"");
    addEscaped(t, app->name, nameLen(app->name, sizeof app->name));
    t.str("\",\"devEUI\":\"").hex(rec->devEui, 16);
    t.str("\",\"deviceName\":\"");
    addEscaped(t, rec->deviceName.data(), nameLen(rec->deviceName.data(), APP_DEVICE_NAME_SIZE));
    t.str("\",\"timestamp\":").dec(now);
    t.str(",\"fCnt\":").dec(rec->fcntUp);
    t.str(",\"fPort\":").dec(rec->fport).chr(',');
    char data[APP_ENCODED_MAX];
    int dataLen = appDataEncode(app->data_encode, rec->payload.data(), plen, data, sizeof data);
    // A negative length means the payload could not be encoded. The message then goes out without
    // "data" but still names the encoding.
    if (dataLen >= 0) {
        t.str("\"data\":\"").str(data, static_cast<size_t>(dataLen)).str("\",");
    }
    t.str("\"data_encode\":\"").str(appDataEncodeLabel(app->data_encode)).str("\",");
    if (object) {
        t.str("\"object\":").str(object).chr(',');
    }
    if (app->ReportRadioInfo) {
        radioInfo(t, rec);
    }
    // Every member above ends in a comma because which one comes last depends on the options;
    // closeList finishes the object for all cases.
    t.closeList('}');
}

int appMosqPubJoin(const AppUplinkRecord *rec) {
    if (!recordUsable(rec, __func__)) {
        return -1;
    }
    // gText is overwritten by the next message, so publishing has to be done with the text before
    // another one is built.
    TextFmt t(gText, sizeof gText);
    appJoinText(t, rec);
    return finish(kJoin, rec, t);
}

int appMosqPubAck(const AppUplinkRecord *rec) {
    if (!recordUsable(rec, __func__)) {
        return -1;
    }
    TextFmt t(gText, sizeof gText);
    appAckText(t, rec);
    return finish(kAck, rec, t);
}

int appMosqPubStatus(const AppUplinkRecord *rec) {
    if (!recordUsable(rec, __func__)) {
        return -1;
    }
    TextFmt t(gText, sizeof gText);
    appStatusText(t, rec);
    return finish(kStatus, rec, t);
}

int appMosqPub(const AppUplinkRecord *rec) {
    if (!recordUsable(rec, __func__)) {
        return -1;
    }
    const Application *app = rec->application;
    size_t plen = rec->payloadLength;
    // Checked before the payload is decoded or encoded, as both read this many bytes from the
    // record.
    if (plen > APP_UPLINK_PAYLOAD_MAX) {
        dbgPrint(appState().log, DBG_ERR, "%s: payload length %zu too large, dropped", __func__,
                 plen);
        return -1;
    }
    bool lpp = app->PayloadFormat == APP_FORMAT_CAYENNE_LPP;
    // Static like gText, to keep it off the stack, and therefore also limited to one message at a
    // time.
    static char object[APP_LPP_OUT_MAX + 1];
    int objectLen = 0;
    if (lpp) {
        memset(object, 0, sizeof object);
        objectLen = appCayenneLppDecode(object, rec->payload.data(), plen);
        object[objectLen] = '\0';
    }
    TextFmt t(gText, sizeof gText);
    appUplinkText(t, rec, static_cast<unsigned>(time(nullptr)), lpp ? object : nullptr);
    // The application wants the bare decoded object, so that is sent in place of the full message.
    // It skips finish, whose length check concerns only the text in t.
    if (lpp && app->OnlyDataObject) {
        return publish(kUplink, rec, object, static_cast<size_t>(objectLen));
    }
    return finish(kUplink, rec, t);
}

void appUplinkRecordHandle(const AppUplinkRecord *rec) {
    AppSrvState &s = appState();
    if (!recordUsable(rec, "appMosqPub")) {
        return;
    }
    dbgPrint(s.log, DBG_DEBUG, "Enter %s, DevAddr:0x%08x, FRMPayload len: %d", __func__,
             rec->mote->dev_addr, rec->payloadLength);
    // Devices with lptp set have their records handled entirely by that layer, so none of the
    // messages below are sent from here for them.
    if (rec->mote->lptp) {
        appLptpUplinkHandle(rec);
        return;
    }
    if (rec->join) {
        appMosqPubJoin(rec);
        return;
    }
    // Port 0 carries LoRaWAN MAC commands and not application data. The three checks from here on
    // are independent: one record can yield an uplink, an acknowledgement and a status message, in
    // that order.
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
    // The listener stays registered after a teardown, so events can still arrive while the server
    // is stopped.
    if (!s.running) {
        return;
    }
    // The exact size is required because the copy below reads a full record from the event.
    if (!event || !event->Data || event->DataLen != sizeof(AppUplinkRecord)) {
        dbgPrint(s.log, DBG_ERR, "%s - ns data is NULL!", __func__);
        return;
    }
    AppUplinkRecord rec;
    // The copy is shallow: application and mote still point to the network server's objects, so
    // the record is to be used only during this call.
    memcpy(&rec, event->Data, sizeof rec);
    appUplinkRecordHandle(&rec);
}

// Application server: turns the network server's application records into JSON messages
// published over MQTT and pushed over HTTP, takes downlinks back from the broker and from
// HTTP answers, and decodes Cayenne LPP payloads. Everything runs on the event-loop thread.
#pragma once

#include "core/mqttev.h"
#include "records/appRecords.h"

#include <cstddef>
#include <cstdint>

struct Mote;
struct Application;
struct Gateway;

constexpr size_t APP_MESSAGE_MAX = 8192;     // one published JSON text, terminator included
constexpr size_t APP_LPP_OUT_MAX = 4096;     // decoded Cayenne LPP object text
constexpr size_t APP_ENCODED_MAX = 4096;     // encoded uplink data text, terminator included
constexpr size_t APP_TOPIC_MAX = 1024;       // expanded topic, characters
constexpr size_t APP_SETTING_TEXT_MAX = 256; // host, client ID, paths, pass phrase...

// Message-log entry types.
enum AppMessageType : uint8_t {
    APP_MSG_JOIN = 0,
    APP_MSG_ACK = 1,
    APP_MSG_UPLINK = 2,
    APP_MSG_DOWNLINK = 3,
    APP_MSG_STATUS = 4,
};

// Counters read by the control interface ("mqtt", "join_nb", "ack_nb", "devstat_nb",
// "uplink_nb", "downlink_nb").
struct AppSrvStatistics {
    uint8_t connected; // set at every successful connection, never cleared
    uint64_t join_nb;
    uint64_t ack_nb;
    uint64_t devstat_nb;
    uint64_t uplink_nb;
    uint64_t downlink_nb;
};

// Settings copied from the document's "quenwick" object.
struct AppSrvConfig {
    uint8_t enable;
    char brokerHost[APP_SETTING_TEXT_MAX];
    uint16_t brokerPort;
    char clientId[APP_SETTING_TEXT_MAX];
    uint8_t mqttVersion311; // 1: MQTT 3.1.1, 0: 3.1
    uint8_t cleanSession;
    uint8_t retain;
    uint8_t qos;
    int keepalive;
    uint8_t authEnable;
    char username[APP_SETTING_TEXT_MAX]; // empty: none
    char password[APP_SETTING_TEXT_MAX];
    char caCert[APP_SETTING_TEXT_MAX];  // "mqtt_auth"."ca_cert"; CA file or directory turns TLS on
    char caPath[APP_SETTING_TEXT_MAX];  // "mqtt_auth"."ca_path"
    char tlsCert[APP_SETTING_TEXT_MAX]; // "mqtt_auth"."tls_cert"
    char tlsKey[APP_SETTING_TEXT_MAX];  // "mqtt_auth"."tls_key"
    char tlsKeyPwd[APP_SETTING_TEXT_MAX];
    char tlsVersion[16];                   // empty: library default
    char topicDownlink[APP_TOPIC_MAX + 1]; // as written in the document
    char subTopic[APP_TOPIC_MAX + 1];      // subscription pattern; empty: no subscription
    int SubTopicDevEuiPositon;             // device level of the downlink topic; -1: payload
    // Topic levels that name the application (-1: none): a downlink for a device of another
    // application than the one the topic names is refused.
    int appIdLevel;
    int appNameLevel;
    int appEuiLevel;
    // Large-payload transfer limits (our own keys of the "quenwick" object).
    int lptpQueueMax;     // "lptp_queue_max": downlink messages waiting per device
    int lptpQueueTotal;   // "lptp_queue_total": ... over all devices
    int lptpRxIdleSec;    // "lptp_rx_idle": a partial uplink message idle this long is dropped
    int lptpAckTimeoutMs; // "lptp_ack_timeout_ms": wait for a fragment's acknowledgement
};

// --- Configuration and life cycle (appSrv.cpp) ----------------------------------------------

// Reads the settings from the document held by the daemon. 0, or -1 when there is no usable
// "quenwick" object (the server stays off).
int appConfigInit();
// Start-up in server mode: settings, broker client and the uplink listener. Does nothing
// when the server is disabled. Fatal set-up errors end the process.
void appSrvInit();
// Creates the broker client with login and TLS and starts connecting.
void appMosqInit();
// Destroys the client and forgets queued HTTP answers.
void appSrvTeardown();

// What the application server looks up in the registries of the network server and the
// gateway bridge; handed over at start-up by the daemon. A null member finds nothing.
struct AppSrvLookups {
    Mote *(*moteByEui)(uint64_t eui);
    Gateway *(*gatewayByEui)(uint64_t eui);
};
void appSrvLookupsSet(const AppSrvLookups *lookups);

const AppSrvConfig *appSrvConfigGet();
AppSrvStatistics *appSrvStatistics();
MqttEvClient *appSrvMqttClient();

// The device level of a downlink topic template: the number of "/" before the level that
// begins with "{{device_EUI}}", or -1 when the template has no such placeholder.
int appSubTopicDevEuiPosition(const char *tmpl);
// Builds the subscription pattern of a downlink template into out; 0, or -1 when it does not fit.
int appSubTopicBuild(const char *tmpl, char *out, size_t outSize);

// TLS layer's key pass-phrase callback: copies at most `size` bytes of the pass phrase into
// buf and returns the number copied; 0 without a pass phrase.
int appTlsPwCallback(char *buf, int size, int rwflag, void *userdata);

// Adds a message to the device's log while recording is on. The 11th message empties the
// log and switches recording off.
void appMoteMessageLogAdd(Mote *mote, const char *text, uint8_t type);

// Escapes control characters (and cuts to outSize) for a log line: outside text must not be
// able to forge lines. Returns out.
const char *appLogSafe(const char *text, size_t len, char *out, size_t outSize);

// --- Uplink messages (appUplink.cpp) ----------------------------------------------------------

// Listener of the network server's application-uplink event.
void appEventNsUplinkRcvCB(struct Event *event);
// Dispatch of one record: LPTP device, join, or uplink / ack / status.
void appUplinkRecordHandle(const AppUplinkRecord *rec);
// Publication of each kind; 0 when the message was built (published or not), -1 when dropped.
int appMosqPubJoin(const AppUplinkRecord *rec);
int appMosqPub(const AppUplinkRecord *rec);
int appMosqPubAck(const AppUplinkRecord *rec);
int appMosqPubStatus(const AppUplinkRecord *rec);
// Expands "{{device_EUI}}" and "{{device_name}}" of a topic template. 0, or -1 (logged) when
// the result does not fit, contains MQTT wildcards, or the device name would add levels.
int appTopicExpand(const char *tmpl, uint64_t devEui, const char *deviceName, char *out,
                   size_t outSize);

// --- Downlink intake (appDownlink.cpp) --------------------------------------------------------

// Message callback of the broker client.
void appMqttMsgCB(struct mosquitto *mosq, void *obj, const struct mosquitto_message *msg);
// The handling of one broker message, as appMqttMsgCB does it.
void appMqttMessageHandle(int mid, const char *topic, const char *payload, size_t payloadLen);
// HTTP pool answer callback: one piece of an answer body; `context` names the push.
void appHttpRequestCB(const char *chunk, size_t len, void *context);
// The handling of one whole HTTP answer for a device.
void appHttpAnswerHandle(Mote *mote, const char *text, size_t len);
// Decodes a downlink "data" text in an application's encoding into out (at most outSize
// bytes). Returns the byte count, or -1 for malformed text or a payload that does not fit.
int appDataDecode(uint8_t encoding, const char *text, size_t len, uint8_t *out, size_t outSize);
// Called when the broker acknowledges the subscription: forgets the last message ID.
void appDownlinkMidReset();

// --- Payload formats (appLpp.cpp) -------------------------------------------------------------

// Decodes a Cayenne LPP payload into a JSON object text in out (APP_LPP_OUT_MAX bytes, zeroed
// by the caller). Returns the text length; the text is NUL-terminated when room remains.
int appCayenneLppDecode(char *out, const uint8_t *payload, size_t len);
// Uplink data text: standard Base64 (encoding 0) or upper-case hex pairs (1). Returns the text
// length, or -1 when it does not fit.
int appDataEncode(uint8_t encoding, const uint8_t *data, size_t len, char *out, size_t outSize);
// Hex pairs in either letter case; characters that are not hex digits between pairs are
// skipped. Returns the bytes, or -1 for a lone digit or more than outSize bytes.
int appHexDecode(const char *text, size_t len, uint8_t *out, size_t outSize);
// Label of an encoding in uplink messages: "base64" or "hexstring".
const char *appDataEncodeLabel(uint8_t encoding);

// --- HTTP push (appHttp.cpp) ------------------------------------------------------------------

// Posts a message text to the application's URL of that kind when push is on. The answer is
// gathered and handed to appHttpAnswerHandle for the device.
void appHttpPush(Application *app, Mote *mote, const char *url, const char *text, size_t len);
// The gather record for the answer to one push, as the context of appHttpRequestCB; the pool
// frees it with appHttpGatherClose when it is done with the request.
void *appHttpGatherOpen(Mote *mote);
void appHttpGatherClose(void *context);
// Gather records alive: pushes the pools still hold.
size_t appHttpGatherCount();

// --- LPTP large-payload transfer (appLptp.cpp) ------------------------------------------------
// Devices with "lptp" 1 take their uplink records and MQTT downlinks through the large-payload
// transfer: uplink fragments are reassembled into messages of up to 1024 bytes, downlink
// messages are cut into acknowledged confirmed fragments of at most 40 bytes.
constexpr size_t APP_LPTP_MESSAGE_MAX = 1024;
constexpr size_t APP_LPTP_FRAGMENT_DATA_MAX = 40; // downlink data bytes per fragment
constexpr size_t APP_LPTP_HEADER_SIZE = 5;        // flags, MSER, FCNT, FSER, FSIZE
constexpr int APP_LPTP_ACK_TRIES = 3;             // the 3rd timeout fails the message

// Every record of an LPTP device: the ACK (when set) and the fragment (when not empty).
void appLptpUplinkHandle(const AppUplinkRecord *rec);
// One uplink fragment of the device; a completed message is published. 0 when the fragment
// was taken, -1 (logged) when it was dropped.
int appLptpRx(Mote *mote, const uint8_t *frag, size_t len, uint8_t fport);
// Publishes a reassembled message on the device's uplink topic and posts it to "UplinkUrl".
int appLptpMosqPublish(Mote *mote, const uint8_t *data, size_t size, uint8_t fport);
// Queues a downlink message (copied) and starts sending it when the queue was empty. 0, or -1
// (logged) when it is too large or a queue limit is reached.
int appLptpDownlinkHandle(Mote *mote, const uint8_t *payload, size_t size, uint8_t fport);
// Sends the current fragment of the device's first queued message and arms its timer.
void appLptpTx(Mote *mote);
// The device acknowledged the confirmed downlink tagged `tag`: advances the first message when
// the tag is that of its fragment in flight; other acknowledgements are logged and ignored.
void appLptpAck(Mote *mote, uint32_t tag);
// The acknowledgement timer of the device's first message expired: resend the fragment, or
// fail the message at the 3rd timeout and start the next one.
void appLptpAckTimeout(Mote *mote);
// The device's partial uplink message was idle too long: dropped, its buffer freed.
void appLptpRxIdle(Mote *mote);
// Stops the timers and frees every queue and context (end of the worker, tests).
void appLptpTeardown();
// Downlink messages queued over all devices.
size_t appLptpQueuedTotal();

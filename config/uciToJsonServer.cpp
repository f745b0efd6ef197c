// The configuration document built from UCI: the server object with its band settings,
// concentrator channels, applications and devices.
#include "config/uciGen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace uciGen {

namespace {

// Builds the server half of the configuration document. serverObject fills in the broker settings,
// then nests the band settings, the MQTT credentials and topics, and the applications with their
// devices. Channels come from a different package, the packet forwarder's, which is loaded and
// unloaded while the server's own package stays open in the caller. Each builder returns a new
// json-c object that its caller adds to a parent, which then owns it. Most options pass through as
// strings, while channel values and application ids become JSON integers.
long long decimal(const char *text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

void addInt(json_object *obj, const char *key, long long value) {
    json_object_object_add(obj, key, json_object_new_int64(value));
}

// Radio index named by an option: 0 or 1, else -1 (unset or another radio).
int radioOf(const QwUciSection *s, const char *option) {
    // optNum gives 0 for an unset option, which would read as radio 0, so the unset case is split
    // off first.
    const char *v = opt(s, option);
    if (!v) {
        return -1;
    }
    long long r = optNum(s, option);
    return r == 0 || r == 1 ? static_cast<int>(r) : -1;
}

// Appends to the caller's array in a fixed order: the enabled multi-SF channels 0 to 7, then the
// LoRa standard channel, then FSK.
void concentratorChannels(const QwUciSection *s, json_object *channels) {
    // 0 marks a radio that is disabled or has no frequency set.
    long long radioFreq[2] = {0, 0};
    for (int r = 0; r < 2; ++r) {
        char enable[32], freq[32];
        std::snprintf(enable, sizeof enable, "radio_%d_enable", r);
        std::snprintf(freq, sizeof freq, "radio_%d_freq", r);
        // The frequency must be known to be set before decimal runs, since strtoll cannot take
        // null.
        if (optOn(s, enable) && opt(s, freq)) {
            radioFreq[r] = decimal(opt(s, freq));
        }
    }
    for (int i = 0; i < 8; ++i) {
        char enable[40], radio[40], offset[40];
        std::snprintf(enable, sizeof enable, "chan_multiSF_%d_enable", i);
        std::snprintf(radio, sizeof radio, "chan_multiSF_%d_radio", i);
        std::snprintf(offset, sizeof offset, "chan_multiSF_%d_if", i);
        int r = radioOf(s, radio);
        // The order matters: r is -1 for an unusable radio, so it has to be ruled out before it
        // indexes radioFreq.
        if (!optOn(s, enable) || r < 0 || radioFreq[r] == 0 || !opt(s, offset)) {
            continue;
        }
        json_object *ch = json_object_new_object();
        addString(ch, "model", "LORA_MULTI");
        // The channel option is an offset from the radio's centre and may be negative: 868500000
        // with -400000 gives 868100000.
        addInt(ch, "frequency", radioFreq[r] + decimal(opt(s, offset)));
        json_object_array_add(channels, ch);
    }
    if (optOn(s, "chan_Lora_std_enable")) {
        json_object *ch = json_object_new_object();
        addString(ch, "model", "LORA_STD");
        int r = radioOf(s, "chan_Lora_std_radio");
        // The radio's enable flag is not checked here: a disabled radio counts as 0 Hz.
        if (r >= 0 && opt(s, "chan_Lora_std_if")) {
            addInt(ch, "frequency", radioFreq[r] + decimal(opt(s, "chan_Lora_std_if")));
            if (const char *bw = opt(s, "chan_Lora_std_bandwidth")) {
                addInt(ch, "bandwidth", decimal(bw));
            }
            if (const char *sf = opt(s, "chan_Lora_std_spread_factor")) {
                addInt(ch, "datarate", decimal(sf));
            }
        }
        // The entry is added even when the radio or offset is unset; it then holds only its model.
        json_object_array_add(channels, ch);
    }
    if (optOn(s, "chan_FSK_enable")) {
        json_object *ch = json_object_new_object();
        addString(ch, "model", "FSK_STD");
        int r = radioOf(s, "chan_FSK_radio");
        // Unlike the LoRa standard channel, bandwidth and datarate need only a valid radio here; a
        // missing offset drops just the frequency.
        if (r >= 0) {
            if (const char *off = opt(s, "chan_FSK_if")) {
                addInt(ch, "frequency", radioFreq[r] + decimal(off));
            }
            if (const char *bw = opt(s, "chan_FSK_bandwidth")) {
                addInt(ch, "bandwidth", decimal(bw));
            }
            if (const char *dr = opt(s, "chan_FSK_datarate")) {
                addInt(ch, "datarate", decimal(dr));
            }
        }
        json_object_array_add(channels, ch);
    }
}

json_object *channelsArray() {
    json_object *channels = json_object_new_array();
    QwUciPackage *pkg = loadPackage("lora_pkt_fwd");
    if (!pkg) {
        // An unreadable package still gives an array, so "channels" is present in every case, if
        // empty.
        return channels;
    }
    for (int n = 0; n < 8; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "sx1301_%d", n);
        QwUciSection *s = qwUciSectionFind(pkg, "sx1301", name);
        // Missing and disabled boards are skipped, not treated as the end, so sx1301_2 is still
        // read when sx1301_1 is absent.
        if (!s || optOn(s, "disabled")) {
            continue;
        }
        concentratorChannels(s, channels);
    }
    qwUciUnload(pkg);
    return channels;
}

json_object *lorawanObject(const QwUciSection *q) {
    json_object *o = json_object_new_object();
    // The option "band" is published under the key "region".
    addOptIfSet(o, q, "band", "region");
    addOptDefault(o, q, "adr_enable", "adr_enable", "0");
    addOptDefault(o, q, "adr_margin_db", "adr_margin_db", "10");
    addOptDefault(o, q, "dr_min", "dr_min", "0");
    addOptDefault(o, q, "dr_max", "dr_max", "15");
    addOptDefault(o, q, "network_id", "network_id", "1");
    addOptDefault(o, q, "dl_pwr", "dl_pwr", "20");
    addOptIfSet(o, q, "status_interval", "status_interval");
    addOptDefault(o, q, "stat_interval", "stat_interval", "600");
    // These have no default: a missing key tells the reader of the document that the option was
    // not set.
    static const char *const kOnlyWhenSet[] = {"Rx1DrOffset",   "RECEIVE_DELAY1", "UpDwellTime",
                                               "DownDwellTime", "Rx2Datarate",    "Rx2Frequency",
                                               "MaxEIRP"};
    for (const char *k : kOnlyWhenSet) {
        addOptIfSet(o, q, k, k);
    }
    addOptDefault(o, q, "DisableFcntCheck", "DisableFcntCheck", "0");
    json_object_object_add(o, "channels", channelsArray());
    return o;
}

json_object *deviceObject(const QwUciSection *d, const char *devEui, long keyMode,
                          const char *appKey) {
    json_object *o = json_object_new_object();
    addString(o, "dev_eui", devEui);
    addOptIfSet(o, d, "name", "name");
    addOptIfSet(o, d, "Class", "Class");
    const char *mode = opt(d, "mode");
    // Only a mode that is set and differs from "otaa" takes the session-key branch. An unset mode
    // is handled as OTAA, but no "activation" key is written for it.
    if (mode && std::strcmp(mode, "otaa") != 0) {
        addString(o, "activation", mode);
        addOptIfSet(o, d, "dev_addr", "dev_addr");
        addOptIfSet(o, d, "nwks_key", "network_session_key");
        addOptIfSet(o, d, "apps_key", "app_session_key");
    } else {
        if (mode) {
            addString(o, "activation", "otaa");
        }
        // With application mode 0 the device inherits the application's key unless
        // use_spec_app_key is on. If the application has no key, none is written, even when the
        // device section holds one. In other modes the device's own key is used.
        if (keyMode == 0 && !optOn(d, "use_spec_app_key")) {
            if (appKey) {
                addString(o, "app_key", appKey);
            }
        } else {
            addOptIfSet(o, d, "app_key", "app_key");
        }
    }
    addOptDefault(o, d, "fcntwidth", "fcntwidth", "32");
    // A real boolean that defaults to true: unset gives true, "0" gives false, "1" gives true.
    // optOn alone would turn unset into false.
    json_object_object_add(
        o, "valid_fcnt",
        json_object_new_boolean(opt(d, "valid_fcnt") ? optOn(d, "valid_fcnt") : 1));
    addOptDefault(o, d, "lptp", "lptp", "0");
    return o;
}

json_object *applicationObject(const QwUciPackage *pkg, const QwUciSection *a) {
    json_object *o = json_object_new_object();
    // The id is the section name read as a number: "3" gives 3, and a name that does not start
    // with a number gives 0.
    addInt(o, "id", decimal(qwUciSectionName(a)));
    addOptIfSet(o, a, "name", "name");
    long long keyMode = optNum(a, "auth_mode");
    // Stays null in other modes. Otherwise it points at the section's own text, which is valid for
    // the device loop below because the package is still loaded.
    const char *appKey = nullptr;
    if (keyMode == 0) {
        appKey = opt(a, "app_key");
        addOptIfSet(o, a, "app_key", "app_key");
        addOptIfSet(o, a, "eui", "app_eui");
        addOptDefault(o, a, "auto_add", "auto_add", "0");
    }
    addOptDefault(o, a, "data_encode", "data_encode", "base64");
    addOptDefault(o, a, "PayloadFormat", "PayloadFormat", "none");
    addOptDefault(o, a, "OnlyDataObject", "OnlyDataObject", "0");

    json_object *http = json_object_new_object();
    addOptDefault(http, a, "http_enable", "enable", "0");
    for (const char *k : {"JoinUrl", "UplinkUrl", "AckUrl", "StatusUrl"}) {
        addOptIfSet(http, a, k, k);
    }
    addOptDefault(http, a, "http_max_connection", "http_max_connection", "16");
    addOptDefault(http, a, "http_max_queue", "http_max_queue", "64");
    json_object *headers = json_object_new_array();
    // A single-value option works as one header, and an unset one gives an empty array. Staying
    // below listCount keeps listGet within range.
    for (int i = 0, n = listCount(a, "http_headers"); i < n; ++i) {
        json_object_array_add(headers, json_object_new_string(listGet(a, "http_headers", i)));
    }
    json_object_object_add(http, "http_headers", headers);
    json_object_object_add(o, "http", http);

    addOptDefault(o, a, "ReportRadioInfo", "ReportRadioInfo", "1");
    json_object *devices = json_object_new_array();
    for (int i = 0, n = listCount(a, "device"); i < n; ++i) {
        const char *devEui = listGet(a, "device", i);
        // The application's list decides which devices appear and in what order. A listed EUI
        // without a "device" section of that name is skipped silently, and a section that no
        // application lists is left out.
        QwUciSection *d = qwUciSectionFind(pkg, "device", devEui);
        if (d) {
            json_object_array_add(devices, deviceObject(d, devEui, keyMode, appKey));
        }
    }
    json_object_object_add(o, "devices", devices);
    return o;
}

} // namespace

json_object *serverObject(const QwUciPackage *pkg, const QwUciSection *q, const std::string &eui) {
    json_object *o = json_object_new_object();
    addOptDefault(o, q, "enable", "enable", "0");
    addOptDefault(o, q, "broker_ip", "broker_ip", "127.0.0.1");
    addOptDefault(o, q, "broker_port", "broker_port", "1883");
    json_object_object_add(o, "lorawan", lorawanObject(q));

    std::string clientId = "ostrand-" + eui;
    addOptDefault(o, q, "client_id", "client_id", clientId.c_str());
    addOptDefault(o, q, "mqtt_version", "mqtt_version", "3.1");
    addOptDefault(o, q, "qos", "qos", "1");
    addOptDefault(o, q, "clean_session", "clean_session", "1");
    addOptDefault(o, q, "retain", "retain", "0");
    addOptDefault(o, q, "keepalive", "keepalive", "10");
    // Source and target are the same here, so the file checked for readability is also the one
    // named in the document.
    static const CertPaths kServerCerts = {"/etc/quenwick/ca.crt",  "/etc/quenwick/ca.crt",
                                           "/etc/quenwick/tls.crt", "/etc/quenwick/tls.crt",
                                           "/etc/quenwick/tls.key", "/etc/quenwick/tls.key"};
    json_object_object_add(o, "mqtt_auth", mqttAuth(q, kServerCerts));

    json_object *topics = json_object_new_object();
    // Each row is an option name, reused as the JSON key, and its default. The placeholders are
    // written out as they stand; unlike the bridge's topics, nothing is expanded here.
    static const char *const kTopics[][2] = {
        {"topic_join", "application/{{application_ID}}/device/{{device_EUI}}/join"},
        {"topic_uplink", "application/{{application_ID}}/device/{{device_EUI}}/rx"},
        {"topic_downlink", "application/{{application_ID}}/device/{{device_EUI}}/tx"},
        {"topic_ack", "application/{{application_ID}}/device/{{device_EUI}}/ack"},
        {"topic_status", "application/{{application_ID}}/device/{{device_EUI}}/status"}};
    for (const auto &t : kTopics) {
        addOptDefault(topics, q, t[0], t[0], t[1]);
    }
    json_object_object_add(o, "mqtt_topic", topics);

    json_object *apps = json_object_new_array();
    // Applications follow the order of their sections in the package. The whole package is passed
    // down because device sections are looked up in it.
    for (int i = 0; i < qwUciSectionCount(pkg); ++i) {
        QwUciSection *s = qwUciSectionAt(pkg, i);
        if (std::strcmp(qwUciSectionType(s), "app") == 0) {
            json_object_array_add(apps, applicationObject(pkg, s));
        }
    }
    json_object_object_add(o, "application", apps);
    return o;
}

} // namespace uciGen

// The configuration document built from UCI: the gateway bridge object and shared helpers.
#include "config/uciGen.h"

#include "core/dbg.h"
#include "core/internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace uciGen {

namespace {
// Builds the JSON configuration document from UCI. Control starts in uciConfigToJson, which loads
// one package, finds the bridge section, reads the local gateway EUI from a second package and
// hands both to gatewayBridgeObject, then passes the same EUI to serverObject. The main package is
// unloaded only after both objects are built, because they read its sections. The uciGen helpers
// carry option values into json-c objects; an object added to a parent belongs to that parent, so
// the caller receives a single root to release.
DbgModule *dbg() {
    static DbgModule *mod = dbgModuleRegister("quenwick");
    return mod;
}
} // namespace

long long optNum(const QwUciSection *s, const char *name) {
    const char *v = opt(s, name);
    if (!v) {
        return 0;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // turn a good number into 0.
    errno = 0;
    long long n = std::strtoll(v, nullptr, 10);
    // An out-of-range number counts as 0 instead of the clamped limit strtoll returns. Trailing
    // text is ignored: "12abc" gives 12.
    return errno == ERANGE ? 0 : n;
}

void addString(json_object *obj, const char *key, const char *value) {
    // json_object_new_string copies the text, so callers may pass stack buffers such as the
    // expanded topic. It needs a non-null text, hence the fallback.
    json_object_object_add(obj, key, json_object_new_string(value ? value : ""));
}

void addOptDefault(json_object *obj, const QwUciSection *s, const char *option, const char *key,
                   const char *def) {
    const char *v = opt(s, option);
    // The value goes in unchecked and as a JSON string, so numeric settings such as ports and qos
    // are strings in the document.
    addString(obj, key, v ? v : def);
}

void addOptIfSet(json_object *obj, const QwUciSection *s, const char *option, const char *key) {
    if (const char *v = opt(s, option)) {
        addString(obj, key, v);
    }
}

int listCount(const QwUciSection *s, const char *option) {
    if (qwUciOptionIsList(s, option)) {
        return qwUciListCount(s, option);
    }
    return opt(s, option) ? 1 : 0;
}

const char *listGet(const QwUciSection *s, const char *option, int index) {
    if (qwUciOptionIsList(s, option)) {
        return qwUciListGet(s, option, index);
    }
    // Matches listCount: a single value has only index 0, and any other index gives null.
    return index == 0 ? opt(s, option) : nullptr;
}

json_object *mqttAuth(const QwUciSection *s, const CertPaths &paths) {
    json_object *auth = json_object_new_object();
    // "enable" is a JSON integer here, not a string. It gates only the user name and password; the
    // TLS keys below depend on tls_mode alone.
    long long enable = optNum(s, "auth_enable");
    json_object_object_add(auth, "enable", json_object_new_int64(enable));
    if (enable != 0) {
        addOptIfSet(auth, s, "username", "username");
        addOptIfSet(auth, s, "password", "password");
    }
    const char *mode = opt(s, "tls_mode");
    mode = mode ? mode : "";
    // "self_signed" includes everything "ca_cert" does and adds the client certificate and key, so
    // the flag is tested again inside the shared branch.
    bool selfSigned = std::strcmp(mode, "self_signed") == 0;
    if (std::strcmp(mode, "ca_signed") == 0) {
        addString(auth, "ca_path", "/etc/ssl/certs");
    } else if (std::strcmp(mode, "ca_cert") == 0 || selfSigned) {
        // Readability is tested on the source, but the document names the target: for the bridge,
        // a readable /etc/gwbridge/ca.crt yields "/etc/quenwick/gwca.crt". An unreadable file just
        // leaves its key out, with no log line.
        if (access(paths.caSource, R_OK) == 0) {
            addString(auth, "ca_cert", paths.caTarget);
        }
        if (selfSigned) {
            if (access(paths.certSource, R_OK) == 0) {
                addString(auth, "tls_cert", paths.certTarget);
            }
            if (access(paths.keySource, R_OK) == 0) {
                addString(auth, "tls_key", paths.keyTarget);
            }
            addOptIfSet(auth, s, "tls_key_pwd", "tls_key_pwd");
        }
    }
    addOptDefault(auth, s, "tls_version", "tls_version", "tlsv1");
    return auth;
}

QwUciPackage *loadPackage(const char *name) {
    QwUciPackage *pkg = qwUciLoad(name);
    if (!pkg) {
        dbgPrint(dbg(), 2, "%s: cannot load UCI package %s: %s", "uciConfigToJson", name,
                 qwUciLastError());
        return nullptr;
    }
    // Bad lines do not fail the load: the package is still returned, and the caller must unload
    // it.
    for (int i = 0; i < qwUciErrorCount(pkg); ++i) {
        dbgPrint(dbg(), 1, "%s: UCI package %s: %s (skipped)", "uciConfigToJson", name,
                 qwUciErrorText(pkg, i));
    }
    return pkg;
}

} // namespace uciGen

using namespace uciGen;

namespace {

// 16 lower-case hex digits from "gateway_ID" (8 zero bytes when unset), or "" when the
// package or its "gateway_conf" section is missing.
std::string localGatewayEui() {
    QwUciPackage *pkg = loadPackage("lora_pkt_fwd");
    if (!pkg) {
        return "";
    }
    std::string eui;
    if (QwUciSection *conf = qwUciSectionFind(pkg, "gateway_conf", "gateway_conf")) {
        uint8_t bytes[8] = {0};
        if (const char *id = opt(conf, "gateway_ID")) {
            hexStrToBytes(bytes, id, 8);
        }
        // 8 bytes give 16 hex digits, plus the terminator.
        char text[17];
        bytesToHexStr(text, sizeof text, bytes, sizeof bytes);
        eui = text;
    }
    qwUciUnload(pkg);
    return eui;
}

json_object *gatewayBridgeObject(const QwUciPackage *pkg, const QwUciSection *gw,
                                 const std::string &eui) {
    json_object *o = json_object_new_object();
    addString(o, "udp_bind_ip", "0.0.0.0");
    addString(o, "udp_port", "1698");
    addOptDefault(o, gw, "broker_port", "broker_port", "1883");
    addOptDefault(o, gw, "broker_ip", "broker_ip", "127.0.0.1");

    static const struct {
        const char *option, *key;
    } kTopics[] = {{"rx_topic", "uplink_topic_template"},
                   {"tx_topic", "downlink_topic_template"},
                   {"stat_topic", "stats_topic_template"},
                   {"ack_topic", "ack_topic_template"}};
    json_object *topics = json_object_new_object();
    for (const auto &t : kTopics) {
        const char *v = opt(gw, t.option);
        // Topics have no default: an unset option leaves its key out of "mqtt_topic", and so does
        // one that outgrows the buffer.
        if (!v) {
            continue;
        }
        char expanded[1024];
        if (strReplaceAll(v, "{{eui}}", eui.c_str(), expanded, sizeof expanded) < 0) {
            dbgPrint(dbg(), 0, "%s: %s longer than %zu characters, left out", "uciConfigToJson",
                     t.option, sizeof expanded - 1);
            continue;
        }
        addString(topics, t.key, expanded);
    }
    json_object_object_add(o, "mqtt_topic", topics);

    // The prefix differs from the server's default, so the two MQTT clients get distinct ids even
    // with the same EUI; a broker drops the older of two connections sharing an id.
    std::string clientId = "gwbackend-" + eui;
    addOptDefault(o, gw, "client_id", "client_id", clientId.c_str());
    addOptDefault(o, gw, "mqtt_version", "mqtt_version", "3.1");
    addOptDefault(o, gw, "qos", "qos", "1");
    addOptDefault(o, gw, "clean_session", "clean_session", "1");
    addOptDefault(o, gw, "retain", "retain", "0");
    addOptDefault(o, gw, "keepalive", "keepalive", "10");
    static const CertPaths kBridgeCerts = {"/etc/gwbridge/ca.crt",  "/etc/quenwick/gwca.crt",
                                           "/etc/gwbridge/tls.crt", "/etc/quenwick/gwtls.crt",
                                           "/etc/gwbridge/tls.key", "/etc/quenwick/gwtls.key"};
    json_object_object_add(o, "mqtt_auth", mqttAuth(gw, kBridgeCerts));

    // The local gateway comes first with "udp", then every "gateway" section in package order with
    // "mqtt", its section name serving as the EUI. Without such sections the list still holds the
    // local entry.
    json_object *list = json_object_new_array();
    json_object *local = json_object_new_object();
    addString(local, "eui", eui.c_str());
    addString(local, "proto", "udp");
    json_object_array_add(list, local);
    for (int i = 0; i < qwUciSectionCount(pkg); ++i) {
        QwUciSection *s = qwUciSectionAt(pkg, i);
        if (std::strcmp(qwUciSectionType(s), "gateway") != 0) {
            continue;
        }
        json_object *entry = json_object_new_object();
        addString(entry, "eui", qwUciSectionName(s));
        addOptIfSet(entry, s, "latitude", "latitude");
        addOptIfSet(entry, s, "longitude", "longitude");
        addOptIfSet(entry, s, "altitude", "altitude");
        addString(entry, "proto", "mqtt");
        json_object_array_add(list, entry);
    }
    json_object_object_add(o, "gwlist", list);
    return o;
}

} // namespace

json_object *uciConfigToJson() {
    json_object *root = json_object_new_object();
    if (!root) {
        return nullptr;
    }
    QwUciPackage *pkg = loadPackage("quenwick");
    if (!pkg) {
        // A package that cannot be loaded gives an empty object; null is returned only when the
        // root itself could not be created.
        return root;
    }
    QwUciSection *gw = qwUciSectionFind(pkg, "gwbridge", "gwbridge");
    // The server object is built only inside this branch: without a bridge section the root stays
    // empty, even if a server section exists.
    if (gw) {
        std::string eui = localGatewayEui();
        json_object_object_add(root, "gwbridge", gatewayBridgeObject(pkg, gw, eui));
        if (QwUciSection *server = qwUciSectionFind(pkg, "quenwick", "quenwick")) {
            json_object_object_add(root, "quenwick", serverObject(pkg, server, eui));
        }
    }
    qwUciUnload(pkg);
    return root;
}

char *uci_get_config_option(const char *path) {
    return qwUciPathGet(path);
}

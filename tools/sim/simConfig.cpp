// The daemon's configuration document for a scenario: a base document with the bridge port,
// the broker, the scenario's gateways and one application holding the scenario's devices.
#include "tools/sim/sim.h"

#include "core/internal.h"

#include <cstdio>
#include <json-c/json.h>

namespace {

std::string hex(const uint8_t *p, size_t n) {
    // Room for 32 bytes as hex and the terminator; the keys written here take 33 characters of it.
    char out[65];
    bytesToHexStrUpper(p, n, out, sizeof out);
    return out;
}

void setStr(json_object *o, const char *key, const std::string &value) {
    // Adding a key that exists replaces its value, which is how scenario settings override the
    // base document. The object takes ownership of the new string.
    json_object_object_add(o, key, json_object_new_string(value.c_str()));
}

// Returns the existing object so that the base's other settings survive, or puts an empty one in
// place when the key is missing or holds another type. The result still belongs to `root` and must
// not be released by the caller.
json_object *section(json_object *root, const char *key) {
    json_object *v;
    if (!json_object_object_get_ex(root, key, &v) || !json_object_is_type(v, json_type_object)) {
        v = json_object_new_object();
        json_object_object_add(root, key, v);
    }
    return v;
}

json_object *noAuth() {
    // Made anew for each call: adding hands over ownership, so one object placed in two sections
    // would be released twice.
    json_object *a = json_object_new_object();
    json_object_object_add(a, "enable", json_object_new_int(0));
    return a;
}

json_object *deviceEntry(const SimDevice &d) {
    json_object *o = json_object_new_object();
    char eui[17];
    snprintf(eui, sizeof eui, "%016llX", static_cast<unsigned long long>(d.keys.devEui));
    setStr(o, "dev_eui", eui);
    setStr(o, "name", "sim-" + std::to_string(d.index));
    setStr(o, "Class", std::string(1, d.kind.devClass));
    // An ABP device never joins, so its address and session keys must be in the document. An OTAA
    // device gets only its root key, as both session keys come out of the join.
    if (d.kind.activation == SIM_ABP) {
        char addr[9];
        snprintf(addr, sizeof addr, "%08X", d.keys.devAddr);
        setStr(o, "activation", "abp");
        setStr(o, "dev_addr", addr);
        setStr(o, "network_session_key", hex(d.keys.nwkSKey.data(), 16));
        setStr(o, "app_session_key", hex(d.keys.appSKey.data(), 16));
    } else {
        setStr(o, "activation", "otaa");
        setStr(o, "app_key", hex(d.keys.appKey.data(), 16));
    }
    setStr(o, "fcntwidth", "32");
    json_object_object_add(o, "valid_fcnt", json_object_new_boolean(1));
    // The same test by which onMessage sends a device's "rx" messages to the large-payload check.
    setStr(o, "lptp", d.kind.lptpUp > 0 ? "1" : "0");
    return o;
}

} // namespace

// Needs a run whose gateways and devices are already filled in, but no open sockets. Sections are
// merged into the base, while the gateway list and the applications are replaced whole.
int simWriteConfig(const SimRun *r, const std::string &basePath, const std::string &outPath,
                   int udpPort, int brokerPort, std::string *error) {
    json_object *root =
        basePath.empty() ? json_object_new_object() : json_object_from_file(basePath.c_str());
    // Null covers both a file that cannot be read and one that does not parse.
    if (root == nullptr) {
        *error = basePath + ": not a JSON document";
        return -1;
    }
    const SimScenario &sc = r->sc;
    // An empty host means the simulator plays no application, but the daemon's document still
    // names a broker, so loopback is written.
    std::string brokerHost = sc.mqttHost.empty() ? "127.0.0.1" : sc.mqttHost;

    json_object *gw = section(root, "gwbridge");
    setStr(gw, "udp_bind_ip", "127.0.0.1");
    setStr(gw, "udp_port", std::to_string(udpPort));
    setStr(gw, "broker_ip", brokerHost);
    setStr(gw, "broker_port", std::to_string(brokerPort));
    json_object_object_add(gw, "mqtt_auth", noAuth());
    json_object *gwlist = json_object_new_array();
    for (const SimGateway &g : r->gateways) {
        json_object *e = json_object_new_object();
        char eui[17];
        eui64ToHexStr(g.eui, eui);
        setStr(e, "eui", eui);
        setStr(e, "proto", "udp");
        json_object_array_add(gwlist, e);
    }
    json_object_object_add(gw, "gwlist", gwlist);

    json_object *q = section(root, "quenwick");
    setStr(q, "enable", "1");
    setStr(q, "broker_ip", brokerHost);
    setStr(q, "broker_port", std::to_string(brokerPort));
    json_object_object_add(q, "mqtt_auth", noAuth());
    json_object *lw = section(q, "lorawan");
    json_object *region;
    // EU868 is only a default; a region already in the base is kept.
    if (!json_object_object_get_ex(lw, "region", &region)) {
        setStr(lw, "region", "EU868");
    }
    // An empty region skips the lookup, and a name for which simPlanFind returns null leaves the
    // section as it is.
    if (const SimPlan *plan = sc.region.empty() ? nullptr : simPlanFind(sc.region)) {
        simRegionConfig(lw, plan);
    }
    // Overwrites the base's value because the devices' addresses follow the scenario: network ID
    // 19 in the top 7 bits makes them start with 0x26 or 0x27.
    setStr(lw, "network_id", std::to_string(sc.netId));
    json_object *topics;
    // Topics from the base are kept, but the simulator understands only this layout, since
    // onMessage finds the EUI and the kind by their place in the topic.
    if (!json_object_object_get_ex(q, "mqtt_topic", &topics)) {
        topics = json_object_new_object();
        setStr(topics, "topic_join", "application/{{application_ID}}/device/{{device_EUI}}/join");
        setStr(topics, "topic_uplink", "application/{{application_ID}}/device/{{device_EUI}}/rx");
        setStr(topics, "topic_downlink", "application/{{application_ID}}/device/{{device_EUI}}/tx");
        setStr(topics, "topic_ack", "application/{{application_ID}}/device/{{device_EUI}}/ack");
        setStr(topics, "topic_status",
               "application/{{application_ID}}/device/{{device_EUI}}/status");
        json_object_object_add(q, "mqtt_topic", topics);
    }

    json_object *app = json_object_new_object();
    json_object_object_add(app, "id", json_object_new_int(sc.appId));
    setStr(app, "name", "sim");
    char appEui[17];
    eui64ToHexStr(sc.appEui, appEui);
    setStr(app, "app_eui", appEui);
    setStr(app, "auto_add", "0");
    setStr(app, "data_encode", "base64");
    setStr(app, "PayloadFormat", "none");
    setStr(app, "OnlyDataObject", "0");
    setStr(app, "ReportRadioInfo", "1");
    json_object *http = json_object_new_object();
    setStr(http, "enable", "0");
    json_object_object_add(app, "http", http);
    json_object *devs = json_object_new_array();
    for (const SimDevice &d : r->devices) {
        json_object_array_add(devs, deviceEntry(d));
    }
    json_object_object_add(app, "devices", devs);
    json_object *apps = json_object_new_array();
    json_object_array_add(apps, app);
    // Replaces any applications of the base, leaving just the simulated one.
    json_object_object_add(q, "application", apps);

    int rc = json_object_to_file_ext(outPath.c_str(), root, JSON_C_TO_STRING_PRETTY);
    // Releases the whole tree, including the sections borrowed above, before the result is tested,
    // so both outcomes free it.
    json_object_put(root);
    if (rc != 0) {
        *error = outPath + ": cannot write";
        return -1;
    }
    return 0;
}

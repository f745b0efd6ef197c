// Application role: subscribes to the application topics, checks every join, uplink, ack and
// status message against what the devices sent, measures uplink-to-MQTT latency, and sends
// downlinks back on the devices' "tx" topics.
#include "tools/sim/sim.h"

#include "core/base64.h"
#include "core/internal.h"

#include <cstdio>
#include <cstring>
#include <json-c/json.h>
#include <unistd.h>

namespace {

// Must stay equal to SIM_APP_DOWN_PORT in sim.h, which is the same port as other sources see it.
constexpr uint8_t kDownPort = 20;
constexpr uint8_t kDownMagic = 0xD1;
constexpr int64_t kGatherUs = 200000; // the network's fixed gather window
// Counted from the arrival of the "rx" message, not from the sending of the uplink.
constexpr int64_t kClassCDelayUs = 700000;

SimApp *gApp; // one application per process; libmosquitto hands back only the client record

void onConnect(mosquitto *, void *, int rc) {
    SimApp *a = gApp;
    // The connection layer is told of failures too; only a successful connect goes on to
    // subscribe.
    mqttEvConnectedCB(&a->client, rc == 0);
    if (rc == 0) {
        a->connected = true;
        // Subscribing here repeats it after each reconnect, which is needed because the client is
        // created with a clean session and the broker then keeps no subscriptions. The last
        // wildcard also matches our own "tx" topics, which onMessage drops.
        mqttEvSubscribe(&a->client, nullptr, "application/+/device/+/+", 1);
    }
}

void onSubscribe(mosquitto *, void *, int, int, const int *) {
    gApp->subscribed = true;
}

bool decodeData(json_object *root, uint8_t *out, size_t cap, size_t *len) {
    json_object *v, *enc;
    if (!json_object_object_get_ex(root, "data", &v)) {
        return false;
    }
    const char *text = json_object_get_string(v);
    // Without "data_encode" the text is taken as base64, the encoding that simWriteConfig asks
    // for.
    bool hex = json_object_object_get_ex(root, "data_encode", &enc) &&
               strncmp(json_object_get_string(enc), "hex", 3) == 0;
    int n = hex ? hexStrToBytes(out, text, static_cast<int>(cap))
                : b64Decode(text, strlen(text), out, cap);
    if (n < 0) {
        return false;
    }
    *len = static_cast<size_t>(n);
    return true;
}

void onRx(SimRun *r, SimDevice *d, json_object *root) {
    SimStats &st = r->st;
    // Counted before any check, so appRx and rxGot include messages whose payload turns out wrong.
    st.appRx++;
    d->rxGot++;
    json_object *v;
    int fcnt = json_object_object_get_ex(root, "fCnt", &v) ? json_object_get_int(v) : -1;
    uint8_t got[256], want[256];
    size_t len = 0;
    if (fcnt < 0 || !decodeData(root, got, sizeof got, &len) || len != d->kind.payloadLen) {
        st.payloadErrors++;
        return;
    }
    // The expected bytes are rebuilt from the counter's low 16 bits, as the device built them:
    // fCnt 65537 is checked as 1.
    simDevicePayload(d, static_cast<uint16_t>(fcnt), want, len);
    if (memcmp(got, want, len) != 0) {
        st.payloadErrors++;
        return;
    }
    // The slots are reused every 16 uplinks: fCnt 35 and 51 both use slot 3, so the time is right
    // only if the message arrives before the device has sent 16 more.
    int64_t sent = d->sentUsByFcnt[static_cast<size_t>(fcnt) & 15];
    if (sent > 0) {
        // A message seen 235 ms after sending counts as 35 ms. One seen after 190 ms would be
        // negative and is clamped to 0, as the unsigned cast would turn it into a huge latency.
        int64_t lat = simNowUs() - sent - kGatherUs;
        uint32_t us = static_cast<uint32_t>(lat < 0 ? 0 : lat);
        st.latencyUs.push_back(us);
        // The step is chosen by send time, so a message that arrives after the rate has changed
        // still counts for the step that sent it.
        int step = simRunStepOf(r, sent);
        if (step >= 0 && static_cast<size_t>(step) < r->stepRx.size()) {
            r->stepRx[static_cast<size_t>(step)]++;
            r->stepLatency[static_cast<size_t>(step)].push_back(us);
        }
    }
    // Answer every Nth uplink while the device still has two uplinks to go, so that a class A
    // downlink and the acknowledgement of a confirmed one can both travel.
    const SimScenario &sc = r->sc;
    // With downlinkEvery 5 and uplinksPerDevice 10, fCnt 4 is answered but 9 is not, because 9 + 3
    // exceeds 10.
    if (sc.downlinkEvery > 0 && (fcnt + 1) % sc.downlinkEvery == 0 &&
        (sc.uplinksPerDevice == 0 || fcnt + 3 <= sc.uplinksPerDevice) && !r->uplinksDone) {
        // The delay is the same for each entry, so appending keeps the queue in the due order that
        // simAppPoll relies on.
        if (d->kind.devClass == 'C') {
            // Published after the uplink's answer window, so that the network sends it at once
            // in the class C slot rather than in the uplink's RX1.
            r->app.delayed.push_back(
                {simNowUs() + kClassCDelayUs, d->index, sc.confirmedDownlinks});
        } else {
            simAppSendDownlink(&r->app, d, sc.confirmedDownlinks);
        }
    }
}

void onMessage(mosquitto *, void *, const mosquitto_message *m) {
    SimRun *r = gApp->run;
    // application/<id>/device/<DevEUI>/<kind>
    const char *topic = m->topic;
    const char *dev = strstr(topic, "/device/");
    const char *kind = strrchr(topic, '/');
    // "/device/" has 8 characters, so the EUI starts at dev + 8. The last slash must lie beyond
    // that, which rejects topics with no kind or an empty EUI.
    if (dev == nullptr || kind == nullptr || kind <= dev + 8) {
        return;
    }
    kind++;
    if (strcmp(kind, "tx") == 0) {
        return; // our own downlinks
    }
    uint64_t eui = 0;
    char euiText[17] = {0};
    // At most 16 characters go into the zeroed 17-byte buffer, so the text stays terminated.
    // `kind` is already past its slash, hence the - 1.
    memcpy(euiText, dev + 8, std::min<size_t>(16, static_cast<size_t>(kind - 1 - (dev + 8))));
    // An EUI that does not parse and one that belongs to no device both end up as unmatched.
    auto it = hexStrToEui64(euiText, &eui) ? r->byEui.find(eui) : r->byEui.end();
    if (it == r->byEui.end()) {
        r->st.unmatched++;
        return;
    }
    SimDevice *d = &r->devices[static_cast<size_t>(it->second)];
    json_tokener *tok = json_tokener_new();
    json_object *root =
        json_tokener_parse_ex(tok, static_cast<const char *>(m->payload), m->payloadlen);
    // The parsed tree does not depend on the tokener; it is released by the json_object_put at the
    // end, so a new early return after this point must release it too.
    json_tokener_free(tok);
    if (root == nullptr) {
        r->st.formatErrors++;
        return;
    }
    // Tested before the plain case because onRx would hold the message against payloadLen and
    // count an error.
    if (strcmp(kind, "rx") == 0 && d->kind.lptpUp > 0) {
        simLptpAppRx(r, d, root);
    } else if (strcmp(kind, "rx") == 0) {
        onRx(r, d, root);
    } else if (strcmp(kind, "join") == 0) {
        r->st.appJoin++;
    } else if (strcmp(kind, "ack") == 0) {
        r->st.appAck++;
        d->appAcks++;
    } else if (strcmp(kind, "status") == 0) {
        r->st.appStatus++;
    }
    json_object_put(root);
}

// Bytes of a device's application downlinks: the 6 that identify it, then a fixed pattern.
size_t downlinkSize(const SimDevice *d) {
    // A smaller downLen is raised to 6 so that the identifying bytes fit. The result is at most
    // 255, within the sender's 256-byte buffer.
    return d->kind.downLen < 6 ? 6 : d->kind.downLen;
}

uint8_t patternByte(size_t i) {
    // Only the low byte is kept: index 6 gives 233, index 7 gives 270 - 256 = 14.
    return static_cast<uint8_t>(i * 37 + 11);
}

} // namespace

// Sequence number and device index are written low byte first: device 300 with sequence 2 starts
// D1 02 00 2C 01 00.
size_t simAppDownlinkPayload(const SimDevice *d, int seq, uint8_t *out) {
    out[0] = kDownMagic;
    out[1] = static_cast<uint8_t>(seq);
    out[2] = static_cast<uint8_t>(seq >> 8);
    out[3] = static_cast<uint8_t>(d->index);
    out[4] = static_cast<uint8_t>(d->index >> 8);
    out[5] = static_cast<uint8_t>(d->index >> 16);
    const size_t n = downlinkSize(d);
    for (size_t i = 6; i < n; i++) {
        out[i] = patternByte(i);
    }
    return n;
}

int simAppSendDownlink(SimApp *a, SimDevice *d, bool confirmed) {
    uint8_t payload[256];
    size_t n = simAppDownlinkPayload(d, d->downlinkSeqSent, payload);
    // The largest payload, 255 bytes, takes 340 base64 characters and a terminator; the JSON
    // around it adds about 40, which fits `body`.
    char data[344];
    b64Encode(payload, n, data, sizeof data);
    char topic[96], body[448];
    snprintf(topic, sizeof topic, "application/%d/device/%016llx/tx", a->run->sc.appId,
             static_cast<unsigned long long>(d->keys.devEui));
    int len = snprintf(body, sizeof body, "{\"confirmed\":%s,\"fPort\":%d,\"data\":\"%s\"}",
                       confirmed ? "true" : "false", kDownPort, data);
    if (mqttEvPublish(&a->client, nullptr, topic, len, body, 1, false) != 0) {
        return -1;
    }
    // Advanced only after a successful publish, so a failed attempt leaves its number for the next
    // downlink.
    d->downlinkSeqSent++;
    a->run->st.appDown++;
    return 0;
}

void simAppPoll(SimApp *a, int64_t nowUs) {
    size_t done = 0;
    while (done < a->delayed.size() && a->delayed[done].dueUs <= nowUs) {
        const SimDelayedDown &x = a->delayed[done++];
        simAppSendDownlink(a, &a->run->devices[static_cast<size_t>(x.device)], x.confirmed);
    }
    // Due entries are removed together after the loop, whether or not their publish succeeded;
    // none is retried.
    a->delayed.erase(a->delayed.begin(), a->delayed.begin() + static_cast<long>(done));
}

int simAppStart(SimApp *a) {
    // Must be set before connecting, since the callbacks use gApp without a null check.
    gApp = a;
    mqttEvInit();
    mqttEvClientInit(&a->client, "[Sim App]");
    char id[48];
    // A broker drops the older of two connections with the same client ID; the process ID keeps
    // parallel simulators apart.
    snprintf(id, sizeof id, "quenwick-sim-%d", static_cast<int>(getpid()));
    a->client.client.reset(mosquitto_new(id, true, &a->client));
    if (!a->client.client) {
        fprintf(stderr, "quenwick-sim: cannot create the MQTT client\n");
        return -1;
    }
    mosquitto *m = a->client.client.get();
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_disconnect_callback_set(m, mqttEvDisconnectCB);
    mosquitto_message_callback_set(m, onMessage);
    mosquitto_subscribe_callback_set(m, onSubscribe);
    return mqttEvConnectStart(&a->client, a->run->sc.mqttHost.c_str(), a->run->sc.mqttPort, 30);
}

void simAppStop(SimApp *a) {
    if (a->client.client) {
        mqttEvClientClose(&a->client);
    }
    // Cleared last, because a callback may still need it until the client is closed.
    gApp = nullptr;
}

// Checks an application downlink that a device received; true when it is one of ours.
bool simAppDownlinkCheck(const SimDevice *d, const uint8_t *p, size_t len) {
    // The length is compared first and is at least 6, which keeps the reads of p[0] to p[5] in
    // bounds. The sequence bytes are not compared, so a downlink with any number passes.
    bool ok =
        len == downlinkSize(d) && p[0] == kDownMagic && p[3] == static_cast<uint8_t>(d->index) &&
        p[4] == static_cast<uint8_t>(d->index >> 8) && p[5] == static_cast<uint8_t>(d->index >> 16);
    for (size_t i = 6; ok && i < len; i++) {
        ok = p[i] == patternByte(i);
    }
    return ok;
}

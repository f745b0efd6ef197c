// MQTT client adapter: one libmosquitto client per owner, driven by readiness watches and
// timers of the event loop. Every library call happens on the loop's thread.
#include "core/mqttev.h"

#include "core/dbg.h"
#include "core/internal.h"
#include "core/netlookup.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct MqttEvState {
    bool initialised;
    DbgModule *log;
};
MqttEvState gMqttEv;

void mqttEvRdReady(void *context);
void mqttEvWrReady(void *context);

// Watches the client's (new) socket for reading and writing; the write watch drops itself
// once the library has nothing left to send.
void mqttEvRegister(MqttEvClient *c) {
    int fd = mosquitto_socket(c->client.get());
    if (fd < 1) {
        dbgPrint(gMqttEv.log, DBG_ERR, "%s : mqtt event [%s] register error : Invalid Socket",
                 __func__, c->name);
        return;
    }
    dbgPrint(gMqttEv.log, DBG_INFO, "%s : Register mosquitto event %s", __func__, c->name);
    evloopReadyUnregister(&c->readEntry);
    evloopReadyUnregister(&c->writeEntry);
    evloopReadReadyCreate(&c->readEntry, c->name, fd, mqttEvRdReady, c);
    evloopWriteReadyCreate(&c->writeEntry, c->name, fd, mqttEvWrReady, c);
    evloopReadyRegister(&c->readEntry);
    evloopReadyRegister(&c->writeEntry);
    // Housekeeping runs while connecting too: it is what gives up on a broker that accepts
    // the TCP connection but never answers (after the keep-alive), so a reconnect follows.
    evloopTimeoutRegister(&c->loopMiscTimer, 1, 0);
}

// A step failed and the library closed its socket without reporting a disconnect (a TLS
// handshake that fails during a reconnect does this): treat it as a lost connection, or the
// client would never try again.
void mqttEvLostWithoutCallback(MqttEvClient *c, int rc) {
    if (mosquitto_socket(c->client.get()) >= 0 || evloopTimeoutIsRegistered(&c->reconnectTimer) ||
        c->lookup) {
        return;
    }
    mqttEvDisconnectCB(c->client.get(), c, rc);
}

// Arms the write watch when the library holds output, on the socket it is using now.
void mqttEvWantWrite(MqttEvClient *c) {
    int fd = mosquitto_socket(c->client.get());
    if (fd < 1 || fd != c->writeEntry.descriptor || !mosquitto_want_write(c->client.get())) {
        return;
    }
    if (!evloopReadyIsRegistered(&c->writeEntry)) {
        evloopReadyRegister(&c->writeEntry);
    }
}

void mqttEvRdReady(void *context) {
    auto *c = static_cast<MqttEvClient *>(context);
    dbgPrint(gMqttEv.log, DBG_DUMP, "%s : mosquitto [%s] read ready", __func__, c->name);
    // Incoming messages reach the owner's callbacks from inside this step; a lost connection
    // reaches mqttEvDisconnectCB, which unregisters both entries.
    int rc = mosquitto_loop_read(c->client.get(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        dbgPrint(gMqttEv.log, DBG_ERR, "%s: mosquitto [%s] loop read ERR: %d", __func__, c->name,
                 rc);
        mqttEvLostWithoutCallback(c, rc);
        return;
    }
    // Answers queued by the library (PUBACK, PUBREC...) or by owners publishing from a callback.
    mqttEvWantWrite(c);
}

void mqttEvWrReady(void *context) {
    auto *c = static_cast<MqttEvClient *>(context);
    dbgPrint(gMqttEv.log, DBG_DUMP, "%s : mosquitto [%s] write ready", __func__, c->name);
    int rc = mosquitto_loop_write(c->client.get(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        dbgPrint(gMqttEv.log, DBG_ERR, "%s: mosquitto [%s] loop write ERR: %d", __func__, c->name,
                 rc);
        mqttEvLostWithoutCallback(c, rc);
        if (!evloopReadyIsRegistered(&c->writeEntry)) {
            return;
        }
    }
    if (!mosquitto_want_write(c->client.get())) {
        evloopReadyUnregister(&c->writeEntry);
    }
}

void mqttLoopMiscTimerHandler(void *context) {
    auto *c = static_cast<MqttEvClient *>(context);
    dbgPrint(gMqttEv.log, DBG_DUMP, "%s : [%s] loop_misc ", __func__, c->name);
    int rc = mosquitto_loop_misc(c->client.get());
    if (rc != MOSQ_ERR_SUCCESS) {
        dbgPrint(gMqttEv.log, DBG_ERR, "%s: mosquitto [%s] loop misc ERR: %d", __func__, c->name,
                 rc);
        if (rc == MOSQ_ERR_NO_CONN) {
            mqttEvLostWithoutCallback(c, rc);
            if (!c->connected && evloopTimeoutIsRegistered(&c->reconnectTimer)) {
                return;
            }
        }
    }
    // A keep-alive ping may now be waiting.
    mqttEvWantWrite(c);
    evloopTimeoutRegister(&c->loopMiscTimer, 1, 0);
}

int mqttEvReconnect(MqttEvClient *c) {
    int rc = mosquitto_reconnect_async(c->client.get());
    if (rc != MOSQ_ERR_SUCCESS) {
        dbgPrint(gMqttEv.log, DBG_ERR, "%s: %s Reconnected ERR - [%d] %s", __func__, c->name, rc,
                 mosquitto_strerror(rc));
        return -1;
    }
    return 0;
}

// The broker's address is known (numeric, or its name just resolved): the first attempt hands
// the library host, port and keep-alive, later ones reuse them.
void mqttEvConnectNow(MqttEvClient *c) {
    if (!c->hostSet) {
        c->hostSet = true;
        int rc = mosquitto_connect_async(c->client.get(), c->host, c->port, c->keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The library's reason: a TLS error is a CA, certificate, key or pass phrase fault.
            dbgPrint(gMqttEv.log, DBG_ERR, "%s: [%s] Unable to connect: %s", "mqttEvConnectStart",
                     c->name, mosquitto_strerror(rc));
            evloopTimeoutRegister(&c->reconnectTimer, 3, 0);
            return;
        }
    } else if (mqttEvReconnect(c) != 0) {
        dbgPrint(gMqttEv.log, DBG_ERR, "%s: Cannot connect ...", "mqttReconnectTimerHandler");
        evloopTimeoutRegister(&c->reconnectTimer, 1, 0);
        return;
    }
    mqttEvRegister(c);
}

constexpr int kLookupPollUs = 50000;

void mqttEvLookupFailed(MqttEvClient *c, const char *err) {
    dbgPrint(gMqttEv.log, DBG_ERR, "%s: [%s] cannot resolve %s: %s", "mqttEvConnect", c->name,
             c->host, err ? err : "?");
    evloopTimeoutRegister(&c->reconnectTimer, 1, 0);
}

// One connection attempt. With a host name the library would resolve it with a blocking call
// (for the resolver's whole timeout while the uplink is down), so the name is resolved in the
// background first and the attempt goes on from mqttEvLookupTimerHandler.
void mqttEvConnect(MqttEvClient *c) {
    if (c->lookup) {
        return; // an attempt is already waiting for the resolver
    }
    if (netLookupIsNumeric(c->host)) {
        mqttEvConnectNow(c);
        return;
    }
    const char *err = nullptr;
    c->lookup = netLookupStart(c->host, &err);
    if (!c->lookup) {
        mqttEvLookupFailed(c, err);
        return;
    }
    evloopTimeoutRegister(&c->lookupTimer, 0, kLookupPollUs);
}

void mqttEvLookupTimerHandler(void *context) {
    auto *c = static_cast<MqttEvClient *>(context);
    const char *err = nullptr;
    int rc = netLookupPoll(c->lookup, &err);
    if (rc > 0) {
        evloopTimeoutRegister(&c->lookupTimer, 0, kLookupPollUs);
        return;
    }
    if (rc < 0) {
        mqttEvLookupFailed(c, err); // before netLookupEnd: `err` may be the look-up's text
    }
    netLookupEnd(c->lookup);
    c->lookup = nullptr;
    if (rc == 0) {
        dbgPrint(gMqttEv.log, DBG_DEBUG, "%s: [%s] %s resolved", __func__, c->name, c->host);
        mqttEvConnectNow(c);
    }
}

void mqttReconnectTimerHandler(void *context) {
    mqttEvConnect(static_cast<MqttEvClient *>(context));
}

} // namespace

void mqttEvInit() {
    if (gMqttEv.initialised) {
        return;
    }
    gMqttEv.log = dbgModuleRegister("mqttEv");
    mosquitto_lib_init();
    gMqttEv.initialised = true;
    dbgPrint(gMqttEv.log, DBG_INFO, "mqttEvInit Done.");
}

void mqttEvRelease() {
    if (!gMqttEv.initialised) {
        return;
    }
    mosquitto_lib_cleanup();
    gMqttEv.initialised = false;
    dbgPrint(gMqttEv.log, DBG_INFO, "mqttEvRelease: library released");
}

void mqttEvClientInit(MqttEvClient *c, const char *name) {
    mqttEvInit();
    c->connected = 0;
    snprintfLen(c->name, sizeof c->name, "%s", name && *name ? name : "unknown");
    std::memset(&c->readEntry, 0, sizeof c->readEntry);
    std::memset(&c->writeEntry, 0, sizeof c->writeEntry);
    c->readEntry.descriptor = -1;
    c->writeEntry.descriptor = -1;
    snprintfLen(c->loopMiscTimerName, sizeof c->loopMiscTimerName, "%s:mqttLoopMiscTimer", c->name);
    snprintfLen(c->reconnectTimerName, sizeof c->reconnectTimerName, "%s:mqttReconnectTimer",
                c->name);
    evloopTimeoutInit(&c->loopMiscTimer, c->loopMiscTimerName, mqttLoopMiscTimerHandler, c);
    evloopTimeoutInit(&c->reconnectTimer, c->reconnectTimerName, mqttReconnectTimerHandler, c);
    snprintfLen(c->lookupTimerName, sizeof c->lookupTimerName, "%s:mqttLookupTimer", c->name);
    evloopTimeoutInit(&c->lookupTimer, c->lookupTimerName, mqttEvLookupTimerHandler, c);
    c->host[0] = '\0';
    c->hostSet = false;
    c->lookup = nullptr;
}

void mqttEvClientClose(MqttEvClient *c) {
    evloopTimeoutUnregister(&c->loopMiscTimer);
    evloopTimeoutUnregister(&c->reconnectTimer);
    evloopTimeoutUnregister(&c->lookupTimer);
    netLookupEnd(c->lookup);
    c->lookup = nullptr;
    evloopReadyUnregister(&c->readEntry);
    evloopReadyUnregister(&c->writeEntry);
    c->connected = 0;
    c->client.reset();
}

void mqttEvLogCB(mosquitto *, void *obj, int level, const char *text) {
    auto *c = static_cast<MqttEvClient *>(obj);
    int lvl = DBG_DUMP;
    switch (level) {
    case MOSQ_LOG_INFO:
    case MOSQ_LOG_NOTICE:
    case MOSQ_LOG_SUBSCRIBE:
    case MOSQ_LOG_UNSUBSCRIBE:
        lvl = DBG_INFO;
        break;
    case MOSQ_LOG_WARNING:
    case MOSQ_LOG_ERR:
        lvl = DBG_ERR;
        break;
    default:
        break;
    }
    dbgPrint(gMqttEv.log, lvl, "[%s] %s", c ? c->name : "unknown", text ? text : "");
}

int mqttEvConnectStart(MqttEvClient *c, const char *host, int port, int keepalive) {
    mosquitto_disconnect_callback_set(c->client.get(), mqttEvDisconnectCB);
    snprintfLen(c->host, sizeof c->host, "%s", host ? host : "");
    c->port = port;
    c->keepalive = keepalive;
    c->hostSet = false;
    mqttEvConnect(c);
    return 0;
}

void mqttEvConnectedCB(MqttEvClient *c, int success) {
    if (!success) {
        evloopTimeoutRegister(&c->reconnectTimer, 1, 0);
        return;
    }
    c->connected = 1;
    evloopTimeoutUnregister(&c->reconnectTimer);
    dbgPrint(gMqttEv.log, DBG_DUMP, "%s : %s LoopMiscTimer Start", __func__, c->name);
    evloopTimeoutRegister(&c->loopMiscTimer, 1, 0);
}

void mqttEvDisconnectCB(mosquitto *, void *obj, int reason) {
    auto *c = static_cast<MqttEvClient *>(obj);
    c->connected = 0;
    dbgPrint(gMqttEv.log, DBG_ERR, "%s : MqttClient %s Disconnected : [%d]", __func__, c->name,
             reason);
    evloopTimeoutUnregister(&c->loopMiscTimer);
    evloopReadyUnregister(&c->readEntry);
    evloopReadyUnregister(&c->writeEntry);
    evloopTimeoutRegister(&c->reconnectTimer, 1, 0);
}

int mqttEvPublish(MqttEvClient *c, int *mid, const char *topic, int payloadLen, const void *payload,
                  int qos, bool retain) {
    dbgPrint(gMqttEv.log, DBG_DEBUG, "%s : [%s] publish", __func__, c->name);
    if (!c->connected) {
        return -1;
    }
    int rc = mosquitto_publish(c->client.get(), mid, topic, payloadLen, payload, qos, retain);
    mqttEvWantWrite(c);
    return rc;
}

int mqttEvSubscribe(MqttEvClient *c, int *mid, const char *pattern, int qos) {
    int rc = mosquitto_subscribe(c->client.get(), mid, pattern, qos);
    dbgPrint(gMqttEv.log, DBG_INFO, "%s subscribe %s - QOS %d", c->name, pattern, qos);
    mqttEvWantWrite(c);
    return rc;
}

int mqttEvLocalAddrGet(MqttEvClient *c, char *out, int outSize) {
    int fd = c->client ? mosquitto_socket(c->client.get()) : -1;
    if (fd < 0 || !out || outSize <= 0) {
        return 1;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET ||
        !inet_ntop(AF_INET, &addr.sin_addr, out, static_cast<socklen_t>(outSize))) {
        return 1;
    }
    return 0;
}

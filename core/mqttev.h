// MQTT client adapter: drives a libmosquitto client from the event loop, with no library
// thread. The owner creates the client and installs its own connect and message callbacks;
// the adapter watches the socket, runs housekeeping every second and reconnects after a loss.
#pragma once

#include "core/evloop.h"

#include <memory>
#include <mosquitto.h>

struct MosquittoDeleter {
    void operator()(mosquitto *m) const { mosquitto_destroy(m); }
};
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoDeleter>;

enum { MQTTEV_NAME_LEN = 64, MQTTEV_HOST_LEN = 256 };

struct NetLookup;

// One per client, embedded in the owner's state. The owner stores the result of mosquitto_new
// in `client` and sets the record as the client's user data.
struct MqttEvClient {
    MosquittoPtr client;
    char name[MQTTEV_NAME_LEN]; // "unknown" when none was given
    EvloopReady readEntry;
    EvloopReady writeEntry;
    EvloopTimeout reconnectTimer;
    EvloopTimeout loopMiscTimer;
    char reconnectTimerName[MQTTEV_NAME_LEN + 24];
    char loopMiscTimerName[MQTTEV_NAME_LEN + 24];
    int connected; // publishing is refused while clear
    // The broker as given to mqttEvConnectStart. A host name is resolved in the background
    // before each connection attempt: the library's own look-up blocks.
    char host[MQTTEV_HOST_LEN];
    int port;
    int keepalive;
    bool hostSet;      // the library holds host, port and keep-alive (reconnects reuse them)
    NetLookup *lookup; // the broker's name being resolved, or null
    EvloopTimeout lookupTimer; // asks the resolver for its answer while `lookup` runs
    char lookupTimerName[MQTTEV_NAME_LEN + 24];
};

// Once per process: log module "mqttEv" and mosquitto_lib_init. Later calls do nothing.
void mqttEvInit();
// mosquitto_lib_cleanup, once after mqttEvInit, when every client is closed (the worker's last
// teardown step, whichever modules ran). Later calls do nothing until the next mqttEvInit.
void mqttEvRelease();
// Clears the record's state, copies the name (null: "unknown") and prepares both timers.
void mqttEvClientInit(MqttEvClient *c, const char *name);
// Teardown: stops timers, unregisters both socket entries and destroys the client.
void mqttEvClientClose(MqttEvClient *c);
// libmosquitto log callback; `obj` is the client's user data (the record, or null).
void mqttEvLogCB(mosquitto *mosq, void *obj, int level, const char *text);
// Starts an asynchronous connect. A host name is first resolved without blocking the loop and
// then handed to the library as given (so TLS checks the certificate against it); a name that
// does not resolve is tried again 1 s after the resolver gives up. A start that fails at once
// is retried 3 s later. Returns 0.
int mqttEvConnectStart(MqttEvClient *c, const char *host, int port, int keepalive);
// Called from the owner's connect callback: success non-zero when the broker accepted.
void mqttEvConnectedCB(MqttEvClient *c, int success);
// Library disconnect callback; the record is the user data. Arms a reconnect 1 s later.
void mqttEvDisconnectCB(mosquitto *mosq, void *obj, int reason);
// -1 while not connected (nothing sent or queued); otherwise mosquitto_publish's result.
int mqttEvPublish(MqttEvClient *c, int *mid, const char *topic, int payloadLen, const void *payload,
                  int qos, bool retain);
// mosquitto_subscribe's result; owners subscribe from their connect callbacks.
int mqttEvSubscribe(MqttEvClient *c, int *mid, const char *pattern, int qos);
// Dotted IPv4 address of the client's socket: 0, or 1 without a socket or address.
int mqttEvLocalAddrGet(MqttEvClient *c, char *out, int outSize);

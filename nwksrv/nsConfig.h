// Network server start-up from the configuration document: the region and network-wide
// LoRaWAN values, channels, applications and devices, restored sessions, the MAC layer and
// the two event listeners.
#pragma once

#include "nwksrv/nwksrv.h"

struct json_object;

// Once per process (a second call returns at once): reads the document held by the daemon
// and, when the server is enabled, restores stored sessions and registers the listeners of
// gateway-bridge event 2 and application-server event 1. Failures are logged; the daemon
// keeps running.
void nwkSrvInit();
// Stops the motes' timers (daemon teardown).
void nwkSrvTeardown();

// The reading steps of nwkSrvInit on a "quenwick"-bearing document (nsConfigRead.cpp).
// Returns 1 when the server is enabled (it then runs with whatever was read before a later
// failure), else 0: also when the "lorawan" section or its region is missing or unknown.
int nsConfigInit(json_object *document);
// Whether the network server runs.
bool nsEnabled();
// The default application topic templates of "mqtt_topic" (0 uplink, 1 downlink, 2 join,
// 3 status, 4 ack); empty when not configured.
const char *nsDefaultTopic(int which);

// Forgets what start-up read (tests and the fuzz target): applications and motes are
// unregistered (and freed), the region and network-wide values reset.
void nsConfigReset();

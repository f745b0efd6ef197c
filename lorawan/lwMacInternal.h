// Inside the MAC layer: its state record and shared helpers.
#pragma once

#include "lorawan/lwMac.h"

struct DbgModule;

struct LwMacState {
    LwNetSettings settings;
    LwClock clock;
};

extern LwMacState gLwMac;

DbgModule *lwMacLog(); // "lorawan"
// Logs bytes as "<tag>: xx xx ..." at level 2 when the "lorawan" level is 2 or more.
void lwMacDump(const char *tag, const uint8_t *bytes, size_t length);

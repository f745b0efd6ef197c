// Inside the MAC layer: its state record and shared helpers.
#pragma once

#include "lorawan/lwMac.h"

struct DbgModule;
struct DownlinkTxRequest;
struct TxSlotConfig;
struct UplinkRadioInfo;

struct LwMacState {
    LwNetSettings settings;
    LwClock clock;
    LwHooks hooks;
};

extern LwMacState gLwMac;

DbgModule *lwMacLog(); // "lorawan"
// Logs bytes as "<tag>: xx xx ..." at level 2 when the "lorawan" level is 2 or more.
void lwMacDump(const char *tag, const uint8_t *bytes, size_t length);

// Fills the radio part of a downlink request: the slot's frequency, timing and modulation,
// the uplink's RF chain, the configured power and the gateway that heard the device best.
void lwTxRequestRadioFill(DownlinkTxRequest *request, const TxSlotConfig *slot,
                          const UplinkRadioInfo *uplink, uint64_t gatewayEui);

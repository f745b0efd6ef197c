// Inside the network server's uplink path: its state and shared helpers.
#pragma once

#include "nwksrv/nsInternal.h"

struct NsUplinkState {
    NsDataDownFn dataDown; // downlink step; null: none yet
};

extern NsUplinkState gNsUplink;

// SNR x 12 + RSSI, truncated toward zero (bounded for wild gateway values).
int32_t nsSignalQuality(const UplinkFrameRecord *frame);
bool nsKeyIsZero(const std::array<uint8_t, 16> &key);

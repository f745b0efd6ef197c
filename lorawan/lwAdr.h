// Adaptive data rate and the receive-window parameters of a device: the network walks each
// device's data rate and transmit power with LinkADRReq and keeps its RX1 offset and RX2
// settings equal to the network's with RXParamSetupReq. Also the MAC layer's start-up.
#pragma once

#include "lorawan/lwMac.h"

#include <cstdint>

// Demodulation floor (dB) of a LoRa spreading-factor code; 0 for any other code.
float lwDemodFloor(uint32_t datarate);

// ADR decision after an uplink at DR index `dr` with the given modulation, bandwidth and
// datarate codes: queues one LinkADRReq per valid channel-mask block when the data rate, the
// power or the channel plan is to change. Returns the number of commands queued.
int lwADR(Mote *mote, int dr, uint8_t modulation, uint8_t bandwidth, uint32_t datarate);

// Fixed grids: while the device's channel mask differs from the band's (and the device has
// not refused it), queues one contiguous block of LinkADRReq carrying the band's mask at the
// device's current data rate and power, with or without ADR. Returns the commands queued.
int lwMaskSync(Mote *mote);

// Queues an RXParamSetupReq when the device's RX1 offset, RX2 data rate or RX2 frequency
// differ from the network's, and records the values as pending. 1 when queued, else 0.
int lwRxParamSetup(Mote *mote);

// Once per process: opens the "lorawan" log module, restores the network-address counter from
// the session store and logs the network's receive-window settings. Later calls do nothing.
void lorawanInit();

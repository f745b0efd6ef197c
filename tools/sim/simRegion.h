// The simulator's own transcription of the LoRaWAN Regional Parameters (1.0.2rB; RU864 from
// 1.0.3revA): what a device of each band plan sends on, which MAC requests it takes, and in
// which window (frequency, data rate) it listens. Written from the standard's tables, never
// from the network server's region code, so that the two check each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct SimPlan;
struct SimDevice;
struct SimTxpk;

// A device's radio state under a plan (plan null: the simulator's original EU868 device).
struct SimDeviceRadio {
    const SimPlan *plan = nullptr;
    std::array<uint32_t, 16> chFreq{}; // channel lists: 0 = undefined
    std::array<uint8_t, 16> chRange{}; // DR range: min low nibble, max high nibble
    std::array<uint16_t, 6> mask{};    // enabled channels (channel lists: block 0)
    uint32_t rx2Freq = 0;
    uint8_t upDwell = 0, downDwell = 0;
    uint8_t power = 0;
    uint32_t txFreq = 0; // last transmission
    int txDr = 0;
    int dataDownlinks = 0;     // data downlinks received (the first brings the gateway's mask)
    uint64_t unheardEarly = 0; // uplinks on a channel no gateway hears, before that
    uint64_t macErrors = 0;    // requests the plan's devices do not know
};

// A gateway channel of the plan, as the written document's "channels" carries it.
struct SimGwChannel {
    uint32_t freq;
    bool multi; // LORA_MULTI, else LORA_STD
    int bwHz;
    int sf;
};

// The plan by name ("US915", ...), or null.
const SimPlan *simPlanFind(const std::string &name);
const char *simPlanName(const SimPlan *plan);
std::vector<SimGwChannel> simPlanGatewayChannels(const SimPlan *plan);

// Writes the plan into the document's "lorawan" object: "region", the gateway's "channels",
// and no receive-window keys of another plan.
struct json_object;
void simRegionConfig(json_object *lw, const SimPlan *plan);

// Device defaults of the plan (channels, mask, RX2, dwell, first data rate).
void simRegionDeviceInit(SimDevice *d, const SimPlan *plan);
// Join accept taken: the plan's defaults again, then the CFList (null when the accept has
// none). -1 when the plan refuses it (a CFList on a fixed grid).
int simRegionJoinAccept(SimDevice *d, const uint8_t *cfList);
// Picks the next transmission's channel and data rate (the lowest rate at or above the
// device's that carries a frame of `frameSize` bytes). 0, or -1 when nothing carries it.
int simRegionUplink(SimDevice *d, std::mt19937 &rng, size_t frameSize, uint32_t *freq, int *sf,
                    int *bwKHz);
// transmit's part under --region: picks channel and rate into the rxpk values; false when no
// gateway hears it (counted; on a fixed grid an error once the device had a data downlink).
struct SimRun;
bool simRegionTransmit(SimRun *run, SimDevice *d, size_t frameSize, uint32_t *freq, int *sf,
                       int *bwKHz);
// Whether a gateway of the plan hears this channel at this rate.
bool simRegionHeard(const SimPlan *plan, uint32_t freq, int dr);
// One network request at p (MAC requests the plan handles: LinkADRReq blocks, RXParamSetupReq,
// NewChannelReq, TxParamSetupReq); answers go to the next uplink. Returns the bytes used, 0
// when the request is not one of these. Requests the plan's devices do not know (NewChannelReq
// on a fixed grid, TxParamSetupReq outside AS923/AU915) count in radio.macErrors.
size_t simRegionMac(SimDevice *d, const uint8_t *p, size_t len);
// The window a downlink must hit: RX1 or RX2 of the last uplink or join request as `gateway`
// heard it, RX2 for a class C downlink sent at once. True when frequency and "datr" match.
bool simRegionDownOk(SimDevice *d, int gateway, const SimTxpk &t, bool join);

// For tests: RX1 data rate after an uplink at `dr` with `offset` (-1: none), RX1 frequency
// after an uplink on `freq` (0: none), and the "datr" text of a data rate ("" : none).
int simRegionRx1Dr(const SimPlan *plan, int dr, int offset, bool downDwell);
uint32_t simRegionRx1Freq(const SimPlan *plan, uint32_t freq);
std::string simRegionDatr(const SimPlan *plan, int dr);

// LoRaWAN MAC layer on a device record: the downlink MAC command queue, the parser of uplink
// MAC commands and the request generators, uplink frame-counter and DevNonce checks, the data
// downlink and join accept builders, and the network-wide LoRaWAN settings they follow.
// Everything runs on the event-loop thread.
#pragma once

#include "records/gwRecords.h"
#include "records/moteRecords.h"
#include "region/region.h"

#include <cstddef>
#include <cstdint>

// Network-wide LoRaWAN values, one set per process; filled at start-up from the region's
// defaults and the configuration, read by the MAC layer and the network server.
struct LwNetSettings {
    RegionNetSettings region; // RECEIVE_DELAY1 (µs), Rx1DrOffset, Rx2 frequency/DR, dwell, EIRP
    uint8_t adrEnable;
    int16_t adrMarginDb;
    int8_t drMax;
    int8_t drMin;
    uint8_t networkId;
    uint8_t dlPwr; // dBm
    uint8_t disableFcntCheck;
    uint32_t statusInterval; // seconds between DevStatusReqs; 0 = never
};

LwNetSettings *lwNetSettings();

// What the MAC layer needs from the layers above it, handed over by the network server at
// start-up. A null member does nothing (tests that run the MAC layer alone).
struct LwHooks {
    // Writes the device's session after a MAC answer changed it; logs its own failure.
    void (*storeMote)(Mote *mote);
    // Restores the network-address counter from the stored sessions; returns the counter.
    uint32_t (*restoreNwkAddr)();
};
void lwHooksSet(const LwHooks *hooks);

// Wall clock of the MAC layer in microseconds since the epoch; tests replace it. Null restores
// gettimeofday.
using LwClock = int64_t (*)();
void lwClockSet(LwClock clock);
int64_t lwNowUs();

constexpr uint32_t LW_FCNT_MAX_GAP = 16384;
constexpr uint32_t LW_DEVNONCE_WINDOW = 600; // seconds
constexpr size_t LW_DEVNONCE_HISTORY = 20;
constexpr size_t LW_MAC_LIST_MAX = 256; // MAC commands taken for one downlink
constexpr uint32_t LW_GPS_EPOCH_UNIX = 315964800;
constexpr uint32_t LW_GPS_LEAP_SECONDS = 18; // GPS - UTC since 2017

// LoRaWAN 1.0.2 §5 command identifiers handled.
enum LwMacCid : uint8_t {
    LW_MAC_LINK_CHECK = 2,
    LW_MAC_LINK_ADR = 3,
    LW_MAC_RX_PARAM_SETUP = 5,
    LW_MAC_DEV_STATUS = 6,
    LW_MAC_NEW_CHANNEL = 7,
    LW_MAC_RX_TIMING_SETUP = 8,
    LW_MAC_TX_PARAM_SETUP = 9,
    LW_MAC_DEVICE_TIME = 13,
};

// ---- MAC command queue (a ring of whole commands, 7 usable slots) ----

// Queues one command (CID and payload, 1..7 bytes). Returns the length queued, or 0 when the
// ring is full or the length is out of range (logged).
int lwEnqueueMacCmd(Mote *mote, uint8_t length, const uint8_t *bytes);
// Moves whole commands in order into out while *total stays at most LW_MAC_LIST_MAX; out must
// hold LW_MAC_LIST_MAX bytes. *total is the running length (in and out).
void lwDequeueMacCmds(Mote *mote, uint8_t *out, size_t *total);
// Bytes queued; 0 = empty.
uint16_t lwMacQueueBytes(const Mote *mote);
// Whether a command with this CID waits in the ring.
bool lwMacQueued(const Mote *mote, uint8_t cid);

// Parses the plain uplink MAC commands of the frame (answers and device requests). Stops at
// an unknown CID or at a command whose payload runs past `length`; commands before it have
// taken effect.
void lwParseMacCmd(const UplinkFrameRecord *frame, Mote *mote, const uint8_t *bytes, size_t length);

// Request generators of the downlink step; each queues at most one command.
void lwDevStatusReqCheck(Mote *mote);
void lwRxTimingSetupCheck(Mote *mote);

// ADR starting point: SNR history -30 dB x 3, the plan's default DR and TX power.
void lwAdrReset(Mote *mote);

// ---- frame counters and DevNonces ----

// Reconstructs the frame's full 32-bit FCnt into *fullFcnt (also when refused). 0 accepted
// (gap at most LW_FCNT_MAX_GAP, a repeat included), -1 refused.
int lwCheckFcnt(const Mote *mote, const UplinkFrameRecord *frame, uint32_t *fullFcnt);
// 0 accepted (and remembered), -1 when the DevNonce was seen less than 600 s ago.
int lwCheckDevnonce(Mote *mote, uint16_t devnonce);
// Frees the mote's DevNonce history.
void lwDevnonceClear(Mote *mote);

// After a join: RX delay, RX1 DR offset and RX2 DR from the network-wide values.
void lwJoinSetRxParams(Mote *mote);

// ---- downlinks ----

// Application downlink queue of a mote (requests owned by the queue, safe_malloc'd).
// Payload size of the first request, 0 when the queue is empty.
uint16_t nsAppDownlinkHeadSize(const Mote *mote);
// Unlinks and returns the first request (the caller frees it), or null.
AppDownlinkRequest *nsAppDownlinkPop(Mote *mote);
// Appends a request the queue takes ownership of.
void nsAppDownlinkAppend(Mote *mote, AppDownlinkRequest *request);
// Frees every queued request.
void nsAppDownlinkClear(Mote *mote);

// Builds the data downlink for the slot into `request` (zeroed by the caller): queued MAC
// commands in FOpts or on FPort 0, the first application downlink that fits, FCtrl, MIC and
// the radio fields. 1 when a downlink was built, 0 when there is nothing to send.
// fcnt_down is not advanced.
int lwDataDownComplete(Mote *mote, DownlinkTxRequest *request, const TxSlotConfig *slot,
                       const UplinkRadioInfo *uplink);
// Builds the protected join accept into `request` for the slot, sets the mote's session keys
// and the RX parameters the accept announces. 0, or -1 (logged, nothing built).
int lwJoinAccept(uint16_t devnonce, Mote *mote, DownlinkTxRequest *request,
                 const TxSlotConfig *slot, const UplinkRadioInfo *uplink);

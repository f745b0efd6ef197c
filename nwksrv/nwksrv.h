// Network server: the device, application and gateway registries, the DevEUI and DevAddr
// indexes, the network-address counter and the server's statistics. Everything here runs on
// the event-loop thread; records live until the process ends.
#pragma once

#include "core/evloop.h"
#include "records/gwRecords.h"
#include "records/moteRecords.h"
#include "region/region.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct Event;
struct NsProvisionRecord;

// ---- motes ----

// Sets a zeroed mote up: no address, default radio state and channel plan, empty queues,
// named timers, 32-bit counters with checking on.
void nsMoteInit(Mote *mote);
// Registers the mote in the DevEUI index and counts it.
void nsMoteAdd(Mote *mote);
// Enters the mote in the DevAddr index under its current dev_addr. A mote already indexed
// is moved to the bucket of its new address.
void nsMoteIndexByAddr(Mote *mote);
Mote *nsMoteFindByEui(uint64_t eui);
Mote *nsMoteFindByAddr(uint32_t addr);
// Empties both indexes (start-up, tests); the motes themselves are not freed.
void nsMoteIndexClear();
// A copy of a device name in the name pool, packed without per-name overhead (a name inside
// each mote would take 128 bytes of every one); "" for a null or empty name. The copy lives
// until nsMoteNamesClear, which is only for when no mote points into the pool any more.
const char *nsMoteNameIntern(const char *name);
void nsMoteNamesClear();

// Network-address counter: the last address handed out (low 25 bits).
uint32_t nsNwkAddrCounterGet();
void nsNwkAddrCounterSet(uint32_t counter);
// A stored DevAddr: raises the counter to its low 25 bits; never lowers it.
void lwNwkAddrObserve(uint32_t addr);

// ---- applications ----

// Puts the application at the head of the list (newest first).
void nsAppAdd(Application *app);
Application *nsAppFindByEui(uint64_t eui);
Application *nsAppFindById(uint16_t id);
// Empties the list (start-up, tests); the records are not freed.
void nsAppListClear();

// ---- statistics ----

NsStatistics *nsStatistics();
// Slot width of every rate history, seconds; 0 is refused (the width stays).
void nsStatIntervalSet(uint32_t seconds);
uint32_t nsStatIntervalGet();
// Adds n to the current slot (advancing and clearing slots as time passed); returns the
// slot's previous value. Counters saturate at 65535.
uint16_t nsRateHistoryAdd(RateHistory *history, uint16_t n);
uint16_t nsRateHistoryAddAt(RateHistory *history, uint16_t n, uint32_t now);

// Handlers of the per-mote timers (uplink gather window, application-downlink window, tx
// fallback), given to every mote by nsMoteInit with the mote as context. Set once by the
// network server's start-up, before motes are built.
void nsMoteTimerHandlersSet(EvloopCallback gather, EvloopCallback appGather,
                            EvloopCallback txFallback);

// ---- uplinks ----

constexpr uint32_t NS_GATHER_WINDOW_US = 200000; // copies of one transmission are gathered
constexpr size_t NS_COPIES_MAX = 32;             // copies kept per transmission

// One gathered copy of an uplink: the record as received and its reconstructed 32-bit FCnt.
// A mote's best_frame points at the `frame` of one of its copies.
struct NsFrameCopy {
    UplinkFrameRecord frame; // first: best_frame converts back to its copy
    uint32_t fullFcnt;
    NsFrameCopy *next; // older copy
};

// The copy holding a mote's best_frame.
inline NsFrameCopy *nsFrameCopyOf(UplinkFrameRecord *frame) {
    return reinterpret_cast<NsFrameCopy *>(frame);
}

// Network-server start-up: installs the gather and application-downlink window handlers
// (keeping the tx fallback handler set before) and registers nsEventUplinkRcvCB for gateway
// bridge event 2. Call before motes are built.
void nsUplinkInstall();
// The downlink step run when the application-downlink window closes and for a retransmitted
// uplink; null (the default) only releases the gathered copies after storing the mote.
using NsDataDownFn = void (*)(Mote *mote);
void nsDataDownStepSet(NsDataDownFn step);

// Listener of gateway bridge event 2 (UplinkFrameRecord): checks, authenticates and gathers.
void nsEventUplinkRcvCB(Event *event);
// Gathering steps, checks done. Data: 0 gathered, -1 dropped. Join: 0 when the MIC is good
// (and the AppKey set), -1 otherwise (counted in join_reject).
int nsDeduplicateFrame(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt);
int nsDeduplicateJoinFrame(Mote *mote, const UplinkFrameRecord *frame);
// A join request whose DevEUI no mote has: automatic addition to an application that allows
// it. The added mote, or null when the device stays unknown.
Mote *nsParseJoinReq(const UplinkFrameRecord *frame);
// Window handlers; context is the mote.
void nsDeduplicateFrameTimerHandler(void *context);
void nsDeduplicateJoinFrameTimerHandler(void *context);
void nsAppDownlinkWindowHandler(void *context);
// Radio parameters of a received frame as the mote's last-uplink record.
UplinkRadioInfo nsRecordUplinkInfo(const UplinkFrameRecord *frame);
// Hands the frame's MAC commands (FOpts, or the decrypted FPort 0 payload) to lwParseMacCmd.
void nsParseMacCommand(Mote *mote, const UplinkFrameRecord *frame, uint32_t fullFcnt);
// Raises an AppUplinkRecord for a payload, an ACK or (join = 1) a completed join.
void nsForwardAppPayload(Mote *mote, const UplinkFrameRecord *frame, int8_t dr, uint8_t join);
// Frees the gathered copies: best frame cleared, best quality INT32_MIN.
void nsReleaseCopies(Mote *mote);
// Teardown of a mote's uplink state: stops its timers, frees copies, DevNonce history and
// queued application downlinks.
void nsMoteUplinkRelease(Mote *mote);

// ---- device records in UCI (package "quenwick") ----

// Writes the device's "device" section and lists it in its application's "app" section; the
// package stays loaded (and locked) until uciDeviceCommit. 0, or -1 (logged) when the package
// cannot be loaded or the application has no section (nothing written).
int uciDeviceAdd(const NsProvisionRecord *record);
// Saves the package and releases it. 0, or -1 (logged).
int uciDeviceCommit();
// Start-up purge test of the session store (DbEuiKnown form): a stored row is kept when the
// device is registered or has a "device" section in the given "quenwick" package (may be
// null), so that devices added at run time keep their sessions.
bool nsStoredDeviceKnown(uint64_t eui, void *uciPackage);

// Network server, downlink side: the downlink step after each data uplink, class A (RX1) and
// class C (RX2 parameters, immediate) scheduling, the hand-off of built downlinks to the
// gateway bridge, the application-downlink queue intake and the tx fallback timer.
#pragma once

#include "nwksrv/nwksrv.h"

struct DownlinkTxRequest;
struct Event;

constexpr uint32_t NS_APP_DOWNLINK_QUEUE_MAX = 129; // requests waiting per mote
constexpr int NS_TX_FALLBACK_SEC = 2;               // a handed-over downlink blocks the mote

// The downlink step after an uplink: MAC requests the device needs (TxParamSetup,
// RXParamSetup, RXTimingSetup, channel sync), ADR or DR follow, DevStatusReq, the RX1 answer,
// then the mote is stored.
void nsProcessDataDown(Mote *mote);
// Builds and sends a downlink in the RX1 slot of the last uplink, when there is something to
// say.
void nsMoteSheduleClassATx(Mote *mote);
// Builds and sends a downlink at once in the RX2 parameters (class C) and stores the mote.
void nsMoteSheduleClassCTx(Mote *mote);
// Hands a built downlink to the gateway bridge: counts it, arms the fallback timer and
// advances fcnt_down (within 16 bits for a 16-bit mote).
void nsSendDownlink(Mote *mote, const DownlinkTxRequest *request);
// Listener of application-server event 1 (AppDownlinkRequest): queues a copy on the mote
// (at most NS_APP_DOWNLINK_QUEUE_MAX) and serves class C devices.
void nsEventAppDownlinkRcvCB(Event *event);
// Handler of the "shedule tx fallback timer"; context is the mote.
void nsMoteTxFallback(void *context);

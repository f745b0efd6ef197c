// Module event dispatcher: modules raise events by copying a record into a queue; listeners
// run later from a zero-delay timer on the same thread, in registration order.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    mdModuleID_GwBridge = 1,
    mdModuleID_NwkSrv = 3,
    mdModuleID_AppSrv = 4,
    mdModuleID_MaxNum = 6,
};

enum {
    mdEventPriority_High = 0,
    mdEventPriority_Normal = 1,
    mdEventPriority_MaxNum = 2,
};

// The event catalogue: the contract between the subsystems.
enum {
    gwBridgeEvent_FrameRcv = 0,  // GatewayDatagram, heard by the bridge itself
    gwBridgeEvent_UplinkRcv = 2, // UplinkFrameRecord, heard by the network server
    gwBridgeEvent_Num = 3,
};
enum {
    nwkSrvEvent_AppUplink = 0, // AppUplinkRecord, heard by the application server
    nwkSrvEvent_Downlink = 1,  // DownlinkTxRequest, heard by the gateway bridge
    nwkSrvEvent_Num = 2,
};
enum {
    appSrvEvent_Downlink = 1, // AppDownlinkRequest, heard by the network server
    appSrvEvent_Num = 2,
};
enum { mdModule5Event_Num = 1 };

struct Event {
    Event *next;
    int EventID;
    int ModuleID; // the raising module
    size_t DataLen;
    void *Data; // private copy of the raiser's record; null when none was given
};

// Listeners must not keep pointers into the event: it is freed after the last listener returns.
using EventCB = void (*)(Event *event);
using ListenInitCB = void (*)();

int mdEventTableRegister(int ModuleID, int EventNum);
int mdListenTableRegister(int ModuleID, int EventID, EventCB cb);
// Copies `len` bytes of `data` into a queued event. -1 (nothing queued) when the module has no
// table, the ID is out of range or nobody listens.
int mdCreateEvent(int ModuleID, int Priority, int EventID, const void *data, size_t len);
// One dispatch cycle; non-zero when events remain queued.
int mdEventDispatch();
void mdListenInitCBRegister(int ModuleID, ListenInitCB cb);
void mdListenInitRun();

// Number of events queued at a priority (inspection for tests and statistics).
int mdQueueLength(int Priority);
// Drops every table, listener and queued event (test isolation only).
void mdTestReset();

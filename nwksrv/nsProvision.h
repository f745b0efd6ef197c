// Device changes made from the control interface: frame-counter reset and batch provisioning.
// Both write the device to the session store.
#pragma once

#include "nwksrv/nwksrv.h"

#include <array>
#include <cstdint>

// One device of a provisioning request.
struct NsProvisionRecord {
    uint32_t dev_addr;
    uint16_t app_id;
    uint64_t dev_eui;
    uint8_t otaa; // 1: over-the-air activation, 0: ABP
    std::array<uint8_t, 16> app_key;
    std::array<uint8_t, 16> nwks_key;
    std::array<uint8_t, 16> apps_key;
    uint32_t Class;      // MoteClass
    uint8_t own_app_key; // OTAA: app_key is the device's own, not its application's
};

// Sets both frame counters of the device to 0 and stores it. 0, or -1 when the DevEUI is
// unknown or the store refused the row.
int nsMoteResetFcnt(uint64_t eui);
// Builds, registers and (ABP) stores a device. Null when the application is unknown, the
// DevEUI is taken, or (ABP) the DevAddr is missing or taken. The mote is never freed.
Mote *nsMoteAddProvisioned(const NsProvisionRecord *record);

// ---- batch provisioning (a JSON request from the control socket) ----

struct json_object; // json-c

// Reply "status" values.
enum NsBatchStatus {
    NS_BATCH_OK = 0,      // done (or "id" names another operation: nothing done)
    NS_BATCH_NO_ID = 1,   // "id" missing
    NS_BATCH_MISSING = 2, // "data" or a required parameter missing; nothing done
    NS_BATCH_REFUSED = 3, // a value or a device refused ("error", maybe "devEUI"); nothing done
    // UCI missing, busy or not saved, or another batch running ("error"); nothing done
    NS_BATCH_UCI_FAIL = 4,
};
constexpr uint32_t NS_BATCH_COUNT_MAX_DEFAULT = 1000;

// Most devices one request may create (0 allows only count 0).
void nsBatchCountMaxSet(uint32_t max);
uint32_t nsBatchCountMaxGet();

// Devices created per loop pass, and the time after which a slice ends early.
constexpr int NS_BATCH_SLICE = 50;
constexpr int64_t NS_BATCH_SLICE_US = 10000;

using NsBatchDoneCB = void (*)(void *context, json_object *reply);
enum NsBatchStart {
    NS_BATCH_ANSWERED = 0, // *reply is the answer
    NS_BATCH_UCI_WAIT = 1, // UCI locked by another writer: nothing done, try again later
    NS_BATCH_SLICED = 2,   // devices being created; `done` gets the reply from a later pass
};
// One request: every value and every device is checked first, then UCI is written and saved
// (all or nothing, in this pass), then the devices are created in the running server, one slice
// per loop pass, and `done(context, reply)` is called after the last slice (it owns the reply).
// One batch at a time: a request meanwhile is answered "status" 4. `mayWait` allows
// NS_BATCH_UCI_WAIT instead of a "UCI busy" answer (the loop is never blocked on the lock).
int NsBatchAddDeviceStart(json_object *request, bool mayWait, NsBatchDoneCB done, void *context,
                          json_object **reply);
// The client of the running batch is gone: the slices go on, the result is only logged.
void nsBatchDetach(void *context);
// Daemon teardown: stops the slices (the devices left are in UCI: they start with the next run).
void nsBatchTeardown();
// The running batch will create this DevEUI or (ABP) address in a later slice.
bool nsBatchHoldsEui(uint64_t eui);
bool nsBatchHoldsAddr(uint32_t addr);
// The whole request at once (no UCI wait, every slice in this call): tests and fuzzing.
json_object *NsBatchAddDevice(json_object *request);

// UCI side of a batch (nsUci.cpp). Loads and locks package "quenwick" without waiting: 0, or -1
// (*busy = 1 when another writer holds the lock; logged otherwise).
int uciDeviceOpen(int *busy);
// The application's "app" section in the open package: -1 when there is none; 1 with *key set
// when the generator would give its devices the application's "app_key"; 0 otherwise.
int uciAppKeyGet(uint16_t appId, std::array<uint8_t, 16> *key);
// Unloads the open package without saving (the file stays as it was).
void uciDeviceAbandon();

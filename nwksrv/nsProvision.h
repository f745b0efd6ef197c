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
    uint32_t Class; // MoteClass
};

// Sets both frame counters of the device to 0 and stores it. 0, or -1 when the DevEUI is
// unknown or the store refused the row.
int nsMoteResetFcnt(uint64_t eui);
// Builds, registers and (ABP) stores a device. Null when the application is unknown, the
// DevEUI is taken, or (ABP) the DevAddr is missing or taken. The mote is never freed.
Mote *nsMoteAddProvisioned(const NsProvisionRecord *record);

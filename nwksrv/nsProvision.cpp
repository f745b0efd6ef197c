// Frame-counter reset and batch provisioning of devices, each written to the session store.
#include "nwksrv/nsProvision.h"

#include "core/dbg.h"
#include "nwksrv/nsInternal.h"
#include "store/store.h"

#include <cstring>

int nsMoteResetFcnt(uint64_t eui) {
    Mote *m = nsMoteFindByEui(eui);
    if (!m) {
        dbgPrint(nsLog(), DBG_INFO, "%s: unknown device %016llx", "nsMoteResetFcnt",
                 (unsigned long long)eui);
        return -1;
    }
    m->fcnt_down = 0;
    m->fcnt_up = 0;
    return dbUpdateMoteEntry(m);
}

Mote *nsMoteAddProvisioned(const NsProvisionRecord *record) {
    if (!record) {
        return nullptr;
    }
    Application *app = nsAppFindById(record->app_id);
    if (!app) {
        dbgPrint(nsLog(), DBG_INFO, "%s: no application %u", "nsMoteAddProvisioned",
                 (unsigned)record->app_id);
        return nullptr;
    }
    // A second mote with the same DevEUI would shadow the first in the index and its row
    // could never be written: refused for ABP as for OTAA.
    if (nsMoteFindByEui(record->dev_eui)) {
        dbgPrint(nsLog(), DBG_INFO, "%s: device %016llx exists", "nsMoteAddProvisioned",
                 (unsigned long long)record->dev_eui);
        return nullptr;
    }
    bool abp = !record->otaa;
    if (abp) {
        if ((record->dev_addr & NS_DEVADDR_NONE) == NS_DEVADDR_NONE ||
            nsMoteFindByAddr(record->dev_addr)) {
            dbgPrint(nsLog(), DBG_INFO, "%s: address %08x missing or taken", "nsMoteAddProvisioned",
                     (unsigned)record->dev_addr);
            return nullptr;
        }
    }
    Mote *m = static_cast<Mote *>(safe_malloc(sizeof(Mote)));
    std::memset(static_cast<void *>(m), 0, sizeof(Mote));
    m->application = app;
    m->Class = record->Class;
    nsMoteInit(m);
    m->activation = abp ? MOTE_ABP : MOTE_OTAA;
    m->dev_eui = record->dev_eui;
    m->app_key = record->app_key;
    m->dev_addr = record->dev_addr;
    m->nwks_key = record->nwks_key;
    m->apps_key = record->apps_key;
    if (abp) {
        nsMoteIndexByAddr(m);
        dbUpdateMoteEntry(m); // a refused row is logged there; the device still works
    }
    nsMoteAdd(m);
    return m;
}

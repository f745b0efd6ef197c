// Gateway registry: every gateway the bridge has heard from, newest first.
#include "gwbridge/gwbridge.h"

#include "core/dbg.h"

#include <cstdlib>

namespace {

// Keeps the gateways in an intrusive doubly linked list, where each entry's pprev holds the
// address of the pointer that leads to it, either head or the previous entry's next. Creation and
// removal keep these links and count in step, and lookups walk from head. Init must run before the
// first creation, as it resets head without freeing anything.
struct GwManagerState {
    bool initialised;
    DbgModule *log;
    Gateway *head;
    size_t count;
};

GwManagerState gGwManager = {};

DbgModule *gwLog() {
    if (!gGwManager.log) {
        gGwManager.log = dbgModuleRegister("gwManager");
    }
    return gGwManager.log;
}

} // namespace

void gwManagerInit() {
    if (gGwManager.initialised) {
        return;
    }
    gGwManager.initialised = true;
    dbgPrint(gwLog(), DBG_INFO, "%s: Init gateway Manager", "gwManagerInit");
    gGwManager.head = nullptr;
    gGwManager.count = 0;
}

// Does not check for an existing eui; of two equal entries, gwManagerFind returns the newer.
Gateway *create_gateway(uint64_t eui, uint32_t link) {
    // Not safe_malloc: a gateway that cannot be registered must not end the process.
    Gateway *gw = static_cast<Gateway *>(calloc(1, sizeof(Gateway)));
    if (!gw) {
        dbgPrint(gwLog(), DBG_ERR, "%s: out of memory for gateway %llx", "create_gateway",
                 (unsigned long long)eui);
        return nullptr;
    }
    dbgPrint(gwLog(), DBG_INFO, "%s: Create Gateway %llx", "create_gateway",
             (unsigned long long)eui);
    gw->eui = eui;
    gw->link = link;
    // An empty pending list has its tail pointing at the gateway's own head field, so a Gateway
    // must not be copied or moved in memory.
    gw->pending_tail = &gw->pending_head;
    gw->next = gGwManager.head;
    if (gw->next) {
        gw->next->pprev = &gw->next;
    }
    gw->pprev = &gGwManager.head;
    gGwManager.head = gw;
    gGwManager.count++;
    return gw;
}

Gateway *gwManagerFind(uint64_t eui) {
    for (Gateway *gw = gGwManager.head; gw; gw = gw->next) {
        if (gw->eui == eui) {
            return gw;
        }
    }
    return nullptr;
}

// Gateways that fn creates go in at the head and are not visited in this pass. fn must not free
// the following gateway, whose address is already saved.
void gwManagerForEach(void (*fn)(Gateway *gateway, void *arg), void *arg) {
    Gateway *next;
    for (Gateway *gw = gGwManager.head; gw; gw = next) {
        next = gw->next; // fn may unlink gw
        fn(gw, arg);
    }
}

size_t gwManagerCount() {
    return gGwManager.count;
}

// Removing C from C, B, A writes B through C's pprev into head, so the first entry needs no
// special case.
void gwManagerRemove(Gateway *gw) {
    // A null pprev marks an unlinked gateway, so a second removal leaves count unchanged.
    if (!gw->pprev) {
        return;
    }
    *gw->pprev = gw->next;
    if (gw->next) {
        gw->next->pprev = gw->pprev;
    }
    gw->next = nullptr;
    gw->pprev = nullptr;
    gGwManager.count--;
}

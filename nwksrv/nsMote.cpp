// Mote registry: set-up of a new mote, the DevEUI and DevAddr hash indexes, and the
// network-address counter from which OTAA DevAddrs are drawn.
#include "nwksrv/nsInternal.h"

#include "core/dbg.h"
#include "lorawan/lwMac.h"

#include <climits>
#include <cstring>
#include <new>

// Holds the network server's shared state and the lookups over it. Motes sit in two hash tables,
// by DevEUI and by DevAddr, as linked lists whose links live in the mote; a null pprev means that
// it is not listed. A new mote is zeroed by its creator, passed to nsMoteInit, given its identity,
// then linked by nsMoteAdd and, once it has an address, by nsMoteIndexByAddr. The address counter
// and the pool of device names are kept here as well.
NsState gNs = {};

DbgModule *nsLog() {
    if (!gNs.log) {
        gNs.log = dbgModuleRegister("nwkSrv");
    }
    return gNs.log;
}

namespace {

bool hasAddress(uint32_t addr) {
    return (addr & NS_DEVADDR_NONE) != NS_DEVADDR_NONE;
}

size_t euiBucket(uint64_t eui) {
    return (size_t)(eui % NS_INDEX_BUCKETS);
}
size_t addrBucket(uint32_t addr) {
    return (size_t)(addr % NS_ADDR_INDEX_BUCKETS);
}

// eui_pprev holds the address of the pointer that leads to this mote, either the bucket head or
// the previous mote's eui_next. Unlinking therefore needs neither a search nor the DevEUI.
void euiUnlink(Mote *m) {
    if (!m->eui_pprev) {
        return;
    }
    *m->eui_pprev = m->eui_next;
    if (m->eui_next) {
        m->eui_next->eui_pprev = m->eui_pprev;
    }
    m->eui_next = nullptr;
    m->eui_pprev = nullptr;
}

void addrUnlink(Mote *m) {
    if (!m->addr_pprev) {
        return;
    }
    *m->addr_pprev = m->addr_next;
    if (m->addr_next) {
        m->addr_next->addr_pprev = m->addr_pprev;
    }
    m->addr_next = nullptr;
    m->addr_pprev = nullptr;
}

} // namespace

// Must run before the first nsMoteInit, which hands these handlers to the mote's timers.
void nsMoteTimerHandlersSet(EvloopCallback gather, EvloopCallback appGather,
                            EvloopCallback txFallback) {
    gNs.gatherHandler = gather;
    gNs.appGatherHandler = appGather;
    gNs.txFallbackHandler = txFallback;
}

void nsMoteInit(Mote *mote) {
    mote->dev_addr = NS_DEVADDR_NONE;
    mote->best_sq = INT32_MIN;
    evloopTimeoutInit(&mote->gather_timer, "nsGatherFrameTimer", gNs.gatherHandler, mote);
    evloopTimeoutInit(&mote->app_gather_timer, "nsGatherAppDownlinkFrameTimer",
                      gNs.appGatherHandler, mote);
    mote->fcnt32 = 1;
    mote->valid_fcnt = 1;
    mote->dl_head = nullptr;
    // An empty queue has its tail pointing at the mote's own head field, so a mote must not be
    // moved in memory after this.
    mote->dl_tail = &mote->dl_head;
    mote->dl_count = 0;
    mote->copies = nullptr;
    mote->best_frame = nullptr;
    evloopTimeoutInit(&mote->tx_fallback_timer, "shedule tx fallback timer", gNs.txFallbackHandler,
                      mote);
    // A zeroed index would name channel 0 as awaiting a NewChannelAns.
    mote->radio.pending_newch_index = REGION_NEWCH_NONE;
    // A zero would be a real data rate: nsProcessDataDown follows a value of 0 or more.
    mote->last_uplink.dr = -1;
    mote->last_uplink.fport = NS_FPORT_NONE;
    regionMoteDefaults(&mote->radio);
    lwAdrReset(mote);
}

void nsMoteAdd(Mote *mote) {
    bool listed = mote->eui_pprev != nullptr;
    euiUnlink(mote); // registering twice must neither corrupt the chain nor count twice
    size_t b = euiBucket(mote->dev_eui);
    mote->eui_next = gNs.euiIndex[b];
    if (mote->eui_next) {
        mote->eui_next->eui_pprev = &mote->eui_next;
    }
    mote->eui_pprev = &gNs.euiIndex[b];
    gNs.euiIndex[b] = mote;
    dbgPrint(nsLog(), DBG_DEBUG, "Add LoRa Device %016llx - hash %d",
             (unsigned long long)mote->dev_eui, (int)b);
    if (!listed) {
        gNs.stats.mote_nb++;
    }
}

void nsMoteIndexByAddr(Mote *mote) {
    // A new join moves the mote from the bucket of its old address.
    addrUnlink(mote);
    // A mote without an address ends up in no bucket, so nsMoteFindByAddr cannot return it.
    if (!hasAddress(mote->dev_addr)) {
        return;
    }
    size_t b = addrBucket(mote->dev_addr);
    mote->addr_next = gNs.addrIndex[b];
    if (mote->addr_next) {
        mote->addr_next->addr_pprev = &mote->addr_next;
    }
    mote->addr_pprev = &gNs.addrIndex[b];
    gNs.addrIndex[b] = mote;
}

Mote *nsMoteFindByEui(uint64_t eui) {
    for (Mote *m = gNs.euiIndex[euiBucket(eui)]; m; m = m->eui_next) {
        if (m->dev_eui == eui) {
            return m;
        }
    }
    return nullptr;
}

Mote *nsMoteFindByAddr(uint32_t addr) {
    for (Mote *m = gNs.addrIndex[addrBucket(addr)]; m; m = m->addr_next) {
        if (m->dev_addr == addr) {
            return m;
        }
    }
    return nullptr;
}

// Unlinking the first mote moves the head to the next one, which is what ends the loop; the motes
// themselves are not freed.
void nsMoteIndexClear() {
    for (Mote *&head : gNs.euiIndex) {
        while (head) {
            euiUnlink(head);
        }
    }
    for (Mote *&head : gNs.addrIndex) {
        while (head) {
            addrUnlink(head);
        }
    }
}

uint32_t nsNwkAddrCounterGet() {
    return gNs.nwkAddrCounter;
}
void nsNwkAddrCounterSet(uint32_t counter) {
    gNs.nwkAddrCounter = counter & NS_DEVADDR_NONE;
}

// With the counter at 5, an address with low bits 9 raises it to 9, and the next join tries 10.
void lwNwkAddrObserve(uint32_t addr) {
    uint32_t low = addr & NS_DEVADDR_NONE;
    if (low == NS_DEVADDR_NONE) {
        return;
    }
    // Only upwards: a lower counter would hand out an address a stored device still holds.
    if (low > gNs.nwkAddrCounter) {
        gNs.nwkAddrCounter = low;
    }
}

namespace {
constexpr size_t kNameBlockSize = 4096;
}

const char *nsMoteNameIntern(const char *name) {
    if (!name || !name[0]) {
        return "";
    }
    size_t n = strlen(name) + 1;
    // A name that does not fit starts a new block and the old remainder stays unused. Blocks do
    // not move, so earlier names keep their addresses. A 9-letter name takes 10 bytes and leaves
    // 4086 of 4096.
    if (!gNs.nameNext || n > gNs.nameBlockFree) {
        size_t size = n > kNameBlockSize ? n : kNameBlockSize;
        char *block = new (std::nothrow) char[size];
        if (!block) {
            dbgPrint(nsLog(), DBG_ERR, "%s: no memory for the name \"%s\"", __func__, name);
            return "";
        }
        gNs.nameBlocks.emplace_back(block);
        gNs.nameNext = block;
        gNs.nameBlockFree = size;
    }
    char *copy = gNs.nameNext;
    memcpy(copy, name, n);
    gNs.nameNext += n;
    gNs.nameBlockFree -= n;
    return copy;
}

void nsMoteNamesClear() {
    // Frees the blocks, so names handed out earlier must no longer be read.
    gNs.nameBlocks.clear();
    gNs.nameNext = nullptr;
    gNs.nameBlockFree = 0;
}

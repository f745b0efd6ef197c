// Downlinks sent to a packet forwarder for an MQTT client, tracked until their TX_ACK or 1 s.
#include "gwbridge/gwBridgeInternal.h"

#include "records/moteRecords.h"

#include <cstring>
#include <new>

// Keeps a linked list per gateway of downlinks that were sent and await acknowledgement.
// gwBridgePendingAdd refuses an entry once the configured limit is reached; otherwise it appends
// the entry, arms its timer and sends the datagram. Each entry leaves through
// gwBridgePendingRemove, whether from the timer, from gwBridgePendingClear or from another caller.
// Removal frees the memory without running a destructor, so the record must stay trivially
// copyable.
static_assert(std::is_trivially_copyable_v<PendingDownlink>);

namespace {

void ackTimeoutHandler(void *context) {
    auto *pd = static_cast<PendingDownlink *>(context);
    dbgPrint(gwBridgeLog(), DBG_ERR, "%s : gateway %016llx downlink token %d ACK timeout",
             "gwBridgeDownlinkAckTimeoutHandler", static_cast<unsigned long long>(pd->gateway->eui),
             pd->token);
    gwBridgePendingRemove(pd);
}

} // namespace

int gwBridgePendingAdd(Gateway *gw, const uint8_t *buf, size_t len, uint16_t token,
                       const uint8_t *downlinkId) {
    size_t waiting = 0;
    for (PendingDownlink *p = gw->pending_head; p; p = p->next) {
        waiting++;
    }
    if (waiting >= gwBridgeState().config.maxPendingDownlinks) {
        // A client flooding one gateway must not grow the daemon without bound.
        dbgPrint(gwBridgeLog(), DBG_ERR,
                 "%s: gateway %016llx has %zu downlinks awaiting TX_ACK, token %u refused",
                 "gwBridgePendingAdd", static_cast<unsigned long long>(gw->eui), waiting,
                 static_cast<unsigned>(token));
        return -1;
    }
    auto *pd = new (safe_malloc(sizeof(PendingDownlink))) PendingDownlink{};
    pd->token = token;
    if (downlinkId) {
        std::memcpy(pd->downlinkId.data(), downlinkId, GW_DOWNLINK_ID_SIZE);
    }
    pd->gateway = gw;
    // The tail is the address of the last next link. For an empty list that is pending_head
    // itself, so appending needs no special case.
    if (!gw->pending_tail) {
        gw->pending_tail = &gw->pending_head;
    }
    pd->pprev = gw->pending_tail;
    *gw->pending_tail = pd;
    gw->pending_tail = &pd->next;
    evloopTimeoutInit(&pd->timeout, "gwBridgeDownlinkAckTimeout", ackTimeoutHandler, pd);
    evloopTimeoutRegister(&pd->timeout, 1, 0);
    gwBridgeMessageSend(gw, buf, len, true);
    return 0;
}

PendingDownlink *gwBridgePendingFind(Gateway *gw, uint16_t token) {
    // Entries are appended at the tail, so the oldest one wins when a token repeats.
    for (PendingDownlink *pd = gw->pending_head; pd; pd = pd->next) {
        if (pd->token == token) {
            return pd;
        }
    }
    return nullptr;
}

void gwBridgePendingRemove(PendingDownlink *pd) {
    // The timer holds pd as its context, so it must go before the memory does.
    evloopTimeoutUnregister(&pd->timeout);
    *pd->pprev = pd->next;
    if (pd->next) {
        pd->next->pprev = pd->pprev;
    } else {
        // Without this step the next append would write through a link inside the freed entry.
        pd->gateway->pending_tail = pd->pprev;
    }
    safe_free(pd);
}

void gwBridgePendingClear(Gateway *gw) {
    while (gw->pending_head) {
        gwBridgePendingRemove(gw->pending_head);
    }
}

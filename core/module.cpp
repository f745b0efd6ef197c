/*
 * Routes events from raising modules to listeners by two-level lookup: module ID picks a table,
 * event ID picks a slot holding a chain of callbacks. All of it lives in the single state gMd,
 * which public calls set up on first use through mdInit, except mdTestReset. A module's event
 * table has to be registered before listeners can be attached, and an event is accepted only once
 * its slot has a listener. mdCreateEvent appends to the queue of its priority and arms a timer;
 * the timer runs mdEventDispatch, which calls the listeners and frees the event.
 */
#include "core/module.h"

#include "core/dbg.h"
#include "core/evloop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct ListenNode {
    ListenNode *next;
    EventCB cb;
};

// Both pointers are null for an event without listeners; `last` allows appending without walking
// the chain.
struct EventSlot {
    ListenNode *first;
    ListenNode *last;
};

// EventTable is an owned array of EventNum slots. An unregistered module has null and 0, which the
// range checks rely on.
struct ModuleTable {
    EventSlot *EventTable;
    int EventNum;
};

struct EventQueue {
    Event *head;
    Event *tail;
    // Drops only after the listeners return, so during a callback it still counts the event being
    // handled.
    int len;
};

struct MdState {
    bool initialised;
    DbgModule *dbg;
    // Queue length at which a lower priority is served even though a higher one was served in the
    // same cycle. It does not make mdCreateEvent refuse events.
    int queueLimit;
    // How far below queueLimit a long queue is drained in one cycle.
    int drainMargin;
    EventQueue queues[mdEventPriority_MaxNum];
    ModuleTable modules[mdModuleID_MaxNum];
    ListenInitCB listenInit[mdModuleID_MaxNum];
    EvloopTimeout EventDispatchTimer;
};

MdState gMd;

// Prints the message and ends the process with status 1, so callers need no error path after it.
// `pointer` tells whether the second format argument is `p` or `b`, because a variadic argument
// must match its conversion in `fmt`.
[[noreturn]] void assertFail(int line, const char *func, const char *cond, const char *fmt, int a,
                             const void *p, int b, bool pointer) {
    std::fprintf(stderr, "%s:%d: Assertion error in function '%s' for condition '%s': ", "module.c",
                 line, func, cond);
    if (pointer) {
        std::fprintf(stderr, fmt, a, p);
    } else {
        std::fprintf(stderr, fmt, a, b);
    }
    std::fflush(stderr);
    std::exit(1);
}

// Runs one cycle per expiry and rearms only while events remain; after that the timer rests until
// mdCreateEvent arms it again.
void dispatchTimerCb(void *) {
    if (mdEventDispatch()) {
        evloopTimeoutRegister(&gMd.EventDispatchTimer, 0, 0);
    }
}

void mdInit() {
    if (gMd.initialised) {
        return;
    }
    // Must come before the assignments below, which it would otherwise wipe. Zero means empty for
    // every queue, table and callback.
    std::memset(static_cast<void *>(&gMd), 0, sizeof gMd);
    gMd.initialised = true;
    gMd.dbg = dbgModuleRegister("md");
    gMd.queueLimit = 512;
    gMd.drainMargin = 12;
    evloopTimeoutInit(&gMd.EventDispatchTimer, "gMd.EventDispatchTimer", dispatchTimerCb, nullptr);
    dbgPrint(gMd.dbg, 1, "mdInit Done.");
}

// Expects an event already unlinked from its queue: it adjusts the count but not head or tail.
void destroyEvent(int priority, Event *ev) {
    dbgPrint(gMd.dbg, 3, "Enter %s", "mdEventDestroy");
    --gMd.queues[priority].len;
    dbgPrint(gMd.dbg, 3, "%s: Priority=%d, QueueLen=%d\n", "mdEventDestroy", priority,
             gMd.queues[priority].len);
    if (ev->Data) {
        safe_free(ev->Data);
    }
    safe_free(ev);
}

void dispatchOne(int priority) {
    EventQueue &q = gMd.queues[priority];
    Event *ev = q.head;
    // Unlinked before any listener runs, so a callback may raise events at the same priority and
    // find head and tail consistent.
    q.head = ev->next;
    if (!q.head) {
        q.tail = nullptr;
    }
    ev->next = nullptr;
    dbgPrint(gMd.dbg, 3, "Enter %s", "mdGetEvent");
    const ModuleTable &mt = gMd.modules[ev->ModuleID];
    // mdCreateEvent checked this too, but the module's table may have been replaced by a smaller
    // one while the event was waiting.
    if (!mt.EventTable || ev->EventID >= mt.EventNum) {
        dbgPrint(gMd.dbg, 0, "%s: Invalid event id!", "mdEventDispatch");
    } else if (!mt.EventTable[ev->EventID].first) {
        dbgPrint(gMd.dbg, 1, "%s: There is no listeners on event %d", "mdEventDispatch",
                 ev->EventID);
    } else {
        dbgPrint(gMd.dbg, 3, "%s: Dispatch event %d from module %d", "mdEventDispatch", ev->EventID,
                 ev->ModuleID);
        // `next` is read after the callback, so a listener that a callback appends to this same
        // event hears it as well.
        for (ListenNode *n = mt.EventTable[ev->EventID].first; n; n = n->next) {
            n->cb(ev);
        }
    }
    destroyEvent(priority, ev);
}

} // namespace

int mdEventTableRegister(int ModuleID, int EventNum) {
    mdInit();
    dbgPrint(gMd.dbg, 3, "Enter %s", __func__);
    if (ModuleID < 0 || ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256 ||
        EventNum < 0) {
        assertFail(
            __LINE__, __func__, "!(ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256 )",
            "Invalid parameters: ModuleID %d, EventNum %d\n", ModuleID, nullptr, EventNum, false);
    }
    ModuleTable &mt = gMd.modules[ModuleID];
    // Repeating a registration with the same size keeps the table and its listeners.
    if (mt.EventTable && mt.EventNum == EventNum) {
        dbgPrint(gMd.dbg, 1, "%s: Event table is already registered.", __func__);
        return 0;
    }
    if (mt.EventTable) {
        // A table of another size: listeners of slots that still exist carry over.
        auto *table = static_cast<EventSlot *>(safe_malloc(sizeof(EventSlot) * EventNum));
        std::memset(static_cast<void *>(table), 0, sizeof(EventSlot) * EventNum);
        int keep = mt.EventNum < EventNum ? mt.EventNum : EventNum;
        // Copies the slots' pointers, so the new table takes over the listener chains and only the
        // old array is freed below. Going from 3 events to 2 gives keep = 2: slots 0 and 1 move,
        // and the loop frees the chain of slot 2.
        std::memcpy(static_cast<void *>(table), mt.EventTable, sizeof(EventSlot) * keep);
        for (int i = keep; i < mt.EventNum; ++i) {
            for (ListenNode *n = mt.EventTable[i].first; n;) {
                ListenNode *next = n->next;
                safe_free(n);
                n = next;
            }
        }
        safe_free(mt.EventTable);
        mt.EventTable = table;
    } else {
        mt.EventTable = static_cast<EventSlot *>(safe_malloc(sizeof(EventSlot) * EventNum));
        std::memset(static_cast<void *>(mt.EventTable), 0, sizeof(EventSlot) * EventNum);
    }
    mt.EventNum = EventNum;
    return 0;
}

// Appends without looking for duplicates: a callback registered twice is called twice per event. A
// missing table or an ID outside it ends the process.
int mdListenTableRegister(int ModuleID, int EventID, EventCB cb) {
    mdInit();
    dbgPrint(gMd.dbg, 3, "Enter %s", __func__);
    if (ModuleID < 0 || ModuleID >= mdModuleID_MaxNum || !cb) {
        assertFail(__LINE__, __func__, "!(ModuleID >= mdModuleID_MaxNum || !EventCB )",
                   "Invalid parameters: ModuleID %d, EventCB %p\n", ModuleID,
                   reinterpret_cast<const void *>(cb), 0, true);
    }
    ModuleTable &mt = gMd.modules[ModuleID];
    if (!(mt.EventNum && mt.EventNum > EventID) || EventID < 0) {
        assertFail(__LINE__, __func__, "ModuleTable->EventNum && ModuleTable->EventNum > EventID",
                   "Event table is not registered yet!\n", 0, nullptr, 0, false);
    }
    auto *node = static_cast<ListenNode *>(safe_malloc(sizeof(ListenNode)));
    node->next = nullptr;
    node->cb = cb;
    EventSlot &slot = mt.EventTable[EventID];
    if (slot.last) {
        slot.last->next = node;
    } else {
        slot.first = node;
    }
    slot.last = node;
    return 0;
}

// A bad priority or module ID ends the process, whereas an unknown event or one without listeners
// is an ordinary -1 the caller can handle.
int mdCreateEvent(int ModuleID, int Priority, int EventID, const void *data, size_t len) {
    mdInit();
    dbgPrint(gMd.dbg, 3, "Enter %s", __func__);
    if (Priority < 0 || Priority >= mdEventPriority_MaxNum || ModuleID < 0 ||
        ModuleID >= mdModuleID_MaxNum) {
        assertFail(__LINE__, __func__,
                   "!(Priority >= mdEventPriority_MaxNum || ModuleID >= mdModuleID_MaxNum )",
                   "Invalid parameters: Priority %d, ModuleID %d\n", Priority, nullptr, ModuleID,
                   false);
    }
    const ModuleTable &mt = gMd.modules[ModuleID];
    if (!mt.EventTable || EventID < 0 || EventID >= mt.EventNum || !mt.EventTable[EventID].first) {
        return -1;
    }
    auto *ev = static_cast<Event *>(safe_malloc(sizeof(Event)));
    ev->next = nullptr;
    ev->EventID = EventID;
    ev->ModuleID = ModuleID;
    ev->DataLen = 0;
    ev->Data = nullptr;
    // A null pointer or zero length still queues the event, with Data null and DataLen 0.
    if (data && len) {
        ev->Data = safe_malloc(len);
        std::memcpy(ev->Data, data, len);
        ev->DataLen = len;
    }
    EventQueue &q = gMd.queues[Priority];
    if (q.tail) {
        q.tail->next = ev;
    } else {
        q.head = ev;
    }
    q.tail = ev;
    ++q.len;
    dbgPrint(gMd.dbg, 3, "%s: Priority=%d, QueueLen=%d\n", __func__, Priority, q.len);
    evloopTimeoutRegister(&gMd.EventDispatchTimer, 0, 0);
    return 0;
}

// Serves priorities from index 0 upwards. The first non-empty queue gives up at least one event,
// and later ones normally wait for another cycle.
int mdEventDispatch() {
    mdInit();
    bool served = false;
    bool left = false;
    // With the values set in mdInit this is 512 - 12 = 500.
    const int drainTo = gMd.queueLimit - gMd.drainMargin;
    for (int p = 0; p < mdEventPriority_MaxNum; ++p) {
        EventQueue &q = gMd.queues[p];
        if (!q.head) {
            continue;
        }
        // With one high event and 5 normal ones, this cycle handles the high one and returns 1;
        // the next takes one normal event. At 512 or more the normal queue is served regardless.
        if (served && q.len < gMd.queueLimit) {
            left = true;
            continue;
        }
        // A queue of 500 or fewer loses one event; one of 512 loses 12 and stops at 500, if the
        // listeners add none.
        do {
            dispatchOne(p);
        } while (q.head && q.len > drainTo);
        served = true;
        if (q.head) {
            left = true;
        }
    }
    return left ? 1 : 0;
}

void mdListenInitCBRegister(int ModuleID, ListenInitCB cb) {
    mdInit();
    if (ModuleID < 0 || ModuleID >= mdModuleID_MaxNum || !cb) {
        assertFail(__LINE__, __func__, "!(ModuleID >= mdModuleID_MaxNum || !CB )",
                   "Invalid parameters: ModuleID %d, CB %p\n", ModuleID,
                   reinterpret_cast<const void *>(cb), 0, true);
    }
    // One callback per module: a later registration replaces the earlier one.
    gMd.listenInit[ModuleID] = cb;
}

// Calls in ascending module ID, whatever the registration order. Callbacks stay registered, so a
// second run calls them again.
void mdListenInitRun() {
    mdInit();
    for (int i = 0; i < mdModuleID_MaxNum; ++i) {
        if (gMd.listenInit[i]) {
            gMd.listenInit[i]();
        }
    }
}

int mdQueueLength(int Priority) {
    mdInit();
    if (Priority < 0 || Priority >= mdEventPriority_MaxNum) {
        return 0;
    }
    return gMd.queues[Priority].len;
}

void mdTestReset() {
    if (!gMd.initialised) {
        return;
    }
    // `initialised`, the log module, the limits and the prepared timer are kept, so a later mdInit
    // does nothing and the dispatcher is usable at once.
    evloopTimeoutUnregister(&gMd.EventDispatchTimer);
    for (auto &q : gMd.queues) {
        for (Event *ev = q.head; ev;) {
            Event *next = ev->next;
            if (ev->Data) {
                safe_free(ev->Data);
            }
            safe_free(ev);
            ev = next;
        }
        q = EventQueue{};
    }
    for (auto &mt : gMd.modules) {
        for (int i = 0; i < mt.EventNum; ++i) {
            for (ListenNode *n = mt.EventTable[i].first; n;) {
                ListenNode *next = n->next;
                safe_free(n);
                n = next;
            }
        }
        if (mt.EventTable) {
            safe_free(mt.EventTable);
        }
        mt = ModuleTable{};
    }
    for (auto &cb : gMd.listenInit) {
        cb = nullptr;
    }
}

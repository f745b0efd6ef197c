#include "core/evloop.h"

#include "core/dbg.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/time.h>

namespace {

struct LastArmed {
    int64_t delay;
    EvloopTimeout *timer; // null: slot free
};

struct EvloopState {
    bool initialised;
    DbgModule *dbg;
    EvloopReady readyHead; // sentinel of the circular readiness list
    int readyCount;
    int64_t lastTime;
    EvloopTimeout timerHead; // sentinel of the circular timer list
    // Sum of every delta: the last timer's expiry after the last time fix. Lets a timer that
    // expires no earlier than all others (the usual case: equal gather windows) be appended
    // without walking the list, and finds a timer's remaining time from the nearer end.
    int64_t timerSpan;
    // Running clock: the sum of the elapsed times applied to the list. A timer's expiry on it
    // minus this clock is its remaining time while that is positive.
    int64_t timerClock;
    // The timer armed last for each of a few delays: one armed later with the same delay
    // goes after it, so insertion walks only the timers expiring in between.
    LastArmed lastArmed[16];
    unsigned lastArmedVictim; // round robin when every slot holds another delay
    // The first timer whose expiry lies ahead (running sum of deltas above 0), or the
    // sentinel, and that sum; null when not known. A timer armed for 0 s goes right before
    // it: the event dispatcher does that for every event, and under load the timers already
    // due pile up at the front, which the walk from the front would cross each time.
    EvloopTimeout *firstAhead;
    int64_t firstAheadSum;
    struct pollfd *pollArray;
    int pollCapacity;
    volatile sig_atomic_t abort;
    EvloopClock clock;
};

EvloopState gEvloop;

constexpr int kMaxPollMs = 20000;
constexpr int64_t kMaxElapsedUs = 40000000;

int64_t wallClockUs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

const char *nameOf(const char *name) {
    return name ? name : "?";
}

void timeoutFix(int phase) {
    int64_t now = gEvloop.clock ? gEvloop.clock() : wallClockUs();
    int64_t elapsed;
    if (gEvloop.lastTime == 0) {
        dbgPrint(gEvloop.dbg, 2, "evloopOnce: initial time; assume 0 elapsed time");
        elapsed = 0;
    } else {
        elapsed = now - gEvloop.lastTime;
        if (elapsed < 0 || elapsed > kMaxElapsedUs) {
            dbgPrint(gEvloop.dbg, 1, "evloopOnce: bad elapsed time (%lld usec) ignored!",
                     static_cast<long long>(elapsed));
            elapsed = 0;
        }
        dbgPrint(gEvloop.dbg, 3, "evloopTimeoutFix(%d): elapsed time is %u.%06u sec", phase,
                 static_cast<unsigned>(elapsed / 1000000),
                 static_cast<unsigned>(elapsed % 1000000));
    }
    gEvloop.lastTime = now;
    gEvloop.timerClock += elapsed;
    if (elapsed > 0) {
        gEvloop.firstAhead = nullptr;
    }
    for (EvloopTimeout *t = gEvloop.timerHead.next; t != &gEvloop.timerHead && elapsed > 0;
         t = t->next) {
        if (t->delta > elapsed) {
            t->delta -= elapsed;
            gEvloop.timerSpan -= elapsed;
            elapsed = 0;
        } else {
            int64_t old = t->delta;
            t->delta = 0;
            gEvloop.timerSpan -= old;
            elapsed -= old > 0 ? old : 0;
        }
    }
}

void readyUnlink(EvloopReady *r) {
    r->previous->next = r->next;
    r->next->previous = r->previous;
    r->next = r->previous = nullptr;
}

void readyInsertAfter(EvloopReady *pos, EvloopReady *r) {
    r->next = pos->next;
    r->previous = pos;
    pos->next->previous = r;
    pos->next = r;
}

// The slot of this delay, else a free one, else the next in turn.
LastArmed &lastArmedSlot(int64_t delay) {
    LastArmed *free = nullptr;
    for (auto &slot : gEvloop.lastArmed) {
        if (slot.delay == delay && slot.timer) {
            return slot;
        }
        if (!slot.timer && !free) {
            free = &slot;
        }
    }
    if (free) {
        return *free;
    }
    gEvloop.lastArmedVictim =
        (gEvloop.lastArmedVictim + 1) % (sizeof(gEvloop.lastArmed) / sizeof(gEvloop.lastArmed[0]));
    return gEvloop.lastArmed[gEvloop.lastArmedVictim];
}

// Finds (and remembers) the first timer whose expiry lies ahead.
EvloopTimeout *firstAhead() {
    if (!gEvloop.firstAhead) {
        int64_t sum = 0;
        EvloopTimeout *e = gEvloop.timerHead.next;
        while (e != &gEvloop.timerHead && (sum += e->delta) <= 0) {
            e = e->next;
        }
        gEvloop.firstAhead = e;
        gEvloop.firstAheadSum = e != &gEvloop.timerHead ? sum : 0;
    }
    return gEvloop.firstAhead;
}

void timerUnlink(EvloopTimeout *t) {
    for (auto &slot : gEvloop.lastArmed) {
        if (slot.timer == t) {
            slot.timer = nullptr;
        }
    }
    if (t == gEvloop.firstAhead) {
        // Its successor keeps its running sum, which lies further ahead.
        gEvloop.firstAhead = t->next;
        gEvloop.firstAheadSum =
            t->next != &gEvloop.timerHead ? gEvloop.firstAheadSum + t->next->delta : 0;
    }
    if (t->next != &gEvloop.timerHead) {
        t->next->delta += t->delta;
    } else {
        gEvloop.timerSpan -= t->delta;
    }
    t->previous->next = t->next;
    t->next->previous = t->previous;
    t->next = t->previous = nullptr;
}

} // namespace

void evloopInit() {
    if (gEvloop.initialised) {
        return;
    }
    gEvloop.initialised = true;
    gEvloop.dbg = dbgModuleRegister("evloop");
    gEvloop.readyHead.next = gEvloop.readyHead.previous = &gEvloop.readyHead;
    gEvloop.readyCount = 0;
    gEvloop.timerHead.next = gEvloop.timerHead.previous = &gEvloop.timerHead;
    gEvloop.timerSpan = 0;
    gEvloop.firstAhead = nullptr;
    gEvloop.lastTime = 0;
    std::signal(SIGPIPE, SIG_IGN);
    dbgPrint(gEvloop.dbg, 1, "evloopInit Done.");
}

void evloopClockSet(EvloopClock clock) {
    evloopInit();
    gEvloop.clock = clock;
}

void evloopTimeReset() {
    evloopInit();
    gEvloop.lastTime = 0;
}

void evloopTimeoutInit(EvloopTimeout *t, const char *name, EvloopCallback cb, void *context) {
    evloopInit();
    *t = EvloopTimeout{};
    t->name = name;
    t->callback = cb;
    t->context = context;
    dbgPrint(gEvloop.dbg, 3, "ENTER evloopTimeoutInit `%s'", nameOf(name));
}

void evloopTimeoutRegister(EvloopTimeout *t, int sec, int usec) {
    evloopInit();
    dbgPrint(gEvloop.dbg, 3, "ENTER evloopTimeoutRegister `%s' %d.%06d", nameOf(t->name), sec,
             usec);
    if (t->next) {
        timerUnlink(t);
    }
    int64_t delay = static_cast<int64_t>(sec) * 1000000 + usec;
    int64_t expiry = gEvloop.timerClock + delay;
    auto &slot = lastArmedSlot(delay);
    EvloopTimeout *e = gEvloop.timerHead.next;
    int64_t total = delay;
    if (delay == 0 && e != &gEvloop.timerHead) {
        // After every timer already due, before the first one ahead.
        e = firstAhead();
        total = e != &gEvloop.timerHead ? e->delta - gEvloop.firstAheadSum : -gEvloop.timerSpan;
    } else if (e != &gEvloop.timerHead && delay >= gEvloop.timerSpan) {
        // Only the front delta can be negative, so the running sums of the walk below never
        // decrease after it: a total no earlier than the span walks to the end.
        total -= gEvloop.timerSpan;
        e = &gEvloop.timerHead;
    } else if (slot.timer && slot.delay == delay && slot.timer->expiry > gEvloop.timerClock &&
               expiry >= slot.timer->expiry) {
        // Not yet due, so its expiry and those of the timers after it are exact.
        EvloopTimeout *before = slot.timer;
        e = before->next;
        while (e != &gEvloop.timerHead && e->expiry <= expiry) {
            before = e;
            e = e->next;
        }
        total = expiry - before->expiry;
    } else {
        while (e != &gEvloop.timerHead && total >= e->delta) {
            total -= e->delta;
            e = e->next;
        }
    }
    // Insert before e: after every timer with the same expiry.
    t->delta = total;
    t->expiry = expiry;
    t->next = e;
    t->previous = e->previous;
    e->previous->next = t;
    e->previous = t;
    if (e != &gEvloop.timerHead) {
        e->delta -= total;
    } else {
        gEvloop.timerSpan += total;
    }
    if (delay < 0) {
        gEvloop.firstAhead = nullptr;
    } else if (delay > 0 && e == gEvloop.firstAhead) {
        gEvloop.firstAhead = t;
        gEvloop.firstAheadSum = delay;
    }
    slot.delay = delay;
    slot.timer = t;
}

void evloopTimeoutUnregister(EvloopTimeout *t) {
    evloopInit();
    if (t->next) {
        timerUnlink(t);
    }
}

int evloopTimeoutRemaining(const EvloopTimeout *t, int *sec, int *usec) {
    evloopInit();
    if (sec) {
        *sec = 0;
    }
    if (usec) {
        *usec = 0;
    }
    if (!t->next) {
        return 1;
    }
    // A timer that has been due at a time fix keeps an expiry at or before the clock.
    int64_t total = t->expiry - gEvloop.timerClock;
    if (total < 0) {
        total = 0;
    }
    if (sec) {
        *sec = static_cast<int>(total / 1000000);
    }
    if (usec) {
        *usec = static_cast<int>(total % 1000000);
    }
    return 0;
}

static void readyCreate(EvloopReady *r, const char *name, int fd, int kind, EvloopCallback cb,
                        void *context) {
    *r = EvloopReady{};
    r->name = name;
    r->descriptor = fd;
    r->kind = kind;
    r->callback = cb;
    r->context = context;
}

void evloopReadReadyCreate(EvloopReady *r, const char *name, int fd, EvloopCallback cb,
                           void *context) {
    evloopInit();
    readyCreate(r, name, fd, EVLOOP_READ, cb, context);
    dbgPrint(gEvloop.dbg, 3, "ENTER evloopReadReadyCreate '%s'", nameOf(name));
}

void evloopWriteReadyCreate(EvloopReady *r, const char *name, int fd, EvloopCallback cb,
                            void *context) {
    evloopInit();
    readyCreate(r, name, fd, EVLOOP_WRITE, cb, context);
    dbgPrint(gEvloop.dbg, 3, "ENTER evloopWriteReadyCreate '%s'", nameOf(name));
}

int evloopReadyRegister(EvloopReady *r) {
    evloopInit();
    if (r->next) {
        readyUnlink(r);
        --gEvloop.readyCount;
    }
    readyInsertAfter(gEvloop.readyHead.previous, r);
    r->pending = 0;
    ++gEvloop.readyCount;
    dbgPrint(gEvloop.dbg, 3, "register ready '%s'", nameOf(r->name));
    return gEvloop.readyCount;
}

void evloopReadyUnregister(EvloopReady *r) {
    evloopInit();
    if (!r->next) {
        return;
    }
    dbgPrint(gEvloop.dbg, 3, "Unregister '%s' fd=%d", nameOf(r->name), r->descriptor);
    readyUnlink(r);
    r->pending = 0;
    --gEvloop.readyCount;
}

void evloopAbort() {
    gEvloop.abort = 1;
}

void evloopOnce() {
    evloopInit();
    dbgPrint(gEvloop.dbg, 3, "ENTER evloopOnce");
    timeoutFix(0);

    // Timers: the front is read again after every callback, which may re-arm anything.
    while (gEvloop.timerHead.next != &gEvloop.timerHead && gEvloop.timerHead.next->delta <= 0) {
        EvloopTimeout *t = gEvloop.timerHead.next;
        timerUnlink(t);
        dbgPrint(gEvloop.dbg, 3, "evloopOnce call t.o. c.b. for %s", nameOf(t->name));
        if (t->callback) {
            t->callback(t->context);
        }
        dbgPrint(gEvloop.dbg, 3, "evloopOnce return from c.b.");
        if (gEvloop.abort) {
            dbgPrint(gEvloop.dbg, 2, "LEAVE evloopOnce -- abort");
            return;
        }
    }

    int timeoutMs;
    if (gEvloop.timerHead.next != &gEvloop.timerHead) {
        int64_t ms = gEvloop.timerHead.next->delta / 1000 + 1;
        timeoutMs = ms > kMaxPollMs ? kMaxPollMs : static_cast<int>(ms);
    } else {
        dbgPrint(gEvloop.dbg, 3, "evloopOnce: no timeout");
        timeoutMs = kMaxPollMs;
    }
    dbgPrint(gEvloop.dbg, 3, "evloopOnce: using timeout == %d msec", timeoutMs);

    if (gEvloop.readyCount > gEvloop.pollCapacity) {
        int cap = gEvloop.readyCount + 200;
        void *p = std::realloc(gEvloop.pollArray, static_cast<size_t>(cap) * sizeof(struct pollfd));
        if (!p) {
            dbgPrint(gEvloop.dbg, 0, "realloc failure! ABORT!");
            std::exit(13);
        }
        gEvloop.pollArray = static_cast<struct pollfd *>(p);
        gEvloop.pollCapacity = cap;
    }
    int n = 0;
    for (EvloopReady *r = gEvloop.readyHead.next; r != &gEvloop.readyHead; r = r->next, ++n) {
        gEvloop.pollArray[n].fd = r->descriptor;
        gEvloop.pollArray[n].events = r->kind == EVLOOP_WRITE ? POLLOUT : POLLIN;
        gEvloop.pollArray[n].revents = 0;
    }
    int status = poll(gEvloop.pollArray, static_cast<nfds_t>(n), timeoutMs);
    dbgPrint(gEvloop.dbg, 3, "Awake w/ poll status %d", status);
    if (status < 0) {
        if (errno == EINTR) {
            dbgPrint(gEvloop.dbg, 3, "LEAVE evloopOnce -- EINTR");
        } else {
            dbgPrint(gEvloop.dbg, 0, "poll error %d", errno);
        }
        return;
    }
    if (status == 0) {
        dbgPrint(gEvloop.dbg, 3, "LEAVE evloopOnce -- nothing to do");
        return;
    }

    // Mark: ready entries move to the front as found, so they run in reverse order.
    int found = 0;
    int i = 0;
    for (EvloopReady *r = gEvloop.readyHead.next;
         r != &gEvloop.readyHead && i < n && found < status; ++i) {
        EvloopReady *next = r->next;
        r->pending = static_cast<uint16_t>(gEvloop.pollArray[i].revents);
        if (r->pending) {
            ++found;
            readyUnlink(r);
            readyInsertAfter(&gEvloop.readyHead, r);
        }
        r = next;
    }

    timeoutFix(1);

    while (gEvloop.readyHead.next != &gEvloop.readyHead && gEvloop.readyHead.next->pending) {
        EvloopReady *r = gEvloop.readyHead.next;
        r->pending = 0;
        readyUnlink(r);
        readyInsertAfter(gEvloop.readyHead.previous, r);
        dbgPrint(gEvloop.dbg, 3, "Calling Ready handler for `%s'", nameOf(r->name));
        dbgPrint(gEvloop.dbg, 3, "evloopOnce call ready c.b. for %s", nameOf(r->name));
        if (r->callback) {
            r->callback(r->context);
        }
        dbgPrint(gEvloop.dbg, 3, "evloopOnce return from ready c.b.");
        if (gEvloop.abort) {
            dbgPrint(gEvloop.dbg, 2, "LEAVE evloopOnce -- abort");
            return;
        }
    }
    dbgPrint(gEvloop.dbg, 3, "LEAVE evloopOnce");
}

void evloopRun() {
    evloopInit();
    dbgPrint(gEvloop.dbg, 1, "ENTER evloopRun");
    gEvloop.abort = 0;
    gEvloop.lastTime = 0;
    while (!gEvloop.abort) {
        evloopOnce();
    }
    dbgPrint(gEvloop.dbg, 1, "LEAVE evloopRun");
}

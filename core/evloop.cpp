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

EvloopState S;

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
    int64_t now = S.clock ? S.clock() : wallClockUs();
    int64_t elapsed;
    if (S.lastTime == 0) {
        dbgPrint(S.dbg, 2, "evloopOnce: initial time; assume 0 elapsed time");
        elapsed = 0;
    } else {
        elapsed = now - S.lastTime;
        if (elapsed < 0 || elapsed > kMaxElapsedUs) {
            dbgPrint(S.dbg, 1, "evloopOnce: bad elapsed time (%lld usec) ignored!",
                     static_cast<long long>(elapsed));
            elapsed = 0;
        }
        dbgPrint(S.dbg, 3, "evloopTimeoutFix(%d): elapsed time is %u.%06u sec", phase,
                 static_cast<unsigned>(elapsed / 1000000),
                 static_cast<unsigned>(elapsed % 1000000));
    }
    S.lastTime = now;
    S.timerClock += elapsed;
    if (elapsed > 0) {
        S.firstAhead = nullptr;
    }
    for (EvloopTimeout *t = S.timerHead.next; t != &S.timerHead && elapsed > 0; t = t->next) {
        if (t->delta > elapsed) {
            t->delta -= elapsed;
            S.timerSpan -= elapsed;
            elapsed = 0;
        } else {
            int64_t old = t->delta;
            t->delta = 0;
            S.timerSpan -= old;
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
    for (auto &slot : S.lastArmed) {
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
    S.lastArmedVictim = (S.lastArmedVictim + 1) % (sizeof(S.lastArmed) / sizeof(S.lastArmed[0]));
    return S.lastArmed[S.lastArmedVictim];
}

// Finds (and remembers) the first timer whose expiry lies ahead.
EvloopTimeout *firstAhead() {
    if (!S.firstAhead) {
        int64_t sum = 0;
        EvloopTimeout *e = S.timerHead.next;
        while (e != &S.timerHead && (sum += e->delta) <= 0) {
            e = e->next;
        }
        S.firstAhead = e;
        S.firstAheadSum = e != &S.timerHead ? sum : 0;
    }
    return S.firstAhead;
}

void timerUnlink(EvloopTimeout *t) {
    for (auto &slot : S.lastArmed) {
        if (slot.timer == t) {
            slot.timer = nullptr;
        }
    }
    if (t == S.firstAhead) {
        // Its successor keeps its running sum, which lies further ahead.
        S.firstAhead = t->next;
        S.firstAheadSum = t->next != &S.timerHead ? S.firstAheadSum + t->next->delta : 0;
    }
    if (t->next != &S.timerHead) {
        t->next->delta += t->delta;
    } else {
        S.timerSpan -= t->delta;
    }
    t->previous->next = t->next;
    t->next->previous = t->previous;
    t->next = t->previous = nullptr;
}

} // namespace

void evloopInit() {
    if (S.initialised) {
        return;
    }
    S.initialised = true;
    S.dbg = dbgModuleRegister("evloop");
    S.readyHead.next = S.readyHead.previous = &S.readyHead;
    S.readyCount = 0;
    S.timerHead.next = S.timerHead.previous = &S.timerHead;
    S.timerSpan = 0;
    S.firstAhead = nullptr;
    S.lastTime = 0;
    std::signal(SIGPIPE, SIG_IGN);
    dbgPrint(S.dbg, 1, "evloopInit Done.");
}

void evloopClockSet(EvloopClock clock) {
    evloopInit();
    S.clock = clock;
}

void evloopTimeReset() {
    evloopInit();
    S.lastTime = 0;
}

void evloopTimeoutInit(EvloopTimeout *t, const char *name, EvloopCallback cb, void *context) {
    evloopInit();
    *t = EvloopTimeout{};
    t->name = name;
    t->callback = cb;
    t->context = context;
    dbgPrint(S.dbg, 3, "ENTER evloopTimeoutInit `%s'", nameOf(name));
}

void evloopTimeoutRegister(EvloopTimeout *t, int sec, int usec) {
    evloopInit();
    dbgPrint(S.dbg, 3, "ENTER evloopTimeoutRegister `%s' %d.%06d", nameOf(t->name), sec, usec);
    if (t->next) {
        timerUnlink(t);
    }
    int64_t delay = static_cast<int64_t>(sec) * 1000000 + usec;
    int64_t expiry = S.timerClock + delay;
    auto &slot = lastArmedSlot(delay);
    EvloopTimeout *e = S.timerHead.next;
    int64_t total = delay;
    if (delay == 0 && e != &S.timerHead) {
        // After every timer already due, before the first one ahead.
        e = firstAhead();
        total = e != &S.timerHead ? e->delta - S.firstAheadSum : -S.timerSpan;
    } else if (e != &S.timerHead && delay >= S.timerSpan) {
        // Only the front delta can be negative, so the running sums of the walk below never
        // decrease after it: a total no earlier than the span walks to the end.
        total -= S.timerSpan;
        e = &S.timerHead;
    } else if (slot.timer && slot.delay == delay && slot.timer->expiry > S.timerClock &&
               expiry >= slot.timer->expiry) {
        // Not yet due, so its expiry and those of the timers after it are exact.
        EvloopTimeout *before = slot.timer;
        e = before->next;
        while (e != &S.timerHead && e->expiry <= expiry) {
            before = e;
            e = e->next;
        }
        total = expiry - before->expiry;
    } else {
        while (e != &S.timerHead && total >= e->delta) {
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
    if (e != &S.timerHead) {
        e->delta -= total;
    } else {
        S.timerSpan += total;
    }
    if (delay < 0) {
        S.firstAhead = nullptr;
    } else if (delay > 0 && e == S.firstAhead) {
        S.firstAhead = t;
        S.firstAheadSum = delay;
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
    int64_t total = t->expiry - S.timerClock;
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
    dbgPrint(S.dbg, 3, "ENTER evloopReadReadyCreate '%s'", nameOf(name));
}

void evloopWriteReadyCreate(EvloopReady *r, const char *name, int fd, EvloopCallback cb,
                            void *context) {
    evloopInit();
    readyCreate(r, name, fd, EVLOOP_WRITE, cb, context);
    dbgPrint(S.dbg, 3, "ENTER evloopWriteReadyCreate '%s'", nameOf(name));
}

int evloopReadyRegister(EvloopReady *r) {
    evloopInit();
    if (r->next) {
        readyUnlink(r);
        --S.readyCount;
    }
    readyInsertAfter(S.readyHead.previous, r);
    r->pending = 0;
    ++S.readyCount;
    dbgPrint(S.dbg, 3, "register ready '%s'", nameOf(r->name));
    return S.readyCount;
}

void evloopReadyUnregister(EvloopReady *r) {
    evloopInit();
    if (!r->next) {
        return;
    }
    dbgPrint(S.dbg, 3, "Unregister '%s' fd=%d", nameOf(r->name), r->descriptor);
    readyUnlink(r);
    r->pending = 0;
    --S.readyCount;
}

void evloopAbort() {
    S.abort = 1;
}

void evloopOnce() {
    evloopInit();
    dbgPrint(S.dbg, 3, "ENTER evloopOnce");
    timeoutFix(0);

    // Timers: the front is read again after every callback, which may re-arm anything.
    while (S.timerHead.next != &S.timerHead && S.timerHead.next->delta <= 0) {
        EvloopTimeout *t = S.timerHead.next;
        timerUnlink(t);
        dbgPrint(S.dbg, 3, "evloopOnce call t.o. c.b. for %s", nameOf(t->name));
        if (t->callback) {
            t->callback(t->context);
        }
        dbgPrint(S.dbg, 3, "evloopOnce return from c.b.");
        if (S.abort) {
            dbgPrint(S.dbg, 2, "LEAVE evloopOnce -- abort");
            return;
        }
    }

    int timeoutMs;
    if (S.timerHead.next != &S.timerHead) {
        int64_t ms = S.timerHead.next->delta / 1000 + 1;
        timeoutMs = ms > kMaxPollMs ? kMaxPollMs : static_cast<int>(ms);
    } else {
        dbgPrint(S.dbg, 3, "evloopOnce: no timeout");
        timeoutMs = kMaxPollMs;
    }
    dbgPrint(S.dbg, 3, "evloopOnce: using timeout == %d msec", timeoutMs);

    if (S.readyCount > S.pollCapacity) {
        int cap = S.readyCount + 200;
        void *p = std::realloc(S.pollArray, static_cast<size_t>(cap) * sizeof(struct pollfd));
        if (!p) {
            dbgPrint(S.dbg, 0, "realloc failure! ABORT!");
            std::exit(13);
        }
        S.pollArray = static_cast<struct pollfd *>(p);
        S.pollCapacity = cap;
    }
    int n = 0;
    for (EvloopReady *r = S.readyHead.next; r != &S.readyHead; r = r->next, ++n) {
        S.pollArray[n].fd = r->descriptor;
        S.pollArray[n].events = r->kind == EVLOOP_WRITE ? POLLOUT : POLLIN;
        S.pollArray[n].revents = 0;
    }
    int status = poll(S.pollArray, static_cast<nfds_t>(n), timeoutMs);
    dbgPrint(S.dbg, 3, "Awake w/ poll status %d", status);
    if (status < 0) {
        if (errno == EINTR) {
            dbgPrint(S.dbg, 3, "LEAVE evloopOnce -- EINTR");
        } else {
            dbgPrint(S.dbg, 0, "poll error %d", errno);
        }
        return;
    }
    if (status == 0) {
        dbgPrint(S.dbg, 3, "LEAVE evloopOnce -- nothing to do");
        return;
    }

    // Mark: ready entries move to the front as found, so they run in reverse order.
    int found = 0;
    int i = 0;
    for (EvloopReady *r = S.readyHead.next; r != &S.readyHead && i < n && found < status; ++i) {
        EvloopReady *next = r->next;
        r->pending = static_cast<uint16_t>(S.pollArray[i].revents);
        if (r->pending) {
            ++found;
            readyUnlink(r);
            readyInsertAfter(&S.readyHead, r);
        }
        r = next;
    }

    timeoutFix(1);

    while (S.readyHead.next != &S.readyHead && S.readyHead.next->pending) {
        EvloopReady *r = S.readyHead.next;
        r->pending = 0;
        readyUnlink(r);
        readyInsertAfter(S.readyHead.previous, r);
        dbgPrint(S.dbg, 3, "Calling Ready handler for `%s'", nameOf(r->name));
        dbgPrint(S.dbg, 3, "evloopOnce call ready c.b. for %s", nameOf(r->name));
        if (r->callback) {
            r->callback(r->context);
        }
        dbgPrint(S.dbg, 3, "evloopOnce return from ready c.b.");
        if (S.abort) {
            dbgPrint(S.dbg, 2, "LEAVE evloopOnce -- abort");
            return;
        }
    }
    dbgPrint(S.dbg, 3, "LEAVE evloopOnce");
}

void evloopRun() {
    evloopInit();
    dbgPrint(S.dbg, 1, "ENTER evloopRun");
    S.abort = 0;
    S.lastTime = 0;
    while (!S.abort) {
        evloopOnce();
    }
    dbgPrint(S.dbg, 1, "LEAVE evloopRun");
}

// Single-threaded event loop: delta-ordered one-shot timers and poll() readiness watches.
// Callers own every record; the loop only links them in and never allocates or frees them.
#pragma once

#include <cstdint>

using EvloopCallback = void (*)(void *context);

struct EvloopTimeout {
    EvloopTimeout *next; // both null while not registered
    EvloopTimeout *previous;
    const char *name; // not copied; null logs as "?"
    EvloopCallback callback;
    void *context;
    int64_t delta;  // microseconds after the previous entry's expiry; <= 0 is due
    int64_t expiry; // loop-internal: expiry on the loop's running clock
};

enum { EVLOOP_READ = 1, EVLOOP_WRITE = 2 };

struct EvloopReady {
    EvloopReady *next; // both null while not registered
    EvloopReady *previous;
    const char *name; // not copied
    int descriptor;
    int kind; // EVLOOP_READ (POLLIN) or EVLOOP_WRITE (POLLOUT)
    EvloopCallback callback;
    void *context;
    uint16_t pending; // poll flags found in this pass; non-zero: callback still to run
};

void evloopInit();

void evloopTimeoutInit(EvloopTimeout *t, const char *name, EvloopCallback cb, void *context);
// Arms (or moves) the timer to expire sec.usec after the last time fix.
void evloopTimeoutRegister(EvloopTimeout *t, int sec, int usec);
void evloopTimeoutUnregister(EvloopTimeout *t);
// 0 and the time left for a registered timer; 1 (outputs 0) otherwise.
int evloopTimeoutRemaining(const EvloopTimeout *t, int *sec, int *usec);
inline bool evloopTimeoutIsRegistered(const EvloopTimeout *t) {
    return t->next != nullptr;
}

void evloopReadReadyCreate(EvloopReady *r, const char *name, int fd, EvloopCallback cb,
                           void *context);
void evloopWriteReadyCreate(EvloopReady *r, const char *name, int fd, EvloopCallback cb,
                            void *context);
// Appends the entry (moving it if registered); returns the number of entries.
int evloopReadyRegister(EvloopReady *r);
void evloopReadyUnregister(EvloopReady *r);
inline bool evloopReadyIsRegistered(const EvloopReady *r) {
    return r->next != nullptr;
}

// One pass: due timers, poll (at most 20 s), ready handlers.
void evloopOnce();
// Passes until evloopAbort(); clears the abort flag and the last time fix first.
void evloopRun();
// Only sets a flag: safe from a signal handler.
void evloopAbort();

// The wall clock in microseconds since the epoch; tests replace it. Null restores gettimeofday.
using EvloopClock = int64_t (*)();
void evloopClockSet(EvloopClock clock);
// Forgets the last time fix, as evloopRun does on entry.
void evloopTimeReset();

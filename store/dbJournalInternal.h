// Inside the session journal: the writer thread's queue and the event loop's bookkeeping.
// The writer shares nothing with the loop beyond its queue (under one mutex) and a completion
// notice (an eventfd the loop watches).
#pragma once

#include "core/evloop.h"
#include "core/unique.h"
#include "store/dbJournal.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct Mote;

// File helpers of the store, also used on the writer thread (dbFile.cpp; no shared state).
// The directory holding `path` ("." without a slash).
std::string dbParentDir(const std::string &path);
// A rename or a new file is durable only once its directory reaches storage.
void dbSyncParentDir(const std::string &path);

// One piece of work for the writer: bytes to append, or a whole new file to put in place.
struct DbJournalJob {
    uint64_t id;
    bool compact; // rewrite the file with `bytes` (new file, fsync, rename)
    std::string bytes;
    int result; // 0 written and synced, else an errno value
};

struct DbJournalWriter {
    // Shared with the loop, under `mutex`.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DbJournalJob> todo;
    std::deque<DbJournalJob> done;
    bool stop = false;
    int failErrno = 0; // tests: every write fails with this error
    // Written by the writer only, read by the loop for its figures. 32 bits: lock-free on the
    // router's 32-bit MIPS (64-bit atomics there need libatomic); only figures, which may wrap.
    std::atomic<uint32_t> writes{0};
    std::atomic<uint32_t> syncs{0};
    // The writer's own.
    std::string path;
    int fd = -1;
    off_t length = 0; // end of the intact records
    int notifyFd = -1;
    int gatherMs = 50;
    std::thread thread;
};

// Per device, on the loop: the marks asked for and those known to be on flash.
struct DbJournalDevice {
    Mote *mote = nullptr;
    uint32_t generation = 0; // bumped by every join: older completions no longer apply
    bool downKnown = false;  // downRequested holds a mark queued or durable
    uint32_t downRequested = 0;
    bool downDurableKnown = false;
    uint32_t downDurable = 0; // counters below it may be sent
    bool upKnown = false;
    uint32_t upRequested = 0; // floor last queued
    bool setBack = false;     // counters were set back since the last staged backup
    bool inSnapshot = false;
    uint32_t snapGeneration = 0;
    uint32_t snapDown = 0;
};

// What the file said about one device, folded in file order.
struct DbJournalReplay {
    bool session = false;
    uint32_t devAddr = 0;
    std::array<uint8_t, 16> nwksKey{};
    std::array<uint8_t, 16> appsKey{};
    bool counters = false;
    bool setBack = false;
    uint32_t fcntDown = 0;
    uint32_t fcntUp = 0;
    std::vector<std::pair<uint16_t, uint32_t>> nonces; // DevNonce, time seen
    bool claimed = false;
};

using DbJournalDone = void (*)(void *context, int ok);

// Loop-side meaning of a queued job.
struct DbJournalPending {
    bool compact = false;
    uint64_t devEui = 0;
    uint32_t generation = 0;
    uint32_t fcntDown = 0;
    DbJournalDone done = nullptr; // a join waiting for its record
    void *context = nullptr;
};

struct DbJournalState {
    bool open = false;
    std::string path;
    DbJournalWriter *writer = nullptr; // owned; null when closed
    UniqueFd notify;                   // eventfd: the writer's completion notice
    EvloopReady notifyWatch;
    EvloopTimeout startTimer; // first pass of the loop: the start-up snapshot
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, DbJournalPending> pending;
    std::unordered_map<uint64_t, DbJournalDevice> devices;
    std::unordered_map<uint64_t, DbJournalReplay> replay;
    bool powerCut = false;
    bool compacting = false;
    bool compactAgain = false;
    int64_t quietUntilUs = 0; // after a failed write, no new marks are asked for until then
    uint32_t downStep = 0;    // settings; 0: default or environment
    uint32_t upStep = 0;
    uint32_t downStepUsed = 64; // in force: the settings above, the environment or the default
    uint32_t upStepUsed = 256;
    int gatherMs = 0; // 0: default
    uint64_t records = 0;
    uint64_t failures = 0;
};

// Writer thread (dbJournalWriter.cpp).
int dbJournalWriterStart(DbJournalWriter *w);
void dbJournalWriterStop(DbJournalWriter *w); // finishes queued jobs first
void dbJournalWriterPost(DbJournalWriter *w, DbJournalJob job);
// Takes the finished jobs.
std::deque<DbJournalJob> dbJournalWriterTake(DbJournalWriter *w);

// Device session store: one SQLite table, moteTable, with one row per device. The daemon works
// on a copy in RAM (the working database) and a forked child copies it to flash every backup
// period; the orderly end writes it back too. Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct Mote;

// Server-mode start-up, once: opens the store on moteDbPathGet() and arms the backup timer.
// Ends the process with status 1 when the store cannot be prepared.
void dbInit();
// Prepares the working database from the persistent path: keeps a usable working copy, else
// seeds it from the persistent file or its ".0" copy; creates the table and adds missing
// columns. 0, or -1 after one log line.
int dbSqliteInit(const char *persistentPath);
// Closes the database and writes the working copy to the persistent path (atomically, after
// any backup child has finished). Safe to call when nothing is open.
void dbClose();

// Restores the device's stored row (if any) into the record and sets its stored-row flag.
// 0 (also when there is no row), or -1 on an SQL error.
int dbRestoreMoteEntry(Mote *mote);
// Row handler of dbRestoreMoteEntry, in sqlite3_exec's callback form: `context` is the Mote,
// argv/colNames the row's texts (null for NULL) and column names. Always returns 0; values
// that do not parse are logged and skipped.
int dbCBRestoreMote(void *context, int argc, char **argv, char **colNames);
// Hands every stored DevAddr (a NULL as 0xFFFFFFFF) to `observe` (the network-address
// counter). 0, or -1 on an SQL error.
using DbAddrObserver = void (*)(uint32_t addr);
int dbRestoreNwkAddr(DbAddrObserver observe);
// Deletes the rows whose DevEUI `known` does not recognise (devices no longer configured).
// 0, or -1 on an SQL error.
using DbEuiKnown = bool (*)(uint64_t eui, void *context);
int dbDumpMoteEntry(DbEuiKnown known, void *context);
// Deletes the row of the DevEUI given as text. 0 or -1.
int dbRmMoteCB(const char *devEuiText);
// Writes the device's whole row: INSERT while the stored-row flag is clear (and sets it),
// UPDATE otherwise. 0, or -1 with the record unchanged.
int dbUpdateMoteEntry(Mote *mote);

// Backup timer handler: stages a consistent copy of the working database and forks a child
// that writes the ".0" copy, then the persistent file, each through a temporary and a rename.
void dbBackupTimerCb(void *context);
// Waits for a running backup child. Returns its exit status, or 0 when none ran.
int dbBackupWait();
// The backup period for a persistent path: 43200 s under "/etc" (any letter case), else 300 s,
// unless overridden (dbBackupPeriodSet, or the environment variable QW_STORE_BACKUP_PERIOD).
int dbBackupPeriodFor(const char *persistentPath);
int dbBackupPeriodGet();

// Copies a file in 4096-byte blocks; the destination (mode 0600) is truncated and synced.
// 0, or -1 after one log line.
int dbCopy(const char *src, const char *dst);
// dbCopy to "<dst>.tmp", then rename over dst and sync the directory. 0 or -1.
int dbCopyAtomic(const char *src, const char *dst);
// True when the file is not empty, SQLite opens it read-only and it passes a quick check.
bool dbFileUsable(const char *path);

// Settings for tests and unusual installations.
// Directory of the working database and staging copy: the value set here, else the
// environment variable QW_STORE_WORKDIR, else "/var/etc". Read when the store opens.
void dbWorkDirSet(const char *dir);
const char *dbWorkPathGet();    // "<dir>/.mote_db" of the open store
const char *dbStagingPathGet(); // "<dir>/.mote_db.bak"
// Backup period in seconds for every path; 0 restores the 43200/300 s rule.
void dbBackupPeriodSet(int seconds);
// pid of the running backup child, or 0.
pid_t dbBackupChildGet();

// ---- Journal: "<persistent path>.journal" on flash (mode 0600) ----
// Opened by dbInit once the working copy is ready: read back (a torn or corrupt tail is cut
// off and logged), its writer thread started. After a power cut (no usable working copy) the
// restore of each device takes its session and counters from it. 0, or -1 after a log line
// (then joins are refused and downlinks stop at the marks already on flash).
int dbJournalOpen();
// Finishes the queued writes and stops the writer; joins still waiting are not answered.
void dbJournalClose();
// A join's record: `done(context, ok)` runs on the event loop once the record is on flash
// (ok 1) or could not be written (ok 0). Returns 1 when queued, 0 when no journal is kept
// (answer at once), -1 when the journal is unusable (do not answer).
using DbJournalDone = void (*)(void *context, int ok);
int dbJournalJoin(Mote *mote, uint16_t devNonce, DbJournalDone done, void *context);
// True when the mote's next downlink counter lies below a mark on flash (always true without
// a journal); otherwise asks for one and logs.
bool dbJournalDownlinkAllowed(Mote *mote);
// Rewrites the journal as one record per device (after each flash backup, and at start-up).
void dbJournalCompact();
// True when start-up rebuilt the working copy from flash (a power cut, or a first start).
bool dbPowerCutStart();
struct DbJournalStats {
    uint64_t writes;   // write calls (each holds every record queued within the interval)
    uint64_t syncs;    // fdatasync and fsync calls
    uint64_t records;  // records queued
    uint64_t failures; // jobs that failed
};
DbJournalStats dbJournalStatsGet();
// Tests: marks every `down` downlinks and floors every `up` uplinks (0: the default, 64 and
// 256, or QW_JOURNAL_DOWN_STEP / QW_JOURNAL_UP_STEP); writes failing with an errno (0: not).
void dbJournalStepsSet(uint32_t down, uint32_t up);
void dbJournalFailSet(int errnoValue);
// Tests: how long the writer gathers before it writes (default 50 ms); applies to the open
// journal and those opened later.
void dbJournalGatherSet(int ms);
const char *dbJournalPathGet();
size_t dbJournalPendingCount(); // jobs queued whose completion has not run yet

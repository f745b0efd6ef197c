// Inside the session store: the state record, handle owners and the column table.
#pragma once

#include "core/evloop.h"
#include "core/unique.h"
#include "store/dbJournalInternal.h"
#include "store/store.h"

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>

struct DbgModule;

struct SqliteDbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDbCloser>;

struct SqliteStmtFinalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalizer>;

constexpr size_t DB_COLUMNS = 17;
constexpr size_t DB_FIRST_COLUMNS = 7; // created by the table statement, the rest added later

enum DbColumn : int {
    DB_COL_DEVEUI,
    DB_COL_DEVADDR,
    DB_COL_NWKSKEY,
    DB_COL_APPSKEY,
    DB_COL_FCNTUP,
    DB_COL_FCNTDOWN,
    DB_COL_LASTSEEN,
    DB_COL_CHANMASK,
    DB_COL_CHANMASKCTRL,
    DB_COL_GATEWAYID,
    DB_COL_SESSION0,
    DB_COL_STATUPLINK,
    DB_COL_STATDOWNLINK,
    DB_COL_STATLOST,
    DB_COL_STATRSSI,
    DB_COL_STATSNR,
    DB_COL_STATDR,
};

struct DbColumnInfo {
    const char *name;
    const char *type;
    bool integer; // written as a number, not a text
};
extern const DbColumnInfo kDbColumns[DB_COLUMNS];
// Index of a column name, or -1.
int dbColumnIndex(const char *name);

struct DbState {
    bool initialised; // dbInit ran
    DbgModule *log;   // "db"
    SqliteDb db;      // the working database
    SqliteStmt selectMote;
    SqliteStmt insertMote;
    SqliteStmt updateMote;
    SqliteStmt updateMoteCounters; // the row without its identity columns
    Mote *restoring;               // the device being restored
    std::string persistentPath;
    std::string workDirSetting; // dbWorkDirSet; empty: environment or default
    std::string workPath;
    std::string stagingPath;
    EvloopTimeout backupTimer;
    int backupPeriod;    // seconds
    int periodOverride;  // dbBackupPeriodSet; 0: none
    pid_t backupChild;   // running backup child, 0 when none
    bool workingKept;    // start-up found a usable working copy (a restart, not a power cut)
    UniqueFd backupDone; // read end of the running backup child's success byte
    EvloopReady backupDoneWatch;
    DbJournalState journal;
};

extern DbState gDb;

DbgModule *dbLog();
// Logs the SQL error line of a failed statement: function, SQLite's message, the statement's
// source line, its text.
void dbSqlError(const char *function, int line, const char *sql);
// The statement cached in `slot`, prepared on first use; null after the SQL error line.
sqlite3_stmt *dbPrepared(SqliteStmt &slot, const char *sql, const char *function, int line);
// Drops the cached statements (before the database closes).
void dbStatementsReset();
// Writes a consistent copy of the working database to the staging path with SQLite's online
// backup, as a plain rollback-journal file. 0, or -1 after one log line.
int dbStageCopy();
// Removes the journal, WAL and shared-memory files SQLite may keep beside `path`.
void dbRemoveSideFiles(const std::string &path);
// Journal steps (dbJournal.cpp). Replays what the journal holds for the mote into it (after
// its row was restored); true when a power cut made it change the mote's session or counters.
bool dbJournalApply(Mote *mote);
// After the mote's state changed (dbUpdateMoteEntry): asks for a new counter mark or floor
// when the counters reach the ones on flash.
void dbJournalNote(Mote *mote);
// A backup staging copy was made: counters set back before it are in it.
void dbJournalStaged();

// Creates the file with mode 0600 when missing and narrows an existing one to 0600.
int dbFileRestrict(const char *path);

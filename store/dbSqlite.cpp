// Session store start-up and end: choosing the working copy, the table and its columns, the
// settings, and the orderly close that writes the working copy back to flash.
#include "store/dbInternal.h"

#include "config/config.h"
#include "core/dbg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

DbState gDb;

const DbColumnInfo kDbColumns[DB_COLUMNS] = {
    {"DevEUI", "char(8)", false},          {"DevAddr", "char(4)", false},
    {"NwksKey", "char(16)", false},        {"AppsKey", "char(16)", false},
    {"fCntUp", "char(4)", false},          {"fCntDown", "char(4)", false},
    {"LastSeen", "char(4)", false},        {"ChanMask", "char(12)", false},
    {"ChanMaskCtrl", "char(1)", false},    {"GatewayID", "char(8)", false},
    {"MoteSession0", "char(32)", false},   {"MoteStatUplink", "INTEGER", true},
    {"MoteStatDownlink", "INTEGER", true}, {"MoteStatLost", "INTEGER", true},
    {"MoteStatRSSI", "char(24)", false},   {"MoteStatSNR", "char(24)", false},
    {"MoteStatDR", "char(28)", false},
};

namespace {

const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS moteTable( DevEUI char(8) PRIMARY KEY NOT NULL, DevAddr char(4) "
    "NOT NULL UNIQUE, NwksKey char(16), AppsKey char(16), fCntUp char(4), fCntDown char(4), "
    "LastSeen char(4) );";

// The working copy lives in RAM and flash copies carry durability, so commits need no fsync:
// a commit that returned sits in the WAL file, which the kernel keeps when the worker is
// killed, and the next open replays it. The daemon is the file's only user (exclusive lock),
// which spares a lock and a cache check per statement. The file sits in RAM already, so a page
// cache of 1 MiB (instead of 2) holds the index and hot pages and reads the rest from it.
const char kWorkingPragmas[] = "PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE; "
                               "PRAGMA journal_mode=WAL; PRAGMA cache_size=-1024;";

const char *workDir() {
    if (!gDb.workDirSetting.empty()) {
        return gDb.workDirSetting.c_str();
    }
    const char *env = std::getenv("QW_STORE_WORKDIR");
    return env && *env ? env : "/var/etc";
}

off_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

enum class WorkCheck { Usable, Unusable, Busy };

// Opens the working file read-write without creating it and checks it; a hot journal or WAL
// left by a killed worker is played back here. Busy: another live process holds the file.
WorkCheck checkWorking(const std::string &path) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        return WorkCheck::Unusable;
    }
    sqlite3_busy_timeout(db.get(), 2000); // a predecessor may still be closing
    sqlite3_stmt *rawStmt = nullptr;
    rc = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check;", -1, &rawStmt, nullptr);
    SqliteStmt stmt(rawStmt);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
    }
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
        return WorkCheck::Busy;
    }
    if (rc != SQLITE_ROW) {
        return WorkCheck::Unusable;
    }
    const unsigned char *text = sqlite3_column_text(stmt.get(), 0);
    return text && std::strcmp((const char *)text, "ok") == 0 ? WorkCheck::Usable
                                                              : WorkCheck::Unusable;
}

// A restarted worker keeps the working copy it left: it holds every update up to the kill,
// while flash may be a whole backup period older. Flash seeds it only when it is missing or
// unusable. Returns 0, or -1 when a seed copy fails.
int prepareWorkingFile() {
    const std::string &work = gDb.workPath;
    if (fileSize(work) > 0) {
        WorkCheck check = checkWorking(work);
        if (check == WorkCheck::Usable) {
            dbgPrint(dbLog(), DBG_INFO, "Keep working db File %s", work.c_str());
            gDb.workingKept = true;
            return 0;
        }
        if (check == WorkCheck::Busy) {
            dbgPrint(dbLog(), DBG_ERR, "%s : working db %s is in use by another process",
                     "dbSqliteInit", work.c_str());
            return -1;
        }
        std::string aside = work + ".bad";
        dbgPrint(dbLog(), DBG_ERR, "%s : working db %s unusable, kept as %s", "dbSqliteInit",
                 work.c_str(), aside.c_str());
        rename(work.c_str(), aside.c_str());
    }
    // A journal beside the old file must never be played into the new one.
    dbRemoveSideFiles(work);
    unlink(work.c_str());

    const std::string candidates[] = {gDb.persistentPath, gDb.persistentPath + ".0"};
    bool flashHadData = false;
    for (const std::string &src : candidates) {
        if (fileSize(src) <= 0) {
            continue;
        }
        flashHadData = true;
        if (!dbFileUsable(src.c_str())) {
            dbgPrint(dbLog(), DBG_ERR, "%s : Dbfile %s unusable", "dbSqliteInit", src.c_str());
            continue;
        }
        if (dbCopyAtomic(src.c_str(), work.c_str()) != 0) {
            dbgPrint(dbLog(), DBG_ERR, "%s : Dbfile %s Running copy ERR", "dbSqliteInit",
                     src.c_str());
            return -1;
        }
        dbgPrint(dbLog(), DBG_INFO, "Valid db File %s", src.c_str());
        return 0;
    }
    if (flashHadData) {
        dbgPrint(dbLog(), DBG_ERR, "%s : no usable copy of %s, starting an empty table",
                 "dbSqliteInit", gDb.persistentPath.c_str());
    }
    return 0;
}

void checkColumns(sqlite3 *db) {
    bool present[DB_COLUMNS] = {};
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA  table_info(moteTable)", -1, &raw, nullptr) != SQLITE_OK) {
        dbgPrint(dbLog(), DBG_ERR, "%s : CheckColumn Err - %s\n", "dbCheckColumn",
                 sqlite3_errmsg(db));
    } else {
        SqliteStmt stmt(raw);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt.get()); ++c) {
                if (std::strcmp(sqlite3_column_name(stmt.get(), c), "name") != 0) {
                    continue;
                }
                int index = dbColumnIndex((const char *)sqlite3_column_text(stmt.get(), c));
                if (index >= 0) {
                    present[index] = true;
                }
            }
        }
        if (rc != SQLITE_DONE) {
            dbgPrint(dbLog(), DBG_ERR, "%s : CheckColumn Err - %s\n", "dbCheckColumn",
                     sqlite3_errmsg(db));
        }
    }
    for (size_t i = 0; i < DB_COLUMNS; ++i) {
        dbgPrint(dbLog(), DBG_DEBUG, "%s : %s - %s\n", "dbCheckColumn", kDbColumns[i].name,
                 present[i] ? "true" : "false");
        if (present[i]) {
            continue;
        }
        // Names and types come from the constant table above, never from outside.
        std::string sql = std::string("ALTER TABLE moteTable ADD COLUMN ") + kDbColumns[i].name +
                          " " + kDbColumns[i].type;
        dbgPrint(dbLog(), DBG_INFO, "%s : %s", "dbCheckColumn", sql.c_str());
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            dbgPrint(dbLog(), DBG_ERR, "%s : Add Column %s Error - %s\n", "dbCheckColumn",
                     kDbColumns[i].name, sqlite3_errmsg(db));
        }
    }
}

} // namespace

DbgModule *dbLog() {
    if (!gDb.log) {
        gDb.log = dbgModuleRegister("db");
    }
    return gDb.log;
}

int dbColumnIndex(const char *name) {
    if (!name) {
        return -1;
    }
    for (size_t i = 0; i < DB_COLUMNS; ++i) {
        if (std::strcmp(name, kDbColumns[i].name) == 0) {
            return (int)i;
        }
    }
    return -1;
}

void dbSqlError(const char *function, int line, const char *sql) {
    dbgPrint(dbLog(), DBG_ERR, "%s, %s at line %d : %s", function,
             gDb.db ? sqlite3_errmsg(gDb.db.get()) : "database not open", line, sql);
}

sqlite3_stmt *dbPrepared(SqliteStmt &slot, const char *sql, const char *function, int line) {
    if (slot) {
        return slot.get();
    }
    if (!gDb.db) {
        dbSqlError(function, line, sql);
        return nullptr;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(gDb.db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        dbSqlError(function, line, sql);
        return nullptr;
    }
    slot.reset(raw);
    return raw;
}

void dbStatementsReset() {
    gDb.selectMote.reset();
    gDb.insertMote.reset();
    gDb.updateMote.reset();
    gDb.updateMoteCounters.reset();
}

int dbSqliteInit(const char *persistentPath) {
    if (!persistentPath || !*persistentPath) {
        dbgPrint(dbLog(), DBG_ERR, "%s: no database path", "dbSqliteInit");
        return -1;
    }
    // One thread uses SQLite: no mutexes and no memory statistics, which take a lock per
    // allocation (about a tenth of a row update). Only possible before SQLite's first use.
    static const bool kConfigured = sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) == SQLITE_OK &&
                                    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)kConfigured;
    dbStatementsReset();
    gDb.db.reset();
    gDb.persistentPath = persistentPath;
    gDb.workingKept = false;
    dbgPrint(dbLog(), DBG_DEBUG, "%s: SQLite3 version %s", "dbSqliteInit", sqlite3_libversion());

    const char *dir = workDir();
    mkdir(dir, 0700); // /var/etc is in RAM and may not exist yet after a boot
    gDb.workPath = std::string(dir) + "/.mote_db";
    gDb.stagingPath = std::string(dir) + "/.mote_db.bak";

    if (prepareWorkingFile() != 0) {
        return -1;
    }
    if (dbFileRestrict(gDb.workPath.c_str()) != 0) {
        return -1;
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(gDb.workPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        dbgPrint(dbLog(), DBG_ERR, "%s: Cannot open db file %s", "dbSqliteInit",
                 raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return -1;
    }
    sqlite3_busy_timeout(db.get(), 1000);
    if (sqlite3_exec(db.get(), kWorkingPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
        dbgPrint(dbLog(), DBG_ERR, "%s: Cannot open db file %s", "dbSqliteInit",
                 sqlite3_errmsg(db.get()));
        return -1;
    }
    if (sqlite3_exec(db.get(), kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
        dbgPrint(dbLog(), DBG_ERR, "%s: Cannot create mote table, %s", "dbSqliteInit",
                 sqlite3_errmsg(db.get()));
        return -1;
    }
    checkColumns(db.get());
    gDb.db = std::move(db);
    return 0;
}

int dbBackupPeriodFor(const char *persistentPath) {
    if (gDb.periodOverride > 0) {
        return gDb.periodOverride;
    }
    const char *env = std::getenv("QW_STORE_BACKUP_PERIOD");
    if (env && *env) {
        char *end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 43200) {
            return (int)v;
        }
    }
    return persistentPath && strncasecmp(persistentPath, "/etc", 4) == 0 ? 43200 : 300;
}

int dbBackupPeriodGet() {
    return gDb.backupPeriod;
}

void dbBackupPeriodSet(int seconds) {
    gDb.periodOverride = seconds > 0 ? seconds : 0;
}

void dbWorkDirSet(const char *dir) {
    gDb.workDirSetting = dir ? dir : "";
}

const char *dbWorkPathGet() {
    return gDb.workPath.c_str();
}

const char *dbStagingPathGet() {
    return gDb.stagingPath.c_str();
}

namespace {

// The flash directory (that of the flash copy) must exist and take new files: without it no
// join could be answered and no session would outlive the worker. Creating a file is the only
// test that holds for root too (permission bits do not stop root; a read-only mount does). A
// full flash is no reason to stop: joins are refused then, and downlinks go on.
int dbFlashDirCheck(const char *path) {
    const std::string dir = dbParentDir(path);
    std::string probe = dir + "/.mote_db.probe.XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
        return 0;
    }
    int err = errno;
    if (err == ENOSPC || err == EDQUOT) {
        return 0;
    }
    const char *what = err == ENOENT || err == ENOTDIR ? "missing" : "not writable";
    dbgPrint(dbLog(), DBG_ERR, "flash directory %s %s (%s): session store unusable, exiting",
             dir.c_str(), what, std::strerror(err));
    return -1;
}

} // namespace

void dbInit() {
    if (gDb.initialised) {
        return;
    }
    gDb.initialised = true;
    dbgPrint(dbLog(), DBG_DEBUG, "Enter %s", "dbInit");
    const char *path = moteDbPathGet();
    if (dbFlashDirCheck(path) != 0) {
        std::exit(1);
    }
    if (dbSqliteInit(path) != 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s, sqlite init failed", "dbInit");
        std::exit(1);
    }
    dbJournalOpen(); // logs its own failure; joins are refused then
    gDb.backupPeriod = dbBackupPeriodFor(path);
    evloopTimeoutInit(&gDb.backupTimer, "DataBase Backup Timer", dbBackupTimerCb, nullptr);
    evloopTimeoutRegister(&gDb.backupTimer, gDb.backupPeriod, 0);
}

void dbClose() {
    evloopTimeoutUnregister(&gDb.backupTimer);
    evloopReadyUnregister(&gDb.backupDoneWatch);
    gDb.backupDone.reset();
    gDb.initialised = false;
    if (!gDb.db) {
        dbJournalClose();
        return;
    }
    // A backup child may still be reading the staging copy and writing the persistent file:
    // it finishes first, so that the final copy is the last one written.
    dbBackupWait();
    dbStatementsReset();
    int rc = dbStageCopy();
    gDb.db.reset();
    if (rc != 0 || dbCopyAtomic(gDb.stagingPath.c_str(), gDb.persistentPath.c_str()) != 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : copy %s to %s failed", "dbClose", gDb.workPath.c_str(),
                 gDb.persistentPath.c_str());
    }
    DbJournalStats js = dbJournalStatsGet();
    dbgPrint(dbLog(), DBG_INFO, "%s : journal %llu records, %llu writes, %llu syncs, %llu failed",
             "dbClose", (unsigned long long)js.records, (unsigned long long)js.writes,
             (unsigned long long)js.syncs, (unsigned long long)js.failures);
    dbJournalClose();
}

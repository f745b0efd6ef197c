/*
 * Gives the store tests a clean store set-up and direct access to the database files by path. Both
 * SQL helpers first ask storeOwns whether the path is the open store's working file: if so they
 * borrow the store's connection and leave it open, otherwise they open one of their own and close
 * it. SetUp selects the region, timer handlers and work directory before a test opens the store,
 * and TearDown closes the store before clearing them.
 */
#include "tests/store/storefixture.h"

#include "region/region.h"
#include "store/dbInternal.h"

namespace storetest {

namespace {
void noTimer(void *) {}
} // namespace

std::unique_ptr<Mote> makeMote(uint64_t eui, uint32_t activation) {
    auto m = std::make_unique<Mote>();
    nsMoteInit(m.get());
    m->dev_eui = eui;
    m->activation = activation;
    return m;
}

// The open store holds its working file exclusively: reads and writes to it go through the
// store's own connection.
bool storeOwns(const std::string &path) {
    // The paths are compared as text, so another spelling of the same file does not match.
    return gDb.db && path == dbWorkPathGet();
}

bool execSql(const std::string &path, const std::string &sql, std::string *error) {
    if (storeOwns(path)) {
        char *msg = nullptr;
        bool ok = sqlite3_exec(gDb.db.get(), sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
        if (!ok && error) {
            *error = msg ? msg : "";
        }
        sqlite3_free(msg);
        return ok;
    }
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    char *msg = nullptr;
    if (ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        ok = false;
    }
    // The message is read before the close, because sqlite3_errmsg needs the connection. msg is
    // null when the open itself failed.
    if (!ok && error) {
        *error = msg ? msg : sqlite3_errmsg(db);
    }
    sqlite3_free(msg);
    // Needed after a failed open too, since SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return ok;
}

// A failed open or a statement that does not compile gives no rows, just like a query without
// matches.
std::vector<std::vector<std::string>> query(const std::string &path, const std::string &sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3 *db = nullptr;
    bool own = storeOwns(path);
    if (own) {
        db = gDb.db.get();
    } else if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
    }
    if (db) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    const unsigned char *t = sqlite3_column_text(stmt, c);
                    row.emplace_back(t ? (const char *)t : "NULL");
                }
                rows.push_back(row);
            }
        }
        // Must come before the close: sqlite3_close refuses a connection that still has a
        // statement.
        sqlite3_finalize(stmt);
    }
    if (!own) {
        sqlite3_close(db);
    }
    return rows;
}

void makeSevenColumnDb(const std::string &path) {
    std::string error;
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(execSql(path,
                        "CREATE TABLE IF NOT EXISTS moteTable( DevEUI char(8) PRIMARY KEY NOT "
                        "NULL, DevAddr char(4) NOT NULL UNIQUE, NwksKey char(16), AppsKey "
                        "char(16), fCntUp char(4), fCntDown char(4), LastSeen char(4) );",
                        &error))
        << error;
}

void StoreTest::SetUp() {
    ASSERT_FALSE(dir_.path().empty());
    regionReset();
    ASSERT_EQ(0, regionSelect("EU868"));
    nsMoteTimerHandlersSet(noTimer, noTimer, noTimer);
    dbWorkDirSet(workDir().c_str());
    dbBackupPeriodSet(0);
}

void StoreTest::TearDown() {
    dbClose();
    dbWorkDirSet(nullptr);
    regionReset();
}

} // namespace storetest

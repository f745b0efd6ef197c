// Opening the store: first start, choice of the copy that seeds the working database, the
// upgrade of old tables, and a restarted worker keeping its working copy.
#include "tests/store/storefixture.h"

#include "store/dbInternal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace storetest;

namespace {

const char *const kColumns[] = {
    "DevEUI",       "DevAddr",        "NwksKey",          "AppsKey",      "fCntUp",
    "fCntDown",     "LastSeen",       "ChanMask",         "ChanMaskCtrl", "GatewayID",
    "MoteSession0", "MoteStatUplink", "MoteStatDownlink", "MoteStatLost", "MoteStatRSSI",
    "MoteStatSNR",  "MoteStatDR"};

std::vector<std::string> columnNames(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &row : query(path, "PRAGMA table_info(moteTable)")) {
        names.push_back(row[1]);
    }
    return names;
}

mode_t modeOf(const std::string &path) {
    struct stat st;
    // A failed stat yields 0, so a missing file fails a comparison with 0600 instead of passing
    // unnoticed.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A row as an older version wrote it, in the seven-column table.
const char kOldRow[] = "INSERT INTO moteTable VALUES('0011223344556677', '26011bda', "
                       "'000102030405060708090a0b0c0d0e0f', 'f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff', "
                       "'0000002a', '00000007', '5f5e1000');";

class StoreOpen : public StoreTest {};

TEST_F(StoreOpen, FirstStartMakesFullTableAndStoresConfiguredDevice) {
    qwtest::LogCapture log("db=debug");
    ASSERT_EQ(0, open());
    EXPECT_EQ(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)),
              columnNames(working()));
    EXPECT_EQ(0600u, modeOf(working()));
    EXPECT_TRUE(log.contains("SQLite3 version"));

    auto m = makeMote(0x0011223344556677ull, MOTE_ABP);
    m->dev_addr = 0x26011bda;
    // A device without a row is not an error: the restore returns 0 and leaves stored at 0, and
    // the update that follows creates the row and sets stored to 1.
    ASSERT_EQ(0, dbRestoreMoteEntry(m.get()));
    EXPECT_EQ(0, m->stored) << "no row yet";
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    EXPECT_EQ(1, m->stored);
    EXPECT_EQ(1u, query(working(), "SELECT * FROM moteTable").size());

    dbClose();
    EXPECT_TRUE(dbFileUsable(persistent().c_str()));
    EXPECT_EQ(0600u, modeOf(persistent()));
}

// The persistent file is unusable (empty or not a database): the ".0" copy seeds the store.
TEST_F(StoreOpen, UnusablePersistentFileFallsBackToSecondCopy) {
    const struct {
        const char *name;
        const char *content;
    } cases[] = {{"empty", ""}, {"not a database", "SQLite format 3 but torn half-way"}};
    // SQLite opens a zero-length file as a valid empty database, so opening alone cannot rule out
    // the first case. The second begins with the 15 characters of SQLite's file header but has a
    // space where the terminating NUL belongs.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, otherwise the working copy left by the first case
        // could be kept and the fallback would not run again.
        qwtest::TempDir other;
        dbWorkDirSet(other.file("work").c_str());
        std::string persist = other.file("mote_db");
        ASSERT_TRUE(qwtest::writeFile(persist, c.content));
        makeSevenColumnDb(persist + ".0");
        ASSERT_TRUE(execSql(persist + ".0", kOldRow));

        qwtest::LogCapture log("db=debug");
        ASSERT_EQ(0, dbSqliteInit(persist.c_str()));
        EXPECT_TRUE(log.contains("Valid db File " + persist + ".0"));
        auto m = makeMote(0x0011223344556677ull);
        ASSERT_EQ(0, dbRestoreMoteEntry(m.get()));
        EXPECT_EQ(1, m->stored);
        EXPECT_EQ(0x26011bdau, m->dev_addr);
        dbClose();
    }
}

TEST_F(StoreOpen, SevenColumnDatabaseGainsColumnsAndKeepsRows) {
    makeSevenColumnDb(persistent());
    ASSERT_TRUE(execSql(persistent(), kOldRow));
    // The NULL keys check that the upgrade also carries over rows with unset fields; the count of
    // 2 at the end includes this row.
    ASSERT_TRUE(execSql(persistent(), "INSERT INTO moteTable VALUES('8899aabbccddeeff', "
                                      "'26011bdb', NULL, NULL, '00000001', '00000002', "
                                      "'00000003');"));
    qwtest::LogCapture log("db=debug");
    ASSERT_EQ(0, open());
    EXPECT_EQ(std::vector<std::string>(std::begin(kColumns), std::end(kColumns)),
              columnNames(working()));
    // MoteStatDR is the last entry of kColumns, so this line shows that the upgrade got to the end
    // of the list.
    EXPECT_TRUE(log.contains("ALTER TABLE moteTable ADD COLUMN MoteStatDR char(28)"));
    EXPECT_TRUE(log.contains("dbCheckColumn : fCntUp - true"));
    EXPECT_TRUE(log.contains("dbCheckColumn : ChanMask - false"));

    auto m = makeMote(0x0011223344556677ull);
    ASSERT_EQ(0, dbRestoreMoteEntry(m.get()));
    EXPECT_EQ(1, m->stored);
    EXPECT_EQ(0x26011bdau, m->dev_addr);
    // The first and last key bytes together show that the hex text is decoded in order and over
    // the full 16 bytes.
    EXPECT_EQ(0x00, m->nwks_key[0]);
    EXPECT_EQ(0x0f, m->nwks_key[15]);
    EXPECT_EQ(0xf0, m->apps_key[0]);
    // Counters are stored as hex text: '0000002a' comes back as 0x2a, which is 42.
    EXPECT_EQ(0x2au, m->fcnt_up);
    EXPECT_EQ(7u, m->fcnt_down);
    EXPECT_EQ(0x5f5e1000u, m->last_seen);

    // The old row now takes a full update.
    m->uplink_count = 12;
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    auto rows = query(working(), "SELECT MoteStatUplink FROM moteTable WHERE DevEUI = "
                                 "'0011223344556677'");
    ASSERT_EQ(1u, rows.size());
    // Unlike the frame counters, this statistic is stored in decimal: 12 reads back as "12", not
    // as "0000000c".
    EXPECT_EQ("12", rows[0][0]);
    EXPECT_EQ(2u, query(working(), "SELECT * FROM moteTable").size());
}

// A worker that ends without the orderly close (crash, kill, restart) must find every
// update in the working copy, not the older flash copy.
TEST_F(StoreOpen, RestartKeepsWorkingCopyNewerThanFlash) {
    ASSERT_EQ(0, open());
    auto m = makeMote(0x1122334455667788ull);
    m->dev_addr = 0x26000001;
    m->fcnt_up = 5;
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    dbClose(); // flash holds fcnt_up 5

    ASSERT_EQ(0, open());
    // From here the two copies differ: flash still has fcnt_up 5, while 9 and 300 exist only in
    // the working copy, so the values restored below tell which one was used.
    m->fcnt_up = 9;
    m->fcnt_down = 300;
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));

    qwtest::LogCapture log("db=debug");
    ASSERT_EQ(0, open()); // the worker starts again without having closed
    EXPECT_TRUE(log.contains("Keep working db File " + working()));
    auto again = makeMote(0x1122334455667788ull);
    ASSERT_EQ(0, dbRestoreMoteEntry(again.get()));
    EXPECT_EQ(9u, again->fcnt_up);
    EXPECT_EQ(300u, again->fcnt_down);
}

TEST_F(StoreOpen, UnusableWorkingCopyIsSetAsideAndSeededFromFlash) {
    makeSevenColumnDb(persistent());
    ASSERT_TRUE(execSql(persistent(), kOldRow));
    // The store has not been opened yet in this test, so the directory for the damaged working
    // copy is made by hand.
    ASSERT_EQ(0, mkdir(workDir().c_str(), 0700));
    ASSERT_TRUE(qwtest::writeFile(working(), std::string(5000, 'x')));
    // SQLite takes a file of this name beside a database for its rollback journal, so a leftover
    // one must not affect the copy seeded in its place.
    ASSERT_TRUE(qwtest::writeFile(working() + "-journal", std::string(600, 'j')));

    ASSERT_EQ(0, open());
    auto m = makeMote(0x0011223344556677ull);
    ASSERT_EQ(0, dbRestoreMoteEntry(m.get()));
    EXPECT_EQ(0x2au, m->fcnt_up);
    EXPECT_EQ(std::string(5000, 'x'), qwtest::readFile(working() + ".bad"));
}

TEST_F(StoreOpen, NoUsableCopyAnywhereStartsEmpty) {
    ASSERT_TRUE(qwtest::writeFile(persistent(), "junk"));
    ASSERT_TRUE(qwtest::writeFile(persistent() + ".0", "junk"));
    qwtest::LogCapture log;
    ASSERT_EQ(0, open());
    EXPECT_TRUE(log.contains("no usable copy"));
    // Starting empty still creates the full table, with as many columns as kColumns has entries.
    EXPECT_EQ(17u, columnNames(working()).size());
    EXPECT_EQ("junk", qwtest::readFile(persistent())) << "flash is not touched at start-up";
}

// A second daemon must neither share nor set aside the working copy of a live one.
TEST_F(StoreOpen, WorkingCopyInUseByAnotherProcessIsRefused) {
    ASSERT_EQ(0, open());
    auto m = makeMote(5);
    m->dev_addr = 0x26000005;
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's connection must not be closed here: it is not this process's.
        (void)gDb.selectMote.release();
        (void)gDb.insertMote.release();
        (void)gDb.updateMote.release();
        (void)gDb.db.release();
        // The child reports only through its exit status, 0 when the open was refused with -1.
        // _exit skips the exit handlers and static destructors inherited from the parent.
        _exit(dbSqliteInit(persistent().c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // A copy in use must be told apart from an unusable one, which would have been renamed to
    // ".bad". The restore below then shows that the parent's connection still works.
    EXPECT_NE(0, access((working() + ".bad").c_str(), F_OK));
    auto back = makeMote(5);
    ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
    EXPECT_EQ(1, back->stored);
}

TEST_F(StoreOpen, WorkingDirectoryThatCannotBeMadeFails) {
    ASSERT_TRUE(qwtest::writeFile(dir_.file("plainfile"), "x"));
    // A path below a regular file cannot be created even by root, so the failure does not depend
    // on the user running the test.
    dbWorkDirSet(dir_.file("plainfile/sub").c_str());
    qwtest::LogCapture log;
    EXPECT_EQ(-1, open());
    // After a failed open, an update returns -1 instead of using statements that were not
    // prepared.
    EXPECT_EQ(-1, dbUpdateMoteEntry(makeMote(1).get()));
}

} // namespace

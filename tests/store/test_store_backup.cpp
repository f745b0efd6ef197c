// Backups to flash and the orderly end: valid copies only, the last state wins over a backup
// child still running, restricted permissions, the periods, and the fatal start-up failure.
#include "tests/store/storefixture.h"

#include "config/config.h"
#include "core/evloop.h"
#include "store/dbInternal.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace storetest;

namespace {

mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string storedFcntUp(const std::string &path, const char *eui) {
    auto rows =
        query(path, std::string("SELECT fCntUp FROM moteTable WHERE DevEUI = '") + eui + "'");
    return rows.empty() ? "none" : rows[0][0];
}

class StoreBackup : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(0, open());
        for (uint64_t eui = 1; eui <= 3; ++eui) {
            motes_.push_back(makeMote(eui));
            motes_.back()->dev_addr = 0x26000000 + (uint32_t)eui;
            motes_.back()->fcnt_up = 0x10;
            ASSERT_EQ(0, dbUpdateMoteEntry(motes_.back().get()));
        }
    }
    std::vector<std::unique_ptr<Mote>> motes_;
};

TEST_F(StoreBackup, CycleWritesTwoValidFlashCopies) {
    qwtest::LogCapture log("db=debug");
    dbBackupTimerCb(nullptr);
    EXPECT_TRUE(log.contains("DataBase Backup"));
    EXPECT_GT(dbBackupChildGet(), 0);
    EXPECT_EQ(0, dbBackupWait());
    for (const std::string &copy : {persistent(), persistent() + ".0"}) {
        SCOPED_TRACE(copy);
        EXPECT_TRUE(dbFileUsable(copy.c_str()));
        EXPECT_EQ(3u, query(copy, "SELECT * FROM moteTable").size());
        EXPECT_EQ(0600u, modeOf(copy));
        EXPECT_NE(0, access((copy + ".tmp").c_str(), F_OK));
        // Header bytes 18 and 19: 1 = rollback journal, the form every version reads alone.
        std::string header = qwtest::readFile(copy).substr(0, 20);
        ASSERT_EQ(20u, header.size());
        EXPECT_EQ(1, header[18]);
        EXPECT_EQ(1, header[19]);
    }
    EXPECT_EQ(0600u, modeOf(dbStagingPathGet()));

    // A second round replaces the copies with the newer state.
    motes_[0]->fcnt_up = 0x20;
    ASSERT_EQ(0, dbUpdateMoteEntry(motes_[0].get()));
    dbBackupTimerCb(nullptr);
    // A round while the child still runs is skipped, not run over it.
    log.clear();
    dbBackupTimerCb(nullptr);
    EXPECT_TRUE(log.contains("previous backup still running"));
    EXPECT_EQ(0, dbBackupWait());
    EXPECT_EQ("00000020", storedFcntUp(persistent(), "0000000000000001"));
    EXPECT_EQ("00000020", storedFcntUp(persistent() + ".0", "0000000000000001"));
}

TEST_F(StoreBackup, StagingLeftTornByAKilledWorkerIsReplaced) {
    ASSERT_TRUE(qwtest::writeFile(dbStagingPathGet(), std::string(3000, 'z')));
    dbBackupTimerCb(nullptr);
    EXPECT_EQ(0, dbBackupWait());
    EXPECT_TRUE(dbFileUsable(persistent().c_str()));
}

// The close waits for a child still writing flash; otherwise that child would overwrite the
// final copy with the older staged state.
TEST_F(StoreBackup, CloseAfterBackupLeavesLatestStateInFlash) {
    dbBackupTimerCb(nullptr);
    motes_[1]->fcnt_up = 0x99;
    ASSERT_EQ(0, dbUpdateMoteEntry(motes_[1].get()));
    dbClose();
    EXPECT_EQ(0, dbBackupChildGet());
    usleep(250 * 1000); // longer than the child's pause: nothing may write after the close
    EXPECT_EQ("00000099", storedFcntUp(persistent(), "0000000000000002"));
    EXPECT_TRUE(dbFileUsable(persistent().c_str()));
}

TEST_F(StoreBackup, PeriodDependsOnPathUnlessOverridden) {
    const struct {
        const char *path;
        int period;
    } cases[] = {{"/etc/quenwick/mote_db", 43200},
                 {"/ETC/quenwick/mote_db", 43200},
                 {"/etcetera/db", 43200}, // a prefix, as the path is only compared at its start
                 {"/tmp/mote_db", 300},
                 {"etc/mote_db", 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.period, dbBackupPeriodFor(c.path));
    }
    dbBackupPeriodSet(2);
    EXPECT_EQ(2, dbBackupPeriodFor("/etc/quenwick/mote_db"));
    dbBackupPeriodSet(0);
    setenv("QW_STORE_BACKUP_PERIOD", "7", 1);
    EXPECT_EQ(7, dbBackupPeriodFor("/tmp/mote_db"));
    unsetenv("QW_STORE_BACKUP_PERIOD");
}

TEST_F(StoreBackup, InitArmsTimerAndTimerRunsBackup) {
    dbClose();
    evloopInit();
    moteDbPathSet(persistent().c_str());
    dbBackupPeriodSet(1);
    dbInit();
    EXPECT_EQ(1, dbBackupPeriodGet());
    unlink(persistent().c_str());
    EXPECT_TRUE(qwtest::runLoopUntil([] { return dbBackupChildGet() > 0; }, 3000));
    EXPECT_EQ(0, dbBackupWait());
    EXPECT_TRUE(dbFileUsable(persistent().c_str()));
    EXPECT_TRUE(evloopTimeoutIsRegistered(&gDb.backupTimer)) << "re-armed for the next round";
}

TEST(StoreInitDeathTest, StoreThatCannotOpenEndsTheWorker) {
    // Re-executed where it can be; under the router build's emulator the host cannot run the
    // test program itself, so the child is forked (no threads run before dbInit here).
    GTEST_FLAG_SET(death_test_style, qwtest::kRouterBuild ? "fast" : "threadsafe");
    qwtest::TempDir dir;
    ASSERT_TRUE(qwtest::writeFile(dir.file("file"), "x"));
    EXPECT_EXIT(
        {
            dbWorkDirSet(dir.file("file/work").c_str());
            moteDbPathSet(dir.file("mote_db").c_str());
            dbInit();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace

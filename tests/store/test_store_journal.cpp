// The session journal: its reader against damaged files, and on real SQLite and journal files
// what a power cut (RAM working copy gone, flash as it was) leaves of joins and counters.
#include "tests/store/storefixture.h"

#include "core/evloop.h"
#include "lorawan/lwMac.h"
#include "store/dbInternal.h"
#include "store/dbJournal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace storetest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const DbJournalRecord &r) {
    uint8_t buf[DBJ_RECORD_MAX];
    size_t n = dbJournalEncode(r, buf);
    return Bytes(buf, buf + n);
}

DbJournalRecord sessionRec(uint64_t eui, uint32_t addr, uint8_t keyFill, uint32_t down,
                           uint32_t up) {
    DbJournalRecord r = {};
    r.kind = DBJ_SESSION;
    r.flags = DBJ_FLAG_REPLACE | DBJ_FLAG_NONCE;
    r.devEui = eui;
    r.devAddr = addr;
    r.nwksKey.fill(keyFill);
    r.appsKey.fill((uint8_t)(keyFill + 1));
    r.fcntDown = down;
    r.fcntUp = up;
    r.devNonce = 0x4242;
    r.nonceTime = (uint32_t)(lwNowUs() / 1000000);
    return r;
}

DbJournalRecord marksRec(uint64_t eui, uint32_t down, uint32_t up) {
    DbJournalRecord r = {};
    r.kind = DBJ_MARKS;
    r.devEui = eui;
    r.fcntDown = down;
    r.fcntUp = up;
    return r;
}

std::vector<DbJournalRecord> scanAll(const Bytes &data, DbJournalScan *scan) {
    std::vector<DbJournalRecord> out;
    *scan = dbJournalScan(
        data.data(), data.size(),
        [](const DbJournalRecord &r, void *c) {
            static_cast<std::vector<DbJournalRecord> *>(c)->push_back(r);
        },
        &out);
    return out;
}

Bytes readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)data.data(), (std::streamsize)data.size());
}

} // namespace

TEST(JournalCodec, CrcIsTheStandardCrc32AndRecordsRoundTrip) {
    const char check[] = "123456789"; // the CRC-32 check value of zlib, PNG, Ethernet
    EXPECT_EQ(0xCBF43926u, dbJournalCrc32((const uint8_t *)check, 9));
    DbJournalRecord s = sessionRec(0x0102030405060708ull, 0x26000001, 0x11, 65, 7);
    DbJournalScan scan;
    auto got = scanAll(encode(s), &scan);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(s.devEui, got[0].devEui);
    EXPECT_EQ(s.devAddr, got[0].devAddr);
    EXPECT_EQ(s.nwksKey, got[0].nwksKey);
    EXPECT_EQ(s.appsKey, got[0].appsKey);
    EXPECT_EQ(65u, got[0].fcntDown);
    EXPECT_EQ(7u, got[0].fcntUp);
    EXPECT_EQ(0x4242, got[0].devNonce);
    EXPECT_EQ(s.flags, got[0].flags);
    EXPECT_EQ(nullptr, scan.stopped);
}

// Three records A, B, C; each damage keeps what lies before the first bad record.
TEST(JournalReader, KeepsEveryIntactRecordBeforeTheFirstBadOne) {
    Bytes a = encode(sessionRec(1, 0x26000001, 0x11, 65, 0));
    Bytes b = encode(marksRec(1, 129, 256));
    DbJournalRecord nonce = {};
    nonce.kind = DBJ_NONCE;
    nonce.devEui = 2;
    nonce.devNonce = 7;
    Bytes c = encode(nonce);
    Bytes file = a;
    file.insert(file.end(), b.begin(), b.end());
    file.insert(file.end(), c.begin(), c.end());
    const size_t ab = a.size() + b.size();
    auto patchCrc = [](Bytes &f, size_t at, size_t len) {
        uint32_t crc = dbJournalCrc32(f.data() + at, len - 4);
        for (int i = 0; i < 4; ++i) {
            f[at + len - 4 + i] = (uint8_t)(crc >> (8 * i));
        }
    };
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
        size_t records;
        size_t goodBytes;
        bool stopped;
    };
    const Case cases[] = {
        {"intact", [](Bytes &) {}, 3, file.size(), false},
        {"last record one byte short", [](Bytes &f) { f.pop_back(); }, 2, ab, true},
        {"two bytes of a header at the end", [&](Bytes &f) { f.resize(ab + 2); }, 2, ab, true},
        {"bit flipped in B's body", [&](Bytes &f) { f[a.size() + 9] ^= 0x10; }, 1, a.size(), true},
        {"bit flipped in B's checksum", [&](Bytes &f) { f[ab - 1] ^= 0x80; }, 1, a.size(), true},
        {"B's length says 65535", [&](Bytes &f) { f[a.size() + 2] = f[a.size() + 3] = 0xFF; }, 1,
         a.size(), true},
        {"B's length is a session's, checksum made to fit",
         [&](Bytes &f) {
             f[a.size() + 2] = (uint8_t)DBJ_BODY_SESSION;
             f[a.size() + 3] = 0;
         },
         1, a.size(), true},
        {"B of an unknown kind with a good checksum is skipped",
         [&](Bytes &f) {
             f[a.size()] = 0x7E;
             patchCrc(f, a.size(), b.size());
         },
         2, file.size(), false},
        {"garbage after the last record",
         [](Bytes &f) {
             f.insert(f.end(), {0x02, 0x00, 0x10, 0x00, 0xde, 0xad});
         },
         3, file.size(), true},
        {"nothing but garbage", [](Bytes &f) { f.assign(300, 0xA5); }, 0, 0, true},
        {"zeros, as a file system may leave after a crash",
         [](Bytes &f) { f.insert(f.end(), 4096, 0); }, 3, file.size(), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes f = file;
        k.damage(f);
        DbJournalScan scan;
        auto got = scanAll(f, &scan);
        EXPECT_EQ(k.records, got.size());
        EXPECT_EQ(k.goodBytes, scan.goodBytes);
        EXPECT_EQ(k.stopped, scan.stopped != nullptr);
    }
    // Cut at every length: the records that fit whole, nothing else.
    for (size_t len = 0; len <= file.size(); ++len) {
        Bytes f(file.begin(), file.begin() + (long)len);
        DbJournalScan scan;
        auto got = scanAll(f, &scan);
        size_t whole = len >= file.size() ? 3 : len >= ab ? 2 : len >= a.size() ? 1 : 0;
        ASSERT_EQ(whole, got.size()) << "cut at " << len;
    }
    // Any single bit flipped in B: A stays, B and what follows go.
    for (size_t bit = 0; bit < 8 * b.size(); ++bit) {
        Bytes f = file;
        f[a.size() + bit / 8] ^= (uint8_t)(1u << (bit % 8));
        DbJournalScan scan;
        auto got = scanAll(f, &scan);
        ASSERT_EQ(1u, got.size()) << "bit " << bit;
        ASSERT_EQ(a.size(), scan.goodBytes) << "bit " << bit;
    }
}

namespace {

class StoreJournal : public StoreTest {
  protected:
    static constexpr uint32_t kDownStep = 8;
    static constexpr uint32_t kUpStep = 16;

    void SetUp() override {
        StoreTest::SetUp();
        dbJournalStepsSet(kDownStep, kUpStep);
    }
    void TearDown() override {
        dbJournalFailSet(0);
        settle();
        for (auto &m : motes_) {
            lwDevnonceClear(m.get());
        }
        StoreTest::TearDown();
        dbJournalStepsSet(0, 0);
    }
    // Opens the store and its journal as the daemon's start-up does.
    void start() {
        ASSERT_EQ(0, open());
        ASSERT_EQ(0, dbJournalOpen());
    }
    // Runs the event loop until every queued write has come back.
    void settle(int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while ((dbJournalPendingCount() > 0 || dbBackupChildGet() > 0 ||
                evloopTimeoutIsRegistered(&gDb.journal.startTimer) ||
                evloopReadyIsRegistered(&gDb.backupDoneWatch)) &&
               std::chrono::steady_clock::now() < until) {
            evloopOnce();
        }
        EXPECT_EQ(0u, dbJournalPendingCount());
    }
    // A flash backup as the timer runs it, then the journal rewrite that follows it.
    void backup() {
        dbBackupTimerCb(nullptr);
        ASSERT_EQ(0, dbBackupWait());
        settle();
    }
    // The worker and RAM are gone; flash holds what it held. `keepRam`: only the worker died.
    void cut(bool keepRam = false) {
        dbJournalFailSet(EIO); // whatever had not reached flash yet never does
        dbJournalClose();
        dbBackupWait();
        dbStatementsReset();
        gDb.db.reset();
        if (!keepRam) {
            for (const char *f : {"/.mote_db", "/.mote_db-wal", "/.mote_db-shm", "/.mote_db.bak"}) {
                unlink((workDir() + f).c_str());
            }
        }
    }
    // A configured device restored from the store (an ABP device brings its address).
    Mote *mote(uint64_t eui, uint32_t activation = MOTE_OTAA, uint32_t addr = NS_DEVADDR_NONE) {
        motes_.push_back(makeMote(eui, activation));
        Mote *m = motes_.back().get();
        m->fcnt32 = 1;
        m->dev_addr = addr;
        EXPECT_EQ(0, dbRestoreMoteEntry(m));
        return m;
    }
    // Sends downlinks while their counter is reserved; the last counter sent, or -1.
    int64_t sendDownlinks(Mote *m, int count, bool settleBetween) {
        int64_t last = -1;
        for (int i = 0; i < count; ++i) {
            if (!dbJournalDownlinkAllowed(m)) {
                if (!settleBetween) {
                    break;
                }
                settle();
                continue;
            }
            last = m->fcnt_down;
            m->fcnt_down++;
            EXPECT_EQ(0, dbUpdateMoteEntry(m));
        }
        return last;
    }

    std::vector<std::unique_ptr<Mote>> motes_;
};

} // namespace

// The downlink counter resumes above every counter sent, also when the writes after the last
// completed one never reach flash; downlinks go on within the reserved range meanwhile.
TEST_F(StoreJournal, DownlinkCounterNeverRepeatsAfterPowerCut) {
    for (uint32_t width : {32u, 16u}) {
        SCOPED_TRACE(width);
        start();
        Mote *m = mote(0x1001, MOTE_ABP, 0x26000001);
        m->fcnt32 = width == 32;
        m->fcnt_down = width == 32 ? 1 : 0xFFF0; // the 16-bit counter wraps on the way
        ASSERT_EQ(0, dbUpdateMoteEntry(m));
        settle();
        backup();
        int64_t last = sendDownlinks(m, 40, true);
        ASSERT_GE(last, 0);
        dbJournalFailSet(EIO); // flash full from here on
        int64_t more = sendDownlinks(m, 40, false);
        EXPECT_GE(more, 0) << "downlinks within the reserved range stop with the flash";
        if (more >= 0) {
            last = more;
        }
        EXPECT_FALSE(dbJournalDownlinkAllowed(m)) << "a counter beyond the marks went out";
        cut();
        start();
        EXPECT_TRUE(dbPowerCutStart());
        Mote *back = mote(0x1001, MOTE_ABP, 0x26000001);
        back->fcnt32 = m->fcnt32;
        ASSERT_EQ(0, dbRestoreMoteEntry(back));
        uint32_t mask = width == 32 ? 0xFFFFFFFFu : 0xFFFFu;
        uint32_t ahead = (back->fcnt_down - (uint32_t)last) & mask;
        EXPECT_GE(ahead, 1u) << "resumed at " << back->fcnt_down << ", last sent " << last;
        EXPECT_LE(ahead, 2 * kDownStep + 1) << "resumed at " << back->fcnt_down;
        settle(); // start-up snapshot: new marks ahead of the resumed counter
        EXPECT_TRUE(dbJournalDownlinkAllowed(back));
        cut();
        unlink(persistent().c_str());
        unlink((persistent() + ".0").c_str());
        unlink(dbJournalPathGet());
    }
}

// A join is reported durable only after its record is written; after a power cut the device's
// new session, its counters and its DevNonce come back from the journal although the flash
// copy holds the session before the join.
TEST_F(StoreJournal, JoinedSessionAndReplayFloorsSurvivePowerCut) {
    start();
    Mote *m = mote(0x2001);
    m->dev_addr = 0x26000005;
    m->nwks_key.fill(0x01);
    m->apps_key.fill(0x02);
    m->fcnt_up = 500;
    m->fcnt_down = 300;
    ASSERT_EQ(0, dbUpdateMoteEntry(m));
    settle();
    backup(); // flash: the old session

    m->nwks_key.fill(0x0A);
    m->apps_key.fill(0x0B);
    m->fcnt_up = 0;
    m->fcnt_down = 1;
    int answered = -1;
    ASSERT_EQ(1, dbJournalJoin(
                     m, 0x1234, [](void *c, int ok) { *static_cast<int *>(c) = ok; }, &answered));
    ASSERT_EQ(0, dbUpdateMoteEntry(m));
    EXPECT_EQ(-1, answered) << "answered before the record was written";
    settle();
    EXPECT_EQ(1, answered);
    for (uint32_t f = 1; f <= 40; ++f) {
        m->fcnt_up = f;
        ASSERT_EQ(0, dbUpdateMoteEntry(m));
    }
    int64_t lastDown = sendDownlinks(m, 5, true);
    settle();

    // A second join while the flash fails is not reported durable, nor restored.
    const auto joinedKey = m->nwks_key;
    const auto joinedAppKey = m->apps_key;
    dbJournalFailSet(EROFS);
    int second = -1;
    m->nwks_key.fill(0x0C);
    ASSERT_EQ(1, dbJournalJoin(
                     m, 0x1235, [](void *c, int ok) { *static_cast<int *>(c) = ok; }, &second));
    settle();
    EXPECT_EQ(0, second);
    cut();

    start();
    Mote *back = mote(0x2001);
    EXPECT_EQ(0x26000005u, back->dev_addr);
    EXPECT_EQ(joinedKey, back->nwks_key);
    EXPECT_EQ(joinedAppKey, back->apps_key);
    EXPECT_GE(back->fcnt_up, 32u) << "uplinks below the floor would be taken again";
    EXPECT_LE(back->fcnt_up, 40u);
    EXPECT_GT(back->fcnt_down, (uint32_t)lastDown);
    EXPECT_EQ(-1, lwCheckDevnonce(back, 0x1234)) << "the join request could be replayed";
    EXPECT_EQ(0, lwCheckDevnonce(back, 0x1236));
    // The working copy holds it too.
    auto rows = query(working(), "SELECT NwksKey FROM moteTable WHERE DevEUI='0000000000002001'");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a", rows[0][0]);
}

// A worker that restarts on its RAM copy keeps its exact counters; counters set back by hand
// stay set back after a power cut.
TEST_F(StoreJournal, RestartKeepsRamCopyAndSetBackCountersStayBack) {
    start();
    Mote *m = mote(0x3001, MOTE_ABP, 0x26000009);
    for (uint32_t f = 1; f <= 100; ++f) {
        m->fcnt_up = f;
        ASSERT_EQ(0, dbUpdateMoteEntry(m));
    }
    sendDownlinks(m, 5, true);
    settle();
    backup();
    uint32_t down = m->fcnt_down;
    cut(true);
    start();
    EXPECT_FALSE(dbPowerCutStart());
    Mote *again = mote(0x3001, MOTE_ABP, 0x26000009);
    EXPECT_EQ(100u, again->fcnt_up);
    EXPECT_EQ(down, again->fcnt_down);

    again->fcnt_up = 0; // reset from the control socket
    again->fcnt_down = 0;
    ASSERT_EQ(0, dbUpdateMoteEntry(again));
    again->fcnt_up = 3;
    ASSERT_EQ(0, dbUpdateMoteEntry(again));
    settle();
    cut();
    start();
    Mote *back = mote(0x3001, MOTE_ABP, 0x26000009);
    EXPECT_LE(back->fcnt_up, 3u) << "the device's new uplinks would be refused";
}

// After a backup the journal is rewritten as one record per device; a journal with a torn
// tail, garbage and devices no longer configured still starts and keeps its intact records.
TEST_F(StoreJournal, BackupCompactsAndDamagedJournalKeepsIntactRecords) {
    start();
    std::vector<Mote *> ms;
    for (uint64_t i = 0; i < 3; ++i) {
        Mote *m = mote(0x4000 + i, MOTE_ABP, 0x26000100 + (uint32_t)i);
        for (uint32_t f = 1; f <= 200; ++f) {
            m->fcnt_up = f;
            ASSERT_EQ(0, dbUpdateMoteEntry(m));
        }
        sendDownlinks(m, 30, true);
        ms.push_back(m);
    }
    settle();
    size_t before = readAll(dbJournalPathGet()).size();
    backup();
    Bytes compacted = readAll(dbJournalPathGet());
    DbJournalScan scan;
    auto recs = scanAll(compacted, &scan);
    EXPECT_EQ(3u, recs.size());
    EXPECT_LT(compacted.size(), before);
    EXPECT_EQ(nullptr, scan.stopped);
    struct stat st;
    ASSERT_EQ(0, stat(dbJournalPathGet(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    uint32_t down0 = ms[0]->fcnt_down;
    cut();
    // A device no longer configured, a joined one, then a torn record and garbage.
    Bytes f = compacted;
    for (const Bytes &r : {encode(marksRec(0x9999, 77, 77)),
                           encode(sessionRec(0x4002, 0x26000102, 0x33, 500, 400))}) {
        f.insert(f.end(), r.begin(), r.end());
    }
    Bytes torn = encode(marksRec(0x4001, 9000, 9000));
    f.insert(f.end(), torn.begin(), torn.end() - 3);
    f.insert(f.end(), 100, 0x5A);
    writeAll(persistent() + ".journal", f);

    start();
    Mote *b0 = mote(0x4000, MOTE_ABP, 0x26000100);
    Mote *b1 = mote(0x4001, MOTE_ABP, 0x26000101);
    Mote *b2 = mote(0x4002, MOTE_ABP, 0x26000102);
    EXPECT_GT(b0->fcnt_down, down0 - 1);
    EXPECT_LT(b1->fcnt_down, 9000u) << "a torn record was read";
    EXPECT_EQ(500u, b2->fcnt_down); // an ABP device takes counters, not the session
    EXPECT_EQ(400u, b2->fcnt_up);
    EXPECT_EQ(0x26000102u, b2->dev_addr);
    settle();
    // The start-up rewrite dropped the garbage and the unknown device.
    auto after = scanAll(readAll(dbJournalPathGet()), &scan);
    EXPECT_EQ(nullptr, scan.stopped);
    for (const DbJournalRecord &r : after) {
        EXPECT_NE(0x9999u, r.devEui);
    }
}

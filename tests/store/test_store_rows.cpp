// Rows: the exact text forms written, restoring every column, ABP devices, the downlink
// counter width, bad stored values, the purge of unconfigured devices and address restore.
#include "tests/store/storefixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

using namespace storetest;

namespace {

// The leading zero byte shows that the DevEUI text is padded to 16 hex digits: it must appear in
// the row as "0011223344556677".
constexpr uint64_t kEui = 0x0011223344556677ull;

// These values are tied to kGoldenRow, to the database behind kMovedFixture and to the ABP test,
// which expects 0x2a, 0x12345 and 10 uplinks. Changing one here means changing the expected text
// and remaking the stored database. Most are picked so that a swapped byte order, a lost high byte
// or a mixed-up field alters the text.
void fillMote(Mote *m) {
    m->dev_addr = 0x26011bda;
    for (int i = 0; i < 16; ++i) {
        m->nwks_key[i] = (uint8_t)i;
        m->apps_key[i] = (uint8_t)(0xf0 + i);
    }
    m->fcnt_up = 0x2a;
    m->fcnt_down = 0x12345;
    m->last_seen = 0x5f5e1000;
    // Each mask is written as four hex digits, high byte first: 00ff, four times 0000, then 0001.
    // The histograms below are written low byte first instead, so the two encodings must not be
    // merged.
    m->radio.chan_mask = {0x00ff, 0, 0, 0, 0, 0x0001};
    m->best_gw = 0xaa555a0000000101ull;
    m->radio.tx_dr = 5;
    m->radio.tx_power = 1;
    m->radio.rx1_dr_offset = 2;
    m->radio.rx2_datarate = 3;
    m->radio.up_dwell = 1;
    m->radio.down_dwell = 0;
    m->radio.max_eirp = 16;
    // 869525000 is 0x33d3e608 and appears in the session text as 08e6d333; the delay of 1000000 is
    // 0x000f4240 and appears as 40420f00. Both are low byte first whatever the host's own order.
    m->radio.rx2_frequency = 869525000;
    m->radio.rx_delay = 1000000;
    m->uplink_count = 10;
    m->downlink_count = 4;
    m->lost = 2;
    m->rssi_histogram = {1, 2, 3, 4, 5, 0x01020304};
    m->snr_histogram = {0x100, 0, 0, 0, 0, 0};
    m->dr_histogram = {7, 0, 0, 0, 0, 0, 0x10000};
}

// Entries stand in the table's column order, because the test compares them with SELECT *. The
// session blob begins with the one-byte radio fields: 05 01 02 03 01 00 10 are tx_dr, tx_power,
// rx1_dr_offset, rx2_datarate, up_dwell, down_dwell and max_eirp (16). In the histograms
// 0x01020304 reads 04030201 and 0x10000 reads 00000100.
const std::vector<std::string> kGoldenRow = {
    "0011223344556677",
    "26011bda",
    "000102030405060708090a0b0c0d0e0f",
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
    "0000002a",
    "00012345",
    "5f5e1000",
    "00ff00000000000000000001",
    "00",
    "aa555a0000000101",
    "05010203010010"
    "08e6d333"
    "40420f00"
    "0000000000000000000000000000000000",
    "10",
    "4",
    "2",
    "010000000200000003000000040000000500000004030201",
    "000100000000000000000000000000000000000000000000",
    "07000000000000000000000000000000000000000000000000000100",
};

// Uses EXPECT rather than ASSERT, so one run reports each column that differs. A newly stored
// field has to be added here too, or the round trips pass without checking it. The stored flag is
// left out because callers check it themselves.
void expectSameSession(const Mote &a, const Mote &b) {
    EXPECT_EQ(a.dev_addr, b.dev_addr);
    EXPECT_EQ(a.nwks_key, b.nwks_key);
    EXPECT_EQ(a.apps_key, b.apps_key);
    EXPECT_EQ(a.fcnt_up, b.fcnt_up);
    EXPECT_EQ(a.fcnt_down, b.fcnt_down);
    EXPECT_EQ(a.last_seen, b.last_seen);
    EXPECT_EQ(a.radio.chan_mask, b.radio.chan_mask);
    EXPECT_EQ(a.best_gw, b.best_gw);
    EXPECT_EQ(a.radio.tx_dr, b.radio.tx_dr);
    EXPECT_EQ(a.radio.tx_power, b.radio.tx_power);
    EXPECT_EQ(a.radio.rx1_dr_offset, b.radio.rx1_dr_offset);
    EXPECT_EQ(a.radio.rx2_datarate, b.radio.rx2_datarate);
    EXPECT_EQ(a.radio.up_dwell, b.radio.up_dwell);
    EXPECT_EQ(a.radio.down_dwell, b.radio.down_dwell);
    EXPECT_EQ(a.radio.max_eirp, b.radio.max_eirp);
    EXPECT_EQ(a.radio.rx2_frequency, b.radio.rx2_frequency);
    EXPECT_EQ(a.radio.rx_delay, b.radio.rx_delay);
    EXPECT_EQ(a.uplink_count, b.uplink_count);
    EXPECT_EQ(a.downlink_count, b.downlink_count);
    EXPECT_EQ(a.lost, b.lost);
    EXPECT_EQ(a.rssi_histogram, b.rssi_histogram);
    EXPECT_EQ(a.snr_histogram, b.snr_histogram);
    EXPECT_EQ(a.dr_histogram, b.dr_histogram);
}

class StoreRows : public StoreTest {
  protected:
    // The base set-up must run before open(). A failed ASSERT here makes googletest skip the test
    // body, so the tests of this class can rely on an open store.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(0, open());
    }
    // Counts by querying the working database directly, so the result does not depend on the store
    // functions under test.
    size_t rowCount() { return query(working(), "SELECT DevEUI FROM moteTable").size(); }
};

// Covers the insert, the full update and the shorter update on one record, reading the row back
// after each write.
TEST_F(StoreRows, RowTextsAndRoundTripOfEveryColumn) {
    auto m = makeMote(kEui);
    fillMote(m.get());
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get())); // INSERT
    auto rows = query(working(), "SELECT * FROM moteTable");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(kGoldenRow, rows[0]);

    // The second record is given just the EUI, so whatever matches m afterwards was read from the
    // row.
    auto back = makeMote(kEui);
    ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
    EXPECT_EQ(1, back->stored);
    expectSameSession(*m, *back);

    // UPDATE path: every column follows the record.
    m->fcnt_up = 0xfffffff0;
    m->dev_addr = 0x26000002;
    m->radio.chan_mask[3] = 0xbeef;
    m->dr_histogram[6] = 99;
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so a count handled as
    // signed on the way in or out would not come back equal.
    m->uplink_count = 4000000000u;
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    back = makeMote(kEui);
    ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
    expectSameSession(*m, *back);
    // Still one row: the second write changed the existing row and did not add another.
    EXPECT_EQ(1u, rowCount());

    // Writes that leave the address and keys alone take a shorter statement; a change of
    // one key byte alone, or of the address alone, must still reach the row.
    struct Step {
        const char *what;
        void (*change)(Mote *);
    } steps[] = {
        {"counters only", [](Mote *x) { x->fcnt_down += 7; }},
        {"one NwkSKey byte", [](Mote *x) { x->nwks_key[15] ^= 1; }},
        {"one AppSKey byte", [](Mote *x) { x->apps_key[0] ^= 0x80; }},
        {"address only", [](Mote *x) { x->dev_addr ^= 1; }},
        {"counters again", [](Mote *x) { x->fcnt_up++; }},
    };
    // The changes add up on the same record. The last step therefore also shows that a
    // counters-only write following key and address changes leaves those newer values in the row.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change(m.get());
        ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
        back = makeMote(kEui);
        ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
        expectSameSession(*m, *back);
    }
    EXPECT_EQ(1u, rowCount());
}

// The configured address and keys differ from the stored ones (0x26077777 against 0x26011bda, keys
// of 0x11 and 0x22 bytes), so a restore that overwrote them would be caught. The counters must
// still come from the row, as restarting them would break the sequence the device and network
// share.
TEST_F(StoreRows, AbpDeviceKeepsConfiguredAddressAndKeysButTakesCounters) {
    auto stored = makeMote(kEui);
    fillMote(stored.get());
    ASSERT_EQ(0, dbUpdateMoteEntry(stored.get()));

    auto abp = makeMote(kEui, MOTE_ABP);
    abp->dev_addr = 0x26077777;
    abp->nwks_key.fill(0x11);
    abp->apps_key.fill(0x22);
    ASSERT_EQ(0, dbRestoreMoteEntry(abp.get()));
    EXPECT_EQ(0x26077777u, abp->dev_addr);
    EXPECT_TRUE(std::all_of(abp->nwks_key.begin(), abp->nwks_key.end(),
                            [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(abp->apps_key.begin(), abp->apps_key.end(),
                            [](uint8_t b) { return b == 0x22; }));
    EXPECT_EQ(0x2au, abp->fcnt_up);
    EXPECT_EQ(0x12345u, abp->fcnt_down);
    EXPECT_EQ(10u, abp->uplink_count);
}

// A 32-bit device verifies downlink MICs with the full counter; only a 16-bit device may
// have the counter cut to 16 bits.
TEST_F(StoreRows, DownlinkCounterWidthFollowsDevice) {
    const struct {
        const char *name;
        uint32_t fcnt32;
        const char *text;
        uint32_t expected;
    } cases[] = {
        {"32-bit device", 1, "00012345", 0x12345},
        {"32-bit device, top bits", 1, "fffe0001", 0xfffe0001},
        {"16-bit device", 0, "00012345", 0x2345},
    };
    auto m = makeMote(kEui);
    fillMote(m.get());
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The text is put into the row directly, so the same stored value can be read back at both
        // widths. No WHERE is needed because the table holds a single row.
        ASSERT_TRUE(
            execSql(working(), std::string("UPDATE moteTable SET fCntDown = '") + c.text + "'"));
        auto back = makeMote(kEui);
        // Must be set before the restore, which uses it to choose the width: 0x12345 stays whole
        // for a 32-bit device and becomes 0x12345 & 0xffff = 0x2345 for a 16-bit one.
        back->fcnt32 = c.fcnt32;
        ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
        EXPECT_EQ(c.expected, back->fcnt_down);
    }
}

// Stored values that do not parse are logged and skipped; the rest of the row restores.
TEST_F(StoreRows, BadStoredValuesAreSkipped) {
    qwtest::LogCapture log("db=debug");
    auto m = makeMote(kEui);
    // The fields are filled with recognisable values first, so the checks below can tell a skipped
    // field from one that was overwritten.
    m->radio.chan_mask.fill(0xaaaa);
    m->nwks_key.fill(0x55);
    m->uplink_count = 77;
    m->radio.rx2_frequency = 123;
    std::string names[] = {"ChanMask", "NwksKey",      "DevAddr", "MoteStatUplink",
                           "Unknown",  "MoteSession0", "fCntUp",  "MoteStatRSSI"};
    // Paired by index with names: ChanMask gets "00ff0001zz", NwksKey and DevAddr get NULL,
    // MoteStatUplink gets "12abc" and so on.
    const char *values[] = {"00ff0001zz", nullptr, nullptr, "12abc", "x", "0501", "zz", "0100"};
    char *argv[8];
    char *cols[8];
    for (int i = 0; i < 8; ++i) {
        // The callback takes plain char pointers, hence the cast and data(). The pointers in cols
        // refer into names, which has to outlive the calls below.
        argv[i] = const_cast<char *>(values[i]);
        cols[i] = names[i].data();
    }
    EXPECT_EQ(0, dbCBRestoreMote(m.get(), 8, argv, cols));
    EXPECT_EQ(1, m->stored);
    // "00ff" and "0001" fill the first two masks, parsing stops at "zz", and the other four keep
    // 0xaaaa.
    EXPECT_EQ((std::array<uint16_t, 6>{0x00ff, 0x0001, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa}),
              m->radio.chan_mask);
    EXPECT_TRUE(log.contains("db ChanMask Data Format ERR - 00ff0001zz"));
    EXPECT_EQ(0, m->nwks_key[0]);    // a NULL key clears its first 8 bytes...
    EXPECT_EQ(0x55, m->nwks_key[8]); // ...and leaves the rest
    // A NULL address yields the all-ones value, not 0.
    EXPECT_EQ(0xffffffffu, m->dev_addr);
    // "12abc" is rejected as a whole; its leading 12 is not taken, so the count stays 77.
    EXPECT_EQ(77u, m->uplink_count);
    // The session text "0501" holds two bytes and ends long before the frequency, which therefore
    // keeps 123.
    EXPECT_EQ(123u, m->radio.rx2_frequency);
    EXPECT_EQ(0u, m->fcnt_up);
    EXPECT_EQ(0u, m->rssi_histogram[0]) << "fewer than 4 bytes fill no counter";
    // Missing arrays and a missing record are both accepted and return 0, the value with which an
    // SQLite row callback lets the query go on.
    EXPECT_EQ(0, dbCBRestoreMote(m.get(), 3, nullptr, nullptr));
    EXPECT_EQ(0, dbCBRestoreMote(nullptr, 8, argv, cols));
}

// First an insert that breaks the address constraint, then a row deleted while its record lives
// on.
TEST_F(StoreRows, FailedInsertLeavesFlagClearAndVanishedRowIsWrittenAnew) {
    qwtest::LogCapture log;
    auto a = makeMote(1);
    a->dev_addr = 0x26000001;
    ASSERT_EQ(0, dbUpdateMoteEntry(a.get()));
    auto b = makeMote(2);
    b->dev_addr = 0x26000001; // DevAddr is UNIQUE
    EXPECT_EQ(-1, dbUpdateMoteEntry(b.get()));
    EXPECT_EQ(0, b->stored);
    EXPECT_TRUE(log.contains("dbUpdateMoteEntry, UNIQUE constraint failed"));

    // The removal is given just the EUI text, not the record, so a has been written before but has
    // no row now. The next update has to notice that and create the row again, address included.
    ASSERT_EQ(0, dbRmMoteCB("0000000000000001"));
    a->fcnt_up = 31;
    ASSERT_EQ(0, dbUpdateMoteEntry(a.get()));
    auto back = makeMote(1);
    ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
    EXPECT_EQ(31u, back->fcnt_up);
    EXPECT_EQ(0x26000001u, back->dev_addr);
}

// Predicate for dbDumpMoteEntry: true keeps the row, false lets it be deleted. The context must
// point to a std::set<uint64_t>, since the cast is unchecked.
bool knownEui(uint64_t eui, void *context) {
    auto *set = static_cast<std::set<uint64_t> *>(context);
    return set->count(eui) != 0;
}

TEST_F(StoreRows, PurgeDeletesOnlyRowsOfUnconfiguredDevices) {
    for (uint64_t eui : {1, 2, 3}) {
        auto m = makeMote(eui);
        // Each device needs its own address because DevAddr is UNIQUE.
        m->dev_addr = 0x26000000 + (uint32_t)eui;
        ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    }
    // The doubled quote is SQL escaping, so the stored DevEUI is ab'cd: five characters that are
    // no valid EUI. The purge has to remove such a row as well.
    ASSERT_TRUE(execSql(working(), "INSERT INTO moteTable (DevEUI, DevAddr) VALUES "
                                   "('ab''cd', '26000009');"));
    // Texts are bound, never spliced into the statement.
    ASSERT_EQ(0, dbRmMoteCB("x' OR '1'='1"));
    EXPECT_EQ(4u, rowCount());
    // Without a predicate nothing can be judged unconfigured, so the call fails and all four rows
    // remain.
    EXPECT_EQ(-1, dbDumpMoteEntry(nullptr, nullptr));
    EXPECT_EQ(4u, rowCount());

    std::set<uint64_t> configured = {1, 3};
    // Rows 2 and ab'cd go; 1 and 3 are in the set and stay.
    ASSERT_EQ(0, dbDumpMoteEntry(knownEui, &configured));
    auto rows = query(working(), "SELECT DevEUI FROM moteTable ORDER BY DevEUI");
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("0000000000000001", rows[0][0]);
    EXPECT_EQ("0000000000000003", rows[1][0]);
}

// Global because the observer receives an address and no context pointer. Clear it before each
// use.
std::vector<uint32_t> gObserved;
void observe(uint32_t addr) {
    gObserved.push_back(addr);
}

TEST_F(StoreRows, StoredAddressesReachTheAddressCounter) {
    for (uint32_t addr : {0x26000005u, 0x26012345u, 0x27ffffffu}) {
        // The address doubles as the EUI, which gives three distinct rows.
        auto m = makeMote(addr);
        m->dev_addr = addr;
        ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    }
    gObserved.clear();
    ASSERT_EQ(0, dbRestoreNwkAddr(observe));
    // Sorted first, so the test does not depend on the order in which rows are visited.
    std::sort(gObserved.begin(), gObserved.end());
    EXPECT_EQ((std::vector<uint32_t>{0x26000005u, 0x26012345u, 0x27ffffffu}), gObserved);

    // Starting from 0, the addresses offer 5 and 0x12345, and the larger one stands. 0x27ffffff
    // has its low 25 bits all set; if it counted, the result would be 0x1ffffff.
    nsNwkAddrCounterSet(0);
    ASSERT_EQ(0, dbRestoreNwkAddr(lwNwkAddrObserve));
    EXPECT_EQ(0x12345u, nsNwkAddrCounterGet()) << "a no-address value is ignored";
}

// Databases move between machines: one written on x86-64 (little-endian, 64-bit long) is
// committed as a fixture and restores field for field here, the router's big-endian MIPS
// included; a row written here reads back as the fixture's text. QW_STORE_EXPORT=<file> copies
// this host's database there (scripts/cross-mips.sh reads the router's back on the host; the
// fixture itself was made that way by the host build).
const std::string kMovedFixture =
    std::string(QW_SOURCE_DIR) + "/tests/store/fixtures/mote_db.x86_64";

// An empty source counts as failure, so the test stops at the copy and does not go on with an
// empty database.
bool copyFile(const std::string &from, const std::string &to) {
    std::string bytes = qwtest::readFile(from);
    return !bytes.empty() && qwtest::writeFile(to, bytes);
}

// Derives from StoreTest and not StoreRows, whose SetUp already opens the store: the first test
// must put its file in place before open().
class StoreMoved : public StoreTest {};

TEST_F(StoreMoved, DatabaseOfAnotherHostRestoresFieldForField) {
    ASSERT_TRUE(copyFile(kMovedFixture, persistent()));
    ASSERT_EQ(0, open());
    auto want = makeMote(kEui);
    fillMote(want.get());
    auto back = makeMote(kEui);
    ASSERT_EQ(0, dbRestoreMoteEntry(back.get()));
    EXPECT_EQ(1, back->stored);
    expectSameSession(*want, *back);
}

TEST_F(StoreMoved, RowWrittenHereReadsAsTheFixture) {
    ASSERT_EQ(0, open());
    auto m = makeMote(kEui);
    fillMote(m.get());
    ASSERT_EQ(0, dbUpdateMoteEntry(m.get()));
    // Read from a copy: the tree stays untouched.
    ASSERT_TRUE(copyFile(kMovedFixture, dir_.file("fixture")));
    // Compares complete result sets, so the number of rows, the column order and each text have to
    // agree.
    EXPECT_EQ(query(dir_.file("fixture"), "SELECT * FROM moteTable"),
              query(working(), "SELECT * FROM moteTable"));
    if (const char *out = std::getenv("QW_STORE_EXPORT")) {
        std::string error;
        // VACUUM INTO refuses a target that already exists with content, so the output of an
        // earlier run is removed first.
        std::remove(out);
        EXPECT_TRUE(execSql(working(), "VACUUM INTO '" + std::string(out) + "'", &error)) << error;
    }
}

} // namespace

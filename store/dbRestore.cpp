// Reading rows back: a device's session at start-up, the stored addresses for the address
// counter, and the purge of rows whose device is no longer configured.
#include "store/dbInternal.h"

#include "core/dbg.h"
#include "core/internal.h"
#include "records/moteRecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns text columns of moteTable back into the fields of a Mote, and walks the table for
// addresses and stale rows. dbRestoreMoteEntry steps the cached select and hands the row to
// dbCBRestoreMote, which finds each column by name and lets restoreColumn pick the parser. A
// malformed numeric field is skipped on its own, so one bad column does not cost the rest of the
// session. The journal is applied after the row, because it may hold newer state. The two table
// walks prepare their own statements and need gDb.db open.
const char kSelectMote[] = "SELECT * FROM moteTable WHERE DevEUI = ?;";
const char kSelectAddr[] = "SELECT DevAddr FROM moteTable;";
const char kSelectEui[] = "SELECT DevEUI FROM moteTable;";
const char kDeleteMote[] = "DELETE FROM moteTable WHERE DevEUI = ?;";

// Big-endian value of the hex pairs of a text, at most `maxBytes` of them; false when the
// text holds none.
bool hexValue(const char *text, int maxBytes, uint64_t *value) {
    uint8_t bytes[8];
    // `bytes` holds eight, so `maxBytes` must not exceed 8; the callers pass 4 or 8.
    int n = hexStrToBytes(bytes, text, maxBytes);
    if (n <= 0) {
        return false;
    }
    // Each byte pushes the earlier ones up: "260B" gives 0x26, then 0x26 << 8 | 0x0B = 9739. A
    // short text is not padded on the right, so "12" is simply 0x12.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | bytes[i];
    }
    *value = v;
    return true;
}

bool hexValue32(const char *text, uint32_t *value) {
    uint64_t v;
    if (!hexValue(text, 4, &v)) {
        return false;
    }
    *value = (uint32_t)v;
    return true;
}

// The casts come before the shifts because a byte promotes to signed int, where a set top bit
// shifted by 24 would not fit. Bytes 01 02 00 00 give 513.
uint32_t getLe32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four hex digits make one 16-bit block, first block first: "00FF0003" sets mask[0] to 0x00FF and
// mask[1] to 0x0003. Parsing stops at the first short or malformed block; blocks before it are
// already set, later ones keep their value.
void restoreChanMask(Mote *m, const char *text) {
    size_t len = std::strlen(text);
    auto &mask = m->radio.chan_mask;
    for (size_t block = 0; block < REGION_MASK_BLOCKS; ++block) {
        const char *p = text + 4 * block;
        // The length test must stay first: it keeps the digit tests from reading past the end of a
        // short text.
        if (len < 4 * (block + 1) || !isHexDigit(p[0]) || !isHexDigit(p[1]) || !isHexDigit(p[2]) ||
            !isHexDigit(p[3])) {
            dbgPrint(dbLog(), DBG_ERR, "%s : db ChanMask Data Format ERR - %s", "dbCBRestoreMote",
                     text);
            return;
        }
        // strtoul reads until a non-digit, so without this terminated copy it would run on into
        // the next block.
        char digits[5] = {p[0], p[1], p[2], p[3], '\0'};
        mask[block] = (uint16_t)std::strtoul(digits, nullptr, 16);
    }
}

// Bytes 0..14 carry the radio state; a block too short to hold them is refused whole.
void restoreSession0(Mote *m, const char *text) {
    uint8_t s[32] = {};
    if (hexStrToBytes(s, text, sizeof s) < 15) {
        dbgPrint(dbLog(), DBG_ERR, "%s : db MoteSession0 Data Format ERR - %s", "dbCBRestoreMote",
                 text);
        return;
    }
    m->radio.tx_dr = s[0];
    m->radio.tx_power = s[1];
    m->radio.rx1_dr_offset = s[2];
    // Stored as an unsigned byte but signed in use: 0xFF comes back as -1.
    m->radio.rx2_datarate = (int8_t)s[3];
    m->radio.up_dwell = s[4];
    m->radio.down_dwell = s[5];
    m->radio.max_eirp = s[6];
    // Four bytes each, unaligned: 7..10 here and 11..14 for the delay, which is why 15 bytes are
    // the minimum.
    m->radio.rx2_frequency = getLe32(s + 7);
    m->radio.rx_delay = getLe32(s + 11);
}

// Counters stored as little-endian bytes; the counters the text does not reach keep their value.
template <size_t N> void restoreHistogram(std::array<uint32_t, N> &h, const char *text) {
    uint8_t bytes[N * 4];
    int n = hexStrToBytes(bytes, text, (int)sizeof bytes);
    // Only whole counters are taken: with n = 10, counters 0 and 1 are set and the last two bytes
    // ignored. The cast keeps the comparison signed, so a zero or negative n restores nothing.
    for (size_t i = 0; i < N && (int)(4 * i + 4) <= n; ++i) {
        h[i] = getLe32(bytes + 4 * i);
    }
}

// These columns hold decimal text, unlike the frame counters, which are hex. On an error the
// counter keeps its value.
void restoreCounter(uint32_t *counter, const char *name, const char *text) {
    dbgPrint(dbLog(), DBG_DEBUG, "%s: %s - %s", "dbCBRestoreMote", name, text);
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // Refuses an empty text, trailing characters and values beyond 32 bits; 4294967296 is the
    // first one too large.
    if (end == text || *end != '\0' || errno != 0 || v > UINT32_MAX) {
        dbgPrint(dbLog(), DBG_ERR, "%s : db %s Data Format ERR - %s", "dbCBRestoreMote", name,
                 text);
        return;
    }
    *counter = (uint32_t)v;
}

void restoreKey(Mote *m, std::array<uint8_t, 16> &key, const char *text) {
    if (m->activation == MOTE_ABP) {
        return; // configured keys win
    }
    if (!text) {
        std::memset(key.data(), 0, 8);
        return;
    }
    hexStrToBytes(key.data(), text, (int)key.size());
}

void restoreColumn(Mote *m, int column, const char *name, const char *text) {
    // Past this point only the address and key cases can see a null text; the others rely on that
    // and pass it straight to the parsers.
    if (!text && column != DB_COL_DEVADDR && column != DB_COL_NWKSKEY && column != DB_COL_APPSKEY) {
        return;
    }
    uint32_t v32;
    uint64_t v64;
    switch (column) {
    case DB_COL_DEVADDR:
        // A configured (ABP) address is left alone. For other devices a NULL column becomes
        // 0xFFFFFFFF.
        if (m->activation != MOTE_ABP && hexValue32(text ? text : "FFFFFFFF", &v32)) {
            m->dev_addr = v32;
        }
        break;
    case DB_COL_NWKSKEY:
        restoreKey(m, m->nwks_key, text);
        break;
    case DB_COL_APPSKEY:
        restoreKey(m, m->apps_key, text);
        break;
    case DB_COL_FCNTUP:
        if (hexValue32(text, &v32)) {
            m->fcnt_up = v32;
        }
        break;
    case DB_COL_FCNTDOWN:
        // A 32-bit device checks the MIC with the full counter: all 32 bits are kept.
        if (hexValue32(text, &v32)) {
            // For a 16-bit device only the low half counts: 0x00012345 becomes 0x2345.
            m->fcnt_down = m->fcnt32 ? v32 : (v32 & 0xFFFF);
        }
        break;
    case DB_COL_LASTSEEN:
        if (hexValue32(text, &v32)) {
            m->last_seen = v32;
        }
        break;
    case DB_COL_CHANMASK:
        restoreChanMask(m, text);
        break;
    case DB_COL_GATEWAYID:
        if (hexValue(text, 8, &v64)) {
            m->best_gw = v64;
        }
        break;
    case DB_COL_SESSION0:
        restoreSession0(m, text);
        break;
    case DB_COL_STATUPLINK:
        restoreCounter(&m->uplink_count, name, text);
        break;
    case DB_COL_STATDOWNLINK:
        restoreCounter(&m->downlink_count, name, text);
        break;
    case DB_COL_STATLOST:
        restoreCounter(&m->lost, name, text);
        break;
    case DB_COL_STATRSSI:
        restoreHistogram(m->rssi_histogram, text);
        break;
    case DB_COL_STATSNR:
        restoreHistogram(m->snr_histogram, text);
        break;
    case DB_COL_STATDR:
        restoreHistogram(m->dr_histogram, text);
        break;
    default: // DevEUI, ChanMaskCtrl
        break;
    }
}

} // namespace

// Has the shape of an sqlite3_exec callback, where a non-zero return would abort the query, so it
// returns 0 even for bad arguments.
int dbCBRestoreMote(void *context, int argc, char **argv, char **colNames) {
    Mote *m = static_cast<Mote *>(context);
    if (!m || argc < 0 || (argc > 0 && (!argv || !colNames))) {
        return 0;
    }
    m->stored = 1;
    m->stored_identity = 0; // the next write sets every column
    for (int i = 0; i < argc; ++i) {
        // Lookup by name makes the column order of SELECT * irrelevant; unknown columns give -1
        // and are skipped.
        int column = dbColumnIndex(colNames[i]);
        if (column >= 0) {
            restoreColumn(m, column, colNames[i], argv[i]);
        }
    }
    return 0;
}

int dbRestoreMoteEntry(Mote *mote) {
    if (!mote) {
        return -1;
    }
    sqlite3_stmt *stmt = dbPrepared(gDb.selectMote, kSelectMote, "dbRestoreMoteEntry", __LINE__);
    if (!stmt) {
        return -1;
    }
    char eui[17];
    eui64ToHexStr(mote->dev_eui, eui);
    sqlite3_bind_text(stmt, 1, eui, -1, SQLITE_TRANSIENT);
    gDb.restoring = mote;
    int rc;
    // DevEUI is the primary key, so at most one row comes. No row ends in SQLITE_DONE and counts
    // as success, with `stored` left untouched.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        int n = sqlite3_column_count(stmt);
        std::vector<char *> values((size_t)n);
        std::vector<char *> names((size_t)n);
        for (int c = 0; c < n; ++c) {
            // These pointers belong to SQLite and last only until the next step or reset, so the
            // row is consumed before the loop goes on. A NULL column gives a null pointer.
            values[(size_t)c] = (char *)sqlite3_column_text(stmt, c);
            names[(size_t)c] = (char *)sqlite3_column_name(stmt, c);
        }
        dbCBRestoreMote(mote, n, values.data(), names.data());
    }
    gDb.restoring = nullptr;
    int result = 0;
    if (rc != SQLITE_DONE) {
        dbSqlError("dbRestoreMoteEntry", __LINE__, kSelectMote);
        result = -1;
    }
    // The statement stays cached in gDb, so it is reset rather than finalized; left unreset after
    // a row, it would keep its read open.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // After a power cut the journal holds what changed since the flash copy was made; a row
    // that exists gets it at once, a missing one is written by the caller's first store.
    if (dbJournalApply(mote) && mote->stored) {
        dbUpdateMoteEntry(mote);
    }
    // Reports the row read alone: the journal is applied even after a failed read, and its outcome
    // is not passed on.
    return result;
}

int dbRestoreNwkAddr(DbAddrObserver observe) {
    if (!gDb.db) {
        dbSqlError("dbRestoreNwkAddr", __LINE__, kSelectAddr);
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(gDb.db.get(), kSelectAddr, -1, &raw, nullptr) != SQLITE_OK) {
        dbSqlError("dbRestoreNwkAddr", __LINE__, kSelectAddr);
        return -1;
    }
    SqliteStmt stmt(raw);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const char *text = (const char *)sqlite3_column_text(stmt.get(), 0);
        uint32_t addr;
        // A NULL address is reported as 0xFFFFFFFF, while text without hex pairs is skipped.
        if (hexValue32(text ? text : "FFFFFFFF", &addr) && observe) {
            observe(addr);
        }
    }
    if (rc != SQLITE_DONE) {
        dbSqlError("dbRestoreNwkAddr", __LINE__, kSelectAddr);
        return -1;
    }
    return 0;
}

// Matches the stored text itself rather than a parsed number, so a row whose DevEUI does not parse
// can still be deleted. Finding no such row is also success.
int dbRmMoteCB(const char *devEuiText) {
    if (!gDb.db || !devEuiText) {
        dbSqlError("dbRmMoteCB", __LINE__, kDeleteMote);
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(gDb.db.get(), kDeleteMote, -1, &raw, nullptr) != SQLITE_OK) {
        dbSqlError("dbRmMoteCB", __LINE__, kDeleteMote);
        return -1;
    }
    SqliteStmt stmt(raw);
    sqlite3_bind_text(stmt.get(), 1, devEuiText, -1, SQLITE_TRANSIENT);
    // Can be null when memory runs out, hence the fallback below; sqlite3_free accepts null.
    char *expanded = sqlite3_expanded_sql(stmt.get());
    dbgPrint(dbLog(), DBG_DEBUG, "%s : SQL - %s", "dbRmMoteCB", expanded ? expanded : kDeleteMote);
    sqlite3_free(expanded);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        dbSqlError("dbRmMoteCB", __LINE__, kDeleteMote);
        return -1;
    }
    return 0;
}

int dbDumpMoteEntry(DbEuiKnown known, void *context) {
    if (!gDb.db || !known) { // without a judge every row would go
        dbSqlError("dbDumpMoteEntry", __LINE__, kSelectEui);
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(gDb.db.get(), kSelectEui, -1, &raw, nullptr) != SQLITE_OK) {
        dbSqlError("dbDumpMoteEntry", __LINE__, kSelectEui);
        return -1;
    }
    SqliteStmt stmt(raw);
    // Collected first: rows are deleted once the scan is over.
    std::vector<std::string> stale;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const char *text = (const char *)sqlite3_column_text(stmt.get(), 0);
        if (!text) {
            continue; // DevEUI is NOT NULL: nothing to match, nothing to delete by
        }
        uint64_t eui = 0;
        bool parsed = hexStrToEui64(text, &eui);
        // A DevEUI that does not parse can belong to no configured device, so its row goes too.
        if (!parsed || !known(eui, context)) {
            // Copies the text, since SQLite's buffer is gone after the next step.
            stale.emplace_back(text);
        }
    }
    // A scan that broke off deletes nothing.
    if (rc != SQLITE_DONE) {
        dbSqlError("dbDumpMoteEntry", __LINE__, kSelectEui);
        return -1;
    }
    // Ends the read on the table before the deletes start.
    stmt.reset();
    int result = 0;
    for (const std::string &eui : stale) {
        // One failed delete does not stop the others; it only turns the result into -1.
        if (dbRmMoteCB(eui.c_str()) != 0) {
            result = -1;
        }
    }
    return result;
}

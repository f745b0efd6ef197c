// Writing a device's row: every column rendered as text (three counters as numbers) and
// bound to a prepared INSERT or UPDATE.
#include "store/dbInternal.h"

#include "core/dbg.h"
#include "core/internal.h"
#include "records/moteRecords.h"

#include <cstring>
#include <string>

namespace {

// Texts of one row, rendered from a mote.
struct DbRowText {
    char devEui[17];
    char devAddr[9];
    char nwksKey[33];
    char appsKey[33];
    char fCntUp[9];
    char fCntDown[9];
    char lastSeen[9];
    char chanMask[25];
    char chanMaskCtrl[3];
    char gatewayId[17];
    char session0[65];
    char statRssi[49];
    char statSnr[49];
    char statDr[57];
};

// Lower-case hex of bytes in order, NUL-terminated; `out` holds 2 * count + 1 characters.
// (Every row update renders about 140 bytes: a table beats a formatted print per byte.)
void hexText(char *out, const uint8_t *bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

// "%08x"
void hex32Text(char *out, uint32_t v) {
    uint8_t be[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    hexText(out, be, sizeof be);
}

void putLe32(uint8_t *out, uint32_t v) {
    out[0] = (uint8_t)v;
    out[1] = (uint8_t)(v >> 8);
    out[2] = (uint8_t)(v >> 16);
    out[3] = (uint8_t)(v >> 24);
}

// Histogram counters as their little-endian bytes, whatever the host order.
template <size_t N, size_t M> void histogramText(char (&out)[M], const std::array<uint32_t, N> &h) {
    static_assert(M == 8 * N + 1, "text holds 8 digits per counter");
    uint8_t bytes[N * 4];
    for (size_t i = 0; i < N; ++i) {
        putLe32(bytes + 4 * i, h[i]);
    }
    hexText(out, bytes, sizeof bytes);
}

void renderRow(const Mote *m, DbRowText *t) {
    eui64ToHexStr(m->dev_eui, t->devEui);
    hex32Text(t->devAddr, m->dev_addr);
    hexText(t->nwksKey, m->nwks_key.data(), m->nwks_key.size());
    hexText(t->appsKey, m->apps_key.data(), m->apps_key.size());
    hex32Text(t->fCntUp, m->fcnt_up);
    hex32Text(t->fCntDown, m->fcnt_down);
    hex32Text(t->lastSeen, m->last_seen);
    uint8_t mask[2 * REGION_MASK_BLOCKS];
    for (size_t i = 0; i < REGION_MASK_BLOCKS; ++i) {
        mask[2 * i] = (uint8_t)(m->radio.chan_mask[i] >> 8);
        mask[2 * i + 1] = (uint8_t)m->radio.chan_mask[i];
    }
    hexText(t->chanMask, mask, sizeof mask);
    std::memcpy(t->chanMaskCtrl, "00", 3);
    hex32Text(t->gatewayId, (uint32_t)(m->best_gw >> 32));
    hex32Text(t->gatewayId + 8, (uint32_t)m->best_gw);

    uint8_t session[32] = {};
    session[0] = m->radio.tx_dr;
    session[1] = m->radio.tx_power;
    session[2] = m->radio.rx1_dr_offset;
    session[3] = (uint8_t)m->radio.rx2_datarate;
    session[4] = m->radio.up_dwell;
    session[5] = m->radio.down_dwell;
    session[6] = m->radio.max_eirp;
    putLe32(session + 7, m->radio.rx2_frequency);
    putLe32(session + 11, m->radio.rx_delay);
    hexText(t->session0, session, sizeof session);

    histogramText(t->statRssi, m->rssi_histogram);
    histogramText(t->statSnr, m->snr_histogram);
    histogramText(t->statDr, m->dr_histogram);
}

// Values of columns 0..16 in order.
void rowValues(const Mote *m, const DbRowText *t, const char *texts[DB_COLUMNS],
               uint32_t numbers[DB_COLUMNS]) {
    const char *all[DB_COLUMNS] = {
        t->devEui,   t->devAddr,  t->nwksKey,      t->appsKey,   t->fCntUp,   t->fCntDown,
        t->lastSeen, t->chanMask, t->chanMaskCtrl, t->gatewayId, t->session0, nullptr,
        nullptr,     nullptr,     t->statRssi,     t->statSnr,   t->statDr};
    for (size_t i = 0; i < DB_COLUMNS; ++i) {
        texts[i] = all[i];
        numbers[i] = 0;
    }
    numbers[DB_COL_STATUPLINK] = m->uplink_count;
    numbers[DB_COL_STATDOWNLINK] = m->downlink_count;
    numbers[DB_COL_STATLOST] = m->lost;
}

int bindColumn(sqlite3_stmt *stmt, int slot, size_t column, const char *const *texts,
               const uint32_t *numbers) {
    if (kDbColumns[column].integer) {
        return sqlite3_bind_int64(stmt, slot, (sqlite3_int64)numbers[column]);
    }
    return sqlite3_bind_text(stmt, slot, texts[column], -1, SQLITE_STATIC);
}

const std::string &insertSql() {
    static const std::string sql = [] {
        std::string s = "INSERT INTO moteTable VALUES(";
        for (size_t i = 0; i < DB_COLUMNS; ++i) {
            s += i ? ", ?" : "?";
        }
        return s + ");";
    }();
    return sql;
}

// UPDATE of columns `first`..16; DevEUI binds to the slot after the last column.
std::string updateSqlFrom(size_t first) {
    std::string s = "UPDATE moteTable SET ";
    for (size_t i = first; i < DB_COLUMNS; ++i) {
        s += std::string(i > first ? ", " : "") + kDbColumns[i].name + " = ?";
    }
    return s + " WHERE DevEUI = ? ";
}

const std::string &updateSql() {
    static const std::string sql = updateSqlFrom(DB_COL_DEVADDR);
    return sql;
}

// Most writes follow an uplink or a downlink and leave the address and keys as they were:
// those skip the three identity columns, which spares SQLite the DevAddr index (about 40 %
// of an update).
const std::string &updateCountersSql() {
    static const std::string sql = updateSqlFrom(DB_COL_FCNTUP);
    return sql;
}

// FNV-1a over the identity columns' values (never 0, which means "not known to be stored").
uint64_t identityDigest(const Mote *m) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (int shift = 24; shift >= 0; shift -= 8) {
        mix((uint8_t)(m->dev_addr >> shift));
    }
    for (uint8_t b : m->nwks_key) {
        mix(b);
    }
    for (uint8_t b : m->apps_key) {
        mix(b);
    }
    return h ? h : 1;
}

// Runs a bound statement to its end; the statement is reset for its next use either way.
int runStatement(sqlite3_stmt *stmt, const char *function, int line, const char *sql) {
    int rc = sqlite3_step(stmt);
    int result = 0;
    if (rc != SQLITE_DONE) {
        dbSqlError(function, line, sql);
        result = -1;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result;
}

} // namespace

int dbUpdateMoteEntry(Mote *mote) {
    if (!mote) {
        return -1;
    }
    DbRowText t;
    renderRow(mote, &t);
    const char *texts[DB_COLUMNS];
    uint32_t numbers[DB_COLUMNS];
    rowValues(mote, &t, texts, numbers);

    // The statement is logged as its template: the row holds session keys.
    bool insert = !mote->stored;
    const uint64_t identity = identityDigest(mote);
    if (!insert) {
        const bool lean = mote->stored_identity == identity;
        const size_t first = lean ? DB_COL_FCNTUP : DB_COL_DEVADDR;
        const char *sql = (lean ? updateCountersSql() : updateSql()).c_str();
        dbgPrint(dbLog(), DBG_DEBUG, "%s : SQL %s [%s]", "dbUpdateMoteEntry", sql, t.devEui);
        sqlite3_stmt *stmt = dbPrepared(lean ? gDb.updateMoteCounters : gDb.updateMote, sql,
                                        "dbUpdateMoteEntry", __LINE__);
        if (!stmt) {
            return -1;
        }
        for (size_t i = first; i < DB_COLUMNS; ++i) {
            bindColumn(stmt, (int)(i - first + 1), i, texts, numbers);
        }
        sqlite3_bind_text(stmt, (int)(DB_COLUMNS - first + 1), t.devEui, -1, SQLITE_STATIC);
        if (runStatement(stmt, "dbUpdateMoteEntry", __LINE__, sql) != 0) {
            return -1;
        }
        // An UPDATE that met no row would drop the session silently: write the row anew.
        insert = sqlite3_changes(gDb.db.get()) == 0;
    }
    if (insert) {
        const char *sql = insertSql().c_str();
        dbgPrint(dbLog(), DBG_DEBUG, "%s : SQL %s [%s]", "dbUpdateMoteEntry", sql, t.devEui);
        sqlite3_stmt *stmt = dbPrepared(gDb.insertMote, sql, "dbUpdateMoteEntry", __LINE__);
        if (!stmt) {
            return -1;
        }
        for (size_t i = 0; i < DB_COLUMNS; ++i) {
            bindColumn(stmt, (int)i + 1, i, texts, numbers);
        }
        if (runStatement(stmt, "dbUpdateMoteEntry", __LINE__, sql) != 0) {
            return -1;
        }
        mote->stored = 1;
    }
    mote->stored_identity = identity;
    dbJournalNote(mote);
    return 0;
}

// Session journal on flash beside the persistent database ("<path>.journal"): the few facts a
// power cut must not take back between two backups. A new session from a join (address, keys,
// DevNonce), and per device a downlink-counter mark ahead of the counter in use and an uplink
// replay floor behind it. Appended by a writer thread (gathered writes, one fdatasync each),
// rewritten whole after each flash backup, read back at start-up.
//
// Record: kind (1 byte), flags (1), body length (2, little-endian), body, CRC-32 of all the
// bytes before it (4, little-endian). Numbers in the body are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum DbJournalKind : uint8_t {
    DBJ_SESSION = 1, // a device's session: address, keys, counter mark and floor
    DBJ_MARKS = 2,   // a device's counter mark and floor
    DBJ_NONCE = 3,   // a DevNonce the device used, and when
};

// The record's counters replace those of earlier records (a join, a snapshot).
constexpr uint8_t DBJ_FLAG_REPLACE = 0x01;
// A session record carries the join's DevNonce and its time.
constexpr uint8_t DBJ_FLAG_NONCE = 0x02;
// The counters were set back (reset by hand, device restarted) since the last backup was
// staged: after a power cut they replace the row's rather than only raise them.
constexpr uint8_t DBJ_FLAG_SETBACK = 0x04;

constexpr size_t DBJ_HEADER = 4;
constexpr size_t DBJ_TRAILER = 4;
constexpr size_t DBJ_BODY_SESSION = 8 + 4 + 16 + 16 + 4 + 4 + 2 + 4;
constexpr size_t DBJ_BODY_MARKS = 8 + 4 + 4;
constexpr size_t DBJ_BODY_NONCE = 8 + 2 + 4;
constexpr size_t DBJ_BODY_MAX = 1024; // an unknown kind longer than this is garbage
constexpr size_t DBJ_RECORD_MAX = DBJ_HEADER + DBJ_BODY_SESSION + DBJ_TRAILER;

struct DbJournalRecord {
    uint8_t kind;  // DbJournalKind
    uint8_t flags; // DBJ_FLAG_*
    uint64_t devEui;
    uint32_t devAddr;                // session
    std::array<uint8_t, 16> nwksKey; // session
    std::array<uint8_t, 16> appsKey; // session
    uint32_t fcntDown;               // session, marks: the next downlink counter after a cut
    uint32_t fcntUp;                 // session, marks: uplinks at or below it are replays
    uint16_t devNonce;               // session (with DBJ_FLAG_NONCE), nonce
    uint32_t nonceTime;              // seconds since the epoch
};

// Writes the record into `out` (DBJ_RECORD_MAX bytes at least); returns its length, 0 for an
// unknown kind.
size_t dbJournalEncode(const DbJournalRecord &record, uint8_t *out);

// What a scan found.
struct DbJournalScan {
    size_t goodBytes;    // length of the intact prefix: every record in it was handed over
    size_t records;      // records handed over
    size_t unknown;      // intact records of unknown kinds, skipped
    const char *stopped; // why the scan stopped before the end ("torn record", ...), or null
};

using DbJournalVisit = void (*)(const DbJournalRecord &record, void *context);

// Hands every intact record of `data` to `visit` in order and stops at the first torn or
// corrupt one (short header or body, length that does not fit the kind, CRC mismatch).
DbJournalScan dbJournalScan(const uint8_t *data, size_t length, DbJournalVisit visit,
                            void *context);

uint32_t dbJournalCrc32(const uint8_t *data, size_t length);

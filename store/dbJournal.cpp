// Session journal, loop side: the record codec and reader, the replay at start-up, the
// counter marks asked for as counters move, joins waiting for their record, and the snapshot
// that replaces the file after each flash backup.
#include "store/dbInternal.h"
#include "store/dbJournalInternal.h"

#include "core/dbg.h"
#include "lorawan/lwMac.h"
#include "records/moteRecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Half a step is also the reserve nextDownMark keeps: with 64, a new mark is asked for once 32 or
// fewer downlinks remain below the old one.
constexpr uint32_t kDefaultDownStep = 64; // downlinks per mark
constexpr uint32_t kDefaultUpStep = 256;  // uplinks per floor
// Five seconds. finish sets this pause after a failed write, and dbJournalNote then holds back its
// ordinary requests so that a failing flash is not written to at every row update.
constexpr int64_t kQuietAfterFailUs = 5000000;
constexpr int kDefaultGatherMs = 50; // what is queued within it goes in one write

DbJournalState &J() {
    return gDb.journal;
}

// ---- codec ----

void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
uint16_t get16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t *p) {
    // Each byte is widened before the shift; p[3] << 24 as a plain int could run into the sign
    // bit.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get64(const uint8_t *p) {
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

// Body length of a known kind, with the 8-byte device id counted in. 0 means unknown:
// dbJournalEncode refuses such a kind and dbJournalScan skips it.
size_t bodyLength(uint8_t kind) {
    switch (kind) {
    case DBJ_SESSION:
        return DBJ_BODY_SESSION;
    case DBJ_MARKS:
        return DBJ_BODY_MARKS;
    case DBJ_NONCE:
        return DBJ_BODY_NONCE;
    default:
        return 0;
    }
}

// ---- counters ----

uint32_t widthMask(const Mote *m) {
    // Devices without 32-bit counters compare and wrap downlink counters at 16 bits, so 65535 is
    // followed by 0.
    return m->fcnt32 ? 0xFFFFFFFFu : 0xFFFFu;
}
// How far `mark` lies ahead of counter `c` within the counter's width.
uint32_t aheadOf(uint32_t mark, uint32_t c, uint32_t mask) {
    // The unsigned subtraction carries across the wrap: with 16 bits, mark 0x0010 and counter
    // 0xFFF0 give 0x20, so the mark is 32 ahead.
    return (mark - c) & mask;
}
// A mark covers counter c when c lies below it (and not a whole half-range away).
bool covers(uint32_t mark, uint32_t c, uint32_t mask) {
    uint32_t a = aheadOf(mark, c, mask);
    // A mark equal to the counter does not cover it, because the mark itself is the first number
    // not reserved. Distances above half the range (32767 for 16 bits) count as lying behind.
    return a != 0 && a <= (mask >> 1);
}
// The later of two counters of one width.
uint32_t laterOf(uint32_t a, uint32_t b, uint32_t mask) {
    // With 16 bits, 5 against 65530 is 11 ahead, so 5 is the later one although it is smaller.
    // Equal values return a.
    return aheadOf(a, b, mask) <= (mask >> 1) ? a : b;
}

uint32_t envStep(const char *name, uint32_t fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) {
        return fallback;
    }
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number from 2 to 16384, else the fallback holds ("64x" is refused).
    // At 2, half a step is still 1; at 16384, a mark one step ahead stays inside the half-range of
    // a 16-bit counter that covers() accepts.
    return end && *end == '\0' && n >= 2 && n <= 16384 ? (uint32_t)n : fallback;
}

// Read once when the journal opens: they are asked for at every row update.
void stepsFix() {
    // A step set through dbJournalStepsSet wins over the environment, which wins over the default;
    // 0 stands for not set.
    DbJournalState &j = J();
    j.downStepUsed = j.downStep ? j.downStep : envStep("QW_JOURNAL_DOWN_STEP", kDefaultDownStep);
    j.upStepUsed = j.upStep ? j.upStep : envStep("QW_JOURNAL_UP_STEP", kDefaultUpStep);
}
uint32_t downStep() {
    return J().downStepUsed;
}
uint32_t upStep() {
    return J().upStepUsed;
}

// The mark to hold for the mote's next downlink: the one asked for while it still has half a
// step to go, else a new one a step ahead.
uint32_t nextDownMark(const DbJournalDevice &d, const Mote *m) {
    // Example with a step of 64: at counter 100 with no mark the result is 164. At 131 that mark
    // is 33 ahead and is kept; at 132 it is 32 ahead, no longer more than half a step, and 196 is
    // returned. Asking half a step early gives the writer time to put the new mark on flash before
    // the old one runs out.
    uint32_t mask = widthMask(m);
    uint32_t c = m->fcnt_down & mask;
    if (d.downKnown && covers(d.downRequested, c, mask) &&
        aheadOf(d.downRequested, c, mask) > downStep() / 2) {
        return d.downRequested;
    }
    return (c + downStep()) & mask;
}

bool hasAddress(const Mote *m) {
    return (m->dev_addr & NS_DEVADDR_NONE) != NS_DEVADDR_NONE;
}

// Counters are left out on purpose: the same address and keys with other counters are still the
// same session.
bool sameSession(const Mote *m, const DbJournalReplay &r) {
    return m->dev_addr == r.devAddr && m->nwks_key == r.nwksKey && m->apps_key == r.appsKey;
}

// Creates the entry on first use and refreshes its mote pointer each time. dbJournalCompact walks
// these entries and leaves out those without a mote, so a device gets into the snapshot by passing
// through here. m must not be null.
DbJournalDevice &deviceOf(Mote *m) {
    DbJournalDevice &d = J().devices[m->dev_eui];
    d.mote = m;
    return d;
}

// ---- queueing ----

void post(std::string bytes, bool compact, const DbJournalPending &meta) {
    DbJournalState &j = J();
    // The meta data stays on the loop side under this id, while the writer gets only the bytes and
    // the compact flag. finish brings the two together again through the id.
    uint64_t id = j.nextId++;
    j.pending[id] = meta;
    j.pending[id].compact = compact;
    DbJournalJob job;
    job.id = id;
    job.compact = compact;
    job.bytes = std::move(bytes);
    job.result = 0;
    dbJournalWriterPost(j.writer, std::move(job));
}

std::string encoded(const DbJournalRecord &r) {
    // DBJ_RECORD_MAX is the length of a session record, 4 + 58 + 4 = 66 bytes, the longest of the
    // three kinds.
    uint8_t buf[DBJ_RECORD_MAX];
    size_t n = dbJournalEncode(r, buf);
    J().records++;
    return std::string((const char *)buf, n);
}

DbJournalRecord marksRecord(const Mote *m, uint8_t flags, uint32_t down) {
    DbJournalRecord r = {};
    r.kind = DBJ_MARKS;
    r.flags = flags;
    r.devEui = m->dev_eui;
    r.fcntDown = down;
    // The current uplink counter becomes the replay floor; it is not moved ahead as the downlink
    // mark is.
    r.fcntUp = m->fcnt_up;
    return r;
}

// Reads address and keys from the mote as they are now. The DevNonce stays zero and its flag
// unset; dbJournalJoin adds both for a join.
DbJournalRecord sessionRecord(const Mote *m, uint32_t down) {
    DbJournalRecord r = {};
    r.kind = DBJ_SESSION;
    r.flags = DBJ_FLAG_REPLACE;
    r.devEui = m->dev_eui;
    r.devAddr = m->dev_addr;
    r.nwksKey = m->nwks_key;
    r.appsKey = m->apps_key;
    r.fcntDown = down;
    r.fcntUp = m->fcnt_up;
    return r;
}

// ---- replay ----

void fold(const DbJournalRecord &rec, void *) {
    // Called by dbJournalScan in file order. It boils the records of one device down to a single
    // entry, where later values overwrite earlier ones and DevNonces pile up.
    DbJournalReplay &r = J().replay[rec.devEui];
    switch (rec.kind) {
    case DBJ_SESSION:
        r.session = true;
        r.devAddr = rec.devAddr;
        r.nwksKey = rec.nwksKey;
        r.appsKey = rec.appsKey;
        r.counters = true;
        // A session record decides the flag anew, since its counters belong to it, whereas a marks
        // record further down can only add the flag. A set-back followed by ordinary marks must
        // still replace the counters of an older row.
        r.setBack = (rec.flags & DBJ_FLAG_SETBACK) != 0;
        r.fcntDown = rec.fcntDown;
        r.fcntUp = rec.fcntUp;
        if (rec.flags & DBJ_FLAG_NONCE) {
            r.nonces.emplace_back(rec.devNonce, rec.nonceTime);
        }
        break;
    case DBJ_MARKS:
        // Marks only move forward, apart from counters set back: the last one holds.
        r.counters = true;
        r.setBack = r.setBack || (rec.flags & DBJ_FLAG_SETBACK) != 0;
        r.fcntDown = rec.fcntDown;
        r.fcntUp = rec.fcntUp;
        break;
    case DBJ_NONCE:
        r.nonces.emplace_back(rec.devNonce, rec.nonceTime);
        break;
    default:
        break;
    }
}

// Remembers a DevNonce with the time it was first seen, as the DevNonce check would have.
void rememberNonce(Mote *m, uint16_t nonce, uint32_t seen) {
    // One walk finds a duplicate, the oldest entry, the length and the place to append. A
    // duplicate only has its time moved forward, so the history holds no second entry for it.
    size_t count = 0;
    DevNonceEntry *oldest = nullptr;
    DevNonceEntry **tail = &m->devnonce_history;
    for (DevNonceEntry *e = m->devnonce_history; e; e = e->next) {
        if (e->devnonce == nonce) {
            if (seen > e->seen) {
                e->seen = seen;
            }
            return;
        }
        if (!oldest || e->seen < oldest->seen) {
            oldest = e;
        }
        count++;
        tail = &e->next;
    }
    // A full history does not grow: the new nonce takes over the oldest entry, and only if it was
    // seen later than that one. An older nonce is dropped.
    if (count < LW_DEVNONCE_HISTORY) {
        auto *e = static_cast<DevNonceEntry *>(safe_malloc(sizeof(DevNonceEntry)));
        e->devnonce = nonce;
        e->seen = seen;
        e->next = nullptr;
        *tail = e;
    } else if (oldest->seen < seen) {
        oldest->devnonce = nonce;
        oldest->seen = seen;
    }
}

// ---- completions ----

void finish(const DbJournalJob &job) {
    DbJournalState &j = J();
    auto it = j.pending.find(job.id);
    if (it == j.pending.end()) {
        return;
    }
    // Copied before the erase, which invalidates the iterator; the copy is used to the end of the
    // function, including the done callback.
    DbJournalPending meta = it->second;
    j.pending.erase(it);
    if (job.result != 0) {
        j.failures++;
        j.quietUntilUs = lwNowUs() + kQuietAfterFailUs;
        dbgPrint(dbLog(), DBG_ERR, "%s : journal %s %s failed: %s", "dbJournal",
                 meta.compact ? "rewrite of" : "write to", j.path.c_str(),
                 std::strerror(job.result));
    }
    if (meta.compact) {
        j.compacting = false;
        for (auto &[eui, d] : j.devices) {
            // The snapshot's mark counts only when the rewrite succeeded and no join came in
            // between. A join raises the generation, and a mark written for the earlier session
            // says nothing about the new one.
            if (d.inSnapshot && job.result == 0 && d.snapGeneration == d.generation) {
                // Without a mote the counter width is not known here, so the full 32 bits are
                // used.
                uint32_t mask = d.mote ? widthMask(d.mote) : 0xFFFFFFFFu;
                d.downDurable =
                    d.downDurableKnown ? laterOf(d.downDurable, d.snapDown, mask) : d.snapDown;
                d.downDurableKnown = true;
            }
            d.inSnapshot = false;
        }
        // A snapshot asked for during this rewrite starts now. compacting is already false at this
        // point; otherwise dbJournalCompact would only set the flag again.
        if (j.compactAgain) {
            j.compactAgain = false;
            dbJournalCompact();
        }
        return;
    }
    auto dev = j.devices.find(meta.devEui);
    // The result of a write queued before the device's latest join must not touch the marks of the
    // new session.
    if (dev != j.devices.end() && dev->second.generation == meta.generation) {
        DbJournalDevice &d = dev->second;
        uint32_t mask = d.mote ? widthMask(d.mote) : 0xFFFFFFFFu;
        if (job.result == 0) {
            d.downDurable =
                d.downDurableKnown ? laterOf(d.downDurable, meta.fcntDown, mask) : meta.fcntDown;
            d.downDurableKnown = true;
        } else {
            // Asked for again by the next update after the quiet time.
            d.downKnown = d.downDurableKnown;
            d.downRequested = d.downDurable;
            // Forces dbJournalNote to see a need for a record even where the downlink mark alone
            // would not call for one.
            d.upKnown = false;
        }
    }
    // Stands outside the generation check, so a join overtaken by a newer one still gets its
    // answer: 1 when the record is on flash, 0 when it failed.
    if (meta.done) {
        meta.done(meta.context, job.result == 0 ? 1 : 0);
    }
}

void onNotice(void *) {
    DbJournalState &j = J();
    uint64_t count;
    // Reading resets the eventfd's count, so the watch does not fire again for the same notice.
    // The count itself is not used, as the loop below takes whatever the writer has finished.
    while (read(j.notify.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    if (!j.writer) {
        return;
    }
    for (const DbJournalJob &job : dbJournalWriterTake(j.writer)) {
        finish(job);
    }
}

void onStart(void *) {
    DbJournalState &j = J();
    // By the time this timer runs, the motes should have been restored through dbJournalApply.
    // Entries still unclaimed are counted and dropped, and the snapshot, built from the device
    // table, leaves them out of the file. A dbJournalApply after this point finds no replay data.
    size_t unknown = 0;
    for (const auto &[eui, r] : j.replay) {
        if (!r.claimed) {
            unknown++;
        }
    }
    if (unknown > 0) {
        dbgPrint(dbLog(), DBG_INFO, "%s : skipped journal records of %zu devices not configured",
                 "dbJournal", unknown);
    }
    j.replay.clear();
    dbJournalCompact();
}

} // namespace

// The common reflected CRC-32, as in zlib, with its table built on the first call. The text
// "123456789" gives 0xCBF43926, and zero bytes of input give 0.
uint32_t dbJournalCrc32(const uint8_t *data, size_t length) {
    static const auto kTable = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

size_t dbJournalEncode(const DbJournalRecord &r, uint8_t *out) {
    size_t body = bodyLength(r.kind);
    if (body == 0) {
        return 0;
    }
    out[0] = r.kind;
    out[1] = r.flags;
    // The stored length covers the body alone: 58 for a session, 16 for marks, 14 for a nonce.
    put16(out + 2, (uint16_t)body);
    uint8_t *p = out + DBJ_HEADER;
    put64(p, r.devEui);
    p += 8;
    // The offsets count from behind the device id and must match those in dbJournalScan. The
    // session's last field starts at 46 and is 4 long, which ends at 50, the 58-byte body less the
    // 8 of the id.
    if (r.kind == DBJ_SESSION) {
        put32(p, r.devAddr);
        std::memcpy(p + 4, r.nwksKey.data(), 16);
        std::memcpy(p + 20, r.appsKey.data(), 16);
        put32(p + 36, r.fcntDown);
        put32(p + 40, r.fcntUp);
        put16(p + 44, r.devNonce);
        put32(p + 46, r.nonceTime);
    } else if (r.kind == DBJ_MARKS) {
        put32(p, r.fcntDown);
        put32(p + 4, r.fcntUp);
    } else {
        put16(p, r.devNonce);
        put32(p + 2, r.nonceTime);
    }
    // Header and body are both under the checksum, so a damaged kind, flag or length is caught as
    // well.
    put32(out + DBJ_HEADER + body, dbJournalCrc32(out, DBJ_HEADER + body));
    return DBJ_HEADER + body + DBJ_TRAILER;
}

DbJournalScan dbJournalScan(const uint8_t *data, size_t length, DbJournalVisit visit,
                            void *context) {
    DbJournalScan scan = {0, 0, 0, nullptr};
    size_t at = 0;
    while (at < length) {
        // at is below length here, so the subtraction cannot wrap around.
        if (length - at < DBJ_HEADER) {
            scan.stopped = "torn record header";
            break;
        }
        const uint8_t *rec = data + at;
        size_t body = get16(rec + 2);
        size_t expected = bodyLength(rec[0]);
        // A known kind must have exactly its own length. An unknown one may have up to
        // DBJ_BODY_MAX, which lets the scan step over it once its checksum holds.
        if (expected ? body != expected : body > DBJ_BODY_MAX) {
            scan.stopped = "record length does not fit its kind";
            break;
        }
        // Checked before the checksum is read, so neither the body nor the trailer is taken from
        // beyond the data. The header test above keeps this subtraction from wrapping.
        if (length - at - DBJ_HEADER < body + DBJ_TRAILER) {
            scan.stopped = "torn record";
            break;
        }
        if (get32(rec + DBJ_HEADER + body) != dbJournalCrc32(rec, DBJ_HEADER + body)) {
            scan.stopped = "record checksum mismatch";
            break;
        }
        at += DBJ_HEADER + body + DBJ_TRAILER;
        // Moves past unknown kinds too, so cutting the file to goodBytes in dbJournalOpen keeps
        // them.
        scan.goodBytes = at;
        if (!expected) {
            scan.unknown++;
            continue;
        }
        DbJournalRecord r = {};
        r.kind = rec[0];
        r.flags = rec[1];
        const uint8_t *p = rec + DBJ_HEADER;
        r.devEui = get64(p);
        p += 8;
        if (r.kind == DBJ_SESSION) {
            r.devAddr = get32(p);
            std::memcpy(r.nwksKey.data(), p + 4, 16);
            std::memcpy(r.appsKey.data(), p + 20, 16);
            r.fcntDown = get32(p + 36);
            r.fcntUp = get32(p + 40);
            r.devNonce = get16(p + 44);
            r.nonceTime = get32(p + 46);
        } else if (r.kind == DBJ_MARKS) {
            r.fcntDown = get32(p);
            r.fcntUp = get32(p + 4);
        } else {
            r.devNonce = get16(p);
            r.nonceTime = get32(p + 2);
        }
        scan.records++;
        if (visit) {
            visit(r, context);
        }
    }
    return scan;
}

// Returns 0 when the journal can be written, or was open already. After -1 it still counts as open
// but has no writer, which makes dbJournalJoin refuse instead of answering as if no journal were
// kept.
int dbJournalOpen() {
    DbJournalState &j = J();
    if (j.open) {
        return 0;
    }
    // gDb.persistentPath and gDb.workingKept must be set by now. The second decides whether
    // dbJournalApply may change counters and sessions or only takes over the marks.
    j.path = gDb.persistentPath + ".journal";
    j.powerCut = !gDb.workingKept;
    j.replay.clear();
    j.devices.clear();
    j.pending.clear();
    stepsFix();
    UniqueFd fd(open(j.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    bool writable = fd.get() >= 0;
    if (!writable) {
        // Flash read-only or gone: what the journal holds still counts, nothing new is added.
        dbgPrint(dbLog(), DBG_ERR, "%s : journal %s cannot be written: %s; joins are refused",
                 "dbJournalOpen", j.path.c_str(), std::strerror(errno));
        // If this open fails too, the read below returns an error at once and the journal counts
        // as empty.
        fd.reset(open(j.path.c_str(), O_RDONLY | O_CLOEXEC));
    } else {
        // The mode given to open applies only to a file it creates; this narrows one that already
        // existed, because the records hold session keys.
        fchmod(fd.get(), 0600);
    }
    std::string data;
    char block[8192];
    for (;;) {
        ssize_t n = read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data.append(block, (size_t)n);
    }
    DbJournalScan scan = dbJournalScan((const uint8_t *)data.data(), data.size(), fold, nullptr);
    if (scan.stopped) {
        dbgPrint(dbLog(), DBG_ERR, "%s : journal %s: %s at byte %zu, %zu bytes after it skipped",
                 "dbJournalOpen", j.path.c_str(), scan.stopped, scan.goodBytes,
                 data.size() - scan.goodBytes);
    }
    if (scan.unknown) {
        dbgPrint(dbLog(), DBG_INFO, "%s : journal %s: %zu records of unknown kinds skipped",
                 "dbJournalOpen", j.path.c_str(), scan.unknown);
    }
    dbgPrint(dbLog(), DBG_INFO, "%s : %s; journal %s: %zu records of %zu devices", "dbJournalOpen",
             j.powerCut ? "power cut or first start: working copy rebuilt from flash"
                        : "restart: working copy kept",
             j.path.c_str(), scan.records, j.replay.size());
    if (!writable) {
        j.open = true; // without a writer: joins refused, marks stay where the file has them
        return -1;
    }
    // Records are appended behind the intact prefix. Were a torn tail left in front of them, the
    // next scan would stop there and never reach them.
    if (ftruncate(fd.get(), (off_t)scan.goodBytes) != 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : journal %s cannot be cut to its intact records: %s",
                 "dbJournalOpen", j.path.c_str(), std::strerror(errno));
    }
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
        dbgPrint(dbLog(), DBG_ERR, "%s : eventfd: %s", "dbJournalOpen", std::strerror(errno));
        j.open = true;
        return -1;
    }
    j.notify.reset(efd);
    auto *w = new DbJournalWriter;
    w->path = j.path;
    // The file descriptor passes to the writer here, while the eventfd is only lent: j.notify
    // keeps it and closes it in dbJournalClose.
    w->fd = fd.release();
    w->length = (off_t)scan.goodBytes;
    w->notifyFd = efd;
    w->gatherMs = j.gatherMs ? j.gatherMs : kDefaultGatherMs;
    j.writer = w;
    // Started only after the fields above are filled in, since the thread works from them.
    dbJournalWriterStart(w);
    evloopReadReadyCreate(&j.notifyWatch, "journal writer", efd, onNotice, nullptr);
    evloopReadyRegister(&j.notifyWatch);
    evloopTimeoutInit(&j.startTimer, "journal start", onStart, nullptr);
    evloopTimeoutRegister(&j.startTimer, 0, 0);
    j.open = true;
    return 0;
}

void dbJournalClose() {
    DbJournalState &j = J();
    if (!j.open) {
        return;
    }
    evloopTimeoutUnregister(&j.startTimer);
    if (j.writer) {
        // The order matters: the writer is stopped first, then its finished jobs are collected so
        // that their joins get the true result, and only then is it deleted.
        dbJournalWriterStop(j.writer);
        evloopReadyUnregister(&j.notifyWatch);
        for (const DbJournalJob &job : dbJournalWriterTake(j.writer)) {
            finish(job);
        }
        delete j.writer;
        j.writer = nullptr;
    }
    // Joins whose record never came back are not answered.
    auto left = std::move(j.pending);
    // The map was moved out before the loop, so a callback that changes j.pending cannot disturb
    // this walk. Each waiting join is told 0, the same as for a failed write.
    for (auto &[id, meta] : left) {
        if (meta.done) {
            meta.done(meta.context, 0);
        }
    }
    // Closed after the writer is gone, because the writer held the same descriptor number.
    j.notify.reset();
    j.devices.clear();
    j.replay.clear();
    j.compacting = false;
    j.compactAgain = false;
    j.quietUntilUs = 0;
    j.open = false;
}

bool dbJournalApply(Mote *m) {
    DbJournalState &j = J();
    if (!j.open || !m) {
        return false;
    }
    // Done before the lookup, so a device with nothing in the journal also gets an entry and is
    // part of the next snapshot.
    DbJournalDevice &d = deviceOf(m);
    auto it = j.replay.find(m->dev_eui);
    if (it == j.replay.end()) {
        return false;
    }
    DbJournalReplay &r = it->second;
    r.claimed = true;
    uint32_t now = (uint32_t)(lwNowUs() / 1000000);
    for (const auto &[nonce, seen] : r.nonces) {
        // Unsigned arithmetic: a time ahead of the clock, such as seen 1010 with now 1000, gives
        // 4294967286 and falls out of the window like one that is too old.
        if (now - seen < LW_DEVNONCE_WINDOW) {
            rememberNonce(m, nonce, seen);
        }
    }
    // The file held only DevNonces for this device, so there are no counters or marks to take
    // over.
    if (!r.counters) {
        return false;
    }
    uint32_t mask = widthMask(m);
    // An ABP device keeps the address and keys it has; from the journal it takes only counters and
    // marks.
    bool otaaSession = r.session && m->activation != MOTE_ABP;
    bool changed = false;
    // After a plain restart the kept row is left as it is, and only the marks further down are
    // taken over.
    if (j.powerCut) {
        if (otaaSession && !sameSession(m, r)) {
            // A join after the last backup: the journal holds the session the device uses.
            m->dev_addr = r.devAddr;
            m->nwks_key = r.nwksKey;
            m->apps_key = r.appsKey;
            m->fcnt_down = r.fcntDown & mask;
            m->fcnt_up = r.fcntUp;
            changed = true;
        } else if (r.setBack) {
            // The row may still hold the higher counters from before the set-back, so the later-of
            // rule below would bring those back.
            m->fcnt_down = r.fcntDown & mask;
            m->fcnt_up = r.fcntUp;
            changed = true;
        } else {
            // Example: the row says 100 and the mark is 164, so downlinks resume at 164. Up to 64
            // numbers are skipped, but none sent after the backup is used twice, because
            // dbJournalDownlinkAllowed lets a downlink pass only below a mark on flash.
            uint32_t down = laterOf(m->fcnt_down & mask, r.fcntDown & mask, mask);
            uint32_t up = r.fcntUp > m->fcnt_up ? r.fcntUp : m->fcnt_up;
            changed = down != m->fcnt_down || up != m->fcnt_up;
            m->fcnt_down = down;
            m->fcnt_up = up;
        }
        if (changed) {
            dbgPrint(dbLog(), DBG_INFO,
                     "%s : %016llx resumes from the journal: addr %08x fCntUp %u fCntDown %u",
                     "dbJournalApply", (unsigned long long)m->dev_eui, m->dev_addr,
                     (unsigned)m->fcnt_up, (unsigned)m->fcnt_down);
        }
        // Carried over so that the next snapshot writes the flag again, until dbJournalStaged
        // clears it.
        d.setBack = r.setBack;
    }
    // The marks on flash count for the session now in force.
    if (!r.session || m->activation == MOTE_ABP || sameSession(m, r)) {
        // These marks were read from the file itself, so they count as both requested and durable,
        // and downlinks below them may go out without waiting for a write.
        d.downKnown = d.downDurableKnown = true;
        d.downRequested = d.downDurable = r.fcntDown & mask;
        d.upKnown = true;
        d.upRequested = r.fcntUp;
    }
    return changed;
}

void dbJournalNote(Mote *m) {
    DbJournalState &j = J();
    if (!j.open || !j.writer || !m) {
        return;
    }
    DbJournalDevice &d = deviceOf(m);
    uint8_t flags = 0;
    bool need = false;
    if (!d.upKnown) {
        need = true;
    } else if (m->fcnt_up < d.upRequested) {
        flags |= DBJ_FLAG_SETBACK; // counters set back (reset, device restarted)
        // With a step of 256 and a floor of 1000, a new floor is asked for when the uplink counter
        // reaches 1256.
        need = true;
    } else if (m->fcnt_up - d.upRequested >= upStep()) {
        need = true;
    }
    uint32_t down = nextDownMark(d, m);
    if (!d.downKnown || down != d.downRequested) {
        need = true;
    }
    // The quiet time holds back ordinary marks only. A set-back is posted at once, as flags is not
    // 0 then.
    if (!need || (flags == 0 && lwNowUs() < j.quietUntilUs)) {
        return;
    }
    if (flags & DBJ_FLAG_SETBACK) {
        d.setBack = true;
    }
    // Noted as requested before the write is done, so the next row update does not post the same
    // mark again. finish takes it back if the write fails.
    d.downKnown = true;
    d.downRequested = down;
    d.upKnown = true;
    d.upRequested = m->fcnt_up;
    DbJournalPending meta;
    meta.devEui = m->dev_eui;
    meta.generation = d.generation;
    meta.fcntDown = down;
    post(encoded(marksRecord(m, flags, down)), false, meta);
}

// The mote must already carry the new address, keys and counters, since the record is built from
// them. 1 means done is called later, from finish or dbJournalClose; for 0 and -1 it is not
// called.
int dbJournalJoin(Mote *m, uint16_t devNonce, DbJournalDone done, void *context) {
    DbJournalState &j = J();
    if (!j.open) {
        return 0; // no journal kept (tools, tests of other parts): answered at once
    }
    if (!j.writer || !m) {
        dbgPrint(dbLog(), DBG_ERR, "%s : no journal on flash, join of %016llx not recorded",
                 "dbJournalJoin", m ? (unsigned long long)m->dev_eui : 0ull);
        return -1;
    }
    DbJournalDevice &d = deviceOf(m);
    // From here on, the results of writes and snapshots queued for the previous session no longer
    // change this device's marks.
    d.generation++;
    uint32_t mask = widthMask(m);
    // A join with the downlink counter at 0 and a step of 64 reserves 0 to 63 and writes 64 as the
    // mark.
    uint32_t down = (m->fcnt_down + downStep()) & mask;
    d.downKnown = true;
    d.downRequested = down;
    d.downDurableKnown = false; // the new session has nothing on flash yet
    d.upKnown = true;
    d.upRequested = m->fcnt_up;
    DbJournalRecord r = sessionRecord(m, down);
    r.flags |= DBJ_FLAG_NONCE;
    r.devNonce = devNonce;
    r.nonceTime = (uint32_t)(lwNowUs() / 1000000);
    DbJournalPending meta;
    meta.devEui = m->dev_eui;
    meta.generation = d.generation;
    meta.fcntDown = down;
    meta.done = done;
    meta.context = context;
    post(encoded(r), false, meta);
    return 1;
}

bool dbJournalDownlinkAllowed(Mote *m) {
    DbJournalState &j = J();
    if (!j.open || !m) {
        return true;
    }
    DbJournalDevice &d = deviceOf(m);
    uint32_t mask = widthMask(m);
    // Only the mark known to be on flash counts, not one merely requested: a power cut before the
    // write lands would otherwise let the same counter be used again.
    if (d.downDurableKnown && covers(d.downDurable, m->fcnt_down & mask, mask)) {
        return true;
    }
    dbgPrint(dbLog(), DBG_INFO, "%s : downlink counter %u of %016llx not reserved on flash yet",
             "dbJournalDownlinkAllowed", (unsigned)m->fcnt_down, (unsigned long long)m->dev_eui);
    // Asks for the missing mark, so that a later try can pass once finish has seen the write
    // succeed.
    dbJournalNote(m);
    return false;
}

void dbJournalCompact() {
    DbJournalState &j = J();
    if (!j.open || !j.writer) {
        return;
    }
    // One rewrite runs at a time. Several requests during it collapse into a single further one,
    // started by finish.
    if (j.compacting) {
        j.compactAgain = true;
        return;
    }
    std::string bytes;
    uint32_t now = (uint32_t)(lwNowUs() / 1000000);
    for (auto &[eui, d] : j.devices) {
        Mote *m = d.mote;
        if (!m) {
            continue;
        }
        uint32_t down = nextDownMark(d, m);
        // ABP devices and those without an address have no joined session to restore, so their
        // marks are enough.
        DbJournalRecord r = m->activation != MOTE_ABP && hasAddress(m) ? sessionRecord(m, down)
                                                                       : marksRecord(m, 0, down);
        if (d.setBack) {
            r.flags |= DBJ_FLAG_SETBACK;
        }
        bytes += encoded(r);
        // The session record of a snapshot carries no DevNonce, so those still inside the window
        // follow as records of their own; older ones leave the file here.
        for (const DevNonceEntry *e = m->devnonce_history; e; e = e->next) {
            if (now - e->seen < LW_DEVNONCE_WINDOW) {
                DbJournalRecord n = {};
                n.kind = DBJ_NONCE;
                n.devEui = m->dev_eui;
                n.devNonce = e->devnonce;
                n.nonceTime = e->seen;
                bytes += encoded(n);
            }
        }
        d.downKnown = true;
        d.downRequested = down;
        d.upKnown = true;
        d.upRequested = m->fcnt_up;
        // Remembered for finish, which makes snapDown the durable mark if the rewrite succeeds and
        // the generation has not changed by then.
        d.inSnapshot = true;
        d.snapGeneration = d.generation;
        d.snapDown = down;
    }
    j.compacting = true;
    // The empty meta data is enough, because finish returns from its compact branch before it
    // looks at the device or the callback.
    post(std::move(bytes), true, DbJournalPending{});
}

void dbJournalStaged() {
    for (auto &[eui, d] : J().devices) {
        // The next snapshot then writes these devices without DBJ_FLAG_SETBACK, and after a power
        // cut their counters are only raised again.
        d.setBack = false;
    }
}

bool dbPowerCutStart() {
    // Set by dbJournalOpen and not reset by dbJournalClose, so the answer outlasts the journal.
    return J().powerCut;
}

DbJournalStats dbJournalStatsGet() {
    DbJournalState &j = J();
    DbJournalStats s = {};
    // Writes and syncs live in the writer and read 0 without one; records and failures are kept on
    // the loop side and carry on across a close.
    if (j.writer) {
        s.writes = j.writer->writes.load();
        s.syncs = j.writer->syncs.load();
    }
    s.records = j.records;
    s.failures = j.failures;
    return s;
}

void dbJournalStepsSet(uint32_t down, uint32_t up) {
    J().downStep = down;
    J().upStep = up;
    // Takes effect at once, also while the journal is open; marks already requested stay as they
    // are. A 0 goes back to the environment or the default.
    stepsFix();
}

const char *dbJournalPathGet() {
    // The pointer holds until the next dbJournalOpen sets the path; before the first one the text
    // is empty.
    return J().path.c_str();
}

size_t dbJournalPendingCount() {
    // Counts jobs not yet passed through finish, a running snapshot among them.
    return J().pending.size();
}

void dbJournalGatherSet(int ms) {
    DbJournalState &j = J();
    // Zero or less selects the default. The value is kept for the writer of the next
    // dbJournalOpen, while a running one gets it under its mutex because its thread shares the
    // field.
    j.gatherMs = ms > 0 ? ms : 0;
    if (j.writer) {
        std::lock_guard<std::mutex> lock(j.writer->mutex);
        j.writer->gatherMs = j.gatherMs ? j.gatherMs : kDefaultGatherMs;
    }
}

void dbJournalFailSet(int errnoValue) {
    DbJournalState &j = J();
    if (j.writer) {
        std::lock_guard<std::mutex> lock(j.writer->mutex);
        j.writer->failErrno = errnoValue;
    }
    // Ends a pause left by an earlier failure, so the next dbJournalNote may post straight away.
    // Unlike the gather time, the error number is not kept for a later writer.
    j.quietUntilUs = 0;
}

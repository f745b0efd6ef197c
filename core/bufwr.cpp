/*
 * Queues outgoing bytes in a growing heap buffer and writes them to a descriptor when the event
 * loop reports it writable. bufwrWrite appends and registers the loop entry; bufwrReady later
 * calls flush, unregisters the entry once the buffer is empty and runs the callback when the
 * backlog is at or below the threshold. After a failed write or allocation, further bufwrWrite
 * calls return 1 at once.
 */
#include "core/bufio.h"

#include "core/dbg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t kStep = 1024;

DbgModule *wrDbg() {
    static DbgModule *m = nullptr;
    if (!m) {
        m = dbgModuleRegister("bufwr");
        dbgPrint(m, 1, "bufwrInit Done.");
    }
    return m;
}

const char *nameOf(const BufWr *wr) {
    return wr->entry.name ? wr->entry.name : "?";
}

void releaseBuffer(BufWr *wr) {
    if (wr->buffer && wr->ownedBuffer) {
        std::free(wr->buffer);
    }
    wr->buffer = nullptr;
    wr->capacity = 0;
    wr->ownedBuffer = 0;
}

// One non-blocking write of the pending bytes; false on failure.
bool flush(BufWr *wr) {
    DbgModule *dbg = wrDbg();
    int fd = wr->entry.descriptor;
    dbgPrint(dbg, 2, "ENTER bufwrFlush fd=%d `%s'", fd, nameOf(wr));
    ssize_t n;
    do {
        n = write(fd, wr->buffer, wr->pending);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A full descriptor is no failure: the bytes and the registration stay, and the next
        // writable report tries again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        dbgPrint(dbg, errno == ENETDOWN ? 1 : 0, "Write failure (errno %d) on fd %d for `%s'",
                 errno, fd, nameOf(wr));
        wr->error = 1;
        return false;
    }
    if (n == 0) {
        dbgPrint(dbg, 0, "Write 0 bytes on fd %d for `%s'", fd, nameOf(wr));
        return false;
    }
    size_t written = static_cast<size_t>(n);
    if (written < wr->pending) {
        std::memmove(wr->buffer, wr->buffer + written, wr->pending - written);
        wr->pending -= written;
        return true;
    }
    wr->pending = 0;
    // A buffer grown past one step is freed once drained; one of 1024 bytes is kept for reuse.
    if (wr->capacity > kStep) {
        releaseBuffer(wr);
    }
    return true;
}

} // namespace

void bufwrCreate(BufWr *wr, const char *name, int fd, size_t threshold, EvloopCallback cb,
                 void *context) {
    DbgModule *dbg = wrDbg();
    *wr = BufWr{};
    wr->threshold = threshold;
    wr->callback = cb;
    wr->context = context;
    evloopWriteReadyCreate(&wr->entry, name, fd, bufwrReady, wr);
    // Nothing is pending yet, so the first writable report leads straight to the callback, which
    // can supply data.
    evloopReadyRegister(&wr->entry);
    dbgPrint(dbg, 1, "ENTER bufwrCreate `%s'", name ? name : "?");
}

int bufwrWrite(BufWr *wr, const void *data, size_t len) {
    if (wr->error) {
        return 1;
    }
    if (wr->pending + len + 1 > wr->capacity) {
        size_t need = wr->pending + len + 1;
        // Rounds the shortfall up to whole steps: capacity 1024 with need 1101 gives 1024 + ((77 +
        // 1023) / 1024) * 1024 = 2048.
        size_t cap = wr->capacity + ((need - wr->capacity + kStep - 1) / kStep) * kStep;
        void *p = std::realloc(wr->ownedBuffer ? wr->buffer : nullptr, cap);
        if (!p) {
            dbgPrint(wrDbg(), 0, "Malloc failure!");
            // A failed realloc leaves the old block allocated, so it is freed here and the queued
            // bytes are lost.
            releaseBuffer(wr);
            wr->pending = 0;
            wr->error = 1;
            return 1;
        }
        wr->buffer = static_cast<uint8_t *>(p);
        wr->capacity = cap;
        wr->ownedBuffer = 1;
    }
    if (len) {
        std::memcpy(wr->buffer + wr->pending, data, len);
        wr->pending += len;
    }
    evloopReadyRegister(&wr->entry);
    return 0;
}

void bufwrDestroy(BufWr *wr) {
    evloopReadyUnregister(&wr->entry);
    releaseBuffer(wr);
    if (wr->entry.descriptor > 0) {
        close(wr->entry.descriptor);
    }
    *wr = BufWr{};
}

void bufwrReady(void *context) {
    auto *wr = static_cast<BufWr *>(context);
    if (wr->error) {
        evloopReadyUnregister(&wr->entry);
    } else {
        dbgPrint(wrDbg(), 2, "ENTER bufwrReady fd=%d `%s'", wr->entry.descriptor, nameOf(wr));
        if (wr->pending && !flush(wr)) {
            evloopReadyUnregister(&wr->entry);
        }
        // An empty buffer must leave the loop, or poll would keep waking for a writable
        // descriptor.
        if (wr->pending == 0) {
            evloopReadyUnregister(&wr->entry);
        }
    }
    // An error runs the callback whatever the backlog. wr is not read afterwards, so the callback
    // may queue more or destroy it.
    if (wr->pending <= wr->threshold || wr->error) {
        if (wr->callback) {
            wr->callback(wr->context);
        }
    }
}

/*
 * Collects input from a descriptor into a fixed buffer and hands it to the owner's callback, which
 * takes what it wants with bufrdConsume. The event loop calls bufrdReadReady when the descriptor
 * is readable. A full buffer pauses the read watch and bufrdConsume resumes it, while end of input
 * or an error stops it for good.
 */
#include "core/bufio.h"

#include "core/dbg.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

DbgModule *rdDbg() {
    static DbgModule *m = nullptr;
    if (!m) {
        m = dbgModuleRegister("bufrd");
        dbgPrint(m, 1, "bufrdInit Done.");
    }
    return m;
}

} // namespace

void bufrdCreate(BufRd *rd, const char *name, int fd, size_t capacity, EvloopCallback cb,
                 void *context, int datagram) {
    DbgModule *dbg = rdDbg();
    *rd = BufRd{};
    // The event loop is given rd itself as context, so the record must stay at its address until
    // bufrdDestroy.
    rd->buffer = static_cast<uint8_t *>(safe_malloc(capacity));
    rd->capacity = capacity;
    rd->callback = cb;
    rd->context = context;
    rd->datagram = datagram;
    evloopReadReadyCreate(&rd->entry, name, fd, bufrdReadReady, rd);
    evloopReadyRegister(&rd->entry);
    dbgPrint(dbg, 1, "ENTER bufrdCreate `%s'", name ? name : "?");
}

void bufrdConsume(BufRd *rd, size_t count) {
    DbgModule *dbg = rdDbg();
    dbgPrint(dbg, 3, "ENTER bufrdConsume `%s' %d bytes", rd->entry.name ? rd->entry.name : "?",
             static_cast<int>(count));
    if (count > rd->fill) {
        dbgPrint(dbg, 0, "Redundant bufrdConsume call!");
        return;
    }
    // Noted before the bytes move, since only a reader that was full had its watch removed. After
    // end of input the watch stays off; otherwise the descriptor would keep reporting ready.
    bool wasFull = rd->fill >= rd->capacity;
    std::memmove(rd->buffer, rd->buffer + count, rd->fill - count);
    rd->fill -= count;
    if (wasFull && rd->fill < rd->capacity && !rd->end) {
        evloopReadyRegister(&rd->entry);
    }
}

void bufrdDestroy(BufRd *rd) {
    DbgModule *dbg = rdDbg();
    dbgPrint(dbg, 1, "ENTER bufrdDestroy `%s'", rd->entry.name ? rd->entry.name : "?");
    evloopReadyUnregister(&rd->entry);
    if (rd->entry.descriptor > 0) {
        close(rd->entry.descriptor);
    }
    if (rd->buffer) {
        safe_free(rd->buffer);
    }
    // Tells a bufrdReadReady further up the stack that the record is gone, so it stops without
    // touching it.
    if (rd->alive) {
        *rd->alive = false;
    }
    *rd = BufRd{};
}

void bufrdBurstSet(BufRd *rd, int burst) {
    rd->burst = burst;
}

void bufrdReadReady(void *context) {
    auto *rd = static_cast<BufRd *>(context);
    DbgModule *dbg = rdDbg();
    int fd = rd->entry.descriptor;
    const char *name = rd->entry.name ? rd->entry.name : "?";
    int reads = rd->datagram && rd->burst > 1 ? rd->burst : 1;
    for (int i = 0; i < reads; ++i) {
        bool got = false;
        if (rd->fill < rd->capacity) {
            size_t room = rd->capacity - rd->fill;
            ssize_t n;
            do {
                if (rd->datagram) {
                    socklen_t slen = sizeof rd->sender;
                    n = recvfrom(fd, rd->buffer + rd->fill, room, 0,
                                 reinterpret_cast<struct sockaddr *>(&rd->sender), &slen);
                } else {
                    n = read(fd, rd->buffer + rd->fill, room);
                }
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    dbgPrint(dbg, 1, "Read error (errno %d) on fd %d `%s'", errno, fd, name);
                    rd->end = 1;
                }
            } else if (n == 0 && !rd->datagram) {
                dbgPrint(dbg, 1, "EOF on fd %d `%s'", fd, name);
                rd->end = 1;
            } else {
                rd->fill += static_cast<size_t>(n);
                got = true;
            }
        }
        if (i > 0 && !got && !rd->end) {
            return; // the socket is drained
        }
        // With no room or no more input, a watch left on would fire again and again without
        // progress.
        if (rd->fill >= rd->capacity || rd->end) {
            evloopReadyUnregister(&rd->entry);
        }
        // One message per call: call again while the owner keeps consuming.
        bool alive = true;
        // The flag lives on this stack frame because the callback may destroy the reader and even
        // free the record. It is tested before rd->fill is read again. The callback repeats while
        // it consumes something and bytes remain: with two messages buffered, it runs once for
        // each. It also runs after an error or end of input, so the owner can see rd->end.
        rd->alive = &alive;
        size_t before;
        do {
            before = rd->fill;
            rd->callback(rd->context);
        } while (alive && rd->fill != before && rd->fill > 0);
        if (!alive) {
            return;
        }
        rd->alive = nullptr;
        // A datagram left in the buffer would run into the next one.
        if (!got || rd->end || rd->fill > 0) {
            return;
        }
    }
}

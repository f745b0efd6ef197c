// Buffered reader and writer for non-blocking descriptors, driven by the event loop.
#pragma once

#include "core/evloop.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct BufRd {
    EvloopReady entry;       // read watch; name and descriptor are the reader's
    EvloopCallback callback; // called whenever the buffer may hold something new
    void *context;
    uint8_t *buffer;
    size_t capacity;
    size_t fill;               // bytes held from the buffer's start
    int end;                   // end of input or a read error
    int datagram;              // recvfrom, remembering the sender
    struct sockaddr_in sender; // last datagram's sender
    bool *alive;               // cleared by bufrdDestroy while a callback runs
    int burst;                 // datagram mode: datagrams taken per readiness event (0: 1)
};

struct BufWr {
    EvloopReady entry;       // write watch
    EvloopCallback callback; // drained callback
    void *context;
    size_t threshold; // callback once no more than this many bytes are pending
    uint8_t *buffer;
    size_t capacity;
    size_t pending;
    int error; // a write failed; further writes are refused
    int ownedBuffer;
};

void bufrdCreate(BufRd *rd, const char *name, int fd, size_t capacity, EvloopCallback cb,
                 void *context, int datagram);
// Removes `count` bytes from the front; reading resumes once the buffer is no longer full.
void bufrdConsume(BufRd *rd, size_t count);
// Unregisters, closes the descriptor (if > 0), frees the buffer and clears the record. May be
// called from the reader's own callback.
void bufrdDestroy(BufRd *rd);
// Datagram mode: take up to `burst` datagrams per readiness event, each handed to the callback
// on its own, while the owner consumes each whole; bounded so other descriptors still run.
void bufrdBurstSet(BufRd *rd, int burst);
// Readiness handler (exposed for tests).
void bufrdReadReady(void *context);

void bufwrCreate(BufWr *wr, const char *name, int fd, size_t threshold, EvloopCallback cb,
                 void *context);
// Queues data; 0, or 1 when the writer has failed or memory ran out.
int bufwrWrite(BufWr *wr, const void *data, size_t len);
void bufwrDestroy(BufWr *wr);
void bufwrReady(void *context);

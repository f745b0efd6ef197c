/*
 * Drives the buffered reader and writer over real socket pairs and loopback UDP sockets, and
 * checks their fill, capacity and event loop registration from outside. Each test embeds a BufRd
 * or BufWr in an owner struct and passes that struct as the callback context, so the callback can
 * consume input or count drains while the test watches the same fields. Data moves when the event
 * loop runs, except in the burst test, which calls bufrdReadReady itself to control the number of
 * readiness events.
 */
#include "core/bufio.h"
#include "tests/support/testsupport.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads the current flags first so that setting O_NONBLOCK keeps the others.
void nonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The reader lives inside its owner and its entry is registered with the event loop by address, so
// an Owner must stay in place until the reader is destroyed.
struct Owner {
    BufRd rd;
    size_t consumeEach = 0; // bytes taken per call (0 = never consume)
    int calls = 0;
    size_t taken = 0;
    bool destroyOnEnd = false;
    bool sawEnd = false;
};

// Takes at most one portion per call and leaves the rest in the buffer. After bufrdDestroy it
// returns at once, because the code below would use a reader that is gone.
void ownerCb(void *ctx) {
    auto *o = static_cast<Owner *>(ctx);
    ++o->calls;
    if (o->rd.end) {
        o->sawEnd = true;
        if (o->destroyOnEnd) {
            bufrdDestroy(&o->rd);
            return;
        }
    }
    if (o->consumeEach && o->rd.fill >= o->consumeEach) {
        o->taken += o->consumeEach;
        bufrdConsume(&o->rd, o->consumeEach);
    }
}

TEST(BufRd, PausesWhenFullAndResumesAfterConsume) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    nonBlocking(sv[0]);
    std::string data(10000, 'q');
    ASSERT_EQ(write(sv[1], data.data(), data.size()), 10000);

    Owner o;
    bufrdCreate(&o.rd, "reader", sv[0], 8192, ownerCb, &o, 0);
    // 8192 of the 10000 bytes fit; the other 1808 wait in the socket.
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return o.rd.fill == 8192; }, 2000));
    EXPECT_FALSE(evloopReadyIsRegistered(&o.rd.entry)); // full: not watched
    int callsWhenFull = o.calls;
    qwtest::runLoopFor(50);
    EXPECT_EQ(o.calls, callsWhenFull); // nothing read while full

    // Set before the consume, so that callbacks from here on take data. With 1000 bytes taken by
    // hand, 9000 remain: the wait below ends after nine callbacks of 1000, with fill at 0.
    o.consumeEach = 1000;
    bufrdConsume(&o.rd, 1000); // room again: watched again
    EXPECT_TRUE(evloopReadyIsRegistered(&o.rd.entry));
    ASSERT_TRUE(qwtest::runLoopUntil(
        [&] { return o.taken + 1000 + o.rd.fill == 10000 && o.rd.fill < 1000; }, 2000));

    qwtest::LogCapture log;
    size_t before = o.rd.fill;
    // Asking for one byte more than is held must be refused as a whole: a log line, and fill
    // unchanged.
    bufrdConsume(&o.rd, before + 1);
    EXPECT_TRUE(log.contains("Redundant bufrdConsume call!"));
    EXPECT_EQ(o.rd.fill, before);

    close(sv[1]); // end of input: the owner may destroy the reader from its callback
    o.destroyOnEnd = true;
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return o.sawEnd; }, 2000));
    // The callback has already destroyed the reader, so the test does not do it again.
    EXPECT_EQ(o.rd.buffer, nullptr);
}

TEST(BufRd, DatagramModeKeepsSender) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind left the port at 0, so the kernel's choice is fetched here for sendto.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(c, "abc", 3, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 3);
    sockaddr_in ca{};
    len = sizeof ca;
    // The sending socket was never bound; it gets its port from the first sendto, so asking
    // earlier would give 0.
    getsockname(c, reinterpret_cast<sockaddr *>(&ca), &len);

    Owner o;
    o.consumeEach = 3;
    bufrdCreate(&o.rd, "udp", s, 65536, ownerCb, &o, 1);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return o.taken == 3; }, 2000));
    EXPECT_EQ(o.rd.sender.sin_port, ca.sin_port);
    bufrdDestroy(&o.rd);
    close(c);
}

// Burst reads: each datagram reaches the owner on its own, at most `burst` per readiness
// event, and an owner that leaves bytes in the buffer ends the burst.
struct DgOwner {
    BufRd rd;
    std::vector<std::string> seen;
    bool keepSecond = false;
};

// Records the buffer as one message, so two datagrams run together would show up as a wrong
// string. With keepSecond set, the second message stays unconsumed, which is what should end the
// burst.
void dgOwnerCb(void *ctx) {
    auto *o = static_cast<DgOwner *>(ctx);
    if (o->rd.fill == 0) {
        return;
    }
    o->seen.emplace_back(reinterpret_cast<const char *>(o->rd.buffer), o->rd.fill);
    if (o->keepSecond && o->seen.size() == 2) {
        return;
    }
    bufrdConsume(&o->rd, o->rd.fill);
}

TEST(BufRd, DatagramBurstKeepsBoundariesAndIsBounded) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    const char *msgs[] = {"one", "two", "three", "four", "five"};
    for (const char *m : msgs) {
        ASSERT_EQ(sendto(c, m, strlen(m), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  (ssize_t)strlen(m));
    }
    DgOwner o;
    bufrdCreate(&o.rd, "udp", s, 65536, dgOwnerCb, &o, 1);
    // With a burst of 3, five queued datagrams need two readiness events: three, then two.
    bufrdBurstSet(&o.rd, 3);
    bufrdReadReady(&o.rd);
    EXPECT_EQ(o.seen, (std::vector<std::string>{"one", "two", "three"}));
    bufrdReadReady(&o.rd);
    EXPECT_EQ(o.seen, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    bufrdReadReady(&o.rd); // drained: nothing more reaches the owner
    EXPECT_EQ(o.seen.size(), 5u);

    // Cleared because the callback finds the second message by the size of this list.
    o.seen.clear();
    o.keepSecond = true;
    for (const char *m : msgs) {
        ASSERT_EQ(sendto(c, m, strlen(m), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  (ssize_t)strlen(m));
    }
    bufrdReadReady(&o.rd);
    EXPECT_EQ(o.seen, (std::vector<std::string>{"one", "two"}));
    // The three bytes are "two", still in the buffer; the later datagrams were not read on top of
    // it.
    EXPECT_EQ(o.rd.fill, 3u);
    bufrdDestroy(&o.rd);
    close(c);
}

struct WOwner {
    BufWr wr;
    int drained = 0;
};
void drainedCb(void *ctx) {
    ++static_cast<WOwner *>(ctx)->drained;
}

TEST(BufWr, GrowsInStepsAndReleasesWhenFlushed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    nonBlocking(sv[0]);
    WOwner o;
    bufwrCreate(&o.wr, "writer", sv[0], 0, drainedCb, &o);
    std::string data(3000, 'w');
    EXPECT_EQ(bufwrWrite(&o.wr, data.data(), data.size()), 0);
    // The smallest multiple of 1024 above 3000. All bytes are still pending because the write only
    // queues them; sending waits for the loop.
    EXPECT_EQ(o.wr.capacity, 3072u);
    EXPECT_EQ(o.wr.pending, 3000u);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return o.drained > 0; }, 2000));
    EXPECT_EQ(o.wr.pending, 0u);
    EXPECT_EQ(o.wr.buffer, nullptr); // an idle writer holds no memory
    EXPECT_FALSE(evloopReadyIsRegistered(&o.wr.entry));
    char buf[4096];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 3000);

    // Appending to pending data grows by whole steps that hold everything plus one byte.
    EXPECT_EQ(bufwrWrite(&o.wr, data.data(), 1023), 0);
    EXPECT_EQ(o.wr.capacity, 1024u);
    EXPECT_EQ(bufwrWrite(&o.wr, data.data(), 1), 0);
    // The loop has not run since the last write, so 1023 + 1 bytes are pending. One spare byte
    // makes 1025, which no longer fits in 1024.
    EXPECT_EQ(o.wr.capacity, 2048u);
    bufwrDestroy(&o.wr);
    close(sv[1]);
}

TEST(BufWr, PeerClosedSetsErrorAndStillCallsDrained) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    nonBlocking(sv[0]);
    close(sv[1]);
    WOwner o;
    bufwrCreate(&o.wr, "reply", sv[0], 0, drainedCb, &o);
    qwtest::LogCapture log;
    // Queuing succeeds although the peer is gone; the failure appears once the loop tries to send.
    // The drained callback still has to come, or an owner waiting for it would hang. After that,
    // writes are refused with 1.
    EXPECT_EQ(bufwrWrite(&o.wr, "hello", 5), 0);
    ASSERT_TRUE(qwtest::runLoopUntil([&] { return o.drained > 0; }, 2000));
    EXPECT_EQ(o.wr.error, 1);
    EXPECT_TRUE(log.contains("Write failure (errno " + std::to_string(EPIPE) + ")"));
    EXPECT_EQ(bufwrWrite(&o.wr, "again", 5), 1);
    bufwrDestroy(&o.wr);
}

} // namespace

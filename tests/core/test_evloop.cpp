#include "core/evloop.h"
#include "tests/support/testsupport.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A controllable wall clock: each test sets gNow and the loop reads it.
int64_t gNow = 1700000000LL * 1000000;
int64_t fakeClock() {
    return gNow;
}

std::vector<std::string> gOrder;

struct Named {
    EvloopTimeout t;
    std::string name;
};

void record(void *ctx) {
    gOrder.push_back(static_cast<Named *>(ctx)->name);
}

class EvloopTest : public testing::Test {
  protected:
    void SetUp() override {
        gOrder.clear();
        ASSERT_EQ(pipe(poke_), 0);
        ASSERT_EQ(write(poke_[1], "x", 1), 1);
        evloopClockSet(fakeClock);
        evloopTimeReset();
        advance(0); // the first fix, at gNow
    }
    void TearDown() override {
        evloopClockSet(nullptr);
        close(poke_[0]);
        close(poke_[1]);
    }
    void arm(Named &n, const char *name, int sec, int usec) {
        n.name = name;
        evloopTimeoutInit(&n.t, name, record, &n);
        evloopTimeoutRegister(&n.t, sec, usec);
    }
    // Advances the fake clock and runs one pass. An always-readable pipe is watched during the
    // pass so that poll() returns at once instead of sleeping until the next timer.
    void advance(int64_t us) {
        gNow += us;
        EvloopReady r;
        evloopReadReadyCreate(
            &r, "poke", poke_[0], [](void *) {}, nullptr);
        evloopReadyRegister(&r);
        evloopOnce();
        evloopReadyUnregister(&r);
    }
    int poke_[2];
};

TEST_F(EvloopTest, EqualExpiriesFireInArmingOrderAndRearmMoves) {
    Named a, b, c, d;
    arm(a, "a", 1, 0);
    arm(b, "b", 1, 0);
    arm(c, "c", 2, 0);
    arm(d, "d", 0, 500000);
    evloopTimeoutRegister(&a.t, 3, 0); // moves a behind c; c keeps its expiry
    int sec = -1, usec = -1;
    EXPECT_EQ(evloopTimeoutRemaining(&c.t, &sec, &usec), 0);
    EXPECT_EQ(sec, 2);
    EXPECT_EQ(usec, 0);
    advance(1000000);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"d", "b"}));
    advance(1000000);
    advance(1000000);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"d", "b", "c", "a"}));
    EXPECT_EQ(evloopTimeoutRemaining(&a.t, &sec, &usec), 1);
    EXPECT_EQ(sec, 0);
}

TEST_F(EvloopTest, UnregisterGivesDeltaToSuccessor) {
    Named a, b;
    arm(a, "a", 1, 0);
    arm(b, "b", 2, 0);
    evloopTimeoutUnregister(&a.t);
    evloopTimeoutUnregister(&a.t); // not registered: nothing happens
    int sec = 0, usec = 0;
    EXPECT_EQ(evloopTimeoutRemaining(&b.t, &sec, &usec), 0);
    EXPECT_EQ(sec, 2);
    advance(1999999);
    EXPECT_TRUE(gOrder.empty());
    advance(1);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"b"}));
}

TEST_F(EvloopTest, ClockJumpIsAbsorbed) {
    qwtest::LogCapture log("evloop=info");
    Named a;
    arm(a, "a", 10, 0);
    advance(3600LL * 1000000); // an hour forward
    EXPECT_TRUE(gOrder.empty());
    EXPECT_TRUE(log.contains("evloopOnce: bad elapsed time (3600000000 usec) ignored!"));
    advance(-7200LL * 1000000); // and back
    EXPECT_TRUE(gOrder.empty());
    advance(10 * 1000000);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"a"}));
}

TEST_F(EvloopTest, PollTimeoutRounding) {
    struct Case {
        int sec, usec;
        const char *expect;
    } cases[] = {
        {0, 2500, "using timeout == 3 msec"},
        {100, 0, "using timeout == 20000 msec"},
        {0, 999, "using timeout == 1 msec"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        qwtest::LogCapture log("evloop=dump");
        Named n;
        arm(n, "n", c.sec, c.usec);
        // A pipe that is already readable keeps poll() from sleeping.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], "x", 1), 1);
        EvloopReady r;
        evloopReadReadyCreate(
            &r, "pipe", p[0], [](void *) {}, nullptr);
        evloopReadyRegister(&r);
        evloopOnce();
        evloopReadyUnregister(&r);
        evloopTimeoutUnregister(&n.t);
        close(p[0]);
        close(p[1]);
        EXPECT_TRUE(log.contains(c.expect)) << log.text();
    }
    qwtest::LogCapture log("evloop=dump");
    advance(0); // nothing armed: the longest sleep
    EXPECT_TRUE(log.contains("evloopOnce: no timeout"));
    EXPECT_TRUE(log.contains("using timeout == 20000 msec"));
}

struct ZeroCtx {
    EvloopTimeout zero;
    std::vector<std::string> *order;
};

void zeroFired(void *ctx) {
    static_cast<ZeroCtx *>(ctx)->order->push_back("zero");
}
void armZero(void *ctx) {
    auto *z = static_cast<ZeroCtx *>(ctx);
    z->order->push_back("armer");
    evloopTimeoutInit(&z->zero, "zero", zeroFired, z);
    evloopTimeoutRegister(&z->zero, 0, 0);
}

TEST_F(EvloopTest, ZeroTimerFromTimerFiresSamePassFromHandlerNextPass) {
    ZeroCtx z{{}, &gOrder};
    EvloopTimeout armer;
    evloopTimeoutInit(&armer, "armer", armZero, &z);
    evloopTimeoutRegister(&armer, 0, 0);
    Named other;
    arm(other, "other", 0, 0);
    advance(0);
    // armer fired first, then "other" (already due), then the new zero timer in the same pass.
    EXPECT_EQ(gOrder, (std::vector<std::string>{"armer", "other", "zero"}));

    gOrder.clear();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EvloopReady r;
    evloopReadReadyCreate(&r, "sock", sv[0], armZero, &z);
    evloopReadyRegister(&r);
    evloopOnce();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"armer"}));
    evloopReadyUnregister(&r);
    advance(0);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"armer", "zero"}));
    close(sv[0]);
    close(sv[1]);
}

struct ReadyCtx {
    EvloopReady entry;
    int fd;
    std::string name;
    EvloopReady *victim;
};

void readyRecord(void *ctx) {
    auto *r = static_cast<ReadyCtx *>(ctx);
    gOrder.push_back(r->name);
    if (r->victim) {
        evloopReadyUnregister(r->victim);
    }
}

TEST_F(EvloopTest, ReadyHandlersRunInReverseAndMoveToTheBack) {
    int fds[4][2];
    ReadyCtx ctx[4];
    const char *names[] = {"idle", "a", "b", "c"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds[i]), 0);
        ctx[i].fd = fds[i][0];
        ctx[i].name = names[i];
        ctx[i].victim = nullptr;
        evloopReadReadyCreate(&ctx[i].entry, names[i], fds[i][0], readyRecord, &ctx[i]);
        evloopReadyRegister(&ctx[i].entry);
    }
    for (int i = 1; i < 4; ++i) {
        ASSERT_EQ(write(fds[i][1], "x", 1), 1);
    }
    evloopOnce();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"c", "b", "a"}));
    // Level triggered: still readable. The three moved behind "idle" in the order they ran
    // (c, b, a), so this pass finds them as c, b, a and runs them reversed.
    gOrder.clear();
    evloopOnce();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"a", "b", "c"}));

    // A handler that unregisters an entry before its turn keeps it from running this pass.
    gOrder.clear();
    ctx[3].victim = &ctx[1].entry;
    evloopOnce();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"c", "b"}));
    EXPECT_FALSE(evloopReadyIsRegistered(&ctx[1].entry));
    for (int i = 0; i < 4; ++i) {
        evloopReadyUnregister(&ctx[i].entry);
        close(fds[i][0]);
        close(fds[i][1]);
    }
}

TEST_F(EvloopTest, WriteReadinessAndRunAbort) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EvloopReady w;
    evloopWriteReadyCreate(
        &w, "writer", sv[0],
        [](void *ctx) {
            gOrder.push_back("writable");
            evloopReadyUnregister(static_cast<EvloopReady *>(ctx));
            evloopAbort();
        },
        &w);
    EXPECT_EQ(evloopReadyRegister(&w), 1);
    evloopRun();
    EXPECT_EQ(gOrder, (std::vector<std::string>{"writable"}));
    close(sv[0]);
    close(sv[1]);
}

// The list against a plain model (absolute expiry, arming order) over a long mixed run: equal
// expiries appended at the back, re-arms, removals of the last and of inner timers, due
// timers and remaining times.
TEST_F(EvloopTest, MixedRunMatchesAModelOfExpiryAndArmingOrder) {
    constexpr int kTimers = 24;
    Named n[kTimers];
    struct Model {
        bool armed;
        int64_t expiry;
        uint64_t seq;
    } model[kTimers] = {};
    uint64_t seq = 0;
    uint32_t rng = 12345;
    auto next = [&rng]() {
        rng = rng * 1103515245u + 12345u;
        return (rng >> 8) & 0xFFFF;
    };
    const int delays[] = {200000, 200000, 200000, 400000, 0, 150000, 1000000, 200001};
    for (int i = 0; i < kTimers; ++i) {
        n[i].name = std::string("t").append(std::to_string(i));
        evloopTimeoutInit(&n[i].t, n[i].name.c_str(), record, &n[i]);
    }
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        int i = static_cast<int>(next() % kTimers);
        uint32_t op = next() % 10;
        if (op < 6) {
            // Mostly the usual fixed delays; now and then any delay up to a second.
            int d = next() % 4 ? delays[next() % 8] : static_cast<int>(next() % 1000001);
            evloopTimeoutRegister(&n[i].t, d / 1000000, d % 1000000);
            model[i] = {true, gNow + d, seq++};
        } else if (op < 7) {
            evloopTimeoutUnregister(&n[i].t);
            model[i].armed = false;
        } else {
            gOrder.clear();
            advance(50000 * static_cast<int64_t>(next() % 5)); // steps that make expiries meet
            // A loop stopped by evloopAbort() (an earlier test) fires one timer per pass.
            size_t fired;
            do {
                fired = gOrder.size();
                advance(0);
            } while (gOrder.size() != fired);
            std::vector<int> due;
            for (int k = 0; k < kTimers; ++k) {
                if (model[k].armed && model[k].expiry <= gNow) {
                    due.push_back(k);
                }
            }
            std::sort(due.begin(), due.end(), [&](int a, int b) {
                return model[a].expiry != model[b].expiry ? model[a].expiry < model[b].expiry
                                                          : model[a].seq < model[b].seq;
            });
            std::vector<std::string> expect;
            for (int k : due) {
                expect.push_back(n[k].name);
                model[k].armed = false;
            }
            ASSERT_EQ(gOrder, expect);
        }
        int sec = -1, usec = -1;
        ASSERT_EQ(evloopTimeoutRemaining(&n[i].t, &sec, &usec), model[i].armed ? 0 : 1);
        if (model[i].armed) {
            ASSERT_EQ(sec * 1000000LL + usec, model[i].expiry - gNow);
        }
    }
    for (auto &t : n) {
        evloopTimeoutUnregister(&t.t);
    }
}

// Callbacks that arm timers while others are due, as the event dispatcher does (0 s for every
// event) under load: the fire order must match a model that always fires the armed timer
// with the smallest (expiry, arming order) among those due.
TEST_F(EvloopTest, TimersArmedWhileOthersAreDueKeepExpiryAndArmingOrder) {
    constexpr int kTimers = 40;
    struct Armer {
        EvloopTimeout t;
        std::string name;
        int index;
    };
    static Armer a[kTimers];
    struct Model {
        bool armed;
        int64_t expiry;
        uint64_t seq;
    };
    static Model model[kTimers];
    static uint64_t seq;
    static uint32_t rng;
    static bool inModel; // the model run arms its own table only
    static std::vector<std::string> modelOrder;
    auto rand = []() {
        rng = rng * 1103515245u + 12345u;
        return (rng >> 8) & 0xFFFF;
    };
    static uint32_t (*draw)() = +rand;
    static auto arming = [](int from) {
        // Arms up to two timers: mostly now, sometimes a little later.
        const int delays[] = {0, 0, 0, 30000, 120000};
        int n = static_cast<int>(draw() % 3);
        for (int k = 0; k < n; ++k) {
            int j = static_cast<int>(draw() % kTimers);
            int d = delays[draw() % 5];
            if (j == from && d == 0) {
                continue; // a timer re-arming itself for now would run without end
            }
            if (inModel) {
                model[j] = {true, gNow + d, seq++};
            } else {
                evloopTimeoutRegister(&a[j].t, 0, d);
            }
        }
    };
    seq = 0;
    rng = 777;
    for (int i = 0; i < kTimers; ++i) {
        a[i].name = std::string("a").append(std::to_string(i));
        a[i].index = i;
        evloopTimeoutInit(
            &a[i].t, a[i].name.c_str(),
            [](void *ctx) {
                auto *x = static_cast<Armer *>(ctx);
                gOrder.push_back(x->name);
                arming(x->index);
            },
            &a[i]);
    }
    // Identical starting lists on both sides, then the same random choices in fire order.
    uint32_t startRng = 4242;
    rng = startRng;
    for (int i = 0; i < kTimers; ++i) {
        int d = static_cast<int>(draw() % 5) * 100000;
        evloopTimeoutRegister(&a[i].t, 0, d);
        model[i] = {true, gNow + d, seq++};
    }
    size_t total = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        uint32_t roundRng = rng;
        gOrder.clear();
        gNow += 150000;
        size_t fired;
        do {
            fired = gOrder.size();
            advance(0);
        } while (gOrder.size() != fired);
        // The model, from the same generator state.
        rng = roundRng;
        inModel = true;
        modelOrder.clear();
        for (;;) {
            int best = -1;
            for (int i = 0; i < kTimers; ++i) {
                if (model[i].armed && model[i].expiry <= gNow &&
                    (best < 0 || model[i].expiry < model[best].expiry ||
                     (model[i].expiry == model[best].expiry && model[i].seq < model[best].seq))) {
                    best = i;
                }
            }
            if (best < 0) {
                break;
            }
            model[best].armed = false;
            modelOrder.push_back(a[best].name);
            arming(best);
        }
        inModel = false;
        ASSERT_EQ(gOrder, modelOrder);
        total += gOrder.size();
        if (gOrder.empty()) { // every chain ended: arm a few again
            for (int i = 0; i < kTimers; i += 7) {
                int d = static_cast<int>(draw() % 3) * 100000;
                evloopTimeoutRegister(&a[i].t, 0, d);
                model[i] = {true, gNow + d, seq++};
            }
        }
    }
    EXPECT_GT(total, 200u);
    for (auto &x : a) {
        evloopTimeoutUnregister(&x.t);
    }
}

} // namespace

/*
 * Registers event tables and listeners, raises events, and then runs the event loop or calls the
 * dispatcher directly to see what was delivered and in which order. Raising only queues a copy of
 * the data, so the checks for delivery come after a loop pass or an mdEventDispatch call.
 * Listeners leave their trace in two global vectors, which the fixture clears along with the
 * module state before each of its tests. The final test runs without the fixture, because every
 * case in it ends a child process.
 */
#include "core/evloop.h"
#include "core/module.h"
#include "tests/support/testsupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Payload raised with its sizeof as the length. It must stay trivially copyable, with the text
// held inline, because the event takes it over as plain bytes.
struct Rec {
    int value;
    char text[12];
};

// Delivery trace in call order: a listener's letter, then the value, so "A7" is listenerA seeing
// value 7.
std::vector<std::string> gSeen;
// Kept only to compare addresses. Nothing here reads through these pointers once the listener has
// returned.
std::vector<const Event *> gEvents;

void listenerA(Event *ev) {
    // Data is null for an event raised without data. The value is then traced as -1.
    const Rec *r = static_cast<const Rec *>(ev->Data);
    gSeen.push_back(std::string("A").append(std::to_string(r ? r->value : -1)));
    gEvents.push_back(ev);
}
void listenerB(Event *ev) {
    const Rec *r = static_cast<const Rec *>(ev->Data);
    gSeen.push_back(
        std::string("B").append(std::to_string(r ? r->value : -1)).append(r ? r->text : ""));
    gEvents.push_back(ev);
}
void counter(Event *) {
    gSeen.push_back("n");
}

class ModuleTest : public testing::Test {
  protected:
    void SetUp() override {
        gSeen.clear();
        gEvents.clear();
        // The reset has to come before the tables are registered: registering a table again keeps
        // its listeners, so those of an earlier test could otherwise stay in place.
        mdTestReset();
        mdEventTableRegister(mdModuleID_GwBridge, gwBridgeEvent_Num);
        mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
        mdEventTableRegister(mdModuleID_AppSrv, appSrvEvent_Num);
    }
    void TearDown() override { mdTestReset(); }
    // One loop pass with a readable pipe so that poll() never sleeps.
    void pass() {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], "x", 1), 1);
        EvloopReady r;
        // The callback leaves the byte unread. It only has to make the descriptor ready, and both
        // pipe ends are closed below.
        evloopReadReadyCreate(
            &r, "poke", p[0], [](void *) {}, nullptr);
        evloopReadyRegister(&r);
        evloopOnce();
        // The entry is a local of this function, so the loop must let go of it before pass()
        // returns.
        evloopReadyUnregister(&r);
        close(p[0]);
        close(p[1]);
    }
};

TEST_F(ModuleTest, ListenersInOrderWithOneCopiedEvent) {
    mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_AppUplink, listenerA);
    mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_AppUplink, listenerB);
    Rec r{7, "abc"};
    ASSERT_EQ(mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_AppUplink, &r,
                            sizeof r),
              0);
    r.value = 99; // the raiser's change after raising is not seen
    std::strcpy(r.text, "zzz");
    EXPECT_TRUE(gSeen.empty()); // raising never calls a listener directly
    pass();
    EXPECT_EQ(gSeen, (std::vector<std::string>{"A7", "B7abc"}));
    ASSERT_EQ(gEvents.size(), 2u);
    // Both listeners were handed the same event object, not a copy each.
    EXPECT_EQ(gEvents[0], gEvents[1]);
    EXPECT_EQ(mdQueueLength(mdEventPriority_Normal), 0);
}

TEST_F(ModuleTest, NoListenerOrBadIdRefusedWithoutArmingTheTimer) {
    // Three refusals: a registered table without a listener for event 0, event number 5 in that
    // same table, and a module number that SetUp gives no table.
    EXPECT_EQ(mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, 0, nullptr, 0), -1);
    EXPECT_EQ(mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, 5, nullptr, 0), -1);
    EXPECT_EQ(mdCreateEvent(5, mdEventPriority_Normal, 0, nullptr, 0), -1); // no table
    EXPECT_EQ(mdQueueLength(mdEventPriority_Normal), 0);
    // Null data or zero length: the event carries no data.
    mdListenTableRegister(mdModuleID_AppSrv, appSrvEvent_Downlink, listenerA);
    EXPECT_EQ(
        mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, appSrvEvent_Downlink, nullptr, 10),
        0);
    pass();
    EXPECT_EQ(gSeen, (std::vector<std::string>{"A-1"}));
}

TEST_F(ModuleTest, TenEventsFromOneHandlerAllDeliveredBeforeNextPoll) {
    mdListenTableRegister(mdModuleID_GwBridge, gwBridgeEvent_UplinkRcv, listenerA);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EvloopReady r;
    evloopReadReadyCreate(
        &r, "raiser", sv[0],
        [](void *ctx) {
            for (int i = 0; i < 10; ++i) {
                // The record lives for one iteration only, so delivery in a later pass relies on
                // the copy made at raising. Its value i lets the order be checked as A0 to A9.
                Rec rec{i, ""};
                mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal, gwBridgeEvent_UplinkRcv,
                              &rec, sizeof rec);
            }
            // The byte in the socket is never read, so the descriptor stays readable. Without
            // unregistering itself, the handler would raise ten more events in the next pass.
            evloopReadyUnregister(static_cast<EvloopReady *>(ctx));
        },
        &r);
    evloopReadyRegister(&r);
    evloopOnce(); // the handler raises
    EXPECT_TRUE(gSeen.empty());
    pass(); // the timers of the next pass drain all ten
    ASSERT_EQ(gSeen.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(gSeen[i], "A" + std::to_string(i));
    }
    close(sv[0]);
    close(sv[1]);
}

TEST_F(ModuleTest, FairnessDrainRuleAndPriorities) {
    mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_AppUplink, counter);
    for (int i = 0; i < 600; ++i) {
        mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_AppUplink, nullptr, 0);
    }
    // With 600 waiting, one call delivers a batch of 100 and leaves 500. The next call starts
    // below 512 and delivers a single event, which makes 101 in total and leaves 499.
    EXPECT_EQ(mdEventDispatch(), 1);
    EXPECT_EQ(gSeen.size(), 100u);
    EXPECT_EQ(mdQueueLength(mdEventPriority_Normal), 500);
    EXPECT_EQ(mdEventDispatch(), 1);
    EXPECT_EQ(gSeen.size(), 101u);

    // A waiting high-priority event is served first; normal is skipped below 512.
    gSeen.clear();
    mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_High, nwkSrvEvent_AppUplink, nullptr, 0);
    EXPECT_EQ(mdEventDispatch(), 1);
    EXPECT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(mdQueueLength(mdEventPriority_High), 0);
    EXPECT_EQ(mdQueueLength(mdEventPriority_Normal), 499);
    // One loop pass empties the remaining 499, although a direct dispatch call at this level
    // delivers only one.
    pass();
    EXPECT_EQ(mdQueueLength(mdEventPriority_Normal), 0);
}

TEST_F(ModuleTest, TableRegisteredTwiceKeepsListeners) {
    mdListenTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Downlink, listenerA);
    qwtest::LogCapture log;
    // A second registration reports success and logs a message. The listener added before it must
    // still receive the event raised below.
    EXPECT_EQ(mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num), 0);
    EXPECT_TRUE(log.contains("mdEventTableRegister: Event table is already registered."));
    Rec r{3, ""};
    EXPECT_EQ(mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_Downlink, &r,
                            sizeof r),
              0);
    pass();
    EXPECT_EQ(gSeen, (std::vector<std::string>{"A3"}));
}

TEST_F(ModuleTest, ListenInitCallbacksRunInModuleOrder) {
    // Static, because the callbacks are lambdas without captures and so cannot refer to a local
    // variable.
    static std::vector<int> order;
    // Module 4 is registered before module 1, so the expected {1, 4} shows that the run follows
    // module numbers and not the order of registration.
    mdListenInitCBRegister(4, [] { order.push_back(4); });
    mdListenInitCBRegister(1, [] { order.push_back(1); });
    mdListenInitRun();
    EXPECT_EQ(order, (std::vector<int>{1, 4}));
}

TEST(ModuleAssert, ProgrammingErrorsExitWithTheAssertionLine) {
    // Each statement runs in a child process that must exit with code 1, and the pattern is
    // matched against its stderr. The parent's module state stays as it was.
    EXPECT_EXIT(mdEventTableRegister(6, 1), testing::ExitedWithCode(1),
                "module.c:[0-9]+: Assertion error in function 'mdEventTableRegister' for "
                "condition .*Invalid parameters: ModuleID 6, EventNum 1");
    EXPECT_EXIT(mdEventTableRegister(1, 257), testing::ExitedWithCode(1), "EventNum 257");
    EXPECT_EXIT(mdEventTableRegister(1, 0), testing::ExitedWithCode(1), "EventNum 0");
    EXPECT_EXIT(mdListenTableRegister(1, 0, nullptr), testing::ExitedWithCode(1),
                "Invalid parameters: ModuleID 1, EventCB");
    // Needs module 2 to have no table. That holds because this test skips the fixture's SetUp, and
    // the fixture's TearDown resets the module state.
    EXPECT_EXIT(mdListenTableRegister(2, 0, counter), testing::ExitedWithCode(1),
                "Event table is not registered yet!");
    EXPECT_EXIT(mdCreateEvent(1, 2, 0, nullptr, 0), testing::ExitedWithCode(1),
                "Invalid parameters: Priority 2, ModuleID 1");
    EXPECT_EXIT(mdListenInitCBRegister(9, nullptr), testing::ExitedWithCode(1),
                "Invalid parameters: ModuleID 9, CB");
}

} // namespace

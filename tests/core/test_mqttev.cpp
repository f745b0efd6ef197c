// MQTT adapter against a real mosquitto broker on a loopback port.
#include "core/mqttev.h"

#include "tests/support/broker.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using qwtest::LogCapture;
using qwtest::runLoopUntil;

namespace {

using qwtest::Broker;

// The owner's side, as a gateway bridge or application server would set it up.
struct Owner {
    // Its address is the user pointer given to mosquitto_new, so it is what the callbacks receive
    // as obj. The Owner must not move while the client exists.
    MqttEvClient c;
    std::string subscribe; // subscribed from the connect callback when set
    // Counts accepted connections over the Owner's whole life, so a value of 2 means one
    // successful reconnect.
    int accepted = 0;
    int refused = 0;
    int subacks = 0;
    std::vector<std::string> messages;
};
// Owns the Owner objects through raw pointers. TearDown closes and deletes them.
std::vector<Owner *> g_owners;

// Finds the Owner by comparing client addresses. The callbacks use the result without a null
// check, so an Owner has to be in the list before its client can call back.
Owner *ownerOf(void *obj) {
    for (Owner *o : g_owners) {
        if (&o->c == obj) {
            return o;
        }
    }
    return nullptr;
}

void ownerConnect(mosquitto *, void *obj, int rc) {
    Owner *o = ownerOf(obj);
    // A result code of 0 is the broker's acceptance. Any other code counts as a refusal.
    rc == 0 ? o->accepted++ : o->refused++;
    // The adapter learns the result before the subscription goes out through it. This callback
    // runs for each connection, so a reconnect subscribes again, which the clean session requested
    // in newOwner makes necessary.
    mqttEvConnectedCB(&o->c, rc == 0);
    if (rc == 0 && !o->subscribe.empty()) {
        mqttEvSubscribe(&o->c, nullptr, o->subscribe.c_str(), 1);
    }
}

void ownerSubscribed(mosquitto *, void *obj, int, int, const int *) {
    ownerOf(obj)->subacks++;
}

void ownerMessage(mosquitto *, void *obj, const mosquitto_message *m) {
    // Copied by length, since an MQTT payload has no terminator and libmosquitto frees the message
    // after the callback returns.
    ownerOf(obj)->messages.emplace_back(static_cast<const char *>(m->payload),
                                        static_cast<size_t>(m->payloadlen));
}

class MqttEvTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = qwtest::freeTcpPort(); }
    void TearDown() override {
        for (Owner *o : g_owners) {
            // The client has to be closed before the delete, because its loop entries and timers
            // are members of the Owner and would otherwise be freed while still registered.
            mqttEvClientClose(&o->c);
            delete o;
        }
        g_owners.clear();
    }
    Owner *newOwner(const char *name, const std::string &subscribe = "") {
        auto *o = new Owner;
        // Added to the list before the mosquitto client is created, so ownerOf can find it from
        // the first callback on.
        g_owners.push_back(o);
        o->subscribe = subscribe;
        mqttEvClientInit(&o->c, name);
        // The second argument asks for a clean session: the broker keeps no subscriptions for this
        // client between connections.
        o->c.client.reset(mosquitto_new(name, true, &o->c));
        mosquitto_log_callback_set(o->c.client.get(), mqttEvLogCB);
        mosquitto_connect_callback_set(o->c.client.get(), ownerConnect);
        mosquitto_message_callback_set(o->c.client.get(), ownerMessage);
        mosquitto_subscribe_callback_set(o->c.client.get(), ownerSubscribed);
        return o;
    }
    int port_ = 0;
};

TEST_F(MqttEvTest, PublishRefusedUntilAcceptedThenRoundTrip) {
    LogCapture log("mqttEv=dump");
    Broker broker(port_);
    ASSERT_TRUE(broker.start());
    Owner *o = newOwner("[Test Client]", "up/#");
    char addr[32];
    // Returns 1 while there is no connection to take an address from. The same call returns 0 once
    // connected.
    EXPECT_EQ(1, mqttEvLocalAddrGet(&o->c, addr, sizeof addr));

    ASSERT_EQ(0, mqttEvConnectStart(&o->c, "127.0.0.1", port_, 30));
    EXPECT_TRUE(log.contains("Register mosquitto event [Test Client]"));
    // The start has returned 0, but the loop has not yet run to handle the broker's answer. The
    // refused text must not turn up later either: the messages are compared with exactly {"late"}.
    EXPECT_EQ(-1, mqttEvPublish(&o->c, nullptr, "up/early", 5, "early", 0, false));

    ASSERT_TRUE(runLoopUntil([&] { return o->c.connected == 1; }, 3000));
    EXPECT_EQ(0, mqttEvLocalAddrGet(&o->c, addr, sizeof addr));
    EXPECT_STREQ("127.0.0.1", addr);
    EXPECT_TRUE(log.contains("subscribe up/# - QOS 1"));
    // The SUBACK must be in before the publication is routed back to us.
    ASSERT_TRUE(runLoopUntil([&] { return o->subacks == 1; }, 3000));
    // The topic matches the client's own "up/#" subscription, so the broker sends the message back
    // to its publisher.
    EXPECT_EQ(0, mqttEvPublish(&o->c, nullptr, "up/late", 4, "late", 1, false));
    ASSERT_TRUE(runLoopUntil([&] { return !o->messages.empty(); }, 3000));
    EXPECT_EQ(std::vector<std::string>{"late"}, o->messages);
    // Idle: the write watch is gone, housekeeping keeps running.
    ASSERT_TRUE(runLoopUntil([&] { return !evloopReadyIsRegistered(&o->c.writeEntry); }, 1000));
    // Only the write watch may go when idle. The read watch is needed for incoming messages, and
    // loop_misc takes care of the MQTT keep-alive.
    EXPECT_TRUE(evloopReadyIsRegistered(&o->c.readEntry));
    EXPECT_TRUE(evloopTimeoutIsRegistered(&o->c.loopMiscTimer));
    EXPECT_TRUE(runLoopUntil([&] { return log.contains("loop_misc"); }, 1500));
}

// A host name goes to the resolver in the background first; the connection starts once it
// has resolved.
TEST_F(MqttEvTest, BrokerGivenByNameConnectsAfterBackgroundLookUp) {
    LogCapture log("mqttEv=debug");
    Broker broker(port_);
    ASSERT_TRUE(broker.start());
    Owner *o = newOwner("by-name", "up/#");
    ASSERT_EQ(0, mqttEvConnectStart(&o->c, "localhost", port_, 30));
    // A return of 0 here means only that the look-up is under way. Until it ends the lookup
    // pointer is set and no socket is being watched.
    EXPECT_NE(nullptr, o->c.lookup);
    EXPECT_FALSE(evloopReadyIsRegistered(&o->c.readEntry));
    ASSERT_TRUE(runLoopUntil([&] { return o->subacks == 1; }, 3000)) << log.text();
    EXPECT_TRUE(log.contains("[by-name] localhost resolved"));
    // Cleared once the name has resolved, so a non-null pointer marks a look-up still in progress.
    EXPECT_EQ(nullptr, o->c.lookup);
    EXPECT_EQ(0, mqttEvPublish(&o->c, nullptr, "up/x", 1, "x", 1, false));
    ASSERT_TRUE(runLoopUntil([&] { return !o->messages.empty(); }, 3000));
}

TEST_F(MqttEvTest, BrokerAbsentAtStartConnectsAfterRetries) {
    LogCapture log("mqttEv=info");
    Broker broker(port_);
    // The broker object exists but has not been started, so nothing listens on the port and the
    // first attempt fails.
    Owner *o = newOwner("late-broker");
    // A failed first attempt still returns 0, because the client carries on by itself through the
    // reconnect timer.
    ASSERT_EQ(0, mqttEvConnectStart(&o->c, "127.0.0.1", port_, 30));
    EXPECT_TRUE(log.contains("mqttEvConnectStart: [late-broker] Unable to connect"));
    EXPECT_FALSE(evloopReadyIsRegistered(&o->c.readEntry));
    int sec = 0, usec = 0;
    ASSERT_EQ(0, evloopTimeoutRemaining(&o->c.reconnectTimer, &sec, &usec));
    // The first retry is due after 3 seconds. The lower bound of 2 seconds tells this delay apart
    // from the one-second interval checked further down.
    EXPECT_TRUE(sec * 1000000 + usec > 2000000 && sec * 1000000 + usec <= 3000000);

    // The first retry fails as well and is followed by one every second.
    ASSERT_TRUE(runLoopUntil([&] { return log.contains("Cannot connect ..."); }, 4000));
    EXPECT_TRUE(log.contains("mqttEvReconnect: late-broker Reconnected ERR - ["));
    ASSERT_EQ(0, evloopTimeoutRemaining(&o->c.reconnectTimer, &sec, &usec));
    EXPECT_TRUE(sec * 1000000 + usec > 0 && sec * 1000000 + usec <= 1000000);

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(runLoopUntil([&] { return o->c.connected == 1; }, 4000));
    EXPECT_FALSE(evloopTimeoutIsRegistered(&o->c.reconnectTimer));
    EXPECT_TRUE(evloopReadyIsRegistered(&o->c.readEntry));
}

TEST_F(MqttEvTest, BrokerKilledAndRestarted) {
    LogCapture log("mqttEv=info");
    auto broker = std::make_unique<Broker>(port_);
    ASSERT_TRUE(broker->start());
    Owner *o = newOwner("survivor", "dn/#");
    ASSERT_EQ(0, mqttEvConnectStart(&o->c, "127.0.0.1", port_, 30));
    ASSERT_TRUE(runLoopUntil([&] { return o->subacks == 1; }, 3000));

    // SIGKILL gives the broker no chance to say goodbye over MQTT, so the client has to notice the
    // loss from the socket.
    broker->stop(SIGKILL);
    ASSERT_TRUE(runLoopUntil([&] { return o->c.connected == 0; }, 3000));
    EXPECT_TRUE(log.contains("mqttEvDisconnectCB : MqttClient survivor Disconnected : ["));
    // Both watches and the housekeeping timer belong to the lost connection and have to go with
    // it. The reconnect timer alone takes over.
    EXPECT_FALSE(evloopReadyIsRegistered(&o->c.readEntry));
    EXPECT_FALSE(evloopReadyIsRegistered(&o->c.writeEntry));
    EXPECT_FALSE(evloopTimeoutIsRegistered(&o->c.loopMiscTimer));
    EXPECT_TRUE(evloopTimeoutIsRegistered(&o->c.reconnectTimer));
    // Publishing while disconnected is refused, not stored for later. Otherwise "lost" could reach
    // the new broker.
    EXPECT_EQ(-1, mqttEvPublish(&o->c, nullptr, "dn/lost", 4, "lost", 0, false));

    // The assignment builds the new Broker before it destroys the old one, so start() comes only
    // after it.
    broker = std::make_unique<Broker>(port_);
    ASSERT_TRUE(broker->start());
    // The count includes the first connection, so 2 stands for the reconnect.
    ASSERT_TRUE(runLoopUntil([&] { return o->accepted == 2; }, 5000));
    // The new broker knows nothing of us: only the owner's renewed subscription brings this back.
    ASSERT_TRUE(runLoopUntil([&] { return o->subacks == 2; }, 3000)) << log.text();
    EXPECT_EQ(0, mqttEvPublish(&o->c, nullptr, "dn/again", 5, "again", 1, false));
    ASSERT_TRUE(runLoopUntil([&] { return !o->messages.empty(); }, 3000));
    EXPECT_EQ("again", o->messages.back());
}

TEST_F(MqttEvTest, OneMegabytePublishLeavesInSeveralWriteSteps) {
    LogCapture log("mqttEv=dump");
    Broker broker(port_);
    ASSERT_TRUE(broker.start());
    Owner *rx = newOwner("rx", "big/#");
    Owner *tx = newOwner("tx");
    ASSERT_EQ(0, mqttEvConnectStart(&rx->c, "127.0.0.1", port_, 30));
    ASSERT_EQ(0, mqttEvConnectStart(&tx->c, "127.0.0.1", port_, 30));
    ASSERT_TRUE(runLoopUntil([&] { return rx->c.connected && tx->c.connected; }, 3000));
    ASSERT_TRUE(runLoopUntil([&] { return rx->subacks == 1; }, 3000));
    // A small fixed send buffer makes sure the message cannot leave in one write.
    int sndbuf = 16384;
    // Set only after the connection is up, since before that mosquitto has no socket to return.
    // The 1 MiB payload is 64 times the 16384 bytes asked for.
    setsockopt(mosquitto_socket(tx->c.client.get()), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::string payload(1 << 20, '\0');
    for (size_t i = 0; i < payload.size(); i++) {
        // Repeats the alphabet, so index 26 is 'a' again. A lost or misplaced piece would, in
        // nearly all cases, break the pattern.
        payload[i] = static_cast<char>('a' + i % 26);
    }
    // Drops the write steps of the connection phase, so that those counted below belong to the
    // large message.
    log.clear();
    ASSERT_EQ(0, mqttEvPublish(&tx->c, nullptr, "big/one", static_cast<int>(payload.size()),
                               payload.data(), 1, false));
    // Part of the message is still unsent when the publish call returns, so the loop must already
    // be watching for the socket to become writable.
    EXPECT_TRUE(evloopReadyIsRegistered(&tx->c.writeEntry));
    ASSERT_TRUE(runLoopUntil([&] { return !rx->messages.empty(); }, 5000));
    // Compared as a bool, so a failure does not print two texts of a megabyte each.
    EXPECT_TRUE(rx->messages[0] == payload);
    // An idle socket is nearly always writable, so a watch left in place would wake the loop again
    // and again.
    ASSERT_TRUE(runLoopUntil([&] { return !evloopReadyIsRegistered(&tx->c.writeEntry); }, 1000));
    std::string text = log.text();
    size_t steps = 0;
    // Counts the log entries by searching on from one past the previous hit.
    for (size_t p = text.find("mosquitto [tx] write ready"); p != std::string::npos;
         p = text.find("mosquitto [tx] write ready", p + 1)) {
        steps++;
    }
    EXPECT_GE(steps, 2u);
}

TEST_F(MqttEvTest, RefusedConnectionRetriesEverySecond) {
    LogCapture log("mqttEv=info");
    Broker broker(port_, false); // no anonymous clients and no password file: all refused
    ASSERT_TRUE(broker.start());
    Owner *o = newOwner("refused");
    ASSERT_EQ(0, mqttEvConnectStart(&o->c, "127.0.0.1", port_, 30));
    // A second refusal can only come from a retry, so the count shows that a refusal does not end
    // the attempts.
    ASSERT_TRUE(runLoopUntil([&] { return o->refused >= 2; }, 4000));
    EXPECT_EQ(0, o->accepted);
    EXPECT_EQ(0, o->c.connected);
    EXPECT_EQ(-1, mqttEvPublish(&o->c, nullptr, "x", 1, "x", 0, false));
}

TEST_F(MqttEvTest, SilentBrokerIsAbandonedAfterKeepAlive) {
    LogCapture log("mqttEv=info");
    // Accepts TCP (the kernel's backlog) but never answers CONNECT.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    // There is no accept() anywhere: the kernel completes the TCP handshake for connections in the
    // backlog, so the client gets a connection but no MQTT answer.
    ASSERT_EQ(0, listen(lfd, 4));
    Owner *o = newOwner("silent");
    // The keep-alive is 5 seconds, and the 8-second wait below leaves room for it to run out.
    ASSERT_EQ(0, mqttEvConnectStart(&o->c, "127.0.0.1", port_, 5));
    ASSERT_TRUE(runLoopUntil([&] { return log.contains("Disconnected"); }, 8000));
    EXPECT_EQ(0, o->c.connected);
    // Giving up on the silent connection leads back to the retry timer, just as a lost connection
    // does.
    EXPECT_TRUE(evloopTimeoutIsRegistered(&o->c.reconnectTimer));
    close(lfd);
}

} // namespace

// The control socket of the running daemon over TCP: command frames, framing of requests,
// connection cap and idle time, and batch provisioning (refusals leave UCI and the server as
// they were; what is provisioned runs after a restart from the generator's document).
#include "core/base64.h"
#include "core/internal.h"
#include "config/config.h"
#include "platform/uci/uci.h"

#include "tests/control/ctlclient.h"
#include "tests/lorawan/lwdevice.h"
#include "tests/support/broker.h"
#include "tests/support/forwarder.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ctltest::frame;
using ctltest::FrameFields;
using qwtest::nowMs;

constexpr uint64_t kAbpDevice = 0x0004A30B001C0600ULL;  // app 2, 26011F2A
constexpr uint64_t kOtaaDevice = 0x0004A30B001C0530ULL; // app 1, not joined
constexpr uint64_t kGateway = 0xAA555A0000000101ULL;
constexpr const char *kAppKey1 = "2B96DC16D895EAC5D16AA9E46EF442DD"; // application 1's key

// Releases the parsed reply when it goes out of scope. Pointers from get belong to the reply: one
// taken from a temporary, as in cmd(3, dev).get("data"), is good only to the end of that
// statement. The struct holds a single reference, so a copy would release it twice; ask and cmd
// hand it out as a returned temporary, which is not copied.
struct JsonOwner {
    json_object *o;
    explicit JsonOwner(json_object *p) : o(p) {}
    ~JsonOwner() { json_object_put(o); }
    // Walks one key per dot: "data.stat.uplink" looks up data, then stat, then uplink. A missing
    // key, a value on the way that is not an object, or a null reply gives null. Array elements
    // can't be reached this way.
    json_object *get(const char *path) const { // "a.b.c"
        json_object *cur = o;
        std::string p = path;
        size_t start = 0;
        while (cur && start <= p.size()) {
            size_t dot = p.find('.', start);
            std::string k =
                p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            json_object *next = nullptr;
            if (!json_object_object_get_ex(cur, k.c_str(), &next)) {
                return nullptr;
            }
            cur = next;
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        return cur;
    }
    // -999 stands for a missing field, so a reply without "status" can't pass for status 0.
    int64_t num(const char *path) const {
        json_object *v = get(path);
        return v ? json_object_get_int64(v) : -999;
    }
    std::string str(const char *path) const {
        json_object *v = get(path);
        return v ? json_object_get_string(v) : "<none>";
    }
};

// Runs the real daemon in a child process on its own files and ports. A test calls writeDocument,
// then start, and talks to port_ through ask and cmd; TearDown kills a daemon that is still
// running. UCI changes the daemon should start with come before writeDocument, which derives
// doc.json from them, and doc.json must exist before start hands it over.
class ControlDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(tmp_.file("uci").c_str(), 0755);
        mkdir(tmp_.file("work").c_str(), 0755);
        for (const char *pkg : {"quenwick", "lora_pkt_fwd"}) {
            // Provisioning rewrites the UCI package, so each test works on a copy of the examples.
            ASSERT_TRUE(qwtest::writeFile(
                tmp_.file("uci/") + pkg,
                qwtest::readFile(std::string(QW_SOURCE_DIR) + "/examples/uci/" + pkg)));
        }
        udpPort_ = qwtest::freeUdpPort();
        brokerPort_ = qwtest::freeTcpPort();
    }
    void TearDown() override {
        // pid_ is -1 when no daemon runs. The check matters: kill with -1 would signal every
        // process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The generator's document from the test's UCI packages, moved to the test's ports.
    void writeDocument(const std::string &extraApp = "") {
        // uciConfigToJson runs inside the test process and reads the directory set here, so the
        // setting is taken back at once, before a failed check can leave the function.
        qwUciConfDirSet(tmp_.file("uci").c_str());
        json_object *doc = uciConfigToJson();
        qwUciConfDirSet(nullptr);
        ASSERT_NE(nullptr, doc);
        json_object *gw = nullptr, *q = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(doc, "gwbridge", &gw));
        ASSERT_TRUE(json_object_object_get_ex(doc, "quenwick", &q));
        // json-c replaces the value of a key that is already there. Both sections must get the
        // same broker port, the one on which a test's broker listens.
        json_object_object_add(gw, "udp_port",
                               json_object_new_string(std::to_string(udpPort_).c_str()));
        json_object_object_add(gw, "udp_bind_ip", json_object_new_string("127.0.0.1"));
        std::string bp = std::to_string(brokerPort_);
        json_object_object_add(gw, "broker_port", json_object_new_string(bp.c_str()));
        json_object_object_add(q, "broker_port", json_object_new_string(bp.c_str()));
        if (!extraApp.empty()) {
            json_object *apps = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(q, "application", &apps));
            // The array takes over the parsed object, which is then released together with doc.
            json_object_array_add(apps, json_tokener_parse(extraApp.c_str()));
        }
        ASSERT_TRUE(qwtest::writeFile(tmp_.file("doc.json"), json_object_to_json_string(doc)));
        // The text written above belongs to doc, so the release has to come after the write.
        json_object_put(doc);
    }
    // Starts the daemon in server mode with the control socket on any free port; returns it.
    void start(const std::vector<std::string> &env = {}, bool waitListen = true) {
        // The log grows over restarts. Only what follows this size is searched, or a second start
        // would find the first run's "listening" line and return its old port. The file must not
        // shrink in between, since substr throws beyond the end.
        logBefore_ = qwtest::readFile(tmp_.file("log")).size();
        pid_ = fork();
        if (pid_ == 0) {
            qwtest::execDaemonIn(tmp_, {OSTRAND_BIN, tmp_.file("doc.json"), "all=dump", env,
                                        /*appendStderr=*/true});
        }
        // A daemon that is meant to fail never prints the line, so waiting for it would run into
        // FAIL below.
        if (!waitListen) {
            return;
        }
        const std::string needle = "listening on 127.0.0.1:";
        int64_t until = nowMs() + 10000;
        while (nowMs() < until) {
            std::string log = qwtest::readFile(tmp_.file("log")).substr(logBefore_);
            size_t at = log.find(needle);
            // The line may be read half written. Without the check for its newline, port 41234
            // could be taken as 412.
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                port_ = std::atoi(log.c_str() + at + needle.size());
                return;
            }
            usleep(10000);
        }
        FAIL() << "the control socket did not open\n" << qwtest::readFile(tmp_.file("stderr"));
    }
    // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. It blocks until the
    // daemon has ended, so a restart does not overlap with the old process.
    int stop() {
        kill(pid_, SIGTERM);
        int status = -1;
        waitpid(pid_, &status, 0);
        // Already reaped: TearDown must leave this number alone, as the system may give it to
        // another process.
        pid_ = -1;
        return status;
    }
    std::string uci() const { return qwtest::readFile(tmp_.file("uci/quenwick")); }
    // Holds the output of all runs in this test, not just the current one.
    std::string log() const { return qwtest::readFile(tmp_.file("log")); }
    // Opens a new connection for each request. A failed connection, or an answer that is no JSON
    // object, leaves o null, and num then gives -999.
    JsonOwner ask(const std::string &request) {
        return JsonOwner(ctltest::parse(ctltest::exchange(port_, request)));
    }
    JsonOwner cmd(uint32_t code, uint64_t eui, uint32_t id = 77) {
        FrameFields f;
        f.id = id;
        f.cmd = code;
        f.eui = eui;
        return ask(frame(f));
    }
    // Takes the members of "data" without their braces: "count":1 becomes
    // {"id":"NsBatchAddDevice","data":{"count":1}} and a newline.
    static std::string batch(const std::string &data) {
        return R"({"id":"NsBatchAddDevice","data":{)" + data + "}}\n";
    }

    qwtest::TempDir tmp_;
    int udpPort_ = 0;
    int brokerPort_ = 0;
    // Known only after start has read it from the log; a restart may change it.
    int port_ = 0;
    pid_t pid_ = -1;
    size_t logBefore_ = 0;
};

// Every command's reply shape, unknown devices and commands ("status" 0), and the downlink
// refusals ("status" 1).
TEST_F(ControlDaemon, CommandFramesAnswerInTheirShape) {
    writeDocument();
    start();
    {
        // The ID has its top bit set: it must come back as 3735928559, not as a negative number.
        JsonOwner r = cmd(0, kAbpDevice, 0xDEADBEEF);
        ASSERT_NE(nullptr, r.o);
        // The lists are compared in order too, which works because json-c keeps keys in the order
        // they were added.
        EXPECT_EQ((std::vector<std::string>{"id", "data", "status"}), ctltest::keys(r.o));
        EXPECT_EQ(0xDEADBEEF, r.num("id"));
        EXPECT_EQ((std::vector<std::string>{"dev_addr", "fcnt_up", "fcnt_down", "last_seen",
                                            "apps_key", "nwks_key", "session", "stat"}),
                  ctltest::keys(r.get("data"))); // no device status yet: no margin, battery
        EXPECT_EQ("26011f2a", r.str("data.dev_addr"));
        EXPECT_EQ("d5b73faef3e2c1b2a0b1c2d3e4f50617", r.str("data.apps_key"));
        EXPECT_EQ(3u, json_object_array_length(r.get("data.session.channels")));
        EXPECT_EQ((std::vector<std::string>{"frequency", "DrMin", "DrMax"}),
                  ctltest::keys(json_object_array_get_idx(r.get("data.session.channels"), 0)));
        // 0007 has bits 0 to 2 set, one for each of the three channels.
        EXPECT_EQ("0007", std::string(json_object_get_string(
                              json_object_array_get_idx(r.get("data.session.ChMask"), 0))));
        EXPECT_EQ((std::vector<std::string>{"total_up", "total_down", "uplink", "downlink", "RSSI",
                                            "SNR", "DR", "lost"}),
                  ctltest::keys(r.get("data.stat")));
        // The history has its full length even before the first uplink.
        EXPECT_EQ(64u, json_object_array_length(r.get("data.stat.uplink.data")));
        EXPECT_EQ(600, r.num("data.stat.uplink.step"));
        EXPECT_EQ(0, r.num("status"));
    }
    // A device that has not joined still has the field, with "-" in place of an address.
    EXPECT_EQ("-", cmd(0, kOtaaDevice).str("data.dev_addr"));
    struct Case {
        const char *what;
        FrameFields f;
        std::vector<std::string> keys;
        // Compared with json-c's default text, where an empty object is "{ }" and an empty array
        // is "[ ]".
        const char *data; // serialised "data", or null
        int status;
    };
    // The base of the failing downlinks. Each copy changes only what its case is about, so one
    // reason at a time decides the answer.
    FrameFields dl;
    dl.cmd = 9;
    dl.eui = kAbpDevice;
    dl.fport = 5;
    FrameFields dlLong = dl, dlPort0 = dl, dlUnknown = dl;
    // The 243 is only claimed; the payload stays empty. The length field alone is enough for the
    // refusal, as 242 bytes is all the frame can hold.
    dlLong.len = 243;
    dlPort0.fport = 0;
    dlPort0.len = 1;
    // Port and length are in order here, so the unknown device decides: status 0, not the 1 of a
    // refused downlink.
    dlUnknown.eui = 0x1234;
    dlUnknown.len = 2;
    // An unknown device or gateway answers status 0, like a success; where there is "data", its
    // being empty tells the difference. Commands that return no data can't tell: a counter reset
    // for 0x99 answers just like the one for kAbpDevice.
    const Case cases[] = {
        {"unknown device", ctltest::fields(1, 0, 0x1234), {"id", "data", "status"}, "{ }", 0},
        {"log of unknown device",
         ctltest::fields(2, 3, 0x1234),
         {"id", "data", "status"},
         "[ ]",
         0},
        {"unknown gateway", ctltest::fields(3, 4, 0x77), {"id", "data", "status"}, "{ }", 0},
        {"command 5", ctltest::fields(4, 5, kAbpDevice), {"id", "status"}, nullptr, 0},
        {"command 1000", ctltest::fields(5, 1000, 0), {"id", "status"}, nullptr, 0},
        {"fcnt reset", ctltest::fields(6, 8, kAbpDevice), {"id", "status"}, nullptr, 0},
        {"fcnt reset unknown", ctltest::fields(7, 8, 0x99), {"id", "status"}, nullptr, 0},
        {"downlink beyond 242", dlLong, {"id", "status"}, nullptr, 1},
        {"downlink on FPort 0", dlPort0, {"id", "status"}, nullptr, 1},
        {"downlink unknown device", dlUnknown, {"id", "status"}, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JsonOwner r = ask(frame(c.f));
        ASSERT_NE(nullptr, r.o);
        EXPECT_EQ(c.keys, ctltest::keys(r.o));
        EXPECT_EQ(c.f.id, r.num("id"));
        EXPECT_EQ(c.status, r.num("status"));
        if (c.data) {
            EXPECT_STREQ(c.data, json_object_to_json_string(r.get("data")));
        }
    }
    // The gateway has sent nothing yet, and both fields are there all the same.
    JsonOwner gw = cmd(4, kGateway);
    EXPECT_EQ((std::vector<std::string>{"last_seen", "location"}), ctltest::keys(gw.get("data")));
    EXPECT_EQ((std::vector<std::string>{"latitude", "longitude", "altitude"}),
              ctltest::keys(gw.get("data.location")));
    JsonOwner st = cmd(7, 0);
    EXPECT_EQ((std::vector<std::string>{"nwks", "apps", "gwbrs"}), ctltest::keys(st.get("data")));
    EXPECT_EQ((std::vector<std::string>{"uptime", "mote_nb", "uplink_nb", "downlink_nb", "join_nb",
                                        "join_reject", "data_reject", "uplink", "downlink", "RSSI",
                                        "SNR", "DR"}),
              ctltest::keys(st.get("data.nwks")));
    EXPECT_EQ((std::vector<std::string>{"mqtt", "join_nb", "ack_nb", "devstat_nb", "uplink_nb",
                                        "downlink_nb"}),
              ctltest::keys(st.get("data.apps")));
    json_object *gws = st.get("data.gwbrs");
    ASSERT_EQ(2u, json_object_array_length(gws)); // the two listed gateways
    EXPECT_EQ(
        (std::vector<std::string>{"id", "downpacketsreceived", "gooduppacketsreceived",
                                  "packetstransmitted", "uppacketsforwarded", "uppacketsreceived"}),
        ctltest::keys(json_object_array_get_idx(gws, 0)));
    // Replies are pretty-printed, and no log line carries a key or the request.
    std::string text = ctltest::exchange(port_, frame(ctltest::fields(9, 0, kAbpDevice)));
    EXPECT_NE(std::string::npos, text.find("\n  \"data\""));
    // The key did pass through the daemon, in this reply and in the first one, so its absence from
    // the log means something.
    EXPECT_EQ(std::string::npos, log().find("d5b73faef3e2c1b2a0b1c2d3e4f50617"));
}

// The message log: recording starts with the first read, a downlink injected here is kept
// in the application's encoding, a read empties it, and an eleventh message empties it and
// stops recording until the next read.
TEST_F(ControlDaemon, MessageLogRecordsInjectedDownlinks) {
    writeDocument();
    start();
    const uint64_t dev = 0x0004A30B001C0531ULL; // application 1: hexstr
    // This read comes back empty and switches recording on; without it the downlink below would
    // not be kept.
    EXPECT_STREQ("[ ]", json_object_to_json_string(cmd(3, dev).get("data")));
    FrameFields f;
    f.cmd = 9;
    f.eui = dev;
    f.fport = 5;
    f.confirmed = 1;
    f.payload = {0x01, 0xAB};
    f.len = 2;
    EXPECT_EQ(0, ask(frame(f)).num("status"));
    JsonOwner r = cmd(3, dev);
    json_object *a = r.get("data");
    ASSERT_EQ(1u, json_object_array_length(a));
    // The payload is JSON text inside a JSON string, hence the escaped quotes. The bytes 01 AB
    // appear as "01AB" because the application uses hexstr.
    EXPECT_STREQ(
        R"({ "type": "Downlink", "payload": "{\"confirmed\":true,\"fPort\":5,\"data\":\"01AB\"}" })",
        json_object_to_json_string(json_object_array_get_idx(a, 0)));
    EXPECT_EQ(0u, json_object_array_length(cmd(3, dev).get("data")));
    // Messages 1 to 10 are kept and the 11th clears them. A log that merely stopped at ten would
    // give 10 in the next read, and one that kept the newest would give 1; the expected 0 rules
    // out both. That read turns recording on again, so the downlink after it is found.
    for (int i = 0; i < 11; i++) {
        ask(frame(f));
    }
    EXPECT_EQ(0u, json_object_array_length(cmd(3, dev).get("data"))); // emptied, then on again
    ask(frame(f));
    EXPECT_EQ(1u, json_object_array_length(cmd(3, dev).get("data")));
}

// One whole request however TCP cuts it: a frame byte by byte, JSON in three pieces, a
// 444-byte JSON text, a frame whose request ID begins with "{", two frames in one write (the
// first answered), a client that half-closes after sending; then oversize input is closed.
TEST_F(ControlDaemon, FramingGathersOneWholeRequest) {
    writeDocument();
    start();
    std::string stats = frame(ctltest::fields(0x11, 7, 0));
    // Makes 444 writes of one byte, 1 ms apart. connectTo sets TCP_NODELAY, so the kernel does not
    // hold them back to merge them.
    std::vector<size_t> bytes(444, 1);
    JsonOwner byByte(ctltest::parse(ctltest::exchange(port_, stats, bytes, 1)));
    EXPECT_EQ(0x11, byByte.num("id"));
    EXPECT_NE(nullptr, byByte.get("data.nwks"));

    std::string other = R"({"id":"SomethingElse","data":{}})";
    // Cuts the 32 bytes after {"id" (5) and inside the name (12 more), which leaves 15 for the
    // last write.
    JsonOwner pieces(ctltest::parse(ctltest::exchange(port_, other, {5, 12}, 30)));
    EXPECT_EQ((std::vector<std::string>{"status"}), ctltest::keys(pieces.o));
    EXPECT_EQ(0, pieces.num("status"));

    std::string padded = R"({"data":{},"pad":")";
    // The opening part has 18 bytes and the closing quote and brace 2, so 424 x's make 444. That
    // is the length of a command frame, so the length can't decide which kind of request this is.
    padded += std::string(444 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(444u, padded.size());
    JsonOwner json444(ctltest::parse(ctltest::exchange(port_, padded)));
    EXPECT_EQ((std::vector<std::string>{"status"}), ctltest::keys(json444.o));
    EXPECT_EQ(1, json444.num("status")); // provisioning without "id", not a command frame

    // In little-endian order 0x7B puts the byte "{" first. It arrives alone, 30 ms before the
    // rest, so the daemon must not settle on JSON from the first byte.
    JsonOwner brace(
        ctltest::parse(ctltest::exchange(port_, frame(ctltest::fields(0x7B, 5, 0)), {1}, 30)));
    EXPECT_EQ(0x7B, brace.num("id"));
    JsonOwner braceLarge(
        ctltest::parse(ctltest::exchange(port_, frame(ctltest::fields(0x227B, 7, 0)))));
    EXPECT_EQ(0x227B, braceLarge.num("id")); // "{" then a quote: still not JSON

    // Sends 888 bytes at once. parse stops after the first object, so this checks which request
    // was answered first, not that the second went unanswered.
    JsonOwner two(ctltest::parse(ctltest::exchange(port_, frame(ctltest::fields(0x21, 5, 0)) +
                                                              frame(ctltest::fields(0x22, 5, 0)))));
    EXPECT_EQ(0x21, two.num("id"));

    // The end of the client's stream must not be taken for a lost client: the direction of the
    // reply is still open.
    JsonOwner half(
        ctltest::parse(ctltest::exchange(port_, frame(ctltest::fields(0x31, 5, 0)), {}, 0, true)));
    EXPECT_EQ(0x31, half.num("id"));
    JsonOwner halfJson(ctltest::parse(ctltest::exchange(port_, other + "\n", {}, 0, true)));
    EXPECT_EQ(0, halfJson.num("status"));

    // More than the 8192-byte buffer without a whole request: closed, no reply.
    std::string huge = "{\"a\":\"" + std::string(9000, 'y');
    // The request has 9006 bytes, 814 over the limit. The socket is handled here directly because
    // exchange does not tell a close from a timeout: both would give an empty reply.
    int fd = ctltest::connectTo(port_);
    send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ("", ctltest::readAll(fd, 3000, &closed));
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_NE(std::string::npos, log().find("beyond 8192 bytes, closed"));
    EXPECT_EQ(std::string::npos, log().find("yyyyyyyy")); // no request text in the log
}

// At most QW_CTRL_MAX_CLIENTS connections (beyond: closed at once); a connection without a
// whole request within QW_CTRL_IDLE_MS is closed; then a normal request is answered.
TEST_F(ControlDaemon, ConnectionCapAndIdleTime) {
    writeDocument();
    start({"QW_CTRL_MAX_CLIENTS=3", "QW_CTRL_IDLE_MS=400"});
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(ctltest::connectTo(port_));
        send(held.back(), "{\"id\"", 5, MSG_NOSIGNAL); // never whole
    }
    // Gives the daemon time to accept the three, yet stays far below the 400 ms, so they still
    // fill the cap when the next one comes.
    usleep(100000);
    // The kernel can complete this connection before the daemon sees it, so the refusal shows as a
    // close and not as a failed connect.
    int extra = ctltest::connectTo(port_);
    bool closed = false;
    int64_t t0 = nowMs();
    ctltest::readAll(extra, 2000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(nowMs() - t0, 300); // at once, not at the idle time
    close(extra);
    // These have sent the start of a request, which does not save them from the idle time.
    for (int fd : held) {
        closed = false;
        ctltest::readAll(fd, 3000, &closed);
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_NE(std::string::npos, log().find("closed: no whole request"));
    // Even command 5 is answered with its ID, and such an answer shows that the closed connections
    // gave their places back.
    EXPECT_EQ(0x41, cmd(5, 0, 0x41).num("id"));
}

// A port already taken: the worker ends with status 1 after logging the bind error.
TEST_F(ControlDaemon, PortTakenEndsWithStatusOne) {
    writeDocument();
    // Without a port number, bind lets the system pick a free one; getsockname then tells which.
    // The socket stays open so that the port is taken while the daemon tries to bind it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 1));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    start({"QW_CTRL_PORT=" + std::to_string(ntohs(a.sin_port))}, false);
    int status = -1;
    int64_t until = nowMs() + 10000;
    // WNOHANG keeps a daemon that does not end from blocking the test. After 10 s the loop gives
    // up with status still -1, which WIFEXITED rejects.
    while (waitpid(pid_, &status, WNOHANG) != pid_ && nowMs() < until) {
        usleep(10000);
    }
    // Once reaped, the number may belong to another process, so TearDown must not signal it.
    pid_ = -1;
    close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, log().find("srvCtrlListenSockCreate: bind sock error"));
}

// Every refusal: its status and error, UCI byte for byte as before, the registry unchanged.
TEST_F(ControlDaemon, ProvisioningRefusalsChangeNothing) {
    // Application 9 runs in the server but has no UCI "app" section.
    writeDocument(R"({"id":9,"name":"nowhere","app_key":"00112233445566778899AABBCCDDEEFF",)"
                  R"("app_eui":"70B3D57ED0009999","data_encode":"base64","devices":[]})");
    start();
    // Well-formed keys, so that the cases using them fail on their addresses.
    const std::string abpKeys = R"("AppsKey":"00112233445566778899aabbccddeeff",)"
                                R"("NwksKey":"0f112233445566778899aabbccddeeff")";
    // The statuses in the table: 1 for a request without "id", 0 for another "id", 2 for a missing
    // member, 3 for a refused value. A missing key counts as 3, not 2, as the AppKey and NwksKey
    // cases show. Status 4, for trouble with UCI, comes after the table.
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *error; // part of "error", or null
        // The device the reply must name, in 16 lower-case digits; null when this is not checked.
        const char *devEUI;
    };
    // How the less obvious cases work out: 65537 is 65536 + 1 and would become application 1 if
    // cut to 16 bits. The 17-digit DevEUI has the small value 0x10 and is refused all the same.
    // 03FFFFFE + 1 = 03FFFFFF has its low 25 bits all set, at the second device, 0x11.
    // 0004A30B001C052F + 1 is kOtaaDevice. 26011F28 + 2 = 26011F2A is the address of kAbpDevice,
    // reached by the third device, 0x12.
    const Case cases[] = {
        {"no id",
         R"({"data":{}})"
         "\n",
         1, nullptr, nullptr},
        {"other id",
         R"({"id":"Other","data":{"count":3}})"
         "\n",
         0, nullptr, nullptr},
        {"no data",
         R"({"id":"NsBatchAddDevice"})"
         "\n",
         2, nullptr, nullptr},
        {"no count", batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","step":1)"), 2,
         nullptr, nullptr},
        {"ABP without address",
         batch(
             R"("ApplicationID":"2","StartDevEUI":"10","Class":"A","JoinMode":"abp","count":1,"step":1)"),
         2, nullptr, nullptr},
        {"application 65537",
         batch(R"("ApplicationID":65537,"StartDevEUI":"10","Class":"A","count":1,"step":1)"), 3,
         "ApplicationID", nullptr},
        {"application text 70001",
         batch(R"("ApplicationID":"70001","StartDevEUI":"10","Class":"A","count":1,"step":1)"), 3,
         "ApplicationID", nullptr},
        {"application 1x",
         batch(R"("ApplicationID":"1x","StartDevEUI":"10","Class":"A","count":1,"step":1)"), 3,
         "ApplicationID", nullptr},
        {"DevEUI 17 digits",
         batch(
             R"("ApplicationID":"1","StartDevEUI":"00000000000000010","Class":"A","count":1,"step":1)"),
         3, "StartDevEUI", nullptr},
        {"DevEUI not hex",
         batch(R"("ApplicationID":"1","StartDevEUI":"12zz","Class":"A","count":1,"step":1)"), 3,
         "StartDevEUI", nullptr},
        {"count -1",
         batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":-1,"step":1)"), 3,
         "count", nullptr},
        {"count 1001",
         batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":1001,"step":1)"), 3,
         "count", nullptr},
        {"count text",
         batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":"2","step":1)"), 3,
         "count", nullptr},
        {"count 1.5",
         batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":1.5,"step":1)"), 3,
         "count", nullptr},
        {"step 0",
         batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":2,"step":0)"), 3,
         "step", nullptr},
        {"DevEUI wraps",
         batch(
             R"("ApplicationID":"1","StartDevEUI":"FFFFFFFFFFFFFFFF","Class":"A","count":2,"step":1)"),
         3, "wraps", nullptr},
        {"DevAddr wraps",
         batch(
             R"("ApplicationID":"2","StartDevEUI":"10","Class":"A","JoinMode":"ABP","StartDevAddr":"FFFFFFFF","count":2,"step":1,)" +
             abpKeys),
         3, "wraps", nullptr},
        {"DevAddr low 25 bits set",
         batch(
             R"("ApplicationID":"2","StartDevEUI":"10","Class":"A","JoinMode":"ABP","StartDevAddr":"03FFFFFE","count":2,"step":1,)" +
             abpKeys),
         3, "25 bits", "0000000000000011"},
        {"DevEUI running",
         batch(
             R"("ApplicationID":"1","StartDevEUI":"0004A30B001C052F","Class":"A","count":3,"step":1)"),
         3, "DevEUI exists", "0004a30b001c0530"},
        {"DevAddr taken",
         batch(
             R"("ApplicationID":"2","StartDevEUI":"10","Class":"A","JoinMode":"ABP","StartDevAddr":"26011F28","count":3,"step":1,)" +
             abpKeys),
         3, "DevAddr taken", "0000000000000012"},
        {"application unknown",
         batch(R"("ApplicationID":"7","StartDevEUI":"10","Class":"A","count":1,"step":1)"), 3,
         "not known", nullptr},
        {"application without UCI section",
         batch(R"("ApplicationID":"9","StartDevEUI":"10","Class":"A","count":1,"step":1)"), 3,
         "no UCI app section", nullptr},
        {"OTAA without any AppKey",
         batch(R"("ApplicationID":"2","StartDevEUI":"10","Class":"A","count":1,"step":1)"), 3,
         "AppKey", nullptr},
        {"AppKey short",
         batch(
             R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":1,"step":1,"AppKey":"0011")"),
         3, "AppKey", nullptr},
        {"AppKey malformed",
         batch(
             R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":1,"step":1,"AppKey":"00112233445566778899aabbccddeeXX")"),
         3, "AppKey", nullptr},
        {"AppKey zero",
         batch(
             R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":1,"step":1,"AppKey":"00000000000000000000000000000000")"),
         3, "AppKey", nullptr},
        {"ABP without NwksKey",
         batch(
             R"("ApplicationID":"2","StartDevEUI":"10","Class":"A","JoinMode":"ABP","StartDevAddr":"26000100","count":1,"step":1,"AppsKey":"00112233445566778899aabbccddeeff")"),
         3, "NwksKey", nullptr},
    };
    const std::string before = uci();
    const int64_t motes = cmd(7, 0).num("data.nwks.mote_nb");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        JsonOwner r = ask(c.request);
        ASSERT_NE(nullptr, r.o);
        EXPECT_EQ(c.status, r.num("status"));
        if (c.error) {
            EXPECT_NE(std::string::npos, r.str("error").find(c.error)) << r.str("error");
        }
        if (c.devEUI) {
            EXPECT_EQ(c.devEUI, r.str("devEUI"));
        }
        // Checked after each case, so a change is traced to the request that made it and not to a
        // later one.
        EXPECT_EQ(before, uci());
    }
    EXPECT_EQ(motes, cmd(7, 0).num("data.nwks.mote_nb"));
    // Many of the cases start at DevEUI 0x10, so a device left behind by a refused batch could be
    // found here.
    JsonOwner probe = cmd(0, 0x10);
    EXPECT_EQ(0u, ctltest::keys(probe.get("data")).size());

    // UCI busy (another writer holds the lock past the wait) and UCI unreadable: status 4.
    const std::string good =
        batch(R"("ApplicationID":"1","StartDevEUI":"10","Class":"A","count":1,"step":1)");
    // Plays the other writer: flock sets this open file against the one the daemon opens, so the
    // daemon can't get the lock.
    int lock = open(tmp_.file("uci/.quenwick.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(0, flock(lock, LOCK_EX));
    int64_t t0 = nowMs();
    JsonOwner busy = ask(good);
    EXPECT_EQ(4, busy.num("status"));
    EXPECT_EQ("UCI busy", busy.str("error"));
    EXPECT_GE(nowMs() - t0, 1500); // waited, answering other requests meanwhile
    // Released during the wait: the request goes through.
    std::thread releaser([&] {
        // 300 ms is well inside the 1500 ms that the daemon was just seen to wait.
        usleep(300000);
        flock(lock, LOCK_UN);
    });
    int64_t motesBefore = cmd(7, 0).num("data.nwks.mote_nb"); // served while the lock is held
    // The same batch as the busy one. It is created now because the refusal left no device 0x10
    // behind; otherwise the answer would be "DevEUI exists".
    JsonOwner later = ask(good);
    // The thread uses the descriptor, so it must end before the close.
    releaser.join();
    close(lock);
    EXPECT_EQ(0, later.num("status"));
    EXPECT_EQ(1, later.num("created"));
    EXPECT_EQ(motesBefore + 1, cmd(7, 0).num("data.nwks.mote_nb"));

    // The added line makes the package unreadable. The daemon must not write the file then: its
    // text stays as it is, bad line included.
    ASSERT_TRUE(qwtest::writeFile(tmp_.file("uci/quenwick"), uci() + "this is no statement\n"));
    const std::string broken = uci();
    JsonOwner unreadable =
        ask(batch(R"("ApplicationID":"1","StartDevEUI":"20","Class":"A","count":1,"step":1)"));
    EXPECT_EQ(4, unreadable.num("status"));
    EXPECT_EQ(broken, uci());
    EXPECT_EQ(std::string::npos, log().find("00112233445566778899aabbccddeeff"));
}

// A large batch is created over several loop passes: an uplink that arrives meanwhile is
// answered before the batch's reply; a second batch meanwhile is refused "status" 4; a client
// that leaves before its reply does not stop its devices; the replies and the registry are as
// for a batch done at once, and the next batch goes through.
TEST_F(ControlDaemon, BatchCreatesDevicesBetweenOtherWork) {
    writeDocument();
    start();
    qwtest::Forwarder fwd(udpPort_, kGateway);
    const std::string keys = R"(,"AppsKey":"00112233445566778899aabbccddeeff",)"
                             R"("NwksKey":"0f112233445566778899aabbccddeeff")";
    // The batches differ in DevEUI, address and count only. Each needs ranges of its own, or the
    // daemon would refuse it for a DevEUI or an address already in use.
    auto abpBatch = [&](const char *eui, const char *addr, int count) {
        return batch(std::string(R"("ApplicationID":"2","Class":"A","JoinMode":"ABP","step":1,)") +
                     R"("StartDevEUI":")" + eui + R"(","StartDevAddr":")" + addr + R"(","count":)" +
                     std::to_string(count) + keys);
    };
    // Waits until the daemon has taken one more provisioning request.
    const std::string taken = "provisioning request from";
    // Counts over the whole log, refused batches included: the first batch makes 1, the refused
    // one 2, and the one whose client leaves 3.
    auto takenCount = [&] {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(taken); at != std::string::npos; at = l.find(taken, at + 1)) {
            n++;
        }
        return n;
    };
    auto waitTaken = [&](size_t n) {
        int64_t until = nowMs() + 10000;
        while (takenCount() < n && nowMs() < until) {
            usleep(1000);
        }
        // Counts once more, so a timeout gives false but a line that came at the last moment still
        // counts.
        return takenCount() >= n;
    };
    const int64_t motes = cmd(7, 0).num("data.nwks.mote_nb");

    lwdev::Device meter;
    // The address and session keys of kAbpDevice, so the uplink comes from a device that ran
    // before the batch.
    meter.devAddr = 0x26011F2A;
    hexStrToBytes(meter.appSKey.data(), "D5B73FAEF3E2C1B2A0B1C2D3E4F50617", 16);
    hexStrToBytes(meter.nwkSKey.data(), "3C8F262739BFE3B7BC0826991AD0504D", 16);
    lwdev::Bytes phy = meter.dataUp(1, 3, {0x42});
    char b64[256];
    b64Encode(phy.data(), phy.size(), b64, sizeof b64);
    char rxpk[512];
    // "size" counts the raw bytes of the packet, not the Base64 characters in "data".
    snprintf(rxpk, sizeof rxpk,
             R"({"rxpk":[{"tmst":1000000,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA",)"
             R"("datr":"SF7BW125","codr":"4/5","rssi":-57,"lsnr":7.5,"size":%zu,"data":"%s"}]})",
             phy.size(), b64);

    int big = ctltest::connectTo(port_);
    // 1000 is the most one request may ask for (1001 is refused in the test above), so this is the
    // longest batch there can be.
    const std::string bigRequest = abpBatch("70B3D5FF00000000", "27000000", 1000);
    ASSERT_EQ(static_cast<ssize_t>(bigRequest.size()),
              send(big, bigRequest.data(), bigRequest.size(), MSG_NOSIGNAL));
    // The uplink must fall into the running batch. Sent before the request is taken, it could be
    // answered first and would prove nothing.
    ASSERT_TRUE(waitTaken(1));
    fwd.send(0, 0x5151, rxpk);
    lwdev::Bytes ack = fwd.receive(5000);
    ASSERT_EQ(4u, ack.size());
    EXPECT_EQ(1, ack[3]); // PUSH_ACK
    char peek;
    // MSG_PEEK leaves a reply, if there is one, for readAll below, and MSG_DONTWAIT returns -1 at
    // once when nothing has come. A closed connection would give 0 and fail too.
    EXPECT_EQ(-1, recv(big, &peek, 1, MSG_PEEK | MSG_DONTWAIT)) << "the reply came first";
    // Meanwhile: a second batch is refused, a third one's client leaves before its reply.
    JsonOwner second = ask(abpBatch("70B3D5FE00000000", "28000000", 5));
    EXPECT_EQ(4, second.num("status"));
    EXPECT_NE(std::string::npos, second.str("error").find("another batch")) << second.str("error");

    bool closed = false;
    JsonOwner bigReply(ctltest::parse(ctltest::readAll(big, 20000, &closed)));
    close(big);
    EXPECT_EQ((std::vector<std::string>{"status", "created"}), ctltest::keys(bigReply.o));
    EXPECT_EQ(0, bigReply.num("status"));
    EXPECT_EQ(1000, bigReply.num("created"));

    int leaving = ctltest::connectTo(port_);
    const std::string leavingRequest = abpBatch("70B3D5FD00000000", "29000000", 300);
    send(leaving, leavingRequest.data(), leavingRequest.size(), MSG_NOSIGNAL);
    // Leaving earlier could lose the request itself; this way it is only the reply that finds no
    // client.
    ASSERT_TRUE(waitTaken(3));
    close(leaving);
    int64_t until = nowMs() + 20000;
    // 1300 is 1000 + 300; the refused batch of 5 adds nothing. With the client gone, the device
    // count is what shows that the work goes on.
    while (cmd(7, 0).num("data.nwks.mote_nb") < motes + 1300 && nowMs() < until) {
        usleep(20000);
    }
    EXPECT_EQ(motes + 1300, cmd(7, 0).num("data.nwks.mote_nb"));
    // The last device of each batch: 999 = 0x3E7 and 299 = 0x12B steps after the first, in DevEUI
    // and address alike.
    EXPECT_EQ("270003e7", cmd(0, 0x70B3D5FF000003E7ULL).str("data.dev_addr"));
    EXPECT_EQ("2900012b", cmd(0, 0x70B3D5FD0000012BULL).str("data.dev_addr"));
    // The first device of the refused batch must not exist.
    EXPECT_EQ(0u, ctltest::keys(cmd(0, 0x70B3D5FE00000000ULL).get("data")).size());
    // A client that half-closes after its request still gets the reply after the last slice.
    JsonOwner half(ctltest::parse(
        ctltest::exchange(port_, abpBatch("70B3D5FC00000000", "2A000000", 300), {}, 0, true)));
    EXPECT_EQ(300, half.num("created"));
}

// Provisioning with quenwick-ctl (keys from standard input), the UCI records read back, the
// daemon restarted from the generator's document: the ABP device's uplink reaches MQTT and the
// OTAA device joins with its own key; a count of 0 still saves UCI.
TEST_F(ControlDaemon, ProvisionedDevicesRunAfterRestart) {
    // Listens on the port that writeDocument puts into the document, and stays up while the daemon
    // is restarted.
    qwtest::Broker broker(brokerPort_);
    ASSERT_TRUE(broker.start());
    // A device section in UCI that no application lists: not running, but provisioning it
    // updates that section (its name as written) instead of adding a second one.
    ASSERT_TRUE(
        qwtest::writeFile(tmp_.file("uci/quenwick"), uci() + "\nconfig device '00000000000000EE'\n"
                                                             "\toption name 'left-over'\n"));
    writeDocument();
    start();
    // Runs the tool in a shell and feeds it input. popen in write mode can't hand back the output,
    // so that goes to a file, which is read once pclose has waited for the tool. Gives the exit
    // status, or -1 if the tool did not exit normally.
    auto ctl = [&](const std::string &args, const std::string &input, std::string *out) {
        std::string cmdline = qwtest::targetCommand(CTL_BIN) + " --port " + std::to_string(port_) +
                              " --timeout 5 " + args + " > " + tmp_.file("ctl.out") + " 2>&1";
        FILE *p = popen(cmdline.c_str(), "w");
        fwrite(input.data(), 1, input.size(), p);
        int status = pclose(p);
        *out = qwtest::readFile(tmp_.file("ctl.out"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    // The keys are given as name=value lines here and as a JSON object for the next device; the
    // tool takes both.
    EXPECT_EQ(0, ctl("provision --app 2 --start-eui 00000000000000A0 --count 2 --abp "
                     "--start-addr 26000200 --class C --keys-file -",
                     "AppsKey=D5B73FAEF3E2C1B2A0B1C2D3E4F50617\n"
                     "NwksKey=3C8F262739BFE3B7BC0826991AD0504D\n",
                     &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("\"created\":2")) << out;
    EXPECT_EQ(0, ctl("provision --app 1 --start-eui 00000000000000B0 --count 1 --keys-file -",
                     R"({"AppKey":"000102030405060708090A0B0C0D0E0F"})", &out))
        << out;
    // No key is given, so the device gets the one of application 1, which the UCI check below
    // confirms.
    EXPECT_EQ(0, ctl("provision --app 1 --start-eui 00000000000000C0 --count 1", "", &out)) << out;
    // A refusal is no success for the tool either; keys in replies are masked.
    EXPECT_EQ(1, ctl("provision --app 1 --start-eui 00000000000000C0 --count 1", "", &out));
    EXPECT_EQ(0, ctl("mote 00000000000000B0", "", &out));
    EXPECT_NE(std::string::npos, out.find("\"apps_key\":\"********************************\""));
    EXPECT_EQ(0, ctl("--show-keys mote 00000000000000A0", "", &out));
    EXPECT_NE(std::string::npos, out.find("d5b73faef3e2c1b2a0b1c2d3e4f50617"));
    // The section's name ends in "EE", so the daemon has to compare DevEUIs without regard to case
    // to find it.
    EXPECT_EQ(0, ctl("provision --app 1 --start-eui 00000000000000ee --count 1", "", &out)) << out;
    // Taken after the last request that changes UCI, so that the batch of 0 can be compared with
    // it.
    std::string before = uci();
    EXPECT_EQ(0, ctl("provision --app 1 --start-eui 00000000000000D0 --count 0", "", &out));

    // UCI read back; the count-0 request saved the package (unchanged).
    EXPECT_EQ(before, uci());
    // Sections and option texts belong to pkg, so they are used only up to qwUciUnload.
    QwUciPackage *pkg = qwUciLoadText("quenwick", uci().data(), uci().size());
    // The search minds the case: names of new sections are in lower case, while "00000000000000EE"
    // and "00000000000000ee" give different results below.
    QwUciSection *own = qwUciSectionFind(pkg, "device", "00000000000000b0");
    ASSERT_NE(nullptr, own);
    EXPECT_STREQ("otaa", qwUciOptionGet(own, "mode"));
    EXPECT_STREQ("009e604a6e419cd6a010ed980eea3d8a", qwUciOptionGet(own, "app_key"));
    EXPECT_STREQ("1", qwUciOptionGet(own, "use_spec_app_key"));
    std::string desc = qwUciOptionGet(own, "description");
    // rfind from position 0 tests for a prefix. What follows it varies, so the only other demand
    // is that the text stays on one line.
    EXPECT_EQ(0u, desc.rfind("Auto added at ", 0));
    EXPECT_EQ(std::string::npos, desc.find('\n'));
    QwUciSection *inherited = qwUciSectionFind(pkg, "device", "00000000000000c0");
    ASSERT_NE(nullptr, inherited);
    EXPECT_STREQ("2b3f4c92420bce57e3989dce43c2c7c5", qwUciOptionGet(inherited, "app_key"));
    // The inherited key is written out like an own one; use_spec_app_key is what tells the two
    // apart.
    EXPECT_EQ(nullptr, qwUciOptionGet(inherited, "use_spec_app_key"));
    const char *abpAddr[] = {"26000200", "26000201"};
    const char *abpEui[] = {"00000000000000a0", "00000000000000a1"};
    for (int i = 0; i < 2; i++) {
        QwUciSection *abp = qwUciSectionFind(pkg, "device", abpEui[i]);
        // The addresses rise together with the DevEUIs: A0 gets 26000200 and A1 gets 26000201.
        ASSERT_NE(nullptr, abp);
        EXPECT_STREQ("abp", qwUciOptionGet(abp, "mode"));
        EXPECT_STREQ("C", qwUciOptionGet(abp, "Class"));
        EXPECT_STREQ(abpAddr[i], qwUciOptionGet(abp, "dev_addr"));
        EXPECT_STREQ("d5b73faef3e2c1b2a0b1c2d3e4f50617", qwUciOptionGet(abp, "apps_key"));
    }
    QwUciSection *leftOver = qwUciSectionFind(pkg, "device", "00000000000000EE");
    ASSERT_NE(nullptr, leftOver);
    // The name 'left-over' is replaced, while the section keeps its upper-case title and gets no
    // lower-case twin.
    EXPECT_STREQ("dev-00000000000000ee", qwUciOptionGet(leftOver, "name"));
    EXPECT_EQ(nullptr, qwUciSectionFind(pkg, "device", "00000000000000ee"));
    QwUciSection *app1 = qwUciSectionFind(pkg, "app", "1");
    ASSERT_NE(nullptr, app1);
    int eeListed = 0;
    for (int i = 0; i < qwUciListCount(app1, "device"); i++) {
        // Compared without case, so a second entry spelled the other way would make the count 2.
        eeListed += strcasecmp(qwUciListGet(app1, "device", i), "00000000000000ee") == 0;
    }
    EXPECT_EQ(1, eeListed);
    QwUciSection *app2 = qwUciSectionFind(pkg, "app", "2");
    ASSERT_NE(nullptr, app2);
    std::vector<std::string> listed;
    for (int i = 0; i < qwUciListCount(app2, "device"); i++) {
        listed.push_back(qwUciListGet(app2, "device", i));
    }
    // The entries that were there keep their place and their upper case; new ones follow in lower
    // case.
    EXPECT_EQ((std::vector<std::string>{"0004A30B001C0600", "0004A30B001C0601", "00000000000000a0",
                                        "00000000000000a1"}),
              listed);
    qwUciUnload(pkg);

    // Restarted from the generator's document of the UCI now on disk.
    EXPECT_EQ(0, WEXITSTATUS(stop()));
    // The old daemon has ended by now, so its UDP port is free for the new one. The earlier
    // doc.json knows none of the new devices and has to be built again.
    writeDocument();
    start();
    // Subscribes before the uplink is sent, as an MQTT broker does not keep an ordinary message
    // for later subscribers.
    qwtest::MqttProbe app(brokerPort_, "ctl-app");
    ASSERT_TRUE(app.connectAndSubscribe("application/#"));
    qwtest::Forwarder fwd(udpPort_, kGateway);
    // Address and keys are those given to the tool for A0, so the uplink is accepted only if they
    // survived in UCI.
    lwdev::Device abpDev;
    abpDev.devEui = 0xA0;
    abpDev.devAddr = 0x26000200;
    hexStrToBytes(abpDev.appSKey.data(), "D5B73FAEF3E2C1B2A0B1C2D3E4F50617", 16);
    hexStrToBytes(abpDev.nwkSKey.data(), "3C8F262739BFE3B7BC0826991AD0504D", 16);
    auto rxpk = [](const lwdev::Bytes &phy, uint32_t tmst) {
        char b64[512];
        b64Encode(phy.data(), phy.size(), b64, sizeof b64);
        char text[1024];
        snprintf(
            text, sizeof text,
            R"({"rxpk":[{"tmst":%u,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA",)"
            R"("datr":"SF7BW125","codr":"4/5","rssi":-57,"lsnr":7.5,"size":%zu,"data":"%s"}]})",
            tmst, phy.size(), b64);
        return std::string(text);
    };
    fwd.send(0, 1, rxpk(abpDev.dataUp(1, 3, {0x42}), 1000000));
    const std::string topic = "application/2/device/00000000000000a0/rx";
    int64_t until = nowMs() + 5000;
    while (app.on(topic).empty() && nowMs() < until) {
        app.pump();
        fwd.receive(10);
    }
    // Exactly one: a message delivered twice fails as well. On failure the last 4000 bytes of the
    // log are shown, or all of it if it is shorter.
    ASSERT_EQ(1u, app.on(topic).size())
        << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);

    lwdev::Device otaa;
    otaa.appEui = 0x70B3D57ED0001234ULL;
    otaa.devEui = 0xB0;
    hexStrToBytes(otaa.appKey.data(), "00CF3BA3E3CC6CC2887CA4115725F521", 16);
    for (int i = 0; i < 20; i++) { // the PULL_DATA that teaches the downlink address
        fwd.send(2, 0x0101);
        lwdev::Bytes ack = fwd.receive(50);
        // The fourth byte tells the kind of packet, and 4 is PULL_ACK. An answer to the uplink may
        // still be waiting on the socket, so another kind only leads to the next try, 20 at most.
        if (ack.size() == 4 && ack[3] == 4) {
            break;
        }
    }
    fwd.send(0, 2, rxpk(otaa.joinRequest(0x0101), 2000000));
    bool joined = false;
    until = nowMs() + 5000;
    while (!joined && nowMs() < until) {
        lwdev::Bytes d = fwd.receive(20);
        qwtest::Txpk tx;
        // 3 is PULL_RESP, the packet that carries a downlink. The PUSH_ACK for the join request
        // arrives on the same socket and is passed over.
        if (d.size() >= 4 && d[3] == 3 && qwtest::parseTxpk(d, &tx)) {
            // The MIC fits only if the server used the same AppKey. Application 1 has a different
            // one, so a match shows that the device's own key was saved and loaded.
            joined = otaa.openJoinAccept(tx.phy, 0x0101).micOk;
        }
    }
    EXPECT_TRUE(joined);
}

} // namespace

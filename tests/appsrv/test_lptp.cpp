// Large-payload transfer in the application server, with the real dispatcher and event loop, a
// real mosquitto broker on loopback and a loopback HTTP server: reassembly of uplink fragments
// (bad input included), the published message, fragmentation of downlinks, acknowledgements by
// tag, timeouts, queue limits and the idle drop of a partial message.
#include "appsrv/appInternal.h"
#include "appsrv/appsrv.h"

#include "config/config.h"
#include "core/dbg.h"
#include "core/base64.h"
#include "core/httpclient.h"
#include "core/internal.h"
#include "core/module.h"
#include "nwksrv/nwksrv.h"
#include "tests/support/broker.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using qwtest::runLoopUntil;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t EUI_1 = 0x00112233AABBCCDDull; // hexstr application
constexpr uint64_t EUI_2 = 0x0102030405060708ull; // base64 application, HTTP push
constexpr uint8_t PORT = 5;

// Copies of the downlink requests the server raised, in the order the dispatcher delivered them.
// It is shared by all tests and emptied in SetUp, so gReqs[0] is the first fragment sent in the
// current test.
std::vector<AppDownlinkRequest> gReqs;
// Stands in for the receiver of downlink events. The size check comes before the memcpy and leaves
// the function on a mismatch, so a record of another size never reaches gReqs.
void onDownlink(Event *ev) {
    AppDownlinkRequest r;
    ASSERT_EQ(sizeof r, ev->DataLen);
    memcpy(&r, ev->Data, sizeof r);
    gReqs.push_back(r);
}

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) is 1, 8, 15. Two patterns with different
// seeds differ at each index, which makes a swapped or stale fragment show up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// An uplink fragment: header with FSIZE = data size, then the data.
Bytes frag(uint8_t ltype, uint8_t mser, uint8_t fcnt, uint8_t fser, const Bytes &data) {
    // FSIZE is one byte and always matches the data here, so data must stay within 255 bytes. A
    // fragment whose FSIZE disagrees with its data has to be built by hand.
    Bytes b = {ltype, mser, fcnt, fser, static_cast<uint8_t>(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Joins the parts into a new vector, so a caller may pass the vector it is about to assign to, as
// in full = cat({full, ...}).
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::string hexUpper(const Bytes &b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        snprintf(two, sizeof two, "%02X", v);
        s += two;
    }
    return s;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        n++;
    }
    return n;
}

// Text that does not parse, or lacks the key, yields "<missing>", so the caller's comparison fails
// with a readable value. Numbers come back as text: a size of 25 is compared as "25".
std::string jsonMember(const std::string &text, const char *key) {
    json_object *o = json_tokener_parse(text.c_str());
    json_object *v = nullptr;
    std::string out = "<missing>";
    if (o && json_object_object_get_ex(o, key, &v)) {
        // The string belongs to the parsed object, so it must be copied into out before
        // json_object_put releases that object.
        out = json_object_get_string(v);
    }
    json_object_put(o);
    return out;
}

// Fixture with two LPTP devices, each in its own application: one exchanges data as hex, the other
// as base64. Uplinks and ACKs enter as events through the dispatcher, downlinks enter through the
// MQTT message handler, and results are read from gReqs, the captured log, the statistics and the
// MQTT probe. SetUp builds the objects only; a test must call start() before it uses any of the
// helpers.
class LptpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mqttEvInit();
        httpClientInit();
        mdTestReset();
        appState().listening = false; // the dispatcher's listeners went with the reset
        // The event tables have to be registered after mdTestReset, and before the listener that
        // is hooked into the AppSrv table.
        mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
        mdEventTableRegister(mdModuleID_AppSrv, appSrvEvent_Num);
        mdListenTableRegister(mdModuleID_AppSrv, appSrvEvent_Downlink, onDownlink);
        gReqs.clear();
        nsMoteIndexClear();
        nsAppListClear();
        const AppSrvLookups lookups = {nsMoteFindByEui, nullptr};
        appSrvLookupsSet(&lookups);
        // The quotes in this name and in the second device's name exercise JSON escaping. An
        // unescaped quote would make the message unparsable, and jsonMember would return
        // "<missing>".
        app1_ = addApp(1, "big \"files\"", APP_ENCODE_HEXSTR);
        app2_ = addApp(2, "bulk", APP_ENCODE_BASE64);
        mote1_ = addMote(EUI_1, "node-1", app1_);
        mote2_ = addMote(EUI_2, "node \"2\"", app2_);
    }
    void TearDown() override {
        // Must run before the loop below, which checks that no device still holds an LPTP context,
        // even when a test ended with fragments in flight or a partial message.
        appSrvTeardown();
        for (auto &m : motes_) {
            EXPECT_EQ(nullptr, m->lptp_ctx); // teardown frees every context
            for (auto &e : m->message_log.entries) {
                if (e.text) {
                    // The recorded texts are heap blocks still attached to the device at this
                    // point, and destroying the Mote objects comes later, so they are released
                    // here.
                    safe_free(e.text);
                }
            }
        }
        if (pool_) {
            httpApplicationClientFree(pool_);
        }
        nsMoteIndexClear();
        nsAppListClear();
        mdTestReset();
        configDocumentRelease();
    }
    // The fixture owns the application through apps_. The raw pointer stays valid when the vector
    // grows, because only the unique_ptr moves and not the object it points to.
    Application *addApp(uint16_t id, const char *name, uint8_t encode) {
        apps_.push_back(std::make_unique<Application>());
        Application *a = apps_.back().get();
        a->id = id;
        snprintf(a->name, sizeof a->name, "%s", name);
        a->data_encode = encode;
        // The application id is filled in now, while the {{...}} placeholders stay for the server
        // to replace. Of the four topics only the uplink one carries the device name, and its
        // expected result is built separately in rxTopic.
        std::string base = "application/" + std::to_string(id) + "/device/{{device_EUI}}/";
        snprintf(a->topic_uplink, sizeof a->topic_uplink, "%s{{device_name}}/rx", base.c_str());
        snprintf(a->topic_join, sizeof a->topic_join, "%sjoin", base.c_str());
        snprintf(a->topic_ack, sizeof a->topic_ack, "%sack", base.c_str());
        snprintf(a->topic_status, sizeof a->topic_status, "%sstatus", base.c_str());
        nsAppAdd(a);
        return a;
    }
    Mote *addMote(uint64_t eui, const char *name, Application *app) {
        motes_.push_back(std::make_unique<Mote>());
        Mote *m = motes_.back().get();
        m->dev_eui = eui;
        m->name = nsMoteNameIntern(name);
        m->application = app;
        // The cast keeps the low 32 bits of the EUI: 0x00112233AABBCCDD gives the address
        // 0xAABBCCDD, so the two devices get different addresses.
        m->dev_addr = static_cast<uint32_t>(eui);
        m->lptp = 1;
        nsMoteAdd(m);
        return m;
    }
    // Broker, server (with `settings` added to the "quenwick" object) and a probe on
    // "application/#".
    void start(const std::string &settings = "") {
        ASSERT_TRUE(broker_.start());
        // The settings text is spliced in between two members of the object, so a non-empty one
        // must end with a comma, as in "lptp_rx_idle":"1", with the comma included.
        std::string doc = R"({"quenwick":{"enable":"1","broker_ip":"127.0.0.1","broker_port":")" +
                          std::to_string(port_) + R"(","client_id":"lptp-test-)" +
                          std::to_string(port_) + R"(","mqtt_version":"3.1.1",)" + settings +
                          R"("mqtt_auth":{"enable":0},"mqtt_topic":{"topic_downlink":)"
                          R"("application/{{application_ID}}/device/{{device_EUI}}/tx"}}})";
        ASSERT_TRUE(qwtest::writeFile(dir_.file("ostrand.json"), doc));
        ASSERT_EQ(0, configDocumentLoad(dir_.file("ostrand.json").c_str()));
        // Init has to run between loading and releasing the document, since that is when the
        // server can read its settings from it. The timeouts and limits the tests pass in stay in
        // force after the release.
        appSrvInit();
        configDocumentRelease();
        // Waiting for the server's own subscription proves that the broker connection is up before
        // a test publishes anything. The probe then joins on a wildcard that covers the topics of
        // both applications.
        ASSERT_TRUE(runLoopUntil([&] { return log_.contains("subscribe success"); }, 5000));
        ASSERT_TRUE(probe_.connectAndSubscribe("application/#"));
    }
    // Runs the loop until the dispatcher has delivered everything raised so far.
    static void drain() {
        // Tests read gReqs, the log and the statistics straight after up, ack or downlink, which
        // works because those helpers end here. It covers the event queue only: messages
        // travelling through the broker need await or settle. It gives up after one second.
        runLoopUntil([] { return mdQueueLength(mdEventPriority_Normal) == 0; }, 1000);
    }
    static AppUplinkRecord record(Mote *m, uint8_t fport, const Bytes &payload) {
        // Zero initialisation matters: the join, ack and statusPresent flags start at 0, so a
        // plain record counts as data and the callers set just the flag they want.
        AppUplinkRecord r{};
        r.application = m->application;
        r.mote = m;
        r.devEui = m->dev_eui;
        snprintf(r.deviceName.data(), r.deviceName.size(), "%s", m->name);
        r.applicationId = m->application->id;
        r.fport = fport;
        r.payloadLength = static_cast<uint16_t>(payload.size());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes. The payload must also fit the record's fixed array, as nothing here limits
        // it.
        if (!payload.empty()) {
            memcpy(r.payload.data(), payload.data(), payload.size());
        }
        return r;
    }
    static void raise(const AppUplinkRecord &r) {
        ASSERT_EQ(0, mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_AppUplink,
                                   &r, sizeof r));
        drain();
    }
    static void up(Mote *m, const Bytes &fragment) { raise(record(m, PORT, fragment)); }
    // An acknowledgement travels as the same uplink event, with no payload, FPort 0 and the tag of
    // the downlink it answers. The tests use tag 0 for the ACK of a downlink that LPTP did not
    // send.
    static void ack(Mote *m, uint32_t tag) {
        AppUplinkRecord r = record(m, 0, {});
        r.ack = 1;
        r.ackTag = tag;
        raise(r);
    }
    // A downlink published by the application on the device's "tx" topic.
    void downlink(Mote *m, const Bytes &data, int port = 7) {
        // The data is encoded the way the device's application is set up, hex for the first and
        // base64 for the second, so both decoders are reached depending on the device a test
        // picks.
        std::string hex = hexUpper(data);
        std::string text = R"({"fPort":)" + std::to_string(port) + R"(,"data":")" +
                           (m->application->data_encode == APP_ENCODE_HEXSTR ? hex : b64(data)) +
                           "\"}";
        char eui[17];
        eui64ToHexStr(m->dev_eui, eui);
        std::string topic =
            "application/" + std::to_string(m->application->id) + "/device/" + eui + "/tx";
        // The handler is called directly and not through the broker, so the downlink is already
        // handled when drain returns and the probe sees no copy of it. Each call uses a fresh
        // message id.
        appMqttMessageHandle(++mid_, topic.c_str(), text.c_str(), text.size());
        drain();
    }
    static std::string b64(const Bytes &data) {
        // Base64 needs four characters for every three bytes begun, so twice the size plus 8 is
        // ample: 1025 bytes need 1368 characters and get 2058. The string is then cut to the
        // length returned, or to nothing on an error.
        std::string out(data.size() * 2 + 8, '\0');
        int n = b64Encode(data.data(), data.size(), out.data(), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    std::vector<std::string> await(const std::string &topic, size_t n, int ms = 3000) {
        return probe_.await(topic, n, ms);
    }
    // Keeps listening for a while so that a message that should not exist has time to arrive
    // before a test counts what the probe holds.
    void settle(int ms = 300) { probe_.settle(ms); }
    static std::string rxTopic(uint64_t eui, const char *name, int app) {
        char t[17];
        // Sixteen lower-case digits with leading zeros, plus the terminator. EUI_1 of application
        // 1 gives application/1/device/00112233aabbccdd/node-1/rx.
        snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(eui));
        return "application/" + std::to_string(app) + "/device/" + t + "/" + name + "/rx";
    }

    qwtest::LogCapture log_{"appSrv=debug,LPTP=debug"};
    qwtest::TempDir dir_;
    int port_ = 0;
    // Members are initialised in declaration order, and this initialiser also stores the chosen
    // port in port_. So port_ must be declared above, or its own "= 0" would wipe the value, and
    // probe_ must come below to receive it.
    qwtest::Broker broker_{port_ = qwtest::freeTcpPort()};
    qwtest::MqttProbe probe_{port_, "lptp-probe"};
    std::vector<std::unique_ptr<Application>> apps_;
    std::vector<std::unique_ptr<Mote>> motes_;
    // Set only by the HTTP test. The fixture keeps the pointer so that TearDown can free the pool
    // after the server has been torn down.
    HttpCtx *pool_ = nullptr;
    Application *app1_, *app2_;
    Mote *mote1_, *mote2_;
    int mid_ = 100;
};

// Reassembly, one case after another on one device: each case's fragments, the message it
// publishes (or none) and the log line it leaves.
TEST_F(LptpTest, UplinkReassemblyTable) {
    start();
    const Bytes a = pattern(10, 1), b = pattern(10, 2), c = pattern(10, 3), d = pattern(5, 4);
    Bytes full; // LTYPE 1: 25 fragments of 40 bytes, then 24 more: 1024
    std::vector<Bytes> big;
    // FCNT 1 on an LTYPE 1 fragment means more will follow, so these 25 leave 1000 bytes pending
    // and publish nothing. The next case adds to them: 1000 + 40 would pass 1024 and is dropped,
    // while 1000 + 24 lands exactly on it.
    for (uint8_t i = 1; i <= 25; i++) {
        big.push_back(frag(1, 10, 1, i, pattern(40, i)));
        full = cat({full, pattern(40, i)});
    }
    Bytes beyond = {0, 9, 3, 2, 255}; // FSIZE 255 in a 20-byte payload
    Bytes rest = pattern(15, 9);
    beyond.insert(beyond.end(), rest.begin(), rest.end());
    // The cases share one device and its reassembly state, so their order matters: the
    // "(continued)" case works only directly after the one that sends big. A null logLine means
    // that no line is looked for.
    struct Case {
        const char *name;
        std::vector<Bytes> frags;
        bool published;
        Bytes message;
        const char *logLine;
    } cases[] = {
        {"repeated fragment 2 replaces its first copy",
         {frag(0, 1, 3, 1, a), frag(0, 1, 3, 2, b), frag(0, 1, 3, 2, c), frag(0, 1, 3, 3, d)},
         true,
         cat({a, c, d}),
         "LPTP: FSER 2 Retrans"},
        {"gap dropped, then the fragments in order",
         {frag(0, 2, 3, 1, a), frag(0, 2, 3, 3, d), frag(0, 2, 3, 2, b), frag(0, 2, 3, 3, d)},
         true,
         cat({a, b, d}),
         "LPTP: FSER ERROR"},
        {"LTYPE 1 ends with FCNT 0",
         {frag(1, 3, 1, 1, a), frag(1, 3, 1, 2, b), frag(1, 3, 0, 3, d)},
         true,
         cat({a, b, d}),
         "LPTP FRAME END"},
        {"FSER 0", {frag(0, 4, 1, 0, a)}, false, {}, "LPTP : FSER ERROR"},
        {"fragment under 5 bytes", {{0, 5, 1, 1}}, false, {}, "has no header"},
        {"LTYPE 0 with FSER above FCNT", {frag(0, 6, 0, 1, a)}, false, {}, "above FCNT 0"},
        {"wrong MSER dropped, the right one completes",
         {frag(0, 7, 2, 1, a), frag(0, 8, 2, 2, b), frag(0, 7, 2, 2, c)},
         true,
         cat({a, c}),
         "MSER ERROR"},
        {"FSIZE beyond the payload dropped (nothing copied or counted)",
         {frag(0, 9, 3, 1, a), beyond, frag(0, 9, 3, 3, d), frag(0, 9, 3, 2, rest),
          frag(0, 9, 3, 3, d)},
         true,
         cat({a, rest, d}),
         "FSIZE 255 beyond the 15 data bytes"},
        {"overflow drop changes nothing: the shorter resend ends at exactly 1024",
         big,
         false,
         {},
         nullptr},
        {"(continued) 40 more bytes overflow, 24 fit",
         {frag(1, 10, 0, 26, pattern(40, 26)), frag(1, 10, 0, 26, pattern(24, 26))},
         true,
         cat({full, pattern(24, 26)}),
         "LPTP: Payload size overflow"},
        {"a repeat of the last fragment after publication publishes nothing",
         {frag(0, 11, 2, 1, a), frag(0, 11, 2, 2, d), frag(0, 11, 2, 2, d)},
         true,
         cat({a, d}),
         "FSER 2 without a message in progress"},
        {"FSER 1 restarts a message in progress",
         {frag(0, 12, 3, 1, a), frag(0, 12, 3, 2, b), frag(0, 13, 2, 1, c), frag(0, 13, 2, 2, d)},
         true,
         cat({c, d}),
         "LPTP FRAME END"},
    };
    // Collects the messages of the publishing cases, 8 of the 12, in sending order. They are
    // compared with what the broker delivered only after all cases have run.
    std::vector<Bytes> expected;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Without this a line left by an earlier case could satisfy a later one; "LPTP FRAME END",
        // for instance, is expected twice.
        log_.clear();
        uint64_t before = appSrvStatistics()->uplink_nb;
        for (const Bytes &f : k.frags) {
            up(mote1_, f);
        }
        // The counter runs on over the cases, so the difference is checked. It must be exactly one
        // or zero, which ties a missing or extra publication to its case before the broker is
        // consulted.
        EXPECT_EQ(before + (k.published ? 1 : 0), appSrvStatistics()->uplink_nb);
        if (k.published) {
            expected.push_back(k.message);
        }
        if (k.logLine) {
            EXPECT_TRUE(log_.contains(k.logLine)) << log_.text();
        }
    }
    std::string topic = rxTopic(EUI_1, "node-1", 1);
    auto got = await(topic, expected.size());
    settle();
    // await returns once enough messages are there, so the list is read again after the pause. A
    // ninth, unwanted message would then break the count below, which also guards the indexing in
    // the loop.
    got = probe_.on(topic);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        // Messages are matched by position. The first is a, c, d: 10 + 10 + 5 bytes, so its "size"
        // is 25.
        EXPECT_EQ(hexUpper(expected[i]), jsonMember(got[i], "data"));
        EXPECT_EQ(std::to_string(expected[i].size()), jsonMember(got[i], "size"));
    }
}

// The message as published (keys, order, escaping, encoding), on a topic with the device name,
// posted to "UplinkUrl" and logged as type 2; joins, acks and status of the device publish
// nothing.
TEST_F(LptpTest, PublishedMessageTopicHttpAndNothingElse) {
    qwtest::HttpServer http;
    http.answer = "";
    start();
    pool_ = httpApplicationClientInit(app2_->name, nullptr, 0, 2, 4);
    app2_->http = pool_;
    app2_->http_enable = 1;
    std::string url = http.url("/up");
    app2_->UplinkUrl = const_cast<char *>(url.c_str());
    mote2_->message_log.recording = 1;

    // The join, the status and the ACK go in before the uplink. Anything published for them would
    // therefore reach the probe too and break the count of one message at the end.
    AppUplinkRecord join = record(mote2_, 0, {});
    join.join = 1;
    raise(join);
    AppUplinkRecord st = record(mote2_, 0, {});
    st.statusPresent = 1;
    raise(st);
    ack(mote2_, 0);
    // FSER 1 of FCNT 1 is a complete message in a single fragment. Its bytes 1, 2, 3 are "AQID" in
    // base64.
    up(mote2_, frag(0, 1, 1, 1, {1, 2, 3}));

    std::string topic = rxTopic(EUI_2, "node \"2\"", 2);
    auto got = await(topic, 1);
    ASSERT_EQ(1u, got.size());
    // The timestamp changes from run to run, so the text is compared as a fixed part before it and
    // a fixed part after it. Together they pin the order of the keys.
    const std::string head =
        R"({"applicationID":"2","applicationName":"bulk",)"
        R"("devEUI":"0102030405060708","deviceName":"node \"2\"","timestamp":)";
    const std::string tail = R"(,"fPort":5,"data":"AQID","size":3,"data_encode":"base64"})";
    EXPECT_EQ(head, got[0].substr(0, head.size())) << got[0];
    EXPECT_EQ(tail, got[0].substr(got[0].size() - tail.size())) << got[0];
    ASSERT_TRUE(runLoopUntil([&] { return http.requests().size() == 1; }, 3000));
    // The HTTP body, and the logged text below, must equal the MQTT message byte for byte,
    // timestamp included, so one text has to serve all three.
    EXPECT_EQ(got[0], http.requests()[0].body);
    ASSERT_EQ(1u, mote2_->message_log.count);
    EXPECT_EQ(APP_MSG_UPLINK, mote2_->message_log.entries[0].type);
    EXPECT_EQ(got[0], mote2_->message_log.entries[0].text);
    settle();
    EXPECT_EQ(1u, probe_.messages().size()); // no join, status or ack message
    EXPECT_EQ(1u, appSrvStatistics()->uplink_nb);
    EXPECT_EQ(0u, appSrvStatistics()->join_nb + appSrvStatistics()->ack_nb +
                      appSrvStatistics()->devstat_nb);
    // The pointer refers to the local string url, which ends with this function, while the
    // application lives on until the fixture is destroyed.
    app2_->UplinkUrl = nullptr;
}

// A message's fragments: 40 data bytes at most, header 0/serial/count/FSER/FSIZE, CHK, confirmed,
// the message's FPort, each sent after the previous one's ACK; a second message waits its turn.
// Over 1024 bytes is refused, exactly 1024 taken.
TEST_F(LptpTest, DownlinkFragmentsAckedInTurn) {
    start();
    const Bytes msg = pattern(100, 0x30);
    downlink(mote1_, msg);
    // Handed over while the first message is still in flight. The count of one request at the
    // start of the loop shows that it did not go out early.
    downlink(mote1_, pattern(1, 0x77), 8);
    Bytes got;
    const uint8_t sizes[] = {40, 40, 20};
    for (uint8_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(i + 1u, gReqs.size());
        // The reference points into gReqs, and the ack at the end of the loop body can add a
        // request and move the vector's storage. The tag is passed by value, and r must not be
        // used after that call.
        const AppDownlinkRequest &r = gReqs[i];
        EXPECT_EQ(mote1_, r.mote);
        EXPECT_EQ(7, r.fport);
        EXPECT_EQ(1, r.confirmed);
        EXPECT_NE(0u, r.tag);
        // Five header bytes, the data and one check byte: 46, 46 and 26 bytes for the three
        // fragments.
        ASSERT_EQ(sizes[i] + 6u, r.payloadSize);
        const uint8_t header[] = {0, 1, 3, static_cast<uint8_t>(i + 1), sizes[i]};
        EXPECT_EQ(0, memcmp(header, r.payload.data(), 5));
        // The check byte is the sum, modulo 256, of all bytes before it, header included.
        uint8_t chk = 0;
        for (size_t k = 0; k + 1 < r.payloadSize; k++) {
            chk = static_cast<uint8_t>(chk + r.payload[k]);
        }
        EXPECT_EQ(chk, r.payload[r.payloadSize - 1u]);
        got.insert(got.end(), r.payload.begin() + 5, r.payload.begin() + 5 + sizes[i]);
        ack(mote1_, r.tag);
    }
    EXPECT_EQ(msg, got);
    EXPECT_TRUE(log_.contains("LPTP : Downlink 1 Send Done"));
    ASSERT_EQ(4u, gReqs.size()); // the second message, serial 2, one fragment
    const uint8_t second[] = {0, 2, 1, 1, 1, 0x77};
    EXPECT_EQ(0, memcmp(second, gReqs[3].payload.data(), sizeof second));
    EXPECT_EQ(8, gReqs[3].fport);
    ack(mote1_, gReqs[3].tag);
    EXPECT_EQ(0u, appLptpQueuedTotal());

    log_.clear();
    downlink(mote2_, pattern(1025, 1));
    EXPECT_TRUE(log_.contains("not decodable or over 1024 bytes, refused")) << log_.text();
    EXPECT_EQ(4u, gReqs.size());
    downlink(mote2_, pattern(1024, 1));
    ASSERT_EQ(5u, gReqs.size());
    // 1024 bytes at 40 each make 25 full fragments and one of 24, hence FCNT 26. The serial is 1:
    // it is counted per device, and the refused message did not use one up.
    const uint8_t first[] = {0, 1, 26, 1, 40};
    EXPECT_EQ(0, memcmp(first, gReqs[4].payload.data(), sizeof first));
}

// Timeouts count per message: two for fragment 1 (each resent with the same bytes and tag),
// one for fragment 2, and the message fails; the next one starts, and a late ACK of the
// failed message moves nothing.
TEST_F(LptpTest, ThirdTimeoutFailsTheMessageNextOneGoes) {
    start(R"("lptp_ack_timeout_ms":"150",)");
    downlink(mote1_, pattern(100, 1));
    downlink(mote1_, pattern(10, 2));
    // The original and two resends. The ACK below is then sent before the third timeout, which
    // would fail the message.
    ASSERT_TRUE(runLoopUntil([] { return gReqs.size() == 3; }, 2000));
    for (int i : {1, 2}) {
        EXPECT_EQ(gReqs[0].tag, gReqs[i].tag);
        EXPECT_EQ(0, memcmp(gReqs[0].payload.data(), gReqs[i].payload.data(), 47));
    }
    ack(mote1_, gReqs[0].tag);
    ASSERT_EQ(4u, gReqs.size());
    EXPECT_EQ(2, gReqs[3].payload[3]); // FSER 2
    // Fragment 2 fails at its first timeout because the two of fragment 1 still count; the ACK did
    // not reset them. That is why just two retry lines are expected.
    ASSERT_TRUE(runLoopUntil([&] { return log_.contains("LPTP : Downlink 1 Tx Failed"); }, 2000));
    EXPECT_EQ(2, countOf(log_.text(), "Tx Timeout, Retry"));
    // The failure line can be logged before the next message's request has been delivered, so the
    // queue is emptied before counting. The five are three copies of fragment 1, one of fragment 2
    // and the new message.
    drain();
    ASSERT_EQ(5u, gReqs.size());
    const uint8_t next[] = {0, 2, 1, 1, 10};
    EXPECT_EQ(0, memcmp(next, gReqs[4].payload.data(), sizeof next));
    ack(mote1_, gReqs[3].tag); // late ACK of the failed message
    EXPECT_EQ(5u, gReqs.size());
    EXPECT_TRUE(log_.contains("ACK of another downlink"));
    ack(mote1_, gReqs[4].tag);
    EXPECT_TRUE(log_.contains("LPTP : Downlink 2 Send Done"));
}

// An ACK advances only the fragment it acknowledges: the second copy of a retried fragment and
// a plain confirmed downlink's ACK leave the fragment in flight where it is.
TEST_F(LptpTest, AckOfRetryCopyOrPlainConfirmedDownlinkSkipsNothing) {
    start(R"("lptp_ack_timeout_ms":"200",)");
    downlink(mote1_, pattern(100, 1));
    ASSERT_TRUE(runLoopUntil([] { return gReqs.size() == 2; }, 2000)); // fragment 1 twice
    uint32_t t1 = gReqs[0].tag;
    ack(mote1_, t1); // first copy acknowledged
    ASSERT_EQ(3u, gReqs.size());
    EXPECT_EQ(2, gReqs[2].payload[3]);
    // Both copies carry the same tag, so a device that received both acknowledges t1 twice.
    // Fragment 2 has its own tag, and counting this ACK for it would skip data the device may not
    // have.
    ack(mote1_, t1); // second copy acknowledged
    ack(mote1_, 0);  // a plain confirmed downlink acknowledged
    EXPECT_EQ(3u, gReqs.size());
    EXPECT_EQ(2, countOf(log_.text(), "ACK of another downlink"));
    EXPECT_FALSE(log_.contains("Send Done"));
    ack(mote1_, gReqs[2].tag);
    ASSERT_EQ(4u, gReqs.size());
    EXPECT_EQ(3, gReqs[3].payload[3]);
    ack(mote1_, gReqs[3].tag);
    EXPECT_TRUE(log_.contains("LPTP : Downlink 1 Send Done"));
    // Three fragments plus one resend make four requests; the stray ACKs caused no further one.
    EXPECT_EQ(4u, gReqs.size());
}

// Queue limits: per device and in total; beyond them the new message is dropped with a line.
TEST_F(LptpTest, QueueCapsDropTheNewMessage) {
    start(R"("lptp_queue_max":"2","lptp_queue_total":"3",)");
    downlink(mote1_, pattern(50, 1));
    downlink(mote1_, pattern(50, 2));
    // The message in flight counts towards the limit: one being sent and one waiting already make
    // 2, so this third one is refused.
    downlink(mote1_, pattern(50, 3));
    EXPECT_TRUE(log_.contains("downlink queue full (2 messages), new one dropped"));
    downlink(mote2_, pattern(50, 4));
    // This device holds one message, below its own limit of 2, but the total is already 2 + 1 = 3.
    // So it is the overall limit that refuses this one.
    downlink(mote2_, pattern(50, 5));
    EXPECT_TRUE(log_.contains("downlink queues full (3 messages in all), new one dropped"));
    EXPECT_EQ(3u, appLptpQueuedTotal());
    EXPECT_EQ(2u, gReqs.size()); // the first fragment of each device's first message
}

// A partial message idle too long is dropped with a line; a later fragment of it publishes
// nothing.
TEST_F(LptpTest, IdlePartialMessageDropped) {
    start(R"("lptp_rx_idle":"1",)");
    up(mote1_, frag(0, 1, 2, 1, pattern(10, 1)));
    ASSERT_TRUE(runLoopUntil([&] { return log_.contains("idle for 1 s"); }, 3000));
    // This fragment would have completed the two-part message had the first part still been held.
    // The unchanged counter shows that nothing was published from the remainder.
    up(mote1_, frag(0, 1, 2, 2, pattern(10, 2)));
    EXPECT_TRUE(log_.contains("FSER 2 without a message in progress"));
    EXPECT_EQ(0u, appSrvStatistics()->uplink_nb);
}

} // namespace

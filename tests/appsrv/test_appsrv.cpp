// Application server against a real mosquitto broker and a real HTTP server on loopback: the
// four messages, downlinks from an MQTT client and from HTTP answers, and TLS.
#include "appsrv/appsrv.h"

#include "config/config.h"
#include "core/dbg.h"
#include "core/httpclient.h"
#include "core/module.h"
#include "gwbridge/gwbridge.h"
#include "nwksrv/nwksrv.h"
#include "tests/support/broker.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using qwtest::LogCapture;
using qwtest::runLoopUntil;

namespace {

// In topics and messages an EUI is 16 lower-case hex digits with its leading zeros, so this one
// reads 00112233aabbccdd.
constexpr uint64_t EUI_A = 0x00112233AABBCCDDull; // application 1, base64, radio info
constexpr uint64_t EUI_B = 0x0102030405060708ull; // application 2, hexstr
constexpr uint64_t EUI_C = 0x1111111111111111ull; // application 3, Cayenne LPP
// SetUp creates a gateway for GW_KNOWN and none for GW_UNKNOWN, so a reception through the latter
// has no position to report and is left out of rxInfo.
constexpr uint64_t GW_KNOWN = 0xAA555A0000000101ull;
constexpr uint64_t GW_UNKNOWN = 0xAA555A00000009FFull;

// Downlink requests in order of arrival. It is a global because the listener is a plain function
// without a fixture pointer; SetUp empties it so that one test cannot see the requests of another.
std::vector<AppDownlinkRequest> g_downlinks;
// Stands in for the receiver of downlink events. The request is copied by value, so tests can
// inspect it after the handler returns. A wrong size fails the test and leaves this function
// before the copy, so no half-filled request is stored.
void onDownlink(Event *ev) {
    AppDownlinkRequest r;
    ASSERT_EQ(sizeof r, ev->DataLen);
    memcpy(&r, ev->Data, sizeof r);
    g_downlinks.push_back(r);
}

// Parsed JSON owned by the test.
struct Json {
    // Invalid text leaves o null, which is why tests check o before they trust the members.
    explicit Json(const std::string &text) : o(json_tokener_parse(text.c_str())) {}
    // Drops the one reference that parsing gave, and with it the whole tree; json-c accepts a null
    // object here.
    ~Json() { json_object_put(o); }
    // The returned object is borrowed from the tree and must not be released or used after this
    // Json ends. A missing key and a JSON null both give nullptr.
    json_object *get(const char *key) const {
        json_object *v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? v : nullptr;
    }
    // Numbers come back in their JSON text form, so an fPort of 2 compares equal to "2". The
    // marker for an absent key makes a failed comparison readable.
    std::string str(const char *key) const {
        json_object *v = get(key);
        return v ? json_object_get_string(v) : "<missing>";
    }
    int members() const { return o ? json_object_object_length(o) : -1; }
    json_object *o;
};

// Fills in the application number at once but leaves the device placeholder for the server to
// replace. Id 1 gives application/1/device/{{device_EUI}}/rx for uplinks.
void setTopics(Application *app, int id) {
    std::string base = "application/" + std::to_string(id) + "/device/{{device_EUI}}/";
    snprintf(app->topic_join, sizeof app->topic_join, "%sjoin", base.c_str());
    snprintf(app->topic_uplink, sizeof app->topic_uplink, "%srx", base.c_str());
    snprintf(app->topic_ack, sizeof app->topic_ack, "%sack", base.c_str());
    snprintf(app->topic_status, sizeof app->topic_status, "%sstatus", base.c_str());
    snprintf(app->topic_downlink, sizeof app->topic_downlink, "%stx", base.c_str());
}

// Fixture with three applications of one device each and one gateway. Tests feed uplinks in as
// network server events through raise() and read the resulting messages with the probe; downlinks
// go the other way, from the probe or an HTTP answer into g_downlinks. Everything runs on the
// test's own loop, so a result appears only while runLoopUntil, await or settle is running.
class AppSrvTest : public ::testing::Test {
  protected:
    // Prepares the tables and data but does not start the server: each test does that with
    // start(), after it has started the broker it wants.
    void SetUp() override {
        mqttEvInit();
        httpClientInit();
        mdTestReset();
        // Nothing here starts a network server, yet its event table is needed because raise()
        // posts events in that module's name.
        mdEventTableRegister(mdModuleID_NwkSrv, nwkSrvEvent_Num);
        mdEventTableRegister(mdModuleID_AppSrv, appSrvEvent_Num);
        mdListenTableRegister(mdModuleID_AppSrv, appSrvEvent_Downlink, onDownlink);
        g_downlinks.clear();
        nsMoteIndexClear();
        nsAppListClear();
        // The server finds devices and gateways through these two functions, so nsMoteAdd and
        // create_gateway decide what exists for it.
        const AppSrvLookups lookups = {nsMoteFindByEui, gwManagerFind};
        appSrvLookupsSet(&lookups);
        gwManagerInit();
        Gateway *gw = create_gateway(GW_KNOWN, GW_LINK_UDP);
        // These values return in rxInfo as 52.500000, -4.250000 and 12, which the uplink test
        // compares as text.
        gw->latitude = 52.5;
        gw->longitude = -4.25;
        gw->altitude = 12;

        appA_ = addApp(1, "sensors", APP_ENCODE_BASE64, APP_FORMAT_RAW);
        // Set for this application alone; the uplink test relies on application 2 having no rxInfo
        // member.
        appA_->ReportRadioInfo = 1;
        appB_ = addApp(2, "meters", APP_ENCODE_HEXSTR, APP_FORMAT_RAW);
        appC_ = addApp(3, "lpp", APP_ENCODE_BASE64, APP_FORMAT_CAYENNE_LPP);
        moteA_ = addMote(EUI_A, "node-a", appA_, 0x26011234);
        moteB_ = addMote(EUI_B, "node-b", appB_, 0x26015678);
        moteC_ = addMote(EUI_C, "node-c", appC_, 0x2601AAAA);
    }
    // The server is stopped first, while the pools, devices and applications it works with still
    // exist. The objects in motes_ and apps_ are destroyed after this function, with the fixture's
    // members.
    void TearDown() override {
        appSrvTeardown();
        for (auto &m : motes_) {
            for (auto &e : m->message_log.entries) {
                // Entries without a recorded message have a null text. The texts are released
                // here, before the devices that hold the pointers are destroyed.
                if (e.text) {
                    safe_free(e.text);
                }
            }
        }
        // A pool that a test has already freed must have been removed from pools_, or it would be
        // freed twice here.
        for (HttpCtx *h : pools_) {
            httpApplicationClientFree(h);
        }
        // The index and the list hold plain pointers to the fixture's objects, so they are emptied
        // before those objects are destroyed.
        nsMoteIndexClear();
        nsAppListClear();
        mdTestReset();
        configDocumentRelease();
    }
    // Each application has its own heap allocation, so the returned pointer, which devices also
    // keep, stays valid when apps_ grows.
    Application *addApp(uint16_t id, const char *name, uint8_t encode, uint8_t format) {
        apps_.push_back(std::make_unique<Application>());
        Application *a = apps_.back().get();
        a->id = id;
        snprintf(a->name, sizeof a->name, "%s", name);
        a->data_encode = encode;
        a->PayloadFormat = format;
        setTopics(a, id);
        nsAppAdd(a);
        return a;
    }
    // The application must have been added before, since the device refers to it by pointer. As in
    // addApp, the device keeps its address when the vector grows.
    Mote *addMote(uint64_t eui, const char *name, Application *app, uint32_t addr) {
        motes_.push_back(std::make_unique<Mote>());
        Mote *m = motes_.back().get();
        m->dev_eui = eui;
        m->name = nsMoteNameIntern(name);
        m->application = app;
        m->dev_addr = addr;
        nsMoteAdd(m);
        return m;
    }
    // Writes the document, starts the server and waits for its subscription.
    bool start(const std::string &downlinkTopic = "application/{{application_ID}}/device/"
                                                  "{{device_EUI}}/tx",
               const std::string &auth = R"({"enable":0})", bool waitSubscribed = true) {
        // The topic is placed between quotes as it stands, so it must not contain a quote or a
        // backslash, while auth must be a complete JSON object. The broker port is also part of
        // the client id, which keeps servers on different ports apart.
        std::string doc = R"({"quenwick":{"enable":"1","broker_ip":"127.0.0.1","broker_port":")" +
                          std::to_string(port_) + R"(","client_id":"appsrv-test-)" +
                          std::to_string(port_) + R"(","mqtt_version":"3.1.1","mqtt_auth":)" +
                          auth + R"(,"mqtt_topic":{"topic_downlink":")" + downlinkTopic + R"("}}})";
        qwtest::writeFile(dir_.file("ostrand.json"), doc);
        if (configDocumentLoad(dir_.file("ostrand.json").c_str()) != 0) {
            return false;
        }
        appSrvInit();
        // Released as soon as the server is initialised, so whatever it needs later must have been
        // taken over by then. The pass phrase test depends on this: it asks for the phrase after
        // the release.
        configDocumentRelease();
        // For tests whose connection is meant to fail; waiting for a subscription would only run
        // into the time limit.
        if (!waitSubscribed) {
            return true;
        }
        // Connecting and subscribing happen in the loop, so a test that published a downlink
        // before this log line could lose it.
        return runLoopUntil([&] { return log_.contains("subscribe success"); }, 5000);
    }
    // The order matters: the broker must run before either client connects. The probe's filter
    // matches every topic under application/, including downlinks the probe publishes itself.
    bool startWithProbe() {
        return broker_.start() && start() && probe_.connectAndSubscribe("application/#");
    }
    // Waits until the probe holds n messages on the topic.
    std::vector<std::string> await(const std::string &topic, size_t n = 1, int ms = 3000) {
        // The count covers all messages the probe has on the topic since it connected, not just
        // new ones: after one message was read, the next is awaited with n = 2.
        return probe_.await(topic, n, ms);
    }
    // Runs the loop a little, pumping the probe, so that nothing more arrives unseen.
    void settle(int ms = 300) { probe_.settle(ms); }
    // Builds an ordinary uplink with one reception by the known gateway; tests then change the
    // fields they are about. The two counters differ, 7 up and 3 down, so a message that reports
    // the wrong one is noticed. The payload must fit the record's fixed array.
    AppUplinkRecord record(Mote *m, uint8_t fport, std::vector<uint8_t> payload) {
        AppUplinkRecord r{};
        r.application = m->application;
        r.mote = m;
        r.devEui = m->dev_eui;
        snprintf(r.deviceName.data(), r.deviceName.size(), "%s", moteName(m));
        r.applicationId = m->application->id;
        r.fport = fport;
        r.fcntUp = 7;
        r.fcntDown = 3;
        r.drIndex = 5;
        r.frequency = 868100000;
        r.payloadLength = static_cast<uint16_t>(payload.size());
        // An empty vector may have a null data pointer, which must not be passed to memcpy.
        if (!payload.empty()) {
            memcpy(r.payload.data(), payload.data(), payload.size());
        }
        // The order is RSSI, SNR, gateway and time; the time is an array and is filled on the next
        // line. The remaining receptions stay zero from the initialisation above.
        r.receptions[0] = {-57.0f, 9.5f, GW_KNOWN, {}};
        snprintf(r.receptions[0].time.data(), APP_TIME_TEXT_SIZE, "2026-12-16T08:00:00.5Z");
        return r;
    }
    // Posts the record as the network server would. A failed assertion leaves only this helper,
    // not the calling test, though the test is still marked as failed.
    void raise(const AppUplinkRecord &r) {
        ASSERT_EQ(0, mdCreateEvent(mdModuleID_NwkSrv, mdEventPriority_Normal, nwkSrvEvent_AppUplink,
                                   &r, sizeof r));
    }
    // Gives the application its own connection pool, which pools_ keeps for TearDown. Nothing is
    // posted until the test also sets a URL such as UplinkUrl.
    HttpCtx *enablePush(Application *app, int maxConnections = 4, int maxQueue = 8) {
        HttpCtx *h = httpApplicationClientInit(app->name, nullptr, 0, maxConnections, maxQueue);
        pools_.push_back(h);
        app->http = h;
        app->http_enable = 1;
        return h;
    }
    static std::string topic(uint64_t eui, const char *kind, int app) {
        // Room for 16 hex digits and the terminating zero.
        char t[17];
        snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(eui));
        return "application/" + std::to_string(app) + "/device/" + t + "/" + kind;
    }

    // Many tests wait for log lines, so the levels chosen here matter: raising the threshold of a
    // module would make those waits time out.
    LogCapture log_{"appSrv=debug,mqttEv=info,httpClient=info"};
    qwtest::TempDir dir_;
    int port_ = 0;
    // The port is chosen inside this initialiser. Members are initialised in order of declaration,
    // so port_ must stand before broker_, and probe_ after it, or the probe would get port 0.
    qwtest::Broker broker_{port_ = qwtest::freeTcpPort()};
    qwtest::MqttProbe probe_{port_, "appsrv-probe"};
    std::vector<std::unique_ptr<Application>> apps_;
    std::vector<std::unique_ptr<Mote>> motes_;
    // Freed by TearDown. The applications hold the same pointers but do not own them.
    std::vector<HttpCtx *> pools_;
    Application *appA_, *appB_, *appC_;
    Mote *moteA_, *moteB_, *moteC_;
};

TEST_F(AppSrvTest, JoinMessageOnlyEvenWithAPayload) {
    ASSERT_TRUE(startWithProbe());
    EXPECT_EQ(1, appSrvStatistics()->connected);
    // Topic levels count from 0: application, the id, device, and then the EUI at 3.
    EXPECT_TRUE(log_.contains("SubTopicDevEuiPositon = 3"));
    AppUplinkRecord r = record(moteA_, 0, {1, 2});
    // The join flag decides the kind of message: the two payload bytes must neither appear in the
    // join message nor cause an uplink message.
    r.join = 1;
    r.fcntUp = r.fcntDown = 0;
    raise(r);
    auto got = await(topic(EUI_A, "join", 1));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(R"({"applicationID":"1","applicationName":"sensors","deviceName":"node-a",)"
              R"("devEUI":"00112233aabbccdd","devAddr":"26011234"})",
              got[0]);
    settle();
    // The probe sees all application topics, so one message in total proves that no rx message was
    // sent beside the join.
    EXPECT_EQ(1u, probe_.messages().size());
    EXPECT_EQ(1u, appSrvStatistics()->join_nb);
    EXPECT_EQ(0u, appSrvStatistics()->uplink_nb);
}

TEST_F(AppSrvTest, UplinkInBase64WithRadioInfoAndInHex) {
    ASSERT_TRUE(startWithProbe());
    AppUplinkRecord r = record(moteA_, 2, {0x01, 0x02, 0x03});
    r.adr = 1;
    // Of the three receptions this one must vanish, leaving two rxInfo entries that both name the
    // known gateway.
    r.receptions[1] = {-90.0f, -3.25f, GW_UNKNOWN, {}};
    r.receptions[2] = {-80.0f, 1.0f, GW_KNOWN, {}}; // no time text
    raise(r);
    raise(record(moteB_, 9, {0x0A, 0x1B}));
    auto a = await(topic(EUI_A, "rx", 1));
    auto b = await(topic(EUI_B, "rx", 2));
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, b.size());
    Json ja(a[0]);
    ASSERT_NE(nullptr, ja.o) << a[0];
    EXPECT_EQ("AQID", ja.str("data"));
    EXPECT_EQ("base64", ja.str("data_encode"));
    EXPECT_EQ("2", ja.str("fPort"));
    EXPECT_EQ("7", ja.str("fCnt"));
    EXPECT_EQ("node-a", ja.str("deviceName"));
    // Compared as raw text because parsing would hide the number formats and the member order. The
    // second entry ends after its location: a reception without a time text gets no time member.
    EXPECT_NE(std::string::npos,
              a[0].find(R"("adr":true,"rxInfo":[{"gatewayID":"aa555a0000000101","loRaSNR":9.5,)"
                        R"("rssi":-57,"location":{"latitude":52.500000,"longitude":-4.250000,)"
                        R"("altitude":12},"time":"2026-12-16T08:00:00.5Z"},{"gatewayID":)"
                        R"("aa555a0000000101","loRaSNR":1.0,"rssi":-80,"location":{"latitude":)"
                        R"(52.500000,"longitude":-4.250000,"altitude":12}}],"txInfo":)"
                        R"({"frequency":868100000,"dr":5}})"))
        << a[0];
    Json jb(b[0]);
    EXPECT_EQ("0A1B", jb.str("data"));
    EXPECT_EQ("hexstring", jb.str("data_encode"));
    EXPECT_EQ(nullptr, jb.get("rxInfo"));
    EXPECT_EQ(2u, appSrvStatistics()->uplink_nb);
}

TEST_F(AppSrvTest, UnknownGatewayGivesEmptyRxInfo) {
    ASSERT_TRUE(startWithProbe());
    AppUplinkRecord r = record(moteA_, 2, {0x01});
    // The only reception now has no known gateway, so the list must be empty but still present.
    r.receptions[0].gatewayEui = GW_UNKNOWN;
    raise(r);
    auto a = await(topic(EUI_A, "rx", 1));
    ASSERT_EQ(1u, a.size());
    EXPECT_NE(std::string::npos, a[0].find(R"("adr":false,"rxInfo":[],"txInfo":)")) << a[0];
    // Parsing the whole message shows that the empty list left no stray comma or bracket.
    EXPECT_NE(nullptr, Json(a[0]).o);
}

TEST_F(AppSrvTest, CayenneObjectAndOnlyDataObject) {
    ASSERT_TRUE(startWithProbe());
    // Cayenne LPP: type 67 carries tenths of a degree, so 00EB = 235 gives 23.5; type 68 carries
    // half percents, so 61 = 97 gives 48.5.
    raise(record(moteC_, 1, {0x01, 0x67, 0x00, 0xEB, 0x03, 0x68, 0x61}));
    auto c = await(topic(EUI_C, "rx", 3));
    ASSERT_EQ(1u, c.size());
    EXPECT_NE(std::string::npos,
              c[0].find(R"("data_encode":"base64","object":{"temperature":23.5,"humidity":48.5}})"))
        << c[0];
    // From here on the message consists of the decoded object alone, without application, device
    // or data members.
    appC_->OnlyDataObject = 1;
    // A position is three signed 24-bit numbers: FAD4E0 is -338720 ten-thousandths of a degree, so
    // -33.8720; 0212DE is 135902, so 13.5902; 000064 is 100 hundredths of a metre, so 1.00.
    raise(record(moteC_, 1, {0x01, 0x88, 0xFA, 0xD4, 0xE0, 0x02, 0x12, 0xDE, 0x00, 0x00, 0x64}));
    c = await(topic(EUI_C, "rx", 3), 2);
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(R"({"location":{"latitude":-33.8720,"longitude":13.5902,"altitude":1.00}})", c[1]);
}

TEST_F(AppSrvTest, AckOnlyOnPortZeroAndStatusBatteryLevels) {
    ASSERT_TRUE(startWithProbe());
    AppUplinkRecord r = record(moteA_, 0, {});
    r.ack = 1;
    raise(r);
    auto ack = await(topic(EUI_A, "ack", 1));
    ASSERT_EQ(1u, ack.size());
    // The fCnt of an acknowledgement is the downlink counter, 3 in record(), and not the uplink
    // counter 7.
    EXPECT_EQ(R"({"applicationID":"1","applicationName":"sensors","deviceName":"node-a",)"
              R"("devEUI":"00112233aabbccdd","acknowledged":true,"fCnt":3})",
              ack[0]);
    // Covers the special battery values. The level is battery / 254 * 100: 0 means external power
    // and gives 0.00, 254 gives 100.00, and 255 means unknown but is still computed, giving
    // 100.39. Each tail includes the closing brace, so nothing may follow it.
    struct Case {
        uint8_t battery;
        int8_t margin;
        const char *tail;
    } cases[] = {
        {0, -5,
         R"("battery":0,"margin":-5,"externalPowerSource":true,"batteryLevelUnavailable":false,"batteryLevel":0.00})"},
        {254, 10,
         R"("battery":254,"margin":10,"externalPowerSource":false,"batteryLevelUnavailable":false,"batteryLevel":100.00})"},
        {255, 0,
         R"("battery":255,"margin":0,"externalPowerSource":false,"batteryLevelUnavailable":true,"batteryLevel":100.39})"},
    };
    for (const Case &c : cases) {
        AppUplinkRecord s = record(moteB_, 0, {});
        s.statusPresent = 1;
        s.battery = c.battery;
        s.margin = c.margin;
        raise(s);
    }
    // The messages are compared by index, so they must arrive in the order in which the records
    // were raised.
    auto st = await(topic(EUI_B, "status", 2), 3);
    ASSERT_EQ(3u, st.size());
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(std::string::npos, st[i].find(cases[i].tail)) << st[i];
    }
    settle();
    // One acknowledgement and three status messages.
    EXPECT_EQ(4u, probe_.messages().size()); // no uplink message for the FPort 0 record
    EXPECT_EQ(1u, appSrvStatistics()->ack_nb);
    EXPECT_EQ(3u, appSrvStatistics()->devstat_nb);
}

TEST_F(AppSrvTest, OutsideNamesCannotAddMembersOrLevels) {
    ASSERT_TRUE(startWithProbe());
    // If the quotes were copied unescaped, this name would end its string early and add a member
    // called evil.
    snprintf(appA_->name, sizeof appA_->name, "x\",\"evil\":\"1");
    AppUplinkRecord r = record(moteA_, 2, {0x01});
    snprintf(r.deviceName.data(), APP_DEVICE_NAME_SIZE, "n\"}\n,\"devEUI\":\"ffffffffffffffff\\");
    snprintf(r.receptions[0].time.data(), APP_TIME_TEXT_SIZE, "t\",\"rssi\":1,\"x\":\"");
    raise(r);
    auto a = await(topic(EUI_A, "rx", 1));
    ASSERT_EQ(1u, a.size());
    Json j(a[0]);
    ASSERT_NE(nullptr, j.o) << a[0];
    EXPECT_EQ(nullptr, j.get("evil"));
    EXPECT_EQ("00112233aabbccdd", j.str("devEUI"));
    // Escaping must be reversible: after parsing, the name equals the original with its quotes and
    // line break. The expected text is read back from the buffer, so a cut by snprintf does not
    // matter.
    EXPECT_EQ(r.deviceName.data(), j.str("deviceName"));
    EXPECT_EQ(appA_->name, j.str("applicationName"));

    // A device name placed in the topic must not add levels or wildcards.
    snprintf(appB_->topic_uplink, sizeof appB_->topic_uplink, "application/2/{{device_name}}/rx");
    AppUplinkRecord b = record(moteB_, 2, {0x01});
    snprintf(b.deviceName.data(), APP_DEVICE_NAME_SIZE, "node-a/../../1/device/x");
    raise(b);
    settle();
    // The one message is the earlier uplink of device A; the slashes in B's name made the server
    // drop the second.
    EXPECT_EQ(1u, probe_.messages().size());
    EXPECT_TRUE(log_.contains("cannot be a topic level, not published"));
}

TEST_F(AppSrvTest, DownlinkFromAnMqttClient) {
    ASSERT_TRUE(startWithProbe());
    // Recording is switched on for device A alone; the checks after the loop look at what was
    // kept.
    moteA_->message_log.recording = 1;
    // One row is one published message and the downlink it must give. The refused rows differ from
    // a good message in one point each where possible: 258 would become the valid port 2 if it
    // were cut to 8 bits before the range check, and "0A0" has an odd number of hex digits.
    struct Case {
        const char *name;
        std::string topic;
        std::string payload;
        Mote *mote; // null: no downlink
        uint8_t fport = 0;
        uint8_t confirmed = 0;
        std::vector<uint8_t> bytes = {};
    } cases[] = {
        {"base64 by topic",
         "application/1/device/00112233aabbccdd/tx",
         R"({"fPort":2,"data":"AQID"})",
         moteA_,
         2,
         0,
         {1, 2, 3}},
        {"upper-case topic level, confirmed",
         "application/1/device/00112233AABBCCDD/tx",
         R"({"confirmed":true,"fPort":5,"data":"AQ"})",
         moteA_,
         5,
         1,
         {1}},
        {"hex",
         "application/2/device/0102030405060708/tx",
         R"({"fPort":3,"data":"0A0b0c"})",
         moteB_,
         3,
         0,
         {0x0A, 0x0B, 0x0C}},
        {"no data", "application/1/device/00112233aabbccdd/tx", R"({"fPort":2})", nullptr},
        {"fport 0", "application/1/device/00112233aabbccdd/tx", R"({"fPort":0,"data":"AQID"})",
         nullptr},
        {"fport not a number", "application/1/device/00112233aabbccdd/tx",
         R"({"fPort":"2","data":"AQID"})", nullptr},
        {"fport out of range", "application/1/device/00112233aabbccdd/tx",
         R"({"fPort":258,"data":"AQID"})", nullptr},
        {"data not a string", "application/1/device/00112233aabbccdd/tx",
         R"({"fPort":2,"data":[1,2]})", nullptr},
        {"bad base64", "application/1/device/00112233aabbccdd/tx", R"({"fPort":2,"data":"AQ!D"})",
         nullptr},
        {"bad hex", "application/2/device/0102030405060708/tx", R"({"fPort":2,"data":"0A0"})",
         nullptr},
        {"huge data", "application/1/device/00112233aabbccdd/tx",
         R"({"fPort":2,"data":")" + std::string(20000, 'A') + R"("})", nullptr},
        {"not json", "application/1/device/00112233aabbccdd/tx", "hello\nforged line", nullptr},
        {"short level", "application/1/device/00112233aabbcc/tx", R"({"fPort":2,"data":"AQID"})",
         nullptr},
        {"unknown device", "application/1/device/ffffffffffffffff/tx",
         R"({"fPort":2,"data":"AQID"})", nullptr},
        {"other application's device", "application/1/device/0102030405060708/tx",
         R"({"fPort":2,"data":"0A0B"})", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_downlinks.clear();
        // The counter is compared with its value before each row, so the rows do not depend on
        // each other.
        uint64_t before = appSrvStatistics()->downlink_nb;
        ASSERT_TRUE(probe_.publish(c.topic, c.payload));
        if (c.mote) {
            ASSERT_TRUE(runLoopUntil(
                [&] {
                    // The probe needs its own turn in the loop, or its published message might not
                    // leave.
                    probe_.pump();
                    return !g_downlinks.empty();
                },
                3000));
            const AppDownlinkRequest &d = g_downlinks[0];
            EXPECT_EQ(c.mote, d.mote);
            EXPECT_EQ(c.fport, d.fport);
            EXPECT_EQ(c.confirmed, d.confirmed);
            EXPECT_EQ(c.bytes,
                      std::vector<uint8_t>(d.payload.begin(), d.payload.begin() + d.payloadSize));
            EXPECT_EQ(nullptr, d.next);
            EXPECT_EQ(before + 1, appSrvStatistics()->downlink_nb);
        } else {
            // The message is seen by the server ("payload [" is logged for every one).
            log_.clear();
            ASSERT_TRUE(runLoopUntil(
                [&] {
                    probe_.pump();
                    return log_.contains("mosquitto sub [MID-");
                },
                3000));
            // The log line shows that the message arrived; the extra time would let a wrongly
            // accepted downlink show up before the checks.
            settle(100);
            EXPECT_TRUE(g_downlinks.empty());
            EXPECT_EQ(before, appSrvStatistics()->downlink_nb);
        }
    }
    // Only the two accepted downlinks for device A are recorded, the refused ones leave no entry.
    // The stored text is the JSON as received.
    EXPECT_EQ(2u, moteA_->message_log.count);
    EXPECT_STREQ(R"({"fPort":2,"data":"AQID"})", moteA_->message_log.entries[0].text);
}

TEST_F(AppSrvTest, DownlinkRefusalsAreLoggedOnOneLine) {
    ASSERT_TRUE(startWithProbe());
    // Each row expects a log line of its own, so the log need not be cleared between rows. The
    // first payload holds a real line break, which must be logged as a backslash and an n.
    struct Case {
        std::string topic;
        std::string payload;
        const char *line;
    } cases[] = {
        {"application/1/device/00112233aabbccdd/tx", "hello\nQUENWICK forged",
         "Failed to parse json object - hello\\nQUENWICK forged"},
        {"application/1/device/00112233aabbcc/tx", "{}",
         "Cannot get device EUI from Topic : application/1/device/00112233aabbcc/tx"},
        {"application/1/device/ffffffffffffffff/tx", "{}", "mote ffffffffffffffff NOT FOUND"},
        {"application/1/device/0102030405060708/tx", R"({"fPort":2,"data":"0A"})",
         "is not a device of the application of topic"},
        {"application/1/device/00112233aabbccdd/tx", R"({"fPort":0,"data":"AQ"})",
         "on FPort 0 refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(probe_.publish(c.topic, c.payload));
        EXPECT_TRUE(runLoopUntil(
            [&] {
                probe_.pump();
                return log_.contains(c.line);
            },
            3000));
    }
    // A raw line break would let a payload start what looks like a separate log line.
    EXPECT_FALSE(log_.contains("\nQUENWICK forged"));
    EXPECT_TRUE(g_downlinks.empty());
}

TEST_F(AppSrvTest, DeviceFromThePayloadWithoutADeviceLevel) {
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(start("application/{{application_ID}}/tx"));
    // This probe only publishes, so its subscription is to a topic that is not used.
    ASSERT_TRUE(probe_.connectAndSubscribe("none"));
    EXPECT_TRUE(log_.contains("SubTopicDevEuiPositon = -1"));
    // Three messages: a good one, one without devEUI, and one that names application 2's device
    // under application 1. Waiting for the refusal of the last also covers the other two, as they
    // were sent before it.
    probe_.publish("application/2/tx", R"({"devEUI":"0102030405060708","fPort":4,"data":"FF"})");
    probe_.publish("application/1/tx", R"({"fPort":4,"data":"AQ"})");
    probe_.publish("application/1/tx", R"({"devEUI":"0102030405060708","fPort":4,"data":"FF"})");
    ASSERT_TRUE(runLoopUntil(
        [&] {
            probe_.pump();
            return log_.contains("is not a device of the application");
        },
        3000));
    ASSERT_EQ(1u, g_downlinks.size());
    EXPECT_EQ(moteB_, g_downlinks[0].mote);
    EXPECT_EQ(4, g_downlinks[0].fport);
    EXPECT_TRUE(
        log_.contains("Cannot get device EUI from payload : {\"fPort\":4,\"data\":\"AQ\"}"));
}

TEST_F(AppSrvTest, RetransmittedMessageIdIsLoggedAndHandled) {
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(start());
    const char *kDl = R"({"fPort":1,"data":"AQ"})";
    // Calls the handler directly, as a test cannot easily make the broker repeat a message id. The
    // repetition is logged but not filtered, so two downlinks are expected.
    appMqttMessageHandle(77, "application/1/device/00112233aabbccdd/tx", kDl, strlen(kDl));
    appMqttMessageHandle(77, "application/1/device/00112233aabbccdd/tx", kDl, strlen(kDl));
    ASSERT_TRUE(runLoopUntil([&] { return g_downlinks.size() == 2; }, 2000));
    EXPECT_TRUE(log_.contains("mosquitto MID [77] retran"));
    // A topic outside the subscription is not handled.
    appMqttMessageHandle(78, "application/1/device/00112233aabbccdd/rx", kDl, strlen(kDl));
    // The condition is never true, so the loop simply runs for the whole time.
    runLoopUntil([] { return false; }, 100);
    EXPECT_EQ(2u, g_downlinks.size());
}

TEST_F(AppSrvTest, HttpPushOnlyForConfiguredKindsAndAnswersQueueDownlinks) {
    ASSERT_TRUE(startWithProbe());
    qwtest::HttpServer http;
    enablePush(appA_);
    std::string url = http.url("/uplink");
    // The application gets a plain pointer into the local string, so url must outlive every push
    // and the pointer is reset before the test ends.
    appA_->UplinkUrl = url.data();
    http.answer = R"({"confirmed":false,"fPort":7,"data":"AQID"})";
    http.pieces = 3;

    AppUplinkRecord r = record(moteA_, 2, {0x05});
    // This record gives both an ack and an rx message on MQTT, but only the uplink URL is set, so
    // only the rx message is posted.
    r.ack = 1;
    raise(r);
    AppUplinkRecord j = record(moteA_, 0, {});
    j.join = 1;
    raise(j);
    ASSERT_TRUE(runLoopUntil([&] { return g_downlinks.size() == 1; }, 3000));
    settle();
    ASSERT_EQ(1u, http.requests().size()); // the ack and the join are not posted
    EXPECT_EQ("/uplink", http.requests()[0].path);
    auto published = probe_.on(topic(EUI_A, "rx", 1));
    ASSERT_EQ(1u, published.size());
    // The HTTP body must be the same text as the MQTT message, byte for byte.
    EXPECT_EQ(published[0], http.requests()[0].body);
    EXPECT_EQ(moteA_, g_downlinks[0].mote);
    EXPECT_EQ(7, g_downlinks[0].fport);
    EXPECT_EQ(3, g_downlinks[0].payloadSize);

    // Plain text and empty answers queue nothing; plain text gives the parse error line.
    g_downlinks.clear();
    http.pieces = 1;
    http.answer = "accepted";
    raise(record(moteA_, 2, {0x06}));
    ASSERT_TRUE(runLoopUntil(
        [&] { return log_.contains("Failed to parse json object - accepted"); }, 3000));
    http.answer = "";
    raise(record(moteA_, 2, {0x07}));
    // The server counts all requests of the test: the first uplink and the two posted after it.
    ASSERT_TRUE(runLoopUntil([&] { return http.requests().size() == 3; }, 3000));
    settle();
    EXPECT_TRUE(g_downlinks.empty());
    appA_->UplinkUrl = nullptr;
}

// A slow server holds 70 pushes of two applications before it answers them all: every answer
// reaches its own push, and the device it was made for.
TEST_F(AppSrvTest, EveryHeldHttpAnswerReachesItsOwnPush) {
    ASSERT_TRUE(startWithProbe());
    qwtest::HttpServer http;
    // Equal to the number of pushes raised below, 35 for each device; with fewer requests the
    // server would not answer at all.
    http.holdUntil = 70;
    // The same six characters give different lengths: as Base64 they hold 36 bits, so 4 whole
    // bytes, and as hex 3 bytes. The size therefore shows whose encoding was used.
    http.answer = R"({"fPort":9,"data":"0A0B0C"})"; // Base64 for A, hex for B
    std::string url = http.url("/uplink");
    for (Application *app : {appA_, appB_}) {
        // 40 connections let all 35 pushes of an application be open at once. With fewer than 35,
        // the rest would wait for answers that the server holds back until it has all 70.
        enablePush(app, 40, 8);
        app->UplinkUrl = url.data();
    }
    for (int i = 0; i < 35; i++) {
        raise(record(moteA_, 2, {static_cast<uint8_t>(i)}));
        raise(record(moteB_, 2, {static_cast<uint8_t>(i)}));
    }
    ASSERT_TRUE(runLoopUntil([&] { return g_downlinks.size() >= 70; }, 10000))
        << g_downlinks.size() << " downlinks for " << http.requests().size() << " pushes";
    settle();
    // Checked again after settling, because the wait above ends at 70 and would not notice a
    // surplus downlink.
    ASSERT_EQ(70u, g_downlinks.size());
    int forA = 0;
    int forB = 0;
    for (const AppDownlinkRequest &d : g_downlinks) {
        forA += d.mote == moteA_ && d.payloadSize == 4;
        forB += d.mote == moteB_ && d.payloadSize == 3;
        EXPECT_EQ(9, d.fport);
    }
    EXPECT_EQ(35, forA);
    EXPECT_EQ(35, forB);
    // Every answer has been handled, so no record of a push may remain.
    EXPECT_EQ(0u, appHttpGatherCount());
    appA_->UplinkUrl = nullptr;
    appB_->UplinkUrl = nullptr;
}

// What is kept for a push lives as long as the pool's request: pushes dropped on a full queue
// keep nothing, and a pool freed with pushes unanswered or waiting leaves nothing behind.
TEST_F(AppSrvTest, HttpPushRecordsEndWithTheirRequests) {
    ASSERT_TRUE(startWithProbe());
    qwtest::HttpServer http;
    http.holdUntil = 1000; // never answers
    http.answer = R"({"fPort":9,"data":"AQID"})";
    std::string url = http.url("/uplink");
    // Two connections and three queue places, so that eight pushes overfill the pool.
    HttpCtx *pool = enablePush(appA_, 2, 3);
    appA_->UplinkUrl = url.data();
    for (int i = 0; i < 8; i++) {
        raise(record(moteA_, 2, {static_cast<uint8_t>(i)}));
    }
    ASSERT_TRUE(runLoopUntil([&] { return http.requests().size() == 2; }, 3000));
    EXPECT_EQ(5u, appHttpGatherCount()); // 2 on the connections, 3 queued, 3 dropped
    EXPECT_TRUE(log_.contains("Queue FULL, drop it"));

    // An answer cut inside its JSON value is logged when its transfer ends.
    qwtest::HttpServer cut;
    // The text is valid JSON as far as it goes, so the parser just waits for more; only the end of
    // the transfer shows that the value is incomplete.
    cut.answer = R"({"fPort":9,"data":)";
    std::string cutUrl = cut.url("/uplink");
    enablePush(appB_);
    appB_->UplinkUrl = cutUrl.data();
    raise(record(moteB_, 2, {0x01}));
    ASSERT_TRUE(runLoopUntil([&] { return log_.contains("ended inside its JSON value"); }, 3000));

    httpApplicationClientFree(pool);
    // The pool is the first entry because enablePush was called for application A first. It must
    // leave the list, or TearDown would free it again.
    pools_.erase(pools_.begin());
    // The application must not keep a pointer to the freed pool.
    appA_->http = nullptr;
    appA_->UplinkUrl = nullptr;
    appB_->UplinkUrl = nullptr;
    // Freeing the pool must release the records of both the two open and the three queued pushes;
    // the cut answer of application B must have released its own.
    EXPECT_EQ(0u, appHttpGatherCount());
    EXPECT_TRUE(g_downlinks.empty());
}

TEST_F(AppSrvTest, PassPhraseCallbackNeverCopiesMoreThanItsBuffer) {
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(start("application/{{application_ID}}/device/{{device_EUI}}/tx",
                      R"({"enable":0,"tls_key_pwd":"secret-pass"})"));
    // Filled with x so that a write beyond the given size would be visible.
    char buf[8] = "xxxxxxx";
    // With a size of 4 the callback copies "secr" without a terminating zero and returns the
    // number of characters copied; the x after them must be untouched.
    EXPECT_EQ(4, appTlsPwCallback(buf, 4, 0, nullptr));
    EXPECT_EQ(0, memcmp(buf, "secrxxx", 7));
    char big[64] = {};
    // The whole phrase fits here, so the result is its length, 11, and not the size of the buffer.
    EXPECT_EQ(11, appTlsPwCallback(big, sizeof big, 0, nullptr));
    EXPECT_STREQ("secret-pass", big);
}

TEST_F(AppSrvTest, CredentialsAreNotSentWithoutAVerifiedTlsConnection) {
    // Uses the fixture's port, which is free because broker_ is not started in this test.
    qwtest::Broker locked(port_, false); // refuses anonymous clients
    ASSERT_TRUE(locked.start());
    ASSERT_TRUE(start(
        "application/{{application_ID}}/device/{{device_EUI}}/tx",
        R"({"enable":1,"username":"u","password":"p","tls_cert":"/nonexistent/c.crt"})", false));
    EXPECT_TRUE(log_.contains("credentials not sent"));
    ASSERT_TRUE(runLoopUntil([&] { return log_.contains("Mqtt Connect failed"); }, 3000));
    EXPECT_EQ(0, appSrvStatistics()->connected);
}

class AppSrvTlsTest : public AppSrvTest {
  protected:
    void SetUp() override {
        // The base fixture is set up before a possible skip because googletest still runs TearDown
        // for a skipped test.
        AppSrvTest::SetUp();
        QW_SKIP_IN_ROUTER_BUILD("libmosquitto is built without TLS (no OpenSSL on the target)");
    }
    // Names only the CA and the protocol version, without user name or password, so the result
    // depends on the certificate check alone.
    std::string auth(const std::string &ca) {
        return R"({"enable":0,"ca_cert":")" + ca + R"(","tls_version":"tlsv1.2"})";
    }
    qwtest::TempDir certs_;
    qwtest::TlsFiles files_;
};

TEST_F(AppSrvTlsTest, SelfSignedCaConnects) {
    ASSERT_TRUE(qwtest::makeTlsFiles(certs_.path(), &files_));
    // Must come before the broker starts, since that is when it takes its listener settings.
    broker_.useTls(files_);
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(
        start("application/{{application_ID}}/device/{{device_EUI}}/tx", auth(files_.caCert)));
    EXPECT_EQ(1, appSrvStatistics()->connected);
    EXPECT_TRUE(log_.contains("CA CERT File " + files_.caCert));
}

TEST_F(AppSrvTlsTest, WrongCaIsRefused) {
    ASSERT_TRUE(qwtest::makeTlsFiles(certs_.path(), &files_));
    broker_.useTls(files_);
    ASSERT_TRUE(broker_.start());
    // The CA given here did not sign the broker's certificate. The subscription is not awaited
    // because it must never come.
    ASSERT_TRUE(start("application/{{application_ID}}/device/{{device_EUI}}/tx",
                      auth(files_.otherCaCert), false));
    ASSERT_TRUE(runLoopUntil([&] { return log_.contains("certificate verify failed"); }, 5000))
        << log_.text();
    // Runs the loop a little longer so that a connection made in spite of the failed check would
    // be noticed.
    runLoopUntil([] { return false; }, 300);
    EXPECT_EQ(0, appSrvStatistics()->connected);
    EXPECT_FALSE(log_.contains("Connect Success"));
}

} // namespace

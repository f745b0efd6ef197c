// Downlink side of the network server, started from configuration documents by nwkSrvInit on
// the real event loop and dispatcher, with a session store in a temporary directory: ADR and
// RXParamSetupReq bytes, the application-downlink queue, class A and class C scheduling and
// the configuration's edge cases. Frames are opened by a device double (OpenSSL) that checks
// every MIC and counter.
#include "core/httpclient.h"
#include "core/internal.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwAdr.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsConfig.h"
#include "nwksrv/nsDownlink.h"
#include "store/store.h"

#include "tests/nwksrv/nsfixture.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using lwdev::Bytes;
using nstest::deliver;
using nstest::gDown;
using nstest::key;
using nstest::phy;

// Hex digits as a configuration document spells them; key() turns the same text into bytes, so the
// server and the device double work from one definition.
constexpr const char *kAppKey = "2B96DC16D895EAC5D16AA9E46EF442DD";
constexpr const char *kNwkSKey = "3C8F262739BFE3B7BC0826991AD0504D";
constexpr const char *kAppSKey = "D5B73FAEF3E2C1B2A0B1C2D3E4F50617";
constexpr uint64_t kGateway = 0xAA555A0000000101ULL;

// A document with one application (id 7, "farm") holding `devices`; `lorawan` adds keys to
// the EU868 section.
std::string document(const std::string &lorawan, const std::string &devices,
                     const std::string &enable = "1") {
    // Builds the text by plain concatenation, so `lorawan` must be empty or begin with a comma,
    // since it lands right after the dl_pwr value. Empty `devices` gives an empty device list,
    // which is not the same as a document without one. Several tests search and replace parts of
    // this text, such as the region, network_id, app_eui and "devices" key, so a change in
    // spelling or spacing here can break them.
    return R"({"quenwick":{"enable":")" + enable + R"(",
      "mqtt_topic":{"topic_uplink":"application/{{application_ID}}/{{application_name}}/{{application_EUI}}/device/{{device_EUI}}/rx"},
      "lorawan":{"region":"EU868","network_id":"19","dl_pwr":"14")" +
           lorawan + R"(},
      "application":[{"id":7,"name":"farm","app_eui":"708DF09B58EA09A2","app_key":")" +
           kAppKey + R"(","devices":[)" + devices + "]}]}}";
}

// Both session keys are the shared constants, so abpDouble can open what the server sends to any
// device written here. `extra` is placed after the last closing quote and must therefore start
// with a comma when it is not empty.
std::string abpDevice(const char *eui, const char *addr, const std::string &extra = "") {
    return std::string(R"({"dev_eui":")") + eui + R"(","activation":"abp","dev_addr":")" + addr +
           R"(","network_session_key":")" + kNwkSKey + R"(","app_session_key":")" + kAppSKey +
           "\"" + extra + "}";
}

// Fixture for tests that start the server from a document. The helpers put requests in through the
// event dispatcher, as the application server would, and build the device end that checks the
// frames collected in gDown.
class NsDownlink : public nstest::ConfigTest {
  protected:
    // Posts the request as an event, so 0 means only that the event was accepted. The mote's own
    // queue changes when the loop later runs the handler, and a full queue is not reported here.
    // `size` must fit the payload array, and `mote` must stay alive until the event is handled,
    // since the request holds its pointer.
    static int queue(Mote *mote, uint8_t port, size_t size, uint8_t fill, bool confirmed = false) {
        AppDownlinkRequest req = {};
        req.mote = mote;
        req.fport = port;
        req.confirmed = confirmed ? 1 : 0;
        memset(req.payload.data(), fill, size);
        req.payloadSize = (uint16_t)size;
        return mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, appSrvEvent_Downlink, &req,
                             sizeof(req));
    }
    // Device end of an abpDevice entry: same session keys, no join needed. `addr` must be the one
    // in the document, as the address goes into the MIC and the payload encryption.
    lwdev::Device abpDouble(uint32_t addr) {
        lwdev::Device d;
        d.devAddr = addr;
        d.nwkSKey = key(kNwkSKey);
        d.appSKey = key(kAppSKey);
        return d;
    }

    // As a member it is constructed before the test body runs, so the lines logged during start()
    // are captured too.
    qwtest::LogCapture log{"nwkSrv=debug,lorawan=debug"};
};

// ---- ADR and RXParamSetupReq ----

struct AdrCase {
    // One row of the ADR table: the radio history and limits going in, and the exact command bytes
    // coming out.
    const char *name;
    std::array<float, 3> history;
    int uplinkDr;
    // Spreading factor that sets the SNR floor in the step formula, for example -7.5 dB for SF7
    // and -20 dB for SF12. It is given apart from uplinkDr, so a row can pair DR5 with the SF12
    // floor.
    uint32_t sf;
    int16_t margin;
    int8_t drMax;
    uint8_t powBefore;
    // Command byte 0x03, then data rate in the high and power index in the low half of one byte,
    // the channel mask low byte first, and the redundancy byte. 0x53 is thus DR5 with power index
    // 3, and mask 0x0007 enables channels 0 to 2.
    Bytes expected; // queued LinkADRReq, empty: none
};

// Runs lwADR on motes that are in no registry and compares the queued command with the table. A
// higher power index means weaker transmission, so negative steps lower the index and positive
// ones raise it once the data rate is at its limit. The last row equals the first except that the
// index already stands at 0, so no command is due.
TEST_F(NsDownlink, AdrWalksDataRateAndPower) {
    start(document("", ""));
    const AdrCase cases[] = {
        // steps = (-30 + 7.5 - 10) / 3 = -10: power walks to the strongest index, DR stays.
        {"fresh history", {-30, -30, -30}, 5, GW_DR_SF7, 10, 15, 5, {0x03, 0x50, 0x07, 0x00, 0x00}},
        // snr 9.5, steps = (9.5 + 20 - 5) / 3 = 8: DR0 -> DR5 in five steps, power +3.
        {"good link", {12.0f, 9.5f, 11.0f}, 0, GW_DR_SF12, 5, 5, 0, {0x03, 0x53, 0x07, 0x00, 0x00}},
        // steps 8 from DR5 at top: power capped at the weakest index 7.
        {"power cap", {12.0f, 9.5f, 11.0f}, 5, GW_DR_SF12, 5, 5, 6, {0x03, 0x57, 0x07, 0x00, 0x00}},
        {"nothing to change", {-30, -30, -30}, 5, GW_DR_SF7, 10, 15, 0, {}},
    };
    // The margin and data rate limits are process-wide settings, so they are set again for each
    // row before lwADR runs; the mote is built anew so that no queued command or history carries
    // over.
    for (const AdrCase &c : cases) {
        SCOPED_TRACE(c.name);
        Mote mote = {};
        nsMoteInit(&mote);
        mote.snr_history = c.history;
        mote.radio.tx_power = c.powBefore;
        lwNetSettings()->adrMarginDb = c.margin;
        lwNetSettings()->drMax = c.drMax;
        lwNetSettings()->drMin = 0;
        lwADR(&mote, c.uplinkDr, GW_MODU_LORA, GW_BW_125KHZ, c.sf);
        uint8_t out[LW_MAC_LIST_MAX];
        size_t n = 0;
        lwDequeueMacCmds(&mote, out, &n);
        EXPECT_EQ(c.expected, Bytes(out, out + n));
        // A row without a command has no byte to take the expected values from, and no answer to
        // feed back.
        if (!c.expected.empty()) {
            // In force only once the device accepts all three.
            EXPECT_EQ(c.powBefore, mote.radio.tx_power);
            // LinkADRAns has the same command byte as the request. Status 0x07 has the bits for
            // channel mask, data rate and power all set. After the 0x53 row, tx_dr must read 5 and
            // tx_power 3.
            const uint8_t ans[] = {0x03, 0x07};
            UplinkFrameRecord frame = {};
            lwParseMacCmd(&frame, &mote, ans, sizeof ans);
            EXPECT_EQ(c.expected[1] >> 4, mote.radio.tx_dr);
            EXPECT_EQ(c.expected[1] & 0x0F, mote.radio.tx_power);
        }
    }
}

TEST_F(NsDownlink, RxParamSetupBytesAndAnswer) {
    // The three receive settings differ from the values a fresh mote starts with, which is what
    // makes lwRxParamSetup queue a request and return 1.
    start(document(R"(,"Rx1DrOffset":"5","Rx2Datarate":"3","Rx2Frequency":"869525000")", ""));
    Mote mote = {};
    nsMoteInit(&mote);
    ASSERT_EQ(1, lwRxParamSetup(&mote));
    uint8_t out[LW_MAC_LIST_MAX];
    size_t n = 0;
    lwDequeueMacCmds(&mote, out, &n);
    // 0x53 packs RX1 offset 5 above RX2 data rate 3. The frequency is sent in units of 100 Hz, low
    // byte first: 869525000 / 100 = 8695250 = 0x84ADD2, hence D2 AD 84.
    EXPECT_EQ((Bytes{0x05, 0x53, 0xD2, 0xAD, 0x84}), Bytes(out, out + n));
    // Status 0x07 accepts the frequency, the RX2 data rate and the RX1 offset together. The mote's
    // radio fields then match the network settings, and the next call finds nothing to ask for.
    const uint8_t ans[] = {0x05, 0x07};
    UplinkFrameRecord frame = {};
    lwParseMacCmd(&frame, &mote, ans, sizeof ans);
    EXPECT_EQ(5, mote.radio.rx1_dr_offset);
    EXPECT_EQ(3, mote.radio.rx2_datarate);
    EXPECT_EQ(0, lwRxParamSetup(&mote)); // in line now
}

// ---- scheduling ----

// OTAA join, then a data uplink answered in RX1 with the queued application downlink: the
// join accept announces RxDelay 2, and the answer goes out 2 s after the uplink's timestamp
// on its frequency and data rate.
TEST_F(NsDownlink, JoinThenQueuedDownlinkInRx1) {
    start(document(R"(,"RECEIVE_DELAY1":"2")",
                   std::string(R"({"dev_eui":"0004A30B001C0530","app_key":")") + kAppKey + "\"}"));
    // The document gives the delay in seconds, the settings hold microseconds, the unit of the
    // gateway timestamps used below.
    EXPECT_EQ(2000000u, lwNetSettings()->region.receiveDelay1);
    Mote *mote = nsMoteFindByEui(0x0004A30B001C0530ULL);
    ASSERT_NE(nullptr, mote);
    lwdev::Device dev;
    dev.appEui = 0x70B3D57ED0000001ULL;
    dev.devEui = mote->dev_eui;
    dev.appKey = key(kAppKey);

    deliver(lwdev::frameRecord(dev.joinRequest(0x1234), -60, 7, kGateway, GW_DR_SF7, 1000000));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 1; }, 2000));
    // The double needs the nonce of its own join request to derive the session keys, which it then
    // uses for the data frames further down.
    lwdev::JoinAccept ja = dev.openJoinAccept(phy(gDown[0]), 0x1234);
    ASSERT_TRUE(ja.micOk);
    // Network id 19 sits above bit 25: 19 << 25 is 0x26000000, and the first address handed out
    // adds 1.
    EXPECT_EQ(0x26000001u, ja.devAddr);
    EXPECT_EQ(2, ja.rxDelay);
    // The join accept keeps its own delay of 5 s; the configured 2 s applies only to data frames.
    EXPECT_EQ(1000000u + 5000000u, gDown[0].timestamp);

    // The mote is class A, so the request waits in its queue until the uplink below opens a
    // receive window.
    ASSERT_EQ(0, queue(mote, 5, 5, 'h', true));
    UplinkFrameRecord up = lwdev::frameRecord(dev.dataUp(1, 1, {0x01}, {}, true), -70, 5, kGateway,
                                              GW_DR_SF9, 7000000);
    // Frequency and SF9 both differ from the RX2 defaults of 869.525 MHz and SF12, so the checks
    // below can tell an RX1 answer from an RX2 one.
    up.frequency = 868300000;
    deliver(up);
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 2; }, 3000));
    const DownlinkTxRequest &r = gDown[1];
    EXPECT_EQ(1, r.timed);
    EXPECT_EQ(7000000u + 2000000u, r.timestamp);
    EXPECT_EQ(868300000u, r.frequency);
    EXPECT_EQ(GW_DR_SF9, r.dataRate);
    EXPECT_EQ(14, r.power);
    // The first data downlink after this join carries counter 1, whereas the ABP devices in the
    // other tests start at 0. Sending it moves the server's counter on to 2.
    lwdev::Downlink dl = dev.openDownlink(phy(r), 1);
    ASSERT_TRUE(dl.micOk);
    EXPECT_EQ(LW_MTYPE_CONFIRMED_DOWN, dl.mtype);
    EXPECT_EQ(1, dl.fcnt);
    EXPECT_TRUE(dl.fctrl & LW_FCTRL_ACK);
    EXPECT_EQ(5, dl.port);
    EXPECT_EQ(Bytes(5, 'h'), dl.payload);
    EXPECT_EQ(2u, mote->fcnt_down);
}

// Posts one request more than the queue takes. All 130 posts succeed, because the limit is applied
// when the handler moves a request into the mote's queue; the loop must therefore drain the events
// before the count is read.
TEST_F(NsDownlink, QueueHolds129Requests) {
    start(document("", abpDevice("0004A30B001C0600", "26011F2A")));
    Mote *mote = nsMoteFindByAddr(0x26011F2A);
    ASSERT_NE(nullptr, mote);
    for (int i = 0; i < 130; i++) {
        ASSERT_EQ(0, queue(mote, 1, 4, (uint8_t)i));
    }
    ASSERT_TRUE(
        qwtest::runLoopUntil([] { return mdQueueLength(mdEventPriority_Normal) == 0; }, 2000));
    EXPECT_EQ(129u, mote->dl_count);
    EXPECT_EQ(4, nsAppDownlinkHeadSize(mote));
    EXPECT_TRUE(log.contains("Device downlink Queue is FULL, drop dl message"));
    EXPECT_TRUE(gDown.empty()); // class A: waits for an uplink
}

TEST_F(NsDownlink, ClassCFirstAtOnceSecondAfterFallback) {
    start(document("", abpDevice("0004A30B001C0600", "26011F2A", R"(,"Class":"C")")));
    Mote *mote = nsMoteFindByAddr(0x26011F2A);
    ASSERT_NE(nullptr, mote);
    // No uplink has arrived that could have told the server which gateway hears this device, so
    // the test names one; both downlinks must go out through it.
    mote->best_gw = kGateway;
    lwdev::Device dev = abpDouble(0x26011F2A);
    ASSERT_EQ(0, queue(mote, 3, 2, 0xA1));
    ASSERT_EQ(0, queue(mote, 3, 2, 0xB2));
    // Taken before the loop handles either request, so the measured time also includes sending the
    // first one. Only a lower bound is checked, slightly under 2 s to allow for timer granularity.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 1; }, 500));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 2; }, 3000));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const DownlinkTxRequest &r = gDown[i];
        EXPECT_EQ(0, r.timed); // immediately, in the RX2 parameters
        EXPECT_EQ(869525000u, r.frequency);
        EXPECT_EQ(GW_DR_SF12, r.dataRate);
        EXPECT_EQ(kGateway, r.gatewayEui);
        // The two frames must use counters 0 and 1 and come out in the order they were queued.
        lwdev::Downlink dl = dev.openDownlink(phy(r), i);
        ASSERT_TRUE(dl.micOk);
        EXPECT_EQ(i, dl.fcnt);
        EXPECT_EQ(Bytes(2, i == 0 ? 0xA1 : 0xB2), dl.payload);
    }
}

// Two class C devices start at 65535, one with a 16-bit counter and one with the default width.
// After one downlink the first is back at 0 and the second goes on to 65536. Class C lets both
// send without an uplink.
TEST_F(NsDownlink, FcntDownWrapsAt16Bits) {
    start(
        document("", abpDevice("0004A30B001C0600", "26011F2A", R"(,"Class":"C","fcntwidth":"16")") +
                         "," + abpDevice("0004A30B001C0601", "26011F2B", R"(,"Class":"C")")));
    Mote *m16 = nsMoteFindByAddr(0x26011F2A);
    Mote *m32 = nsMoteFindByAddr(0x26011F2B);
    ASSERT_TRUE(m16 && m32);
    m16->fcnt_down = 65535;
    m32->fcnt_down = 65535;
    ASSERT_EQ(0, queue(m16, 1, 1, 0x55));
    ASSERT_EQ(0, queue(m32, 1, 1, 0x55));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 2; }, 1000));
    EXPECT_EQ(0u, m16->fcnt_down);
    EXPECT_EQ(65536u, m32->fcnt_down);
    // Frames leave in the order queued, so the first is the 16-bit device's. It is sent with the
    // counter as it was before the increment, 65535, which is also the value the MIC is computed
    // with.
    lwdev::Downlink dl = abpDouble(0x26011F2A).openDownlink(phy(gDown[0]), 65535);
    EXPECT_TRUE(dl.micOk);
    EXPECT_EQ(0xFFFF, dl.fcnt);
}

// A payload no RX1 slot at DR0 can carry (51 bytes) is dropped there, never cut; the next
// request goes out in its place. In the class C slot it stays queued.
TEST_F(NsDownlink, OversizedDroppedInRx1NeverTruncated) {
    start(document("", abpDevice("0004A30B001C0600", "26011F2A") + "," +
                           abpDevice("0004A30B001C0601", "26011F2B", R"(,"Class":"C")")));
    Mote *mote = nsMoteFindByAddr(0x26011F2A);
    Mote *classC = nsMoteFindByAddr(0x26011F2B);
    ASSERT_TRUE(mote && classC);
    // The 60-byte request goes first on purpose of the check: the 10-byte one can only be sent if
    // the head of the queue is dropped and the next one tried in the same window.
    ASSERT_EQ(0, queue(mote, 2, 60, 0xEE));
    ASSERT_EQ(0, queue(mote, 2, 10, 0x11));
    ASSERT_EQ(0, queue(classC, 2, 60, 0xEE));
    ASSERT_TRUE(
        qwtest::runLoopUntil([] { return mdQueueLength(mdEventPriority_Normal) == 0; }, 1000));
    // Nothing has gone out yet for either device: the class A one has had no uplink, and the class
    // C request is too long for its slot but still counted in dl_count.
    EXPECT_TRUE(gDown.empty());
    EXPECT_EQ(1u, classC->dl_count);

    lwdev::Device dev = abpDouble(0x26011F2A);
    // An SF12 uplink puts the RX1 answer at DR0, where the limit is 51 bytes.
    deliver(lwdev::frameRecord(dev.dataUp(1, 1, {0x42}), -70, 5, kGateway, GW_DR_SF12, 3000000));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 1; }, 2000));
    EXPECT_TRUE(
        log.contains("lwDataDownComplete - Application DataSize 60 > MaxPayload 51, drop it"));
    // Opening with counter 0 shows that the dropped request used up no frame counter; a gap would
    // make the MIC check fail.
    lwdev::Downlink dl = dev.openDownlink(phy(gDown[0]), 0);
    ASSERT_TRUE(dl.micOk);
    EXPECT_EQ(2, dl.port);
    EXPECT_EQ(Bytes(10, 0x11), dl.payload);
    EXPECT_EQ(0u, mote->dl_count);
}

// ---- configuration ----

TEST_F(NsDownlink, DisabledServerRegistersNoListener) {
    start(document("", abpDevice("0004A30B001C0600", "26011F2A"), "0"));
    EXPECT_TRUE(log.contains("nsConfigInit: quenwick Disable"));
    EXPECT_FALSE(nsEnabled());
    EXPECT_EQ(nullptr, nsMoteFindByEui(0x0004A30B001C0600ULL));
    UplinkFrameRecord r = {};
    // With no listener registered for uplinks, creating the event fails with -1, which is how the
    // tests see from outside that the server is off.
    EXPECT_EQ(-1, mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal,
                                gwBridgeEvent_UplinkRcv, &r, sizeof(r)));
}

// A region typo builds no device: the server stays off and the stored sessions stay, rather
// than being purged as devices no longer configured. A document without a device list keeps
// them too.
TEST_F(NsDownlink, BadRegionOrNoDeviceListKeepsTheStore) {
    constexpr uint64_t kStored = 0x0004A30B001C0777ULL;
    // One device is configured in the good document, so a case that wrongly builds devices would
    // show up in the lookup by DevEUI below.
    std::string good = document("", abpDevice("0004A30B001C0600", "26011F2A"));
    // Replaces the first match only. `from` must occur in the text exactly as document() writes
    // it, otherwise find gives npos and replace throws.
    auto edited = [&good](const char *from, const char *to) {
        std::string doc = good;
        doc.replace(doc.find(from), strlen(from), to);
        return doc;
    };
    // The first three cases fail in the region or the lorawan section and leave the server off.
    // The last one lacks only the application list, so the server runs, without devices, and must
    // still not purge the store.
    const struct {
        std::string doc;
        const char *line;
        bool enabled;
    } cases[] = {
        {edited("EU868", "eu868"), "nsConfigInit: Unsupported OR Unknown Region code - eu868",
         false},
        {edited(R"("region":"EU868",)", ""), "nsConfigInit: Failed to get Region obj", false},
        {edited(R"("lorawan")", R"("lorawan_")"), "nsConfigInit: Failed to get lw json obj", false},
        {edited(R"("application")", R"("applications")"),
         "nsConfigInit: Failed to get app json obj", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The row is written before the restart, so it is in the store when start() decides what
        // to purge, and it is written afresh for each case.
        Mote row = {}; // a session of a device no longer in the document
        nsMoteInit(&row);
        row.dev_eui = kStored;
        ASSERT_EQ(0, dbRestoreMoteEntry(&row));
        row.dev_addr = 0x26000777;
        row.fcnt_up = 77;
        ASSERT_EQ(0, dbUpdateMoteEntry(&row));
        // Cleared here so that the expected line can only come from this case's document.
        log.clear();
        nwkSrvTeardown();
        nsConfigReset();
        start(c.doc);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(c.enabled, nsEnabled());
        EXPECT_EQ(nullptr, nsMoteFindByEui(0x0004A30B001C0600ULL));
        UplinkFrameRecord r = {};
        EXPECT_EQ(c.enabled ? 0 : -1, mdCreateEvent(mdModuleID_GwBridge, mdEventPriority_Normal,
                                                    gwBridgeEvent_UplinkRcv, &r, sizeof(r)));
        Mote probe = {};
        nsMoteInit(&probe);
        probe.dev_eui = kStored;
        ASSERT_EQ(0, dbRestoreMoteEntry(&probe));
        EXPECT_EQ(1, probe.stored);
        // The counter is the real proof that the old row survived. A device new to the store also
        // has `stored` at 1 once the server has loaded it, but it would not come back with 77.
        EXPECT_EQ(77u, probe.fcnt_up);
        if (!c.enabled) {
            EXPECT_EQ(REGION_NONE, regionCurrentCode());
        }
    }
}

TEST_F(NsDownlink, DevicesClassesWidthsAndAddresses) {
    // Five entries: one without DevEUI, one OTAA, one ABP without address or keys, and two ABP
    // devices sharing an address. The faulty ones must not stop the later ones from loading.
    start(document("", R"({"name":"no-eui"},{"dev_eui":"0004A30B001C0530","app_key":")" +
                           std::string(kAppKey) + R"("},)" +
                           R"({"dev_eui":"0004A30B001C0531","activation":"abp"},)" +
                           abpDevice("0004A30B001C0600", "26011F2A",
                                     R"(,"Class":"C","fcntwidth":"16","valid_fcnt":false)") +
                           "," + abpDevice("0004A30B001C0601", "26011F2A")));
    EXPECT_TRUE(log.contains("nsConfigInit: miss dev_eui"));
    Mote *otaa = nsMoteFindByEui(0x0004A30B001C0530ULL);
    ASSERT_NE(nullptr, otaa);
    EXPECT_EQ(MOTE_OTAA, otaa->activation);
    EXPECT_EQ(NS_DEVADDR_NONE, otaa->dev_addr);
    EXPECT_EQ(key(kAppKey), otaa->app_key);
    Mote *noAddr = nsMoteFindByEui(0x0004A30B001C0531ULL);
    ASSERT_NE(nullptr, noAddr); // registered by DevEUI only
    EXPECT_EQ(NS_DEVADDR_NONE, noAddr->dev_addr);
    Mote *abp = nsMoteFindByAddr(0x26011F2A);
    ASSERT_NE(nullptr, abp);
    // Document order decides: the first device keeps the address, and the log names it as the
    // owner when the second one asks for it.
    EXPECT_EQ(0x0004A30B001C0600ULL, abp->dev_eui); // the second user of the address is not indexed
    EXPECT_EQ(MOTE_CLASS_C, abp->Class);
    EXPECT_EQ(0u, abp->fcnt32);
    EXPECT_EQ(0, abp->valid_fcnt);
    EXPECT_EQ(1, abp->stored);
    EXPECT_TRUE(log.contains("already used by 0004a30b001c0600"));
}

// Device names live in one packed pool: each device reads back its own name, the longest kept
// whole, and a reloaded document's names replace the old ones.
TEST_F(NsDownlink, DeviceNamesReadBackAndFollowAReload) {
    // One less than the buffer size, leaving room for the terminating zero: the longest name that
    // fits without being cut.
    const std::string longest(NS_MOTE_NAME_SIZE - 1, 'n');
    auto named = [&](const char *eui, const std::string &name) {
        return std::string(R"({"dev_eui":")") + eui + R"(","app_key":")" + kAppKey +
               R"(","name":")" + name + R"("})";
    };
    // The third device has no name and must read back as an empty string, not as a neighbour's
    // name from the pool.
    start(document("", named("0004A30B001C0530", "pump-1") + "," +
                           named("0004A30B001C0531", longest) +
                           R"(,{"dev_eui":"0004A30B001C0532","app_key":")" + kAppKey + R"("})"));
    ASSERT_TRUE(nsMoteFindByEui(0x0004A30B001C0530ULL) && nsMoteFindByEui(0x0004A30B001C0531ULL) &&
                nsMoteFindByEui(0x0004A30B001C0532ULL));
    EXPECT_STREQ("pump-1", moteName(nsMoteFindByEui(0x0004A30B001C0530ULL)));
    EXPECT_EQ(longest, moteName(nsMoteFindByEui(0x0004A30B001C0531ULL)));
    EXPECT_STREQ("", moteName(nsMoteFindByEui(0x0004A30B001C0532ULL)));

    // A reload is teardown, reset, then start. The new document renames one device, names the one
    // that had none and leaves out the third, which must then be gone from the registry.
    nwkSrvTeardown();
    nsConfigReset();
    start(document("",
                   named("0004A30B001C0530", "pump-2") + "," + named("0004A30B001C0532", "valve")));
    EXPECT_STREQ("pump-2", moteName(nsMoteFindByEui(0x0004A30B001C0530ULL)));
    EXPECT_STREQ("valve", moteName(nsMoteFindByEui(0x0004A30B001C0532ULL)));
    EXPECT_EQ(nullptr, nsMoteFindByEui(0x0004A30B001C0531ULL));
}

// Pairs joined by `sep`, in lower case when asked: "2B:7E:15...", "2b-7e-15...".
std::string separated(const char *hex, char sep, bool lower = false) {
    std::string out;
    // Takes two digits at a time and stops when either is missing, so a lone last digit is left
    // out and an empty string stays empty. "A1B2C3" with '-' and lower becomes "a1-b2-c3".
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        if (i > 0) {
            out += sep;
        }
        out += lower ? (char)tolower(hex[i]) : hex[i];
        out += lower ? (char)tolower(hex[i + 1]) : hex[i + 1];
    }
    return out;
}

// Keys, EUIs and addresses read as the hex parsers do, separators and either case; the wrong
// number of digits is refused with a line naming the device and the key, never the value.
TEST_F(NsDownlink, HexFieldsAcceptSeparatorsButNotWrongLengths) {
    // Wrong by one byte in each direction: 34 digits here and 30 in the short key, both made of
    // valid hex digits, so only the length can be the reason for refusal.
    const std::string longKey = std::string(kAppKey) + "00";
    const std::string shortKey = std::string(kNwkSKey).substr(0, 30);
    // The first two devices are correct but written with different separators and letter case. The
    // third has a wrong length in three fields, and the fourth a DevEUI of 17 digits.
    std::string doc = document(
        "",
        R"({"dev_eui":"00:04:A3:0B:00:1C:05:30","app_key":")" + separated(kAppKey, ':') +
            R"("},{"dev_eui":"0004a30b-001c0600","activation":"abp","dev_addr":"26:01:1f:2A",)" +
            R"("network_session_key":")" + separated(kNwkSKey, '-', true) +
            R"(","app_session_key":")" + separated(kAppSKey, ' ') + R"("},)" +
            R"({"dev_eui":"0004A30B001C0700","activation":"abp","dev_addr":"26:01:1F",)" +
            R"("app_key":")" + longKey + R"(","network_session_key":")" + shortKey +
            R"("},{"dev_eui":"0004A30B001C07011","name":"long-eui"})");
    doc.replace(doc.find("708DF09B58EA09A2"), 16, "70-b3-d5-7e-d0-00-00-01");
    start(doc);

    Application *app = nsAppFindById(7);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(0x70B3D57ED0000001ULL, app->app_eui);
    Mote *otaa = nsMoteFindByEui(0x0004A30B001C0530ULL);
    ASSERT_NE(nullptr, otaa);
    EXPECT_EQ(key(kAppKey), otaa->app_key);
    Mote *abp = nsMoteFindByAddr(0x26011F2A);
    ASSERT_NE(nullptr, abp);
    EXPECT_EQ(0x0004A30B001C0600ULL, abp->dev_eui);
    EXPECT_EQ(key(kNwkSKey), abp->nwks_key);
    EXPECT_EQ(key(kAppSKey), abp->apps_key);

    Mote *bad = nsMoteFindByEui(0x0004A30B001C0700ULL);
    // A bad address or key does not cost the device its entry: it is registered by DevEUI, and the
    // refused fields stay as if they had not been given.
    ASSERT_NE(nullptr, bad);
    EXPECT_EQ(NS_DEVADDR_NONE, bad->dev_addr);
    EXPECT_EQ(lwdev::Key{}, bad->app_key);
    EXPECT_EQ(lwdev::Key{}, bad->nwks_key);
    // This is what the 17-digit DevEUI would become if it were cut to 16 digits; it must not be
    // registered under that number.
    EXPECT_EQ(nullptr, nsMoteFindByEui(0x0004A30B001C0701ULL));
    // The DevEUI identifies a device in these lines, except where the DevEUI itself is refused:
    // there the position in the list, counted from 0, and the name are used.
    for (const char *line :
         {"device 0004a30b001c0700 app_key is not 32 hex digits",
          "device 0004a30b001c0700 network_session_key is not 32 hex digits",
          "device 0004a30b001c0700 dev_addr is not 8 hex digits",
          R"(device 3 "long-eui" dev_eui is not 16 hex digits, device skipped)"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains(longKey.c_str()));
    EXPECT_FALSE(log.contains(shortKey.c_str()));

    // The key written with colons opens the join.
    lwdev::Device dev;
    dev.appEui = app->app_eui;
    dev.devEui = otaa->dev_eui;
    dev.appKey = key(kAppKey);
    deliver(lwdev::frameRecord(dev.joinRequest(0x0101), -60, 7, kGateway));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 1; }, 2000));
    EXPECT_TRUE(dev.openJoinAccept(phy(gDown[0]), 0x0101).micOk);
}

TEST_F(NsDownlink, RestoredOtaaAddressFollowsNetworkId) {
    Mote row = {};
    nsMoteInit(&row);
    row.dev_eui = 0x0004A30B001C0530ULL;
    // Network id 1 in the bits above 25 and device part 5. Under network id 3 the same device part
    // gives 3 << 25 | 5 = 0x06000005.
    row.dev_addr = 0x02000005;
    row.fcnt_up = 77;
    row.nwks_key = key(kNwkSKey);
    ASSERT_EQ(0, dbUpdateMoteEntry(&row));
    std::string doc =
        document("", std::string(R"({"dev_eui":"0004A30B001C0530","app_key":")") + kAppKey + "\"}");
    doc.replace(doc.find(R"("network_id":"19")"), 17, R"("network_id":"3")");
    start(doc);
    Mote *mote = nsMoteFindByAddr(0x06000005);
    ASSERT_NE(nullptr, mote);
    EXPECT_EQ(0x0004A30B001C0530ULL, mote->dev_eui);
    // Only the address is rebuilt; the stored session's counter goes on, and the old address no
    // longer finds the device.
    EXPECT_EQ(77u, mote->fcnt_up);
    EXPECT_EQ(nullptr, nsMoteFindByAddr(0x02000005));
}

TEST_F(NsDownlink, NetworkValuesChannelsAndApplications) {
    httpClientInit();
    // Valid settings mixed with unusable ones: a statistics interval of 0 falls back to the
    // default, and three of the six channel entries have an unknown model, a wrong type or a
    // frequency that is no number.
    std::string doc = document(
        R"(,"RECEIVE_DELAY1":"2","Rx2Frequency":"869100000","stat_interval":"0","adr_enable":"1",
            "dr_max":"5","DisableFcntCheck":"1","channels":[
            {"model":"LORA_MULTI","frequency":867100000},
            {"model":"LORA_STD","frequency":868300000,"bandwidth":250000,"datarate":7},
            {"model":"FSK_STD","frequency":868800000,"bandwidth":125000,"datarate":50000},
            {"model":"NOPE","frequency":867300000}, "x", {"model":"LORA_MULTI","frequency":"bad"}])",
        "");
    // Puts the http block and the payload format into the application, ahead of its device list.
    // The JSON parser turns the escapes in the second header into a real line break; the last list
    // element is not a string at all.
    doc.replace(doc.find(R"("devices")"), 9,
                R"("http":{"enable":"1","UplinkUrl":"http://127.0.0.1:1/up",
                   "http_headers":["X-Site: north","X-Bad: a\r\nHost: evil",7],
                   "http_max_connection":"2"},"PayloadFormat":"CAYENNElpp","devices")");
    start(doc);
    const LwNetSettings *s = lwNetSettings();
    EXPECT_EQ(2000000u, s->region.receiveDelay1);
    EXPECT_EQ(869100000u, s->region.rx2Frequency);
    EXPECT_EQ(1, s->adrEnable);
    EXPECT_EQ(5, s->drMax);
    EXPECT_EQ(1, s->disableFcntCheck);
    EXPECT_TRUE(log.contains("Disable Frame-counter Validate : true"));
    EXPECT_EQ(NS_STAT_INTERVAL_DEFAULT, nsStatIntervalGet());
    size_t count = 0;
    const BandChannel *band = regionBandChannels(&count);
    ASSERT_GE(count, 6u);
    // The region's three default channels take indexes 0 to 2, so the configured ones start at 3.
    EXPECT_EQ(867100000u, band[3].frequency);
    // Highest and lowest data rate in one byte, equal here because such a channel carries a single
    // rate: 250 kHz at SF7 is DR6, and FSK is DR7, giving 0x77 below.
    EXPECT_EQ(0x66, band[4].drRange);
    EXPECT_EQ(0x77, band[5].drRange);
    EXPECT_EQ(0u, band[6].frequency);

    Application *app = nsAppFindById(7);
    ASSERT_NE(nullptr, app);
    // Application placeholders are filled in when the document is loaded, with the EUI in lower
    // case; the device placeholder stays, as its value differs from one uplink to the next.
    EXPECT_STREQ("application/7/farm/70b3d57ed0000001/device/{{device_EUI}}/rx", app->topic_uplink);
    EXPECT_STREQ("", app->topic_join);
    EXPECT_EQ(key(kAppKey), app->app_key);
    EXPECT_EQ(1u, app->http_enable);
    ASSERT_NE(nullptr, app->http);
    EXPECT_EQ(1u, app->http_header_count); // the header with a line break is refused
    EXPECT_EQ(2u, app->http_max_connection);
    // Not set in the document, so this is the default queue limit.
    EXPECT_EQ(64u, app->http_max_queue);
    EXPECT_EQ(APP_FORMAT_CAYENNE_LPP, app->PayloadFormat);
}

// Documents of the wrong shape are logged and read as far as they go; none crashes.
TEST_F(NsDownlink, MalformedDocumentsNeverCrash) {
    // Rows go from a missing top section down to bad values inside devices. The last document
    // fails in its second application yet must be read on to the third, where one usable DevEUI
    // follows two unusable entries.
    const struct {
        const char *doc;
        const char *line;
    } cases[] = {
        {R"({"gwbridge":{}})", "Failed to get appsrv json obj"},
        {R"({"quenwick":[]})", "Failed to get appsrv json obj"},
        {R"({"quenwick":{"enable":"1"}})", "Failed to get lw json obj"},
        {R"({"quenwick":{"enable":"1","lorawan":"EU868"}})", "Failed to get lw json obj"},
        {R"({"quenwick":{"enable":"1","lorawan":{"region":5}}})", "Unsupported OR Unknown"},
        {R"({"quenwick":{"enable":"1","lorawan":{}}})", "Failed to get Region obj"},
        {R"({"quenwick":{"enable":"1","lorawan":{"region":"EU868"},"application":{}}})",
         "Failed to get app json obj"},
        {R"({"quenwick":{"enable":"1","lorawan":{"region":"EU868","RECEIVE_DELAY1":"99999",
            "Rx2Frequency":"-1","dr_max":"999"},"application":[7,{"id":"x","devices":"no"},
            {"devices":[1,{"dev_eui":"zz"},{"dev_eui":"0004A30B001C0530","dev_addr":"123",
            "app_key":"00"}]}]}})",
         "Failed to get dev json obj"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        // Log and configuration are cleared before each document, so neither a line nor a device
        // from the previous one can satisfy the checks.
        log.clear();
        nsConfigReset();
        start(c.doc);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        nwkSrvTeardown();
    }
    // Settings and registry outlive nwkSrvTeardown, so these checks after the loop see what the
    // last document left behind.
    EXPECT_EQ(1000000u, lwNetSettings()->region.receiveDelay1); // out of range: default kept
    EXPECT_EQ(869525000u, lwNetSettings()->region.rx2Frequency);
    Mote *m = nsMoteFindByEui(0x0004A30B001C0530ULL);
    ASSERT_NE(nullptr, m);
    // The address "123" is too short, so the device is present but has none.
    EXPECT_EQ(NS_DEVADDR_NONE, m->dev_addr);
}

} // namespace

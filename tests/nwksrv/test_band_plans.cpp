// The network server on the fixed-grid and channel-list band plans, started from documents:
// receive-window keys a plan cannot serve, the band's channel mask on a fixed grid (with and
// without ADR, accepted, refused), and uplinks at rates a plan has no RX1 for.
#include "config/config.h"
#include "core/internal.h"
#include "platform/uci/uci.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwAdr.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsConfig.h"
#include "nwksrv/nsDownlink.h"

#include "tests/nwksrv/nsfixture.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using lwdev::Bytes;
using nstest::deliver;
using nstest::gDown;
using nstest::key;
using nstest::phy;

constexpr const char *kNwkSKey = "3C8F262739BFE3B7BC0826991AD0504D";
constexpr const char *kAppSKey = "D5B73FAEF3E2C1B2A0B1C2D3E4F50617";
constexpr const char *kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr uint64_t kGateway = 0xAA555A0000000101ULL;
constexpr uint32_t kAddr = 0x26011F2A;

std::string document(const char *region, const std::string &lorawan,
                     const std::string &channels = "[]") {
    return std::string(R"({"quenwick":{"enable":"1","mqtt_topic":{},
      "lorawan":{"region":")") +
           region + R"(","network_id":"19","dl_pwr":"20","channels":)" + channels + lorawan +
           R"(},"application":[{"id":7,"name":"farm","app_eui":"70B3D57ED0000001","app_key":")" +
           kAppKey + R"(","devices":[{"dev_eui":"0004A30B001C0600","activation":"abp",
           "dev_addr":"26011F2A","network_session_key":")" +
           kNwkSKey + R"(","app_session_key":")" + kAppSKey + R"("}]}]}})";
}

// US915 sub-band 2 (channels 8-15) and the 500 kHz channel 65.
std::string us915SubBand2() {
    std::string s = "[";
    for (int i = 0; i < 8; i++) {
        s +=
            R"({"model":"LORA_MULTI","frequency":)" + std::to_string(903900000 + 200000 * i) + "},";
    }
    return s + R"({"model":"LORA_STD","frequency":904600000,"bandwidth":500000,"datarate":8}])";
}

class NsBandPlans : public nstest::ConfigTest {
  protected:
    static lwdev::Downlink open(const lwdev::Device &d, const DownlinkTxRequest &r) {
        Bytes p = phy(r);
        return d.openDownlink(p, p.size() > 7 ? (uint32_t)(p[6] | p[7] << 8) : 0);
    }
    lwdev::Device device() {
        lwdev::Device d;
        d.devAddr = kAddr;
        d.nwkSKey = key(kNwkSKey);
        d.appSKey = key(kAppSKey);
        return d;
    }
    // An uplink on `freq` at SF/bandwidth codes, ADR bit as given, MAC answers in FOpts.
    UplinkFrameRecord uplink(const lwdev::Device &d, uint32_t fcnt, uint32_t freq, uint32_t sf,
                             uint8_t bw, bool adr, const Bytes &fopts = {}) {
        UplinkFrameRecord up =
            lwdev::frameRecord(d.dataUp(fcnt, 1, {0x01}, fopts, false, adr ? LW_FCTRL_ADR : 0), -70,
                               5, kGateway, sf, 1000000 * fcnt);
        up.frequency = freq;
        up.bandwidth = bw;
        return up;
    }
    qwtest::LogCapture log{"nwkSrv=debug,lorawan=debug"};
};

// Keys the plan cannot serve keep its default, with a line naming key and plan.
TEST_F(NsBandPlans, StartupRefusesReceiveWindowKeysThePlanLacks) {
    struct Case {
        const char *region;
        const char *keys;
        uint8_t offset;
        uint32_t rx2f;
        int8_t rx2dr;
        const char *line; // nullptr: accepted without a line
    } cases[] = {
        {"US915", R"(,"Rx1DrOffset":"4")", 0, 923300000, 8,
         "Rx1DrOffset 4 refused, US915 defines 0-3"},
        {"US915", R"(,"Rx1DrOffset":"3")", 3, 923300000, 8, nullptr},
        {"EU868", R"(,"Rx1DrOffset":"6")", 0, 869525000, 0,
         "Rx1DrOffset 6 refused, EU868 defines 0-5"},
        {"AU915", R"(,"Rx1DrOffset":"6")", 0, 923300000, 8, "AU915 defines 0-5"},
        {"AS923", R"(,"Rx1DrOffset":"7")", 7, 923200000, 2, nullptr},
        {"US915", R"(,"Rx2Datarate":"3")", 0, 923300000, 8, "Rx2Datarate 3 refused, US915"},
        {"AU915", R"(,"Rx2Datarate":"13")", 0, 923300000, 13, nullptr},
        {"US915", R"(,"Rx2Frequency":"869525000")", 0, 923300000, 8,
         "Rx2Frequency 869525000 refused, outside the US915 band"},
        {"KR920", R"(,"Rx2Datarate":"6")", 0, 921900000, 0, "Rx2Datarate 6 refused, KR920"},
        {"CN470", R"(,"Rx2Frequency":"505500000")", 0, 505500000, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.region) + c.keys);
        TearDown();
        SetUp();
        log.clear();
        start(document(c.region, c.keys));
        const RegionNetSettings &r = lwNetSettings()->region;
        EXPECT_EQ(c.offset, r.rx1DrOffset);
        EXPECT_EQ(c.rx2f, r.rx2Frequency);
        EXPECT_EQ(c.rx2dr, r.rx2Datarate);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("refused")) << log.text();
        }
    }
}

TEST_F(NsBandPlans, RxParamSetupReqUs915Bytes) {
    start(document("US915", ""));
    Mote *mote = nsMoteFindByAddr(kAddr);
    ASSERT_NE(nullptr, mote);
    mote->radio.rx2_datarate = 10;
    ASSERT_EQ(1, lwRxParamSetup(mote));
    uint8_t out[LW_MAC_LIST_MAX];
    size_t n = 0;
    lwDequeueMacCmds(mote, out, &n);
    EXPECT_EQ((Bytes{0x05, 0x08, 0x68, 0xE2, 0x8C}), Bytes(out, out + n));
}

// A device on an 8-channel gateway gets the band's mask with ADR off, whole, in one block, at
// its current rate: ChMaskCntl 7 (500 kHz channel 65 only), then block 0 = channels 8-15.
// ChannelMaskACK alone accepts it; afterwards nothing more is sent.
TEST_F(NsBandPlans, Us915MaskWithoutAdrAcceptedByChannelMaskAck) {
    start(document("US915", R"(,"adr_enable":"1")", us915SubBand2()));
    Mote *mote = nsMoteFindByAddr(kAddr);
    ASSERT_NE(nullptr, mote);
    lwdev::Device d = device();
    deliver(uplink(d, 1, 903900000, GW_DR_SF8, GW_BW_125KHZ, false));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 1; }, 2000));
    EXPECT_EQ(923300000u, gDown[0].frequency); // channel 8: 923.3 + 0.6 * 0
    EXPECT_EQ(GW_DR_SF8, gDown[0].dataRate);   // DR2 -> DR12
    EXPECT_EQ(GW_BW_500KHZ, gDown[0].bandwidth);
    lwdev::Downlink dl = open(d, gDown[0]);
    ASSERT_TRUE(dl.micOk);
    EXPECT_EQ((Bytes{0x03, 0x20, 0x02, 0x00, 0x70, 0x03, 0x20, 0x00, 0xFF, 0x00}), dl.fopts);

    // The device (ADR off) takes the mask, not the rate or power.
    deliver(uplink(d, 2, 904100000, GW_DR_SF8, GW_BW_125KHZ, false, {0x03, 0x01, 0x03, 0x01}));
    qwtest::runLoopFor(400);
    EXPECT_EQ(0xFF00, mote->radio.chan_mask[0]);
    EXPECT_EQ(0, mote->radio.chan_mask[1]);
    EXPECT_EQ(0x0002, mote->radio.chan_mask[4]);
    for (size_t i = 1; i < gDown.size(); i++) {
        lwdev::Downlink again = open(d, gDown[i]);
        EXPECT_TRUE(again.fopts.empty() || again.fopts[0] != 0x03);
    }
}

// A refusal is logged once and the mask is not sent again until a rejoin.
TEST_F(NsBandPlans, Us915MaskRefusedOnce) {
    start(document("US915", "", us915SubBand2()));
    Mote *mote = nsMoteFindByAddr(kAddr);
    ASSERT_NE(nullptr, mote);
    lwdev::Device d = device();
    deliver(uplink(d, 1, 903900000, GW_DR_SF8, GW_BW_125KHZ, false));
    ASSERT_TRUE(qwtest::runLoopUntil([] { return gDown.size() == 1; }, 2000));
    deliver(uplink(d, 2, 904100000, GW_DR_SF8, GW_BW_125KHZ, false, {0x03, 0x06, 0x03, 0x06}));
    qwtest::runLoopFor(400);
    deliver(uplink(d, 3, 904100000, GW_DR_SF8, GW_BW_125KHZ, false));
    qwtest::runLoopFor(400);
    std::string text = log.text();
    size_t first = text.find("refused the channel mask");
    ASSERT_NE(std::string::npos, first) << text;
    EXPECT_EQ(std::string::npos, text.find("refused the channel mask", first + 1));
    EXPECT_EQ(0xFFFF, mote->radio.chan_mask[0]); // unchanged
    for (size_t i = 1; i < gDown.size(); i++) {
        lwdev::Downlink dl = open(d, gDown[i]);
        EXPECT_TRUE(dl.fopts.empty() || dl.fopts[0] != 0x03);
    }
}

// "datr" SF12BW500 is US915 DR8, a downlink-only rate: no RX1 slot and no ADR step.
TEST_F(NsBandPlans, UplinkAtDownlinkOnlyRateGetsNoSlot) {
    start(document("US915", R"(,"adr_enable":"1")"));
    Mote *mote = nsMoteFindByAddr(kAddr);
    ASSERT_NE(nullptr, mote);
    lwdev::Device d = device();
    deliver(uplink(d, 1, 902300000, GW_DR_SF12, GW_BW_500KHZ, true));
    qwtest::runLoopFor(500);
    EXPECT_TRUE(gDown.empty());
    EXPECT_TRUE(log.contains("us915Rx1") || log.contains("GetTxConfig")) << log.text();
    uint8_t out[LW_MAC_LIST_MAX];
    size_t n = 0;
    lwDequeueMacCmds(mote, out, &n);
    for (size_t i = 0; i < n; i += 5) {
        EXPECT_NE(0x03, out[i]) << "LinkADRReq queued";
    }
}

// The example UCI of each plan family, through the generator, starts the server with the
// gateway's channels as the band.
TEST_F(NsBandPlans, ExampleUciStartsTheServer) {
    struct Case {
        const char *dir;
        const char *region;
        std::vector<uint16_t> blocks;
        size_t listChannels; // channel lists: used band entries
    } cases[] = {
        {"uci-us915", "US915", {0xFF00, 0, 0, 0, 0x0002}, 0},
        {"uci-cn470", "CN470", {0x00FF, 0, 0, 0, 0, 0}, 0},
        {"uci-as923", "AS923", {0x01FF}, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        TearDown();
        SetUp();
        std::string dirPath = std::string(QW_SOURCE_DIR) + "/examples/" + c.dir;
        std::string fixtureDir = qwUciConfDirGet();
        qwUciConfDirSet(dirPath.c_str());
        json_object *doc = uciConfigToJson();
        qwUciConfDirSet(fixtureDir.c_str());
        ASSERT_NE(nullptr, doc);
        std::string text = json_object_to_json_string(doc);
        json_object_put(doc);
        start(text);
        EXPECT_STREQ(c.region, regionCurrentName());
        for (size_t k = 0; k < c.blocks.size(); k++) {
            EXPECT_EQ(c.blocks[k], regionBandMask(k)) << "block " << k;
        }
        if (c.listChannels) {
            size_t n = 0, used = 0;
            const BandChannel *band = regionBandChannels(&n);
            for (size_t i = 0; i < n; i++) {
                used += band[i].frequency != 0;
            }
            EXPECT_EQ(c.listChannels, used);
        }
        EXPECT_FALSE(log.contains("refused")) << log.text();
        // The store is kept between the cases: a row written under the previous plan takes
        // this plan's radio defaults, with one line per device.
        bool foreign = std::string(c.region) != "US915";
        EXPECT_EQ(foreign, log.contains("0004a30b001c0600 stored radio settings not of " +
                                        std::string(c.region) + ", defaults taken"))
            << log.text();
        log.clear();
    }
}

} // namespace

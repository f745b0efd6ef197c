// The tag of a confirmed downlink comes back with the device's ACK: the network server keeps
// the tag of the last confirmed downlink it sent and returns it once, with the next uplink
// that has ACK set. Plain confirmed downlinks carry no tag.
#include "core/internal.h"
#include "lorawan/lorawan.h"

#include "tests/nwksrv/nsfixture.h"

#include <string>

namespace {

using lwdev::Bytes;
using nstest::deliver;
using nstest::gApp;
using nstest::key;

constexpr const char *kNwkSKey = "3C8F262739BFE3B7BC0826991AD0504D";
constexpr const char *kAppSKey = "D5B73FAEF3E2C1B2A0B1C2D3E4F50617";
constexpr uint64_t kGateway = 0xAA555A0000000101ULL;
constexpr uint32_t kAddr = 0x26011F2A;

class NsAckTag : public nstest::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        start(std::string(R"({"quenwick":{"enable":"1","lorawan":{"region":"EU868",)"
                          R"("network_id":"19"},"application":[{"id":7,"name":"farm",)"
                          R"("app_eui":"70B3D57ED0000001","devices":[{"dev_eui":)"
                          R"("0004A30B001C0600","activation":"abp","dev_addr":"26011F2A",)"
                          R"("network_session_key":")") +
              kNwkSKey + R"(","app_session_key":")" + kAppSKey + R"("}]}]}})");
        mote = nsMoteFindByAddr(kAddr);
        ASSERT_NE(nullptr, mote);
        dev.devAddr = kAddr;
        dev.nwkSKey = key(kNwkSKey);
        dev.appSKey = key(kAppSKey);
    }
    void queue(uint32_t tag, bool confirmed) {
        AppDownlinkRequest req = {};
        req.mote = mote;
        req.fport = 9;
        req.confirmed = confirmed ? 1 : 0;
        req.payload[0] = 0x42;
        req.payloadSize = 1;
        req.tag = tag;
        ASSERT_EQ(0, mdCreateEvent(mdModuleID_AppSrv, mdEventPriority_Normal, appSrvEvent_Downlink,
                                   &req, sizeof req));
    }
    // One uplink (ACK bit as given) answered in RX1; returns the application record.
    AppUplinkRecord uplink(bool ack) {
        size_t apps = gApp.size();
        fcnt++;
        deliver(lwdev::frameRecord(dev.dataUp(fcnt, 2, {0x01}, {}, false, ack ? LW_FCTRL_ACK : 0),
                                   -60, 7, kGateway, GW_DR_SF7, 1000000 * fcnt));
        qwtest::runLoopUntil(
            [&] {
                return gApp.size() > apps && !evloopTimeoutIsRegistered(&mote->app_gather_timer);
            },
            2000);
        return gApp.empty() ? AppUplinkRecord{} : gApp.back();
    }

    Mote *mote = nullptr;
    lwdev::Device dev;
    uint32_t fcnt = 0;
};

TEST_F(NsAckTag, TagOfTheLastConfirmedDownlinkReturnedOnceWithTheAck) {
    queue(0xA1, true);
    EXPECT_EQ(0u, uplink(false).ackTag); // fragment 0xA1 goes out in this RX1
    queue(0xB2, false);                  // unconfirmed: the device cannot acknowledge it
    AppUplinkRecord r = uplink(true);
    EXPECT_EQ(1, r.ack);
    EXPECT_EQ(0xA1u, r.ackTag);
    queue(0, true); // a plain confirmed downlink replaces the tag
    uplink(false);
    r = uplink(true);
    EXPECT_EQ(1, r.ack);
    EXPECT_EQ(0u, r.ackTag);
    queue(0xC3, true);
    uplink(false);
    EXPECT_EQ(0xC3u, uplink(true).ackTag);
    EXPECT_EQ(0u, uplink(true).ackTag); // returned once only
}

} // namespace

// A device joins through the network server started from a configuration document (real event
// loop, dispatcher and session store), takes the channels of its join accept, and then answers
// the network's MAC requests as an EU868 device: ADR must converge on requests it accepts.
#include "core/internal.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsConfig.h"

#include "tests/nwksrv/nsfixture.h"
#include "tests/support/testsupport.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using lwdev::Bytes;
using nstest::deliver;
using nstest::gDown;
using nstest::phy;

constexpr const char *kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr uint64_t kDevEui = 0x0004A30B001C0530ULL;
constexpr uint64_t kGateway = 0xAA555A0000000101ULL;

const uint32_t kSf[6] = {GW_DR_SF12, GW_DR_SF11, GW_DR_SF10, GW_DR_SF9, GW_DR_SF8, GW_DR_SF7};

std::string channel(const char *model, uint32_t frequency, const char *extra = "") {
    return std::string(R"({"model":")") + model + R"(","frequency":)" + std::to_string(frequency) +
           extra + "}";
}

// The ADR keys as the configuration generator writes them, and the given channels.
std::string document(const std::vector<std::string> &channels) {
    std::string list;
    for (const std::string &c : channels) {
        list += (list.empty() ? "" : ",") + c;
    }
    return R"({"quenwick":{"enable":"1","lorawan":{"region":"EU868","network_id":"19",
      "dl_pwr":"14","adr_enable":"1","adr_margin_db":"10","dr_min":"0","dr_max":"15",
      "channels":[)" +
           list + R"(]},
      "application":[{"id":7,"name":"farm","app_eui":"70B3D57ED0000001","app_key":")" +
           kAppKey + R"(","devices":[{"dev_eui":"0004A30B001C0530","app_key":")" + kAppKey +
           R"("}]}]}})";
}

class AdrPath : public nstest::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        dev.appEui = nstest::kAppEui;
        dev.devEui = kDevEui;
        hexStrToBytes(dev.appKey.data(), kAppKey, 16);
    }
    // Joins; the device takes the join accept's channels. The CFList, or empty on failure.
    Bytes join() {
        deliver(lwdev::frameRecord(dev.joinRequest(0x1234), -60, 7, kGateway, GW_DR_SF7, 1000000));
        if (!qwtest::runLoopUntil([] { return gDown.size() == 1; }, 2000)) {
            return {};
        }
        lwdev::JoinAccept ja = dev.openJoinAccept(phy(gDown[0]), 0x1234);
        EXPECT_TRUE(ja.micOk);
        mac.joinEu868(ja.cfList);
        return ja.cfList;
    }
    // A confirmed uplink with the ADR bit and the device's pending answers, at its data rate
    // on one of its channels; opens the network's answer and runs its MAC commands. False
    // when no answer came.
    bool uplink(float snr) {
        uint32_t fcnt = ++dev.fcntUp;
        size_t before = gDown.size();
        UplinkFrameRecord up = lwdev::frameRecord(dev.dataUp(fcnt, 1, {0x01}, answers, true, 0x80),
                                                  -70, snr, kGateway, kSf[mac.dr], 10000000 * fcnt);
        up.frequency = mac.uplinkFrequency(fcnt);
        deliver(up);
        if (!qwtest::runLoopUntil([&] { return gDown.size() > before; }, 3000)) {
            return false;
        }
        lwdev::Downlink dl = dev.openDownlink(phy(gDown.back()), fcntDown++);
        EXPECT_TRUE(dl.micOk);
        lastCommands = dl.port == 0 ? dl.payload : dl.fopts;
        answers = mac.handle(lastCommands);
        return true;
    }

    qwtest::LogCapture log{"nwkSrv=debug,lorawan=debug"};
    lwdev::Device dev;
    lwdev::MacDevice mac;
    uint32_t fcntDown = 1;
    Bytes lastCommands;
    Bytes answers;
};

// A device at DR5 with 10 dB SNR on the eight ordinary channels: ADR keeps DR5 (no channel
// carries DR6 or DR7) and lowers the power; the device accepts every request, and once at the
// weakest power it is asked nothing more.
TEST_F(AdrPath, Dr5DeviceWithMarginLowersPowerAndAccepts) {
    QW_SKIP_IN_ROUTER_BUILD("the join draws random nonces, so the host's OpenSSL vectors "
                            "cannot hold this run's inputs");
    std::vector<std::string> channels;
    for (uint32_t f : {867100000u, 867300000u, 867500000u, 867700000u, 867900000u}) {
        channels.push_back(channel("LORA_MULTI", f));
    }
    start(document(channels));
    ASSERT_EQ(16u, join().size());
    ASSERT_EQ(0x00FF, mac.mask);
    mac.dr = 5;
    Mote *mote = nsMoteFindByEui(kDevEui);
    ASSERT_NE(nullptr, mote);

    int requests = 0;
    bool settled = false;
    for (int n = 0; n < 10 && !settled; n++) {
        ASSERT_TRUE(uplink(10.0f)) << n;
        if (lastCommands.empty()) {
            // Quiet only once three uplinks filled the SNR history and the walk ended.
            settled = n >= 3 && requests > 0;
            continue;
        }
        ASSERT_EQ(5u, lastCommands.size()) << n;
        ASSERT_EQ(3, lastCommands[0]);
        EXPECT_EQ(5, lastCommands[1] >> 4) << n;
        EXPECT_EQ((Bytes{3, 0x07}), answers) << n;
        requests++;
    }
    EXPECT_TRUE(settled);
    // The last answer reached the network: DR5 at the weakest power index (7) is in force.
    EXPECT_EQ(5, mote->radio.tx_dr);
    EXPECT_EQ(7, mote->radio.tx_power);
    EXPECT_EQ(7, mac.txPower);
    EXPECT_EQ(5, mac.dr);
}

// With some of the second radio's channels off, the single-rate and FSK channels come before
// the last multi-rate one: the join accept lists only multi-rate channels, so the device never
// sends DR0-DR5 where the gateway only demodulates DR6 or FSK.
TEST_F(AdrPath, JoinAcceptListsOnlyMultiRateChannels) {
    QW_SKIP_IN_ROUTER_BUILD("the join draws random nonces, so the host's OpenSSL vectors "
                            "cannot hold this run's inputs");
    start(document({channel("LORA_MULTI", 867100000),
                    channel("LORA_STD", 868300000, R"(,"bandwidth":250000,"datarate":7)"),
                    channel("FSK_STD", 868800000, R"(,"bandwidth":125000,"datarate":50000)"),
                    channel("LORA_MULTI", 867300000)}));
    Bytes cfList = join();
    ASSERT_EQ(16u, cfList.size());
    EXPECT_EQ(867100000u, mac.channels[3].frequency);
    EXPECT_EQ(867300000u, mac.channels[4].frequency);
    EXPECT_EQ(0x001F, mac.mask);
    EXPECT_EQ(Bytes(7, 0), Bytes(cfList.begin() + 9, cfList.end()));
}

} // namespace

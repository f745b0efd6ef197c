// Channel planner and packet-forwarder writers: golden EU868 plan, plan shapes, bad entries,
// bounds on random plans, and the results of the writers.
#include "libfennic/fennicInternal.h"
#include "tests/libfennic/fennicfixture.h"

#include <random>
#include <string>

namespace {

using fennictest::Dirs;

// The cast truncates, so 0.5 is added first: a product just under 867100000 would otherwise lose 1
// Hz. Six factors at 125 kHz make this a multi-SF channel; a single factor would make it a
// standard one.
std::string multiSf(double mhz) {
    return "{\"frequency\":" + std::to_string(static_cast<long long>(mhz * 1e6 + 0.5)) +
           ",\"modulation\":\"LORA\",\"loRaModulationConfig\":{\"bandwidth\":125,"
           "\"spreadingFactors\":[7,8,9,10,11,12]}}";
}

// Both arguments are pasted in unescaped, so `channels` has to be JSON objects with commas between
// them, or empty for an empty array.
std::string plan(const std::string &region, const std::string &channels) {
    return "{\"region\":\"" + region + "\",\"channels\":[" + channels + "]}";
}

std::string eu868() {
    std::string ch;
    // Each entry may end in a comma here because two more entries follow the loop. In all there
    // are ten: eight multi-SF, one wide LoRa and one FSK.
    for (double f : {867.1, 867.3, 867.5, 867.7, 867.9, 868.1, 868.3, 868.5}) {
        ch += multiSf(f) + ",";
    }
    // Shares 868.3 MHz with a multi-SF channel above; the planner has to keep both, as they use
    // different demodulators.
    ch += "{\"frequency\":868300000,\"modulation\":\"LORA\",\"loRaModulationConfig\":"
          "{\"bandwidth\":250,\"spreadingFactors\":[7]}},";
    ch += "{\"frequency\":868800000,\"modulation\":\"FSK\",\"fskModulationConfig\":"
          "{\"bandwidth\":125,\"bitrate\":50000}}";
    return plan("EU868", ch);
}

// The sections have no options yet, so an option that reads back later must have been written by
// the call under test.
const char kTwoConcentrators[] = "package lora_pkt_fwd\n"
                                 "config gateway_conf 'gateway_conf'\n"
                                 "config sx1301 'sx1301_0'\n"
                                 "config sx1301 'sx1301_1'\n";

// The returned string belongs to the caller and is freed after the copy. A missing option becomes
// "(none)", since a std::string cannot be built from a null pointer.
std::string opt(const std::string &pkg, const std::string &path) {
    char *v = uci_get_config_option((pkg + "." + path).c_str());
    std::string s = v ? v : "(none)";
    std::free(v);
    return s;
}

class Plan : public Dirs {};

TEST_F(Plan, GoldenEu868PlanIsWrittenToTheFirstConcentrator) {
    uciFile("lora_pkt_fwd", kTwoConcentrators);
    testing::internal::CaptureStderr();
    ASSERT_EQ(dev_set_packet_forwarder_conf_json(eu868().c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Compared as a whole, so one further message would fail the test. The words have to match the
    // library's output letter for letter, spelling included.
    EXPECT_EQ(err, "channels size 10\nstart caculate channel\ntotal sx1301 nb 1\n");

    // An `if` value is the channel frequency minus that of its radio: 867.1 MHz on the radio at
    // 867.5 MHz gives -400000, and the FSK channel at 868.8 MHz on the one at 868.5 MHz gives
    // 300000. Each radio carries five channels: radio 0 five multi-SF ones, radio 1 the other
    // three, the standard one and FSK.
    const struct {
        const char *option;
        const char *value;
    } want[] = {
        {"radio_0_enable", "1"},
        {"radio_0_freq", "867500000"},
        {"radio_0_tx_enable", "1"},
        {"radio_0_tx_freq_min", "863000000"},
        {"radio_0_tx_freq_max", "870000000"},
        {"radio_1_enable", "1"},
        {"radio_1_freq", "868500000"},
        {"radio_1_tx_enable", "0"},
        {"chan_multiSF_0_if", "-400000"},
        {"chan_multiSF_1_if", "-200000"},
        {"chan_multiSF_2_if", "0"},
        {"chan_multiSF_3_if", "200000"},
        {"chan_multiSF_4_if", "400000"},
        {"chan_multiSF_4_radio", "0"},
        {"chan_multiSF_5_radio", "1"},
        {"chan_multiSF_5_if", "-400000"},
        {"chan_multiSF_6_if", "-200000"},
        {"chan_multiSF_7_if", "0"},
        {"chan_multiSF_7_enable", "1"},
        {"chan_Lora_std_enable", "1"},
        {"chan_Lora_std_radio", "1"},
        {"chan_Lora_std_if", "-200000"},
        {"chan_Lora_std_bandwidth", "250000"},
        {"chan_Lora_std_spread_factor", "7"},
        {"chan_FSK_enable", "1"},
        {"chan_FSK_radio", "1"},
        {"chan_FSK_if", "300000"},
        {"chan_FSK_bandwidth", "125000"},
        {"chan_FSK_datarate", "50000"},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.option);
        EXPECT_EQ(opt("lora_pkt_fwd", std::string("sx1301_0.") + w.option), w.value);
    }
    // Concentrators beyond the plan are left untouched.
    EXPECT_EQ(opt("lora_pkt_fwd", "sx1301_1.radio_0_enable"), "(none)");
}

TEST(PlanShapes, RadiosSlotsAndConcentrators) {
    // From 867.1 to 868.7 MHz in steps of 0.2 MHz, one channel more than a concentrator has
    // multi-SF slots.
    std::string nine;
    for (int i = 0; i < 9; i++) {
        nine += (i ? "," : "") + multiSf(867.1 + 0.2 * i);
    }
    // Used for each plan in turn, so the checks for disabled slots also show that nothing of the
    // plan before is left in it.
    FennicPlan p;
    testing::internal::CaptureStderr();

    // Three multi-SF channels: one concentrator, only radio 0.
    ASSERT_EQ(
        fennicPlanChannels(
            plan("EU868", multiSf(868.1) + "," + multiSf(868.3) + "," + multiSf(868.5)).c_str(),
            &p),
        0);
    EXPECT_EQ(p.count, 1);
    // The radio sits in the middle of 868.1 to 868.5 MHz, which puts the outer channels 200 kHz to
    // either side.
    EXPECT_EQ(p.conf[0].radio[0].freq_hz, 868300000);
    EXPECT_EQ(p.conf[0].radio[1].enable, 0);
    EXPECT_EQ(p.conf[0].multi_sf[0].if_hz, -200000);
    EXPECT_EQ(p.conf[0].multi_sf[2].if_hz, 200000);
    EXPECT_EQ(p.conf[0].multi_sf[3].enable, 0);

    // One factor at 125 kHz is a standard channel, not a multi-SF one.
    ASSERT_EQ(fennicPlanChannels(plan("US915", "{\"frequency\":903000000,\"modulation\":\"LORA\","
                                               "\"loRaModulationConfig\":{\"bandwidth\":125,"
                                               "\"spreadingFactors\":[9]}}")
                                     .c_str(),
                                 &p),
              0);
    EXPECT_EQ(p.count, 1);
    // This slot was in use in the plan before, so the planner has to clear it.
    EXPECT_EQ(p.conf[0].multi_sf[0].enable, 0);
    EXPECT_EQ(p.conf[0].lora_std.enable, 1);
    EXPECT_EQ(p.conf[0].lora_std.bandwidth, 125000u);
    EXPECT_EQ(p.conf[0].lora_std.value, 9);
    // The transmit range comes from the region and not from the channel, which is at 903 MHz.
    EXPECT_EQ(p.conf[0].radio[0].tx_freq_min, 902000000u);

    // Nine multi-SF channels: the ninth opens the next concentrator once eight are placed.
    ASSERT_EQ(fennicPlanChannels(plan("EU868", nine).c_str(), &p), 0);
    EXPECT_EQ(p.count, 2);
    for (int s = 0; s < 8; s++) {
        EXPECT_EQ(p.conf[0].multi_sf[s].enable, 1) << s;
    }
    // The ninth channel, 868.7 MHz, is alone on its radio, so the radio is tuned to it and the
    // offset is 0. Transmitting stays off on this second concentrator.
    EXPECT_EQ(p.conf[1].radio[0].freq_hz, 868700000);
    EXPECT_EQ(p.conf[1].multi_sf[0].if_hz, 0);
    EXPECT_EQ(p.conf[1].radio[0].tx_enable, 0);

    // A hundred channels 1 MHz apart: one per radio, planning stops after eight concentrators.
    std::string many;
    for (int i = 0; i < 100; i++) {
        many += (i ? "," : "") + multiSf(400 + i);
    }
    // Channels beyond the limit are dropped without an error. Two radios on each of eight
    // concentrators take 16 channels, so the last radio gets the channel with index 15, at 415
    // MHz.
    ASSERT_EQ(fennicPlanChannels(plan("CN470", many).c_str(), &p), 0);
    EXPECT_EQ(p.count, 8);
    EXPECT_EQ(p.conf[7].radio[1].freq_hz, 415000000);

    // Nothing usable: a plan of no concentrators.
    ASSERT_EQ(fennicPlanChannels(plan("EU868", "").c_str(), &p), 0);
    EXPECT_EQ(p.count, 0);
    // The capture has run since the first plan, so this text is searched for and not compared with
    // the whole output.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Channel List is NULL\ntotal sx1301 nb 0\n"), std::string::npos);
}

TEST(PlanShapes, BadEntriesGetTheirErrLineAndAreSkipped) {
    // Each entry is the only channel of its plan, hence the index 0 in the messages. 4294967296 is
    // 2^32, the first value that no longer fits in 32 bits.
    const struct {
        const char *name;
        const char *entry;
        const char *line; // "" when skipped silently
    } cases[] = {
        {"negative frequency", "{\"frequency\":-1,\"modulation\":\"FSK\"}",
         "freq of channel 0 ERR\n"},
        {"frequency beyond u32", "{\"frequency\":4294967296,\"modulation\":\"FSK\"}",
         "freq of channel 0 ERR\n"},
        {"frequency as text", "{\"frequency\":\"868100000\"}", "freq of channel 0 ERR\n"},
        {"no modulation", "{\"frequency\":868100000}", "modulation of channel 0 ERR\n"},
        {"LoRa without config", "{\"frequency\":868100000,\"modulation\":\"LORA\"}",
         "loRaModulationConfig of channel 0 ERR\n"},
        {"factors not an array",
         "{\"frequency\":868100000,\"modulation\":\"LORA\",\"loRaModulationConfig\":"
         "{\"bandwidth\":125,\"spreadingFactors\":7}}",
         "spreadingFactors of channel 0 ERR\n"},
        {"bandwidth as text",
         "{\"frequency\":868100000,\"modulation\":\"LORA\",\"loRaModulationConfig\":"
         "{\"bandwidth\":\"125\",\"spreadingFactors\":[7]}}",
         "bandwidth of channel 0 ERR\n"},
        {"no factor",
         "{\"frequency\":868100000,\"modulation\":\"LORA\",\"loRaModulationConfig\":"
         "{\"bandwidth\":250,\"spreadingFactors\":[]}}",
         ""},
        {"FSK without bitrate",
         "{\"frequency\":868100000,\"modulation\":\"FSK\",\"fskModulationConfig\":"
         "{\"bandwidth\":125}}",
         ""},
        {"other modulation", "{\"frequency\":868100000,\"modulation\":\"GFSK\"}", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FennicPlan p;
        testing::internal::CaptureStderr();
        // A bad entry does not fail the call: the result is still 0, with a plan of no
        // concentrators.
        ASSERT_EQ(fennicPlanChannels(plan("EU868", c.entry).c_str(), &p), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string("channels size 1\n") + c.line +
                           "start caculate channel\nChannel List is NULL\ntotal sx1301 nb 0\n");
        EXPECT_EQ(p.count, 0);
    }
    FennicPlan p;
    // Faults of the document itself do fail: text that is not complete JSON, a top level that is
    // no object, a region that is missing, unknown or not a string, and channels that are missing
    // or no array. An empty array with a known region is accepted, as the test before shows.
    for (const char *doc : {"", "{", "[]", "{\"channels\":[]}",
                            "{\"region\":\"XX\",\"channels\":[]}", "{\"region\":7,\"channels\":[]}",
                            "{\"region\":\"EU868\"}", "{\"region\":\"EU868\",\"channels\":{}}"}) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(fennicPlanChannels(doc, &p), -1);
    }
}

// Random plans of any shape stay within the concentrator's limits.
TEST(PlanShapes, RandomPlansStayWithinLimits) {
    // The fixed seed repeats the same 200 plans in each run, so a failing one can be found again.
    std::mt19937 rng(23);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 200; round++) {
        std::string ch;
        int n = static_cast<int>(rng() % 120);
        for (int i = 0; i < n; i++) {
            // Steps of 1 kHz from 863.000 to 870.999 MHz, so channels may lie close together or
            // fall on the same frequency.
            long long f = 863000000LL + static_cast<long long>(rng() % 8000) * 1000;
            // Kinds 2 and 3 build the same entry, so about half of the channels have two factors
            // at 125 kHz, and FSK and wide LoRa get a quarter each.
            int kind = static_cast<int>(rng() % 4);
            std::string e = "{\"frequency\":" + std::to_string(f) + ",";
            if (kind == 0) {
                e += "\"modulation\":\"FSK\",\"fskModulationConfig\":{\"bandwidth\":125,"
                     "\"bitrate\":50000}}";
            } else if (kind == 1) {
                e += "\"modulation\":\"LORA\",\"loRaModulationConfig\":{\"bandwidth\":250,"
                     "\"spreadingFactors\":[7]}}";
            } else {
                e += "\"modulation\":\"LORA\",\"loRaModulationConfig\":{\"bandwidth\":125,"
                     "\"spreadingFactors\":[7,12]}}";
            }
            ch += (i ? "," : "") + e;
        }
        FennicPlan p;
        ASSERT_EQ(fennicPlanChannels(plan("EU868", ch).c_str(), &p), 0);
        ASSERT_LE(p.count, 8);
        // Each generated entry is valid, so at least one channel finds a place unless the list is
        // empty, even where others are dropped.
        ASSERT_EQ(p.count == 0, n == 0);
        for (int c = 0; c < p.count; c++) {
            // Multi-SF, standard and FSK channels count towards one limit of five for each radio,
            // so they are added up in the same counter.
            int perRadio[2] = {0, 0};
            for (const auto &m : p.conf[c].multi_sf) {
                if (m.enable) {
                    // Has to come before the two lines that use `radio` as an index into arrays of
                    // two.
                    ASSERT_LT(m.radio, 2);
                    ASSERT_TRUE(p.conf[c].radio[m.radio].enable);
                    perRadio[m.radio]++;
                }
            }
            for (const auto *one : {&p.conf[c].lora_std, &p.conf[c].fsk}) {
                if (one->enable) {
                    ASSERT_TRUE(p.conf[c].radio[one->radio].enable);
                    perRadio[one->radio]++;
                }
            }
            ASSERT_LE(perRadio[0], 5);
            ASSERT_LE(perRadio[1], 5);
        }
    }
    // The text is not needed, but the capture has to end here: gtest allows one stderr capture at
    // a time, and later tests start their own.
    testing::internal::GetCapturedStderr();
}

TEST_F(Plan, FailuresAreReportedAndLeaveTheFileAlone) {
    // Unknown region: -1 before anything is written.
    uciFile("lora_pkt_fwd", kTwoConcentrators);
    std::string before = uciText("lora_pkt_fwd");
    std::string text = eu868();
    // The rest of the document stays valid, so the region is the one possible reason for the
    // refusal.
    text.replace(text.find("EU868"), 5, "EU999");
    EXPECT_EQ(dev_set_packet_forwarder_conf_json(text.c_str()), -1);
    EXPECT_EQ(dev_set_packet_forwarder_conf_json(nullptr), -1);
    EXPECT_EQ(uciText("lora_pkt_fwd"), before);

    // Nine channels need two concentrators, but there is no "sx1301_1": the first failing
    // write is the result (no such section), and the first concentrator is still written.
    uciFile("lora_pkt_fwd", "config sx1301 'sx1301_0'\n");
    std::string nine;
    for (int i = 0; i < 9; i++) {
        nine += (i ? "," : "") + multiSf(867.1 + 0.2 * i);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(dev_set_packet_forwarder_conf_json(plan("EU868", nine).c_str()), 5);
    // The eighth slot of the first concentrator is filled, so the error from the second one has
    // not cost the first its channels.
    EXPECT_EQ(opt("lora_pkt_fwd", "sx1301_0.chan_multiSF_7_enable"), "1");

    // A package with unreadable lines is never saved: the write fails (13), nothing changes.
    uciFile("lora_pkt_fwd", "config sx1301 'sx1301_0'\nbogus line\n");
    before = uciText("lora_pkt_fwd");
    EXPECT_EQ(dev_set_packet_forwarder_conf_json(eu868().c_str()), 13);
    EXPECT_EQ(uciText("lora_pkt_fwd"), before);
    testing::internal::GetCapturedStderr();

    // A section of another type is not a concentrator.
    uciFile("lora_pkt_fwd", "config radio 'sx1301_0'\n");
    // The section name matches but its type is `radio`, which gives the same 5 as a missing
    // section. A null configuration gives 2 instead.
    fennic_sx130x_conf conf = {};
    EXPECT_EQ(dev_set_lora_sx130x_conf(&conf, 0), 5);
    EXPECT_EQ(dev_set_lora_sx130x_conf(nullptr, 0), 2);
}

TEST_F(Plan, GatewayAndBeaconWriters) {
    uciFile("lora_pkt_fwd", "config gateway_conf 'gateway_conf'\n");
    // Fields not set below stay zero and are still written, which is why `fwd_error_pkt` and
    // `fake_gps` are expected as "0".
    fennic_gateway_conf gw = {};
    gw.gateway_eui = 0x00800000A0001234ULL;
    std::snprintf(gw.server_address, sizeof gw.server_address, "%s", "127.0.0.1");
    gw.serv_port_up = 1700;
    gw.serv_port_down = 1701;
    gw.stat_interval = 30;
    gw.fwd_valid_pkt = 1;
    // Written as "1": the option is a flag, so a value other than 0 is not copied as it is.
    gw.fwd_nocrc_pkt = 7;
    gw.push_timeout_ms = 100;
    gw.latitude = 52.5;
    gw.longitude = -13.25;
    gw.altitude = -12;
    ASSERT_EQ(dev_set_lora_gateway_conf(&gw), 0);
    // The gateway ID keeps its leading zeros and has 16 upper-case digits; latitude and longitude
    // get six decimals, so 52.5 becomes "52.500000".
    const char *want[][2] = {{"gateway_ID", "00800000A0001234"},
                             {"server_address", "127.0.0.1"},
                             {"serv_port_up", "1700"},
                             {"serv_port_down", "1701"},
                             {"stat_interval", "30"},
                             {"fwd_valid_pkt", "1"},
                             {"fwd_error_pkt", "0"},
                             {"fwd_nocrc_pkt", "1"},
                             {"push_timeout_ms", "100"},
                             {"fake_gps", "0"},
                             {"latitude", "52.500000"},
                             {"longitude", "-13.250000"},
                             {"altitude", "-12"}};
    for (const auto &w : want) {
        EXPECT_EQ(opt("lora_pkt_fwd", std::string("gateway_conf.") + w[0]), w[1]) << w[0];
    }
    fennic_beacon_conf b = {};
    b.beacon_period = 128;
    b.beacon_freq_hz = 869525000;
    b.beacon_power = 14;
    // The beacon options go into the same `gateway_conf` section as the gateway's own.
    ASSERT_EQ(dev_set_lora_beacon_conf(&b), 0);
    EXPECT_EQ(opt("lora_pkt_fwd", "gateway_conf.beacon_freq_hz"), "869525000");
    EXPECT_EQ(opt("lora_pkt_fwd", "gateway_conf.beacon_power"), "14");

    // Without the section the first option fails and nothing is written.
    uciFile("lora_pkt_fwd", "config sx1301 'sx1301_0'\n");
    std::string before = uciText("lora_pkt_fwd");
    // A missing section gives 2 here, while the concentrator writer reports 5 for it. The null
    // beacon configuration below gives 2 as well.
    EXPECT_EQ(dev_set_lora_gateway_conf(&gw), 2);
    EXPECT_EQ(dev_set_lora_beacon_conf(nullptr), 2);
    EXPECT_EQ(uciText("lora_pkt_fwd"), before);
}

} // namespace

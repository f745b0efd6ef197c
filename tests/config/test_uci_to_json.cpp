// The document built from UCI fixtures, and quenwick-confgen against the examples.
#include "config/config.h"
#include "platform/uci/uci.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// Turns UCI configuration text into the JSON document and checks it member by member, then does
// the same through the confgen program. The fixture makes a temporary directory the UCI directory;
// build() writes the package files there and replaces the document the fixture owns, and the path
// helpers look values up in it. Pointers obtained from the document are therefore valid only until
// the next build or the end of the test. The confgen tests run a child process, which gets its
// directory through the environment. The last test reads single options by dotted path, without a
// document.
class UciToJson : public ::testing::Test {
  protected:
    void SetUp() override { qwUciConfDirSet(dir.path().c_str()); }
    void TearDown() override {
        // A test that never built a document leaves doc null, which json_object_put accepts.
        json_object_put(doc);
        qwUciConfDirSet(nullptr);
    }
    // Writes the packages (null: no file) and builds the document.
    json_object *build(const char *quenwick, const char *pktFwd) {
        // Null means only that nothing is written now: a package file from an earlier build in the
        // same test stays in place and is read again.
        if (quenwick) {
            EXPECT_TRUE(qwtest::writeFile(dir.file("quenwick"), quenwick));
        }
        if (pktFwd) {
            EXPECT_TRUE(qwtest::writeFile(dir.file("lora_pkt_fwd"), pktFwd));
        }
        // The old document goes first, so anything obtained from it through at() is dangling from
        // here on.
        json_object_put(doc);
        doc = uciConfigToJson();
        return doc;
    }
    // Member by a path "a/b/0/c" (array indexes as numbers); null when absent.
    json_object *at(const char *path) const {
        json_object *cur = doc;
        std::string p = path;
        size_t start = 0;
        // Takes one path part per pass: for "gwbridge/gwlist/0/eui" start moves from 0 to 9, 16
        // and 18, and the last part, having no slash after it, ends the loop. An absent member
        // makes cur null, which stops the walk early and is returned as it is.
        while (cur && start <= p.size()) {
            size_t slash = p.find('/', start);
            std::string part =
                p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (json_object_is_type(cur, json_type_array)) {
                // Under an array the part has to be a number, since std::stoul throws on other
                // text. An index past the end gives null, like an absent member.
                cur = json_object_array_get_idx(cur, std::stoul(part));
            } else {
                cur = configMember(cur, part.c_str());
            }
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        return cur;
    }
    std::string str(const char *path) const {
        json_object *v = at(path);
        // The marker tells an absent member from an empty string. json-c represents JSON null by a
        // null pointer, so that reads as absent too. Numbers and booleans come back as their text,
        // so a match with "1" does not show which JSON type the member has.
        return v ? json_object_get_string(v) : "<absent>";
    }
    size_t len(const char *path) const {
        json_object *v = at(path);
        // 999 stands for "no array here", which keeps a missing array apart from an empty one of
        // length 0.
        return json_object_is_type(v, json_type_array) ? json_object_array_length(v) : 999;
    }
    qwtest::TempDir dir;
    json_object *doc = nullptr;
};

// The placeholder appears twice so that a replacement stopping after the first one is noticed. The
// quenwick section has no options, so whatever appears under it is a default or derived.
const char *kBridgeAndServer = "config gwbridge 'gwbridge'\n"
                               "\toption rx_topic 'gateway/{{eui}}/rx/{{eui}}'\n"
                               "config quenwick 'quenwick'\n";
const char *kPktFwdId = "config gateway_conf 'gateway_conf'\n"
                        "\toption gateway_ID '00-80-00-00-00-01-02-03'\n";

TEST_F(UciToJson, MissingPackagesAndSectionsShortenTheDocument) {
    struct Case {
        const char *name, *quenwick, *members;
    };
    // The sections are needed in order: without gwbridge the document stays empty even if quenwick
    // is there, while gwbridge alone still gives its own part. The section's name counts as well
    // as its type, so a gwbridge section named 'other' is not found.
    const Case cases[] = {
        {"no package", nullptr, ""},
        {"no sections", "# nothing\n", ""},
        {"no gwbridge", "config quenwick 'quenwick'\n", ""},
        {"gwbridge of another name", "config gwbridge 'other'\nconfig quenwick quenwick\n", ""},
        {"bridge only", "config gwbridge 'gwbridge'\n", "gwbridge"},
        {"both", kBridgeAndServer, "gwbridge quenwick"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case writes no file, and later cases must not see the text of the one before.
        // The result is ignored because there may be nothing to remove.
        std::remove(dir.file("quenwick").c_str());
        ASSERT_NE(build(c.quenwick, nullptr), nullptr);
        std::string members;
        // json-c walks members in the order they were added, so the joined string checks the order
        // of the two parts as well as their presence.
        json_object_object_foreach(doc, key, value) {
            (void)value;
            members += members.empty() ? key : std::string(" ") + key;
        }
        EXPECT_EQ(members, c.members);
    }
}

TEST_F(UciToJson, WithoutPacketForwarderTheEuiIsEmpty) {
    build(kBridgeAndServer, nullptr);
    EXPECT_EQ(str("gwbridge/client_id"), "gwbackend-");
    EXPECT_EQ(str("quenwick/client_id"), "ostrand-");
    EXPECT_EQ(str("gwbridge/gwlist/0/eui"), "");
    EXPECT_EQ(str("gwbridge/gwlist/0/proto"), "udp");
    // Both placeholders are replaced by the empty EUI, which leaves the bare slashes.
    EXPECT_EQ(str("gwbridge/mqtt_topic/uplink_topic_template"), "gateway//rx/");
    // The channel list is present but empty; a missing one would give 999.
    EXPECT_EQ(len("quenwick/lorawan/channels"), 0u);
}

TEST_F(UciToJson, EuiExpansionAndBridgeDefaults) {
    build(kBridgeAndServer, kPktFwdId);
    EXPECT_EQ(str("gwbridge/mqtt_topic/uplink_topic_template"),
              "gateway/0080000000010203/rx/0080000000010203");
    // Some options have no default and are simply left out when UCI does not set them; the
    // downlink topic, proto and region are examples.
    EXPECT_EQ(at("gwbridge/mqtt_topic/downlink_topic_template"), nullptr);
    EXPECT_EQ(str("gwbridge/client_id"), "gwbackend-0080000000010203");
    EXPECT_EQ(str("quenwick/client_id"), "ostrand-0080000000010203");
    EXPECT_EQ(str("gwbridge/udp_bind_ip"), "0.0.0.0");
    EXPECT_EQ(str("gwbridge/udp_port"), "1698");
    EXPECT_EQ(str("gwbridge/broker_port"), "1883");
    EXPECT_EQ(str("gwbridge/mqtt_version"), "3.1");
    EXPECT_EQ(str("gwbridge/keepalive"), "10");
    EXPECT_EQ(str("gwbridge/mqtt_auth/enable"), "0");
    EXPECT_EQ(str("gwbridge/mqtt_auth/tls_version"), "tlsv1");
    EXPECT_EQ(at("gwbridge/proto"), nullptr);
    EXPECT_EQ(str("quenwick/lorawan/dr_max"), "15");
    EXPECT_EQ(at("quenwick/lorawan/region"), nullptr);
    // Only the gateway's {{eui}} is expanded while the document is built. The application and
    // device placeholders stay in the text.
    EXPECT_EQ(str("quenwick/mqtt_topic/topic_status"),
              "application/{{application_ID}}/device/{{device_EUI}}/status");
    // gateway_ID in lower case without separators; a missing gateway_ID gives zeros.
    build(kBridgeAndServer, "config gateway_conf gateway_conf\n");
    // A package without gateway_ID differs from no package at all: sixteen zeros here, an empty
    // string there.
    EXPECT_EQ(str("gwbridge/gwlist/0/eui"), "0000000000000000");
}

TEST_F(UciToJson, AuthAndGatewayList) {
    build("config gwbridge 'gwbridge'\n"
          "\toption auth_enable 1\n\toption username u\n\toption password 'p w'\n"
          "\toption tls_mode ca_signed\n\toption tls_key_pwd secret\n"
          "config gateway 'a840411d2a3c4150'\n\toption latitude '52.1'\n"
          "\tlist altitude '1'\n"
          "config gateway 'b840411d2a3c4150'\n"
          "config quenwick quenwick\n"
          "\toption auth_enable 0\n\toption username u\n\toption tls_mode self_signed\n",
          nullptr);
    EXPECT_EQ(json_object_get_int(at("gwbridge/mqtt_auth/enable")), 1);
    EXPECT_EQ(str("gwbridge/mqtt_auth/username"), "u");
    EXPECT_EQ(str("gwbridge/mqtt_auth/password"), "p w");
    EXPECT_EQ(str("gwbridge/mqtt_auth/ca_path"), "/etc/ssl/certs");
    EXPECT_EQ(at("gwbridge/mqtt_auth/tls_key_pwd"), nullptr); // only with self_signed
    EXPECT_EQ(at("quenwick/mqtt_auth/username"), nullptr);    // auth disabled
    // Entry 0 is the gateway described by the packet forwarder's ID and is there even without that
    // package. The two gateway sections follow in file order, which makes three.
    ASSERT_EQ(len("gwbridge/gwlist"), 3u);
    EXPECT_EQ(str("gwbridge/gwlist/1/eui"), "a840411d2a3c4150");
    EXPECT_EQ(str("gwbridge/gwlist/1/latitude"), "52.1");
    EXPECT_EQ(at("gwbridge/gwlist/1/altitude"), nullptr); // a list is not a set option
    // Gateways from their own sections are marked "mqtt", while entry 0 is "udp".
    EXPECT_EQ(str("gwbridge/gwlist/2/proto"), "mqtt");
}

TEST_F(UciToJson, ChannelDerivation) {
    // A channel's frequency is its radio's frequency plus its offset: 867500000 - 400000 =
    // 867100000 for the first one. A multiSF channel is dropped if it is disabled, has no offset,
    // or its radio is off. The Lora_std and FSK channels need only their own enable: with the
    // radio off the frequency is the offset alone, -200000, and with no offset or with radio 7 no
    // frequency is given. On sx1301_2 the FSK channel gets 867500000 + 300000 = 867800000.
    build(kBridgeAndServer,
          "config sx1301 'sx1301_0'\n" // disabled: none of its channels
          "\toption disabled 1\n\toption radio_0_enable 1\n\toption radio_0_freq 867500000\n"
          "\toption chan_multiSF_0_enable 1\n\toption chan_multiSF_0_radio 0\n"
          "\toption chan_multiSF_0_if -400000\n"
          "config sx1301 'sx1301_1'\n"
          "\toption radio_0_enable 1\n\toption radio_0_freq 867500000\n"
          "\toption radio_1_enable 0\n\toption radio_1_freq 868500000\n"
          "\toption chan_multiSF_0_enable 1\n\toption chan_multiSF_0_radio 0\n"
          "\toption chan_multiSF_0_if -400000\n"
          "\toption chan_multiSF_1_enable 1\n\toption chan_multiSF_1_radio 1\n" // radio off
          "\toption chan_multiSF_1_if 0\n"
          "\toption chan_multiSF_2_enable 0\n\toption chan_multiSF_2_radio 0\n"
          "\toption chan_multiSF_2_if 0\n"
          "\toption chan_multiSF_3_enable 1\n\toption chan_multiSF_3_radio 0\n" // no offset
          "\toption chan_Lora_std_enable 1\n\toption chan_Lora_std_radio 1\n"
          "\toption chan_Lora_std_if -200000\n\toption chan_Lora_std_bandwidth 250000\n"
          "\toption chan_Lora_std_spread_factor 7\n"
          "\toption chan_FSK_enable 1\n"
          "config sx1301 'sx1301_9'\n" // beyond the eight concentrators
          "\toption radio_0_enable 1\n\toption radio_0_freq 867500000\n"
          "\toption chan_FSK_enable 1\n\toption chan_FSK_radio 0\n"
          "config sx1301 'sx1301_2'\n"
          "\toption radio_0_enable 1\n\toption radio_0_freq 867500000\n"
          "\toption chan_FSK_enable 1\n\toption chan_FSK_radio 0\n\toption chan_FSK_if 300000\n"
          "\toption chan_FSK_bandwidth 125000\n\toption chan_FSK_datarate 50000\n"
          "\toption chan_Lora_std_enable 1\n\toption chan_Lora_std_radio 7\n"
          "\toption chan_Lora_std_if 0\n");
    // Compared as text, so member order, spacing and unquoted numbers all count. Within a
    // concentrator Lora_std comes before FSK, although the section of sx1301_2 lists FSK first.
    const char *expected =
        R"([ { "model": "LORA_MULTI", "frequency": 867100000 }, )"
        R"({ "model": "LORA_STD", "frequency": -200000, "bandwidth": 250000, "datarate": 7 }, )"
        R"({ "model": "FSK_STD" }, )"
        R"({ "model": "LORA_STD" }, )"
        R"({ "model": "FSK_STD", "frequency": 867800000, "bandwidth": 125000, "datarate": 50000 } ])";
    EXPECT_STREQ(
        json_object_to_json_string_ext(at("quenwick/lorawan/channels"), JSON_C_TO_STRING_SPACED),
        expected);
}

TEST_F(UciToJson, ApplicationsAndDeviceKeys) {
    // An application's device entries are names of device sections. The order of that list becomes
    // the order in the document, a name without a section is dropped, and a section no application
    // names, such as UNLISTED, does not appear.
    build("config gwbridge gwbridge\nconfig quenwick quenwick\n"
          "config app '7'\n\toption app_key AAAA\n\toption eui E1\n"
          "\tlist device D1\n\tlist device D2\n\tlist device D3\n\tlist device D4\n"
          "\tlist device D5\n\tlist device MISSING\n"
          "\tlist http_headers 'X-A: 1'\n\tlist http_headers 'X-B: 2'\n"
          "config app '8'\n\toption auth_mode 1\n\toption app_key BBBB\n\toption eui E2\n"
          "\toption device D1\n" // a single value counts as a one-element list
          "config app '9x'\n\tlist device D6\n"
          "config device D1\n\toption mode otaa\n\toption app_key 1111\n"
          "config device D2\n\toption mode otaa\n\toption app_key 2222\n"
          "\toption use_spec_app_key 1\n"
          "config device D3\n\toption app_key 3333\n\toption valid_fcnt 0\n"
          "config device D4\n\toption mode ABP\n\toption dev_addr 26011F2A\n"
          "\toption nwks_key NK\n\toption apps_key AK\n\toption app_key 4444\n"
          "config device D5\n\toption mode abp\n\toption valid_fcnt 2\n"
          "config device D6\n\toption app_key 6666\n"
          "config device UNLISTED\n",
          nullptr);
    ASSERT_EQ(len("quenwick/application"), 3u);
    // Key mode 0 with an application key.
    EXPECT_EQ(json_object_get_int(at("quenwick/application/0/id")), 7);
    EXPECT_EQ(str("quenwick/application/0/app_key"), "AAAA");
    EXPECT_EQ(str("quenwick/application/0/app_eui"), "E1");
    EXPECT_EQ(str("quenwick/application/0/auto_add"), "0");
    EXPECT_EQ(str("quenwick/application/0/http/http_headers/1"), "X-B: 2");
    EXPECT_EQ(str("quenwick/application/0/http/enable"), "0");
    EXPECT_EQ(str("quenwick/application/0/ReportRadioInfo"), "1");
    ASSERT_EQ(len("quenwick/application/0/devices"), 5u); // MISSING is left out
    struct Dev {
        // The texts are what str() returns, so "<absent>" here means the member must not exist.
        const char *eui, *activation, *appKey, *validFcnt;
    };
    // valid_fcnt is false only for an explicit 0: without the option, or with 2 as on D5, it is
    // true. D4 has an app_key of its own, but an ABP device gets none in the document.
    const Dev devs[] = {
        {"D1", "otaa", "AAAA", "true"},      // the application's key
        {"D2", "otaa", "2222", "true"},      // use_spec_app_key: its own
        {"D3", "<absent>", "AAAA", "false"}, // no mode: no activation, OTAA key choice
        {"D4", "ABP", "<absent>", "true"},   // "ABP" in capitals is ABP here
        {"D5", "abp", "<absent>", "true"},
    };
    for (size_t i = 0; i < std::size(devs); ++i) {
        SCOPED_TRACE(devs[i].eui);
        std::string base = "quenwick/application/0/devices/" + std::to_string(i) + "/";
        EXPECT_EQ(str((base + "dev_eui").c_str()), devs[i].eui);
        EXPECT_EQ(str((base + "activation").c_str()), devs[i].activation);
        EXPECT_EQ(str((base + "app_key").c_str()), devs[i].appKey);
        EXPECT_EQ(str((base + "valid_fcnt").c_str()), devs[i].validFcnt);
        EXPECT_EQ(str((base + "fcntwidth").c_str()), "32");
    }
    EXPECT_EQ(str("quenwick/application/0/devices/3/dev_addr"), "26011F2A");
    EXPECT_EQ(str("quenwick/application/0/devices/3/network_session_key"), "NK");
    EXPECT_EQ(str("quenwick/application/0/devices/3/app_session_key"), "AK");
    // Key mode 1: no application key, EUI or auto_add; devices carry their own key.
    EXPECT_EQ(at("quenwick/application/1/app_key"), nullptr);
    EXPECT_EQ(at("quenwick/application/1/app_eui"), nullptr);
    EXPECT_EQ(at("quenwick/application/1/auto_add"), nullptr);
    // D1 is listed by both applications. Under the first it got that application's AAAA, here it
    // gets the 1111 from its own section.
    EXPECT_EQ(str("quenwick/application/1/devices/0/app_key"), "1111");
    // Key mode 0 without an application key: no key, even though the device has one.
    EXPECT_EQ(json_object_get_int(at("quenwick/application/2/id")), 9);
    EXPECT_EQ(str("quenwick/application/2/devices/0/dev_eui"), "D6");
    EXPECT_EQ(at("quenwick/application/2/devices/0/app_key"), nullptr);
}

TEST_F(UciToJson, BrokenUciLinesAreSkippedNotFatal) {
    qwtest::LogCapture log;
    build("config gwbridge gwbridge\n\toption broker_ip '10.0.0.1\n"
          "garbage line here\n\toption qos 2\n",
          nullptr);
    // qos follows both broken lines and still lands in gwbridge, so a skipped line does not end
    // the section it stands in.
    EXPECT_EQ(str("gwbridge/qos"), "2");
    EXPECT_EQ(str("gwbridge/broker_ip"), "127.0.0.1"); // broken line skipped: default
    EXPECT_TRUE(log.contains("unterminated quote"));
}

// Returns what the program prints and stores the raw wait status, which has to be decoded with
// WIFEXITED and WEXITSTATUS. The directory is set in the command's environment, so this process
// keeps its own UCI setting. It is put in single quotes for the shell and must not contain one
// itself. Error output is discarded to keep messages out of the compared text.
std::string runConfgen(const std::string &confDir, int *status) {
    std::string cmd =
        "QW_UCI_CONFDIR='" + confDir + "' " + qwtest::targetCommand(CONFGEN_BIN) + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reads up to end of file before pclose, so the program can write everything and exit
    // normally. Appending by length keeps the bytes exactly as printed.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    *status = pclose(p);
    return out;
}

TEST(Confgen, PrintsTheExampleDocumentByteForByte) {
    int status = -1;
    std::string out = runConfgen(EXAMPLES_DIR "/uci", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, qwtest::readFile(EXAMPLES_DIR "/ostrand.json"));
    // Without this, two empty texts would pass the comparison above, and back() on an empty string
    // is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.back(), '\n');
    // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
    // two-space indent and the first members even if the example file changes.
    EXPECT_EQ(out.rfind("{\n  \"gwbridge\": {\n    \"udp_bind_ip\"", 0), 0u);
}

TEST(Confgen, EmptyDirectoryGivesEmptyObject) {
    qwtest::TempDir empty;
    int status = -1;
    // An empty object is still printed over two lines, without a final newline, and having no
    // configuration counts as success.
    EXPECT_EQ(runConfgen(empty.path(), &status), "{\n}");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UciGetConfigOption, DottedPath) {
    qwtest::TempDir d;
    qwUciConfDirSet(d.path().c_str());
    ASSERT_TRUE(qwtest::writeFile(d.file("quenwick"), "config gwbridge gwbridge\n"
                                                      "\toption broker_ip 192.0.2.1\n"
                                                      "\tlist l x\n"));
    // The path is package, section, option. The returned string belongs to the caller, who frees
    // it.
    char *v = uci_get_config_option("quenwick.gwbridge.broker_ip");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "192.0.2.1");
    free(v);
    // Only a single-valued option has a result: a list, or a path that stops at the section, gives
    // null.
    EXPECT_EQ(uci_get_config_option("quenwick.gwbridge.l"), nullptr);
    EXPECT_EQ(uci_get_config_option("quenwick.gwbridge"), nullptr);
    // There is no fixture here, so the test itself resets the directory, before d goes out of
    // scope.
    qwUciConfDirSet(nullptr);
}

} // namespace

// Scenario flags and files, and the configuration document that provisions a scenario's devices.
#include "tools/sim/sim.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <vector>

namespace {

// Turns a list of flags into the argc and argv form that simScenarioParse takes. args is a copy,
// so the program name can be put in front and the parser gets writable strings; the pointers are
// valid only until this function returns.
int parse(std::vector<std::string> args, SimScenario *s, std::string *error) {
    // Must come before the pointers are collected, because inserting can move the strings.
    args.insert(args.begin(), "quenwick-sim");
    std::vector<char *> argv;
    // Taken by reference: pointers into a loop copy would dangle.
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    return simScenarioParse(static_cast<int>(argv.size()), argv.data(), s, error);
}

TEST(SimScenario, FlagsAndTheirRefusals) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool ok;
    };
    // The --devices fields are count, activation, class, confirmation, port, uplink length and
    // downlink length, and trailing ones may be left out. A run needs an end, which --uplinks or
    // --rates gives, unless it only writes the configuration.
    const Case cases[] = {
        {"counted run", {"--otaa", "2", "--abp", "1", "--uplinks", "3"}, true},
        {"rising rates", {"--devices", "4:abp:C:conf:20:30", "--rates", "10,20"}, true},
        {"no devices", {"--uplinks", "3"}, false},
        {"no end", {"--otaa", "2"}, false},
        {"no end, but only writing", {"--otaa", "2", "--write-only"}, true},
        {"class B", {"--devices", "1:otaa:B", "--uplinks", "1"}, false},
        {"port 0", {"--devices", "1:otaa:A:unconf:0", "--uplinks", "1"}, false},
        {"payload too long", {"--devices", "1:otaa:A:unconf:10:223", "--uplinks", "1"}, false},
        {"downlink sizes", {"--devices", "1:abp:C:unconf:10:207:46", "--uplinks", "1"}, true},
        {"downlink too short", {"--devices", "1:abp:C:unconf:10:12:5", "--uplinks", "1"}, false},
        {"downlink too long", {"--devices", "1:abp:C:unconf:10:12:243", "--uplinks", "1"}, false},
        {"server without port", {"--otaa", "1", "--uplinks", "1", "--server", "host"}, false},
        {"missing value", {"--otaa"}, false},
        {"unknown option", {"--otaa", "1", "--uplinks", "1", "--fast"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so that groups or an error text from one row cannot affect the
        // next.
        SimScenario s;
        std::string error;
        EXPECT_EQ(c.ok ? 0 : -1, parse(c.args, &s, &error)) << error;
        // The error text is part of the contract: it is set on refusal and stays empty on success.
        EXPECT_EQ(c.ok, error.empty()) << error;
    }
    SimScenario s;
    std::string error;
    // Groups keep the order of the flags, whichever flag made them: --devices gives groups[0] and
    // --otaa gives groups[1].
    ASSERT_EQ(0, parse({"--devices", "4:abp:C:conf:20:30", "--otaa", "2", "--rates", "10,20",
                        "--server", "127.0.0.1:1234"},
                       &s, &error));
    ASSERT_EQ(2u, s.groups.size());
    EXPECT_EQ(SIM_ABP, s.groups[0].activation);
    EXPECT_EQ('C', s.groups[0].devClass);
    EXPECT_TRUE(s.groups[0].confirmed);
    EXPECT_EQ(20, s.groups[0].fport);
    EXPECT_EQ(30, s.groups[0].payloadLen);
    EXPECT_EQ(SIM_OTAA, s.groups[1].activation);
    EXPECT_EQ((std::vector<double>{10, 20}), s.rateSteps);
    EXPECT_EQ(1234, s.serverPort);
}

TEST(SimScenario, ShippedScenarioFileLoads) {
    SimScenario s;
    std::string error;
    // The path is built from the source directory, so the test does not depend on where it is run.
    // The values below mirror mixed.json and have to change together with it.
    ASSERT_EQ(0,
              parse({"--scenario", std::string(QW_SOURCE_DIR) + "/tools/sim/scenarios/mixed.json"},
                    &s, &error))
        << error;
    ASSERT_EQ(4u, s.groups.size());
    EXPECT_EQ(3, s.gateways);
    EXPECT_EQ(2, s.maxGatewaysPerUplink);
    EXPECT_EQ(5, s.uplinksPerDevice);
    EXPECT_EQ(2800, s.minGapMs);
    EXPECT_TRUE(s.expectAll);
    EXPECT_TRUE(s.confirmedDownlinks);
    EXPECT_EQ('C', s.groups[1].devClass);
    EXPECT_EQ(SIM_ABP, s.groups[3].activation);
    EXPECT_TRUE(s.groups[3].confirmed);
    EXPECT_EQ("127.0.0.1", s.mqttHost);

    // Valid JSON is not enough: the top level must be an object, and a device group with a count
    // of 0 is refused.
    EXPECT_EQ(-1, simScenarioLoadJson("[1,2]", &s, &error));
    EXPECT_EQ(-1, simScenarioLoadJson("{\"devices\":[{\"count\":0}]}", &s, &error));
}

TEST(SimConfig, WrittenDocumentProvisionsTheScenario) {
    SimScenario sc;
    sc.groups = {SimDeviceGroup{}, SimDeviceGroup{}};
    sc.groups[0].count = 2; // OTAA class A
    sc.groups[1].count = 1;
    sc.groups[1].activation = SIM_ABP;
    sc.groups[1].devClass = 'C';
    sc.mqttHost = "127.0.0.1";
    sc.gateways = 2;
    SimRun run;
    // Has to run before simWriteConfig, since it creates the devices whose keys the document
    // carries. Devices follow the order of the groups: 0 and 1 are OTAA, 2 is ABP.
    simRunInit(&run, sc);
    qwtest::TempDir dir;
    std::string error;
    // The example file is the base; the two numbers are the UDP port and the broker port, in that
    // order, and are looked up again below.
    ASSERT_EQ(0, simWriteConfig(&run, std::string(QW_SOURCE_DIR) + "/examples/ostrand.json",
                                dir.file("c.json"), 4321, 5432, &error))
        << error;
    json_object *root = json_object_from_file(dir.file("c.json").c_str());
    ASSERT_NE(nullptr, root);
    // Follows the keys one object at a time and gives null as soon as one is missing. The result
    // is borrowed from root, so it is valid only until root is released.
    auto at = [](json_object *o, std::vector<const char *> path) {
        for (const char *k : path) {
            if (!json_object_object_get_ex(o, k, &o)) {
                return static_cast<json_object *>(nullptr);
            }
        }
        return o;
    };
    // json-c renders numbers as text too, so a port stored as the number 4321 compares equal to
    // "4321". A missing key shows up as "<missing>" in the failure message instead of a null
    // string.
    auto text = [&](std::vector<const char *> path) {
        json_object *v = at(root, path);
        return v ? std::string(json_object_get_string(v)) : std::string("<missing>");
    };
    EXPECT_EQ("4321", text({"gwbridge", "udp_port"}));
    EXPECT_EQ("5432", text({"quenwick", "broker_port"}));
    EXPECT_EQ("0", text({"quenwick", "mqtt_auth", "enable"}));
    EXPECT_EQ("EU868", text({"quenwick", "lorawan", "region"})); // kept from the base
    EXPECT_EQ("19", text({"quenwick", "lorawan", "network_id"}));
    EXPECT_EQ(2u, json_object_array_length(at(root, {"gwbridge", "gwlist"})));
    json_object *apps = at(root, {"quenwick", "application"});
    ASSERT_EQ(1u, json_object_array_length(apps));
    json_object *devs = at(json_object_array_get_idx(apps, 0), {"devices"});
    ASSERT_EQ(3u, json_object_array_length(devs));
    // The ABP entry carries exactly the keys and address the simulated device uses.
    json_object *abp = json_object_array_get_idx(devs, 2);
    const SimDevice &d = run.devices[2];
    char want[33];
    // Eight upper-case digits padded with zeros; the comparison is exact, so both case and padding
    // count.
    snprintf(want, sizeof want, "%08X", d.keys.devAddr);
    EXPECT_STREQ(want, json_object_get_string(at(abp, {"dev_addr"})));
    EXPECT_STREQ("abp", json_object_get_string(at(abp, {"activation"})));
    EXPECT_STREQ("C", json_object_get_string(at(abp, {"Class"})));
    std::string nwk = json_object_get_string(at(abp, {"network_session_key"}));
    // Stops here on a wrong length, because substr below throws when its start lies beyond the
    // end.
    ASSERT_EQ(32u, nwk.size());
    for (int i = 0; i < 16; i++) {
        // Two hex digits make one byte: for i = 1 characters 2 and 3 are compared with nwkSKey[1].
        EXPECT_EQ(d.keys.nwkSKey[i], std::stoi(nwk.substr(2 * i, 2), nullptr, 16));
    }
    json_object *otaa = json_object_array_get_idx(devs, 0);
    snprintf(want, sizeof want, "%016llX",
             static_cast<unsigned long long>(run.devices[0].keys.devEui));
    EXPECT_STREQ(want, json_object_get_string(at(otaa, {"dev_eui"})));
    // An OTAA device gets its address when it joins, so the document must not give one.
    EXPECT_EQ(nullptr, at(otaa, {"dev_addr"}));
    json_object_put(root);

    // A base file that cannot be read makes the call fail.
    EXPECT_EQ(-1, simWriteConfig(&run, dir.file("missing.json"), dir.file("d.json"), 1, 2, &error));
}

} // namespace

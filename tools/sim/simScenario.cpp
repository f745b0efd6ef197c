// Scenario input: command-line flags and a small JSON file with the same names.
#include "tools/sim/sim.h"

#include "core/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <json-c/json.h>
#include <sstream>

namespace {

// Splits at the last colon, so "ns:1700" gives host "ns" and port 1700, and a host part may itself
// contain colons. "ns:" fails because atoi of the empty rest is 0, and ":1700" fails on the empty
// host. Both outputs are written before the range check, so a caller must not use them after a
// false return.
bool hostPort(const std::string &text, std::string *host, int *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    *host = text.substr(0, colon);
    *port = atoi(text.c_str() + colon + 1);
    return !host->empty() && *port > 0 && *port < 65536;
}

// "count:activation:class:confirmed:fport:payload:downlink", trailing fields optional:
// "4:otaa:C:conf:10:20", "2:abp", "10:abp:A:conf:10:207:46".
bool parseGroup(const std::string &text, SimDeviceGroup *g) {
    // For "10:abp:A:conf:10:207:46" the split gives seven fields: count 10, ABP, class A,
    // confirmed, port 10, a 207-byte payload and a 46-byte downlink. Each later block runs only if
    // its field exists, so "2:abp" keeps the struct's defaults for the rest.
    std::vector<std::string> f;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ':')) {
        f.push_back(item);
    }
    // Empty text yields no fields at all. An empty field in the middle still counts: "4::C" has an
    // empty activation and is refused by the next check.
    if (f.empty() || f.size() > 7) {
        return false;
    }
    *g = SimDeviceGroup{};
    g->count = atoi(f[0].c_str());
    if (f.size() > 1) {
        if (f[1] != "otaa" && f[1] != "abp") {
            return false;
        }
        g->activation = f[1] == "abp" ? SIM_ABP : SIM_OTAA;
    }
    if (f.size() > 2) {
        if (f[2] != "A" && f[2] != "C") {
            return false;
        }
        g->devClass = f[2][0];
    }
    if (f.size() > 3) {
        // Other words, "unconf" among them, mean unconfirmed; this field is not a reason to reject
        // the group.
        g->confirmed = f[3] == "conf" || f[3] == "confirmed";
    }
    if (f.size() > 4) {
        g->fport = static_cast<uint8_t>(atoi(f[4].c_str()));
    }
    if (f.size() > 5) {
        int n = atoi(f[5].c_str());
        if (n < 0 || n > 222) {
            return false; // above 51 bytes only the fast data rates carry it (EU868 DR5: 222)
        }
        g->payloadLen = static_cast<uint8_t>(n);
    }
    if (f.size() > 6) {
        int n = atoi(f[6].c_str());
        if (n < 6 || n > 242) {
            return false; // the first 6 bytes identify the downlink
        }
        g->downLen = static_cast<uint8_t>(n);
    }
    // A count that is not a number becomes 0 in atoi and is refused here. Ports 1 to 223 are the
    // LoRaWAN application range; port 0 carries MAC commands. The check also covers a default port
    // when the field was left out.
    return g->count > 0 && g->fport > 0 && g->fport < 224;
}

// "1,2,5" becomes three steps in the order given. Empty text gives an empty list, which
// simScenarioParse treats as having no steps, so it then asks for a positive single rate.
std::vector<double> parseRates(const std::string &text) {
    std::vector<double> v;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        v.push_back(atof(item.c_str()));
    }
    return v;
}

// Returns null when the key is absent. The text belongs to the JSON object, so it must be used or
// copied before the tree is released.
const char *str(json_object *o, const char *key) {
    json_object *v;
    return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : nullptr;
}

// Leaves *out alone when the key is absent, and the return value tells the caller whether to read
// it. This lets the loader share one uninitialised double among all its numeric keys.
bool num(json_object *o, const char *key, double *out) {
    json_object *v;
    if (!json_object_object_get_ex(o, key, &v)) {
        return false;
    }
    *out = json_object_get_double(v);
    return true;
}

} // namespace

// Overlays the JSON on whatever *s already holds: an absent key leaves its field as it was, which
// is how defaults and earlier flags survive. On failure *s may be partly changed, so a caller
// should give up on it when the result is -1.
int simScenarioLoadJson(const std::string &text, SimScenario *s, std::string *error) {
    json_object *root = json_tokener_parse(text.c_str());
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        *error = "scenario is not a JSON object";
        // Reached both for text that does not parse, where root is null and the release does
        // nothing, and for valid JSON of another type, such as an array, which has to be freed.
        json_object_put(root);
        return -1;
    }
    // A bad value sets rc but does not stop the loading, so every path from here reaches the
    // single release at the end. With several bad values, *error keeps the message of the last
    // one.
    int rc = 0;
    double d;
    const char *t;
    if ((t = str(root, "server")) != nullptr && !hostPort(t, &s->serverHost, &s->serverPort)) {
        *error = "bad \"server\"";
        rc = -1;
    }
    if ((t = str(root, "mqtt")) != nullptr && !hostPort(t, &s->mqttHost, &s->mqttPort)) {
        *error = "bad \"mqtt\"";
        rc = -1;
    }
    if ((t = str(root, "app_eui")) != nullptr && !hexStrToEui64(t, &s->appEui)) {
        *error = "bad \"app_eui\"";
        rc = -1;
    }
    if (num(root, "app_id", &d))
        s->appId = static_cast<int>(d);
    if (num(root, "netid", &d))
        s->netId = static_cast<uint8_t>(d);
    if (num(root, "gateways", &d))
        s->gateways = static_cast<int>(d);
    if (num(root, "max_gw_per_uplink", &d))
        s->maxGatewaysPerUplink = static_cast<int>(d);
    if (num(root, "rate", &d))
        s->rate = d;
    if (num(root, "step_seconds", &d))
        s->stepSeconds = d;
    if (num(root, "duration", &d))
        s->duration = d;
    if (num(root, "uplinks", &d))
        s->uplinksPerDevice = static_cast<int>(d);
    if (num(root, "join_rate", &d))
        s->joinRate = d;
    if (num(root, "min_gap_ms", &d))
        s->minGapMs = static_cast<int>(d);
    if (num(root, "keepalive_ms", &d))
        s->keepaliveMs = static_cast<int>(d);
    if (num(root, "drain_ms", &d))
        s->drainMs = static_cast<int>(d);
    if (num(root, "downlink_every", &d))
        s->downlinkEvery = static_cast<int>(d);
    if (num(root, "seed", &d))
        s->seed = static_cast<uint32_t>(d);
    json_object *v;
    if (json_object_object_get_ex(root, "confirmed_downlinks", &v)) {
        s->confirmedDownlinks = json_object_get_boolean(v);
    }
    if (json_object_object_get_ex(root, "expect_all", &v)) {
        s->expectAll = json_object_get_boolean(v);
    }
    if (json_object_object_get_ex(root, "rates", &v) && json_object_is_type(v, json_type_array)) {
        // The list replaces the earlier steps instead of adding to them, so an empty array removes
        // them. A value that is not an array is ignored and the old steps stay.
        s->rateSteps.clear();
        for (size_t i = 0; i < json_object_array_length(v); i++) {
            s->rateSteps.push_back(json_object_get_double(json_object_array_get_idx(v, i)));
        }
    }
    if (json_object_object_get_ex(root, "devices", &v) && json_object_is_type(v, json_type_array)) {
        // As with the rates, the file's groups replace those gathered so far, including groups
        // from flags that came before --scenario.
        s->groups.clear();
        for (size_t i = 0; i < json_object_array_length(v); i++) {
            json_object *g = json_object_array_get_idx(v, i);
            SimDeviceGroup grp;
            // An entry without "count" stands for one device, whereas an explicit 0 is refused
            // below.
            grp.count = num(g, "count", &d) ? static_cast<int>(d) : 1;
            t = str(g, "activation");
            // Only the exact text "abp" selects ABP; a missing or different value gives OTAA.
            // Class works the same way, with A as the fallback.
            grp.activation = t != nullptr && strcmp(t, "abp") == 0 ? SIM_ABP : SIM_OTAA;
            t = str(g, "class");
            grp.devClass = t != nullptr && t[0] == 'C' ? 'C' : 'A';
            json_object *c;
            grp.confirmed =
                json_object_object_get_ex(g, "confirmed", &c) && json_object_get_boolean(c);
            if (num(g, "fport", &d))
                grp.fport = static_cast<uint8_t>(d);
            if (num(g, "payload", &d))
                grp.payloadLen = static_cast<uint8_t>(d);
            // Same count, port and payload limits as the text form in parseGroup.
            if (grp.count < 1 || grp.fport < 1 || grp.fport > 223 || grp.payloadLen > 222) {
                *error = "bad device group";
                rc = -1;
            }
            s->groups.push_back(grp);
        }
    }
    // Frees the whole tree, including the values that v, g and t point into; those were borrowed,
    // not owned. Nothing in *s refers to it, since hostPort stored copies of the host text.
    json_object_put(root);
    return rc;
}

// Applies the arguments from left to right, so a later one overrides an earlier one: "--scenario f
// --rate 5" runs at 5, while "--rate 5 --scenario f" takes the file's rate if it has one. Checks
// that involve several settings wait until all arguments are read. Returns 0, or -1 with *error
// set.
int simScenarioParse(int argc, char **argv, SimScenario *s, std::string *error) {
    bool groupsFromFlags = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and advances the loop index through the
        // reference capture, so the loop does not read the value as an option.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                *error = "missing value after " + a;
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        // Options without a value must be tested before the value(&v) branch, which consumes an
        // argument. Placed after it, "--verbose --rate 5" would swallow "--rate".
        if (a == "--expect-all") {
            s->expectAll = true;
        } else if (a == "--confirmed-downlinks") {
            s->confirmedDownlinks = true;
        } else if (a == "--progress") {
            s->progress = 1;
        } else if (a == "--no-progress") {
            s->progress = 0;
        } else if (a == "--verbose") {
            s->verbose = true;
        } else if (a == "--write-only") {
            s->writeOnly = true;
        } else if (!value(&v)) {
            // An unknown option in last place also ends here, with the missing value message;
            // elsewhere it takes a value and falls through to the final else.
            return -1;
        } else if (a == "--scenario") {
            std::ifstream in(v);
            std::stringstream text;
            text << in.rdbuf();
            // The stream is tested first, so a file that cannot be opened is never parsed. *error
            // is then still empty and becomes "cannot read", while a parse failure keeps its own
            // message behind the file name.
            if (!in || simScenarioLoadJson(text.str(), s, error) != 0) {
                *error = v + ": " + (error->empty() ? "cannot read" : *error);
                return -1;
            }
        } else if (a == "--server") {
            if (!hostPort(v, &s->serverHost, &s->serverPort)) {
                *error = "--server wants HOST:PORT";
                return -1;
            }
        } else if (a == "--mqtt") {
            if (!hostPort(v, &s->mqttHost, &s->mqttPort)) {
                *error = "--mqtt wants HOST:PORT";
                return -1;
            }
        } else if (a == "--devices" || a == "--otaa" || a == "--abp") {
            SimDeviceGroup g;
            // The short forms only append the activation: "--otaa 50" is parsed as "50:otaa".
            // Further fields need --devices, because "--otaa 50:C" becomes "50:C:otaa" and fails
            // on the activation.
            std::string groupText = a == "--devices" ? v : v + (a == "--otaa" ? ":otaa" : ":abp");
            if (!parseGroup(groupText, &g)) {
                *error =
                    "bad device group \"" + v + "\" (count:otaa|abp:A|C:conf|unconf:fport:bytes)";
                return -1;
            }
            // The first group flag drops the groups a scenario file supplied, and later ones add
            // to the list. "--scenario f --otaa 5 --abp 2" therefore runs two groups, none from
            // the file.
            if (!groupsFromFlags) {
                s->groups.clear();
                groupsFromFlags = true;
            }
            s->groups.push_back(g);
        } else if (a == "--lptp") {
            SimDeviceGroup g;
            if (!simLptpParseGroup(v, &g)) {
                *error = "bad LPTP group \"" + v +
                         "\" (count:otaa|abp:A|C:ltype:upbytes:downbytes[:ackms][:deaf])";
                return -1;
            }
            // Shares the flag with --devices, --otaa and --abp, so LPTP groups and ordinary ones
            // can be mixed without one kind clearing the other.
            if (!groupsFromFlags) {
                s->groups.clear();
                groupsFromFlags = true;
            }
            s->groups.push_back(g);
        } else if (a == "--app-id") {
            s->appId = atoi(v.c_str());
        } else if (a == "--app-eui") {
            if (!hexStrToEui64(v.c_str(), &s->appEui)) {
                *error = "--app-eui wants 16 hex digits";
                return -1;
            }
        } else if (a == "--netid") {
            s->netId = static_cast<uint8_t>(atoi(v.c_str()));
        } else if (a == "--gateways") {
            s->gateways = atoi(v.c_str());
        } else if (a == "--max-gw-per-uplink") {
            s->maxGatewaysPerUplink = atoi(v.c_str());
        } else if (a == "--rate") {
            s->rate = atof(v.c_str());
        } else if (a == "--rates") {
            s->rateSteps = parseRates(v);
        } else if (a == "--step-seconds") {
            s->stepSeconds = atof(v.c_str());
        } else if (a == "--duration") {
            s->duration = atof(v.c_str());
        } else if (a == "--uplinks") {
            s->uplinksPerDevice = atoi(v.c_str());
        } else if (a == "--join-rate") {
            s->joinRate = atof(v.c_str());
        } else if (a == "--min-gap-ms") {
            s->minGapMs = atoi(v.c_str());
        } else if (a == "--keepalive-ms") {
            s->keepaliveMs = atoi(v.c_str());
        } else if (a == "--drain-ms") {
            s->drainMs = atoi(v.c_str());
        } else if (a == "--downlink-every") {
            s->downlinkEvery = atoi(v.c_str());
        } else if (a == "--seed") {
            // Base 0 lets the prefix choose the notation: "16" and "0x10" give the same seed, but
            // "010" is octal and gives 8.
            s->seed = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
        } else if (a == "--daemon-pid") {
            s->daemonPid = atoi(v.c_str());
        } else if (a == "--json-out") {
            s->jsonOut = v;
        } else if (a == "--write-config") {
            s->writeConfig = v;
        } else if (a == "--config-base") {
            s->configBase = v;
        } else if (a == "--region") {
            // Looked up at once, so that an unknown name is reported here and s->region keeps its
            // earlier value.
            if (!simPlanFind(v)) {
                *error = "unknown region " + v;
                return -1;
            }
            s->region = v;
        } else {
            *error = "unknown option " + a;
            return -1;
        }
    }
    // From here on the combined result is checked, so it does not matter whether a value came from
    // a flag, the file or a default.
    if (s->groups.empty()) {
        *error = "no devices (--otaa N, --abp N, --devices SPEC or a scenario file)";
        return -1;
    }
    if (s->gateways < 1 || s->gateways > 1000 || s->maxGatewaysPerUplink < 1) {
        *error = "--gateways wants 1..1000 and --max-gw-per-uplink at least 1";
        return -1;
    }
    // A list of rate steps makes the single rate unnecessary, so it is checked only when the list
    // is empty.
    if (s->rate <= 0 && s->rateSteps.empty()) {
        *error = "--rate must be positive";
        return -1;
    }
    // One of the three limits is enough, for example "--uplinks 10" with no duration. A write-only
    // call is exempt.
    if (!s->writeOnly && s->duration <= 0 && s->rateSteps.empty() && s->uplinksPerDevice <= 0) {
        *error = "give --duration, --rates or --uplinks so that the run ends";
        return -1;
    }
    if (s->keepaliveMs < 100 || s->minGapMs < 0 || s->drainMs < 0) {
        *error = "--keepalive-ms at least 100; gaps and drain not negative";
        return -1;
    }
    return 0;
}

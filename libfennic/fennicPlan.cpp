// Packet-forwarder writers ("lora_pkt_fwd") and the channel planner that maps a gateway
// channel plan onto concentrators, their two radios and IF offsets.
#include "libfennic/fennicInternal.h"

#include "platform/uci/uci.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns a JSON channel plan into concentrator settings and writes gateway, beacon and concentrator
// records to the "lora_pkt_fwd" UCI package. Planning parses each channel into a node, sorts the
// nodes by frequency, cuts the sorted list into groups that one radio can cover, then gives each
// group a centre frequency and stores its channels as offsets from that centre. The plan stays in
// memory until the JSON entry point hands its concentrators, one by one, to the concentrator
// writer. Gateway and beacon options are saved one at a time through dotted paths, while a
// concentrator is loaded once, changed and saved once.
constexpr int kMaxConcentrators = 8;
// Counts channels of every kind in one group, so a sixth channel starts a new group even when it
// lies within reach.
constexpr int kMaxPerRadio = 5;
// Shared by both radios of a concentrator; it matches the eight multi_sf records the writer walks
// through.
constexpr int kMaxMultiSf = 8;
constexpr int64_t kMultiSfReach = 800000; // multi-SF channels of one radio, from the first
constexpr int64_t kSingleReach = 700000;  // standard and FSK channels, from the first

struct Region {
    const char *name;
    uint32_t txMin;
    uint32_t txMax;
};

// Names are compared exactly, case included, and a plan for a region missing here is refused. The
// two limits are in Hz and end up as the transmit range of the first radio.
const Region kRegions[] = {
    {"AS923", 920000000, 925000000}, {"KR920", 920900000, 923300000},
    {"US915", 902000000, 928000000}, {"AU915", 915000000, 928000000},
    {"EU868", 863000000, 870000000}, {"IN865", 865000000, 867000000},
    {"CN470", 470000000, 510000000}, {"EU433", 433000000, 435000000},
};

enum Kind { kMultiSf = 0, kLoraStd = 1, kFsk = 2 };

// One usable channel between parsing and grouping. For kMultiSf only kind and freq matter; bwKhz
// and value keep their zeros and are not read.
struct Node {
    Kind kind;
    int64_t freq;   // Hz
    uint32_t bwKhz; // standard and FSK
    int32_t value;  // spreading factor or bit rate
};

// Each call is a full load, change and save of the package through fennicUciPathSet, so an option
// is stored before the next one is tried.
int setGatewayOption(const char *option, const char *value) {
    char path[96];
    std::snprintf(path, sizeof path, "lora_pkt_fwd.gateway_conf.%s", option);
    return fennicUciPathSet(path, value);
}

// A whole number within [lo, hi], or false.
bool wholeIn(const cJSON *n, double lo, double hi, int64_t *out) {
    if (!cJSON_IsNumber(n)) {
        return false;
    }
    double v = n->valuedouble;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused before
    // the cast.
    if (!(v >= lo && v <= hi)) {
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// One channel entry into a node: 1 made, 0 skipped (the ERR line printed where it applies).
int channelNode(const cJSON *ch, int n, Node *node) {
    int64_t freq = 0;
    // The upper bound is 2^32 - 1, the largest frequency that fits an unsigned 32-bit field.
    if (!wholeIn(cJSON_GetObjectItemCaseSensitive(ch, "frequency"), 0, 4294967295.0, &freq)) {
        std::fprintf(stderr, "freq of channel %d ERR\n", n);
        return 0;
    }
    const cJSON *mod = cJSON_GetObjectItemCaseSensitive(ch, "modulation");
    if (!cJSON_IsString(mod)) {
        std::fprintf(stderr, "modulation of channel %d ERR\n", n);
        return 0;
    }
    node->freq = freq;
    if (std::strcmp(mod->valuestring, "LORA") == 0) {
        const cJSON *cfg = cJSON_GetObjectItemCaseSensitive(ch, "loRaModulationConfig");
        if (!cJSON_IsObject(cfg)) {
            std::fprintf(stderr, "loRaModulationConfig of channel %d ERR\n", n);
            return 0;
        }
        const cJSON *sfs = cJSON_GetObjectItemCaseSensitive(cfg, "spreadingFactors");
        if (!cJSON_IsArray(sfs)) {
            std::fprintf(stderr, "spreadingFactors of channel %d ERR\n", n);
            return 0;
        }
        int64_t bw = 0;
        // Bandwidth is in kHz here. The bound keeps the later multiplication by 1000 within 32
        // bits: 4294967 * 1000 = 4294967000, just below 2^32.
        if (!wholeIn(cJSON_GetObjectItemCaseSensitive(cfg, "bandwidth"), 0, 4294967.0, &bw)) {
            std::fprintf(stderr, "bandwidth of channel %d ERR\n", n);
            return 0;
        }
        int count = cJSON_GetArraySize(sfs);
        // 125 kHz with two or more spreading factors is a multi-SF channel, and the factors
        // themselves are not kept. 125 kHz with a single factor falls through and becomes a
        // standard channel.
        if (bw == 125 && count >= 2) {
            node->kind = kMultiSf;
            return 1;
        }
        int64_t sf = 0;
        // A standard channel carries exactly one spreading factor, so an empty list, or several
        // factors at another bandwidth, skips the entry without a message.
        if (count != 1 || !wholeIn(cJSON_GetArrayItem(sfs, 0), INT32_MIN, INT32_MAX, &sf)) {
            return 0;
        }
        node->kind = kLoraStd;
        node->bwKhz = static_cast<uint32_t>(bw);
        node->value = static_cast<int32_t>(sf);
        return 1;
    }
    if (std::strcmp(mod->valuestring, "FSK") == 0) {
        const cJSON *cfg = cJSON_GetObjectItemCaseSensitive(ch, "fskModulationConfig");
        int64_t bw = 0, rate = 0;
        // The short-circuit order matters: cfg is known to be an object before its members are
        // looked up. A bad FSK entry is skipped without a message.
        if (!cJSON_IsObject(cfg) ||
            !wholeIn(cJSON_GetObjectItemCaseSensitive(cfg, "bandwidth"), 0, 4294967.0, &bw) ||
            !wholeIn(cJSON_GetObjectItemCaseSensitive(cfg, "bitrate"), INT32_MIN, INT32_MAX,
                     &rate)) {
            return 0;
        }
        node->kind = kFsk;
        node->bwKhz = static_cast<uint32_t>(bw);
        node->value = static_cast<int32_t>(rate);
        return 1;
    }
    // Any other modulation is skipped silently.
    return 0;
}

// Subtracts the smaller from the larger, so the result is never negative.
int64_t absDiff(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

// Puts one closed group (first..last of `nodes`) on radio `r` of `conf`.
void assignGroup(const std::vector<Node> &nodes, size_t first, size_t end, int r,
                 fennic_sx130x_conf *conf, int *slot) {
    int64_t sum = 0;
    for (size_t i = first; i < end; i++) {
        sum += nodes[i].freq;
    }
    int64_t n = static_cast<int64_t>(end - first);
    // Adding n / 2 before dividing rounds to the nearest Hz. For 868.1, 868.3, 868.3, 868.5 and
    // 868.8 MHz the centre is 868.4 MHz.
    int64_t centre = (sum + n / 2) / n; // nearest; frequencies are never negative
    const Node &lo = nodes[first];
    const Node &hi = nodes[end - 1];
    // Pull the centre so that a standard or FSK channel at either end stays within its reach.
    if (hi.kind != kMultiSf && absDiff(hi.freq, centre) > 300000) {
        int64_t limit = lo.kind != kMultiSf ? 300000 : 400000;
        centre += absDiff(limit, absDiff(centre, lo.freq));
    }
    // The mirror case, run on the centre as the step above left it. With a standard channel at
    // 867.1 MHz and multi-SF at 867.6 and 867.8, the centre 867.5 drops by 100000 to 867.4, giving
    // offsets -300000 and +400000.
    if (lo.kind != kMultiSf && absDiff(lo.freq, centre) > 300000) {
        int64_t limit = hi.kind != kMultiSf ? 300000 : 400000;
        centre -= absDiff(limit, absDiff(centre, hi.freq));
    }
    // The record holds 32 bits; frequencies are at most 2^32 - 1, so this wraps at worst.
    conf->radio[r].enable = 1;
    conf->radio[r].freq_hz = static_cast<int32_t>(static_cast<uint32_t>(centre));
    for (size_t i = first; i < end; i++) {
        const Node &node = nodes[i];
        // Signed offset from the final centre, which is why this loop can only run after both
        // pulls.
        int32_t ifHz = static_cast<int32_t>(node.freq - centre);
        if (node.kind == kMultiSf) {
            // Slots fill in frequency order across both radios. planNodes admits at most eight
            // multi-SF channels per concentrator, which keeps the index inside the array.
            fennic_sx130x_multisf &m = conf->multi_sf[*slot];
            (*slot)++;
            m.enable = 1;
            m.radio = static_cast<uint8_t>(r);
            m.if_hz = ifHz;
        } else {
            // Standard and FSK have one record each per concentrator, so they take no slot.
            fennic_sx130x_channel &c = node.kind == kLoraStd ? conf->lora_std : conf->fsk;
            c.enable = 1;
            c.radio = static_cast<uint8_t>(r);
            c.if_hz = ifHz;
            c.bandwidth = node.bwKhz * 1000u;
            c.value = node.value;
        }
    }
}

// Groups the sorted nodes, one group per radio, concentrator after concentrator.
void planNodes(const std::vector<Node> &nodes, FennicPlan *plan) {
    int conc = 0, radio = 0, multiSf = 0, slot = 0;
    size_t i = 0;
    while (i < nodes.size() && conc < kMaxConcentrators) {
        size_t first = i;
        int groupMultiSf = 0;
        // The reach is measured from the group's first node; since the list is sorted, the
        // difference is never negative.
        while (i < nodes.size() && i - first < kMaxPerRadio) {
            const Node &node = nodes[i];
            bool joins;
            if (node.kind == kMultiSf) {
                // Multi-SF channels already on the other radio count against the limit too. The
                // first node of a group has no reach to satisfy, but it still needs a free
                // multi-SF slot.
                joins = multiSf + groupMultiSf < kMaxMultiSf &&
                        (i == first || node.freq - nodes[first].freq <= kMultiSfReach);
            } else {
                // Standard and FSK channels always join as the first of a group, so they can never
                // stall the outer loop.
                joins = i == first || node.freq - nodes[first].freq <= kSingleReach;
            }
            if (!joins) {
                break;
            }
            groupMultiSf += node.kind == kMultiSf;
            i++;
        }
        if (i == first) {
            // Only a multi-SF channel on a concentrator already full of them: next concentrator.
            conc++;
            radio = 0;
            multiSf = 0;
            slot = 0;
            continue;
        }
        assignGroup(nodes, first, i, radio, &plan->conf[conc], &slot);
        multiSf += groupMultiSf;
        // Set after every group, so a concentrator with only its first radio in use is counted as
        // well.
        plan->count = conc + 1;
        // The second radio has been filled, so the next group opens a new concentrator with fresh
        // multi-SF counters.
        if (++radio == 2) {
            conc++;
            radio = 0;
            multiSf = 0;
            slot = 0;
        }
    }
}

// Deletes the parsed tree on every return path of the function that holds it.
struct JsonOwner {
    cJSON *json;
    ~JsonOwner() { cJSON_Delete(json); }
};

} // namespace

// The plan is reset before anything else, so on -1 it is empty rather than stale; plan itself must
// not be null. A valid plan with no usable channel still returns 0, with a count of 0.
int fennicPlanChannels(const char *text, FennicPlan *plan) {
    *plan = FennicPlan();
    if (!text) {
        return -1;
    }
    JsonOwner doc{cJSON_Parse(text)};
    if (!doc.json) {
        return -1;
    }
    const cJSON *region = cJSON_GetObjectItemCaseSensitive(doc.json, "region");
    if (!cJSON_IsString(region)) {
        return -1;
    }
    const Region *reg = nullptr;
    for (const Region &r : kRegions) {
        if (std::strcmp(r.name, region->valuestring) == 0) {
            reg = &r;
        }
    }
    const cJSON *channels = cJSON_GetObjectItemCaseSensitive(doc.json, "channels");
    if (!reg || !cJSON_IsArray(channels)) {
        return -1;
    }
    std::fprintf(stderr, "channels size %d\n", cJSON_GetArraySize(channels));
    std::vector<Node> nodes;
    int n = 0;
    // n advances for skipped entries too, so the messages number channels as they stand in the
    // JSON.
    for (const cJSON *ch = channels->child; ch; ch = ch->next, n++) {
        Node node{};
        if (channelNode(ch, n, &node)) {
            nodes.push_back(node);
        }
    }
    // Equal frequencies keep their order in the plan.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const Node &a, const Node &b) { return a.freq < b.freq; });
    std::fprintf(stderr, "start caculate channel\n");
    if (nodes.empty()) {
        std::fprintf(stderr, "Channel List is NULL\n");
    } else {
        planNodes(nodes, plan);
    }
    // Only radio 0 of the first concentrator transmits. With nothing planned the records stay all
    // zero.
    if (plan->count > 0) {
        plan->conf[0].radio[0].tx_enable = 1;
        plan->conf[0].radio[0].tx_freq_min = reg->txMin;
        plan->conf[0].radio[0].tx_freq_max = reg->txMax;
    }
    std::fprintf(stderr, "total sx1301 nb %d\n", plan->count);
    return 0;
}

extern "C" {

// Returns 2 for a null record, otherwise the first failing option's code or 0. Options written
// before a failure stay written.
int dev_set_lora_gateway_conf(const fennic_gateway_conf *c) {
    if (!c) {
        return 2;
    }
    char v[64];
    int rc;
// Relies on locals named v and rc and returns from the enclosing function on failure. Values are
// cut to 63 characters by the buffer.
#define FENNIC_SET(option, ...)                                                                    \
    std::snprintf(v, sizeof v, __VA_ARGS__);                                                       \
    if ((rc = setGatewayOption(option, v)) != 0) {                                                 \
        return rc;                                                                                 \
    }
    // Sixteen upper-case hex digits with leading zeros: 0xA1B2 becomes 000000000000A1B2.
    FENNIC_SET("gateway_ID", "%016llX", static_cast<unsigned long long>(c->gateway_eui));
    // The precision stops the read at the first NUL or after 64 bytes, so the field need not be
    // terminated.
    FENNIC_SET("server_address", "%.*s", static_cast<int>(strnlen(c->server_address, 64)),
               c->server_address);
    FENNIC_SET("serv_port_up", "%u", static_cast<unsigned>(c->serv_port_up));
    FENNIC_SET("serv_port_down", "%u", static_cast<unsigned>(c->serv_port_down));
    FENNIC_SET("stat_interval", "%" PRIu32, c->stat_interval);
    FENNIC_SET("fwd_valid_pkt", "%s", c->fwd_valid_pkt ? "1" : "0");
    FENNIC_SET("fwd_error_pkt", "%s", c->fwd_error_pkt ? "1" : "0");
    FENNIC_SET("fwd_nocrc_pkt", "%s", c->fwd_nocrc_pkt ? "1" : "0");
    FENNIC_SET("push_timeout_ms", "%" PRIu32, c->push_timeout_ms);
    FENNIC_SET("fake_gps", "%s", c->fake_gps ? "1" : "0");
    FENNIC_SET("latitude", "%f", c->latitude);
    FENNIC_SET("longitude", "%f", c->longitude);
    FENNIC_SET("altitude", "%" PRId32, c->altitude);
    return 0;
}

int dev_set_lora_beacon_conf(const fennic_beacon_conf *c) {
    if (!c) {
        return 2;
    }
    char v[64];
    int rc;
    FENNIC_SET("beacon_period", "%" PRIu32, c->beacon_period);
    FENNIC_SET("beacon_freq_hz", "%" PRIu32, c->beacon_freq_hz);
    FENNIC_SET("beacon_freq_nb", "%" PRIu32, c->beacon_freq_nb);
    FENNIC_SET("beacon_freq_step", "%" PRIu32, c->beacon_freq_step);
    FENNIC_SET("beacon_datarate", "%" PRIu32, c->beacon_datarate);
    FENNIC_SET("beacon_bw_hz", "%" PRIu32, c->beacon_bw_hz);
    FENNIC_SET("beacon_power", "%u", static_cast<unsigned>(c->beacon_power));
    FENNIC_SET("beacon_infodesc", "%u", static_cast<unsigned>(c->beacon_infodesc));
#undef FENNIC_SET
    return 0;
}

// Codes: 2 for a null record, 13 when the context, load or save fails, 5 when the section is not
// there. The package stays loaded under its context, so every exit after the allocation has to
// free the context.
int dev_set_lora_sx130x_conf(const fennic_sx130x_conf *c, int index) {
    if (!c) {
        return 2;
    }
    fennic_uci_context *ctx = fennic_uci_alloc_context();
    if (!ctx) {
        return 13;
    }
    fennic_uci_package *pkg = fennic_uci_load(ctx, "lora_pkt_fwd");
    if (!pkg) {
        fennic_uci_free_context(ctx);
        return 13;
    }
    char section[32];
    std::snprintf(section, sizeof section, "sx1301_%d", index);
    fennic_uci_section *s = fennic_uci_find_section(pkg, section);
    // The section must already exist with type "sx1301"; it is not created here, and one of the
    // same name but another type also gives 5.
    if (!s || std::strcmp(qwUciSectionType(reinterpret_cast<QwUciSection *>(s)), "sx1301") != 0) {
        fennic_uci_free_context(ctx);
        return 5;
    }
    char name[64];
    // Captures name by reference, so each call writes the option whose name was formatted just
    // before it. Changes reach the stored configuration with the single save at the end.
    auto set = [&](int32_t value) { UCI_SET_INT32_VAL(ctx, pkg, section, name, value); };
    for (int r = 0; r < 2; r++) {
        const fennic_sx130x_radio &radio = c->radio[r];
        std::snprintf(name, sizeof name, "radio_%d_%s", r, "enable");
        set(radio.enable);
        // For a disabled radio only the enable option is written; its frequency and transmit
        // options keep their earlier values. The transmit limits depend on tx_enable in the same
        // way.
        if (radio.enable) {
            std::snprintf(name, sizeof name, "radio_%d_%s", r, "freq");
            set(radio.freq_hz);
            std::snprintf(name, sizeof name, "radio_%d_%s", r, "tx_enable");
            set(radio.tx_enable);
            if (radio.tx_enable) {
                std::snprintf(name, sizeof name, "radio_%d_%s", r, "tx_freq_min");
                set(static_cast<int32_t>(radio.tx_freq_min));
                std::snprintf(name, sizeof name, "radio_%d_%s", r, "tx_freq_max");
                set(static_cast<int32_t>(radio.tx_freq_max));
            }
        }
    }
    // All eight slots are written, used or not, so channels left from an earlier plan are switched
    // off.
    for (int i = 0; i < 8; i++) {
        const fennic_sx130x_multisf &m = c->multi_sf[i];
        std::snprintf(name, sizeof name, "chan_multiSF_%d_%s", i, "enable");
        set(m.enable);
        std::snprintf(name, sizeof name, "chan_multiSF_%d_%s", i, "radio");
        set(m.radio);
        std::snprintf(name, sizeof name, "chan_multiSF_%d_%s", i, "if");
        set(m.if_hz);
    }
    // The two records share a layout and differ only in the option prefix and the name of their
    // last option.
    const struct {
        const char *prefix;
        const fennic_sx130x_channel *ch;
        const char *last;
    } singles[] = {{"chan_Lora_std", &c->lora_std, "spread_factor"},
                   {"chan_FSK", &c->fsk, "datarate"}};
    for (const auto &one : singles) {
        std::snprintf(name, sizeof name, "%s_enable", one.prefix);
        set(one.ch->enable);
        std::snprintf(name, sizeof name, "%s_radio", one.prefix);
        set(one.ch->radio);
        std::snprintf(name, sizeof name, "%s_if", one.prefix);
        set(one.ch->if_hz);
        std::snprintf(name, sizeof name, "%s_bandwidth", one.prefix);
        set(static_cast<int32_t>(one.ch->bandwidth));
        std::snprintf(name, sizeof name, "%s_%s", one.prefix, one.last);
        set(one.ch->value);
    }
    int rc = fennic_uci_save(ctx, pkg) == 0 ? 0 : 13;
    fennic_uci_free_context(ctx);
    return rc;
}

// Plans first, so a text that is not a plan returns -1 with nothing written. A failing
// concentrator does not stop the ones after it; the first error code is returned. Sections beyond
// the planned count are left as they are.
int dev_set_packet_forwarder_conf_json(const char *json) {
    FennicPlan plan;
    if (fennicPlanChannels(json, &plan) != 0) {
        return -1;
    }
    int first = 0;
    for (int i = 0; i < plan.count; i++) {
        int rc = dev_set_lora_sx130x_conf(&plan.conf[i], i);
        if (rc != 0 && first == 0) {
            first = rc;
        }
    }
    return first;
}

} // extern "C"

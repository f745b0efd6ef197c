// Network server start-up reading: the "quenwick" section of the configuration document,
// the region and network-wide LoRaWAN values, channels, applications and devices.
#include "nwksrv/nsConfig.h"

#include "config/config.h"
#include "config/settings.h"
#include "core/dbg.h"
#include "core/httpclient.h"
#include "core/internal.h"
#include "lorawan/lorawan.h"
#include "lorawan/lwMac.h"
#include "nwksrv/nsInternal.h"
#include "store/store.h"

#include <json-c/json.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace {

// Log prefix shared by the helpers below and, through configPolicy, by the settings reader, so a
// refused value is reported under the start-up step and not under the helper that met it.
constexpr const char *kFn = "nsConfigInit";
// Sizes the stored templates, the key list, the rows in nsConfigInit and the output list in
// expandTopics; a new topic has to be added to all of them.
constexpr int kTopics = 5;
constexpr uint32_t kReceiveDelayMaxSec = 15; // RxDelay is 4 bits (LoRaWAN 1.0.2 §5.7)
// Upper bound of both http_max_connection and http_max_queue; the lower bound in their rows is 1.
constexpr long kHttpLimitMax = 1024;

// The position in this list is the topic's index everywhere: in gNsConfigRead.topics, in the
// argument of nsDefaultTopic and in the out list of expandTopics. Reordering one without the
// others would swap topics.
const char *const kTopicKeys[kTopics] = {"topic_uplink", "topic_downlink", "topic_join",
                                         "topic_status", "topic_ack"};

// What reading leaves behind for the rest of the server. nsConfigInit fills it, nsEnabled,
// nsDefaultTopic and nsDevicesRead expose it, and nsConfigReadReset returns it to zero.
struct NsConfigReadState {
    bool enabled;
    bool devicesRead; // the "application" list was there: the start-up purge may judge rows
    char topics[kTopics][NS_TOPIC_SIZE];
};
NsConfigReadState gNsConfigRead = {};

// The server's reading rules: a number's text saturates when it overflows, a null member
// counts as missing, a value out of range is logged and the one in force kept, a text too
// long for its field is cut.
SettingsPolicy configPolicy() {
    return {.log = nsLog(),
            .prefix = kFn,
            .intRead = SETTINGS_INT_SATURATE,
            .nullIsZero = false,
            .rangeLog = SETTINGS_RANGE_IGNORED,
            .textFit = SETTINGS_TEXT_CUT};
}

// Exactly `count` bytes of hex text, most significant first (count <= 16). Separators after
// a pair are skipped as hexStrToBytes does ("0A:1b-2C", "0a-1b-2c"); a digit too many or too
// few, or a pair cut by a separator, refuses the text.
bool hexExact(const char *text, uint8_t *out, int count) {
    // Digits are counted over the whole text before converting, so with count 4 a text of 7 or 9
    // digits is refused instead of being padded or cut.
    int digits = 0;
    for (const char *p = text; *p; p++) {
        if (isxdigit((unsigned char)*p)) {
            digits++;
        }
    }
    // One byte more than the largest count, 16, because count + 1 is handed to hexStrToBytes
    // below.
    uint8_t bytes[17];
    // With 2 x count digits, count pairs are read only when every pair has both its digits.
    bool ok = digits == 2 * count && hexStrToBytes(bytes, text, count + 1) == count;
    // out is written on success only, so a caller's earlier value survives a malformed text.
    if (ok) {
        memcpy(out, bytes, (size_t)count);
    }
    // The buffer may hold key bytes, also when the text was refused, so it is wiped on both paths.
    lwWipe(bytes, sizeof bytes);
    return ok;
}

bool parseEui(const char *text, uint64_t *out) {
    uint8_t be[8];
    if (!hexExact(text, be, 8)) {
        return false;
    }
    *out = bytesBEToU64(be);
    return true;
}

// "dev_addr": 8 hex digits, most significant first.
bool parseDevAddr(const char *text, uint32_t *out) {
    // On failure *out stays untouched; readDevice therefore sets its own "no address" value.
    uint8_t be[4];
    if (!hexExact(text, be, 4)) {
        return false;
    }
    *out = (uint32_t)be[0] << 24 | (uint32_t)be[1] << 16 | (uint32_t)be[2] << 8 | be[3];
    // The casts come before the shifts because a uint8_t is promoted to int, and a first byte of
    // 0x80 or more shifted by 24 would not fit one. "26011F0A" gives 0x26011F0A.
    return true;
}

// Keys are never logged, only named with their owner.
bool readKey16(json_object *obj, const char *key, std::array<uint8_t, 16> *out, const char *owner,
               uint64_t eui) {
    // A missing key is no error and returns without a log line, since an entry need not carry all
    // of them. Callers here ignore the result: the field simply keeps what it held before.
    const char *text = configStringGet(obj, key);
    if (!text) {
        return false;
    }
    // The text is decoded into a local first and copied only when complete; the local is wiped
    // afterwards so that no second copy of the key stays on the stack.
    std::array<uint8_t, 16> k = {};
    if (!hexExact(text, k.data(), 16)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: %s %016llx %s is not 32 hex digits, ignored", kFn, owner,
                 (unsigned long long)eui, key);
        return false;
    }
    *out = k;
    lwWipe(k.data(), k.size());
    return true;
}

// "model" and radio values of one "channels" entry. False when the entry names no kind.
bool channelConfig(json_object *entry, BandChannelConfig *cfg) {
    // Fills only the fields that belong to the model and leaves the rest alone, so cfg has to
    // arrive zeroed, as readChannels passes it.
    const SettingsPolicy policy = configPolicy();
    const char *model = configStringGet(entry, "model");
    if (!model) {
        return false;
    }
    if (!strcmp(model, "LORA_MULTI")) {
        cfg->kind = LORA_MULTI;
    } else if (!strcmp(model, "LORA_STD")) {
        cfg->kind = LORA_STD;
    } else if (!strcmp(model, "FSK_STD")) {
        cfg->kind = FSK_STD;
    } else {
        // An unknown model drops the entry without a log line. The comparison is case-sensitive,
        // so "lora_std" ends here too.
        return false;
    }
    // Read through a wider signed type because the range goes up to UINT32_MAX; the 0 stays when
    // the key is missing or its value is refused, and the cast below cannot lose bits.
    long long freq = 0;
    settingsReadInt(policy, entry, "frequency", 0, UINT32_MAX, &freq);
    cfg->frequency = (uint32_t)freq;
    // A LORA_MULTI channel is described by its frequency alone; bandwidth and datarate remain 0.
    if (cfg->kind == LORA_MULTI) {
        return true;
    }
    long long bw = 0;
    long long dr = 0;
    settingsReadInt(policy, entry, "bandwidth", 0, UINT32_MAX, &bw);
    settingsReadInt(policy, entry, "datarate", 0, UINT32_MAX, &dr);
    if (cfg->kind == LORA_STD) {
        // The code is the position in the table plus one: 500000 gives 1, 250000 gives 2, 125000
        // gives 3. A bandwidth not listed leaves the field at 0.
        const long long bws[] = {500000, 250000, 125000};
        for (uint32_t i = 0; i < 3; i++) {
            if (bw == bws[i]) {
                cfg->bandwidth = i + 1;
            }
        }
        // Datarates 7 to 12 become single bits: 7 gives 2, 10 gives 2 << 3 = 16, 12 gives 64. The
        // range test also keeps the shift count between 0 and 5; other values give 0.
        cfg->datarate = (dr >= 7 && dr <= 12) ? (2u << (dr - 7)) : 0;
    } else {
        // Same coding as above with four narrower steps added, so 125000 is still 3 and 7800
        // becomes 7.
        const long long bws[] = {500000, 250000, 125000, 62500, 31200, 15600, 7800};
        for (uint32_t i = 0; i < 7; i++) {
            if (bw == bws[i]) {
                cfg->bandwidth = i + 1;
            }
        }
        // For FSK the configured number is passed on unchanged, not turned into a bit as for
        // LORA_STD.
        cfg->datarate = (uint32_t)dr;
    }
    return true;
}

// Adds the configured channels one by one to the band chosen by regionSelect, which is why
// nsConfigInit calls this after it. A missing list adds nothing, and an unusable entry does not
// stop the ones after it.
void readChannels(json_object *lw) {
    json_object *channels = configArrayGet(lw, "channels");
    size_t n = channels ? json_object_array_length(channels) : 0;
    for (size_t i = 0; i < n; i++) {
        // Zeroed anew for each entry, otherwise a LORA_MULTI entry would carry the bandwidth and
        // datarate of the entry before it.
        BandChannelConfig cfg = {};
        json_object *entry = json_object_array_get_idx(channels, i);
        if (json_object_is_type(entry, json_type_object) && channelConfig(entry, &cfg)) {
            band_add_channel(&cfg);
        }
    }
}

// Receive-window keys the band plan cannot serve are refused (the plan's default stays): an
// offset beyond its RX1 table, an RX2 frequency outside its band, a rate it cannot send.
void checkRadioKeys(RegionNetSettings *r) {
    // A fresh copy of the plan's defaults, because those in r may already have been overwritten by
    // the document.
    RegionNetSettings plan = {};
    regionInitDefaults(&plan);
    const char *name = regionCurrentName();
    if (r->rx1DrOffset > regionRx1OffsetMax()) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Rx1DrOffset %d refused, %s defines 0-%d", kFn,
                 r->rx1DrOffset, name, regionRx1OffsetMax());
        r->rx1DrOffset = plan.rx1DrOffset;
    }
    // Each RX2 value is tested together with the plan's own partner value, not with the configured
    // one. A bad frequency (-1) thus cannot hide a bad rate (-2), and one wrong key does not cost
    // the other its setting.
    if (regionRx2Check(r->rx2Frequency, plan.rx2Datarate) == -1) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Rx2Frequency %u refused, outside the %s band", kFn,
                 r->rx2Frequency, name);
        r->rx2Frequency = plan.rx2Frequency;
    }
    if (regionRx2Check(plan.rx2Frequency, r->rx2Datarate) == -2) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Rx2Datarate %d refused, %s cannot send it", kFn,
                 r->rx2Datarate, name);
        r->rx2Datarate = plan.rx2Datarate;
    }
}

// Reads the network-wide keys straight into the live settings. The rows keep what is there when a
// key is missing, so regionInitDefaults must have filled the region part first.
void readNetwork(json_object *lw) {
    LwNetSettings *s = lwNetSettings();
    RegionNetSettings &r = s->region;
    // Values not given keep the band plan's defaults.
    uint32_t delaySec = 0; // stays 0 unless a valid RECEIVE_DELAY1 is read
    // The ranges here are the general ones; checkRadioKeys afterwards narrows three of them to the
    // region. Rx1DrOffset 7 passes this table, for instance, but is put back to the default where
    // the plan ends at 5.
    const SettingRow rows[] = {
        {"adr_enable", SETTING_INT, &s->adrEnable, 0, UINT8_MAX, SETTING_KEEP},
        {"adr_margin_db", SETTING_INT, &s->adrMarginDb, INT16_MIN, INT16_MAX, SETTING_KEEP},
        {"dr_max", SETTING_INT, &s->drMax, INT8_MIN, INT8_MAX, SETTING_KEEP},
        {"dr_min", SETTING_INT, &s->drMin, INT8_MIN, INT8_MAX, SETTING_KEEP},
        {"network_id", SETTING_INT, &s->networkId, 0, UINT8_MAX, SETTING_KEEP},
        {"dl_pwr", SETTING_INT, &s->dlPwr, 0, UINT8_MAX, SETTING_KEEP},
        {"Rx1DrOffset", SETTING_INT, &r.rx1DrOffset, 0, 7, SETTING_KEEP},
        {"RECEIVE_DELAY1", SETTING_INT, &delaySec, 1, kReceiveDelayMaxSec, SETTING_KEEP},
        {"UpDwellTime", SETTING_INT, &r.upDwellTime, 0, UINT8_MAX, SETTING_KEEP},
        {"DownDwellTime", SETTING_INT, &r.downDwellTime, 0, UINT8_MAX, SETTING_KEEP},
        {"Rx2Datarate", SETTING_INT, &r.rx2Datarate, 0, 15, SETTING_KEEP},
        {"Rx2Frequency", SETTING_INT, &r.rx2Frequency, 0, UINT32_MAX, SETTING_KEEP},
        {"MaxEIRP", SETTING_INT, &r.maxEirp, 0, UINT8_MAX, SETTING_KEEP},
        {"DisableFcntCheck", SETTING_INT, &s->disableFcntCheck, 0, UINT8_MAX, SETTING_KEEP},
    };
    settingsRead(configPolicy(), rows, lw);
    // The document gives seconds, the setting is in microseconds: 5 becomes 5000000. The largest
    // accepted value, 15, gives 15000000, well within 32 bits.
    if (delaySec) {
        r.receiveDelay1 = delaySec * 1000000u;
    }
    // Runs after the rows are read because it judges the values now in force, whether they came
    // from the document or from the plan.
    checkRadioKeys(&r);
    if (configMember(lw, "DisableFcntCheck")) {
        dbgPrint(nsLog(), DBG_INFO, "Disable Frame-counter Validate : %s",
                 s->disableFcntCheck ? "true" : "false");
    }
}

// The two intervals treat 0 differently: status_interval accepts and stores it, while a
// stat_interval of 0 is replaced by the default.
void readIntervals(json_object *lw) {
    uint32_t stat = 0;
    const SettingRow rows[] = {
        {"status_interval", SETTING_INT, &lwNetSettings()->statusInterval, 0, UINT32_MAX,
         SETTING_KEEP},
        {"stat_interval", SETTING_INT, &stat, 0, UINT32_MAX, SETTING_KEEP},
    };
    settingsRead(configPolicy(), rows, lw);
    if (stat == 0) {
        // Every rate history needs a positive slot width.
        dbgPrint(nsLog(), DBG_INFO, "%s: stat_interval missing or 0, using %u s", kFn,
                 NS_STAT_INTERVAL_DEFAULT);
        stat = NS_STAT_INTERVAL_DEFAULT;
    }
    nsStatIntervalSet(stat);
}

void readHttp(Application *app, json_object *http) {
    // Only the value 1 switches HTTP on. Otherwise app->http and the header list stay null from
    // the zeroed Application, which freeApplication expects and tests for.
    if (!http || configIntGet(http, "enable", 0) != 1) {
        return;
    }
    app->http_enable = 1;
    json_object *headers = configArrayGet(http, "http_headers");
    size_t n = headers ? json_object_array_length(headers) : 0;
    // Room for the maximum is taken at once, even with no header configured. Only the first
    // http_header_count slots are filled, and freeApplication frees just those, so the count must
    // grow together with the slots.
    app->http_headers = static_cast<char **>(safe_malloc(sizeof(char *) * HTTP_MAX_HEADERS));
    // The limit applies to accepted headers: a refused one uses no slot, and once the list is full
    // the remaining ones are left out without a log line.
    for (size_t i = 0; i < n && app->http_header_count < HTTP_MAX_HEADERS; i++) {
        json_object *h = json_object_array_get_idx(headers, i);
        // The type is tested first because json-c returns the JSON text of a number or object from
        // json_object_get_string, which would then be sent as a header.
        const char *line =
            json_object_is_type(h, json_type_string) ? json_object_get_string(h) : nullptr;
        // A line break would let one configured header smuggle further request lines in.
        if (!line || !line[0] || strpbrk(line, "\r\n")) {
            dbgPrint(nsLog(), DBG_ERR, "%s: app %u http header %zu refused", kFn, app->id, i);
            continue;
        }
        // Copied because the text belongs to the JSON object; the copy belongs to the application
        // until freeApplication.
        app->http_headers[app->http_header_count++] = safe_strdup(line);
    }
    const SettingRow rows[] = {
        {"JoinUrl", SETTING_TEXT_SET, &app->JoinUrl, 0, 0, SETTING_KEEP},
        {"UplinkUrl", SETTING_TEXT_SET, &app->UplinkUrl, 0, 0, SETTING_KEEP},
        {"AckUrl", SETTING_TEXT_SET, &app->AckUrl, 0, 0, SETTING_KEEP},
        {"StatusUrl", SETTING_TEXT_SET, &app->StatusUrl, 0, 0, SETTING_KEEP},
        {"http_max_connection", SETTING_INT, &app->http_max_connection, 1, kHttpLimitMax, 16},
        {"http_max_queue", SETTING_INT, &app->http_max_queue, 1, kHttpLimitMax, 64},
    };
    // Defaults go in before reading, so a refused value falls back to them: http_max_queue 5000 is
    // out of range and leaves 64.
    settingsDefaults(rows);
    settingsRead(configPolicy(), rows, http);
    // Comes last because the client is built from the finished header list and limits. It also
    // takes app->name, so readApplication has to read the name before calling readHttp.
    app->http = httpApplicationClientInit(app->name, app->http_headers, (int)app->http_header_count,
                                          (int)app->http_max_connection, (int)app->http_max_queue);
}

// The default templates with the application's id, name and AppEUI filled in.
void expandTopics(Application *app) {
    // Enough for the largest id, 65535, with its terminator; the EUI text below takes 16 digits
    // and a terminator.
    char id[8];
    char eui[17];
    snprintf(id, sizeof id, "%u", app->id);
    eui64ToHexStr(app->app_eui, eui);
    // Same order as kTopicKeys, so index i names the same topic in the template, the output and
    // the log line.
    char *const out[kTopics] = {app->topic_uplink, app->topic_downlink, app->topic_join,
                                app->topic_status, app->topic_ack};
    for (int i = 0; i < kTopics; i++) {
        char a[NS_TOPIC_SIZE];
        char b[NS_TOPIC_SIZE];
        out[i][0] = '\0';
        if (!gNsConfigRead.topics[i][0]) {
            continue;
        }
        // Each replacement reads the result of the one before, through a and b, and the last
        // writes into the application. With id 3 and name "farm",
        // "{{application_ID}}/{{application_name}}/up" becomes "3/farm/up". The first failure
        // skips the remaining steps.
        if (strReplaceAll(gNsConfigRead.topics[i], "{{application_ID}}", id, a, sizeof a) < 0 ||
            strReplaceAll(a, "{{application_name}}", app->name, b, sizeof b) < 0 ||
            strReplaceAll(b, "{{application_EUI}}", eui, out[i], NS_TOPIC_SIZE) < 0) {
            // A cut topic would publish somewhere else: the template is left empty.
            dbgPrint(nsLog(), DBG_ERR, "%s: app %u %s too long, left empty", kFn, app->id,
                     kTopicKeys[i]);
            out[i][0] = '\0';
        }
    }
}

// Builds one application from its entry. It is registered before it is filled, and a malformed
// member costs only that member, so the function always returns an application that devices can be
// attached to. nsConfigReset frees it.
Application *readApplication(json_object *entry) {
    auto *app = static_cast<Application *>(safe_malloc(sizeof(Application)));
    memset(app, 0, sizeof(Application));
    nsAppAdd(app);
    const SettingRow rows[] = {
        {"name", SETTING_TEXT, app->name, 0, 0, ""},
        {"id", SETTING_INT, &app->id, 0, UINT16_MAX, 0},
        {"auto_add", SETTING_FLAG, &app->auto_add, 0, 0, 0},
        {"ReportRadioInfo", SETTING_ONE, &app->ReportRadioInfo, 0, 0, 0},
        {"OnlyDataObject", SETTING_ONE, &app->OnlyDataObject, 0, 0, 0},
    };
    settingsDefaults(rows);
    settingsRead(configPolicy(), rows, entry);
    const char *eui = configStringGet(entry, "app_eui");
    // A malformed AppEUI leaves the field at 0 from the memset, and reading goes on.
    if (eui && !parseEui(eui, &app->app_eui)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: app %u app_eui is not 16 hex digits, ignored", kFn,
                 app->id);
    }
    // Read after app_eui, since that value names the owner when the key is refused.
    readKey16(entry, "app_key", &app->app_key, "app", app->app_eui);
    const char *encode = configStringGet(entry, "data_encode");
    // Anything but the exact text "hexstr" means base64; PayloadFormat below, in contrast, is
    // compared without regard to case.
    app->data_encode = encode && !strcmp(encode, "hexstr") ? APP_ENCODE_HEXSTR : APP_ENCODE_BASE64;
    readHttp(app, configObjectGet(entry, "http"));
    // Needs id, name and app_eui, so it has to follow their reading.
    expandTopics(app);
    const char *format = configStringGet(entry, "PayloadFormat");
    app->PayloadFormat =
        format && !strcasecmp(format, "cayenneLPP") ? APP_FORMAT_CAYENNE_LPP : APP_FORMAT_RAW;
    return app;
}

// An address counts as missing when all bits of NS_DEVADDR_NONE are set in it. Bits outside that
// mask are ignored, so a network id placed there does not make an unset address look assigned.
bool hasAddress(uint32_t addr) {
    return (addr & NS_DEVADDR_NONE) != NS_DEVADDR_NONE;
}

// Builds one mote in stages: found by EUI first, then filled from the entry, then overlaid by its
// stored session, and last indexed by address. A return after nsMoteAdd leaves a device that is
// known by EUI but not found by address, which is the normal state of one that has not joined.
void readDevice(Application *app, json_object *entry, size_t index) {
    const char *euiText = configStringGet(entry, "dev_eui");
    uint64_t eui = 0;
    if (!euiText) {
        dbgPrint(nsLog(), DBG_ERR, "%s: miss dev_eui", kFn);
        return;
    }
    if (!parseEui(euiText, &eui)) {
        const char *name = configStringGet(entry, "name");
        dbgPrint(nsLog(), DBG_ERR,
                 "%s: app %u device %zu \"%s\" dev_eui is not 16 hex digits, device skipped", kFn,
                 app->id, index, name ? name : "");
        return;
    }
    // The lookup does not consider the application, so the first entry with an EUI wins even when
    // the second sits under another application.
    if (nsMoteFindByEui(eui)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: dev_eui %016llx configured twice, device skipped", kFn,
                 (unsigned long long)eui);
        return;
    }
    auto *mote = static_cast<Mote *>(safe_malloc(sizeof(Mote)));
    memset(mote, 0, sizeof(Mote));
    nsMoteInit(mote);
    mote->application = app;
    mote->dev_eui = eui;
    // From here on the mote is found by the duplicate check of later entries, and nsConfigReset
    // frees it; dev_eui therefore has to be set before this call.
    nsMoteAdd(mote);

    const char *addr = configStringGet(entry, "dev_addr");
    if (addr && !parseDevAddr(addr, &mote->dev_addr)) {
        dbgPrint(nsLog(), DBG_ERR, "%s: device %016llx dev_addr is not 8 hex digits, ignored", kFn,
                 (unsigned long long)eui);
        // parseDevAddr wrote nothing, so the address is marked as missing explicitly.
        mote->dev_addr = NS_DEVADDR_NONE;
    }
    // A stack buffer for reading only; the mote gets the pointer returned by nsMoteNameIntern,
    // which points into the name pool and outlives this function.
    char name[NS_MOTE_NAME_SIZE];
    const SettingRow rows[] = {
        {"name", SETTING_TEXT, name, 0, 0, ""},
        {"valid_fcnt", SETTING_BOOL, &mote->valid_fcnt, 0, 0, 1},
        // The application server allocates the transfer context when it first needs it.
        {"lptp", SETTING_ONE, &mote->lptp, 0, 0, 0},
    };
    settingsDefaults(rows);
    settingsRead(configPolicy(), rows, entry);
    mote->name = nsMoteNameIntern(name);
    readKey16(entry, "app_key", &mote->app_key, "device", eui);
    readKey16(entry, "network_session_key", &mote->nwks_key, "device", eui);
    readKey16(entry, "app_session_key", &mote->apps_key, "device", eui);
    const char *activation = configStringGet(entry, "activation");
    // Only the exact text "abp" selects ABP; a missing or misspelt value means OTAA.
    mote->activation = activation && !strcmp(activation, "abp") ? MOTE_ABP : MOTE_OTAA;
    const char *cls = configStringGet(entry, "Class");
    // The first letter decides and must be upper case, so "C" and "Class C" both start with C but
    // "c" stays class A.
    mote->Class = MOTE_CLASS_A;
    if (cls && cls[0] == 'B') {
        mote->Class = MOTE_CLASS_B;
    } else if (cls && cls[0] == 'C') {
        mote->Class = MOTE_CLASS_C;
    }
    // Only 16 selects the short counter; a missing fcntwidth or another number gives 32 bits.
    mote->fcnt32 = configIntGet(entry, "fcntwidth", 32) == 16 ? 0 : 1;

    // Follows the reading of the entry, and precedes the address handling, because the steps below
    // work on mote->stored and on the address as restored.
    dbRestoreMoteEntry(mote); // logs its own failure
    if (mote->stored && regionMoteSanitize(&mote->radio)) {
        // Keys, address and counters stay; the radio settings of another plan do not.
        dbgPrint(nsLog(), DBG_ERR, "%s: %016llx stored radio settings not of %s, defaults taken",
                 kFn, (unsigned long long)eui, regionCurrentName());
    }
    // An ABP address is left as it is. For OTAA the network id goes in from bit 25 up: 3
    // contributes 0x06000000. The shift is done in 32 bits, so only the low 7 bits of the id reach
    // the address.
    if (mote->activation == MOTE_OTAA && hasAddress(mote->dev_addr)) {
        // A restored address follows the current network_id.
        mote->dev_addr =
            (uint32_t)lwNetSettings()->networkId << 25 | (mote->dev_addr & NS_DEVADDR_NONE);
    }
    // No address yet, as for an OTAA device before its join: there is nothing to store or index.
    if (!hasAddress(mote->dev_addr)) {
        return;
    }
    Mote *other = nsMoteFindByAddr(mote->dev_addr);
    if (other && other != mote) {
        // Two devices on one address: uplinks would be checked with the wrong keys.
        dbgPrint(nsLog(), DBG_ERR, "%s: %016llx DevAddr %08x already used by %016llx, not indexed",
                 kFn, (unsigned long long)eui, mote->dev_addr, (unsigned long long)other->dev_eui);
        return;
    }
    // A device without a stored row gets one now. This stands after the conflict check so that a
    // device refused its address is not written with it.
    if (!mote->stored) {
        dbUpdateMoteEntry(mote);
    }
    nsMoteIndexByAddr(mote);
}

// Walks the applications and their devices in document order, which decides who keeps an EUI or
// address used twice. A bad entry is logged and skipped.
void readApplications(json_object *q) {
    json_object *apps = configArrayGet(q, "application");
    if (!apps) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Failed to get app json obj", kFn);
        return;
    }
    // Set as soon as the list exists, even if it is empty: an empty list is an answer, and
    // nwkSrvInit may then drop stored rows. A missing list leaves it false and the rows are kept.
    gNsConfigRead.devicesRead = true;
    size_t n = json_object_array_length(apps);
    for (size_t i = 0; i < n; i++) {
        json_object *entry = json_object_array_get_idx(apps, i);
        if (!json_object_is_type(entry, json_type_object)) {
            dbgPrint(nsLog(), DBG_ERR, "%s: application entry %zu is no object", kFn, i);
            continue;
        }
        Application *app = readApplication(entry);
        json_object *devices = configArrayGet(entry, "devices");
        // The application itself stays registered without devices.
        if (!devices) {
            dbgPrint(nsLog(), DBG_ERR, "%s: Failed to get dev json obj", kFn);
            continue;
        }
        size_t m = json_object_array_length(devices);
        for (size_t j = 0; j < m; j++) {
            json_object *dev = json_object_array_get_idx(devices, j);
            if (!json_object_is_type(dev, json_type_object)) {
                dbgPrint(nsLog(), DBG_ERR, "%s: device entry %zu is no object", kFn, j);
                continue;
            }
            readDevice(app, dev, j);
        }
    }
}

} // namespace

// Turns true once the region is selected, before the applications are read, and stays so until
// nsConfigReadReset.
bool nsEnabled() {
    return gNsConfigRead.enabled;
}

// Never returns null: an index outside 0 to 4 gives an empty text. The pointer leads into the
// shared state, so its text disappears on a reset.
const char *nsDefaultTopic(int which) {
    return which >= 0 && which < kTopics ? gNsConfigRead.topics[which] : "";
}

// Decides whether the server runs, then reads the sections in the order they depend on each other.
// The returns of 0 all come before the first mote or application is built.
int nsConfigInit(json_object *document) {
    json_object *q = configObjectGet(document, "quenwick");
    if (!q) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Failed to get appsrv json obj", kFn);
        return 0;
    }
    json_object *topics = configObjectGet(q, "mqtt_topic");
    // Templates are expanded per application; a missing one stays empty.
    const SettingRow topicRows[kTopics] = {
        {kTopicKeys[0], SETTING_TEXT, gNsConfigRead.topics[0], 0, 0, ""},
        {kTopicKeys[1], SETTING_TEXT, gNsConfigRead.topics[1], 0, 0, ""},
        {kTopicKeys[2], SETTING_TEXT, gNsConfigRead.topics[2], 0, 0, ""},
        {kTopicKeys[3], SETTING_TEXT, gNsConfigRead.topics[3], 0, 0, ""},
        {kTopicKeys[4], SETTING_TEXT, gNsConfigRead.topics[4], 0, 0, ""},
    };
    // Topics are read before the enable test, so nsDefaultTopic also answers when the server is
    // switched off.
    settingsDefaults(topicRows);
    settingsRead(configPolicy(), topicRows, topics);
    // Here a value other than 0 enables, unlike the application's "http" section, which wants
    // exactly 1.
    if (configIntGet(q, "enable", 0) == 0) {
        dbgPrint(nsLog(), DBG_DEBUG, "%s: quenwick Disable", kFn);
        return 0;
    }
    // Without a region no device is built, and the start-up purge would then delete every
    // stored session: a typo there leaves the server off and the store untouched.
    json_object *lw = configObjectGet(q, "lorawan");
    if (!lw) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Failed to get lw json obj", kFn);
        return 0;
    }
    const char *region = configStringGet(lw, "region");
    if (!region) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Failed to get Region obj", kFn);
        return 0;
    }
    // Must precede all the reading steps below: the defaults, the receive-window checks and the
    // check of restored radio settings all ask for the current region.
    if (regionSelect(region) != 0) {
        dbgPrint(nsLog(), DBG_ERR, "%s: Unsupported OR Unknown Region code - %s", kFn, region);
        return 0;
    }
    gNsConfigRead.enabled = true;
    // Defaults first, then the document's values over them. Applications come last because
    // readDevice uses the final network_id and region when it restores a mote.
    regionInitDefaults(&lwNetSettings()->region);
    readNetwork(lw);
    readChannels(lw);
    readIntervals(lw);
    readApplications(q);
    return 1;
}

bool nsDevicesRead() {
    return gNsConfigRead.devicesRead;
}

void nsConfigReadReset() {
    gNsConfigRead = NsConfigReadState{};
}

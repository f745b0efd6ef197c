// The members of PUSH_DATA JSON that the bridge reads, as plain values: filled either from a
// json-c tree or by a single-pass scanner over the datagram text, then turned into frame
// records and gateway status by the same code.
#pragma once

#include "gwbridge/gwBridgeInternal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum GwJsonType : uint8_t {
    GW_JSON_ABSENT,
    GW_JSON_INT,
    GW_JSON_DOUBLE,
    GW_JSON_STRING,
    GW_JSON_OTHER, // object, array, boolean or null
};

// One member's value with json-c's typing: an int carries json-c's int64 and double readings,
// a double its double, a string `len` bytes at `s` (NUL-terminated when `terminated`).
struct GwJsonValue {
    GwJsonType type;
    bool terminated;
    uint32_t len;
    int64_t i;
    double d;
    const char *s;
};

// Members of an "rxpk" element, in the order packet forwarders write them.
enum GwRxpkKey : uint8_t {
    GW_RXPK_TMST,
    GW_RXPK_TIME,
    GW_RXPK_TMMS,
    GW_RXPK_CHAN,
    GW_RXPK_RFCH,
    GW_RXPK_FREQ,
    GW_RXPK_STAT,
    GW_RXPK_MODU,
    GW_RXPK_DATR,
    GW_RXPK_CODR,
    GW_RXPK_LSNR,
    GW_RXPK_RSSI,
    GW_RXPK_SIZE,
    GW_RXPK_DATA,
    GW_RXPK_KEYS
};
inline constexpr std::array<std::string_view, GW_RXPK_KEYS> kGwRxpkKeys = {
    "tmst", "time", "tmms", "chan", "rfch", "freq", "stat",
    "modu", "datr", "codr", "lsnr", "rssi", "size", "data"};

// Members of the "stat" object, in the same order.
enum GwStatKey : uint8_t {
    GW_STAT_LATI,
    GW_STAT_LONG,
    GW_STAT_ALTI,
    GW_STAT_RXNB,
    GW_STAT_RXOK,
    GW_STAT_DWNB,
    GW_STAT_TXNB,
    GW_STAT_KEYS
};
inline constexpr std::array<std::string_view, GW_STAT_KEYS> kGwStatKeys = {
    "lati", "long", "alti", "rxnb", "rxok", "dwnb", "txnb"};

using GwRxpkMembers = std::array<GwJsonValue, GW_RXPK_KEYS>;
using GwStatMembers = std::array<GwJsonValue, GW_STAT_KEYS>;

// Texts compared as codes ("codr", "modu", "datr") the scanner takes only when shorter.
constexpr size_t GW_SCAN_TEXT_MAX = 16;
// "rxpk" objects per datagram the scanner takes; more in one datagram are rare, for json-c.
constexpr size_t GW_SCAN_RXPK_MAX = 16;

// What the scanner found in one PUSH_DATA object: the "stat" object's members when "stat" is
// an object, and the members of each object element of "rxpk", in order.
struct GwPushScan {
    bool hasStat;
    GwStatMembers stat;
    size_t rxpkCount;
    std::array<GwRxpkMembers, GW_SCAN_RXPK_MAX> rxpk;
};

// Reads `len` bytes of JSON text (no terminator needed, nothing read beyond) in one pass.
// Takes only plain RFC 8259 text whose every value json-c would read the same way: an object
// at the top, strings of printable ASCII without escapes, integers of at most 18 digits, no
// known member twice in one object, nesting of at most 8, at most GW_SCAN_RXPK_MAX "rxpk"
// objects, code texts shorter than GW_SCAN_TEXT_MAX, nothing but white space after the
// object. False for anything else, with `out` not to be used.
bool gwBridgeJsonScan(const uint8_t *text, size_t len, GwPushScan *out);

// The members of a json-c object (null: none is present).
void gwBridgeJsonRxpkMembers(json_object *obj, GwRxpkMembers *out);
void gwBridgeJsonStatMembers(json_object *obj, GwStatMembers *out);

// Applies "stat" members to the gateway's position and counters.
void gwBridgeStatFromMembers(const GwStatMembers &m, Gateway *gw);
// Fills a zeroed frame record from an element's members. 0, or -1 (logged) when "data" does
// not decode into the record or disagrees with a "size" given (without one, the decoded
// length is the size).
int gwBridgeRecordFromMembers(const GwRxpkMembers &m, UplinkFrameRecord *frame);

// Where the readers hand what they found, in the bridge's order: `stat` once the "stat"
// object has been applied to gw, then `frame` for each "rxpk" element made into a record.
struct GwPushSink {
    void *ctx;
    void (*stat)(void *ctx, Gateway *gw);
    void (*frame)(void *ctx, Gateway *gw, const UplinkFrameRecord *frame);
};
// The bridge's own sink: status reports to MQTT in bridge mode, frames to the network server
// (server mode) or to MQTT.
const GwPushSink &gwBridgePushHandoff();

// One parsed PUSH_DATA object through json-c (any JSON value; only an object has members).
void gwBridgeReadPush(json_object *root, Gateway *gw, const GwPushSink &sink);
// The same for text the scanner takes; false, with nothing done, for text it does not.
bool gwBridgeScanPush(const uint8_t *text, size_t len, Gateway *gw, const GwPushSink &sink);
// The JSON text of one PUSH_DATA: through the scanner when it takes the text, else through
// json-c. False, with nothing done, when the text is not one JSON value.
bool gwBridgeReadPushText(const uint8_t *text, size_t len, Gateway *gw, const GwPushSink &sink);

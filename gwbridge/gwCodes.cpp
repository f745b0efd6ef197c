// Conversions between the radio codes of the frame records and the packet forwarder's texts.
#include "gwbridge/gwbridge.h"

#include "core/dbg.h"
#include "core/internal.h"

#include <cstring>

namespace {

// Translates spreading factor, bandwidth, coding rate and modulation between numeric codes and the
// packet forwarder's numbers or texts. Small constant tables, searched from the top, serve both
// directions, so a new row takes effect in each. Towards codes, unknown input is logged and gives
// an invalid or unknown code; the other way, failure is -1. The log module is registered on first
// use and then shared.
DbgModule *gwLog() {
    static DbgModule *mod = dbgModuleRegister("gwBridge");
    return mod;
}

struct SfEntry {
    uint16_t sf;
    uint32_t code;
};
constexpr SfEntry kSfTable[] = {{7, GW_DR_SF7},   {8, GW_DR_SF8},   {9, GW_DR_SF9},
                                {10, GW_DR_SF10}, {11, GW_DR_SF11}, {12, GW_DR_SF12}};

struct BwEntry {
    uint16_t khz;
    uint8_t code;
};
constexpr BwEntry kBwTable[] = {{500, GW_BW_500KHZ}, {250, GW_BW_250KHZ}, {125, GW_BW_125KHZ}};

struct CodrEntry {
    const char *text;
    uint8_t code;
};
// Output uses the first text of each code; "2/3" and "1/2" are accepted on input only.
constexpr CodrEntry kCodrTable[] = {{"4/5", GW_CR_4_5}, {"4/6", GW_CR_4_6}, {"4/7", GW_CR_4_7},
                                    {"4/8", GW_CR_4_8}, {"2/3", GW_CR_4_6}, {"1/2", GW_CR_4_8}};

} // namespace

uint32_t gwBridgeGetDr(uint16_t sf) {
    for (const SfEntry &e : kSfTable) {
        // Exact match only: 7 gives GW_DR_SF7, while 6 is not in the table and gives
        // GW_DR_INVALID.
        if (e.sf == sf) {
            return e.code;
        }
    }
    dbgPrint(gwLog(), DBG_ERR, "%s: Format error in sf %u ", __func__, sf);
    return GW_DR_INVALID;
}

uint8_t gwBridgeGetBw(uint16_t khz) {
    for (const BwEntry &e : kBwTable) {
        if (e.khz == khz) {
            return e.code;
        }
    }
    dbgPrint(gwLog(), DBG_ERR, "%s: Format error in bw %u ", __func__, khz);
    return GW_BW_INVALID;
}

uint8_t gwBridgeGetCodr(const char *text) {
    if (text) {
        for (const CodrEntry &e : kCodrTable) {
            // The whole text must match. "4/6" and "2/3" both give GW_CR_4_6.
            if (std::strcmp(e.text, text) == 0) {
                return e.code;
            }
        }
    }
    dbgPrint(gwLog(), DBG_ERR, "%s: Format error in codr %s ", __func__, text ? text : "(null)");
    return GW_CR_INVALID;
}

uint8_t gwBridgeGetModu(const char *text) {
    if (text && std::strcmp(text, "LORA") == 0) {
        return GW_MODU_LORA;
    }
    if (text && std::strcmp(text, "FSK") == 0) {
        return GW_MODU_FSK;
    }
    dbgPrint(gwLog(), DBG_ERR, "%s: Format error in modu %s ", __func__, text ? text : "(null)");
    return GW_MODU_UNKNOWN;
}

int gwBridgeDrToSf(uint32_t drCode) {
    // No log line on a miss here or in gwBridgeBwToKhz; gwBridgeGetDatrString writes it for them.
    for (const SfEntry &e : kSfTable) {
        if (e.code == drCode) {
            return e.sf;
        }
    }
    return -1;
}

int gwBridgeBwToKhz(uint8_t bwCode) {
    for (const BwEntry &e : kBwTable) {
        if (e.code == bwCode) {
            return e.khz;
        }
    }
    return -1;
}

int gwBridgeGetDatrString(uint32_t drCode, uint8_t bwCode, char *out, size_t outSize) {
    if (out && outSize > 0) {
        // Emptied first, so a caller that ignores the result finds an empty string, not old data.
        out[0] = '\0';
    }
    int sf = gwBridgeDrToSf(drCode);
    if (sf < 0) {
        dbgPrint(gwLog(), DBG_ERR, "%s: Format error in sf %u ", __func__, drCode);
        return -1;
    }
    int khz = gwBridgeBwToKhz(bwCode);
    if (khz < 0) {
        dbgPrint(gwLog(), DBG_ERR, "%s: Format error in bw %u ", __func__, bwCode);
        return -1;
    }
    // "SF12BW500" needs 10 bytes with the NUL.
    if (!out || outSize < 10) {
        // The limit is fixed for the longest text, so 9 bytes are refused even for "SF7BW125",
        // which would fit.
        dbgPrint(gwLog(), DBG_ERR, "%s: output of %zu bytes too small", __func__, outSize);
        return -1;
    }
    snprintfLen(out, outSize, "SF%dBW%d", sf, khz);
    return 0;
}

int gwBridgeGetCodrString(uint8_t crCode, char *out, size_t outSize) {
    if (out && outSize > 0) {
        out[0] = '\0';
    }
    for (const CodrEntry &e : kCodrTable) {
        // The first match wins, so the "4/x" rows must stay above their aliases: GW_CR_4_8 then
        // gives "4/8" and not "1/2".
        if (e.code == crCode) {
            // Three characters and the NUL.
            if (!out || outSize < 4) {
                dbgPrint(gwLog(), DBG_ERR, "%s: output of %zu bytes too small", __func__, outSize);
                return -1;
            }
            snprintfLen(out, outSize, "%s", e.text);
            return 0;
        }
    }
    // Holds the largest 8-bit value, "255", with its NUL.
    char code[4];
    snprintfLen(code, sizeof code, "%u", crCode);
    dbgPrint(gwLog(), DBG_ERR, "%s: Format error in codr %s ", __func__, code);
    return -1;
}

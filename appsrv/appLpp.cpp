// Payload formats: Cayenne LPP decoding and the Base64 / hex text forms of application data.
#include "appsrv/appsrv.h"

#include "core/base64.h"
#include "core/internal.h"
#include "records/moteRecords.h"

#include <cstdio>
#include <cstring>

namespace {

// Values of the type byte, the second byte of an entry after its channel; the data follows. A new
// type needs a case in both lppDataSize and lppPiece: without a size it is skipped as unknown, and
// with a size but no text it ends the decoding.
enum LppType : uint8_t {
    LPP_ANALOG_IN = 2,
    LPP_ANALOG_OUT = 3,
    LPP_ILLUMINANCE = 101,
    LPP_PRESENCE = 102,
    LPP_TEMPERATURE = 103,
    LPP_HUMIDITY = 104,
    LPP_ACCELEROMETER = 113,
    LPP_BAROMETER = 115,
    LPP_GYROMETER = 134,
    LPP_GPS = 136,
};

// Data bytes of a decoded type; 0 for types that produce nothing.
size_t lppDataSize(uint8_t type) {
    // The sizes exclude the channel and type bytes. lppPiece reads this many bytes without
    // checking, so the two switches must agree.
    switch (type) {
    case LPP_ANALOG_IN:
    case LPP_ANALOG_OUT:
    case LPP_ILLUMINANCE:
    case LPP_TEMPERATURE:
    case LPP_BAROMETER:
        return 2;
    case LPP_PRESENCE:
    case LPP_HUMIDITY:
        return 1;
    case LPP_ACCELEROMETER:
    case LPP_GYROMETER:
        return 6;
    case LPP_GPS:
        return 9; // latitude, longitude and altitude, three bytes each
    default:
        return 0;
    }
}

int16_t s16(const uint8_t *p) {
    // Big-endian; the cast brings in the sign. FF 9C is 65436, which becomes -100, or -10.0 as a
    // temperature.
    return static_cast<int16_t>((p[0] << 8) | p[1]);
}

// Three-byte two's complement (bit 23 is the sign).
int32_t s24(const uint8_t *p) {
    int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    // FF FF FE is 16777214; subtracting 16777216 gives -2.
    return (v & 0x800000) ? v - 0x1000000 : v;
}

// Formats the piece of one entry; returns its length (snprintf's).
int lppPiece(uint8_t type, const uint8_t *d, char *piece, size_t size) {
    // Each piece must end with a comma, since the decoder joins pieces without a separator and
    // turns the last comma into the closing brace.
    switch (type) {
    case LPP_ANALOG_IN:
        return snprintf(piece, size, "\"analogInput\":%.2f,", s16(d) / 100.0f);
    case LPP_ANALOG_OUT:
        return snprintf(piece, size, "\"analogOutput\":%.2f,", s16(d) / 100.0f);
    case LPP_ILLUMINANCE:
        // Built without s16 because the value is unsigned: FF FF gives 65535, not -1.
        return snprintf(piece, size, "\"illuminance\":%d,", (d[0] << 8) | d[1]);
    case LPP_PRESENCE:
        return snprintf(piece, size, "\"presence\":%d,", static_cast<int8_t>(d[0]));
    case LPP_TEMPERATURE:
        return snprintf(piece, size, "\"temperature\":%.1f,", s16(d) / 10.0f);
    case LPP_HUMIDITY:
        return snprintf(piece, size, "\"humidity\":%.1f,", d[0] * 0.5f);
    case LPP_ACCELEROMETER:
        return snprintf(piece, size, "\"accelerometer\":{\"x\":%.3f,\"y\":%.3f,\"z\":%.3f},",
                        s16(d) / 1000.0f, s16(d + 2) / 1000.0f, s16(d + 4) / 1000.0f);
    case LPP_BAROMETER:
        return snprintf(piece, size, "\"barometer\":%.1f,", s16(d) / 10.0f);
    case LPP_GYROMETER:
        return snprintf(piece, size, "\"gyrometer\":{\"x\":%.2f,\"y\":%.2f,\"z\":%.2f},",
                        s16(d) / 100.0f, s16(d + 2) / 100.0f, s16(d + 4) / 100.0f);
    case LPP_GPS:
        return snprintf(piece, size,
                        "\"location\":{\"latitude\":%.4f,\"longitude\":%.4f,\"altitude\":%.2f},",
                        s24(d) / 10000.0f, s24(d + 3) / 10000.0f, s24(d + 6) / 100.0f);
    default:
        return 0;
    }
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only valid for a character that passed isHex. Setting bit 0x20 folds capitals to small letters,
// so 'B' becomes 'b' and gives 11.
uint8_t hexValue(char c) {
    if (c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

} // namespace

// The caller's buffer must hold APP_LPP_OUT_MAX bytes. Returns the text length without the
// terminator; an empty payload gives "{}" and 2.
int appCayenneLppDecode(char *out, const uint8_t *payload, size_t len) {
    // One byte stays free for the closing brace. A piece that does not fit whole ends the
    // decoding, so the text is always a whole object.
    const size_t limit = APP_LPP_OUT_MAX - 1;
    size_t n = 0;
    out[n++] = '{';
    size_t p = 0;
    while (p < len && n < limit) {
        if (len - p < 2) {
            break;
        }
        uint8_t type = payload[p + 1];
        size_t need = lppDataSize(type);
        if (need == 0) {
            p += 2;
            continue;
        }
        // Cannot wrap, because the loop has just made sure that the channel and type bytes are
        // there.
        size_t left = len - p - 2;
        if (left < need) {
            if (type == LPP_PRESENCE || type == LPP_HUMIDITY) {
                break;
            }
            p += 2;
            continue;
        }
        char piece[160];
        int k = lppPiece(type, payload + p + 2, piece, sizeof piece);
        // snprintf returns the length it wanted to write, so a value of sizeof piece or more means
        // the text was cut.
        if (k <= 0 || static_cast<size_t>(k) >= sizeof piece ||
            n + static_cast<size_t>(k) > limit) {
            break;
        }
        memcpy(out + n, piece, static_cast<size_t>(k));
        n += static_cast<size_t>(k);
        // The entry 01 67 00 FF has type 103 and value 255: it adds "temperature":25.5 and moves p
        // on by 4.
        p += 2 + need;
    }
    // Overwriting the last comma keeps the length unchanged. Without any piece the last character
    // is the opening brace, and the closing one is appended.
    if (out[n - 1] == ',') {
        out[n - 1] = '}';
    } else {
        out[n++] = '}';
    }
    if (n < APP_LPP_OUT_MAX) {
        out[n] = '\0';
    }
    return static_cast<int>(n);
}

int appDataEncode(uint8_t encoding, const uint8_t *data, size_t len, char *out, size_t outSize) {
    if (encoding == APP_ENCODE_HEXSTR) {
        // Two digits per byte and the terminator: 10 bytes need 21. Too small a buffer gives -1,
        // not a shortened text.
        if (outSize < len * 2 + 1) {
            return -1;
        }
        return bytesToHexStrUpper(data, len, out, outSize);
    }
    return b64Encode(data, len, out, outSize);
}

const char *appDataEncodeLabel(uint8_t encoding) {
    return encoding == APP_ENCODE_HEXSTR ? "hexstring" : "base64";
}

int appHexDecode(const char *text, size_t len, uint8_t *out, size_t outSize) {
    size_t n = 0;
    size_t i = 0;
    while (i < len) {
        // Characters that are not hex digits are skipped between bytes but not inside one: "0A:1b
        // 2C" gives three bytes, "0 A" gives -1. An empty text gives 0.
        if (!isHex(text[i])) {
            i++;
            continue;
        }
        // A full output buffer is an error too, so the caller never takes the start of a longer
        // message for the whole.
        if (i + 1 >= len || !isHex(text[i + 1]) || n >= outSize) {
            return -1;
        }
        out[n++] = static_cast<uint8_t>((hexValue(text[i]) << 4) | hexValue(text[i + 1]));
        i += 2;
    }
    return static_cast<int>(n);
}

int appDataDecode(uint8_t encoding, const char *text, size_t len, uint8_t *out, size_t outSize) {
    if (encoding == APP_ENCODE_HEXSTR) {
        return appHexDecode(text, len, out, outSize);
    }
    // Base64 carries 6 bits per character, so a single character left after groups of four cannot
    // make a byte. Remainders of 2 and 3 go on to the decoder.
    if (len % 4 == 1) {
        return -1;
    }
    return b64Decode(text, len, out, outSize);
}

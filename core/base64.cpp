/*
 * Converts between bytes and Base64 text in caller-supplied buffers, without allocating. Both
 * directions check the output size first, then move whole groups of three bytes and four
 * characters through a 24-bit value, and finish with a shorter tail. The decoder checks characters
 * as it goes, so output may be partly written when it returns -1.
 */
#include "core/base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the character's 6-bit value, the inverse of kAlphabet. The "=" sign also gives -1, so
// padding must be stripped beforehand.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

int b64Encode(const uint8_t *data, size_t len, char *out, size_t outSize) {
    if (!out || (!data && len)) {
        return -1;
    }
    size_t need = b64EncodedLen(len);
    if (outSize < need + 1) {
        return -1;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (len - i == 1) {
        // One byte leaves 8 bits, spread over two characters with zero bits filling up: 0x66 gives
        // the values 25 and 32, hence "Zg==".
        uint32_t v = uint32_t{data[i]} << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int b64Decode(const char *text, size_t len, uint8_t *out, size_t outSize) {
    if (!text || (!out && len)) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    // Padding only occurs in text whose length is a multiple of four. "Zg==" shrinks to 2
    // characters and decodes like the unpadded "Zg".
    if (len % 4 == 0 && len >= 4) {
        if (text[len - 2] == '=') {
            len -= 2;
        } else if (text[len - 1] == '=') {
            len -= 1;
        }
    }
    size_t rem = len % 4;
    // A single leftover character carries 6 bits, too few for a byte.
    if (rem == 1) {
        return -1;
    }
    size_t need = 3 * (len / 4) + (rem == 2 ? 1 : rem == 3 ? 2 : 0);
    if (outSize < need) {
        return -1;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        int a = decodeChar(text[i]), b = decodeChar(text[i + 1]);
        int c = decodeChar(text[i + 2]), d = decodeChar(text[i + 3]);
        // The OR of the values is negative if one of them is -1, so one test covers all four.
        if ((a | b | c | d) < 0) {
            return -1;
        }
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        out[o++] = static_cast<uint8_t>(v >> 16);
        out[o++] = static_cast<uint8_t>(v >> 8);
        out[o++] = static_cast<uint8_t>(v);
    }
    if (rem >= 2) {
        int a = decodeChar(text[i]), b = decodeChar(text[i + 1]);
        int c = rem == 3 ? decodeChar(text[i + 2]) : 0;
        if ((a | b | c) < 0) {
            return -1;
        }
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
        out[o++] = static_cast<uint8_t>(v >> 16);
        if (rem == 3) {
            out[o++] = static_cast<uint8_t>(v >> 8);
        }
    }
    return static_cast<int>(o);
}

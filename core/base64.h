// Base64 of RFC 4648 (standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes with padding and a NUL; returns the characters, or -1 when an argument is missing or
// out is smaller than the encoded length + 1.
int b64Encode(const uint8_t *data, size_t len, char *out, size_t outSize);
// Decodes with or without padding; the output is not NUL-terminated. Returns the bytes, or -1
// for malformed text, a character outside the alphabet or a too small output.
int b64Decode(const char *text, size_t len, uint8_t *out, size_t outSize);
// Encoded length (without the NUL) of `len` bytes.
constexpr size_t b64EncodedLen(size_t len) {
    return (len + 2) / 3 * 4;
}

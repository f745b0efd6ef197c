// Reference cipher operations on OpenSSL for cross-checking our own AES and CMAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lwref {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *text);
// One block through AES-ECB, key of 16/24/32 bytes.
void aesBlock(const uint8_t *key, size_t keyLen, const uint8_t in[16], uint8_t out[16],
              bool encrypt);
// AES-128-CMAC of data.
void cmac(const uint8_t key[16], const uint8_t *data, size_t len, uint8_t out[16]);
// Random bytes from a fixed-seed generator so failures reproduce.
Bytes randomBytes(size_t n);

} // namespace lwref

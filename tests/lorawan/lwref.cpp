#include "tests/lorawan/lwref.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

namespace lwref {

Bytes hex(const char *text) {
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

void aesBlock(const uint8_t *key, size_t keyLen, const uint8_t in[16], uint8_t out[16],
              bool encrypt) {
    const EVP_CIPHER *cipher = keyLen == 16   ? EVP_aes_128_ecb()
                               : keyLen == 24 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(1, EVP_CipherUpdate(ctx, out, &n, in, 16));
    ASSERT_EQ(16, n);
    EVP_CIPHER_CTX_free(ctx);
}

void cmac(const uint8_t key[16], const uint8_t *data, size_t len, uint8_t out[16]) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    ASSERT_NE(nullptr, mac);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipherName[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                           OSSL_PARAM_construct_end()};
    size_t outLen = 0;
    ASSERT_EQ(1, EVP_MAC_init(ctx, key, 16, params));
    ASSERT_EQ(1, EVP_MAC_update(ctx, data, len));
    ASSERT_EQ(1, EVP_MAC_final(ctx, out, &outLen, 16));
    ASSERT_EQ(16u, outLen);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

Bytes randomBytes(size_t n) {
    static std::mt19937 gen(0x4c6f5261);
    Bytes out(n);
    for (auto &b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

} // namespace lwref

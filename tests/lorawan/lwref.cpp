/*
 * Computes reference results for single AES blocks and AES-128 CMACs, for comparing with the
 * project's own cipher code. aesBlock and cmac pack their arguments into a struct, spell the
 * operation and its inputs out as a hex text key, and pass both to reference. With OpenSSL
 * present, reference runs the matching callback and records the 16 bytes under that key; under
 * QW_TEST_NO_OPENSSL it looks the key up instead. Both builds must therefore form identical keys,
 * which is why randomBytes has a fixed seed: the same draws in the same order give the same
 * inputs.
 */
#include "tests/lorawan/lwref.h"

#include "tests/support/vectors.h"
#ifdef QW_TEST_NO_OPENSSL
#include "lorawan/lorawan.h"
#endif

#include <gtest/gtest.h>
#ifndef QW_TEST_NO_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#endif

#include <cstring>
#include <random>

namespace lwref {

// Reads whole pairs only, so an odd last digit is dropped: "abc" gives the single byte 0xab.
// Digits are not validated; a pair such as "zz" becomes 0.
Bytes hex(const char *text) {
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

namespace {

std::string hexOf(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

#ifdef QW_TEST_NO_OPENSSL
// Declared ahead because reference calls them, while their bodies need the argument structs
// defined after it.
[[maybe_unused]] void ownAes(const void *p, uint8_t *out);
[[maybe_unused]] void ownCmac(const void *p, uint8_t *out);
#endif

// Where OpenSSL is absent (the router build), the result the host's OpenSSL recorded for the
// same inputs; on the host, OpenSSL's result, recorded for the router build.
// Inputs no host run can record (nonces drawn at random by a join) are computed on the router
// with our own AES and CMAC, which the cross-check program (QW_LWREF_STRICT, recorded inputs
// only) has compared with the host's OpenSSL on this same target.
void reference(const std::string &key, uint8_t out[16], void (*compute)(const void *, uint8_t *),
               const void *args) {
#ifdef QW_TEST_NO_OPENSSL
    (void)compute;
    std::string value;
    // A key without a usable vector leaves zeros here rather than uninitialised bytes, so a
    // comparison that fails does so the same way on every run.
    std::memset(out, 0, 16);
#ifdef QW_LWREF_STRICT
    (void)args;
    bool found = qwtest::vectorsLookup("lwref", key, &value);
#else
    bool found = qwtest::vectorsFind("lwref", key, &value);
    if (!found) {
        (key.compare(0, 5, "cmac:") == 0 ? ownCmac : ownAes)(args, out);
        return;
    }
#endif
    // 32 hex digits make the 16 bytes that memcpy reads; a value of another length is ignored.
    if (found && value.size() == 32) {
        Bytes bytes = hex(value.c_str());
        std::memcpy(out, bytes.data(), 16);
    }
#else
    compute(args, out);
    qwtest::vectorsRecord("lwref", key, hexOf(out, 16));
#endif
}

struct AesArgs {
    const uint8_t *key;
    size_t keyLen;
    const uint8_t *in;
    bool encrypt;
};
struct CmacArgs {
    const uint8_t *key;
    const uint8_t *data;
    size_t len;
};

#ifndef QW_TEST_NO_OPENSSL
void opensslAes(const void *p, uint8_t *out) {
    const AesArgs &a = *static_cast<const AesArgs *>(p);
    const uint8_t *key = a.key;
    size_t keyLen = a.keyLen;
    const uint8_t *in = a.in;
    bool encrypt = a.encrypt;
    const EVP_CIPHER *cipher = keyLen == 16   ? EVP_aes_128_ecb()
                               : keyLen == 24 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0));
    // With padding on, decryption would hold back the only block until a final call, and n would
    // be 0 instead of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(1, EVP_CipherUpdate(ctx, out, &n, in, 16));
    ASSERT_EQ(16, n);
    EVP_CIPHER_CTX_free(ctx);
}

void opensslCmac(const void *p, uint8_t *out) {
    const CmacArgs &a = *static_cast<const CmacArgs *>(p);
    const uint8_t *key = a.key;
    const uint8_t *data = a.data;
    size_t len = a.len;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    ASSERT_NE(nullptr, mac);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipherName[] = "AES-128-CBC";
    // CMAC works over a choice of block ciphers, so the cipher is named by parameter. The length 0
    // lets OpenSSL measure the string itself.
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

#else
// Null pointers under the same names let aesBlock and cmac read alike in both builds; reference
// ignores compute in this one.
constexpr void (*opensslAes)(const void *, uint8_t *) = nullptr;
constexpr void (*opensslCmac)(const void *, uint8_t *) = nullptr;

[[maybe_unused]] void ownAes(const void *p, uint8_t *out) {
    const AesArgs &a = *static_cast<const AesArgs *>(p);
    LwAesSchedule schedule;
    ASSERT_EQ(0, lwAesSetKey(a.key, a.keyLen, &schedule));
    if (a.encrypt) {
        lwAesEncrypt(a.in, out, &schedule);
    } else {
        lwAesDecrypt(a.in, out, &schedule);
    }
}

[[maybe_unused]] void ownCmac(const void *p, uint8_t *out) {
    const CmacArgs &a = *static_cast<const CmacArgs *>(p);
    LwCmacCtx ctx;
    lwCmacInit(&ctx);
    lwCmacSetKey(&ctx, a.key);
    lwCmacUpdate(&ctx, a.data, a.len);
    lwCmacFinal(&ctx, out);
}
#endif

} // namespace

void aesBlock(const uint8_t *key, size_t keyLen, const uint8_t in[16], uint8_t out[16],
              bool encrypt) {
    AesArgs args{key, keyLen, in, encrypt};
    // The direction belongs in the key, since one block under one AES key has two different
    // results.
    reference(std::string(encrypt ? "aes-e:" : "aes-d:") + hexOf(key, keyLen) + ":" + hexOf(in, 16),
              out, opensslAes, &args);
}

void cmac(const uint8_t key[16], const uint8_t *data, size_t len, uint8_t out[16]) {
    CmacArgs args{key, data, len};
    reference("cmac:" + hexOf(key, 16) + ":" + hexOf(data, len) + ":", out, opensslCmac, &args);
}

Bytes randomBytes(size_t n) {
    // One generator serves the whole process, so adding, skipping or reordering draws changes
    // every later input and with it the lookup keys.
    static std::mt19937 gen(0x4c6f5261);
    Bytes out(n);
    for (auto &b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

} // namespace lwref

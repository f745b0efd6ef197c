// Our LoRaWAN MIC and FRMPayload encryption against OpenSSL on the same inputs: a 23-byte join
// request and a 64-byte data frame (9-byte header, 51-byte FRMPayload, MIC).
//
// Our functions take the key and expand it on every call, as the network server uses them.
// OpenSSL gets the more favourable setting: one context created and keyed once, only restarted
// per message. The legacy CMAC_* calls are the cheapest OpenSSL path for short messages; EVP_MAC
// is what new OpenSSL code uses. Run: build-bench/bench/lorawan_bench (Release, -DQW_BENCH=ON).
// OPENSSL_ia32cap="~0x200000200000000" turns off OpenSSL's AES-NI for a software-only figure.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lorawan/lorawan.h"

#include <benchmark/benchmark.h>
#include <openssl/cmac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint32_t kDevAddr = 0x26011bda;
const uint32_t kFcnt = 0x00000123;

struct Inputs {
    std::array<uint8_t, 23> join{};
    std::array<uint8_t, 64> data{};
    Inputs() {
        for (size_t i = 0; i < join.size(); i++) {
            join[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        join[0] = 0x00;
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        data[0] = 0x40;
        uint8_t *p = lwPut32(data.data() + 1, kDevAddr);
        p = lwPut8(p, 0x00);
        lwPut16(p, kFcnt);
    }
    size_t dataCovered() const { return data.size() - LW_MIC_SIZE; }
    const uint8_t *payload() const { return data.data() + 9; }
    size_t payloadLen() const { return data.size() - 9 - LW_MIC_SIZE; }
};
const Inputs in;

void b0Block(uint8_t b0[16], size_t len) {
    uint8_t *p = lwPut8(b0, 0x49);
    p = lwPut32(p, 0);
    p = lwPut8(p, LW_DIR_UP);
    p = lwPut32(p, kDevAddr);
    p = lwPut32(p, kFcnt);
    p = lwPut8(p, 0);
    lwPut8(p, static_cast<uint32_t>(len));
}

// ---- MIC ----

void BM_Mic_JoinRequest_Ours(benchmark::State &state) {
    uint8_t mic[4];
    for (auto _ : state) {
        lwJoinComputeMic(kKey, in.join.data(), in.join.size() - LW_MIC_SIZE, mic);
        benchmark::DoNotOptimize(mic);
    }
}

void BM_Mic_DataFrame64_Ours(benchmark::State &state) {
    uint8_t mic[4];
    for (auto _ : state) {
        lwComputeMic(kKey, in.data.data(), in.dataCovered(), kDevAddr, LW_DIR_UP, kFcnt, mic);
        benchmark::DoNotOptimize(mic);
    }
}

void BM_Mic_JoinRequest_OpensslCmac(benchmark::State &state) {
    CMAC_CTX *ctx = CMAC_CTX_new();
    CMAC_Init(ctx, kKey, 16, EVP_aes_128_cbc(), nullptr);
    uint8_t tag[16];
    size_t len = 0;
    for (auto _ : state) {
        CMAC_Init(ctx, nullptr, 0, nullptr, nullptr); // restart, key kept
        CMAC_Update(ctx, in.join.data(), in.join.size() - LW_MIC_SIZE);
        CMAC_Final(ctx, tag, &len);
        benchmark::DoNotOptimize(tag);
    }
    CMAC_CTX_free(ctx);
}

void BM_Mic_DataFrame64_OpensslCmac(benchmark::State &state) {
    CMAC_CTX *ctx = CMAC_CTX_new();
    CMAC_Init(ctx, kKey, 16, EVP_aes_128_cbc(), nullptr);
    uint8_t tag[16];
    uint8_t b0[16];
    size_t len = 0;
    for (auto _ : state) {
        b0Block(b0, in.dataCovered());
        CMAC_Init(ctx, nullptr, 0, nullptr, nullptr);
        CMAC_Update(ctx, b0, sizeof b0);
        CMAC_Update(ctx, in.data.data(), in.dataCovered());
        CMAC_Final(ctx, tag, &len);
        benchmark::DoNotOptimize(tag);
    }
    CMAC_CTX_free(ctx);
}

EVP_MAC_CTX *evpMacCtx(EVP_MAC **mac) {
    *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(*mac);
    static char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, kKey, 16, params);
    return ctx;
}

void BM_Mic_DataFrame64_OpensslEvpMac(benchmark::State &state) {
    EVP_MAC *mac = nullptr;
    EVP_MAC_CTX *ctx = evpMacCtx(&mac);
    uint8_t tag[16];
    uint8_t b0[16];
    size_t len = 0;
    for (auto _ : state) {
        b0Block(b0, in.dataCovered());
        EVP_MAC_init(ctx, nullptr, 0, nullptr); // restart, key kept
        EVP_MAC_update(ctx, b0, sizeof b0);
        EVP_MAC_update(ctx, in.data.data(), in.dataCovered());
        EVP_MAC_final(ctx, tag, &len, sizeof tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

// ---- FRMPayload encryption ----

void BM_Encrypt_DataFrame64_Ours(benchmark::State &state) {
    uint8_t out[64];
    for (auto _ : state) {
        lwPayloadEncrypt(kKey, in.payload(), in.payloadLen(), kDevAddr, LW_DIR_UP, kFcnt, out);
        benchmark::DoNotOptimize(out);
    }
}

// The keystream blocks A1, A2, ... differ only in their last byte, so for payloads below 4 KB
// it is AES-CTR started at A1: the cheapest way to get the same bytes from OpenSSL.
void BM_Encrypt_DataFrame64_OpensslCtr(benchmark::State &state) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
    uint8_t a1[16];
    uint8_t out[64];
    int n = 0;
    for (auto _ : state) {
        uint8_t *p = lwPut8(a1, 0x01);
        p = lwPut32(p, 0);
        p = lwPut8(p, LW_DIR_UP);
        p = lwPut32(p, kDevAddr);
        p = lwPut32(p, kFcnt);
        p = lwPut8(p, 0);
        lwPut8(p, 1);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, a1); // new counter, key kept
        EVP_EncryptUpdate(ctx, out, &n, in.payload(), static_cast<int>(in.payloadLen()));
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// One AES-128 block with a key expanded once, to separate the cipher from the framing.
void BM_AesBlock_Ours(benchmark::State &state) {
    LwAesSchedule sched;
    lwAesSetKey(kKey, 16, &sched);
    uint8_t block[16] = {};
    for (auto _ : state) {
        lwAesEncrypt(block, block, &sched);
        benchmark::DoNotOptimize(block);
    }
}

} // namespace

BENCHMARK(BM_Mic_JoinRequest_Ours);
BENCHMARK(BM_Mic_JoinRequest_OpensslCmac);
BENCHMARK(BM_Mic_DataFrame64_Ours);
BENCHMARK(BM_Mic_DataFrame64_OpensslCmac);
BENCHMARK(BM_Mic_DataFrame64_OpensslEvpMac);
BENCHMARK(BM_Encrypt_DataFrame64_Ours);
BENCHMARK(BM_Encrypt_DataFrame64_OpensslCtr);
BENCHMARK(BM_AesBlock_Ours);

// Measured (x86-64 VM, 2 cores at 2.1 GHz shared with other builds, Release, medians of 5, CPU
// time; OpenSSL 3.0 with a reused, pre-keyed context):
//   MIC, 23-byte join request:  ours 406 ns, OpenSSL CMAC 120 ns (AES-NI) -> 3.4x slower;
//                               298 ns without AES-NI -> 1.4x slower.
//   MIC, 64-byte data frame:    ours 767 ns, OpenSSL CMAC 252 ns, EVP_MAC 195 ns (AES-NI)
//                               -> 3.0-3.9x slower; 502 / 530 ns without AES-NI -> 1.5x slower.
//   FRMPayload, 51 bytes:       ours 410 ns, OpenSSL AES-CTR 146 ns (AES-NI) -> 2.8x slower;
//                               398 ns without AES-NI -> on par.
//   One AES-128 block, key expanded once: ours about 85-100 ns (180-210 cycles).
// The goal of matching OpenSSL's reused CMAC context is not met. Ours expands the key and
// computes the CMAC subkey block on every call (no key material is cached), about 1.5 of the
// 6.5 block times of a data-frame MIC, and its portable cipher cannot match AES instructions.
// The gateway's MIPS processor has none, so the software-only figures are the closer guide.
